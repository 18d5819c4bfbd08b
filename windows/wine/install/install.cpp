// Installs a driver package the way Windows installs one for a device: the INF is copied into
// the system's INF folder, a root-enumerated device node is created in the INF's class with the
// given hardware ID, and the best driver of the INF is installed on it, which copies the image,
// creates the service and starts the device. Or only stages a package: the INF is copied into
// the INF folder, where the Plug and Play manager finds it for a device that appears later.
//
// Usage: brisvel-install.exe install <path of the INF> <hardware ID>
//        brisvel-install.exe stage <path of the INF>
//        brisvel-install.exe remove <hardware ID>
// The last form removes every device node of the class that carries the hardware ID, as Device
// Manager's uninstall does; the device's drivers then get their removal requests. Prints each step
// and its Win32 error; exits 0 when every step succeeded.
#include <windows.h>
// clang-format off
#include <initguid.h>
#include <setupapi.h>
#include <newdev.h>
// clang-format on
#include <cstdio>
#include <cwchar>

namespace {

int Fail(const char* step) {
    std::printf("install: %s failed: error %lu\n", step, GetLastError());
    return 1;
}

// True when the device's hardware IDs (a multi-string) include `hardwareId`.
bool HasHardwareId(HDEVINFO set, SP_DEVINFO_DATA* device, const wchar_t* hardwareId) {
    wchar_t ids[1024] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_HARDWAREID, nullptr,
                                           reinterpret_cast<BYTE*>(ids), sizeof(ids) - 4,
                                           nullptr)) {
        return false;
    }
    for (const wchar_t* id = ids; *id != L'\0'; id += std::wcslen(id) + 1) {
        if (_wcsicmp(id, hardwareId) == 0) return true;
    }
    return false;
}

int Remove(const wchar_t* hardwareId) {
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) return Fail("SetupDiGetClassDevs");
    int removed = 0;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        if (!HasHardwareId(set, &device, hardwareId)) continue;
        if (!SetupDiCallClassInstaller(DIF_REMOVE, set, &device)) {
            return Fail("SetupDiCallClassInstaller(DIF_REMOVE)");
        }
        ++removed;
    }
    SetupDiDestroyDeviceInfoList(set);
    std::printf("install: %d device node(s) with %ls removed\n", removed, hardwareId);
    return removed > 0 ? 0 : 1;
}

// Copies the INF into the system's INF folder; `installedInf` receives its new path.
bool Stage(const wchar_t* infArgument, wchar_t (&installedInf)[MAX_PATH]) {
    wchar_t infPath[MAX_PATH];
    if (GetFullPathNameW(infArgument, MAX_PATH, infPath, nullptr) == 0) {
        return Fail("GetFullPathName") == 0;
    }
    if (!SetupCopyOEMInfW(infPath, nullptr, SPOST_PATH, 0, installedInf, MAX_PATH, nullptr,
                          nullptr)) {
        return Fail("SetupCopyOEMInf") == 0;
    }
    std::printf("install: INF copied to %ls\n", installedInf);
    return true;
}

int Install(const wchar_t* infArgument, const wchar_t* hardwareId) {
    wchar_t installedInf[MAX_PATH];
    if (!Stage(infArgument, installedInf)) return 1;
    GUID classGuid;
    wchar_t className[MAX_CLASS_NAME];
    if (!SetupDiGetINFClassW(installedInf, &classGuid, className, MAX_CLASS_NAME, nullptr)) {
        return Fail("SetupDiGetINFClass");
    }

    HDEVINFO set = SetupDiCreateDeviceInfoList(&classGuid, nullptr);
    if (set == INVALID_HANDLE_VALUE) return Fail("SetupDiCreateDeviceInfoList");
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!SetupDiCreateDeviceInfoW(set, className, &classGuid, nullptr, nullptr, DICD_GENERATE_ID,
                                  &device)) {
        return Fail("SetupDiCreateDeviceInfo");
    }
    // A multi-string: the ID, then an empty string.
    wchar_t ids[256] = {};
    const size_t idLength = std::wcslen(hardwareId);
    if (idLength + 2 > sizeof(ids) / sizeof(ids[0])) {
        std::printf("install: hardware ID too long\n");
        return 2;
    }
    std::wmemcpy(ids, hardwareId, idLength);
    if (!SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID,
                                           reinterpret_cast<const BYTE*>(ids),
                                           static_cast<DWORD>((idLength + 2) * sizeof(wchar_t)))) {
        return Fail("SetupDiSetDeviceRegistryProperty");
    }
    if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device)) {
        return Fail("SetupDiCallClassInstaller(DIF_REGISTERDEVICE)");
    }
    std::printf("install: device node registered\n");

    BOOL reboot = FALSE;
    if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, hardwareId, installedInf, INSTALLFLAG_FORCE,
                                            &reboot)) {
        return Fail("UpdateDriverForPlugAndPlayDevices");
    }
    std::printf("install: driver installed on %ls\n", hardwareId);
    SetupDiDestroyDeviceInfoList(set);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && std::wcscmp(argv[1], L"install") == 0) return Install(argv[2], argv[3]);
    if (argc == 3 && std::wcscmp(argv[1], L"remove") == 0) return Remove(argv[2]);
    wchar_t installedInf[MAX_PATH];
    if (argc == 3 && std::wcscmp(argv[1], L"stage") == 0)
        return Stage(argv[2], installedInf) ? 0 : 1;
    std::printf(
        "usage: brisvel-install.exe install <inf> <hardware id>\n"
        "       brisvel-install.exe stage <inf>\n"
        "       brisvel-install.exe remove <hardware id>\n");
    return 2;
}

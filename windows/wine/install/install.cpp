// Installs the driver package the way Windows installs one for a device: the INF is copied into
// the system's INF folder, a root-enumerated device node is created in the smart-card reader
// class with the given hardware ID, and the best driver of the INF is installed on it, which
// copies the image, creates the service and starts the device.
//
// Usage: brisvel-install.exe <path of the INF> <hardware ID>
// Prints each step and its Win32 error; exits 0 when every step succeeded.
#include <windows.h>
// clang-format off
#include <initguid.h>
#include <setupapi.h>
#include <devguid.h>
#include <newdev.h>
// clang-format on
#include <cstdio>
#include <cwchar>

namespace {

int Fail(const char* step) {
    std::printf("install: %s failed: error %lu\n", step, GetLastError());
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::printf("usage: brisvel-install.exe <inf> <hardware id>\n");
        return 2;
    }
    wchar_t infPath[MAX_PATH];
    if (GetFullPathNameW(argv[1], MAX_PATH, infPath, nullptr) == 0) return Fail("GetFullPathName");
    const wchar_t* hardwareId = argv[2];

    wchar_t installedInf[MAX_PATH];
    if (!SetupCopyOEMInfW(infPath, nullptr, SPOST_PATH, 0, installedInf, MAX_PATH, nullptr,
                          nullptr)) {
        return Fail("SetupCopyOEMInf");
    }
    std::printf("install: INF copied to %ls\n", installedInf);

    HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_SMARTCARDREADER, nullptr);
    if (set == INVALID_HANDLE_VALUE) return Fail("SetupDiCreateDeviceInfoList");
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!SetupDiCreateDeviceInfoW(set, L"SmartCardReader", &GUID_DEVCLASS_SMARTCARDREADER, nullptr,
                                  nullptr, DICD_GENERATE_ID, &device)) {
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

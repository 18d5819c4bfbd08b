// The entry points of smclib.sys as an export driver: the library keeps nothing driver-wide,
// so there is nothing to set up or tear down.
#include <library_os.hpp>

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING) {
    return STATUS_SUCCESS;
}
extern "C" __declspec(dllexport) NTSTATUS NTAPI DllInitialize(PUNICODE_STRING) {
    return STATUS_SUCCESS;
}
extern "C" __declspec(dllexport) NTSTATUS NTAPI DllUnload() {
    return STATUS_SUCCESS;
}

// The driver's entry point and its driver-wide state. Every global here is constant-initialised,
// so the image needs no start-up code to run before DriverEntry.
#include "driver.h"

UCHAR UnitBitmap = 0;
ULONG DeviceCount = 0;
ULONG DataRateTable[DATA_RATE_COUNT] = {5376, 10752, 21505};

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(RegistryPath);
    // First of all, the opt-in to non-executable pool (where the system has it).
    BrisvelInitializeDriverRuntime();

    // A new load starts with no unit number taken. DeviceCount is left alone: it counts
    // creations since the image was loaded, and a fresh image starts it at 0.
    UnitBitmap = 0;

    // The one message the driver ever prints. The date and time are those of the build; the
    // message carries no line break.
    DbgPrint("Loaded Brisvel USB Driver - compilation date: %s - %s", __DATE__, __TIME__);
    return STATUS_SUCCESS;
}

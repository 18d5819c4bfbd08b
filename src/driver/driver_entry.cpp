// The driver's entry point and its driver-wide state. Every global here is constant-initialised,
// so the image needs no start-up code to run before DriverEntry.
#include "../card/card.h"
#include "../guards.h"
#include "../pinpad/pinpad.h"
#include "driver_internal.h"

UCHAR UnitBitmap = 0;
ULONG DeviceCount = 0;
ULONG DataRateTable[DATA_RATE_COUNT] = {5376, 10752, 21505};

_Use_decl_annotations_ VOID Unload(PDRIVER_OBJECT DriverObject) {
    // Every device gave back what it held when it was removed; the driver holds nothing else.
    UNREFERENCED_PARAMETER(DriverObject);
}

extern "C" _Use_decl_annotations_ NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                                       PUNICODE_STRING RegistryPath) {
    UNREFERENCED_PARAMETER(RegistryPath);
    // First of all, the opt-in to non-executable pool (where the system has it).
    BrisvelInitializeDriverRuntime();
    InitializeUnitLock();
    DriverObject->DriverUnload = Unload;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    // A new load starts with no unit number taken. DeviceCount is left alone: it counts
    // creations since the image was loaded, and a fresh image starts it at 0.
    {
        SpinLockGuard hold(UnitLock);
        UnitBitmap = 0;
    }
    NotePinEntryShutdown(FALSE);
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_SHUTDOWN] = DispatchShutdown;
    DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;

    // The one message the driver ever prints. The date and time are those of the build; the
    // message carries no line break.
    DbgPrint("Loaded Brisvel USB Driver - compilation date: %s - %s", __DATE__, __TIME__);
    return STATUS_SUCCESS;
}

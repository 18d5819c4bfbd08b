// The device-control gate: admits a fixed list of control codes to the smart-card library,
// holding the library's remove lock and counting the request in flight while the library
// works on it.
//
// While removal is under way the remove lock is refused, and removal may free the library's
// data (SmartcardExit) the moment the last holder lets go: nothing the gate can take would
// hold that off. A card-state query that arrives then is therefore answered here, as removed,
// and never reaches the library. Only the device record is touched on that path; it lives as
// long as the device object, which the I/O manager keeps while a request is dispatched to it.
#include "../control_codes.h"
#include "../link/link.h"
#include "card.h"

namespace {

// Ends a request the gate refuses: no bytes returned.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS CompleteHere(PIRP Irp, NTSTATUS status) {
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = status;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

_Use_decl_annotations_ NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    BRISVEL_ASSERT_PASSIVE();
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    if (GetPnpState(devExt) != PNP_STATE_STARTED) return CompleteHere(Irp, STATUS_DEVICE_REMOVED);

    PSMARTCARD_EXTENSION smartcard = &devExt->SmartcardExtension;
    const ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    if (!NT_SUCCESS(SmartcardAcquireRemoveLockWithTag(smartcard, REMOVE_LOCK_TAG_IOCTL))) {
        // Removal has begun, card-state queries included: see the top of this file.
        return CompleteHere(Irp, STATUS_DEVICE_REMOVED);
    }

    (void)IoIncrement(devExt);
    // A stop that began after the check above waits for this count; one that saw no count
    // has already marked the device stopped, and the request must not reach its pipes.
    if (GetPnpState(devExt) != PNP_STATE_STARTED) {
        (void)IoDecrement(devExt);
        SmartcardReleaseRemoveLockWithTag(smartcard, REMOVE_LOCK_TAG_IOCTL);
        return CompleteHere(Irp, STATUS_DEVICE_REMOVED);
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    // A request the library keeps pending (card tracking) is neither counted nor locked once
    // the library has returned; removal completes it on its own.
    const NTSTATUS status = FindControlCode(code) != nullptr
                                ? SmartcardDeviceControl(smartcard, Irp)
                                : CompleteHere(Irp, STATUS_INVALID_PARAMETER);
    (void)IoDecrement(devExt);
    SmartcardReleaseRemoveLockWithTag(smartcard, REMOVE_LOCK_TAG_IOCTL);
    return status;
}

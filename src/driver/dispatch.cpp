// The dispatch routines that do not talk to the reader: opening and closing a handle, cleanup
// of a handle, system control, and the system shutdown notice.
#include "../guards.h"
#include "../pinpad/pinpad.h"
#include "driver_internal.h"

_Use_decl_annotations_ NTSTATUS CompleteRequest(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

_Use_decl_annotations_ NTSTATUS PassDown(PDEVICE_EXTENSION DeviceExtension, PIRP Irp) {
    IoSkipCurrentIrpStackLocation(Irp);
    return IofCallDriver(DeviceExtension->LowerDevice, Irp);
}

_Use_decl_annotations_ NTSTATUS DispatchCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    BRISVEL_ASSERT_PASSIVE();
    // The lower drivers decide the outcome of create and close.
    return PassDown(DeviceExtensionOfDevice(DeviceObject), Irp);
}

_Use_decl_annotations_ NTSTATUS DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    BRISVEL_ASSERT_PASSIVE();
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    PSMARTCARD_EXTENSION smartcard = &devExt->SmartcardExtension;
    (void)IoIncrement(devExt);

    PIRP tracking = nullptr;
    {
        CancelSpinLockGuard cancel;
        // Marked under the cancel spin lock, under which CardTracking looks at the mark: a
        // tracking request of this handle either is in the slot now, or finds the mark when
        // the library hands it over later (it may be waiting for the library's reader-function
        // lock behind another request).
        MarkHandleCleanedUp(devExt, IoGetCurrentIrpStackLocation(Irp)->FileObject);
        PIRP irp = smartcard->OsData->NotificationIrp;
        if (irp != nullptr) {
            if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
                // CardTracking has made the request pending and cancellable, and no
                // cancellation has claimed it: it is this routine's to complete.
                smartcard->OsData->NotificationIrp = nullptr;
                tracking = irp;
            } else if (!BrisvelReadUCharAcquire(&irp->Cancel)) {
                // The library has stored the request but CardTracking has not yet marked it
                // pending: completing it now would end a request that its dispatch routine
                // still returns as pending. Marked as cancelled under the cancel spin lock,
                // it is ended by CardTracking, which tests the mark after setting its cancel
                // routine under the same lock.
                BrisvelWriteUCharRelease(&irp->Cancel, TRUE);
            }
        }
    }
    if (tracking != nullptr) (void)CompleteRequest(tracking, STATUS_SUCCESS);

    (void)CompleteRequest(Irp, STATUS_SUCCESS);
    (void)IoDecrement(devExt);
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    BRISVEL_ASSERT_PASSIVE();
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    if (GetPnpState(devExt) == PNP_STATE_REMOVED)
        return CompleteRequest(Irp, STATUS_DELETE_PENDING);
    (void)IoIncrement(devExt);
    const NTSTATUS status = PassDown(devExt, Irp);
    (void)IoDecrement(devExt);
    return status;
}

_Use_decl_annotations_ NTSTATUS DispatchShutdown(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    BRISVEL_ASSERT_PASSIVE();
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    // A command waiting for a reader packet wakes and learns of the notice from the link.
    (void)WakeWaiterForShutdown(&devExt->SmartcardExtension);
    // A direct PIN verification between two polls has no command to wake: it sees the notice
    // at its next poll and ends.
    NotePinEntryShutdown(TRUE);
    return CompleteRequest(Irp, STATUS_SUCCESS);
}

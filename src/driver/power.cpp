// Power management: the driver owns the power policy of its device. A system set-power request
// is answered by asking for the device power state that the device capabilities map it to, and
// completed when that device request has run its course. Going down (or staying put), the card
// state is saved and the standing read stopped; coming up, the reader is asked for the card
// status from a work item at PASSIVE_LEVEL, because the lower driver may complete the request
// at DISPATCH_LEVEL, where no wait is allowed.
//
// Guarantees:
// - Every power request takes the library's remove lock under REMOVE_LOCK_TAG_POWER once, in
//   DispatchPower, and gives it back exactly once, as the last thing the driver does with the
//   request: a request that has left the driver may complete at any moment, and the lock is
//   what keeps the device record alive until then.
// - A system set-power request keeps its acquisition until the device request asked for in its
//   place is done; that device request arrives through DispatchPower and takes its own.
// - A power-up request is held (STATUS_MORE_PROCESSING_REQUIRED) from its completion routine
//   until the work item has queried the reader and completed it; a power-up that cannot get
//   its work item ends as one whose status query failed.
// - The standing read is cancelled only through CancelEventRead, which holds the read alive
//   across its cancellation and keeps it stopped. The stop is lifted when the device stays in
//   D0, when it is back in D0, and when a power-up ends without the card status; only a
//   successful power-up with an empty reader that was empty before posts the read itself.
#include "../card/card.h"
#include "../guards.h"
#include "driver_internal.h"

namespace {

// The power-down's bound on the wait for the cancelled standing read; the request goes on
// when it passes.
constexpr LONG TIMEOUT_POWER_DOWN_READ_MS = 2000;
// The wake-up status query's bound on its write and on its read.
constexpr LONG TIMEOUT_WAKE_QUERY_MS = 1000;

// Lives from the request for the device power state to the end of that device request.
struct POWER_REQUEST_CONTEXT {
    PDEVICE_OBJECT DeviceObject;
    PIRP SystemIrp;
};

// The power-up request that a work item completes, and the work item itself, which the
// routine gives back first.
struct POWER_UP_WORK {
    PIO_WORKITEM WorkItem;
    PIRP Irp;
};

_IRQL_requires_max_(DISPATCH_LEVEL) BRISVEL_NODISCARD NTSTATUS
    CallLower(PDEVICE_EXTENSION devExt, PIRP Irp) {
    return devExt->IsVistaOrLater ? IofCallDriver(devExt->LowerDevice, Irp)
                                  : PoCallDriver(devExt->LowerDevice, Irp);
}

// A set-power request with its completion routine set goes down. Its completion gives the lock
// back, possibly before the call returns, so the dispatch call's count goes back first and
// nothing touches the device record after the call.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID HandDown(PDEVICE_EXTENSION devExt, PIRP Irp) {
    (void)IoDecrement(devExt);
    (void)CallLower(devExt, Irp);
}

_IRQL_requires_max_(DISPATCH_LEVEL) VOID ReleasePowerLock(PDEVICE_EXTENSION devExt) {
    SmartcardReleaseRemoveLockWithTag(&devExt->SmartcardExtension, REMOVE_LOCK_TAG_POWER);
}

_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    AnnouncePowerState(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE State) {
    POWER_STATE state;
    state.DeviceState = State;
    (void)PoSetPowerState(DeviceObject, DevicePowerState, state);
}

DEVICE_POWER_STATE RequestedDeviceState(PIRP Irp) {
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State.DeviceState;
}

bool IsDeviceState(ULONG State) {
    return State >= PowerDeviceD0 && State <= PowerDeviceD3;
}

// The end of a power-up that did not bring the card status: the standing read is the reader
// functions' again, the request keeps the lower drivers' status, and the power state, the card
// state and the tracking request stay as they were. Not for a request that was held.
_IRQL_requires_max_(DISPATCH_LEVEL) BRISVEL_NODISCARD NTSTATUS
    LeavePowerUp(PDEVICE_EXTENSION devExt, PIRP Irp) {
    AllowEventRead(&devExt->SmartcardExtension);
    PoStartNextPowerIrp(Irp);
    ReleasePowerLock(devExt);
    return STATUS_SUCCESS;
}

}  // namespace

_Use_decl_annotations_ NTSTATUS DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    BRISVEL_ASSERT_PASSIVE();
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    PSMARTCARD_EXTENSION smartcard = &devExt->SmartcardExtension;
    const NTSTATUS locked = SmartcardAcquireRemoveLockWithTag(smartcard, REMOVE_LOCK_TAG_POWER);
    if (!NT_SUCCESS(locked)) {
        PoStartNextPowerIrp(Irp);
        return CompleteRequest(Irp, locked);
    }
    (void)IoIncrement(devExt);

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER &&
        stack->Parameters.Power.Type == SystemPowerState) {
        IoMarkIrpPending(Irp);
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, SystemPowerDone, devExt, TRUE, TRUE, TRUE);
        HandDown(devExt, Irp);
        return STATUS_PENDING;
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER &&
        stack->Parameters.Power.Type == DevicePowerState) {
        return SetDevicePower(DeviceObject, Irp);
    }
    // Every other power request passes straight down; the lock is held across the call, so
    // the device record is still there for the count afterwards.
    PoStartNextPowerIrp(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    const NTSTATUS status = CallLower(devExt, Irp);
    (void)IoDecrement(devExt);
    ReleasePowerLock(devExt);
    return status;
}

_Use_decl_annotations_ NTSTATUS SetDevicePower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    BRISVEL_ASSERT_PASSIVE();
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    PSMARTCARD_EXTENSION smartcard = &devExt->SmartcardExtension;
    const DEVICE_POWER_STATE state = RequestedDeviceState(Irp);
    const ULONG requested = static_cast<ULONG>(state);

    IoMarkIrpPending(Irp);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    if (requested < devExt->CurrentPowerState) {
        IoSetCompletionRoutine(Irp, DevicePowerUpDone, devExt, TRUE, TRUE, TRUE);
    } else {
        smartcard->ReaderExtension->SavedCardState = GetCardState(smartcard);
        // Stops the standing read and waits for an outstanding one; the request goes on
        // whether it ended or the limit passed. With no read outstanding nothing is waited for.
        (void)CancelEventRead(smartcard, TIMEOUT_POWER_DOWN_READ_MS);
        // A lower-powered state is announced here, at PASSIVE_LEVEL, before the device leaves
        // its working state: the completion may run at DISPATCH_LEVEL, where only D0 may be.
        if (state != PowerDeviceD0 && requested != devExt->CurrentPowerState) {
            AnnouncePowerState(DeviceObject, state);
        }
        IoSetCompletionRoutine(Irp, DevicePowerDownDone, devExt, TRUE, TRUE, TRUE);
    }
    HandDown(devExt, Irp);
    return STATUS_PENDING;
}

_Use_decl_annotations_ NTSTATUS SystemPowerDone(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                PVOID Context) {
    PDEVICE_EXTENSION devExt = static_cast<PDEVICE_EXTENSION>(Context);
    if (!NT_SUCCESS(Irp->IoStatus.Status)) {
        // The system request completes with its error; no device request is asked for.
        PoStartNextPowerIrp(Irp);
        ReleasePowerLock(devExt);
        return STATUS_SUCCESS;
    }
    RequestDevicePower(DeviceObject, Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

_Use_decl_annotations_ VOID RequestDevicePower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    // The state is read as the 32 bits that came, not as the enumeration: a caller may send a
    // value the enumeration does not hold.
    ULONG system;
    static_assert(sizeof(system) == sizeof(POWER_STATE), "POWER_STATE is 32 bits");
    RtlCopyMemory(&system, &IoGetCurrentIrpStackLocation(Irp)->Parameters.Power.State,
                  sizeof(system));
    // A system state outside the capabilities' table, or one the table maps to no device
    // state (capabilities never queried), has no device request to ask for.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (system < POWER_SYSTEM_MAXIMUM && IsDeviceState(devExt->DeviceCaps.DeviceState[system])) {
        UniquePool<POWER_REQUEST_CONTEXT> context = AllocateDriverPool<POWER_REQUEST_CONTEXT>();
        status = STATUS_INSUFFICIENT_RESOURCES;
        if (context) {
            context->DeviceObject = DeviceObject;
            context->SystemIrp = Irp;
            POWER_STATE state;
            state.DeviceState = devExt->DeviceCaps.DeviceState[system];
            status = PoRequestPowerIrp(devExt->PhysicalDevice, IRP_MN_SET_POWER, state,
                                       DevicePowerRequestDone, context.Get(), nullptr);
            // The system request stays held until DevicePowerRequestDone, which frees the
            // context.
            if (NT_SUCCESS(status)) {
                (void)context.Release();
                return;
            }
        }
    }
    // A system set-power request for a state the system has cannot be failed: the system
    // changes state whatever this device does, and the device stays in the state it is in. A
    // value no system state holds is bad input and is refused.
    UNREFERENCED_PARAMETER(status);
    PoStartNextPowerIrp(Irp);
    (void)CompleteRequest(
        Irp, system < POWER_SYSTEM_MAXIMUM ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
    ReleasePowerLock(devExt);
}

_Use_decl_annotations_ VOID DevicePowerRequestDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                                   POWER_STATE PowerState, PVOID Context,
                                                   PIO_STATUS_BLOCK IoStatus) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    auto* context = static_cast<POWER_REQUEST_CONTEXT*>(Context);
    PIRP systemIrp = context->SystemIrp;
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(context->DeviceObject);
    FreeDriverPool(context);
    // The device request has completed: the held system request is the driver's again.
    // A failed device request leaves the device where it was; the system request still
    // succeeds, as no driver may fail one.
    UNREFERENCED_PARAMETER(IoStatus);
    PoStartNextPowerIrp(systemIrp);
    systemIrp->IoStatus.Status = STATUS_SUCCESS;
    systemIrp->IoStatus.Information = 0;
    IofCompleteRequest(systemIrp, IO_NO_INCREMENT);
    ReleasePowerLock(devExt);
}

_Use_decl_annotations_ NTSTATUS DevicePowerDownDone(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                    PVOID Context) {
    PDEVICE_EXTENSION devExt = static_cast<PDEVICE_EXTENSION>(Context);
    const DEVICE_POWER_STATE state = RequestedDeviceState(Irp);
    const ULONG requested = static_cast<ULONG>(state);
    if (NT_SUCCESS(Irp->IoStatus.Status) &&
        IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_SET_POWER) {
        devExt->CurrentPowerState = requested;
        // Any other state was announced before the request went down.
        if (state == PowerDeviceD0) AnnouncePowerState(DeviceObject, state);
    } else if (state != PowerDeviceD0 && requested != devExt->CurrentPowerState &&
               devExt->CurrentPowerState == PowerDeviceD0) {
        // The lower-powered state announced on the way down did not come about.
        AnnouncePowerState(DeviceObject, PowerDeviceD0);
    }
    // A device that stays in its working state gives the standing read back to the reader
    // functions: the next tracking request or command posts it.
    if (devExt->CurrentPowerState == PowerDeviceD0) AllowEventRead(&devExt->SmartcardExtension);
    PoStartNextPowerIrp(Irp);
    ReleasePowerLock(devExt);
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS DevicePowerUpDone(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                  PVOID Context) {
    PDEVICE_EXTENSION devExt = static_cast<PDEVICE_EXTENSION>(Context);
    // How the standing read ended before the sleep is forgotten by AllowEventRead, which every
    // way out of the power-up below calls.
    if (Irp->PendingReturned) IoMarkIrpPending(Irp);
    if (!NT_SUCCESS(Irp->IoStatus.Status)) return LeavePowerUp(devExt, Irp);

    UniquePool<POWER_UP_WORK> work = AllocateDriverPool<POWER_UP_WORK>();
    if (!work) return LeavePowerUp(devExt, Irp);
    UniqueWorkItem item(IoAllocateWorkItem(DeviceObject));
    if (!item) return LeavePowerUp(devExt, Irp);
    // Both belong to DevicePowerUpWork from here on, which frees them.
    work->WorkItem = item.Release();
    work->Irp = Irp;
    POWER_UP_WORK* queued = work.Release();
    IoQueueWorkItem(queued->WorkItem, DevicePowerUpWork, DelayedWorkQueue, queued);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

_Use_decl_annotations_ VOID DevicePowerUpWork(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    BRISVEL_ASSERT_PASSIVE();
    PIRP Irp;
    {
        UniquePool<POWER_UP_WORK> work(static_cast<POWER_UP_WORK*>(Context));
        UniqueWorkItem item(work->WorkItem);
        Irp = work->Irp;
    }
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    PSMARTCARD_EXTENSION smartcard = &devExt->SmartcardExtension;
    READER_EXTENSION* reader = smartcard->ReaderExtension;

    BOOLEAN present = FALSE;
    if (QueryCardStatus(smartcard, TIMEOUT_WAKE_QUERY_MS, &present) != STATUS_SUCCESS) {
        // As LeavePowerUp, for the held request: it completes with the lower drivers' status.
        AllowEventRead(smartcard);
        PoStartNextPowerIrp(Irp);
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        ReleasePowerLock(devExt);
        return;
    }
    NoteCardStatus(smartcard, present);
    AllowEventRead(smartcard);
    // A card in the reader may not be the one from before the sleep, and a card that went
    // away is news: either way the resource manager looks at the reader anew. Only an empty
    // reader that was empty before goes on waiting for the card through the standing read.
    if (present || reader->SavedCardState != SCARD_ABSENT) {
        CompleteTrackingIrp(smartcard);
    } else {
        (void)StartEventRead(smartcard);
    }
    const DEVICE_POWER_STATE state = RequestedDeviceState(Irp);
    devExt->CurrentPowerState = static_cast<ULONG>(state);
    AnnouncePowerState(DeviceObject, state);
    PoStartNextPowerIrp(Irp);
    (void)CompleteRequest(Irp, STATUS_SUCCESS);
    ReleasePowerLock(devExt);
}

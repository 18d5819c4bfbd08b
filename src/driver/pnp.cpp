// Plug and Play: start (the lower drivers first, then the USB configuration, the reader
// interface and a first query of the card status), stop, surprise removal, removal and the
// capability query. DispatchPnp holds the smart-card library's remove lock and counts its
// request while it works; the platform delivers these requests one at a time for a device.
#include "../card/card.h"
#include "../guards.h"
#include "../usb/usb.h"
#include "driver_internal.h"

namespace {

// The stop's bound on the wait for the cancelled standing read.
constexpr LONG TIMEOUT_STOP_READ_MS = 2000;
// The status query's bound on its write and on its read.
constexpr LONG TIMEOUT_STATUS_QUERY_MS = 1000;

// DEVICE_CAPABILITIES as this driver knows it: version 1, 64 bytes.
constexpr USHORT CAPABILITIES_VERSION_MIN = 1;
constexpr USHORT CAPABILITIES_SIZE = sizeof(DEVICE_CAPABILITIES);
static_assert(CAPABILITIES_SIZE == 64, "DEVICE_CAPABILITIES layout");

// The device power state the driver asks for in each system power state: working in S0 (and
// when unspecified), off in every sleeping state, hibernation and shutdown.
constexpr DEVICE_POWER_STATE DEVICE_STATE_FOR_SYSTEM_STATE[] = {
    PowerDeviceD0,  // PowerSystemUnspecified
    PowerDeviceD0,  // PowerSystemWorking
    PowerDeviceD3,  // PowerSystemSleeping1
    PowerDeviceD3,  // PowerSystemSleeping2
    PowerDeviceD3,  // PowerSystemSleeping3
    PowerDeviceD3,  // PowerSystemHibernate
    PowerDeviceD3,  // PowerSystemShutdown
};
static_assert(sizeof(DEVICE_STATE_FOR_SYSTEM_STATE) / sizeof(DEVICE_STATE_FOR_SYSTEM_STATE[0]) ==
                  PowerSystemShutdown + 1,
              "one entry for each system power state up to shutdown");

// Forwards the request with its stack location copied and waits for the lower drivers without
// a limit. Afterwards the request belongs to the caller again.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS ForwardAndWait(PDEVICE_EXTENSION devExt, PIRP Irp) {
    BRISVEL_ASSERT_PASSIVE();
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IofCallDriver(devExt->LowerDevice, Irp);
    if (status == STATUS_PENDING) {
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = Irp->IoStatus.Status;
    }
    return status;
}

// Asks the reader for the card status before the standing read runs, and records the answer.
// Nothing here can fail the start: a query that did not go out leaves the card state as it
// was, and one that brought no card-status answer marks the card absent.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID RecordCardStatus(PDEVICE_EXTENSION devExt) {
    PSMARTCARD_EXTENSION smartcard = &devExt->SmartcardExtension;
    BOOLEAN present = FALSE;
    const NTSTATUS status = QueryCardStatus(smartcard, TIMEOUT_STATUS_QUERY_MS, &present);
    if (status != STATUS_SUCCESS && status != STATUS_DEVICE_PROTOCOL_ERROR) return;
    NoteCardStatus(smartcard, present);
}

// How long a stop or removal query waits for the requests in flight before it ends them, and
// how long it then waits for them to end. Every step of a request waits for the reader within
// a limit of its own, and an ended request gives up at its next step, so the second wait is
// long enough for the longest step.
constexpr LONG TIMEOUT_QUERY_IDLE_MS = 10000;
constexpr LONG TIMEOUT_QUERY_END_MS = 10000;

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS WaitIdle(PDEVICE_EXTENSION devExt, LONG TimeoutMs) {
    LARGE_INTEGER limit;
    limit.QuadPart = -static_cast<LONGLONG>(TimeoutMs) * 10000;
    return KeWaitForSingleObject(&devExt->IdleEvent, Executive, KernelMode, FALSE, &limit);
}

// The requests in flight may go on with the reader again: a query that was refused or
// cancelled leaves the device started. The cancelled standing read took the card's presence
// with it, so the reader is asked again before the read may be posted: a card still in the
// reader keeps its state (powered, its protocol), one that went is reported as gone.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID ResumeRequests(PDEVICE_EXTENSION devExt) {
    PSMARTCARD_EXTENSION smartcard = &devExt->SmartcardExtension;
    BOOLEAN present = FALSE;
    const NTSTATUS asked = QueryCardStatus(smartcard, TIMEOUT_STATUS_QUERY_MS, &present);
    if (asked == STATUS_SUCCESS || asked == STATUS_DEVICE_PROTOCOL_ERROR) {
        const ULONG before = GetCardState(smartcard);
        NoteCardStatus(smartcard, present);
        if (present && before > SCARD_PRESENT) {
            SetCardState(smartcard, before);
        } else if ((present != FALSE) != (before >= SCARD_PRESENT)) {
            CompleteTrackingIrp(smartcard);
        }
    }
    SetRequestsEnding(devExt, false);
    AllowEventRead(smartcard);
}

// The query requests: the request's own count goes back first, so that the wait ends when
// every other counted request has ended; then the request goes down as a success. A request
// that keeps the device past the limit (a reader that drip-feeds a reply or reports keys
// without end) does not hold Plug and Play hostage: the requests in flight are told to end,
// the standing read that may wake them is cancelled, and the query waits once more. A device
// still busy after that refuses the query (STATUS_DEVICE_BUSY) and stays started.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    QueryStopOrRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    (void)IoDecrement(devExt);
    if (WaitIdle(devExt, TIMEOUT_QUERY_IDLE_MS) != STATUS_SUCCESS) {
        SetRequestsEnding(devExt, true);
        (void)CancelEventRead(&devExt->SmartcardExtension, TIMEOUT_STOP_READ_MS);
        if (WaitIdle(devExt, TIMEOUT_QUERY_END_MS) != STATUS_SUCCESS) {
            ResumeRequests(devExt);
            return CompleteRequest(Irp, STATUS_DEVICE_BUSY);
        }
    }
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    return PassDown(devExt, Irp);
}

// A cancelled query gives the requests back their reader, then goes down unchanged.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    CancelStopOrRemove(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    if (RequestsEnding(devExt)) ResumeRequests(devExt);
    return PassDown(devExt, Irp);
}

// The interface goes away with the device: disabled, and its name freed.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID DisableInterface(PDEVICE_EXTENSION devExt) {
    if (devExt->InterfaceName.Buffer == nullptr) return;
    (void)IoSetDeviceInterfaceState(&devExt->InterfaceName, FALSE);
    RtlFreeUnicodeString(&devExt->InterfaceName);
    devExt->InterfaceName.Buffer = nullptr;
    devExt->InterfaceName.Length = 0;
    devExt->InterfaceName.MaximumLength = 0;
}

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS SurpriseRemoval(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    SetPnpState(devExt, PNP_STATE_SURPRISE_REMOVED);
    DisableInterface(devExt);
    // The aborts end every transfer still outstanding on the pipes, the standing read among
    // them; the interface copy stays until the removal.
    (void)AbortPipes(DeviceObject);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    return PassDown(devExt, Irp);
}

}  // namespace

_Use_decl_annotations_ NTSTATUS SignalOnCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                   PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    // No IoMarkIrpPending: the request is never returned pending, its dispatch routine waits
    // for this event and completes the request itself.
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

_Use_decl_annotations_ NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    BRISVEL_ASSERT_PASSIVE();
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    // A device that is started again after a stop holds no interface copy; one whose earlier
    // start failed after the configuration may, and it is given back rather than lost.
    if (devExt->InterfaceInfo != nullptr) FreeDriverPool(devExt->InterfaceInfo);
    devExt->InterfaceInfo = nullptr;
    // A stop left the standing read stopped and its last outcome recorded; the started device
    // posts it again when a reader function or a tracking request asks.
    AllowEventRead(&devExt->SmartcardExtension);
    SetRequestsEnding(devExt, false);

    NTSTATUS status = ForwardAndWait(devExt, Irp);
    if (!NT_SUCCESS(status)) return status;
    status = ReadDeviceDescriptor(DeviceObject);
    if (!NT_SUCCESS(status)) return status;
    status = IoSetDeviceInterfaceState(&devExt->InterfaceName, TRUE);
    if (!NT_SUCCESS(status)) return status;
    SetPnpState(devExt, PNP_STATE_STARTED);
    devExt->IsVistaOrLater = RtlIsNtDdiVersionAvailable(NTDDI_VISTA) ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS StopDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    BRISVEL_ASSERT_PASSIVE();
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    // A device-control request admitted after the query-stop may still be using the pipes.
    // The gate refuses new ones from here on (it checks the state again once counted), and the
    // stop waits until those in flight have ended before it releases what they use.
    SetPnpState(devExt, PNP_STATE_NOT_STARTED);
    (void)IoDecrement(devExt);
    (void)KeWaitForSingleObject(&devExt->IdleEvent, Executive, KernelMode, FALSE, nullptr);
    (void)IoIncrement(devExt);
    // The stop goes on when the wait ends, whether the read ended or its limit passed.
    (void)CancelEventRead(&devExt->SmartcardExtension, TIMEOUT_STOP_READ_MS);
    if (devExt->InterfaceInfo != nullptr) {
        FreeDriverPool(devExt->InterfaceInfo);
        devExt->InterfaceInfo = nullptr;
    }
    // The stop cannot be failed, and a failed request is never passed down: whatever the
    // unconfigure returned, the device is stopped and the stop goes down as a success.
    (void)UnconfigureDevice(DeviceObject);
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(devExt, Irp);
}

_Use_decl_annotations_ NTSTATUS RemoveDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    BRISVEL_ASSERT_PASSIVE();
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    PSMARTCARD_EXTENSION smartcard = &devExt->SmartcardExtension;
    if (GetPnpState(devExt) != PNP_STATE_SURPRISE_REMOVED) {
        DisableInterface(devExt);
        (void)AbortPipes(DeviceObject);
    }
    SetPnpState(devExt, PNP_STATE_REMOVED);
    ReleaseUnitNumber(smartcard->VendorAttr.UnitNo);
    // CompleteTrackingIrp looks at the slot under the cancel spin lock; an empty one is left.
    CompleteTrackingIrp(smartcard);
    // Every other holder (device control, power) has let go when this returns, and no
    // reader function can start any more.
    SmartcardReleaseRemoveLockAndWait(smartcard);
    // A reader function that the aborts above ended may have posted the standing read again
    // while the device was still configured. The read's completion uses the library's state
    // and the reader record, so it must have run before either is released. A cancelled
    // request is always completed by the USB stack, so the wait needs no limit.
    (void)CancelEventRead(smartcard, TIMEOUT_NONE);
    {
        // The read's completion signals the cancel's event while it holds the library's spin
        // lock and lets go of the lock afterwards. Taking the lock once more waits until it
        // has, so that SmartcardExit never frees the lock under its release.
        SpinLockGuard handshake(smartcard->OsData->SpinLock);
    }
    SmartcardExit(smartcard);

    Irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS status = PassDown(devExt, Irp);

    if (devExt->InterfaceInfo != nullptr) {
        FreeDriverPool(devExt->InterfaceInfo);
        devExt->InterfaceInfo = nullptr;
    }
    if (smartcard->ReaderExtension != nullptr) {
        FreeDriverPool(smartcard->ReaderExtension);
        smartcard->ReaderExtension = nullptr;
    }
    (void)IoDecrement(devExt);
    PDEVICE_OBJECT lower = devExt->LowerDevice;
    IoDetachDevice(lower);
    // Nothing touches the device record after this.
    IoDeleteDevice(DeviceObject);
    return status;
}

_Use_decl_annotations_ NTSTATUS QueryCapabilities(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    BRISVEL_ASSERT_PASSIVE();
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    PDEVICE_CAPABILITIES caps =
        IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceCapabilities.Capabilities;
    if (caps == nullptr || caps->Version < CAPABILITIES_VERSION_MIN ||
        caps->Size < CAPABILITIES_SIZE) {
        return STATUS_UNSUCCESSFUL;
    }
    caps->SurpriseRemovalOK = 1;
    Irp->IoStatus.Status = STATUS_SUCCESS;
    const NTSTATUS status = ForwardAndWait(devExt, Irp);
    if (!NT_SUCCESS(status)) return status;

    RtlCopyMemory(&devExt->DeviceCaps, caps, CAPABILITIES_SIZE);
    // Only the driver's copy carries its own mapping; the caller keeps what the lower
    // drivers reported.
    for (ULONG s = 0; s <= PowerSystemShutdown; ++s) {
        devExt->DeviceCaps.DeviceState[s] = DEVICE_STATE_FOR_SYSTEM_STATE[s];
    }
    caps->SurpriseRemovalOK = 1;
    return status;
}

namespace {

// The start, and when it succeeded, the first query of the card status.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    StartAndQueryCard(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    const NTSTATUS status = StartDevice(DeviceObject, Irp);
    if (status == STATUS_SUCCESS) RecordCardStatus(DeviceExtensionOfDevice(DeviceObject));
    return status;
}

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    PassDownUnchanged(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return PassDown(DeviceExtensionOfDevice(DeviceObject), Irp);
}

// How a request of the table ends, and what DispatchPnp still owes afterwards.
enum class PnpEnd {
    Completed,   // the driver completes it with the work's status; count and lock given back
    PassedDown,  // the work passed it down; count and lock given back
    Queried,     // a query passed down or refused; its count went back before it waited, the
                 // lock is owed
    Removed,     // the removal gave back count and lock and deleted the device
};

struct PnpRow {
    UCHAR Minor;
    NTSTATUS (*Work)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
    PnpEnd End;
};

constexpr PnpRow PNP_TABLE[] = {
    {IRP_MN_START_DEVICE, StartAndQueryCard, PnpEnd::Completed},
    {IRP_MN_QUERY_REMOVE_DEVICE, QueryStopOrRemove, PnpEnd::Queried},
    {IRP_MN_REMOVE_DEVICE, RemoveDevice, PnpEnd::Removed},
    {IRP_MN_CANCEL_REMOVE_DEVICE, CancelStopOrRemove, PnpEnd::PassedDown},
    {IRP_MN_STOP_DEVICE, StopDevice, PnpEnd::PassedDown},
    {IRP_MN_QUERY_STOP_DEVICE, QueryStopOrRemove, PnpEnd::Queried},
    {IRP_MN_CANCEL_STOP_DEVICE, CancelStopOrRemove, PnpEnd::PassedDown},
    {IRP_MN_QUERY_CAPABILITIES, QueryCapabilities, PnpEnd::Completed},
    {IRP_MN_SURPRISE_REMOVAL, SurpriseRemoval, PnpEnd::PassedDown},
};

// Every other request goes down as it came.
constexpr PnpRow PNP_OTHER = {0, PassDownUnchanged, PnpEnd::PassedDown};

const PnpRow& PnpRowFor(UCHAR minor) {
    for (const PnpRow& row : PNP_TABLE) {
        if (row.Minor == minor) return row;
    }
    return PNP_OTHER;
}

}  // namespace

_Use_decl_annotations_ NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    BRISVEL_ASSERT_PASSIVE();
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    if (GetPnpState(devExt) == PNP_STATE_REMOVED)
        return CompleteRequest(Irp, STATUS_DELETE_PENDING);
    PSMARTCARD_EXTENSION smartcard = &devExt->SmartcardExtension;
    NTSTATUS status = SmartcardAcquireRemoveLockWithTag(smartcard, REMOVE_LOCK_TAG_PNP);
    if (status != STATUS_SUCCESS) return CompleteRequest(Irp, status);
    (void)IoIncrement(devExt);

    const PnpRow& row = PnpRowFor(IoGetCurrentIrpStackLocation(Irp)->MinorFunction);
    status = row.Work(DeviceObject, Irp);
    // After a removal the device record is gone: nothing here may touch it.
    if (row.End == PnpEnd::Removed) return status;
    if (row.End == PnpEnd::Completed) (void)CompleteRequest(Irp, status);
    if (row.End != PnpEnd::Queried) (void)IoDecrement(devExt);
    // Only the removal sets the removed state, and it does not come back here.
    BRISVEL_ASSERT(GetPnpState(devExt) != PNP_STATE_REMOVED);
    SmartcardReleaseRemoveLockWithTag(smartcard, REMOVE_LOCK_TAG_PNP);
    return status;
}

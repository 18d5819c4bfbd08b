// The standing read on the IN pipe, card events, presence tracking, and the hand-over of the
// reader's next packet to a waiting command.
//
// Guarantees, all resting on OsData->SpinLock:
// - PendingReadIrp names a request only while it is outstanding: it is published under the
//   lock before the request goes down and cleared under the lock by the completion. A
//   canceller takes a reference on the read's record under the same lock, so the request stays
//   allocated across IoCancelIrp even when it completes meanwhile.
// - At most one standing read is outstanding: a read is posted only when PendingReadIrp is
//   null under the lock, whatever ReadPending says, and never while the read is stopped.
// - A cancel cannot miss a read: it stops the read under the lock, so neither a completion nor
//   a caller posts afterwards, and it returns only once every completion that had begun has
//   finished touching the records (the completion's last act, under the lock, is to count
//   itself out and signal ReadCancelledEvent; the cancel takes the lock once after the signal,
//   so the completion has released it too).
// - A waiter's event is signalled only under the lock, and the waiter unregisters it under the
//   lock before it returns, so no event is signalled after its waiter has gone.
// - The standing read receives into its own record and copies the packet into EventPacket
//   under the lock; a command takes EventPacket under the lock, so a packet is never read
//   while the next one is being written.
// - PacketWaiting is set only for a packet handed over in EventPacket; a completion that
//   overwrites EventPacket without handing it over clears it, and every waiter clears it when
//   it registers, so a packet from before a command's write is never taken as its answer.
// - ReadFailed and ReadCancelled describe the read that ended last: a fresh read clears both
//   when it is handed down (its own completion sets them again if it fails at once).
#include "../guards.h"
#include "link.h"
#include "link_internal.h"

namespace {

struct EVENT_READ_CONTEXT {
    TRANSFER_RECORD Record;  // the completion's reference, plus one for each canceller
    PSMARTCARD_EXTENSION SmartcardExtension;
    UCHAR Packet[PACKET_SIZE];
};

KSPIN_LOCK& CardLock(PSMARTCARD_EXTENSION SmartcardExtension) {
    return SmartcardExtension->OsData->SpinLock;
}

_Requires_lock_held_(SmartcardExtension->OsData->SpinLock) void SetCardStateLocked(
    PSMARTCARD_EXTENSION SmartcardExtension, ULONG State) {
    SmartcardExtension->ReaderCapabilities.CurrentState = State;
}

_Requires_lock_held_(OsData->SpinLock) void SignalWaiterLocked(READER_EXTENSION* reader) {
    if (reader->DataEvent != nullptr) KeSetEvent(reader->DataEvent, IO_NO_INCREMENT, FALSE);
}

// What the completion does once it has given up the lock.
struct READ_OUTCOME {
    bool signal = false;           // wake the waiter (done under the lock)
    bool post = false;             // post the read again
    bool signalAfterPost = false;  // a dropped reply header: post first, then wake the waiter
    bool completeTracking = false;
};

// Decides the outcome of a successful 8-byte transfer; called under the lock with the packet
// already in EventPacket. A packet is handed over (PacketWaiting set) to a waiting command,
// and, as a reply header or data chunk, also kept for the next command when none waits; any
// other packet that overwrote EventPacket leaves PacketWaiting clear.
_Requires_lock_held_(SmartcardExtension->OsData->SpinLock) READ_OUTCOME
    DecidePacketLocked(PSMARTCARD_EXTENSION SmartcardExtension, const UCHAR* packet, bool waiter) {
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    READ_OUTCOME outcome;
    auto deliver = [&](bool keepWithoutWaiter) {
        SetLinkFlag(reader->PacketWaiting, waiter || keepWithoutWaiter);
        if (waiter) {
            outcome.signal = true;
        } else {
            outcome.post = true;
        }
    };
    switch (packet[0]) {
        case PKT_EVENT:
            if (packet[1] == EVT_CARD_STATUS) {
                const bool present = packet[2] == EVT_CARD_STATUS_PRESENT;
                SetCardStateLocked(SmartcardExtension, present ? SCARD_PRESENT : SCARD_ABSENT);
                SetLinkFlag(reader->CardPresent, present);
                SetLinkFlag(reader->DiscardNextReply, !present);
                if (!present) ++reader->CardRemovals;
                SetLinkFlag(reader->PacketWaiting, waiter);
                outcome.signal = true;
                outcome.completeTracking = true;
            } else {
                deliver(false);
            }
            break;
        case PKT_DATA:
            deliver(true);
            break;
        case PKT_REPLY:
            if (LinkFlag(reader->DiscardNextReply) && !LinkFlag(reader->ReadFailed) &&
                !LinkFlag(reader->ReadCancelled)) {
                SetLinkFlag(reader->DiscardNextReply, FALSE);
                SetLinkFlag(reader->PacketWaiting, FALSE);
                outcome.post = true;
                outcome.signalAfterPost = true;
            } else {
                deliver(true);
            }
            break;
        default:
            deliver(false);
            outcome.completeTracking = true;
            break;
    }
    return outcome;
}

}  // namespace

_Use_decl_annotations_ ULONG GetCardState(PSMARTCARD_EXTENSION SmartcardExtension) {
    SpinLockGuard hold(CardLock(SmartcardExtension));
    return SmartcardExtension->ReaderCapabilities.CurrentState;
}

_Use_decl_annotations_ VOID SetCardState(PSMARTCARD_EXTENSION SmartcardExtension, ULONG State) {
    SpinLockGuard hold(CardLock(SmartcardExtension));
    SetCardStateLocked(SmartcardExtension, State);
}

_Use_decl_annotations_ VOID CompleteTrackingIrp(PSMARTCARD_EXTENSION SmartcardExtension) {
    PIRP irp;
    {
        SpinLockGuard card(CardLock(SmartcardExtension));
        CancelSpinLockGuard cancel;
        irp = SmartcardExtension->OsData->NotificationIrp;
        if (irp == nullptr) return;
        SmartcardExtension->OsData->NotificationIrp = nullptr;
        (void)IoSetCancelRoutine(irp, nullptr);
        // Cancel is written under the cancel spin lock, so it is read under it too.
        const bool cancelled = irp->Cancel;
        cancel.Release();
        irp->IoStatus.Information = 0;
        irp->IoStatus.Status = cancelled ? STATUS_CANCELLED : STATUS_SUCCESS;
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

_Use_decl_annotations_ NTSTATUS CardTracking(PSMARTCARD_EXTENSION SmartcardExtension) {
    PIRP cancelled = nullptr;
    {
        SpinLockGuard card(CardLock(SmartcardExtension));
        CancelSpinLockGuard cancel;
        PIRP irp = SmartcardExtension->OsData->NotificationIrp;
        if (irp != nullptr) {
            (void)IoSetCancelRoutine(irp, TrackingCancel);
            IoMarkIrpPending(irp);
            // A request cancelled before its cancel routine was set, or one whose handle was
            // cleaned up while it waited to get here, would otherwise wait for the next card
            // event; it ends here instead, unless the cancel routine has already been claimed
            // by a cancellation that is under way.
            const bool ended =
                irp->Cancel || HandleCleanedUp(DeviceExtensionOf(SmartcardExtension), irp);
            if (ended && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                SmartcardExtension->OsData->NotificationIrp = nullptr;
                cancelled = irp;
            }
        }
    }
    if (cancelled != nullptr) {
        cancelled->IoStatus.Information = 0;
        cancelled->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(cancelled, IO_NO_INCREMENT);
    }
    return StartEventRead(SmartcardExtension);
}

_Use_decl_annotations_ VOID TrackingCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* devExt = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    if (devExt->SmartcardExtension.OsData->NotificationIrp == Irp) {
        devExt->SmartcardExtension.OsData->NotificationIrp = nullptr;
    }
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

_Use_decl_annotations_ NTSTATUS StartEventRead(PSMARTCARD_EXTENSION SmartcardExtension) {
    BRISVEL_ASSERT_MAX_DISPATCH();
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    PDEVICE_EXTENSION devExt = reader->DevExt;
    {
        SpinLockGuard hold(CardLock(SmartcardExtension));
        if (devExt->ReadStopped) return STATUS_INVALID_DEVICE_STATE;
        if (LinkFlag(reader->ReadPending) || devExt->PendingReadIrp != nullptr) {
            SetLinkFlag(reader->ReadPending, TRUE);
            return STATUS_PENDING;
        }
    }

    auto* context = reinterpret_cast<EVENT_READ_CONTEXT*>(
        AllocateTransfer(sizeof(EVENT_READ_CONTEXT), reader->LowerDevice->StackSize, 1));
    if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    context->SmartcardExtension = SmartcardExtension;
    PrepareTransfer(&context->Record, devExt->InPipe->PipeHandle, context->Packet,
                    LinkTransferLength(reader->InPacketSize), USBD_TRANSFER_DIRECTION_IN,
                    EventReadComplete);

    {
        SpinLockGuard hold(CardLock(SmartcardExtension));
        if (devExt->ReadStopped || devExt->PendingReadIrp != nullptr) {
            // The read was stopped, or another caller posted it while this one was allocating.
            const bool stopped = devExt->ReadStopped;
            if (!stopped) SetLinkFlag(reader->ReadPending, TRUE);
            ReleaseTransfer(&context->Record);
            return stopped ? STATUS_INVALID_DEVICE_STATE : STATUS_PENDING;
        }
        BRISVEL_ASSERT(devExt->PendingReadContext == nullptr);
        SetLinkFlag(reader->ReadPending, TRUE);
        // A fresh read: how the previous one ended no longer describes the pipe. Cleared before
        // the request goes down, so a failure of this read (even at once) sets them again.
        SetLinkFlag(reader->ReadFailed, FALSE);
        SetLinkFlag(reader->ReadCancelled, FALSE);
        devExt->PendingReadIrp = context->Record.Irp;
        devExt->PendingReadContext = context;
    }

    NTSTATUS status = IofCallDriver(devExt->LowerDevice, context->Record.Irp);
    // When the lower driver refused the read, its completion has already run: it cleared
    // ReadPending and PendingReadIrp and set ReadFailed (or ReadCancelled).
    return NT_SUCCESS(status) ? STATUS_PENDING : STATUS_INVALID_DEVICE_STATE;
}

_Use_decl_annotations_ NTSTATUS EventReadComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                  PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* context = static_cast<EVENT_READ_CONTEXT*>(Context);
    BRISVEL_ASSERT(context->Record.Irp == Irp);
    PSMARTCARD_EXTENSION SmartcardExtension = context->SmartcardExtension;
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    PDEVICE_EXTENSION devExt = reader->DevExt;

    const NTSTATUS status = Irp->IoStatus.Status;
    const ULONG length =
        NT_SUCCESS(status)
            ? LinkTransferLength(
                  context->Record.Urb->UrbBulkOrInterruptTransfer.TransferBufferLength)
            : 0;

    READ_OUTCOME outcome;
    {
        SpinLockGuard hold(CardLock(SmartcardExtension));
        BRISVEL_ASSERT(devExt->PendingReadIrp == Irp);
        devExt->PendingReadIrp = nullptr;
        devExt->PendingReadContext = nullptr;
        ++devExt->ReadsCompleting;
        SetLinkFlag(reader->ReadPending, FALSE);
        const bool waiter = reader->DataEvent != nullptr;
        if (status == STATUS_CANCELLED) {
            SetLinkFlag(reader->ReadCancelled, TRUE);
            SetLinkFlag(reader->CardPresent, FALSE);
            outcome.signal = true;
        } else if (!NT_SUCCESS(status)) {
            SetLinkFlag(reader->ReadFailed, TRUE);
            SetLinkFlag(reader->CardPresent, FALSE);
            outcome.signal = true;
        } else if (length != PACKET_SIZE) {
            // A short transfer carries no packet: EventPacket keeps what it held.
            SetLinkFlag(reader->CardPresent, FALSE);
            outcome.signal = waiter;
            outcome.post = !waiter;
        } else {
            RtlCopyMemory(reader->EventPacket, context->Packet, PACKET_SIZE);
            outcome = DecidePacketLocked(SmartcardExtension, context->Packet, waiter);
        }
        if (outcome.signal) SignalWaiterLocked(reader);
    }

    if (outcome.post) (void)StartEventRead(SmartcardExtension);
    if (outcome.signalAfterPost) {
        SpinLockGuard hold(CardLock(SmartcardExtension));
        SignalWaiterLocked(reader);
    }
    ReleaseTransfer(&context->Record);
    if (outcome.completeTracking) CompleteTrackingIrp(SmartcardExtension);
    {
        // The last touch of the records: a cancel waiting for this completion may return, and
        // its caller free the records, as soon as the lock is released.
        SpinLockGuard hold(CardLock(SmartcardExtension));
        BRISVEL_ASSERT(devExt->ReadsCompleting > 0);
        --devExt->ReadsCompleting;
        const bool drained = devExt->ReadStopped && devExt->ReadsCompleting == 0 &&
                             devExt->PendingReadIrp == nullptr;
        if (status == STATUS_CANCELLED || drained) {
            KeSetEvent(&devExt->ReadCancelledEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

namespace {

// WriteAndAwaitEvent, with the packet written by Write (WritePacket or WritePacketChecked).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    WriteAndAwait(PSMARTCARD_EXTENSION SmartcardExtension, const UCHAR* Packet, LONG TimeoutMs,
                  NTSTATUS (*Write)(PSMARTCARD_EXTENSION, const UCHAR*, LONG)) {
    BRISVEL_ASSERT_PASSIVE();
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    LARGE_INTEGER storage;
    PLARGE_INTEGER limit = RelativeTimeoutMs(storage, TimeoutMs);

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    {
        SpinLockGuard hold(CardLock(SmartcardExtension));
        BRISVEL_ASSERT(reader->DataEvent == nullptr);  // one waiter at a time
        reader->DataEvent = &event;
        // Only a packet that arrives after this write answers it.
        SetLinkFlag(reader->PacketWaiting, FALSE);
    }
    NTSTATUS read = STATUS_PENDING;
    if (!LinkFlag(reader->ReadPending)) read = StartEventRead(SmartcardExtension);

    NTSTATUS status = Write(SmartcardExtension, Packet, TIMEOUT_DATA_CHUNK_MS);
    // A write the reader never took did not happen: a failed write, and nothing to wait for.
    if (status == STATUS_TIMEOUT) status = STATUS_IO_TIMEOUT;
    // Without a standing read nothing could end the wait (when the lower driver refused the
    // read at once, its completion has already signalled the event).
    if (NT_SUCCESS(status) && read == STATUS_PENDING) {
        status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, limit);
    }
    {
        SpinLockGuard hold(CardLock(SmartcardExtension));
        reader->DataEvent = nullptr;
    }
    return status;
}

}  // namespace

_Use_decl_annotations_ NTSTATUS WriteAndAwaitEvent(PSMARTCARD_EXTENSION SmartcardExtension,
                                                   const UCHAR* Packet, LONG TimeoutMs) {
    return WriteAndAwait(SmartcardExtension, Packet, TimeoutMs, WritePacket);
}

_Use_decl_annotations_ NTSTATUS WriteAndAwaitEventChecked(PSMARTCARD_EXTENSION SmartcardExtension,
                                                          const UCHAR* Packet, LONG TimeoutMs) {
    return WriteAndAwait(SmartcardExtension, Packet, TimeoutMs, WritePacketChecked);
}

_Use_decl_annotations_ NTSTATUS CancelEventRead(PSMARTCARD_EXTENSION SmartcardExtension,
                                                LONG TimeoutMs) {
    BRISVEL_ASSERT_PASSIVE();
    PDEVICE_EXTENSION devExt = DeviceExtensionOf(SmartcardExtension);
    EVENT_READ_CONTEXT* context;
    bool busy;
    {
        SpinLockGuard hold(CardLock(SmartcardExtension));
        devExt->ReadStopped = TRUE;
        // Reset under the lock under which completions signal it, so that only a completion
        // that ends after this point can end the wait below.
        KeResetEvent(&devExt->ReadCancelledEvent);
        context = static_cast<EVENT_READ_CONTEXT*>(devExt->PendingReadContext);
        if (context != nullptr) HoldTransfer(&context->Record);
        busy = context != nullptr || devExt->ReadsCompleting > 0;
    }
    if (!busy) return STATUS_SUCCESS;
    if (context != nullptr) {
        (void)IoCancelIrp(context->Record.Irp);
        ReleaseTransfer(&context->Record);
    }
    LARGE_INTEGER storage;
    const NTSTATUS status =
        KeWaitForSingleObject(&devExt->ReadCancelledEvent, Executive, KernelMode, FALSE,
                              RelativeTimeoutMs(storage, TimeoutMs));
    if (status == STATUS_SUCCESS) {
        // The completion signals under the lock; once this thread has held the lock after the
        // signal, the completion has released it and touches nothing of the device any more,
        // so the caller may free the records at once.
        SpinLockGuard hold(CardLock(SmartcardExtension));
    }
    return status;
}

_Use_decl_annotations_ VOID AllowEventRead(PSMARTCARD_EXTENSION SmartcardExtension) {
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    SpinLockGuard hold(CardLock(SmartcardExtension));
    reader->DevExt->ReadStopped = FALSE;
    SetLinkFlag(reader->ReadCancelled, FALSE);
    SetLinkFlag(reader->ReadFailed, FALSE);
}

_Use_decl_annotations_ BOOLEAN WakeWaiterForShutdown(PSMARTCARD_EXTENSION SmartcardExtension) {
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    SpinLockGuard hold(CardLock(SmartcardExtension));
    if (reader->DataEvent == nullptr) return FALSE;
    SetLinkFlag(reader->DevExt->ShutdownSeen, TRUE);
    KeSetEvent(reader->DataEvent, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

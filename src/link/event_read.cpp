// The standing read on the IN pipe, card events, presence tracking, and the hand-over of the
// reader's next packet to a waiting command.
//
// Guarantees, all resting on OsData->SpinLock:
// - PendingReadIrp names a request only while it is outstanding: it is published under the
//   lock before the request goes down and cleared under the lock by the completion. A
//   canceller takes a reference on the read's record under the same lock, so the request stays
//   allocated across IoCancelIrp even when it completes meanwhile.
// - At most one standing read is outstanding: a read is posted only when PendingReadIrp is
//   null under the lock, whatever ReadPending says.
// - A waiter's event is signalled only under the lock, and the waiter unregisters it under the
//   lock before it returns, so no event is signalled after its waiter has gone.
// - The standing read receives into its own record and copies the packet into EventPacket
//   under the lock; a command takes EventPacket under the lock, so a packet is never read
//   while the next one is being written.
#include "../guards.h"
#include "link.h"
#include "link_internal.h"

namespace {

struct EventReadContext {
    PURB Urb;
    PSMARTCARD_EXTENSION SmartcardExtension;
    PIRP Irp;
    LONG References;  // the completion's, plus one for each canceller holding the request
    UCHAR Packet[PACKET_SIZE];
};

void ReleaseEventRead(EventReadContext* context) {
    if (InterlockedDecrement(&context->References) == 0) {
        IoFreeIrp(context->Irp);
        ExFreePool(context);
    }
}

KSPIN_LOCK& CardLock(PSMARTCARD_EXTENSION SmartcardExtension) {
    return SmartcardExtension->OsData->SpinLock;
}

void SetCardStateLocked(PSMARTCARD_EXTENSION SmartcardExtension, ULONG State) {
    SmartcardExtension->ReaderCapabilities.CurrentState = State;
}

void SignalWaiterLocked(READER_EXTENSION* reader) {
    if (reader->DataEvent != nullptr) KeSetEvent(reader->DataEvent, IO_NO_INCREMENT, FALSE);
}

// What the completion does once it has given up the lock.
struct ReadOutcome {
    bool signal = false;           // wake the waiter (done under the lock)
    bool post = false;             // post the read again
    bool signalAfterPost = false;  // a dropped reply header: post first, then wake the waiter
    bool completeTracking = false;
};

// Decides the outcome of a successful 8-byte transfer; called under the lock with the packet
// already in EventPacket.
ReadOutcome DecidePacketLocked(PSMARTCARD_EXTENSION SmartcardExtension, const UCHAR* packet,
                               bool waiter) {
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    ReadOutcome outcome;
    auto deliver = [&](bool always) {
        if (always || waiter) SetLinkFlag(reader->PacketWaiting, TRUE);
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
                if (waiter) SetLinkFlag(reader->PacketWaiting, TRUE);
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

ULONG GetCardState(PSMARTCARD_EXTENSION SmartcardExtension) {
    SpinLockGuard hold(CardLock(SmartcardExtension));
    return SmartcardExtension->ReaderCapabilities.CurrentState;
}

VOID SetCardState(PSMARTCARD_EXTENSION SmartcardExtension, ULONG State) {
    SpinLockGuard hold(CardLock(SmartcardExtension));
    SetCardStateLocked(SmartcardExtension, State);
}

VOID CompleteTrackingIrp(PSMARTCARD_EXTENSION SmartcardExtension) {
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

NTSTATUS CardTracking(PSMARTCARD_EXTENSION SmartcardExtension) {
    PIRP cancelled = nullptr;
    {
        SpinLockGuard card(CardLock(SmartcardExtension));
        CancelSpinLockGuard cancel;
        PIRP irp = SmartcardExtension->OsData->NotificationIrp;
        if (irp != nullptr) {
            (void)IoSetCancelRoutine(irp, TrackingCancel);
            IoMarkIrpPending(irp);
            // A request cancelled before its cancel routine was set would otherwise wait for
            // the next card event; it ends here instead, unless the cancel routine has already
            // been claimed by a cancellation that is under way.
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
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

VOID TrackingCancel(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto* devExt = static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
    if (devExt->SmartcardExtension.OsData->NotificationIrp == Irp) {
        devExt->SmartcardExtension.OsData->NotificationIrp = nullptr;
    }
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

NTSTATUS StartEventRead(PSMARTCARD_EXTENSION SmartcardExtension) {
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    PDEVICE_EXTENSION devExt = reader->DevExt;
    {
        SpinLockGuard hold(CardLock(SmartcardExtension));
        if (LinkFlag(reader->ReadPending) || devExt->PendingReadIrp != nullptr) {
            SetLinkFlag(reader->ReadPending, TRUE);
            return STATUS_PENDING;
        }
    }

    PURB urb;
    PIRP irp;
    auto* context = static_cast<EventReadContext*>(
        AllocateTransfer(sizeof(EventReadContext), reader->LowerDevice->StackSize, &urb, &irp));
    if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    context->Urb = urb;
    context->SmartcardExtension = SmartcardExtension;
    context->Irp = irp;
    context->References = 1;
    PrepareTransfer(irp, urb, devExt->InPipe->PipeHandle, context->Packet,
                    LinkTransferLength(reader->InPacketSize), USBD_TRANSFER_DIRECTION_IN,
                    EventReadComplete, context);

    {
        SpinLockGuard hold(CardLock(SmartcardExtension));
        if (devExt->PendingReadIrp != nullptr) {
            // Another caller posted the read while this one was allocating.
            SetLinkFlag(reader->ReadPending, TRUE);
            IoFreeIrp(irp);
            ExFreePool(urb);
            ExFreePool(context);
            return STATUS_PENDING;
        }
        SetLinkFlag(reader->ReadPending, TRUE);
        devExt->PendingReadIrp = irp;
        devExt->PendingReadContext = context;
    }

    NTSTATUS status = IofCallDriver(devExt->LowerDevice, irp);
    // When the lower driver refused the read, its completion has already run: it cleared
    // ReadPending and PendingReadIrp and set ReadFailed (or ReadCancelled).
    return NT_SUCCESS(status) ? STATUS_PENDING : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS EventReadComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* context = static_cast<EventReadContext*>(Context);
    PSMARTCARD_EXTENSION SmartcardExtension = context->SmartcardExtension;
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    PDEVICE_EXTENSION devExt = reader->DevExt;

    const NTSTATUS status = Irp->IoStatus.Status;
    const ULONG length =
        NT_SUCCESS(status)
            ? LinkTransferLength(context->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength)
            : 0;
    ExFreePool(context->Urb);
    context->Urb = nullptr;

    ReadOutcome outcome;
    {
        SpinLockGuard hold(CardLock(SmartcardExtension));
        devExt->PendingReadIrp = nullptr;
        devExt->PendingReadContext = nullptr;
        SetLinkFlag(reader->ReadPending, FALSE);
        const bool waiter = reader->DataEvent != nullptr;
        if (status == STATUS_CANCELLED) {
            SetLinkFlag(reader->ReadCancelled, TRUE);
            SetLinkFlag(reader->CardPresent, FALSE);
            KeSetEvent(&devExt->ReadCancelledEvent, IO_NO_INCREMENT, FALSE);
            outcome.signal = true;
        } else if (!NT_SUCCESS(status)) {
            SetLinkFlag(reader->ReadFailed, TRUE);
            SetLinkFlag(reader->CardPresent, FALSE);
            outcome.signal = true;
        } else {
            RtlCopyMemory(reader->EventPacket, context->Packet, length);
            if (length != PACKET_SIZE) {
                SetLinkFlag(reader->CardPresent, FALSE);
                outcome.signal = waiter;
                outcome.post = !waiter;
            } else {
                outcome = DecidePacketLocked(SmartcardExtension, context->Packet, waiter);
            }
        }
        if (outcome.signal) SignalWaiterLocked(reader);
    }

    if (outcome.post) (void)StartEventRead(SmartcardExtension);
    if (outcome.signalAfterPost) {
        SpinLockGuard hold(CardLock(SmartcardExtension));
        SignalWaiterLocked(reader);
    }
    ReleaseEventRead(context);
    if (outcome.completeTracking) CompleteTrackingIrp(SmartcardExtension);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS WriteAndAwaitEvent(PSMARTCARD_EXTENSION SmartcardExtension, const UCHAR* Packet,
                            LONG TimeoutMs) {
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    LARGE_INTEGER storage;
    PLARGE_INTEGER limit = RelativeTimeoutMs(storage, TimeoutMs);

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    {
        SpinLockGuard hold(CardLock(SmartcardExtension));
        reader->DataEvent = &event;
    }
    NTSTATUS read = STATUS_PENDING;
    if (!LinkFlag(reader->ReadPending)) read = StartEventRead(SmartcardExtension);

    NTSTATUS status = WritePacket(SmartcardExtension, Packet, TIMEOUT_NONE);
    // Without a standing read nothing could end the wait; the caller then collects the reply
    // with ReadPacket.
    if (NT_SUCCESS(status) && read != STATUS_INSUFFICIENT_RESOURCES) {
        status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, limit);
    }
    {
        SpinLockGuard hold(CardLock(SmartcardExtension));
        reader->DataEvent = nullptr;
    }
    return status;
}

NTSTATUS CancelEventRead(PSMARTCARD_EXTENSION SmartcardExtension, LONG TimeoutMs) {
    PDEVICE_EXTENSION devExt = DeviceExtensionOf(SmartcardExtension);
    KeResetEvent(&devExt->ReadCancelledEvent);
    PIRP irp;
    EventReadContext* context;
    {
        SpinLockGuard hold(CardLock(SmartcardExtension));
        irp = devExt->PendingReadIrp;
        context = static_cast<EventReadContext*>(devExt->PendingReadContext);
        if (context != nullptr) InterlockedIncrement(&context->References);
    }
    if (irp == nullptr) return STATUS_SUCCESS;
    (void)IoCancelIrp(irp);
    ReleaseEventRead(context);
    LARGE_INTEGER storage;
    return KeWaitForSingleObject(&devExt->ReadCancelledEvent, Executive, KernelMode, FALSE,
                                 RelativeTimeoutMs(storage, TimeoutMs));
}

BOOLEAN WakeWaiterForShutdown(PSMARTCARD_EXTENSION SmartcardExtension) {
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    SpinLockGuard hold(CardLock(SmartcardExtension));
    if (reader->DataEvent == nullptr) return FALSE;
    SetLinkFlag(reader->DevExt->ShutdownSeen, TRUE);
    KeSetEvent(reader->DataEvent, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

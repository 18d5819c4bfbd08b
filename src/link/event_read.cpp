// The standing read on the IN pipe, card events, presence tracking, and the hand-over of the
// reader's next packet to a waiting command.
//
// Guarantees, all resting on OsData->SpinLock, under which every field of the link's state is
// read and written:
// - Who has the IN pipe is one state (ReadState), changed only by MoveReadLocked through the
//   table below; a change the table does not allow is asserted, and ReadHistory keeps the last
//   changes for a failing test to print.
// - PendingReadIrp names a request only while it is outstanding: it is published under the
//   lock before the request goes down and cleared under the lock by the completion. A
//   canceller takes a reference on the read's record under the same lock, so the request stays
//   allocated across IoCancelIrp even when it completes meanwhile.
// - At most one standing read is outstanding: a read is posted only when PendingReadIrp is
//   null under the lock, and never while the read is stopped.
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
// - ReadFailed and ReadCancelled are the states in which the last read ended: a fresh read
//   leaves them when it is handed down (its own completion enters them again if it fails at
//   once), so the rule that drops a reply header after a removal sees a read that is up.
#include "../guards.h"
#include "link.h"
#include "link_internal.h"

namespace {

struct EVENT_READ_CONTEXT {
    TRANSFER_RECORD Record;  // the completion's reference, the poster's, and each canceller's
    PSMARTCARD_EXTENSION SmartcardExtension;
    // The poster's IofCallDriver has not returned yet (guarded by the link's lock): a
    // completion that finds it set runs inside that call, on the poster's stack.
    BOOLEAN CallingDown;
    UCHAR Packet[PACKET_SIZE];
};

// The hand-over's one table: the state each event leads to from each state. X marks an event
// that cannot happen in that state.
constexpr UCHAR X = 0xFF;
constexpr UCHAR READ_TRANSITIONS[LINK_READ_STATE_COUNT][LINK_READ_EVENT_COUNT] = {
    // POST, KEEP, HAND_OVER, END, FAIL, CANCEL, GIVE_BACK, FORGET, LAPSE
    /* IDLE */ {LINK_READ_POSTED, X, X, X, X, X, LINK_READ_IDLE, LINK_READ_IDLE, X},
    /* POSTED */
    {X, LINK_READ_POSTED, LINK_READ_HANDED_OVER, LINK_READ_IDLE, LINK_READ_FAILED,
     LINK_READ_CANCELLED, LINK_READ_POSTED, LINK_READ_POSTED, LINK_READ_IDLE},
    /* HANDED_OVER */
    {LINK_READ_POSTED, X, X, X, X, X, LINK_READ_IDLE, LINK_READ_HANDED_OVER, X},
    /* FAILED */ {LINK_READ_POSTED, X, X, X, X, X, LINK_READ_FAILED, LINK_READ_IDLE, X},
    /* CANCELLED */
    {LINK_READ_POSTED, X, X, X, X, X, LINK_READ_CANCELLED, LINK_READ_IDLE, X},
};

void SetCardStateLocked(PSMARTCARD_EXTENSION SmartcardExtension, ULONG State)
    _Requires_lock_held_(LinkLock(SmartcardExtension)) {
    SmartcardExtension->ReaderCapabilities.CurrentState = State;
}

void SignalWaiterLocked(LINK_FIELDS& link) _Requires_lock_held_(link.Lock) {
    if (link.DataEvent != nullptr) KeSetEvent(link.DataEvent, IO_NO_INCREMENT, FALSE);
}

// What the completion does once it has given up the lock.
struct READ_OUTCOME {
    bool signal = false;           // wake the waiter (done under the lock)
    bool post = false;             // post the read again
    bool signalAfterPost = false;  // a dropped reply header: post first, then wake the waiter
    bool completeTracking = false;
};

// Where the hand-over goes after a completion with this outcome.
LINK_READ_EVENT HandOverEvent(const READ_OUTCOME& outcome, bool waiter) {
    if (outcome.post) return LINK_EVENT_KEEP;
    return outcome.signal && waiter ? LINK_EVENT_HAND_OVER : LINK_EVENT_END;
}

bool EndsReply(const UCHAR* packet) {
    return packet[2] == REPLY_STATUS_CANCELLED || packet[2] == REPLY_STATUS_MUTE;
}

// Follows the abandoned reply by one of its packets (a reply header or a data chunk), which
// nobody takes: how much of it may still come, or that it has ended.
void ConsumeAbandonedLocked(LINK_FIELDS& link, const UCHAR* packet)
    _Requires_lock_held_(link.Lock) {
    const bool header = packet[0] == PKT_REPLY;
    const ULONG n = packet[1];
    if (header) {
        // This is the header a card removal's rule would drop.
        link.DiscardNextReply = FALSE;
    }
    switch (link.Abandoned) {
        case LINK_ABANDONED_HEADER:
            if (!header || n < REPLY_HEADER_BYTES_MIN || n > REPLY_HEADER_BYTES_MAX) {
                link.Abandoned = LINK_ABANDONED_UNKNOWN;
                break;
            }
            link.AbandonedBytes = n >= 2 ? packet[3] : 0;
            if (n >= 3) link.AbandonedBytes += 256U * packet[4];
            if (EndsReply(packet) || link.AbandonedBytes == 0) {
                link.Abandoned = LINK_ABANDONED_NONE;
            } else {
                link.Abandoned = LINK_ABANDONED_DATA;
            }
            break;
        case LINK_ABANDONED_DATA:
            if (header && EndsReply(packet)) {
                link.Abandoned = LINK_ABANDONED_NONE;
            } else if (header || n == 0 || n > CHUNK_DATA_MAX) {
                link.Abandoned = LINK_ABANDONED_UNKNOWN;
            } else if (n >= link.AbandonedBytes) {
                link.Abandoned = LINK_ABANDONED_NONE;
            } else {
                link.AbandonedBytes -= n;
            }
            break;
        default:
            break;  // dropped until the pipe is quiet
    }
    KeSetEvent(&link.AbandonedProgress, IO_NO_INCREMENT, FALSE);
}

// Decides the outcome of a successful 8-byte transfer; called under the lock with the packet
// already in EventPacket. A packet is handed over (PacketWaiting set) to a waiting command,
// and, as a reply header or data chunk, also kept for the next command when none waits; any
// other packet that overwrote EventPacket leaves PacketWaiting clear.
READ_OUTCOME DecidePacketLocked(LINK_FIELDS& link, PSMARTCARD_EXTENSION SmartcardExtension,
                                const UCHAR* packet, bool waiter) _Requires_lock_held_(link.Lock)
    _Requires_lock_held_(LinkLock(SmartcardExtension)) {
    READ_OUTCOME outcome;
    // Hands the packet to the waiter, or, when none waits, keeps it (keepWithoutWaiter) or
    // not, and posts the read again.
    const auto deliver = [&](bool keepWithoutWaiter) _Requires_lock_held_(link.Lock) {
        link.PacketWaiting = waiter || keepWithoutWaiter;
        if (waiter) {
            outcome.signal = true;
        } else {
            outcome.post = true;
        }
    };
    if (link.Abandoned != LINK_ABANDONED_NONE &&
        (packet[0] == PKT_DATA || packet[0] == PKT_REPLY)) {
        // Part of a reply whose command has given up on it: it answers nobody.
        ConsumeAbandonedLocked(link, packet);
        link.PacketWaiting = FALSE;
        outcome.post = true;
        outcome.signalAfterPost = waiter;
        return outcome;
    }
    switch (packet[0]) {
        case PKT_EVENT:
            if (packet[1] == EVT_CARD_STATUS) {
                const bool present = packet[2] == EVT_CARD_STATUS_PRESENT;
                SetCardStateLocked(SmartcardExtension, present ? SCARD_PRESENT : SCARD_ABSENT);
                link.CardPresent = present;
                link.DiscardNextReply = !present;
                if (!present) ++link.CardRemovals;
                link.PacketWaiting = waiter;
                outcome.completeTracking = true;
                // With nobody waiting the read goes up again, so that what the reader queued
                // behind the event (a storm of card events, a flood) drains as it comes
                // instead of waiting for the next request; a storm that never ends is
                // drained no further than LINK_STORM_DRAIN_MAX events in a row.
                if (!waiter && link.StormEvents < LINK_STORM_DRAIN_MAX) {
                    ++link.StormEvents;
                    outcome.post = true;
                } else {
                    outcome.signal = true;
                }
            } else {
                deliver(false);
            }
            break;
        case PKT_DATA:
            deliver(true);
            break;
        case PKT_REPLY:
            // The read that brought this header is up, so it has neither failed nor been
            // cancelled: the rule to drop a reply after a removal applies.
            if (link.DiscardNextReply) {
                link.DiscardNextReply = FALSE;
                // The end of the command the removal interrupted, or its start: a command that
                // gives up on that reply afterwards knows how much of it is still to come.
                ++link.DroppedReplies;
                link.DroppedReplyRest = 0;
                if (!EndsReply(packet) && packet[1] >= 2) link.DroppedReplyRest = packet[3];
                if (!EndsReply(packet) && packet[1] >= 3) {
                    link.DroppedReplyRest += 256U * packet[4];
                }
                link.PacketWaiting = FALSE;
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

_Use_decl_annotations_ VOID MoveReadLocked(LINK_FIELDS& link, LINK_READ_EVENT Event) {
    BRISVEL_ASSERT(link.ReadState < LINK_READ_STATE_COUNT && Event < LINK_READ_EVENT_COUNT);
    const UCHAR next = READ_TRANSITIONS[link.ReadState][Event];
    BRISVEL_ASSERT(next != X);
    if (next == X) return;
    link.ReadState = static_cast<LINK_READ_STATE>(next);
    link.ReadHistory = (link.ReadHistory << 8) | static_cast<ULONGLONG>((Event << 4) | next);
}

_Use_decl_annotations_ VOID InitializeLink(PSMARTCARD_EXTENSION SmartcardExtension) {
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    KeInitializeEvent(&link.ReadCancelledEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&link.AbandonedProgress, NotificationEvent, FALSE);
    // The rest of a zero-filled record is the link at rest: Idle, nothing waiting, no card.
}

_Use_decl_annotations_ VOID QueryLinkState(PSMARTCARD_EXTENSION SmartcardExtension,
                                           LINK_SNAPSHOT* Snapshot) {
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    LinkLockGuard hold(link, SmartcardExtension);
    Snapshot->ReadState = link.ReadState;
    Snapshot->ReadPending = link.ReadState == LINK_READ_POSTED;
    Snapshot->ReadFailed = link.ReadState == LINK_READ_FAILED;
    Snapshot->ReadCancelled = link.ReadState == LINK_READ_CANCELLED;
    Snapshot->ReadStopped = link.ReadStopped;
    Snapshot->PacketWaiting = link.PacketWaiting;
    Snapshot->Waiting = link.DataEvent != nullptr;
    Snapshot->RequireCard = link.RequireCard;
    Snapshot->CardPresent = link.CardPresent;
    Snapshot->DiscardNextReply = link.DiscardNextReply;
    Snapshot->ShutdownSeen = link.ShutdownSeen;
    Snapshot->Abandoned = link.Abandoned;
    Snapshot->PendingReadIrp = link.PendingReadIrp;
    Snapshot->ReadHistory = link.ReadHistory;
    RtlCopyMemory(Snapshot->EventPacket, link.EventPacket, PACKET_SIZE);
}

_Use_decl_annotations_ BOOLEAN EventReadPending(PSMARTCARD_EXTENSION SmartcardExtension) {
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    LinkLockGuard hold(link, SmartcardExtension);
    return link.ReadState == LINK_READ_POSTED;
}

_Use_decl_annotations_ BOOLEAN TakeWaitingPacket(PSMARTCARD_EXTENSION SmartcardExtension,
                                                 UCHAR* Packet) {
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    LinkLockGuard hold(link, SmartcardExtension);
    if (!link.PacketWaiting) return FALSE;
    RtlCopyMemory(Packet, link.EventPacket, PACKET_SIZE);
    link.PacketWaiting = FALSE;
    return TRUE;
}

_Use_decl_annotations_ VOID ForgetWaitingPacket(PSMARTCARD_EXTENSION SmartcardExtension) {
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    LinkLockGuard hold(link, SmartcardExtension);
    link.PacketWaiting = FALSE;
}

_Use_decl_annotations_ VOID GiveBackPipe(PSMARTCARD_EXTENSION SmartcardExtension, BOOLEAN Post) {
    {
        LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
        LinkLockGuard hold(link, SmartcardExtension);
        MoveReadLocked(link, LINK_EVENT_GIVE_BACK);
    }
    if (Post) (void)StartEventRead(SmartcardExtension);
}

_Use_decl_annotations_ VOID NoteCardStatus(PSMARTCARD_EXTENSION SmartcardExtension,
                                           BOOLEAN Present) {
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    LinkLockGuard hold(link, SmartcardExtension);
    SetCardStateLocked(SmartcardExtension, Present ? SCARD_PRESENT : SCARD_ABSENT);
    link.CardPresent = Present ? TRUE : FALSE;
}

_Use_decl_annotations_ VOID SetRequireCard(PSMARTCARD_EXTENSION SmartcardExtension,
                                           BOOLEAN Require) {
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    LinkLockGuard hold(link, SmartcardExtension);
    link.RequireCard = Require ? TRUE : FALSE;
}

_Use_decl_annotations_ VOID AcceptNextReply(PSMARTCARD_EXTENSION SmartcardExtension) {
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    LinkLockGuard hold(link, SmartcardExtension);
    link.DiscardNextReply = FALSE;
}

_Use_decl_annotations_ BOOLEAN ShutdownNoticed(PSMARTCARD_EXTENSION SmartcardExtension) {
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    LinkLockGuard hold(link, SmartcardExtension);
    return link.ShutdownSeen;
}

_Use_decl_annotations_ ULONG GetCardState(PSMARTCARD_EXTENSION SmartcardExtension) {
    SpinLockGuard hold(LinkLock(SmartcardExtension));
    return SmartcardExtension->ReaderCapabilities.CurrentState;
}

_Use_decl_annotations_ VOID SetCardState(PSMARTCARD_EXTENSION SmartcardExtension, ULONG State) {
    SpinLockGuard hold(LinkLock(SmartcardExtension));
    SetCardStateLocked(SmartcardExtension, State);
}
_Use_decl_annotations_ VOID CompleteTrackingIrp(PSMARTCARD_EXTENSION SmartcardExtension) {
    PIRP irp;
    {
        SpinLockGuard card(LinkLock(SmartcardExtension));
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
        LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
        LinkLockGuard card(link, SmartcardExtension);
        link.StormEvents = 0;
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
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    if (devExt->SmartcardExtension.OsData->NotificationIrp == Irp) {
        devExt->SmartcardExtension.OsData->NotificationIrp = nullptr;
    }
    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_CANCELLED;
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

namespace {

// Who posts the standing read: any caller, or a completion that decided to post it again.
enum class Poster { Caller, Completion };

// A completion's decision to post the read again keeps the pipe Posted until the read is up
// again, so no command can take the pipe for direct reads in between (two readers on the pipe
// would share the reply's packets). A repost that cannot be made lets the state lapse and
// wakes a waiter, which would otherwise wait for a read that is not there.
void LapseLocked(LINK_FIELDS& link) _Requires_lock_held_(link.Lock) {
    MoveReadLocked(link, LINK_EVENT_LAPSE);
    SignalWaiterLocked(link);
}

// StartEventRead for a caller; for a completion, the repost it decided on.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    PostEventRead(PSMARTCARD_EXTENSION SmartcardExtension, Poster poster) {
    BRISVEL_ASSERT_MAX_DISPATCH();
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    PDEVICE_EXTENSION devExt = reader->DevExt;
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    const bool repost = poster == Poster::Completion;
    {
        LinkLockGuard hold(link, SmartcardExtension);
        BRISVEL_ASSERT(!repost ||
                       (link.ReadState == LINK_READ_POSTED && link.PendingReadIrp == nullptr));
        if (link.ReadStopped) {
            if (repost) LapseLocked(link);
            return STATUS_INVALID_DEVICE_STATE;
        }
        // Up, or about to be put up again by its completion.
        if (!repost && link.ReadState == LINK_READ_POSTED) return STATUS_PENDING;
    }

    // The completion's reference and the poster's, which keeps the record for the poster to
    // clear CallingDown after the call even when the request completed inside it.
    auto* context = reinterpret_cast<EVENT_READ_CONTEXT*>(
        AllocateTransfer(sizeof(EVENT_READ_CONTEXT), reader->LowerDevice->StackSize, 2));
    if (context == nullptr) {
        if (repost) {
            LinkLockGuard hold(link, SmartcardExtension);
            LapseLocked(link);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->SmartcardExtension = SmartcardExtension;
    PrepareTransfer(&context->Record, devExt->InPipe->PipeHandle, context->Packet,
                    LinkTransferLength(reader->InPacketSize), USBD_TRANSFER_DIRECTION_IN,
                    EventReadComplete);

    {
        LinkLockGuard hold(link, SmartcardExtension);
        if (link.ReadStopped || (!repost && link.ReadState == LINK_READ_POSTED)) {
            // The read was stopped, or another caller posted it while this one was allocating.
            const bool stopped = link.ReadStopped;
            if (stopped && repost) LapseLocked(link);
            ReleaseTransfer(&context->Record);
            ReleaseTransfer(&context->Record);
            return stopped ? STATUS_INVALID_DEVICE_STATE : STATUS_PENDING;
        }
        BRISVEL_ASSERT(link.PendingReadIrp == nullptr && link.PendingReadContext == nullptr);
        // A fresh read: how the previous one ended no longer describes the pipe. Its own
        // completion, which may run inside the call below, moves the state on again.
        if (!repost) MoveReadLocked(link, LINK_EVENT_POST);
        link.PendingReadIrp = context->Record.Irp;
        link.PendingReadContext = context;
        context->CallingDown = TRUE;
    }

    NTSTATUS status = IofCallDriver(devExt->LowerDevice, context->Record.Irp);
    {
        LinkLockGuard hold(link, SmartcardExtension);
        context->CallingDown = FALSE;
    }
    ReleaseTransfer(&context->Record);
    // When the lower driver refused the read, its completion has already run: it cleared
    // PendingReadIrp and moved the state to ReadFailed (or ReadCancelled).
    return NT_SUCCESS(status) ? STATUS_PENDING : STATUS_INVALID_DEVICE_STATE;
}

// Counts a completion (or a handed-on repost) out; the last one to finish while the read is
// stopped lets a cancel return. The last touch of the records: a cancel waiting for it may
// return, and its caller free the records, as soon as the lock is released.
void FinishCompletion(PSMARTCARD_EXTENSION SmartcardExtension, bool cancelled) {
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    LinkLockGuard hold(link, SmartcardExtension);
    BRISVEL_ASSERT(link.ReadsCompleting > 0);
    --link.ReadsCompleting;
    // Only the last one out signals: a cancelled read's completion may finish while a repost
    // it handed to a work item is still to run, and the cancel must wait for that one too.
    UNREFERENCED_PARAMETER(cancelled);
    const bool drained =
        link.ReadStopped && link.ReadsCompleting == 0 && link.PendingReadIrp == nullptr;
    if (drained) KeSetEvent(&link.ReadCancelledEvent, IO_NO_INCREMENT, FALSE);
}

IO_WORKITEM_ROUTINE RepostEventReadWork;

_Use_decl_annotations_ VOID RepostEventReadWork(PDEVICE_OBJECT DeviceObject, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    BRISVEL_ASSERT_PASSIVE();
    auto* SmartcardExtension = static_cast<PSMARTCARD_EXTENSION>(Context);
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    {
        UniqueWorkItem item;
        {
            // Taken before the repost, which may hand on a repost of its own.
            LinkLockGuard hold(link, SmartcardExtension);
            item.Reset(link.RepostItem);
            link.RepostItem = nullptr;
        }
        BRISVEL_ASSERT(item);
        (void)PostEventRead(SmartcardExtension, Poster::Completion);
        // The item is freed here, before the count that lets a cancel return goes down.
    }
    FinishCompletion(SmartcardExtension, false);
}

// Posts the read again from its completion. A completion that runs inside its poster's
// IofCallDriver (the bus completed the read at once) must not call down again from there: a
// reader that always has its next packet ready would nest one call per packet on the same
// stack until it overflows. That repost goes to a work item instead, on a worker thread's
// stack of its own; it is counted in ReadsCompleting until it has run, so that a cancel waits
// for it. Without a work item the state lapses and a waiter is woken, as after any repost that
// cannot be made.
void RepostFromCompletion(PSMARTCARD_EXTENSION SmartcardExtension, bool inlineCompletion) {
    if (!inlineCompletion) {
        (void)PostEventRead(SmartcardExtension, Poster::Completion);
        return;
    }
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    UniqueWorkItem item(IoAllocateWorkItem(SmartcardExtension->OsData->DeviceObject));
    LinkLockGuard hold(link, SmartcardExtension);
    if (!item) {
        LapseLocked(link);
        return;
    }
    BRISVEL_ASSERT(link.RepostItem == nullptr);
    link.RepostItem = item.Release();
    ++link.ReadsCompleting;
    IoQueueWorkItem(link.RepostItem, RepostEventReadWork, DelayedWorkQueue, SmartcardExtension);
}

}  // namespace

_Use_decl_annotations_ NTSTATUS StartEventRead(PSMARTCARD_EXTENSION SmartcardExtension) {
    return PostEventRead(SmartcardExtension, Poster::Caller);
}

_Use_decl_annotations_ NTSTATUS EventReadComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                  PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* context = static_cast<EVENT_READ_CONTEXT*>(Context);
    BRISVEL_ASSERT(context->Record.Irp == Irp);
    PSMARTCARD_EXTENSION SmartcardExtension = context->SmartcardExtension;
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);

    const NTSTATUS status = Irp->IoStatus.Status;
    const ULONG length =
        NT_SUCCESS(status)
            ? LinkTransferLength(
                  context->Record.Urb->UrbBulkOrInterruptTransfer.TransferBufferLength)
            : 0;

    READ_OUTCOME outcome;
    bool inlineCompletion;
    {
        LinkLockGuard hold(link, SmartcardExtension);
        BRISVEL_ASSERT(link.PendingReadIrp == Irp);
        inlineCompletion = context->CallingDown;
        link.PendingReadIrp = nullptr;
        link.PendingReadContext = nullptr;
        ++link.ReadsCompleting;
        const bool waiter = link.DataEvent != nullptr;
        LINK_READ_EVENT event;
        if (status == STATUS_CANCELLED) {
            link.CardPresent = FALSE;
            outcome.signal = true;
            event = LINK_EVENT_CANCEL;
        } else if (!NT_SUCCESS(status)) {
            link.CardPresent = FALSE;
            outcome.signal = true;
            event = LINK_EVENT_FAIL;
        } else if (length != PACKET_SIZE) {
            // A short transfer carries no packet: EventPacket keeps what it held.
            link.CardPresent = FALSE;
            outcome.signal = waiter;
            outcome.post = !waiter;
            event = HandOverEvent(outcome, waiter);
        } else {
            RtlCopyMemory(link.EventPacket, context->Packet, PACKET_SIZE);
            outcome = DecidePacketLocked(link, SmartcardExtension, context->Packet, waiter);
            event = HandOverEvent(outcome, waiter);
        }
        MoveReadLocked(link, event);
        if (outcome.signal) SignalWaiterLocked(link);
    }

    if (outcome.post) RepostFromCompletion(SmartcardExtension, inlineCompletion);
    if (outcome.signalAfterPost) {
        LinkLockGuard hold(link, SmartcardExtension);
        SignalWaiterLocked(link);
    }
    ReleaseTransfer(&context->Record);
    if (outcome.completeTracking) CompleteTrackingIrp(SmartcardExtension);
    FinishCompletion(SmartcardExtension, status == STATUS_CANCELLED);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

namespace {

// Waits for Event up to TimeoutMs (0: no limit), in slices of CANCEL_POLL_MS, so that a request
// cancelled (or whose handle is cleaned up) while it waits ends the wait at once with
// STATUS_CANCELLED. A request that was cancelled before the wait began waits on: its caller is
// ending its work on the reader knowingly.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    AwaitEventOrCancel(PSMARTCARD_EXTENSION SmartcardExtension, PKEVENT Event, LONG TimeoutMs) {
    const bool watch = !LinkRequestCancelled(SmartcardExtension);
    LONG left = TimeoutMs;
    for (;;) {
        const LONG slice =
            watch && (TimeoutMs == 0 || left > CANCEL_POLL_MS) ? CANCEL_POLL_MS : left;
        LARGE_INTEGER storage;
        const NTSTATUS status = KeWaitForSingleObject(Event, Executive, KernelMode, FALSE,
                                                      RelativeTimeoutMs(storage, slice));
        if (status != STATUS_TIMEOUT) return status;
        if (watch && LinkRequestCancelled(SmartcardExtension)) return STATUS_CANCELLED;
        if (TimeoutMs != 0) {
            left -= slice;
            if (left <= 0) return STATUS_TIMEOUT;
        }
    }
}

// WriteAndAwaitEvent, with the packet written by Write (WritePacket or WritePacketChecked).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    WriteAndAwait(PSMARTCARD_EXTENSION SmartcardExtension, const UCHAR* Packet, LONG TimeoutMs,
                  NTSTATUS (*Write)(PSMARTCARD_EXTENSION, const UCHAR*, LONG),
                  const ULONG* RemovalsAtStart) {
    BRISVEL_ASSERT_PASSIVE();
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    bool posted;
    {
        LinkLockGuard hold(link, SmartcardExtension);
        BRISVEL_ASSERT(link.DataEvent == nullptr);  // one waiter at a time
        // Decided under the lock under which the completion counts removals and looks for a
        // waiter: a removal after this point finds the waiter and wakes it.
        if (RemovalsAtStart != nullptr && link.CardRemovals != *RemovalsAtStart) {
            return STATUS_NO_MEDIA;
        }
        link.DataEvent = &event;
        link.StormEvents = 0;
        // Only a packet that arrives after this write answers it.
        link.PacketWaiting = FALSE;
        posted = link.ReadState == LINK_READ_POSTED;
    }
    NTSTATUS read = STATUS_PENDING;
    if (!posted) read = StartEventRead(SmartcardExtension);

    NTSTATUS status = Write(SmartcardExtension, Packet, TIMEOUT_DATA_CHUNK_MS);
    // A write the reader never took did not happen: a failed write, and nothing to wait for.
    if (status == STATUS_TIMEOUT) status = STATUS_IO_TIMEOUT;
    // Without a standing read nothing could end the wait (when the lower driver refused the
    // read at once, its completion has already signalled the event).
    if (NT_SUCCESS(status) && read == STATUS_PENDING) {
        status = AwaitEventOrCancel(SmartcardExtension, &event, TimeoutMs);
    }
    {
        LinkLockGuard hold(link, SmartcardExtension);
        link.DataEvent = nullptr;
    }
    return status;
}

}  // namespace

_Use_decl_annotations_ NTSTATUS WriteAndAwaitEvent(PSMARTCARD_EXTENSION SmartcardExtension,
                                                   const UCHAR* Packet, LONG TimeoutMs) {
    return WriteAndAwait(SmartcardExtension, Packet, TimeoutMs, WritePacket, nullptr);
}

_Use_decl_annotations_ NTSTATUS WriteAndAwaitEventChecked(PSMARTCARD_EXTENSION SmartcardExtension,
                                                          const UCHAR* Packet, LONG TimeoutMs,
                                                          const ULONG* RemovalsAtStart) {
    return WriteAndAwait(SmartcardExtension, Packet, TimeoutMs, WritePacketChecked,
                         RemovalsAtStart);
}

_Use_decl_annotations_ NTSTATUS CancelEventRead(PSMARTCARD_EXTENSION SmartcardExtension,
                                                LONG TimeoutMs) {
    BRISVEL_ASSERT_PASSIVE();
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    EVENT_READ_CONTEXT* context;
    bool busy;
    {
        LinkLockGuard hold(link, SmartcardExtension);
        link.ReadStopped = TRUE;
        // Reset under the lock under which completions signal it, so that only a completion
        // that ends after this point can end the wait below.
        KeResetEvent(&link.ReadCancelledEvent);
        context = static_cast<EVENT_READ_CONTEXT*>(link.PendingReadContext);
        if (context != nullptr) HoldTransfer(&context->Record);
        busy = context != nullptr || link.ReadsCompleting > 0;
    }
    if (!busy) return STATUS_SUCCESS;
    if (context != nullptr) {
        (void)IoCancelIrp(context->Record.Irp);
        ReleaseTransfer(&context->Record);
    }
    LARGE_INTEGER storage;
    const NTSTATUS status = KeWaitForSingleObject(&link.ReadCancelledEvent, Executive, KernelMode,
                                                  FALSE, RelativeTimeoutMs(storage, TimeoutMs));
    if (status == STATUS_SUCCESS) {
        // The completion signals under the lock; once this thread has held the lock after the
        // signal, the completion has released it and touches nothing of the device any more,
        // so the caller may free the records at once.
        LinkLockGuard hold(link, SmartcardExtension);
    }
    return status;
}

_Use_decl_annotations_ VOID AllowEventRead(PSMARTCARD_EXTENSION SmartcardExtension) {
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    LinkLockGuard hold(link, SmartcardExtension);
    link.ReadStopped = FALSE;
    // The reader was stopped or put to sleep: an abandoned reply went with its state.
    link.Abandoned = LINK_ABANDONED_NONE;
    MoveReadLocked(link, LINK_EVENT_FORGET);
}

_Use_decl_annotations_ BOOLEAN WakeWaiterForShutdown(PSMARTCARD_EXTENSION SmartcardExtension) {
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    LinkLockGuard hold(link, SmartcardExtension);
    if (link.DataEvent == nullptr) return FALSE;
    link.ShutdownSeen = TRUE;
    KeSetEvent(link.DataEvent, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

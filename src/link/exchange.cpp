// The command exchange: one command to the reader and its reply back.
//
// A reply belongs to the command that asked for it:
// - PacketWaiting is cleared under the lock just before the header goes out, so a packet that
//   arrived earlier (a late chunk of a command that gave up, an unasked answer) is never taken
//   as this command's reply;
// - an exchange that gives up after writing its command leaves the standing read posted, so
//   that what the reader still sends for it is received there and forgotten by the next
//   command instead of being read as that command's reply;
// - a command without data and without a reply consumes the acknowledgement the reader may
//   send for it, and waits for it no longer than TIMEOUT_ACKNOWLEDGE_MS.
//
// Every exchange ends, whatever the reader and the bus do:
// - a packet write that is refused, fails or runs out of time ends the exchange at once with
//   that failure: the reader has not taken the command whole, so no reply can come;
// - the first reply packet is awaited no longer than TIMEOUT_REPLY_HEADER_MS; a reader that
//   stays silent is told to abandon the command (CMD_ABORT), so that an answer it may still
//   produce does not meet the next command;
// - the whole reply, its header and its data, comes within one limit derived from what the
//   command can take (ReplyBudgetMs: the card's time, then the largest reply the caller can
//   hold at a generous pace); a reader that drip-feeds its reply, each packet just inside its
//   own limit, is sent CMD_ABORT at that limit and the exchange ends with STATUS_IO_TIMEOUT;
//   the rest of the abandoned reply is drained before the next command's header;
// - a reply header announcing more than the caller's area holds is abandoned at once
//   (CMD_ABORT, the standing read up for what the reader still sends), not read to its end;
// - a request that is cancelled (IoCancelIrp sets its Cancel flag whether or not it has a
//   cancel routine) or whose handle is cleaned up, and every request once Plug and Play asks
//   the requests in flight to end, is abandoned at its next step with STATUS_CANCELLED: at
//   once while it waits for the first reply packet, after the packet under way otherwise;
// - a card removal that the standing read reported while no command was waiting for it (the
//   reader sends it while it takes the command's data) ends the exchange with STATUS_NO_MEDIA
//   at its next step: the reader abandons the command, and the end of reply it sends instead
//   is dropped by the standing read, so waiting for a reply would only run out.
//
// The exchange trusts neither the reader's counts nor what a failed read leaves behind:
// - no more than 6 bytes are taken from one data chunk, no more than the announced total from
//   the whole reply, and nothing is written past the caller's ReplyCapacity;
// - the packet buffer is zero-filled before every read, so a read that brought nothing (it
//   failed after the lower driver accepted it, or moved no bytes) reads as an empty data chunk
//   instead of the previous packet seen a second time; an empty chunk ends the exchange as a
//   failed read, so a failing pipe cannot keep it looping;
// - replies arrive in transfers that own their buffers, so a read that outlives its limit
//   never writes into this exchange's packet.
#include "../guards.h"
#include "link.h"
#include "link_internal.h"

namespace {

constexpr UCHAR kAbortCommand[PACKET_SIZE] = {
    PKT_COMMAND, CMD_HEADER_BYTES, CMD_ABORT, 0, 0, 0, 0, 0};

// The pace a reply's data chunks must keep: ten times the reader's 10 ms polling interval.
constexpr ULONG REPLY_CHUNK_PACE_MS = 100;

// The limit of a whole reply, from the moment the command's last packet went out: the card's
// time (the first reply packet may take TIMEOUT_REPLY_HEADER_MS), one reply packet's limit,
// then every chunk of the largest reply the caller can hold, at REPLY_CHUNK_PACE_MS each.
constexpr ULONGLONG ReplyBudgetMs(ULONG capacity) {
    const ULONG chunks = (capacity + CHUNK_DATA_MAX - 1) / CHUNK_DATA_MAX;
    return static_cast<ULONGLONG>(TIMEOUT_REPLY_HEADER_MS) + TIMEOUT_REPLY_PACKET_MS +
           static_cast<ULONGLONG>(chunks) * REPLY_CHUNK_PACE_MS;
}

bool IsReplyEnd(const UCHAR* packet) {
    return packet[0] == PKT_REPLY &&
           (packet[2] == REPLY_STATUS_CANCELLED || packet[2] == REPLY_STATUS_MUTE);
}

// The state of one exchange and its steps, in the order they run.
class Exchange {
 public:
    Exchange(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR* Header, const UCHAR* Data,
             ULONG DataLength, UCHAR* Status, UCHAR* Reply, ULONG ReplyCapacity, ULONG* ReplyLength)
        : ext_(SmartcardExtension),
          link_(LinkStateOf(SmartcardExtension)),
          header_(Header),
          data_(Data),
          dataLength_(DataLength),
          status_(Status),
          reply_(Reply),
          capacity_(ReplyCapacity),
          replyLength_(ReplyLength) {}

    NTSTATUS Run() {
        // Only 16 bits of length reach the reader; a longer command would go out cut.
        if (dataLength_ > COMMAND_DATA_MAX) return STATUS_INVALID_PARAMETER;
        // Plug and Play has asked the requests in flight to end: nothing new is begun. A
        // request that was cancelled before this exchange began still sends it: that is the
        // caller ending the request's work on the reader (the PIN entry's abort).
        if (RequestsEnding(DeviceExtensionOf(ext_))) return STATUS_CANCELLED;
        cancelledAtStart_ = LinkRequestCancelled(ext_);
        header_[3] = static_cast<UCHAR>(dataLength_ & 0xFF);
        header_[4] = static_cast<UCHAR>((dataLength_ >> 8) & 0xFF);
        // No part of an abandoned command's reply can arrive once this header is out.
        DiscardAbandonedReply(ext_);
        BeginCommand();

        NTSTATUS status;
        const bool headerAwaits = dataLength_ == 0 && (EventReadPending(ext_) || reply_ == nullptr);
        if (headerAwaits ? !SendHeaderAndAwait(&status) : !SendHeaderAndData(&status)) {
            return status;
        }
        if (reply_ == nullptr) return End(result_);
        StartReplyClock();
        if (!TakeReplyHeader(&status)) return status;
        return CollectReplyData();
    }

 private:
    // Each step returns true to go on, or false with the exchange's result in *status.

    // A command without data whose header goes out through the standing read.
    bool SendHeaderAndAwait(NTSTATUS* status) {
        taken_ = true;
        const bool acknowledgeOnly = reply_ == nullptr;
        if (!acknowledgeOnly) StartReplyClock();
        result_ = WriteAndAwaitEventChecked(
            ext_, header_, acknowledgeOnly ? TIMEOUT_ACKNOWLEDGE_MS : TIMEOUT_REPLY_HEADER_MS);
        if (result_ == STATUS_CANCELLED || Ending()) {
            *status = Abandon(STATUS_CANCELLED);
            return false;
        }
        if (ReadEnded(LINK_READ_CANCELLED)) {
            *status = Abort(STATUS_INVALID_DEVICE_REQUEST);
            return false;
        }
        if (!NT_SUCCESS(result_)) {
            // The reader never took the command: there is nothing to collect.
            *status = End(result_);
            return false;
        }
        if (acknowledgeOnly) {
            // Whatever the reader answered is this command's own, and a silent reader has
            // still been sent the command.
            ForgetWaitingPacket(ext_);
            result_ = STATUS_SUCCESS;
            return true;
        }
        NoteReplyWait(&result_);
        return true;
    }

    // The header through WritePacket, then the data in chunks, the last one of a command with
    // a reply through the standing read.
    bool SendHeaderAndData(NTSTATUS* status) {
        if (!Written(WritePacketChecked(ext_, header_, TIMEOUT_COMMAND_HEADER_MS), status))
            return false;
        ULONG sent = 0;
        while (sent < dataLength_) {
            UCHAR chunk[PACKET_SIZE] = {};
            const ULONG left = dataLength_ - sent;
            const ULONG n = left < CHUNK_DATA_MAX ? left : CHUNK_DATA_MAX;
            chunk[0] = PKT_DATA;
            chunk[1] = static_cast<UCHAR>(n);
            RtlCopyMemory(&chunk[2], data_ + sent, n);
            sent += n;
            // Before the card checks below: the reader answers the abandoned command with an
            // end of reply, and the standing read must be up to drop it.
            if (reply_ != nullptr && CardRemoved()) {
                *status = RemovedDuringCommand();
                return false;
            }
            if (CardRequiredAndAbsent()) {
                *status = STATUS_NO_MEDIA;
                return false;
            }
            if (sent == dataLength_ && reply_ != nullptr) {
                taken_ = true;
                StartReplyClock();
                NTSTATUS written = WriteAndAwaitEventChecked(ext_, chunk, TIMEOUT_REPLY_HEADER_MS,
                                                             &removalsAtStart_);
                // A removal reported just after the check above: the last chunk was not sent.
                if (written == STATUS_NO_MEDIA && CardRemoved()) {
                    *status = RemovedDuringCommand();
                    return false;
                }
                if (written == STATUS_CANCELLED || Ending()) {
                    *status = Abandon(STATUS_CANCELLED);
                    return false;
                }
                if (ShutdownNoticed(ext_) || ReadEnded(LINK_READ_CANCELLED)) {
                    *status = Abort(STATUS_NO_MEDIA);
                    return false;
                }
                if (!NT_SUCCESS(written)) {
                    *status = End(written);
                    return false;
                }
                NoteReplyWait(&written);
                return true;
            }
            if (!Written(WritePacketChecked(ext_, chunk, TIMEOUT_DATA_CHUNK_MS), status))
                return false;
        }
        return true;
    }

    // Judges one packet write. A write refused at once, completed with an error, or without
    // memory for it did not reach the reader; one that ran out of time is still queued and may
    // reach it later. Either way the reader has not taken the command whole, so no reply can be
    // awaited and the exchange ends with the failure; once the header may have gone out, the
    // standing read is left up for whatever the reader still sends.
    bool Written(NTSTATUS written, NTSTATUS* status) {
        if (NT_SUCCESS(written) && written != STATUS_TIMEOUT) {
            headerSent_ = true;
            return true;
        }
        const bool queued = written == STATUS_TIMEOUT;
        if (queued || headerSent_) {
            *status = GiveUp(queued ? STATUS_IO_TIMEOUT : written, LINK_ABANDONED_UNKNOWN);
        } else {
            *status = End(written);
        }
        return false;
    }

    // Records how the wait for the first reply packet ended. A wait that ran out is not yet
    // a silent reader: a packet handed over just as the limit passed is still taken.
    void NoteReplyWait(NTSTATUS* waited) {
        if (*waited == STATUS_TIMEOUT) {
            replyWaitExpired_ = true;
            *waited = STATUS_SUCCESS;
        }
    }

    // The first reply packet: the one the standing read caught, or the next from the pipe.
    bool TakeReplyHeader(NTSTATUS* status) {
        if (Ending()) {
            *status = Abandon(STATUS_CANCELLED);
            return false;
        }
        if (ReadFailed()) {
            *status = STATUS_NO_MEDIA;
            return false;
        }
        if (CardRemoved()) {
            *status = RemovedDuringCommand();
            return false;
        }
        if (!TakeWaitingPacket(ext_, packet_)) {
            if (replyWaitExpired_ || ReplyTimeLeftMs() == 0) {
                *status = Abandon(STATUS_IO_TIMEOUT);
                return false;
            }
            (void)ReadReplyPacket();
        }
        if (packet_[0] == PKT_EVENT) {
            *status = CardEvent();
            return false;
        }
        const UCHAR headerBytes = packet_[1];
        if (packet_[0] != PKT_REPLY || headerBytes < REPLY_HEADER_BYTES_MIN ||
            headerBytes > REPLY_HEADER_BYTES_MAX) {
            *status = GiveUp(STATUS_INVALID_DEVICE_REQUEST, LINK_ABANDONED_UNKNOWN);
            return false;
        }
        *status_ = packet_[2];
        total_ = 0;
        if (headerBytes >= 2) total_ = packet_[3];
        if (headerBytes >= 3) total_ += 256U * packet_[4];
        // A reply the caller's area cannot hold is not a reply the caller can use; reading it
        // to its end would only let the reader hold the request as long as it likes.
        if (total_ > capacity_) {
            *status = Abandon(STATUS_INVALID_DEVICE_REQUEST);
            return false;
        }
        headerTaken_ = true;
        return true;
    }

    // The reply data, chunk by chunk, never more than the announced total.
    NTSTATUS CollectReplyData() {
        ULONG& received = received_;
        while (received < total_) {
            if (Ending()) return Abandon(STATUS_CANCELLED);
            if (ReadFailed()) return STATUS_NO_MEDIA;
            if (CardRemoved()) return RemovedDuringCommand();
            if (ReplyTimeLeftMs() == 0) return Abandon(STATUS_IO_TIMEOUT);
            result_ = ReadReplyPacket();
            if (result_ == STATUS_TIMEOUT && ReplyTimeLeftMs() == 0 && !ReadFailed()) {
                return Abandon(STATUS_IO_TIMEOUT);
            }
            if (!NT_SUCCESS(result_) || result_ == STATUS_TIMEOUT) return FailedRead();
            if (packet_[0] == PKT_EVENT) return CardEvent();
            if (IsReplyEnd(packet_)) {
                *status_ = packet_[2];
                *replyLength_ = 0;
                if (packet_[2] == REPLY_STATUS_MUTE) SetCardState(ext_, SCARD_SWALLOWED);
                return End(STATUS_SUCCESS);
            }
            if (packet_[0] != PKT_DATA) {
                return GiveUp(STATUS_INVALID_DEVICE_REQUEST, LINK_ABANDONED_UNKNOWN);
            }
            ULONG n = packet_[1];
            // Nothing arrived: the read failed after it was accepted, or moved no bytes.
            if (n == 0) return FailedRead();
            if (n > CHUNK_DATA_MAX) {
                return GiveUp(STATUS_INVALID_DEVICE_REQUEST, LINK_ABANDONED_UNKNOWN);
            }
            if (n > total_ - received) n = total_ - received;
            // total_ <= capacity_ (TakeReplyHeader), so the chunk fits the caller's area.
            RtlCopyMemory(reply_ + received, &packet_[2], n);
            received += n;
        }
        BRISVEL_ASSERT(received == total_ && total_ <= capacity_);
        *replyLength_ = received;
        return End(result_);
    }

    // Ends the exchange: the standing read goes back up when this exchange took it over.
    NTSTATUS End(NTSTATUS status) {
        if (taken_) GiveBackPipe(ext_, TRUE);
        return status;
    }

    // Ends an exchange that abandons a command the reader may still be answering: the
    // standing read goes up, taken over or not, to receive what the reader still sends.
    // The reader may still be sending the reply: the standing read consumes what comes of it,
    // and the next command waits for its end (DiscardAbandonedReply). Rest says how far the
    // reply may still run; by default, as far as this exchange has followed it.
    NTSTATUS GiveUp(NTSTATUS status, LINK_ABANDONED_REPLY Rest = LINK_ABANDONED_NONE) {
        {
            LinkLockGuard hold(link_, ext_);
            ULONG rest = 0;
            if (Rest == LINK_ABANDONED_NONE && headerTaken_) {
                Rest = LINK_ABANDONED_DATA;
                rest = total_ - received_;
            } else if (Rest == LINK_ABANDONED_NONE && link_.DroppedReplies != droppedAtStart_) {
                // The standing read has already dropped this command's reply header.
                Rest = LINK_ABANDONED_DATA;
                rest = link_.DroppedReplyRest;
            } else if (Rest == LINK_ABANDONED_NONE) {
                Rest = LINK_ABANDONED_HEADER;
            }
            if (Rest == LINK_ABANDONED_DATA && rest == 0) Rest = LINK_ABANDONED_NONE;
            link_.Abandoned = Rest;
            link_.AbandonedBytes = rest;
        }
        taken_ = true;
        return End(status);
    }

    // Abandons a command the reader has not answered in time or whose answer is not wanted:
    // the reader is told to drop it, and what it still sends is drained before the next
    // command's header (DiscardAbandonedReply).
    NTSTATUS Abandon(NTSTATUS status) {
        (void)WritePacket(ext_, kAbortCommand, TIMEOUT_ABORT_MS);
        return GiveUp(status, LINK_ABANDONED_ABORTED);
    }

    // Abandons the command at the reader; the standing read stays down.
    NTSTATUS Abort(NTSTATUS status) {
        {
            LinkLockGuard hold(link_, ext_);
            MoveReadLocked(link_, LINK_EVENT_FORGET);
            link_.ShutdownSeen = FALSE;
            // What the reader had already sent of its answer is still dropped.
            link_.Abandoned = LINK_ABANDONED_ABORTED;
        }
        (void)WritePacket(ext_, kAbortCommand, TIMEOUT_ABORT_MS);
        return status;
    }

    // A data read that brought nothing.
    NTSTATUS FailedRead() {
        if (ReadFailed()) return STATUS_NO_MEDIA;
        return GiveUp(STATUS_IO_TIMEOUT);
    }

    // A card event that arrived in place of a reply packet. A removal also leaves the standing
    // read posted: the reader follows it with an end of the abandoned command's reply.
    NTSTATUS CardEvent() {
        if (packet_[1] == EVT_CARD_STATUS && packet_[2] == 0) {
            SetCardState(ext_, SCARD_ABSENT);
            CompleteTrackingIrp(ext_);
            return GiveUp(STATUS_NO_MEDIA);
        }
        return GiveUp(STATUS_IO_TIMEOUT);
    }

    // The start of a command: only what arrives from now on belongs to it.
    void BeginCommand() {
        LinkLockGuard hold(link_, ext_);
        link_.PacketWaiting = FALSE;
        removalsAtStart_ = link_.CardRemovals;
        droppedAtStart_ = link_.DroppedReplies;
    }

    // Whether the standing read has reported a card removal since this command began.
    bool CardRemoved() {
        LinkLockGuard hold(link_, ext_);
        return link_.CardRemovals != removalsAtStart_;
    }

    // Whether the standing read that ended last ended in State (ReadFailed, ReadCancelled).
    bool ReadEnded(LINK_READ_STATE State) {
        LinkLockGuard hold(link_, ext_);
        return link_.ReadState == State;
    }

    bool CardRequiredAndAbsent() {
        LinkLockGuard hold(link_, ext_);
        return link_.RequireCard && !link_.CardPresent;
    }

    // The card went while the command was under way. The standing read's completion has
    // already set the card state and completed the tracking request; whatever it handed over
    // since belongs to the abandoned command.
    NTSTATUS RemovedDuringCommand() {
        ForgetWaitingPacket(ext_);
        return GiveUp(STATUS_NO_MEDIA);
    }

    // One reply packet, within its own limit and what is left of the reply's.
    NTSTATUS ReadReplyPacket() {
        RtlZeroMemory(packet_, PACKET_SIZE);
        const ULONGLONG left = ReplyTimeLeftMs();
        const LONG limit = left < static_cast<ULONGLONG>(TIMEOUT_REPLY_PACKET_MS)
                               ? static_cast<LONG>(left)
                               : TIMEOUT_REPLY_PACKET_MS;
        return ReadPacket(ext_, packet_, limit > 0 ? limit : 1);
    }

    // The reply's limit starts once, when the command's last packet goes out.
    void StartReplyClock() {
        if (replyDeadline_ != 0) return;
        replyDeadline_ = KeQueryInterruptTime() + ReplyBudgetMs(capacity_) * TICKS_PER_MS;
    }
    // Milliseconds left of the reply's limit; 0 once it has passed.
    ULONGLONG ReplyTimeLeftMs() const {
        const ULONGLONG now = KeQueryInterruptTime();
        return now >= replyDeadline_ ? 0 : (replyDeadline_ - now) / TICKS_PER_MS;
    }

    bool ReadFailed() { return ReadEnded(LINK_READ_FAILED); }
    // Plug and Play asked the requests in flight to end, or this request was cancelled or its
    // handle cleaned up.
    bool Ending() const {
        return RequestsEnding(DeviceExtensionOf(ext_)) ||
               (!cancelledAtStart_ && LinkRequestCancelled(ext_));
    }

    PSMARTCARD_EXTENSION ext_;
    LINK_FIELDS& link_;
    UCHAR* header_;
    const UCHAR* data_;
    ULONG dataLength_;
    UCHAR* status_;
    UCHAR* reply_;
    ULONG capacity_;
    ULONG* replyLength_;
    NTSTATUS result_ = STATUS_SUCCESS;
    bool taken_ = false;
    bool headerSent_ = false;        // the header write completed
    bool headerTaken_ = false;       // the reply header was taken; total_ is its announcement
    ULONG received_ = 0;             // reply data bytes received
    bool replyWaitExpired_ = false;  // the wait for the first reply packet ran out
    bool cancelledAtStart_ = false;  // the request was cancelled before this exchange began
    ULONG removalsAtStart_ = 0;
    ULONGLONG replyDeadline_ = 0;  // interrupt time at which the reply's limit passes
    ULONG droppedAtStart_ = 0;
    ULONG total_ = 0;
    UCHAR packet_[PACKET_SIZE] = {};
};

// The most packets one reply can take: its header and 65535 bytes in chunks of 6.
constexpr ULONG ABANDONED_PACKETS_MAX =
    1 + (COMMAND_DATA_MAX + CHUNK_DATA_MAX - 1) / CHUNK_DATA_MAX;

// Readies the wait for the standing read's next step with the abandoned reply, and says where
// the reply stands. The event is reset under the lock under which the completion sets it, so
// a step taken after this point ends the wait.
_IRQL_requires_max_(DISPATCH_LEVEL) LINK_ABANDONED_REPLY
    ArmAbandonedWait(PSMARTCARD_EXTENSION SmartcardExtension, bool* readUp) {
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    LinkLockGuard hold(link, SmartcardExtension);
    KeResetEvent(&link.AbandonedProgress);
    *readUp = link.ReadState == LINK_READ_POSTED;
    return link.Abandoned;
}

// Puts the standing read up to receive the abandoned reply. False when no read can be up: the
// read failed, was cancelled or is stopped, and then nothing more arrives through it.
_IRQL_requires_max_(DISPATCH_LEVEL) bool KeepReadUp(PSMARTCARD_EXTENSION SmartcardExtension,
                                                    bool readUp) {
    if (readUp) return true;
    {
        LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
        LinkLockGuard hold(link, SmartcardExtension);
        if (link.ReadState == LINK_READ_FAILED || link.ReadState == LINK_READ_CANCELLED) {
            return false;
        }
    }
    return StartEventRead(SmartcardExtension) == STATUS_PENDING;
}

// Waits for the standing read's next step with the abandoned reply; false when TimeoutMs
// passed without one or no read can carry it.
_IRQL_requires_max_(PASSIVE_LEVEL) bool AwaitAbandonedStep(PSMARTCARD_EXTENSION SmartcardExtension,
                                                           bool readUp, LONG TimeoutMs) {
    if (!KeepReadUp(SmartcardExtension, readUp)) return false;
    LARGE_INTEGER storage;
    return KeWaitForSingleObject(&LinkStateOf(SmartcardExtension).AbandonedProgress, Executive,
                                 KernelMode, FALSE,
                                 RelativeTimeoutMs(storage, TimeoutMs)) == STATUS_SUCCESS;
}

_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    SetAbandoned(PSMARTCARD_EXTENSION SmartcardExtension, LINK_ABANDONED_REPLY Rest) {
    LINK_FIELDS& link = LinkStateOf(SmartcardExtension);
    LinkLockGuard hold(link, SmartcardExtension);
    link.Abandoned = Rest;
}

}  // namespace

_Use_decl_annotations_ NTSTATUS ExchangeCommand(PSMARTCARD_EXTENSION SmartcardExtension,
                                                UCHAR* Header, const UCHAR* Data, ULONG DataLength,
                                                UCHAR* Status, UCHAR* Reply, ULONG ReplyCapacity,
                                                ULONG* ReplyLength) {
    BRISVEL_ASSERT_PASSIVE();
    BRISVEL_ASSERT(Reply == nullptr || (Status != nullptr && ReplyLength != nullptr));
    Exchange exchange(SmartcardExtension, Header, Data, DataLength, Status, Reply, ReplyCapacity,
                      ReplyLength);
    return exchange.Run();
}

_Use_decl_annotations_ VOID DiscardAbandonedReply(PSMARTCARD_EXTENSION SmartcardExtension) {
    BRISVEL_ASSERT_PASSIVE();
    bool readUp = false;
    LINK_ABANDONED_REPLY rest = ArmAbandonedWait(SmartcardExtension, &readUp);
    if (rest == LINK_ABANDONED_NONE) return;
    // A reply whose end is known: each of its packets comes within the reply packets' limit.
    for (ULONG steps = 0; (rest == LINK_ABANDONED_HEADER || rest == LINK_ABANDONED_DATA) &&
                          steps < ABANDONED_PACKETS_MAX;
         ++steps) {
        if (!AwaitAbandonedStep(SmartcardExtension, readUp, TIMEOUT_REPLY_PACKET_MS)) break;
        rest = ArmAbandonedWait(SmartcardExtension, &readUp);
    }
    if (rest == LINK_ABANDONED_NONE) return;
    // The end did not come, or nothing tells where it is: the reader is told to drop the
    // command, and what it had already sent is dropped until the pipe is quiet.
    if (rest != LINK_ABANDONED_ABORTED) {
        SetAbandoned(SmartcardExtension, LINK_ABANDONED_ABORTED);
        (void)WritePacket(SmartcardExtension, kAbortCommand, TIMEOUT_ABORT_MS);
    }
    for (ULONG steps = 0; steps < ABANDONED_PACKETS_MAX; ++steps) {
        (void)ArmAbandonedWait(SmartcardExtension, &readUp);
        if (!AwaitAbandonedStep(SmartcardExtension, readUp, TIMEOUT_DRAIN_QUIET_MS)) break;
    }
    SetAbandoned(SmartcardExtension, LINK_ABANDONED_NONE);
}

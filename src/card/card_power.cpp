// Card power: power down, and the cold and warm resets with the collection of the card's answer
// to reset (ATR), which the reader sends in data chunks.
//
// What the collection guarantees:
// - a reply to the reset is only a packet that arrived after the reset packet was written: a
//   packet the standing read left waiting before it is dropped before the reset goes out;
// - nothing is written past the gathering buffer: more than 33 bytes end the collection, and
//   no chunk carries more than 6;
// - the ATR ends where its structure says, whatever the chunking: bytes the reader sends after
//   it are dropped, whether they share the ATR's last chunk or follow in chunks of their own,
//   which the standing read receives and the next command forgets;
// - the collection ends: every packet is taken within 5000 ms or the reset fails, and a reader
//   whose reads keep bringing nothing (they fail after the lower driver accepted them) is given
//   up after kAtrPacketLimit packets, as a silent one is;
// - the standing read goes back up on every exit after the reset handed it over, except after
//   a card-absent event, where the next tracking request posts it.
#include "../guards.h"
#include "../link/link.h"
#include "card.h"

namespace {

// Card control packets.
constexpr UCHAR kPowerDownPacket[PACKET_SIZE] = {PKT_CONTROL, CTL_POWER_DOWN, 0, 0, 0, 0, 0, 0};
constexpr UCHAR kColdResetPacket[PACKET_SIZE] = {
    PKT_CONTROL, CTL_POWER_UP, CTL_RESET_PARAMETER, 0, 0, 0, 0, 0};
constexpr UCHAR kWarmResetPacket[PACKET_SIZE] = {
    PKT_CONTROL, CTL_WARM_RESET, CTL_RESET_PARAMETER, 0, 0, 0, 0, 0};

// Limits, in milliseconds.
constexpr LONG TIMEOUT_POWER_DOWN_MS = 1000;
constexpr LONG TIMEOUT_RESET_HANDED_OVER_MS = 5000;
constexpr LONG TIMEOUT_COLD_RESET_MS = 5000;
constexpr LONG TIMEOUT_WARM_RESET_MS = 1000;
constexpr LONG TIMEOUT_ATR_PACKET_MS = 5000;
constexpr LONGLONG ATR_CHUNK_PAUSE_MS = 100;

// The gathering buffer holds the longest ATR (33 bytes) and one more chunk of 6.
constexpr ULONG ATR_GATHER_SIZE = 43;
constexpr ULONG ATR_MAX_LENGTH = 33;
static_assert(ATR_MAX_LENGTH + CHUNK_DATA_MAX <= ATR_GATHER_SIZE, "a last chunk always fits");
static_assert(ATR_MAX_LENGTH <= sizeof(SCARD_CARD_CAPABILITIES{}.ATR.Buffer),
              "a complete ATR fits the library's record");

// Packets one collection takes at most: a 33-byte ATR in one-byte chunks, with room for empty
// chunks and card-present events. Only reads that keep bringing nothing reach it.
constexpr ULONG kAtrPacketLimit = 64;

// The number of set bits of each 4-bit value: how many interface bytes an indicator announces.
constexpr UCHAR NibbleBitCount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

// The ATR's length by its structure (ISO 7816-3): TS, T0, every interface byte that T0 and
// the TDi chain announce, the historical bytes T0 counts, and a check byte when any TDi names
// a protocol other than T=0. The length is known once the last indicator byte (T0, or the TDi
// that announces no further TD) has arrived; until then the result is 0. Only the Count
// gathered bytes are read, so an ATR that is still arriving is never given a length that a
// byte yet to come would change.
ULONG AtrStructuralLength(_In_reads_bytes_(Count) const UCHAR* Atr, ULONG Count) {
    constexpr ULONG T0_POSITION = 1;
    constexpr UCHAR TD_FOLLOWS = 0x80;
    bool checkByte = false;
    ULONG indicator = T0_POSITION;
    for (;;) {
        if (indicator >= Count) return 0;
        const UCHAR y = Atr[indicator];
        if (indicator > T0_POSITION && (y & 0x0F) != 0) checkByte = true;
        // The bytes this indicator announces follow it; a TD among them is the last.
        const ULONG lastAnnounced = indicator + NibbleBitCount[y >> 4];
        if ((y & TD_FOLLOWS) == 0) {
            return lastAnnounced + 1 + (Atr[T0_POSITION] & 0x0F) + (checkByte ? 1 : 0);
        }
        indicator = lastAnnounced;
    }
}

// One call of CardPower: the hand-over of the standing read and the exits that share steps.
class PowerRequest {
 public:
    explicit PowerRequest(PSMARTCARD_EXTENSION SmartcardExtension) : ext_(SmartcardExtension) {}

    // The card is taken out of use and its contacts released; the write's result does not
    // change the outcome the caller reports.
    _IRQL_requires_max_(PASSIVE_LEVEL) void PowerDownCard() {
        SetCardState(ext_, SCARD_SWALLOWED);
        (void)WritePacket(ext_, kPowerDownPacket, TIMEOUT_POWER_DOWN_MS);
    }

    // Gives the IN pipe back to the standing read when the reset took it over.
    BRISVEL_NODISCARD NTSTATUS Restart(NTSTATUS status) {
        if (handedOver_) GiveBackPipe(ext_, TRUE);
        return status;
    }

    _IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
        PowerDownAndRestart(NTSTATUS status) {
        PowerDownCard();
        return Restart(status);
    }

    _IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS SendReset(bool warm) {
        const UCHAR* packet = warm ? kWarmResetPacket : kColdResetPacket;
        // Nothing of an abandoned command's reply, and no packet the standing read caught
        // before the reset, belongs to its answer.
        DiscardAbandonedReply(ext_);
        ForgetWaitingPacket(ext_);
        if (EventReadPending(ext_)) {
            handedOver_ = true;
            return WriteAndAwaitEvent(ext_, packet, TIMEOUT_RESET_HANDED_OVER_MS);
        }
        return WritePacket(ext_, packet, warm ? TIMEOUT_WARM_RESET_MS : TIMEOUT_COLD_RESET_MS);
    }

    // The next packet of the answer: the one the standing read handed over, or the next from
    // the pipe. A read that brought nothing leaves the zero-filled packet, an empty data chunk.
    _IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
        NextPacket(_Out_writes_bytes_(PACKET_SIZE) UCHAR* packet, NTSTATUS current) {
        if (TakeWaitingPacket(ext_, packet)) return current;
        RtlZeroMemory(packet, PACKET_SIZE);
        return ReadPacket(ext_, packet, TIMEOUT_ATR_PACKET_MS);
    }

    _IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS CollectAtr();

 private:
    PSMARTCARD_EXTENSION ext_;
    bool handedOver_ = false;
};

NTSTATUS PowerRequest::CollectAtr() {
    UCHAR gathered[ATR_GATHER_SIZE] = {};
    ULONG count = 0;
    bool firstChunk = true;
    NTSTATUS status = STATUS_SUCCESS;

    for (ULONG packets = 0;; ++packets) {
        UCHAR packet[PACKET_SIZE] = {};
        if (packets != kAtrPacketLimit) status = NextPacket(packet, status);
        if (status != STATUS_SUCCESS || packets == kAtrPacketLimit) {
            return PowerDownAndRestart(firstChunk ? STATUS_UNRECOGNIZED_MEDIA : STATUS_IO_TIMEOUT);
        }

        if (packet[0] == PKT_DATA) {
            const ULONG n = packet[1];
            if (firstChunk) {
                firstChunk = false;
                if (n <= 1) return PowerDownAndRestart(STATUS_UNRECOGNIZED_MEDIA);
            }
            if (n > CHUNK_DATA_MAX) return Restart(STATUS_UNRECOGNIZED_MEDIA);
            BRISVEL_ASSERT(count + n <= ATR_GATHER_SIZE);
            RtlCopyMemory(&gathered[count], &packet[2], n);
            count += n;
        } else if (packet[0] == PKT_EVENT) {
            if (packet[1] != EVT_CARD_STATUS) return PowerDownAndRestart(STATUS_IO_TIMEOUT);
            if (packet[2] == 0) {
                // The standing read is not posted here: the next tracking request posts it.
                SetCardState(ext_, SCARD_ABSENT);
                GiveBackPipe(ext_, FALSE);
                CompleteTrackingIrp(ext_);
                return STATUS_NO_MEDIA;
            }
            // A card-present report adds nothing; the collection goes on.
        } else {
            return Restart(STATUS_NO_MEDIA);
        }

        LARGE_INTEGER pause;
        pause.QuadPart = -ATR_CHUNK_PAUSE_MS * TICKS_PER_MS;
        status = KeDelayExecutionThread(KernelMode, FALSE, &pause);

        // The ATR is complete at its structural end, however the reader cut it into chunks;
        // bytes that came after it in the same chunk are no part of it and are dropped, and
        // the library judges the ATR as it stands. A structure longer than any ATR can be is
        // refused as soon as it is known, as more than 33 gathered bytes are.
        const ULONG length = AtrStructuralLength(gathered, count);
        if (length > ATR_MAX_LENGTH) return PowerDownAndRestart(STATUS_IO_TIMEOUT);
        if (length != 0 && count >= length) {
            SCARD_CARD_CAPABILITIES& card = ext_->CardCapabilities;
            RtlCopyMemory(card.ATR.Buffer, gathered, length);
            card.ATR.Length = static_cast<UCHAR>(length);
            status = SmartcardUpdateCardCapabilities(ext_);
            if (status == STATUS_SUCCESS) return status;
            if (status == STATUS_UNRECOGNIZED_MEDIA) {
                // The refused ATR stays in the library's record; the card stays powered.
                return Restart(STATUS_UNRECOGNIZED_MEDIA);
            }
        }
        // Nothing is gathered past the longest ATR and one more chunk.
        if (count > ATR_MAX_LENGTH) return PowerDownAndRestart(STATUS_IO_TIMEOUT);
    }
}

}  // namespace

_Use_decl_annotations_ NTSTATUS CardPower(PSMARTCARD_EXTENSION SmartcardExtension) {
    BRISVEL_ASSERT_PASSIVE();
    if (GetCardState(SmartcardExtension) == SCARD_ABSENT) return STATUS_NO_MEDIA;

    PowerRequest request(SmartcardExtension);
    SCARD_CARD_CAPABILITIES& card = SmartcardExtension->CardCapabilities;
    switch (SmartcardExtension->MinorIoControlCode) {
        case SCARD_POWER_DOWN: {
            if (GetCardState(SmartcardExtension) > SCARD_PRESENT) {
                SetCardState(SmartcardExtension, SCARD_PRESENT);
            }
            card.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
            const NTSTATUS status =
                WritePacket(SmartcardExtension, kPowerDownPacket, TIMEOUT_POWER_DOWN_MS);
            return status == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_IO_TIMEOUT;
        }
        case SCARD_COLD_RESET:
        case SCARD_WARM_RESET: {
            // A reset that did not go out, or that nothing answered, changes nothing; the
            // standing read, if it was outstanding, still is.
            if (request.SendReset(SmartcardExtension->MinorIoControlCode == SCARD_WARM_RESET) !=
                STATUS_SUCCESS) {
                return STATUS_IO_TIMEOUT;
            }
            const NTSTATUS status = request.CollectAtr();
            if (status != STATUS_SUCCESS) return status;
            // A protocol selected before the reset stays in force only when the card that has
            // just answered supports it: the card may have been exchanged without a power
            // down, and a protocol in force that the card cannot run would be a false record.
            if ((card.Protocol.Selected & card.Protocol.Supported) == 0) {
                card.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
            }
            break;
        }
        default:
            break;
    }

    if (card.Protocol.Selected == SCARD_PROTOCOL_T0 ||
        card.Protocol.Selected == SCARD_PROTOCOL_T1) {
        SetCardState(SmartcardExtension, SCARD_SPECIFIC);
    }
    if (SmartcardExtension->IoRequest.ReplyBufferLength < card.ATR.Length) {
        return request.Restart(STATUS_BUFFER_TOO_SMALL);
    }
    RtlCopyMemory(SmartcardExtension->IoRequest.ReplyBuffer, card.ATR.Buffer, card.ATR.Length);
    (void)request.Restart(STATUS_SUCCESS);
    if (SmartcardExtension->IoRequest.Information != nullptr) {
        *SmartcardExtension->IoRequest.Information = card.ATR.Length;
    }
    return STATUS_SUCCESS;
}

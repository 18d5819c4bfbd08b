// APDU transmit: one command APDU from the library's raw request to the reader as a
// CMD_TRANSMIT_APDU command, and the card's response back behind the request's 8-byte header.
//
// Bounds, since both the application and the reader choose lengths here:
// - the body area holds the body of every APDU the library's request buffer admits; a request
//   that would not fit is refused before anything is sent;
// - the reply-data area is handed to the exchange with its capacity, and a reply longer than
//   it is refused (the exchange's STATUS_INVALID_DEVICE_REQUEST), never cut;
// - the reply is written into the library's reply buffer only within its BufferSize.
#include "../link/link.h"
#include "card.h"

namespace {

constexpr ULONG IO_REQUEST_HEADER_SIZE = sizeof(SCARD_IO_REQUEST);
static_assert(IO_REQUEST_HEADER_SIZE == 8, "the transmit header is 8 bytes");

// Offsets of the APDU in the request, behind its header.
enum : ULONG {
    APDU_CLA = IO_REQUEST_HEADER_SIZE,
    APDU_INS,
    APDU_P1,
    APDU_P2,
    APDU_P3,
    APDU_REST,
};
constexpr ULONG APDU_HEADER_SIZE = APDU_P3 - APDU_CLA;  // CLA INS P1 P2

// The body repeats CLA INS P1 P2 P3 and one byte chosen by the case, then the rest of the APDU.
constexpr ULONG BODY_LEADING_SIZE = 6;
// The largest request the driver asks the library for (AddDevice sets both buffer sizes to
// MIN_BUFFER_SIZE): an APDU of MIN_BUFFER_SIZE - 8 bytes, whose body is one byte longer.
constexpr ULONG TRANSMIT_BODY_SIZE = MIN_BUFFER_SIZE - IO_REQUEST_HEADER_SIZE + 1;
// The largest short response: 256 data bytes (Le = 00) and SW1 SW2. A reply the reader
// announces longer than this is no response to a short APDU and is refused whole.
constexpr ULONG SHORT_RESPONSE_DATA_MAX = 256;
constexpr ULONG STATUS_WORD_SIZE = 2;
constexpr ULONG TRANSMIT_REPLY_DATA_SIZE = SHORT_RESPONSE_DATA_MAX + STATUS_WORD_SIZE;
static_assert(IO_REQUEST_HEADER_SIZE + TRANSMIT_REPLY_DATA_SIZE <= MIN_BUFFER_SIZE,
              "the largest short response fits the library's reply buffer");

// ISO 7816-4 cases as the reader reads header byte 5; 0 asks the reader to decide.
enum : UCHAR {
    APDU_CASE_UNKNOWN = 0,
    APDU_CASE_1 = 1,
    APDU_CASE_2 = 2,
    APDU_CASE_3 = 3,
    APDU_CASE_4 = 4,
};
constexpr ULONG TRANSMIT_HEADER_CASE = 5;

// Body byte 5 for a case-3 command, and for commands of unknown case.
constexpr UCHAR BODY_LE_NONE = 0xFF;
constexpr UCHAR BODY_LE_UNKNOWN = 0x00;

// Commands whose data length need not match P3 and that still carry no Le.
constexpr UCHAR CLA_ISO = 0x00;
constexpr UCHAR INS_APPEND_RECORD = 0xE2;
constexpr UCHAR INS_ENVELOPE = 0xEA;

// The local answer to an APDU shorter than its 4-byte header: wrong length.
constexpr UCHAR SW1_WRONG_LENGTH = 0x67;
constexpr UCHAR SW2_WRONG_LENGTH = 0x00;

// Reply-data layout of a status-8 reply: a detail byte, then SW1 SW2.
constexpr ULONG ERROR_REPLY_SW1 = 1;
constexpr ULONG ERROR_REPLY_SW2 = 2;

// What the reader's error code in a status-15 reply means to the caller. One table, the only
// place this mapping lives.
struct MuteMapping {
    UCHAR code;
    NTSTATUS status;
};
constexpr MuteMapping kMuteMappings[] = {
    {0x42, STATUS_DEVICE_PROTOCOL_ERROR},
    {0x43, STATUS_DEVICE_PROTOCOL_ERROR},
    {0x80, STATUS_DEVICE_PROTOCOL_ERROR},
    {0x72, STATUS_IO_TIMEOUT},
};

BRISVEL_NODISCARD NTSTATUS MapMuteReply(_In_reads_bytes_(Length) const UCHAR* ReplyData,
                                        ULONG Length) {
    if (Length != 0) {
        for (const MuteMapping& mapping : kMuteMappings) {
            if (mapping.code == ReplyData[0]) return mapping.status;
        }
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The case of an APDU of L bytes and the byte that goes into body byte 5; the first rule that
// fits wins, in this order.
struct Classification {
    UCHAR apduCase;
    UCHAR bodyByte5;
};
Classification Classify(_In_reads_bytes_(L) const UCHAR* Apdu, ULONG L) {
    const ULONG p3 = Apdu[APDU_P3 - APDU_CLA];
    if (L == APDU_HEADER_SIZE) return {APDU_CASE_1, 0};
    if (L == APDU_HEADER_SIZE + 1) return {APDU_CASE_2, 0};
    if (L == p3 + 6) return {APDU_CASE_4, Apdu[L - 1]};
    if (L == p3 + 5) return {APDU_CASE_3, BODY_LE_NONE};
    if (Apdu[0] == CLA_ISO && (Apdu[1] == INS_APPEND_RECORD || Apdu[1] == INS_ENVELOPE)) {
        return {APDU_CASE_3, BODY_LE_NONE};
    }
    return {APDU_CASE_UNKNOWN, BODY_LE_UNKNOWN};
}

// Builds the body of an APDU of L >= 4 bytes (L + 1 bytes) into Body.
void BuildBody(_In_reads_bytes_(L) const UCHAR* Apdu, ULONG L, const Classification& c,
               _Out_writes_bytes_(L + 1) UCHAR* Body) {
    RtlCopyMemory(Body, Apdu, APDU_HEADER_SIZE);
    switch (c.apduCase) {
        case APDU_CASE_1:
            Body[4] = 0x00;
            return;
        case APDU_CASE_2:
            Body[4] = 0x00;
            Body[5] = Apdu[4];
            return;
        default:
            Body[4] = Apdu[4];
            Body[5] = c.bodyByte5;
            RtlCopyMemory(&Body[BODY_LEADING_SIZE], &Apdu[5], L - 5);
            return;
    }
}

// Hands the reply to the caller: the request's header, then ResponseLength response bytes.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    Reply(PSMARTCARD_EXTENSION SmartcardExtension,
          _In_reads_bytes_opt_(ResponseLength) const UCHAR* Response, ULONG ResponseLength) {
    SMARTCARD_REPLY& reply = SmartcardExtension->SmartcardReply;
    BRISVEL_ASSERT(IO_REQUEST_HEADER_SIZE + ResponseLength <= reply.BufferSize);
    if (ResponseLength != 0) {
        RtlCopyMemory(reply.Buffer + IO_REQUEST_HEADER_SIZE, Response, ResponseLength);
    }
    reply.BufferLength = IO_REQUEST_HEADER_SIZE + ResponseLength;
    return SmartcardRawReply(SmartcardExtension);
}

}  // namespace

_Use_decl_annotations_ NTSTATUS TransmitApdu(PSMARTCARD_EXTENSION SmartcardExtension) {
    BRISVEL_ASSERT_PASSIVE();
    NTSTATUS status = SmartcardRawRequest(SmartcardExtension);
    if (!NT_SUCCESS(status)) return status;

    const SMARTCARD_REQUEST& request = SmartcardExtension->SmartcardRequest;
    SMARTCARD_REPLY& reply = SmartcardExtension->SmartcardReply;
    const ULONG R = request.BufferLength;
    // The header is taken whole; a request without it is no transmit request.
    if (R < IO_REQUEST_HEADER_SIZE || R > request.BufferSize) return STATUS_INVALID_PARAMETER;
    const ULONG L = R - IO_REQUEST_HEADER_SIZE;
    const UCHAR* apdu = request.Buffer + IO_REQUEST_HEADER_SIZE;
    // Every reply goes behind the request's header: the largest one must fit the buffer.
    if (reply.Buffer == nullptr ||
        reply.BufferSize < IO_REQUEST_HEADER_SIZE + TRANSMIT_REPLY_DATA_SIZE) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(reply.Buffer, request.Buffer, IO_REQUEST_HEADER_SIZE);

    if (L < APDU_HEADER_SIZE) {
        // The answer is a success only once the caller has it: a reply buffer without room
        // for the status word gets the library's refusal rather than an empty success.
        const UCHAR wrongLength[] = {SW1_WRONG_LENGTH, SW2_WRONG_LENGTH};
        const NTSTATUS replied = Reply(SmartcardExtension, wrongLength, sizeof(wrongLength));
        return NT_SUCCESS(replied) ? STATUS_SUCCESS : replied;
    }
    if (L + 1 > TRANSMIT_BODY_SIZE) return STATUS_INVALID_PARAMETER;

    const Classification c = Classify(apdu, L);
    UCHAR body[TRANSMIT_BODY_SIZE];
    BuildBody(apdu, L, c, body);
    UCHAR header[PACKET_SIZE] = {
        PKT_COMMAND, CMD_HEADER_BYTES_TRANSMIT, CMD_TRANSMIT_APDU, 0, 0, 0, 0, 0};
    header[TRANSMIT_HEADER_CASE] = c.apduCase;
    reply.BufferLength = IO_REQUEST_HEADER_SIZE;

    UCHAR replyStatus = 0;
    UCHAR replyData[TRANSMIT_REPLY_DATA_SIZE] = {};
    ULONG replyLength = 0;
    status = ExchangeCommand(SmartcardExtension, header, body, L + 1, &replyStatus, replyData,
                             sizeof(replyData), &replyLength);
    // A reply longer than the area is refused by the exchange (STATUS_INVALID_DEVICE_REQUEST),
    // never cut; a warning would be no success either.
    if (!NT_SUCCESS(status)) return status;
    BRISVEL_ASSERT(replyLength <= sizeof(replyData));
    if (replyLength > sizeof(replyData)) return STATUS_INVALID_DEVICE_REQUEST;

    switch (replyStatus) {
        case REPLY_STATUS_ERROR: {
            const UCHAR statusWord[] = {replyData[ERROR_REPLY_SW1], replyData[ERROR_REPLY_SW2]};
            return Reply(SmartcardExtension, statusWord, sizeof(statusWord));
        }
        case REPLY_STATUS_MUTE:
            // A failed request returns no bytes, the header placed in the reply included.
            (void)Reply(SmartcardExtension, nullptr, 0);
            if (SmartcardExtension->IoRequest.Information != nullptr) {
                *SmartcardExtension->IoRequest.Information = 0;
            }
            return MapMuteReply(replyData, replyLength);
        default:
            return Reply(SmartcardExtension, replyData, replyLength);
    }
}

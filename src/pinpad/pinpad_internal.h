// What the vendor requests and the PIN entry share inside src/pinpad: the request as
// VendorIoctl captured it, the reader exchange with its 256-byte reply area, and the reply
// writer that keeps every reply inside the caller's buffer.
#pragma once

#include "../link/link.h"
#include "pinpad.h"

// The request as VendorIoctl found it. The library hands the reader function one system
// buffer for input and output, so a reply overwrites the input: every routine reads what it
// needs of the input before it writes a reply. The reply's capacity is captured once because
// IoRequest.ReplyBufferLength is overwritten with each reply's length.
struct VENDOR_REQUEST {
    const UCHAR* Input;  // null when no buffer came
    ULONG InputLength;
    PUCHAR Reply;  // null when no buffer came
    ULONG ReplyCapacity;
    ULONG Returned;  // the count last returned to the caller
};

// One command's answer as ExchangeCommand left it.
constexpr ULONG READER_REPLY_AREA = 256;
struct READER_REPLY {
    NTSTATUS Result;
    UCHAR Status;  // 0 until a reply header arrived
    ULONG Length;  // reply data bytes stored; 0 unless Result is STATUS_SUCCESS
    UCHAR Data[READER_REPLY_AREA];
};

// Sends a command without a reply to collect (`reply` null) or collects its reply.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    ExchangeReaderCommand(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Command,
                          _In_reads_bytes_opt_(DataLength) const UCHAR* Data, ULONG DataLength,
                          READER_REPLY* Reply);

// Sets the count returned to the caller, through IoRequest.Information and into
// IoRequest.ReplyBufferLength. The count never exceeds the captured capacity.
VOID SetReturned(PSMARTCARD_EXTENSION SmartcardExtension, VENDOR_REQUEST& Request, ULONG Count);
// Writes a reply of Length bytes and returns STATUS_SUCCESS, or, when the caller's buffer is
// missing or too small, writes nothing, returns 0 bytes and STATUS_BUFFER_TOO_SMALL.
BRISVEL_NODISCARD NTSTATUS WriteReply(PSMARTCARD_EXTENSION SmartcardExtension,
                                      VENDOR_REQUEST& Request,
                                      _In_reads_bytes_(Length) const UCHAR* Bytes, ULONG Length);
inline bool ReplyFits(const VENDOR_REQUEST& Request, ULONG Length) {
    return Request.Reply != nullptr && Request.ReplyCapacity >= Length;
}

// The reader reply status as a 32-bit result; 0 for success. Data may be null.
NTSTATUS MapReplyStatus(UCHAR Status, _In_reads_bytes_opt_(1) const UCHAR* Data);

// The PIN entry features (pin_entry.cpp). VendorIoctl has made the link require a card and tested
// the reply buffers of finish and abort.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    VerifyPinStart(PSMARTCARD_EXTENSION SmartcardExtension, VENDOR_REQUEST& Request);
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    GetKeyPressed(PSMARTCARD_EXTENSION SmartcardExtension, VENDOR_REQUEST& Request);
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    VerifyPinFinish(PSMARTCARD_EXTENSION SmartcardExtension, VENDOR_REQUEST& Request);
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    PinAbort(PSMARTCARD_EXTENSION SmartcardExtension, VENDOR_REQUEST& Request);
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    VerifyPinDirect(PSMARTCARD_EXTENSION SmartcardExtension, VENDOR_REQUEST& Request);

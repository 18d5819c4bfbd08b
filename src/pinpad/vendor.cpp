// VendorIoctl: the reader's version, the three pass-through commands, the PC/SC feature list,
// the PIN properties, and the hand-over of the PIN entry features; the shared exchange and
// reply helpers; MapReplyStatus.
#include "pinpad_internal.h"

namespace {

// Results of MapReplyStatus: the customer bit and FACILITY_SCARD (0x10), warning (0xA...) or
// error (0xE...) severity, and the PC/SC result's code in the low word.
enum : ULONG {
    SCARD_RESULT_NONE = 0,
    SCARD_RESULT_TIMEOUT = 0xA010000A,
    SCARD_RESULT_CANCELLED_BY_USER = 0xA010006E,
    SCARD_RESULT_UNKNOWN_ERROR = 0xA0100014,
    SCARD_RESULT_CARD_UNSUPPORTED = 0xA010001C,
    SCARD_RESULT_INVALID_HANDLE = 0xE0100003,
    SCARD_RESULT_CANCELLED = 0xE0100002,
    SCARD_RESULT_COMM_ERROR = 0xA0100013,
    SCARD_RESULT_INTERNAL_ERROR = 0xE0100001,
    SCARD_RESULT_CHV_BLOCKED = 0xA010006C,
    SCARD_RESULT_WARNING_1 = 0xA0100001,
    SCARD_RESULT_FAILURE = 0xE0100000,
    // Not a result: status 8 is looked up by its first reply data byte.
    SCARD_RESULT_BY_DETAIL = 0xFFFFFFFF,
};

struct REPLY_STATUS_RESULT {
    UCHAR Status;
    ULONG Result;
};
constexpr REPLY_STATUS_RESULT kResultByStatus[] = {
    {REPLY_STATUS_SUCCESS, SCARD_RESULT_NONE},
    {REPLY_STATUS_TIMEOUT, SCARD_RESULT_TIMEOUT},
    {REPLY_STATUS_CANCELLED, SCARD_RESULT_CANCELLED_BY_USER},
    {REPLY_STATUS_ERROR, SCARD_RESULT_BY_DETAIL},
};

// Status 8 by the first reply data byte: contiguous ranges covering 0x00 to 0xFF.
struct DETAIL_RESULT {
    UCHAR First;
    UCHAR Last;
    ULONG Result;
};
constexpr DETAIL_RESULT kResultByDetail[] = {
    {0x00, 0x00, SCARD_RESULT_UNKNOWN_ERROR},    {0x01, 0x09, SCARD_RESULT_CARD_UNSUPPORTED},
    {0x0A, 0x0F, SCARD_RESULT_UNKNOWN_ERROR},    {0x10, 0x18, SCARD_RESULT_CARD_UNSUPPORTED},
    {0x19, 0x19, SCARD_RESULT_INVALID_HANDLE},   {0x1A, 0x1F, SCARD_RESULT_UNKNOWN_ERROR},
    {0x20, 0x20, SCARD_RESULT_CARD_UNSUPPORTED}, {0x21, 0x21, SCARD_RESULT_INVALID_HANDLE},
    {0x22, 0x23, SCARD_RESULT_CARD_UNSUPPORTED}, {0x24, 0x24, SCARD_RESULT_CANCELLED},
    {0x25, 0x25, SCARD_RESULT_INVALID_HANDLE},   {0x26, 0x27, SCARD_RESULT_CARD_UNSUPPORTED},
    {0x28, 0x28, SCARD_RESULT_INVALID_HANDLE},   {0x29, 0x29, SCARD_RESULT_CARD_UNSUPPORTED},
    {0x2A, 0x2F, SCARD_RESULT_UNKNOWN_ERROR},    {0x30, 0x34, SCARD_RESULT_COMM_ERROR},
    {0x35, 0x3F, SCARD_RESULT_UNKNOWN_ERROR},    {0x40, 0x48, SCARD_RESULT_COMM_ERROR},
    {0x49, 0x71, SCARD_RESULT_UNKNOWN_ERROR},    {0x72, 0x72, SCARD_RESULT_COMM_ERROR},
    {0x73, 0x7F, SCARD_RESULT_UNKNOWN_ERROR},    {0x80, 0x81, SCARD_RESULT_INTERNAL_ERROR},
    {0x82, 0x82, SCARD_RESULT_CHV_BLOCKED},      {0x83, 0x83, SCARD_RESULT_WARNING_1},
    {0x84, 0x84, SCARD_RESULT_INTERNAL_ERROR},   {0x85, 0x85, SCARD_RESULT_WARNING_1},
    {0x86, 0x89, SCARD_RESULT_INTERNAL_ERROR},   {0x8A, 0xFF, SCARD_RESULT_UNKNOWN_ERROR},
};

// The driver's own version, appended to the reader's version reply, with its zero byte.
constexpr UCHAR kDriverVersion[] = {'0', '1', '.', '1', '0', 0x00};

// The PC/SC feature list: tag, length 4, control code most significant byte first.
constexpr UCHAR FEATURE_VERIFY_PIN_START = 0x01;
constexpr UCHAR FEATURE_VERIFY_PIN_FINISH = 0x02;
constexpr UCHAR FEATURE_GET_KEY_PRESSED = 0x05;
constexpr UCHAR FEATURE_VERIFY_PIN_DIRECT = 0x06;
constexpr UCHAR FEATURE_IFD_PIN_PROPERTIES = 0x0A;
constexpr UCHAR FEATURE_ABORT = 0x0B;
constexpr UCHAR FEATURE_ENTRY_LENGTH = 4;
struct FEATURE_ENTRY {
    UCHAR Tag;
    ULONG ControlCode;
};
constexpr FEATURE_ENTRY kFeatures[] = {
    {FEATURE_VERIFY_PIN_START, IOCTL_FEATURE_VERIFY_PIN_START},
    {FEATURE_VERIFY_PIN_FINISH, IOCTL_FEATURE_VERIFY_PIN_FINISH},
    {FEATURE_GET_KEY_PRESSED, IOCTL_FEATURE_GET_KEY_PRESSED},
    {FEATURE_VERIFY_PIN_DIRECT, IOCTL_FEATURE_VERIFY_PIN_DIRECT},
    {FEATURE_IFD_PIN_PROPERTIES, IOCTL_FEATURE_IFD_PIN_PROPERTIES},
    {FEATURE_ABORT, IOCTL_FEATURE_ABORT},
};
constexpr ULONG FEATURE_TLV_SIZE = 2 + FEATURE_ENTRY_LENGTH;
constexpr ULONG FEATURE_LIST_SIZE = sizeof(kFeatures) / sizeof(kFeatures[0]) * FEATURE_TLV_SIZE;
static_assert(FEATURE_LIST_SIZE == 36, "six entries of six bytes");

// PIN_PROPERTIES_STRUCTURE: wLcdLayout (2 bytes), bEntryValidationCondition, bTimeOut2; the
// first three from CMD_GET_PIN_INFO's reply data bytes 1 to 3.
constexpr ULONG PIN_PROPERTIES_SIZE = 4;
constexpr UCHAR PIN_PROPERTIES_VALIDATION = 0x07;  // all three validation conditions

// Each vendor command runs without the link requiring a card, so it reaches a reader without one.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    ExchangeWithoutCard(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Command,
                        _In_reads_bytes_opt_(DataLength) const UCHAR* Data, ULONG DataLength,
                        READER_REPLY* Reply) {
    SetRequireCard(SmartcardExtension, FALSE);
    const NTSTATUS status =
        ExchangeReaderCommand(SmartcardExtension, Command, Data, DataLength, Reply);
    SetRequireCard(SmartcardExtension, TRUE);
    return status;
}

_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    GetReaderVersion(PSMARTCARD_EXTENSION SmartcardExtension, VENDOR_REQUEST& Request) {
    SetReturned(SmartcardExtension, Request, 0);
    READER_REPLY reply;
    const NTSTATUS status =
        ExchangeWithoutCard(SmartcardExtension, CMD_GET_VERSION, nullptr, 0, &reply);
    if (!NT_SUCCESS(status)) return status;
    const NTSTATUS mapped = MapReplyStatus(reply.Status, reply.Length != 0 ? reply.Data : nullptr);
    if (mapped != STATUS_SUCCESS) return mapped;
    const ULONG length = reply.Length + sizeof(kDriverVersion);
    if (!ReplyFits(Request, length)) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(Request.Reply, reply.Data, reply.Length);
    RtlCopyMemory(Request.Reply + reply.Length, kDriverVersion, sizeof(kDriverVersion));
    SetReturned(SmartcardExtension, Request, length);
    return STATUS_SUCCESS;
}

// CMD_VENDOR_READ's reply is collected and dropped; the write and the signal await none.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    PassThrough(PSMARTCARD_EXTENSION SmartcardExtension, VENDOR_REQUEST& Request, UCHAR Command) {
    SetReturned(SmartcardExtension, Request, 0);
    if (Command == CMD_VENDOR_READ) {
        READER_REPLY reply;
        return ExchangeWithoutCard(SmartcardExtension, Command, nullptr, 0, &reply);
    }
    if (Command == CMD_VENDOR_WRITE) {
        return ExchangeWithoutCard(SmartcardExtension, Command, Request.Input,
                                   Request.Input != nullptr ? Request.InputLength : 0, nullptr);
    }
    return ExchangeWithoutCard(SmartcardExtension, Command, nullptr, 0, nullptr);
}

// The list is fixed: it is written, and the request succeeds, whatever the reader answers. The
// CMD_GET_PIN_INFO exchange still runs, so that the reader sees the same traffic and the
// exchange's own handling of a card event (card state, tracking request) still applies, but a
// failure of it (no card, a card moving, a silent reader) says nothing about the list and is
// not the request's result.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    ListFeatures(PSMARTCARD_EXTENSION SmartcardExtension, VENDOR_REQUEST& Request) {
    SetReturned(SmartcardExtension, Request, 0);
    if (!ReplyFits(Request, FEATURE_LIST_SIZE)) return STATUS_BUFFER_TOO_SMALL;
    READER_REPLY reply;
    (void)ExchangeReaderCommand(SmartcardExtension, CMD_GET_PIN_INFO, nullptr, 0, &reply);
    UCHAR list[FEATURE_LIST_SIZE];
    ULONG at = 0;
    for (const FEATURE_ENTRY& feature : kFeatures) {
        list[at++] = feature.Tag;
        list[at++] = FEATURE_ENTRY_LENGTH;
        list[at++] = static_cast<UCHAR>(feature.ControlCode >> 24);
        list[at++] = static_cast<UCHAR>(feature.ControlCode >> 16);
        list[at++] = static_cast<UCHAR>(feature.ControlCode >> 8);
        list[at++] = static_cast<UCHAR>(feature.ControlCode);
    }
    BRISVEL_ASSERT(at == FEATURE_LIST_SIZE);
    return WriteReply(SmartcardExtension, Request, list, at);
}

// The properties are written, and the request succeeds, whatever the exchange's outcome, as
// for the feature list. Bytes the reader did not send (a failed exchange, a short reply) are
// given as 0: no display, no second time-out.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    GetPinProperties(PSMARTCARD_EXTENSION SmartcardExtension, VENDOR_REQUEST& Request) {
    SetReturned(SmartcardExtension, Request, 0);
    if (!ReplyFits(Request, PIN_PROPERTIES_SIZE)) return STATUS_BUFFER_TOO_SMALL;
    READER_REPLY reply;
    (void)ExchangeReaderCommand(SmartcardExtension, CMD_GET_PIN_INFO, nullptr, 0, &reply);
    auto sent = [&reply](ULONG index) -> UCHAR {
        return index < reply.Length ? reply.Data[index] : 0;
    };
    const UCHAR properties[PIN_PROPERTIES_SIZE] = {sent(1), sent(2), PIN_PROPERTIES_VALIDATION,
                                                   sent(3)};
    return WriteReply(SmartcardExtension, Request, properties, sizeof(properties));
}

NTSTATUS VendorRead(PSMARTCARD_EXTENSION SmartcardExtension, VENDOR_REQUEST& Request) {
    return PassThrough(SmartcardExtension, Request, CMD_VENDOR_READ);
}
NTSTATUS VendorWrite(PSMARTCARD_EXTENSION SmartcardExtension, VENDOR_REQUEST& Request) {
    return PassThrough(SmartcardExtension, Request, CMD_VENDOR_WRITE);
}
NTSTATUS VendorSignal(PSMARTCARD_EXTENSION SmartcardExtension, VENDOR_REQUEST& Request) {
    return PassThrough(SmartcardExtension, Request, CMD_VENDOR_SIGNAL);
}

// VendorIoctl's dispatch: the routine of each service of the control-code table.
using VENDOR_SERVICE = NTSTATUS (*)(PSMARTCARD_EXTENSION, VENDOR_REQUEST&);
constexpr VENDOR_SERVICE kServices[SERVICE_COUNT] = {
    /* SERVICE_LIBRARY */ nullptr,
    /* SERVICE_GET_VERSION */ GetReaderVersion,
    /* SERVICE_VENDOR_READ */ VendorRead,
    /* SERVICE_VENDOR_WRITE */ VendorWrite,
    /* SERVICE_VENDOR_SIGNAL */ VendorSignal,
    /* SERVICE_FEATURE_LIST */ ListFeatures,
    /* SERVICE_PIN_PROPERTIES */ GetPinProperties,
    /* SERVICE_VERIFY_PIN_START */ VerifyPinStart,
    /* SERVICE_VERIFY_PIN_FINISH */ VerifyPinFinish,
    /* SERVICE_GET_KEY_PRESSED */ GetKeyPressed,
    /* SERVICE_VERIFY_PIN_DIRECT */ VerifyPinDirect,
    /* SERVICE_PIN_ABORT */ PinAbort,
};

}  // namespace

_Use_decl_annotations_ NTSTATUS ExchangeReaderCommand(PSMARTCARD_EXTENSION SmartcardExtension,
                                                      UCHAR Command, const UCHAR* Data,
                                                      ULONG DataLength, READER_REPLY* Reply) {
    BRISVEL_ASSERT_PASSIVE();
    UCHAR header[PACKET_SIZE] = {PKT_COMMAND, CMD_HEADER_BYTES, Command, 0, 0, 0, 0, 0};
    if (Reply == nullptr) {
        return ExchangeCommand(SmartcardExtension, header, Data, DataLength, nullptr, nullptr, 0,
                               nullptr);
    }
    Reply->Status = 0;
    Reply->Length = 0;
    Reply->Result = ExchangeCommand(SmartcardExtension, header, Data, DataLength, &Reply->Status,
                                    Reply->Data, sizeof(Reply->Data), &Reply->Length);
    // Only a whole reply counts; the bytes of one that failed half-way are not passed on.
    if (Reply->Result != STATUS_SUCCESS || Reply->Length > sizeof(Reply->Data)) Reply->Length = 0;
    return Reply->Result;
}

VOID SetReturned(PSMARTCARD_EXTENSION SmartcardExtension, VENDOR_REQUEST& Request, ULONG Count) {
    BRISVEL_ASSERT(Count <= Request.ReplyCapacity);
    Request.Returned = Count;
    if (SmartcardExtension->IoRequest.Information != nullptr) {
        *SmartcardExtension->IoRequest.Information = Count;
    }
    SmartcardExtension->IoRequest.ReplyBufferLength = Count;
}

_Use_decl_annotations_ NTSTATUS WriteReply(PSMARTCARD_EXTENSION SmartcardExtension,
                                           VENDOR_REQUEST& Request, const UCHAR* Bytes,
                                           ULONG Length) {
    if (!ReplyFits(Request, Length)) {
        SetReturned(SmartcardExtension, Request, 0);
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(Request.Reply, Bytes, Length);
    SetReturned(SmartcardExtension, Request, Length);
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS MapReplyStatus(UCHAR Status, const UCHAR* Data) {
    ULONG result = SCARD_RESULT_FAILURE;
    for (const REPLY_STATUS_RESULT& row : kResultByStatus) {
        if (row.Status == Status) result = row.Result;
    }
    if (result == SCARD_RESULT_BY_DETAIL) {
        result = SCARD_RESULT_FAILURE;
        if (Data != nullptr) {
            for (const DETAIL_RESULT& row : kResultByDetail) {
                if (Data[0] >= row.First && Data[0] <= row.Last) result = row.Result;
            }
        }
    }
    return static_cast<NTSTATUS>(result);
}

_Use_decl_annotations_ NTSTATUS VendorIoctl(PSMARTCARD_EXTENSION SmartcardExtension) {
    BRISVEL_ASSERT_PASSIVE();
    VENDOR_REQUEST request = {
        SmartcardExtension->IoRequest.RequestBuffer,
        SmartcardExtension->IoRequest.RequestBuffer != nullptr
            ? SmartcardExtension->IoRequest.RequestBufferLength
            : 0,
        SmartcardExtension->IoRequest.ReplyBuffer,
        SmartcardExtension->IoRequest.ReplyBuffer != nullptr
            ? SmartcardExtension->IoRequest.ReplyBufferLength
            : 0,
        0,
    };
    const ULONG code = SmartcardExtension->MajorIoControlCode;

    SetRequireCard(SmartcardExtension, TRUE);
    // An oversized request is answered without the reader and leaves the link's rule to drop
    // the reply after a card removal alone.
    // Where success would claim that data was written or an entry was served, it is refused.
    const CONTROL_CODE* entry = FindControlCode(code);
    if (SmartcardExtension->IoRequest.RequestBufferLength >= REQUEST_LENGTH_LIMIT) {
        SetReturned(SmartcardExtension, request, 0);
        return entry != nullptr && entry->RefusedWhenOversized ? STATUS_INVALID_BUFFER_SIZE
                                                               : STATUS_SUCCESS;
    }
    // The standing read hands this request's reply header over instead of dropping it.
    AcceptNextReply(SmartcardExtension);

    if (entry == nullptr || entry->Service == SERVICE_LIBRARY) {
        SetReturned(SmartcardExtension, request, 0);
        return STATUS_SUCCESS;
    }
    switch (entry->ReplyRule) {
        case REPLY_RULE_MIN:
            if (request.ReplyCapacity < entry->ReplyMin) return STATUS_BUFFER_TOO_SMALL;
            break;
        case REPLY_RULE_MIN_CLEARS_COUNT:
            if (!ReplyFits(request, entry->ReplyMin)) {
                SetReturned(SmartcardExtension, request, 0);
                return STATUS_BUFFER_TOO_SMALL;
            }
            break;
        default:
            break;
    }
    const VENDOR_SERVICE service = kServices[entry->Service];
    BRISVEL_ASSERT(service != nullptr);
    const NTSTATUS status = service(SmartcardExtension, request);
    // A request that found no card leaves the state that card power-down also leaves and
    // tells a waiting tracking request.
    if (status == STATUS_NO_MEDIA) {
        SetCardState(SmartcardExtension, SCARD_PRESENT);
        CompleteTrackingIrp(SmartcardExtension);
    }
    return status;
}

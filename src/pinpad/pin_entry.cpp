// PIN entry on the reader's pad: the start with its structure tests and start block, the key
// poll with the transition table, the finish with its outcome rules, the abort, and direct
// verification. The digits stay in the reader; the driver sees only key events. Every change
// of PinState goes through SetPinState, which records it in PinHistory.
#include "pinpad_internal.h"

namespace {

// Key codes of a CMD_GET_KEY reply with status 3.
enum : UCHAR {
    KEY_NONE = 0x00,
    KEY_BACKSPACE = 0x08,
    KEY_CLEAR = 0x0A,
    KEY_ENTER = 0x0D,
    KEY_TIMEOUT = 0x0E,
    KEY_CANCEL = 0x1B,
    KEY_DIGIT = 0x2B,
    KEY_ENTRY_DONE = 0x40,
};

// bEntryValidationCondition bits.
enum : UCHAR {
    ENTRY_ENDS_AT_MAXIMUM = 0x01,
    ENTRY_ENDS_ON_KEY = 0x02,
    ENTRY_ENDS_ON_TIMER = 0x04,
    ENTRY_VALIDATION_MAX = 0x07,
};

// Replies to the application.
constexpr UCHAR START_REJECTED = 0x57;
constexpr UCHAR SW_TIMED_OUT[2] = {0x64, 0x00};
constexpr UCHAR SW_CANCELLED[2] = {0x64, 0x01};
constexpr UCHAR SW_TOO_SHORT[2] = {0x64, 0x03};
constexpr UCHAR SW_ABORTED[2] = {0x64, 0x80};
constexpr UCHAR SW_INVALID_PARAMETER[2] = {0x6B, 0x80};
// In place of a status word that the reader did not send in full: "no precise diagnosis".
constexpr UCHAR SW_NOT_SENT[2] = {0x6F, 0x00};
constexpr ULONG STATUS_WORD_SIZE = 2;

// PIN_VERIFY_STRUCTURE, byte positions.
enum : ULONG {
    PVS_TIMER_OUT = 0,
    PVS_FORMAT_STRING = 2,
    PVS_PIN_BLOCK_STRING = 3,
    PVS_PIN_LENGTH_FORMAT = 4,
    PVS_MAX_DIGITS = 5,
    PVS_MIN_DIGITS = 6,
    PVS_ENTRY_VALIDATION = 7,
    PVS_LANG_ID = 9,
    PVS_MSG_INDEX = 11,
    PVS_DATA_LENGTH = 15,
    PVS_DATA = 19,
    PVS_SIZE_MIN = 20,
};
// The start block carries the APDU length in one byte.
constexpr ULONG PIN_APDU_MAX = 255;

// PIN_START_BLOCK: 13 bytes, then the APDU.
enum : ULONG {
    PSB_TIMER_OUT = 0,
    PSB_LANG_ID = 1,
    PSB_MAX_DIGITS = 3,
    PSB_MSG_INDEX = 4,
    PSB_FIXED = 5,
    PSB_FORMAT_STRING = 9,
    PSB_PIN_BLOCK_STRING = 10,
    PSB_PIN_LENGTH_FORMAT = 11,
    PSB_APDU_LENGTH = 12,
    PSB_HEADER_SIZE = 13,
};
constexpr UCHAR kStartBlockFixed[4] = {0x81, 0x82, 0x00, 0x00};

// Direct verification's bounds. The reader ends an entry with KEY_TIMEOUT when its inactivity
// timer runs out (bTimerOut seconds, its default when 0); a reader that does not is given
// this margin more before the driver ends the entry itself. The inactivity window restarts
// only with a key the entry takes; whatever the reader reports, no entry lasts longer than
// one window and PIN_DIRECT_CAP_S more, time enough for any person to type, correct and
// validate the longest PIN.
constexpr ULONG PIN_READER_DEFAULT_TIMER_S = 30;
constexpr ULONG PIN_DIRECT_MARGIN_S = 5;
constexpr ULONG PIN_DIRECT_CAP_S = 120;
constexpr ULONGLONG TICKS_PER_SECOND = 10000000;  // 100-ns units
constexpr LONGLONG POLL_PAUSE = -10000;           // 1 ms, relative

// ---------------------------------------------------------------------------------------------
// The state machine
// ---------------------------------------------------------------------------------------------
VOID SetPinState(READER_EXTENSION* Reader, UCHAR State, UCHAR Event) {
    BRISVEL_ASSERT(State == PIN_CANCELLED || State == PIN_IDLE || State == PIN_VERIFY_ENTRY ||
                   State == PIN_VERIFY_DONE);
    Reader->PinState = State;
    Reader->PinHistory = (Reader->PinHistory << 8) | static_cast<ULONGLONG>((State << 4) | Event);
}

enum class PinCounter : UCHAR { Keep, Decrement, Reset, Increment };
enum class PinCondition : UCHAR {
    Always,
    EnterValidates,  // enough digits and the validation key ends the entry
    MaximumOnly,     // EntryValidation is exactly "ends at the maximum"
    TimerEnough,     // the timer ends the entry and enough digits were entered
    TimerTooShort,   // the timer ends the entry with too few digits
    MaximumReached,  // the new count is the maximum and the maximum ends the entry
};
constexpr UCHAR KEY_ANY = 0xFF;       // a row for every other code
constexpr UCHAR REPLY_AS_KEY = 0xFF;  // the reply is the key code as received
constexpr UCHAR OUTCOME_KEEP = 0xFF;  // PinOutcome is left as it is

// One row: for a key, the first row whose condition holds (on the count after the row's
// counter change) gives the new count, state, outcome and the byte replied to the application.
struct PIN_KEY_TRANSITION {
    UCHAR Key;
    PinCondition Condition;
    PinCounter Counter;
    UCHAR NewState;
    UCHAR Outcome;
    UCHAR Reply;
    UCHAR Event;
};
constexpr PIN_KEY_TRANSITION kKeyTransitions[] = {
    {KEY_BACKSPACE, PinCondition::Always, PinCounter::Decrement, PIN_VERIFY_ENTRY, OUTCOME_KEEP,
     KEY_BACKSPACE, PIN_EVENT_KEY_ERASE},
    {KEY_CLEAR, PinCondition::Always, PinCounter::Reset, PIN_VERIFY_ENTRY, OUTCOME_KEEP, KEY_CLEAR,
     PIN_EVENT_KEY_ERASE},
    {KEY_ENTER, PinCondition::EnterValidates, PinCounter::Keep, PIN_VERIFY_DONE, OUTCOME_KEEP,
     KEY_ENTER, PIN_EVENT_KEY_ENTER},
    {KEY_ENTER, PinCondition::MaximumOnly, PinCounter::Keep, PIN_VERIFY_ENTRY, OUTCOME_KEEP,
     KEY_NONE, PIN_EVENT_KEY_ENTER},
    {KEY_ENTER, PinCondition::Always, PinCounter::Keep, PIN_VERIFY_ENTRY, OUTCOME_KEEP, KEY_ENTER,
     PIN_EVENT_KEY_ENTER},
    {KEY_TIMEOUT, PinCondition::TimerEnough, PinCounter::Keep, PIN_VERIFY_DONE, OUTCOME_KEEP,
     KEY_TIMEOUT, PIN_EVENT_KEY_TIMEOUT},
    {KEY_TIMEOUT, PinCondition::TimerTooShort, PinCounter::Keep, PIN_VERIFY_DONE,
     PIN_OUTCOME_TOO_SHORT, KEY_TIMEOUT, PIN_EVENT_KEY_TIMEOUT},
    {KEY_TIMEOUT, PinCondition::Always, PinCounter::Keep, PIN_VERIFY_DONE, PIN_OUTCOME_TIMEOUT,
     KEY_ENTRY_DONE, PIN_EVENT_KEY_TIMEOUT},
    {KEY_CANCEL, PinCondition::Always, PinCounter::Keep, PIN_CANCELLED, OUTCOME_KEEP, KEY_CANCEL,
     PIN_EVENT_KEY_CANCEL},
    {KEY_DIGIT, PinCondition::MaximumReached, PinCounter::Increment, PIN_VERIFY_DONE, OUTCOME_KEEP,
     KEY_DIGIT, PIN_EVENT_KEY_DIGIT},
    {KEY_DIGIT, PinCondition::Always, PinCounter::Increment, PIN_VERIFY_ENTRY, OUTCOME_KEEP,
     KEY_DIGIT, PIN_EVENT_KEY_DIGIT},
    {KEY_ENTRY_DONE, PinCondition::Always, PinCounter::Keep, PIN_VERIFY_DONE, OUTCOME_KEEP,
     KEY_ENTRY_DONE, PIN_EVENT_KEY_DONE},
    {KEY_ANY, PinCondition::Always, PinCounter::Keep, PIN_VERIFY_ENTRY, OUTCOME_KEEP, REPLY_AS_KEY,
     PIN_EVENT_KEY_OTHER},
};

LONG CountAfter(PinCounter Counter, LONG Digits) {
    switch (Counter) {
        case PinCounter::Decrement:
            return Digits > 0 ? Digits - 1 : 0;
        case PinCounter::Reset:
            return 0;
        case PinCounter::Increment:
            return Digits < 0x7FFFFFFF ? Digits + 1 : Digits;
        default:
            return Digits;
    }
}

bool Holds(PinCondition Condition, const READER_EXTENSION* Reader, LONG Digits) {
    const UCHAR validation = Reader->EntryValidation;
    const bool enough = Digits >= static_cast<LONG>(Reader->PinMinLength);
    switch (Condition) {
        case PinCondition::EnterValidates:
            return enough && (validation & ENTRY_ENDS_ON_KEY) != 0;
        case PinCondition::MaximumOnly:
            return validation == ENTRY_ENDS_AT_MAXIMUM;
        case PinCondition::TimerEnough:
            return (validation & ENTRY_ENDS_ON_TIMER) != 0 && enough;
        case PinCondition::TimerTooShort:
            return (validation & ENTRY_ENDS_ON_TIMER) != 0 && !enough;
        case PinCondition::MaximumReached:
            return Digits == static_cast<LONG>(Reader->PinMaxLength) &&
                   (validation & ENTRY_ENDS_AT_MAXIMUM) != 0;
        default:
            return true;
    }
}

// Applies one key event of an entry in PIN_VERIFY_ENTRY; returns the byte for the application.
UCHAR ApplyKey(READER_EXTENSION* Reader, UCHAR Key) {
    BRISVEL_ASSERT(Reader->PinState == PIN_VERIFY_ENTRY);
    for (const PIN_KEY_TRANSITION& row : kKeyTransitions) {
        if (row.Key != Key && row.Key != KEY_ANY) continue;
        const LONG digits = CountAfter(row.Counter, Reader->PinDigits);
        if (!Holds(row.Condition, Reader, digits)) continue;
        Reader->PinDigits = digits;
        if (row.Outcome != OUTCOME_KEEP) Reader->PinOutcome = row.Outcome;
        SetPinState(Reader, row.NewState, row.Event);
        return row.Reply == REPLY_AS_KEY ? Key : row.Reply;
    }
    BRISVEL_ASSERT(FALSE);  // the last row takes every key
    return Key;
}

VOID ResetEntryFields(READER_EXTENSION* Reader) {
    Reader->PinMinLength = 0;
    Reader->PinMaxLength = 0;
    Reader->PinDigits = 0;
}

_IRQL_requires_max_(PASSIVE_LEVEL) VOID PausePoll() {
    LARGE_INTEGER interval;
    interval.QuadPart = POLL_PAUSE;
    (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// A two-byte status word the reader sent at Offset of its reply data.
bool ReaderStatusWord(const READER_REPLY& Reply, ULONG Offset, UCHAR* Word) {
    if (Reply.Result != STATUS_SUCCESS || Reply.Length < Offset + STATUS_WORD_SIZE) return false;
    Word[0] = Reply.Data[Offset];
    Word[1] = Reply.Data[Offset + 1];
    return true;
}

// How a start ended, for direct verification.
enum class StartEnd : UCHAR {
    Begun,     // the reader took the entry (empty reply)
    Refused,   // START_REJECTED replied
    NotBegun,  // the reader refused with status 8 and no 6B 80; nothing replied
    Failed,    // no reply; the status is the failure
};

_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    StartEntry(PSMARTCARD_EXTENSION SmartcardExtension, VENDOR_REQUEST& Request, StartEnd* End,
               READER_REPLY* Reply) {
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    SetPinState(reader, PIN_IDLE, PIN_EVENT_START);
    reader->PinDigits = 0;
    *End = StartEnd::Refused;

    auto refuse = [&]() -> NTSTATUS {
        const UCHAR rejected = START_REJECTED;
        return WriteReply(SmartcardExtension, Request, &rejected, 1);
    };
    // The structure is read whole before any reply overwrites the shared buffer.
    const UCHAR* pvs = Request.Input;
    if (pvs == nullptr || Request.InputLength < PVS_SIZE_MIN) return refuse();
    const ULONG dataLength = static_cast<ULONG>(pvs[PVS_DATA_LENGTH]) |
                             static_cast<ULONG>(pvs[PVS_DATA_LENGTH + 1]) << 8 |
                             static_cast<ULONG>(pvs[PVS_DATA_LENGTH + 2]) << 16 |
                             static_cast<ULONG>(pvs[PVS_DATA_LENGTH + 3]) << 24;
    if (dataLength > Request.InputLength - PVS_DATA) return refuse();
    // The start block has one byte for the APDU length: a longer APDU would reach the card cut.
    if (dataLength > PIN_APDU_MAX) return refuse();
    if (pvs[PVS_ENTRY_VALIDATION] > ENTRY_VALIDATION_MAX) return refuse();
    reader->EntryValidation = pvs[PVS_ENTRY_VALIDATION];
    reader->PinMinLength = pvs[PVS_MIN_DIGITS];
    reader->PinMaxLength = pvs[PVS_MAX_DIGITS];
    if (reader->PinMaxLength < PIN_MAX_LENGTH_LOWEST ||
        reader->PinMaxLength > PIN_MAX_LENGTH_HIGHEST) {
        return refuse();
    }
    reader->PinOutcome = PIN_OUTCOME_NONE;

    UCHAR block[PSB_HEADER_SIZE + PIN_APDU_MAX];
    block[PSB_TIMER_OUT] = pvs[PVS_TIMER_OUT];
    block[PSB_LANG_ID] = pvs[PVS_LANG_ID];
    block[PSB_LANG_ID + 1] = pvs[PVS_LANG_ID + 1];
    block[PSB_MAX_DIGITS] = pvs[PVS_MAX_DIGITS];
    block[PSB_MSG_INDEX] = pvs[PVS_MSG_INDEX];
    RtlCopyMemory(block + PSB_FIXED, kStartBlockFixed, sizeof(kStartBlockFixed));
    block[PSB_FORMAT_STRING] = pvs[PVS_FORMAT_STRING];
    block[PSB_PIN_BLOCK_STRING] = pvs[PVS_PIN_BLOCK_STRING];
    block[PSB_PIN_LENGTH_FORMAT] = pvs[PVS_PIN_LENGTH_FORMAT];
    block[PSB_APDU_LENGTH] = static_cast<UCHAR>(dataLength);
    RtlCopyMemory(block + PSB_HEADER_SIZE, pvs + PVS_DATA, dataLength);

    const NTSTATUS status = ExchangeReaderCommand(SmartcardExtension, CMD_VERIFY_PIN_START, block,
                                                  PSB_HEADER_SIZE + dataLength, Reply);
    if (Reply->Status == REPLY_STATUS_ERROR) {
        UCHAR word[STATUS_WORD_SIZE];
        const bool sent = ReaderStatusWord(*Reply, 1, word);
        if (sent && word[0] == SW_INVALID_PARAMETER[0] && word[1] == SW_INVALID_PARAMETER[1]) {
            return refuse();
        }
        // The reader refused the start for a reason of its own: the entry has not begun, and
        // nothing is replied.
        *End = NT_SUCCESS(status) ? StartEnd::NotBegun : StartEnd::Failed;
        return status;
    }
    if (Reply->Status == REPLY_STATUS_MUTE) return refuse();
    SetReturned(SmartcardExtension, Request, 0);
    if (!NT_SUCCESS(status)) {
        *End = StartEnd::Failed;
        return status;
    }
    *End = StartEnd::Begun;
    SetPinState(reader, PIN_VERIFY_ENTRY, PIN_EVENT_ACCEPTED);
    return STATUS_SUCCESS;
}

ULONG ReadPnpState(PSMARTCARD_EXTENSION SmartcardExtension) {
    return GetPnpState(DeviceExtensionOf(SmartcardExtension));
}

// Set by the shutdown notice. The link tells only a command that was waiting when the notice
// came, and a direct verification spends part of each poll waiting for nothing.
LONG PinShutdownNoticed = 0;

// A stop, a removal, a query that ends the requests in flight, or the shutdown notice ends a
// direct verification.
bool DeviceEnding(PSMARTCARD_EXTENSION SmartcardExtension) {
    PDEVICE_EXTENSION devExt = DeviceExtensionOf(SmartcardExtension);
    return ReadPnpState(SmartcardExtension) != PNP_STATE_STARTED ||
           ShutdownNoticed(SmartcardExtension) || RequestsEnding(devExt) ||
           BrisvelReadLongAcquire(&PinShutdownNoticed) != 0;
}

// The application cancelled the request (CancelIo, or its thread's exit) or closed its
// handle: IoCancelIrp marks the request cancelled whether or not it has a cancel routine, the
// cleanup marks the handle, and the library keeps the request it is serving in
// OsData->CurrentIrp.
bool RequestCancelled(PSMARTCARD_EXTENSION SmartcardExtension) {
    PIRP irp = SmartcardExtension->OsData->CurrentIrp;
    return irp != nullptr && (BrisvelReadUCharAcquire(&irp->Cancel) != FALSE ||
                              HandleCleanedUp(DeviceExtensionOf(SmartcardExtension), irp));
}

// Whether a key is one the entry takes, so that the reader's inactivity timer restarts with
// it: a digit, a correction or the validation key. No key and codes without a meaning do not.
bool EntryTakes(UCHAR Key) {
    return Key == KEY_DIGIT || Key == KEY_BACKSPACE || Key == KEY_CLEAR || Key == KEY_ENTER;
}

}  // namespace

_Use_decl_annotations_ VOID NotePinEntryShutdown(BOOLEAN Noticed) {
    BrisvelWriteLongRelease(&PinShutdownNoticed, Noticed ? 1 : 0);
}

_Use_decl_annotations_ NTSTATUS VerifyPinStart(PSMARTCARD_EXTENSION SmartcardExtension,
                                               VENDOR_REQUEST& Request) {
    BRISVEL_ASSERT_PASSIVE();
    StartEnd end;
    READER_REPLY reply;
    return StartEntry(SmartcardExtension, Request, &end, &reply);
}

_Use_decl_annotations_ NTSTATUS GetKeyPressed(PSMARTCARD_EXTENSION SmartcardExtension,
                                              VENDOR_REQUEST& Request) {
    BRISVEL_ASSERT_PASSIVE();
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    if (!ReplyFits(Request, 1)) return STATUS_BUFFER_TOO_SMALL;
    if (reader->PinState != PIN_VERIFY_ENTRY) {
        SetReturned(SmartcardExtension, Request, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PausePoll();
    READER_REPLY reply;
    const NTSTATUS status =
        ExchangeReaderCommand(SmartcardExtension, CMD_GET_KEY, nullptr, 0, &reply);
    UCHAR answer = KEY_ENTRY_DONE;
    if (reply.Status == REPLY_STATUS_MUTE) {
        (void)WriteReply(SmartcardExtension, Request, &answer, 1);
        return status;
    }
    if (reply.Status != REPLY_STATUS_KEY) {
        SetReturned(SmartcardExtension, Request, 0);
        SetPinState(reader, PIN_IDLE, PIN_EVENT_POLL_FAILED);
        return STATUS_IO_TIMEOUT;
    }
    // A key reply without its key code reports no key.
    answer = ApplyKey(reader, reply.Length != 0 ? reply.Data[0] : UCHAR{KEY_NONE});
    (void)WriteReply(SmartcardExtension, Request, &answer, 1);
    return status;
}

_Use_decl_annotations_ NTSTATUS PinAbort(PSMARTCARD_EXTENSION SmartcardExtension,
                                         VENDOR_REQUEST& Request) {
    BRISVEL_ASSERT_PASSIVE();
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    ResetEntryFields(reader);
    SetPinState(reader, PIN_IDLE, PIN_EVENT_ABORT);
    READER_REPLY reply;
    const NTSTATUS status =
        ExchangeReaderCommand(SmartcardExtension, CMD_PIN_ABORT, nullptr, 0, &reply);
    if (!NT_SUCCESS(status)) {
        SetReturned(SmartcardExtension, Request, 0);
        return status;
    }
    UCHAR word[STATUS_WORD_SIZE];
    const UCHAR* answer = SW_ABORTED;
    if (reply.Status != REPLY_STATUS_PIN_ABORTED) {
        answer = ReaderStatusWord(reply, 1, word) ? word : SW_NOT_SENT;
    }
    (void)WriteReply(SmartcardExtension, Request, answer, STATUS_WORD_SIZE);
    return status;
}

_Use_decl_annotations_ NTSTATUS VerifyPinFinish(PSMARTCARD_EXTENSION SmartcardExtension,
                                                VENDOR_REQUEST& Request) {
    BRISVEL_ASSERT_PASSIVE();
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    ResetEntryFields(reader);
    if (reader->PinState == PIN_CANCELLED) {
        SetPinState(reader, PIN_IDLE, PIN_EVENT_FINISH);
        return WriteReply(SmartcardExtension, Request, SW_CANCELLED, STATUS_WORD_SIZE);
    }
    // An outcome answers every finish until the next start: the reader's entry is aborted each
    // time, so that its digits are wiped whatever happened in between.
    if ((reader->PinOutcome & (PIN_OUTCOME_TIMEOUT | PIN_OUTCOME_TOO_SHORT)) != 0) {
        const UCHAR* answer =
            (reader->PinOutcome & PIN_OUTCOME_TIMEOUT) != 0 ? SW_TIMED_OUT : SW_TOO_SHORT;
        (void)PinAbort(SmartcardExtension, Request);
        SetPinState(reader, PIN_IDLE, PIN_EVENT_FINISH);
        return WriteReply(SmartcardExtension, Request, answer, STATUS_WORD_SIZE);
    }
    if (reader->PinState != PIN_VERIFY_ENTRY && reader->PinState != PIN_VERIFY_DONE) {
        SetReturned(SmartcardExtension, Request, 0);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    READER_REPLY reply;
    const NTSTATUS status =
        ExchangeReaderCommand(SmartcardExtension, CMD_VERIFY_PIN_FINISH, nullptr, 0, &reply);
    SetPinState(reader, PIN_IDLE, PIN_EVENT_FINISH);
    reader->PinOutcome = PIN_OUTCOME_NONE;
    if (!NT_SUCCESS(status)) {
        SetReturned(SmartcardExtension, Request, 0);
        return status;
    }
    UCHAR word[STATUS_WORD_SIZE];
    const UCHAR* answer = SW_INVALID_PARAMETER;
    if (reply.Status != REPLY_STATUS_MUTE) {
        const ULONG offset = reply.Status == REPLY_STATUS_ERROR ? 1 : 0;
        answer = ReaderStatusWord(reply, offset, word) ? word : SW_NOT_SENT;
    }
    (void)WriteReply(SmartcardExtension, Request, answer, STATUS_WORD_SIZE);
    return status;
}

_Use_decl_annotations_ NTSTATUS VerifyPinDirect(PSMARTCARD_EXTENSION SmartcardExtension,
                                                VENDOR_REQUEST& Request) {
    BRISVEL_ASSERT_PASSIVE();
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    // Every answer that ends a direct verification with data is a status word.
    if (!ReplyFits(Request, STATUS_WORD_SIZE)) {
        SetReturned(SmartcardExtension, Request, 0);
        return STATUS_BUFFER_TOO_SMALL;
    }
    const UCHAR timerOut = Request.Input != nullptr && Request.InputLength > PVS_TIMER_OUT
                               ? Request.Input[PVS_TIMER_OUT]
                               : 0;
    reader->PinDigits = 0;
    StartEnd end;
    READER_REPLY reply;
    const NTSTATUS status = StartEntry(SmartcardExtension, Request, &end, &reply);
    if (end == StartEnd::Refused) {
        return WriteReply(SmartcardExtension, Request, SW_INVALID_PARAMETER, STATUS_WORD_SIZE);
    }
    if (end == StartEnd::NotBegun) {
        // The reader's own status word, or 6B 80 when it sent none in full; never the stale
        // content of the caller's buffer.
        UCHAR word[STATUS_WORD_SIZE];
        const UCHAR* answer = ReaderStatusWord(reply, 1, word) ? word : SW_INVALID_PARAMETER;
        return WriteReply(SmartcardExtension, Request, answer, STATUS_WORD_SIZE);
    }
    if (end == StartEnd::Failed) {
        SetPinState(reader, PIN_IDLE, PIN_EVENT_ENDED);
        return status;
    }

    const ULONGLONG window =
        ((timerOut != 0 ? timerOut : PIN_READER_DEFAULT_TIMER_S) + PIN_DIRECT_MARGIN_S) *
        TICKS_PER_SECOND;
    const ULONGLONG begun = KeQueryInterruptTime();
    const ULONGLONG cap = begun + window + PIN_DIRECT_CAP_S * TICKS_PER_SECOND;
    ULONGLONG deadline = begun + window;
    bool cancelled = false;
    for (;;) {
        if (DeviceEnding(SmartcardExtension)) break;
        if (RequestCancelled(SmartcardExtension)) {
            cancelled = true;
            break;
        }
        PausePoll();
        // Only the reply status tells how the poll went: a failed exchange leaves it 0.
        (void)ExchangeReaderCommand(SmartcardExtension, CMD_GET_KEY, nullptr, 0, &reply);
        if (DeviceEnding(SmartcardExtension)) break;
        // A cancel that came while the poll waited for the reader ended the poll too.
        if (RequestCancelled(SmartcardExtension)) {
            cancelled = true;
            break;
        }
        if (GetCardState(SmartcardExtension) != SCARD_SPECIFIC) {
            return WriteReply(SmartcardExtension, Request, SW_INVALID_PARAMETER, STATUS_WORD_SIZE);
        }
        if (reply.Status != REPLY_STATUS_KEY) {
            SetReturned(SmartcardExtension, Request, 0);
            SetPinState(reader, PIN_IDLE, PIN_EVENT_POLL_FAILED);
            return STATUS_IO_TIMEOUT;
        }
        const UCHAR key = reply.Length != 0 ? reply.Data[0] : UCHAR{KEY_NONE};
        (void)ApplyKey(reader, key);
        if (reader->PinState != PIN_VERIFY_ENTRY) {
            return VerifyPinFinish(SmartcardExtension, Request);
        }
        // The reader's timer restarts with every key the entry takes, and so does the window;
        // the cap does not move.
        const ULONGLONG now = KeQueryInterruptTime();
        if (EntryTakes(key)) deadline = now + window;
        if (now >= deadline || now >= cap) {
            (void)PinAbort(SmartcardExtension, Request);
            SetPinState(reader, PIN_IDLE, PIN_EVENT_ENDED);
            return WriteReply(SmartcardExtension, Request, SW_TIMED_OUT, STATUS_WORD_SIZE);
        }
    }
    // Cancel, stop, removal or the shutdown notice: the entry is dropped, and aborted on a
    // reader that is still there, so that it wipes the digits.
    const ULONG pnpState = ReadPnpState(SmartcardExtension);
    if (pnpState != PNP_STATE_REMOVED && pnpState != PNP_STATE_SURPRISE_REMOVED) {
        (void)PinAbort(SmartcardExtension, Request);
    }
    UNREFERENCED_PARAMETER(cancelled);
    ResetEntryFields(reader);
    SetPinState(reader, PIN_IDLE, PIN_EVENT_ENDED);
    SetReturned(SmartcardExtension, Request, 0);
    return STATUS_CANCELLED;
}

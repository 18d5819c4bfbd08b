// PIN pad and vendor services: the vendor requests, feature discovery, PIN properties and the
// PIN entry procedure. Everything the other subsystems may call of it is declared here.
#pragma once

#include "../control_codes.h"
#include "../seam.h"

// The range that a PIN_VERIFY_STRUCTURE's maximum number of digits must lie in for a start to
// go ahead; a structure outside it is refused before the reader sees it.
constexpr UCHAR PIN_MAX_LENGTH_LOWEST = 4;
constexpr UCHAR PIN_MAX_LENGTH_HIGHEST = 16;

// PinState values. A device starts in PIN_CANCELLED.
enum : UCHAR {
    PIN_CANCELLED = 0,
    PIN_IDLE = 1,
    PIN_VERIFY_ENTRY = 2,
    PIN_VERIFY_DONE = 8,
};

// PinOutcome values: how an entry that the reader's timer ended is to be finished.
enum : UCHAR {
    PIN_OUTCOME_NONE = 0,
    PIN_OUTCOME_TIMEOUT = 1,
    PIN_OUTCOME_TOO_SHORT = 2,
};

// READER_EXTENSION.PinHistory keeps the last PIN_HISTORY_DEPTH state changes, one byte each,
// the newest in the low byte: the event (PIN_EVENT_*) in the low nibble, the state it led to in
// the high nibble. A zero byte is an empty slot.
constexpr ULONG PIN_HISTORY_DEPTH = 8;
enum : UCHAR {
    PIN_EVENT_START = 1,      // a start reset the entry
    PIN_EVENT_ACCEPTED = 2,   // the reader began the entry
    PIN_EVENT_KEY_DIGIT = 3,  // the key events of a poll, by the transition they took
    PIN_EVENT_KEY_ERASE = 4,  // backspace or clear
    PIN_EVENT_KEY_ENTER = 5,
    PIN_EVENT_KEY_TIMEOUT = 6,
    PIN_EVENT_KEY_CANCEL = 7,
    PIN_EVENT_KEY_DONE = 8,      // KEY_ENTRY_DONE
    PIN_EVENT_KEY_OTHER = 9,     // any other code, no key among them
    PIN_EVENT_POLL_FAILED = 10,  // the entry was dropped
    PIN_EVENT_FINISH = 11,
    PIN_EVENT_ABORT = 12,
    PIN_EVENT_ENDED = 13,  // a direct verification ended the entry (bound, system)
};

// The system's shutdown notice (TRUE, from DispatchShutdown) or a new driver load (FALSE, from
// DriverEntry). Once noticed, a direct verification in progress on any device ends at its next
// poll, whether or not one of its commands was waiting for the reader when the notice came.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID NotePinEntryShutdown(_In_ BOOLEAN Noticed);

// The RDF_IOCTL_VENDOR reader function: every device-control request the smart-card library
// does not serve itself.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    VendorIoctl(_Inout_ PSMARTCARD_EXTENSION SmartcardExtension);

// The reader's control codes, with what the driver does with each: the one table that the
// device-control gate admits from, that VendorIoctl dispatches and sizes by, and that the tool,
// the fuzzers and the tests read. A code is admitted exactly when it has an entry here.
#pragma once

#include "seam.h"

// The control codes VendorIoctl serves besides IOCTL_SMARTCARD_GET_FEATURE_REQUEST (which the
// library's header names): SCARD_CTL_CODE(n) with the reader's own function numbers.
enum : ULONG {
    IOCTL_VENDOR_GET_VERSION = SCARD_CTL_CODE(2049),
    IOCTL_VENDOR_READ = SCARD_CTL_CODE(2079),
    IOCTL_VENDOR_WRITE = SCARD_CTL_CODE(2095),
    IOCTL_VENDOR_SIGNAL = SCARD_CTL_CODE(2111),
    IOCTL_FEATURE_VERIFY_PIN_START = SCARD_CTL_CODE(3500),
    IOCTL_FEATURE_VERIFY_PIN_FINISH = SCARD_CTL_CODE(3501),
    IOCTL_FEATURE_GET_KEY_PRESSED = SCARD_CTL_CODE(3504),
    IOCTL_FEATURE_VERIFY_PIN_DIRECT = SCARD_CTL_CODE(3505),
    IOCTL_FEATURE_ABORT = SCARD_CTL_CODE(3507),
    IOCTL_FEATURE_IFD_PIN_PROPERTIES = SCARD_CTL_CODE(3508),
};

// Who serves an admitted code: the smart-card library itself (through the reader functions it
// calls), or one service of VendorIoctl.
enum CONTROL_SERVICE : UCHAR {
    SERVICE_LIBRARY = 0,
    SERVICE_GET_VERSION,
    SERVICE_VENDOR_READ,
    SERVICE_VENDOR_WRITE,
    SERVICE_VENDOR_SIGNAL,
    SERVICE_FEATURE_LIST,
    SERVICE_PIN_PROPERTIES,
    SERVICE_VERIFY_PIN_START,
    SERVICE_VERIFY_PIN_FINISH,
    SERVICE_GET_KEY_PRESSED,
    SERVICE_VERIFY_PIN_DIRECT,
    SERVICE_PIN_ABORT,
    SERVICE_COUNT,
};

// What VendorIoctl demands of a request's reply buffer before it serves the code.
enum REPLY_RULE : UCHAR {
    REPLY_RULE_NONE = 0,
    // At least ReplyMin bytes; a smaller buffer gets STATUS_BUFFER_TOO_SMALL, nothing changed.
    REPLY_RULE_MIN,
    // At least ReplyMin bytes and a buffer present; failing that, STATUS_BUFFER_TOO_SMALL with
    // the returned count set to 0.
    REPLY_RULE_MIN_CLEARS_COUNT,
};

// A request buffer this long or longer is not served by VendorIoctl: no command is sent.
constexpr ULONG REQUEST_LENGTH_LIMIT = 25603;
// Finish and abort demand this much reply buffer although they write two bytes.
constexpr ULONG PIN_REPLY_BUFFER_MIN = 3;

struct CONTROL_CODE {
    ULONG Code;
    const char* Name;
    CONTROL_SERVICE Service;
    REPLY_RULE ReplyRule;
    ULONG ReplyMin;
    // An oversized request (REQUEST_LENGTH_LIMIT) is refused with STATUS_INVALID_BUFFER_SIZE
    // where success would claim that data was written or an entry was served; the others
    // succeed with nothing returned.
    bool RefusedWhenOversized;
};

// The 19 admitted codes: the smart-card device type (0x31), METHOD_BUFFERED, FILE_ANY_ACCESS.
inline constexpr CONTROL_CODE kControlCodes[] = {
    {IOCTL_SMARTCARD_POWER, "IOCTL_SMARTCARD_POWER", SERVICE_LIBRARY, REPLY_RULE_NONE, 0, false},
    {IOCTL_SMARTCARD_GET_ATTRIBUTE, "IOCTL_SMARTCARD_GET_ATTRIBUTE", SERVICE_LIBRARY,
     REPLY_RULE_NONE, 0, false},
    {IOCTL_SMARTCARD_SET_ATTRIBUTE, "IOCTL_SMARTCARD_SET_ATTRIBUTE", SERVICE_LIBRARY,
     REPLY_RULE_NONE, 0, false},
    {IOCTL_SMARTCARD_TRANSMIT, "IOCTL_SMARTCARD_TRANSMIT", SERVICE_LIBRARY, REPLY_RULE_NONE, 0,
     false},
    {IOCTL_SMARTCARD_IS_PRESENT, "IOCTL_SMARTCARD_IS_PRESENT", SERVICE_LIBRARY, REPLY_RULE_NONE, 0,
     false},
    {IOCTL_SMARTCARD_IS_ABSENT, "IOCTL_SMARTCARD_IS_ABSENT", SERVICE_LIBRARY, REPLY_RULE_NONE, 0,
     false},
    {IOCTL_SMARTCARD_SET_PROTOCOL, "IOCTL_SMARTCARD_SET_PROTOCOL", SERVICE_LIBRARY, REPLY_RULE_NONE,
     0, false},
    {IOCTL_SMARTCARD_GET_STATE, "IOCTL_SMARTCARD_GET_STATE", SERVICE_LIBRARY, REPLY_RULE_NONE, 0,
     false},
    {IOCTL_VENDOR_GET_VERSION, "IOCTL_VENDOR_GET_VERSION", SERVICE_GET_VERSION, REPLY_RULE_NONE, 0,
     false},
    {IOCTL_VENDOR_READ, "IOCTL_VENDOR_READ", SERVICE_VENDOR_READ, REPLY_RULE_NONE, 0, false},
    {IOCTL_VENDOR_WRITE, "IOCTL_VENDOR_WRITE", SERVICE_VENDOR_WRITE, REPLY_RULE_NONE, 0, true},
    {IOCTL_VENDOR_SIGNAL, "IOCTL_VENDOR_SIGNAL", SERVICE_VENDOR_SIGNAL, REPLY_RULE_NONE, 0, false},
    {IOCTL_SMARTCARD_GET_FEATURE_REQUEST, "IOCTL_SMARTCARD_GET_FEATURE_REQUEST",
     SERVICE_FEATURE_LIST, REPLY_RULE_NONE, 0, false},
    {IOCTL_FEATURE_VERIFY_PIN_START, "IOCTL_FEATURE_VERIFY_PIN_START", SERVICE_VERIFY_PIN_START,
     REPLY_RULE_NONE, 0, true},
    {IOCTL_FEATURE_VERIFY_PIN_FINISH, "IOCTL_FEATURE_VERIFY_PIN_FINISH", SERVICE_VERIFY_PIN_FINISH,
     REPLY_RULE_MIN, PIN_REPLY_BUFFER_MIN, true},
    {IOCTL_FEATURE_GET_KEY_PRESSED, "IOCTL_FEATURE_GET_KEY_PRESSED", SERVICE_GET_KEY_PRESSED,
     REPLY_RULE_NONE, 0, true},
    {IOCTL_FEATURE_VERIFY_PIN_DIRECT, "IOCTL_FEATURE_VERIFY_PIN_DIRECT", SERVICE_VERIFY_PIN_DIRECT,
     REPLY_RULE_NONE, 0, true},
    {IOCTL_FEATURE_ABORT, "IOCTL_FEATURE_ABORT", SERVICE_PIN_ABORT, REPLY_RULE_MIN_CLEARS_COUNT,
     PIN_REPLY_BUFFER_MIN, true},
    {IOCTL_FEATURE_IFD_PIN_PROPERTIES, "IOCTL_FEATURE_IFD_PIN_PROPERTIES", SERVICE_PIN_PROPERTIES,
     REPLY_RULE_NONE, 0, false},
};
inline constexpr ULONG CONTROL_CODE_COUNT = sizeof(kControlCodes) / sizeof(kControlCodes[0]);
static_assert(CONTROL_CODE_COUNT == 19, "the gate admits 19 control codes");

// The entry of an admitted code, or null.
constexpr const CONTROL_CODE* FindControlCode(ULONG Code) {
    for (const CONTROL_CODE& entry : kControlCodes) {
        if (entry.Code == Code) return &entry;
    }
    return nullptr;
}

// The control codes an application sends to the reader, besides the smart-card library's own
// (smclib.h): the reader's vendor requests and the PC/SC part 10 features, with their names.
#pragma once

#include <cstdint>
#include <string>

#include "control_codes.h"
#include "emu/ntkernel.h"
#include "smclib.h"

namespace brisvel {

// The driver's own table of the codes it admits (control_codes.h), under the tool's namespace.
using ::IOCTL_FEATURE_ABORT;
using ::IOCTL_FEATURE_GET_KEY_PRESSED;
using ::IOCTL_FEATURE_IFD_PIN_PROPERTIES;
using ::IOCTL_FEATURE_VERIFY_PIN_DIRECT;
using ::IOCTL_FEATURE_VERIFY_PIN_FINISH;
using ::IOCTL_FEATURE_VERIFY_PIN_START;
using ::IOCTL_VENDOR_GET_VERSION;
using ::IOCTL_VENDOR_READ;
using ::IOCTL_VENDOR_SIGNAL;
using ::IOCTL_VENDOR_WRITE;

// PC/SC part 10 feature tags (the TLV list of IOCTL_SMARTCARD_GET_FEATURE_REQUEST).
inline constexpr uint8_t FEATURE_VERIFY_PIN_START = 0x01;
inline constexpr uint8_t FEATURE_VERIFY_PIN_FINISH = 0x02;
inline constexpr uint8_t FEATURE_GET_KEY_PRESSED = 0x05;
inline constexpr uint8_t FEATURE_VERIFY_PIN_DIRECT = 0x06;
inline constexpr uint8_t FEATURE_IFD_PIN_PROPERTIES = 0x0A;
inline constexpr uint8_t FEATURE_ABORT = 0x0B;

// "IOCTL_SMARTCARD_POWER", or the code in hex for one the tool does not know.
std::string ControlCodeName(ULONG code);
// "FEATURE_VERIFY_PIN_DIRECT", or the tag in hex.
std::string FeatureName(uint8_t tag);

// Key codes of a key poll (IOCTL_FEATURE_GET_KEY_PRESSED).
inline constexpr uint8_t KEY_BACKSPACE = 0x08;
inline constexpr uint8_t KEY_CLEAR = 0x0A;
inline constexpr uint8_t KEY_ENTER = 0x0D;
inline constexpr uint8_t KEY_TIMEOUT = 0x0E;
inline constexpr uint8_t KEY_CANCEL = 0x1B;
inline constexpr uint8_t KEY_DIGIT = 0x2B;
inline constexpr uint8_t KEY_ENTRY_DONE = 0x40;
// The one-byte answer of a refused PIN verification start.
inline constexpr uint8_t START_REJECTED = 0x57;

}  // namespace brisvel

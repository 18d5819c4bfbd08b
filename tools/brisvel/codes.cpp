/*
 * Gives printable names for smart-card control codes and PIN pad feature tags by searching small
 * constant tables. A value that no table holds still yields text, its number in hex, so callers
 * need no error path.
 */
#include "codes.hpp"

#include <fmt/format.h>

namespace brisvel {

namespace {

// The names are string literals, so the pointers stay valid for the whole run.
struct NamedCode {
    ULONG code;
    const char* name;
};

// The library's codes that the driver does not admit; the admitted ones are named by the
// driver's table.
constexpr NamedCode kOtherCodes[] = {
    {IOCTL_SMARTCARD_CONFISCATE, "IOCTL_SMARTCARD_CONFISCATE"},
    {IOCTL_SMARTCARD_EJECT, "IOCTL_SMARTCARD_EJECT"},
    {IOCTL_SMARTCARD_SWALLOW, "IOCTL_SMARTCARD_SWALLOW"},
    {IOCTL_SMARTCARD_GET_LAST_ERROR, "IOCTL_SMARTCARD_GET_LAST_ERROR"},
};

struct NamedFeature {
    uint8_t tag;
    const char* name;
};

// Every tag PC/SC part 10 defines up to the ones this reader offers.
constexpr NamedFeature kFeatures[] = {
    {0x01, "FEATURE_VERIFY_PIN_START"},
    {0x02, "FEATURE_VERIFY_PIN_FINISH"},
    {0x03, "FEATURE_MODIFY_PIN_START"},
    {0x04, "FEATURE_MODIFY_PIN_FINISH"},
    {0x05, "FEATURE_GET_KEY_PRESSED"},
    {0x06, "FEATURE_VERIFY_PIN_DIRECT"},
    {0x07, "FEATURE_MODIFY_PIN_DIRECT"},
    {0x08, "FEATURE_MCT_READER_DIRECT"},
    {0x09, "FEATURE_MCT_UNIVERSAL"},
    {0x0A, "FEATURE_IFD_PIN_PROPERTIES"},
    {0x0B, "FEATURE_ABORT"},
    {0x0C, "FEATURE_SET_SPE_MESSAGE"},
    {0x0D, "FEATURE_VERIFY_PIN_DIRECT_APP_ID"},
    {0x0E, "FEATURE_MODIFY_PIN_DIRECT_APP_ID"},
    {0x0F, "FEATURE_WRITE_DISPLAY"},
    {0x10, "FEATURE_GET_KEY"},
    {0x11, "FEATURE_IFD_DISPLAY_PROPERTIES"},
    {0x12, "FEATURE_GET_TLV_PROPERTIES"},
    {0x13, "FEATURE_CCID_ESC_COMMAND"},
};

}  // namespace

// The driver's table is asked first, so an admitted code carries the driver's own name for it and
// needs no entry here. The fallback pads to eight digits: 0x1234 reads "control code 0x00001234".
std::string ControlCodeName(ULONG code) {
    if (const CONTROL_CODE* admitted = FindControlCode(code)) return admitted->Name;
    for (const NamedCode& c : kOtherCodes) {
        if (c.code == code) return c.name;
    }
    return fmt::format("control code 0x{:08X}", code);
}

// Tag 0x05 gives "FEATURE_GET_KEY_PRESSED"; 0x14, just past the table, gives "feature 0x14".
std::string FeatureName(uint8_t tag) {
    for (const NamedFeature& f : kFeatures) {
        if (f.tag == tag) return f.name;
    }
    return fmt::format("feature 0x{:02X}", tag);
}

}  // namespace brisvel

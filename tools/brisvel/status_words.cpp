#include "status_words.hpp"

#include <fmt/format.h>

namespace brisvel {

namespace {

struct Exact {
    uint16_t sw;
    const char* meaning;
};

// ISO/IEC 7816-4, section 5.1.3 (tables 5 and 6).
constexpr Exact kCardWords[] = {
    {0x9000, "normal processing"},
    {0x6200, "warning, state unchanged: no information given"},
    {0x6281, "warning: part of the returned data may be corrupted"},
    {0x6282, "warning: end of file or record reached before reading Ne bytes"},
    {0x6283, "warning: selected file deactivated"},
    {0x6284, "warning: file control information not formatted"},
    {0x6285, "warning: selected file in termination state"},
    {0x6286, "warning: no input data available from a sensor on the card"},
    {0x6300, "warning, state changed: no information given"},
    {0x6381, "warning: file filled up by the last write"},
    {0x6400, "execution error, state unchanged"},
    {0x6401, "execution error: immediate response required by the card"},
    {0x6500, "execution error, state changed: no information given"},
    {0x6581, "execution error: memory failure"},
    {0x6600, "security-related issue"},
    {0x6700, "wrong length"},
    {0x6800, "functions in CLA not supported"},
    {0x6881, "logical channel not supported"},
    {0x6882, "secure messaging not supported"},
    {0x6883, "last command of the chain expected"},
    {0x6884, "command chaining not supported"},
    {0x6900, "command not allowed"},
    {0x6981, "command incompatible with file structure"},
    {0x6982, "security status not satisfied"},
    {0x6983, "authentication method blocked"},
    {0x6984, "reference data not usable"},
    {0x6985, "conditions of use not satisfied"},
    {0x6986, "command not allowed (no current EF)"},
    {0x6987, "expected secure messaging data objects missing"},
    {0x6988, "incorrect secure messaging data objects"},
    {0x6A00, "wrong parameters P1-P2"},
    {0x6A80, "incorrect parameters in the command data field"},
    {0x6A81, "function not supported"},
    {0x6A82, "file or application not found"},
    {0x6A83, "record not found"},
    {0x6A84, "not enough memory space in the file"},
    {0x6A85, "Nc inconsistent with TLV structure"},
    {0x6A86, "incorrect parameters P1-P2"},
    {0x6A87, "Nc inconsistent with parameters P1-P2"},
    {0x6A88, "referenced data or reference data not found"},
    {0x6A89, "file already exists"},
    {0x6A8A, "DF name already exists"},
    {0x6B00, "wrong parameters P1-P2"},
    {0x6D00, "instruction code not supported or invalid"},
    {0x6E00, "class not supported"},
    {0x6F00, "no precise diagnosis"},
};

// PC/SC part 10: the answers of a PIN verification on the reader's pad, and the driver's
// answer to an abort that the reader acknowledged.
constexpr Exact kPinWords[] = {
    {0x6400, "PIN entry timed out"},
    {0x6401, "PIN entry cancelled with the cancel key"},
    {0x6402, "the new PIN values do not match"},
    {0x6403, "PIN too short or too long"},
    {0x6480, "PIN entry aborted"},
    {0x6B80, "invalid parameter in the PIN verification structure"},
};

const char* Find(const Exact* begin, const Exact* end, uint16_t sw) {
    for (const Exact* e = begin; e != end; ++e) {
        if (e->sw == sw) return e->meaning;
    }
    return nullptr;
}

// The meaning of SW1 alone, for values without an exact entry (section 5.1.3, table 5).
std::string Group(uint8_t sw1, uint8_t sw2) {
    switch (sw1) {
        case 0x62:
            return fmt::format("warning, state unchanged ({:02X}{:02X})", sw1, sw2);
        case 0x63:
            return fmt::format("warning, state changed ({:02X}{:02X})", sw1, sw2);
        case 0x64:
            if (sw2 >= 0x02 && sw2 <= 0x80) return "execution error: triggering by the card";
            return "execution error, state unchanged";
        case 0x65:
            return "execution error, state changed";
        case 0x66:
            return "security-related issue";
        case 0x67:
            return "wrong length";
        case 0x68:
            return "functions in CLA not supported";
        case 0x69:
            return "command not allowed";
        case 0x6A:
            return "wrong parameters P1-P2";
        case 0x6B:
            return "wrong parameters P1-P2";
        case 0x6D:
            return "instruction code not supported or invalid";
        case 0x6E:
            return "class not supported";
        case 0x6F:
            return "no precise diagnosis";
        default:
            if ((sw1 & 0xF0) == 0x90) return "proprietary status";
            return "unknown status word";
    }
}

}  // namespace

std::string StatusWordMeaning(uint8_t sw1, uint8_t sw2, SwContext context) {
    const uint16_t sw = static_cast<uint16_t>(sw1 << 8 | sw2);
    if (context == SwContext::PinEntry) {
        if (const char* m = Find(std::begin(kPinWords), std::end(kPinWords), sw)) return m;
    }
    if (const char* m = Find(std::begin(kCardWords), std::end(kCardWords), sw)) return m;
    if (sw1 == 0x61)
        return fmt::format("normal processing: {} response bytes still available",
                           sw2 == 0 ? 256 : sw2);
    if (sw1 == 0x6C) return fmt::format("wrong Le field: {} bytes available", sw2 == 0 ? 256 : sw2);
    if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0) {
        return fmt::format("warning, state changed: counter {} (after VERIFY: tries left)",
                           sw2 & 0x0F);
    }
    return Group(sw1, sw2);
}

}  // namespace brisvel

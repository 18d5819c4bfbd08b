/*
 * Maps control codes between pcsc-lite's numbering and the Windows one by moving the function
 * number between its two positions, and refuses codes the other form cannot carry. The two
 * single-code functions undo each other. The feature-list function applies the
 * Windows-to-pcsc-lite direction to the codes stored inside a reply.
 */
#include "codes.hpp"

namespace bridge {

namespace {
constexpr uint32_t kFunctionShift = 2;
// Device type 0x31, access and method 0: the bits that must match for a Windows code.
constexpr uint32_t kWindowsFixedMask = 0xFFFFC003;
constexpr size_t kFeatureEntry = 6;
}  // namespace

std::optional<uint32_t> ToWindowsCode(uint32_t pcscCode) {
    if (pcscCode < kPcscCtlBase) return std::nullopt;
    const uint32_t function = pcscCode - kPcscCtlBase;
    // The bound keeps the shifted number clear of the access bits above it: 0x42000D48 has
    // function 0xD48 and becomes 0x00313520.
    if (function > kMaxFunction) return std::nullopt;
    return kWindowsCtlBase + (function << kFunctionShift);
}

std::optional<uint32_t> ToPcscCode(uint32_t windowsCode) {
    if ((windowsCode & kWindowsFixedMask) != kWindowsCtlBase) return std::nullopt;
    return kPcscCtlBase + ((windowsCode >> kFunctionShift) & kMaxFunction);
}

bool TranslateFeatureList(std::span<uint8_t> list) {
    // An empty list passes and yields true. The first loop only checks, so a bad entry near the
    // end is found before any byte is overwritten.
    if (list.size() % kFeatureEntry != 0) return false;
    for (size_t i = 0; i < list.size(); i += kFeatureEntry) {
        if (list[i + 1] != 4) return false;
        const uint32_t code = static_cast<uint32_t>(list[i + 2]) << 24 |
                              static_cast<uint32_t>(list[i + 3]) << 16 |
                              static_cast<uint32_t>(list[i + 4]) << 8 | list[i + 5];
        if (!ToPcscCode(code)) return false;
    }
    for (size_t i = 0; i < list.size(); i += kFeatureEntry) {
        const uint32_t code = static_cast<uint32_t>(list[i + 2]) << 24 |
                              static_cast<uint32_t>(list[i + 3]) << 16 |
                              static_cast<uint32_t>(list[i + 4]) << 8 | list[i + 5];
        const uint32_t pcsc = *ToPcscCode(code);
        list[i + 2] = static_cast<uint8_t>(pcsc >> 24);
        list[i + 3] = static_cast<uint8_t>(pcsc >> 16);
        list[i + 4] = static_cast<uint8_t>(pcsc >> 8);
        list[i + 5] = static_cast<uint8_t>(pcsc);
    }
    return true;
}

}  // namespace bridge

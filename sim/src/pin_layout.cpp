#include "pin_layout.hpp"

namespace sim::pin {

namespace {

constexpr size_t kHeaderBytes = 5;  // CLA INS P1 P2 Lc

void WriteBits(std::vector<uint8_t>& apdu, size_t bit, uint32_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        const size_t at = kHeaderBytes * 8 + bit + i;
        const uint8_t mask = uint8_t(0x80 >> (at % 8));
        if ((value >> (width - 1 - i)) & 1) {
            apdu[at / 8] |= mask;
        } else {
            apdu[at / 8] &= uint8_t(~mask);
        }
    }
}

}  // namespace

Layout Decode(uint8_t formatString, uint8_t blockString, uint8_t lengthFormat) {
    Layout layout;
    const uint8_t type = formatString & 0x03;  // 0 binary, 1 BCD, 2 ASCII
    if (type == 3) return layout;
    const size_t unit = (formatString & 0x80) ? 8 : 1;
    layout.pinBit = size_t((formatString >> 3) & 0x0F) * unit;
    layout.rightJustified = (formatString & 0x04) != 0;
    layout.digitBits = type == 1 ? 4 : 8;
    layout.ascii = type == 2;
    layout.blockBits = size_t(blockString & 0x0F) * 8;
    layout.lengthBits = blockString >> 4;
    const size_t lengthUnit = (lengthFormat & 0x10) ? 8 : 1;
    layout.lengthBit = size_t(lengthFormat & 0x0F) * lengthUnit;
    layout.valid = true;
    return layout;
}

bool Fits(const Layout& layout, size_t apduLength, size_t digits) {
    if (!layout.valid || apduLength < kHeaderBytes) return false;
    const size_t dataBits = (apduLength - kHeaderBytes) * 8;
    const size_t pinBits = digits * layout.digitBits;
    const size_t region = layout.blockBits != 0 ? layout.blockBits : pinBits;
    if (pinBits > region || layout.pinBit + region > dataBits) return false;
    if (layout.lengthBits != 0 && layout.lengthBit + layout.lengthBits > dataBits) return false;
    return true;
}

bool Place(const Layout& layout, std::vector<uint8_t>& apdu, std::span<const uint8_t> digits) {
    if (!Fits(layout, apdu.size(), digits.size())) return false;
    if (layout.lengthBits != 0 && digits.size() >= (size_t(1) << layout.lengthBits)) {
        return false;
    }
    const size_t pinBits = digits.size() * layout.digitBits;
    const size_t region = layout.blockBits != 0 ? layout.blockBits : pinBits;
    const size_t first = layout.rightJustified ? layout.pinBit + region - pinBits : layout.pinBit;
    for (size_t i = 0; i < digits.size(); ++i) {
        const uint32_t value = layout.ascii ? uint32_t('0' + digits[i]) : digits[i];
        WriteBits(apdu, first + i * layout.digitBits, value, layout.digitBits);
    }
    if (layout.lengthBits != 0) {
        WriteBits(apdu, layout.lengthBit, uint32_t(digits.size()), layout.lengthBits);
    }
    return true;
}

}  // namespace sim::pin

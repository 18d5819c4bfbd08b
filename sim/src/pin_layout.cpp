#include "pin_layout.hpp"

#include <algorithm>

namespace sim::pin {

namespace {

constexpr size_t kHeaderBytes = 5;  // CLA INS P1 P2 Lc
constexpr size_t kLcByte = 4;
constexpr size_t kDataFieldMax = 255;  // the largest Lc of a short APDU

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

// The largest count a length field of `bits` bits can hold.
size_t LengthFieldMax(size_t bits) {
    return bits >= 16 ? size_t(0xFFFF) : (size_t(1) << bits) - 1;
}

uint32_t DigitValue(const Layout& layout, uint8_t digit) {
    return layout.ascii ? uint32_t('0' + digit) : digit;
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

size_t Capacity(const Layout& layout, std::span<const uint8_t> apdu) {
    if (!layout.valid || apdu.size() < kHeaderBytes) return 0;
    const size_t dataBits = (apdu.size() - kHeaderBytes) * 8;
    size_t digits = 0;
    if (layout.blockBits != 0) {
        if (layout.pinBit + layout.blockBits > dataBits) return 0;
        if (layout.lengthBits != 0 && layout.lengthBit + layout.lengthBits > dataBits) return 0;
        digits = layout.blockBits / layout.digitBits;
    } else {
        // The data field is rebuilt from the PIN's position on: what comes before it, the
        // length field included, must be the template's own.
        if (layout.pinBit > dataBits) return 0;
        if (layout.lengthBits != 0 && layout.lengthBit + layout.lengthBits > layout.pinBit) {
            return 0;
        }
        digits = (kDataFieldMax * 8 - layout.pinBit) / layout.digitBits;
    }
    if (layout.lengthBits != 0) digits = std::min(digits, LengthFieldMax(layout.lengthBits));
    return std::min(digits, kPadMaxDigits);
}

bool Place(const Layout& layout, std::vector<uint8_t>& apdu, std::span<const uint8_t> digits) {
    if (digits.size() > Capacity(layout, apdu)) return false;
    const size_t pinBits = digits.size() * layout.digitBits;
    std::vector<uint8_t> out;
    size_t first = layout.pinBit;
    if (layout.blockBits != 0) {
        out = apdu;
        if (layout.rightJustified) first = layout.pinBit + layout.blockBits - pinBits;
    } else {
        // The data field ends with the PIN; a last byte the digits do not fill is padded with
        // ones (the filler nibble F after an odd number of BCD digits).
        const size_t endBit = layout.pinBit + pinBits;
        const size_t dataBytes = (endBit + 7) / 8;
        const size_t kept = std::min(apdu.size() - kHeaderBytes, dataBytes);
        out.assign(apdu.begin(), apdu.begin() + long(kHeaderBytes + kept));
        out.resize(kHeaderBytes + dataBytes, 0xFF);
        WriteBits(out, endBit, 0xFF, dataBytes * 8 - endBit);
        out[kLcByte] = uint8_t(dataBytes);
    }
    for (size_t i = 0; i < digits.size(); ++i) {
        WriteBits(out, first + i * layout.digitBits, DigitValue(layout, digits[i]),
                  layout.digitBits);
    }
    if (layout.lengthBits != 0) {
        WriteBits(out, layout.lengthBit, uint32_t(digits.size()), layout.lengthBits);
    }
    apdu.swap(out);
    return true;
}

}  // namespace sim::pin

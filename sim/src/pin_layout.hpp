// Where a PIN goes in a verify APDU, from the three formatting bytes of a PIN verification
// block (bmFormatString, bmPINBlockString, bmPINLengthFormat). Positions count from the first
// byte of the APDU's data field, the byte after Lc.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sim::pin {

struct Layout {
    bool valid = false;
    size_t pinBit = 0;     // first bit of the PIN block
    size_t blockBits = 0;  // 0: the block is just the digits
    size_t digitBits = 8;  // 4 for BCD
    bool ascii = false;
    bool rightJustified = false;
    size_t lengthBit = 0;
    size_t lengthBits = 0;  // 0: no length field
};

Layout Decode(uint8_t formatString, uint8_t blockString, uint8_t lengthFormat);

// Whether `digits` digits and the length field fit the data field of `apdu` (header and Lc
// being its first 5 bytes).
bool Fits(const Layout& layout, size_t apduLength, size_t digits);

// Writes the digits (0 to 9 each) and their count into `apdu`; bits the layout does not cover
// keep the template's values. False, with `apdu` unchanged, when they do not fit.
bool Place(const Layout& layout, std::vector<uint8_t>& apdu, std::span<const uint8_t> digits);

}  // namespace sim::pin

// Where a PIN goes in a verify APDU, from the three formatting bytes of a PIN verification
// block (bmFormatString, bmPINBlockString, bmPINLengthFormat), as PC/SC Part 10 (v2.02.09)
// lays them out for VERIFY_PIN_DIRECT and MODIFY_PIN_DIRECT:
// - bmFormatString: bit 7 the unit of the PIN's position (0 bits, 1 bytes), bits 6-3 that
//   position, bit 2 the justification (0 left, 1 right), bits 1-0 the format (00 binary, one
//   byte per digit holding 0 to 9; 01 BCD, a nibble per digit; 10 ASCII, '0' to '9');
// - bmPINBlockString: bits 7-4 the size in bits of the PIN length field (0: none), bits 3-0
//   the size in bytes of the PIN block. A block of 0 bytes is a variable-length PIN: the data
//   field ends with the digits and Lc is set to the data field's new length (a BCD PIN of an
//   odd number of digits ends with the filler nibble F);
// - bmPINLengthFormat: bit 4 the unit of the length field's position (0 bits, 1 bytes), bits
//   3-0 that position; the field holds the number of digits entered.
// Positions count from the first byte of the APDU's data field, the byte after Lc; every byte
// of the template after Lc is taken as its data field.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace sim::pin {

// The most digits the reader's pad takes in one entry.
inline constexpr size_t kPadMaxDigits = 16;

struct Layout {
    bool valid = false;
    size_t pinBit = 0;     // first bit of the PIN block
    size_t blockBits = 0;  // 0: a variable-length PIN, the block is just the digits
    size_t digitBits = 8;  // 4 for BCD
    bool ascii = false;
    bool rightJustified = false;
    size_t lengthBit = 0;
    size_t lengthBits = 0;  // 0: no length field
};

Layout Decode(uint8_t formatString, uint8_t blockString, uint8_t lengthFormat);

// The most digits that `apdu` (the template: header, Lc, then its data field) can take by the
// layout, at most kPadMaxDigits; 0 when the layout cannot work with this template at all (an
// unknown format, a block or length field that reaches past the data field, a variable-length
// PIN whose position or length field lies past the template's data or overlaps the PIN, a
// template shorter than header and Lc).
size_t Capacity(const Layout& layout, std::span<const uint8_t> apdu);

// Writes the digits (0 to 9 each) and their count into `apdu`; bits the layout does not cover
// keep the template's values. A variable-length PIN rewrites the data field from the PIN's
// position on and sets Lc. False, with `apdu` unchanged, when more digits are given than
// Capacity allows.
bool Place(const Layout& layout, std::vector<uint8_t>& apdu, std::span<const uint8_t> digits);

}  // namespace sim::pin

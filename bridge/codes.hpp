// Control codes as the two PC/SC stacks number them. An application on this host sends
// pcsc-lite's SCARD_CTL_CODE(n) = 0x42000000 + n; the driver serves the Windows form
// CTL_CODE(FILE_DEVICE_SMARTCARD, n, METHOD_BUFFERED, FILE_ANY_ACCESS) = 0x310000 + 4n. The
// bridge translates each request's code on the way in, and the codes a feature list carries
// on the way out, so a client calls exactly the codes it read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace bridge {

inline constexpr uint32_t kPcscCtlBase = 0x42000000;
inline constexpr uint32_t kWindowsCtlBase = 0x00310000;
// The function field of a Windows control code has 12 bits.
inline constexpr uint32_t kMaxFunction = 0x0FFF;

// pcsc-lite's code as the driver's; nothing for a code outside SCARD_CTL_CODE's range or a
// function number the Windows form cannot carry.
std::optional<uint32_t> ToWindowsCode(uint32_t pcscCode);
// The driver's code as pcsc-lite's; nothing for a code that is not a buffered smart-card
// control code with any access.
std::optional<uint32_t> ToPcscCode(uint32_t windowsCode);

// Rewrites, in place, the 4-byte big-endian control code of every entry of a feature list
// (tag, length 4, code). False, with the list untouched, when the list is malformed or an
// entry's code has no pcsc-lite form.
bool TranslateFeatureList(std::span<uint8_t> list);

}  // namespace bridge

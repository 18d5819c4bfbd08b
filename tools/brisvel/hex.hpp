// Hexadecimal byte strings as a person types them on the command line and in scripts: pairs
// of hex digits, optionally separated by blanks or colons ("00 A4 04 00", "00:a4:04:00",
// "00A40400").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisvel {

struct HexError {
    std::string message;  // what is wrong, naming the offending character or count
};

// The bytes of `text`, or why it is no byte string. An empty string (or one of separators
// only) is an error: there is nothing to send.
std::optional<std::vector<uint8_t>> ParseHex(std::string_view text, HexError* error = nullptr);

// "3B 02 14 50": upper-case pairs separated by one blank.
std::string FormatHex(std::span<const uint8_t> bytes);

// The printable ASCII characters of `bytes`, with '.' for the others.
std::string Printable(std::span<const uint8_t> bytes);

}  // namespace brisvel

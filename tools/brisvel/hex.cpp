#include "hex.hpp"

#include <fmt/format.h>

namespace brisvel {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSeparator(char c) {
    return c == ' ' || c == '\t' || c == ':';
}

}  // namespace

std::optional<std::vector<uint8_t>> ParseHex(std::string_view text, HexError* error) {
    auto fail = [error](std::string message) -> std::optional<std::vector<uint8_t>> {
        if (error != nullptr) error->message = std::move(message);
        return std::nullopt;
    };
    std::vector<uint8_t> bytes;
    int high = -1;  // the first digit of a pair, while its second is awaited
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (IsSeparator(c)) {
            // A separator between the two digits of a pair would make "0 A" mean 0x0A.
            if (high >= 0)
                return fail(fmt::format("a separator splits a byte at position {}", i + 1));
            continue;
        }
        const int value = HexValue(c);
        if (value < 0) {
            return fail(fmt::format(
                "'{}' at position {} is not a hex digit",
                (c >= 0x20 && c < 0x7F) ? std::string(1, c) : fmt::format("\\x{:02X}", uint8_t(c)),
                i + 1));
        }
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    if (high >= 0) return fail("odd number of hex digits");
    if (bytes.empty()) return fail("no bytes given");
    return bytes;
}

std::string FormatHex(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ' ';
        out += fmt::format("{:02X}", bytes[i]);
    }
    return out;
}

std::string Printable(std::span<const uint8_t> bytes) {
    std::string out;
    for (uint8_t b : bytes) out += (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
    return out;
}

}  // namespace brisvel

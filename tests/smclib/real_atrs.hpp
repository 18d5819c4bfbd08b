// The answers to reset of real cards, read from the list that scripts/setup.sh installs with
// pcsc-tools: lines that start in column 0 are ATRs, written as hex bytes or as patterns
// ("..", "[...]", "*") that stand for many; the lines below each one (indented) describe the
// card. Only the concrete ATRs are kept: a pattern names no single answer a card gives.
#pragma once

#include <cctype>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace real_atrs {

// Where the Debian package installs the list.
inline constexpr const char* kListPath = "/usr/share/pcsc/smartcard_list.txt";

// Fewer concrete ATRs than this means the list is not the one the tests were written against
// (it holds about 3,800): the tests would then prove little.
inline constexpr size_t kMinimumConcrete = 3000;

struct List {
    size_t entries = 0;   // ATR lines, concrete or patterns
    size_t patterns = 0;  // entries skipped for their wildcards or ranges
    std::vector<std::vector<uint8_t>> concrete;
};

// The bytes of `line` when it is hex byte pairs separated by single blanks; none when it
// holds anything else (a wildcard, a range, a stray character).
inline std::optional<std::vector<uint8_t>> ConcreteAtr(const std::string& line) {
    std::vector<uint8_t> bytes;
    size_t i = 0;
    while (i < line.size()) {
        if (i + 2 > line.size() || !std::isxdigit(static_cast<unsigned char>(line[i])) ||
            !std::isxdigit(static_cast<unsigned char>(line[i + 1]))) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
        i += 2;
        if (i < line.size()) {
            if (line[i] != ' ') return std::nullopt;
            ++i;
        }
    }
    if (bytes.empty()) return std::nullopt;
    return bytes;
}

// The list, or none when the file cannot be opened.
inline std::optional<List> Read(const char* path = kListPath) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    List list;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#' || line[0] == '\t' || line[0] == ' ') continue;
        ++list.entries;
        if (auto bytes = ConcreteAtr(line)) {
            list.concrete.push_back(std::move(*bytes));
        } else {
            ++list.patterns;
        }
    }
    return list;
}

inline std::string Hex(const std::vector<uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        if (!s.empty()) s += ' ';
        s += kDigits[b >> 4];
        s += kDigits[b & 0x0F];
    }
    return s;
}

}  // namespace real_atrs

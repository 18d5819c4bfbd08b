/*
 * Turns script text into a list of commands, each with its line number for later messages. A line
 * loses its comment and outer blanks first, then is tried as a word and only then as hex. The
 * first bad line discards everything collected.
 */
#include "script.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "hex.hpp"

namespace brisvel {

namespace {

std::string Trim(std::string s) {
    // Takes unsigned char because isspace is undefined for negative values.
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    // base() points just past the last non-blank character; a blank string is already empty here.
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::optional<std::vector<ScriptLine>> ParseScript(std::istream& in, ScriptError* error) {
    std::vector<ScriptLine> lines;
    std::string raw;
    size_t number = 0;
    while (std::getline(in, raw)) {
        ++number;
        if (const size_t hash = raw.find('#'); hash != std::string::npos) raw.erase(hash);
        const std::string line = Trim(raw);
        if (line.empty()) continue;
        // Only the words ignore case; messages quote the line as written.
        const std::string word = Lower(line);
        if (word == "exit") break;
        if (word == "reset") {
            lines.push_back({ScriptLine::Kind::Reset, {}, number});
            continue;
        }
        HexError hexError;
        std::optional<std::vector<uint8_t>> apdu = ParseHex(line, &hexError);
        if (!apdu) {
            if (error != nullptr) {
                *error = {number,
                          fmt::format("not a command: {} (\"{}\")", hexError.message, line)};
            }
            return std::nullopt;
        }
        lines.push_back({ScriptLine::Kind::Apdu, std::move(*apdu), number});
    }
    return lines;
}

}  // namespace brisvel

// Command scripts in the format that smart-card users already keep: one command a line, as
// hexadecimal bytes; "reset" resets the card; "exit" ends the script; '#' starts a comment
// (a whole line, or the rest of one); blank lines are skipped.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace brisvel {

struct ScriptLine {
    enum class Kind { Apdu, Reset };
    Kind kind = Kind::Apdu;
    std::vector<uint8_t> apdu;
    size_t lineNumber = 0;
};

struct ScriptError {
    size_t lineNumber = 0;
    std::string message;
};

// The whole script is read before anything is sent, so a bad line fails the script before any
// command reaches the card. Lines after "exit" are not read.
std::optional<std::vector<ScriptLine>> ParseScript(std::istream& in, ScriptError* error);

}  // namespace brisvel

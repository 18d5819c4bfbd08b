// Key sequences for the reader's PIN pad, as the tool takes them: each character one key,
// '0' to '9' a digit, '<' backspace, 'C' clear, '#' enter (the validation key), 'X' cancel;
// '.' is a pause of one key interval; '~' a pause that lets the reader's entry timer run out
// before the next key. Blanks are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/keypad.hpp"

namespace brisvel {

struct TimedKey {
    int64_t atMs = 0;  // after the start of the entry
    sim::Key key;
    char symbol = 0;  // the character it was given as
};

struct KeyTiming {
    int64_t firstMs = 500;       // the first key, after the start
    int64_t intervalMs = 300;    // between keys
    int64_t entryTimeoutMs = 0;  // the reader's entry timer; '~' waits this long plus a margin
};

// The keys with their times, or nothing (and `error` says why) for a character that is no key.
std::optional<std::vector<TimedKey>> ParseKeys(std::string_view text, const KeyTiming& timing,
                                               std::string* error = nullptr);

// The name of a key code the pad reports (KEY_DIGIT ...), for the feedback of each poll.
std::string KeyCodeName(uint8_t code);
// What a key the pad reported means for the entry, in words.
std::string KeyMeaning(uint8_t code);
// The kind of a key as given to --keys ('1' is a digit, '#' enter), named as KeyCodeName names
// the pad's report of it.
std::string TypedKeyName(char symbol);

}  // namespace brisvel

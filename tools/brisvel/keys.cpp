/*
 * Turns a typed key sequence into keys with press times, and puts pad reports and typed keys into
 * words. ParseKeys only computes times relative to the start of the entry; its caller presses the
 * keys. KeyCodeName and TypedKeyName use the same words for the same kind of key, so feedback
 * reads alike whether it comes from polls or from the given sequence.
 */
#include "keys.hpp"

#include <fmt/format.h>

namespace brisvel {

namespace {
// Margin past the entry timer for '~', so the timer has run out before the next key.
constexpr int64_t kPastTimerMs = 1000;
}  // namespace

std::optional<std::vector<TimedKey>> ParseKeys(std::string_view text, const KeyTiming& timing,
                                               std::string* error) {
    std::vector<TimedKey> keys;
    // `at` is the time of the next key. With the default timing "1.2" presses 1 at 500 ms and 2 at
    // 1100 ms.
    int64_t at = timing.firstMs;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t') continue;
        if (c == '.') {
            at += timing.intervalMs;
            continue;
        }
        if (c == '~') {
            // The entry timer restarts with every key the entry takes; the last one was taken
            // at `at - intervalMs`, or the entry started at 0.
            const int64_t last = keys.empty() ? 0 : keys.back().atMs;
            // With a 30000 ms entry timer, "12~#" presses 1 at 500, 2 at 800 and # at 800 + 30000
            // + 1000 = 31800. The maximum keeps a longer pause already built up by dots, and a
            // second '~' in a row adds nothing.
            at = std::max(at, last + timing.entryTimeoutMs + kPastTimerMs);
            continue;
        }
        const sim::Key key = sim::Key::FromChar(c == 'c' ? 'C' : c == 'x' ? 'X' : c);
        if (key.type == sim::Key::Type::Raw) {
            // The position counts from 1 and includes blanks. Keys read before the bad character
            // are discarded.
            if (error != nullptr) {
                *error = fmt::format(
                    "'{}' at position {} is not a key (0-9, < backspace, C clear, # enter, "
                    "X cancel, . pause, ~ wait for the entry timer)",
                    c, i + 1);
            }
            return std::nullopt;
        }
        // The symbol is kept as typed, so it may be a lower-case 'c' or 'x'.
        keys.push_back({at, key, c});
        at += timing.intervalMs;
    }
    return keys;
}

std::string KeyCodeName(uint8_t code) {
    switch (code) {
        case 0x00:
            return "no key";
        case 0x08:
            return "backspace";
        case 0x0A:
            return "clear";
        case 0x0D:
            return "enter";
        case 0x0E:
            return "entry timer ran out";
        case 0x1B:
            return "cancel";
        case 0x2B:
            return "digit";
        case 0x40:
            return "entry done";
        default:
            return fmt::format("key code {:02X}", code);
    }
}

// Code 0x00 has no case of its own; the polling loop skips it before asking for a meaning.
std::string KeyMeaning(uint8_t code) {
    switch (code) {
        case 0x08:
            return "the last digit was taken back";
        case 0x0A:
            return "every digit was cleared";
        case 0x0D:
            return "the entry was validated";
        case 0x0E:
            return "the reader's entry timer ran out";
        case 0x1B:
            return "the entry was cancelled on the pad";
        case 0x2B:
            return "a digit, shown as * (the digit itself stays in the reader)";
        case 0x40:
            return "the entry ended by itself (the most digits were typed)";
        default:
            return "a key code the tool does not know";
    }
}

std::string TypedKeyName(char symbol) {
    if (symbol >= '0' && symbol <= '9') return "digit";
    switch (symbol) {
        case '<':
            return "backspace";
        case 'C':
        case 'c':
            return "clear";
        case '#':
            return "enter";
        case 'X':
        case 'x':
            return "cancel";
        default:
            return fmt::format("'{}'", symbol);
    }
}

}  // namespace brisvel

// The reader's PIN pad. Key presses are scheduled at clock times and reach the reader's
// firmware when the clock gets there, on the same clock that runs the reader's entry timer.
// The pad only counts while a PIN entry is in progress; a key pressed at any other time is
// ignored by the reader, as a real pad's would be.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "sim/clock.hpp"
#include "sim/packets.hpp"

namespace sim {

class ReaderCore;

struct Key {
    enum class Type : uint8_t { Digit, Backspace, Clear, Enter, Cancel, Raw };
    Type type = Type::Raw;
    uint8_t value = 0;  // the digit 0 to 9, or the code of a Raw key

    static Key Digit(int digit) { return Key{Type::Digit, uint8_t(digit % 10)}; }
    static Key Backspace() { return Key{Type::Backspace, 0}; }
    static Key Clear() { return Key{Type::Clear, 0}; }
    static Key Enter() { return Key{Type::Enter, 0}; }
    static Key Cancel() { return Key{Type::Cancel, 0}; }
    // A key that the reader reports with `code` as it stands and that changes nothing else in
    // the entry (for codes such as KEY_ENTRY_DONE or unknown ones).
    static Key Raw(uint8_t code) { return Key{Type::Raw, code}; }
    // '0' to '9' digits, '<' backspace, 'C' clear, '#' enter, 'X' cancel; anything else is
    // not a key (Type::Raw with value 0xFF).
    static Key FromChar(char c);
};

class Keypad {
 public:
    Keypad(Clock& clock, std::weak_ptr<ReaderCore> reader);
    ~Keypad();  // presses not yet due are dropped
    Keypad(const Keypad&) = delete;
    Keypad& operator=(const Keypad&) = delete;

    void PressAt(emu::Ticks when, Key key);
    void PressAfterMs(int64_t ms, Key key);
    // Types `keys` (see Key::FromChar), the first at `when`, then one every `intervalMs`.
    void TypeAt(emu::Ticks when, std::string_view keys, int64_t intervalMs);
    void TypeAfterMs(int64_t ms, std::string_view keys, int64_t intervalMs);
    // Drops every press that is not yet due.
    void CancelPending();

 private:
    Clock& clock_;
    const std::weak_ptr<ReaderCore> reader_;
    std::mutex mutex_;
    std::vector<uint64_t> timers_;
};

}  // namespace sim

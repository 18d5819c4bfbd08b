#include "sim/keypad.hpp"

#include "reader_core.hpp"

namespace sim {

Key Key::FromChar(char c) {
    if (c >= '0' && c <= '9') return Digit(c - '0');
    switch (c) {
        case '<':
            return Backspace();
        case 'C':
            return Clear();
        case '#':
            return Enter();
        case 'X':
            return Cancel();
        default:
            return Raw(0xFF);
    }
}

Keypad::Keypad(Clock& clock, std::weak_ptr<ReaderCore> reader)
    : clock_(clock), reader_(std::move(reader)) {}

Keypad::~Keypad() {
    CancelPending();
}

void Keypad::PressAt(emu::Ticks when, Key key) {
    // The callback holds the firmware weakly and nothing of the pad, which may be gone by then.
    const uint64_t id = clock_.ScheduleAt(
        when,
        [reader = reader_, key] {
            if (auto core = reader.lock()) core->OnKey(key);
        },
        "keypad");
    std::lock_guard lock(mutex_);
    timers_.push_back(id);
}

void Keypad::PressAfterMs(int64_t ms, Key key) {
    PressAt(clock_.Now() + ms * emu::kTicksPerMs, key);
}

void Keypad::TypeAt(emu::Ticks when, std::string_view keys, int64_t intervalMs) {
    for (char c : keys) {
        PressAt(when, Key::FromChar(c));
        when += intervalMs * emu::kTicksPerMs;
    }
}

void Keypad::TypeAfterMs(int64_t ms, std::string_view keys, int64_t intervalMs) {
    TypeAt(clock_.Now() + ms * emu::kTicksPerMs, keys, intervalMs);
}

void Keypad::CancelPending() {
    std::vector<uint64_t> timers;
    {
        std::lock_guard lock(mutex_);
        timers.swap(timers_);
    }
    for (uint64_t id : timers) clock_.Cancel(id);
}

}  // namespace sim

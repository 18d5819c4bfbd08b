// The clock that the reader's firmware and its keypad run on. In the machine it is the
// emulated kernel's clock (virtual or real time, timers on the kernel's timer thread); unit
// tests of the firmware may drive it by hand. The firmware never reads wall time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "emu/kernel.hpp"

namespace sim {

class Clock {
 public:
    virtual ~Clock() = default;
    virtual emu::Ticks Now() const = 0;
    // Runs `callback` once the clock reaches `due`, on a thread of the clock's choosing, never
    // inside ScheduleAt itself. Returns an id for Cancel.
    virtual uint64_t ScheduleAt(emu::Ticks due, std::function<void()> callback,
                                std::string name) = 0;
    // Best effort: a callback that has already started still runs to its end.
    virtual void Cancel(uint64_t id) = 0;

    uint64_t ScheduleAfterMs(int64_t ms, std::function<void()> callback, std::string name) {
        return ScheduleAt(Now() + ms * emu::kTicksPerMs, std::move(callback), std::move(name));
    }
};

// The emulated kernel's clock (emu::Now, emu::ScheduleAt, emu::CancelTimer). Needs a booted
// kernel whenever it is used.
Clock& KernelClock();

}  // namespace sim

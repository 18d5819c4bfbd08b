// The reader firmware's delayed work: a fixed set of slots, each holding at most one piece of
// work that is due at a clock time. Arming a slot replaces what it held; cancelling a slot, or
// arming it anew, guarantees that the work it held never runs, even when its timer is already
// firing on the clock's thread.
//
// The engine has no lock of its own: it lives under its owner's lock, which every routine but
// Apply expects held. Timer calls never happen under that lock (the clock may run a callback
// at once on another thread that takes it), so the locked routines only record them in an
// Effects list, and the owner hands that list to Apply once it has released the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "sim/clock.hpp"

namespace sim {

// What the owner must do once its lock is released.
struct Effects {
    struct Timer {
        int slot;
        uint64_t generation;
        emu::Ticks due;
    };
    std::vector<uint64_t> cancels;  // timers to cancel
    std::vector<Timer> timers;      // timers to start
    bool flush = false;             // the owner has packets to send
};

class DelayedWork {
 public:
    using Action = std::function<void(Effects&)>;
    // Called by a timer when it fires; the owner takes its lock and calls Take.
    using Fire = std::function<void(int slot, uint64_t generation)>;

    DelayedWork(Clock& clock, std::mutex& ownerLock, int slots);

    // Arms `slot` with `action`, due `delay` ticks from now (0: at the clock's next turn,
    // never inside this call). `replyOwed` records that the work answers a command, for
    // ReplyOwed.
    void Defer(Effects& fx, int slot, emu::Ticks delay, Action action, bool replyOwed = false);
    // As Defer, except that with no delay the slot is cleared and `action` runs at once, in
    // this call.
    void Later(Effects& fx, int slot, emu::Ticks delay, Action action, bool replyOwed = false);
    void Cancel(Effects& fx, int slot);
    void CancelAll(Effects& fx);
    bool Armed(int slot) const { return slots_[size_t(slot)].armed; }
    bool ReplyOwed(int slot) const {
        const Slot& s = slots_[size_t(slot)];
        return s.armed && s.replyOwed;
    }

    // The work a firing timer stands for, taken out of its slot; empty when the slot was
    // cancelled or armed anew since that timer was started.
    Action Take(int slot, uint64_t generation);

    // Unlocked: cancels and starts the timers that `fx` lists. A timer that became stale
    // while it was being started (its slot was cancelled or armed anew meanwhile) is cancelled
    // again at once.
    void Apply(Effects& fx, const Fire& fire);

 private:
    struct Slot {
        bool armed = false;
        bool replyOwed = false;
        uint64_t generation = 0;
        uint64_t timerId = 0;
        Action action;
    };

    Clock& clock_;
    std::mutex& lock_;
    std::vector<Slot> slots_;
};

}  // namespace sim

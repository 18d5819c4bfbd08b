#include "delayed_work.hpp"

namespace sim {

DelayedWork::DelayedWork(Clock& clock, std::mutex& ownerLock, int slots)
    : clock_(clock), lock_(ownerLock), slots_(size_t(slots)) {}

void DelayedWork::Defer(Effects& fx, int slot, emu::Ticks delay, Action action, bool replyOwed) {
    Cancel(fx, slot);
    Slot& s = slots_[size_t(slot)];
    s.armed = true;
    s.replyOwed = replyOwed;
    s.action = std::move(action);
    fx.timers.push_back(Effects::Timer{slot, s.generation, clock_.Now() + delay});
}

void DelayedWork::Later(Effects& fx, int slot, emu::Ticks delay, Action action, bool replyOwed) {
    if (delay > 0) {
        Defer(fx, slot, delay, std::move(action), replyOwed);
        return;
    }
    Cancel(fx, slot);
    action(fx);
}

void DelayedWork::Cancel(Effects& fx, int slot) {
    Slot& s = slots_[size_t(slot)];
    ++s.generation;
    if (s.timerId != 0) fx.cancels.push_back(s.timerId);
    s.armed = false;
    s.replyOwed = false;
    s.timerId = 0;
    s.action = nullptr;
}

void DelayedWork::CancelAll(Effects& fx) {
    for (size_t i = 0; i < slots_.size(); ++i) Cancel(fx, int(i));
}

DelayedWork::Action DelayedWork::Take(int slot, uint64_t generation) {
    Slot& s = slots_[size_t(slot)];
    if (!s.armed || s.generation != generation) return nullptr;
    s.armed = false;
    s.replyOwed = false;
    s.timerId = 0;
    Action action = std::move(s.action);
    s.action = nullptr;
    return action;
}

void DelayedWork::Apply(Effects& fx, const Fire& fire) {
    for (uint64_t id : fx.cancels) clock_.Cancel(id);
    for (const Effects::Timer& t : fx.timers) {
        const uint64_t id = clock_.ScheduleAt(
            t.due, [fire, slot = t.slot, generation = t.generation] { fire(slot, generation); },
            "reader");
        bool stale;
        {
            std::lock_guard lock(lock_);
            Slot& s = slots_[size_t(t.slot)];
            stale = !s.armed || s.generation != t.generation;
            if (!stale) s.timerId = id;
        }
        if (stale) clock_.Cancel(id);
    }
}

}  // namespace sim

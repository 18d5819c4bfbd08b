#include "sim/clock.hpp"

namespace sim {

namespace {

class EmulatedClock final : public Clock {
 public:
    emu::Ticks Now() const override { return emu::Now(); }
    uint64_t ScheduleAt(emu::Ticks due, std::function<void()> callback, std::string name) override {
        return emu::ScheduleAt(due, std::move(callback), std::move(name));
    }
    void Cancel(uint64_t id) override { emu::CancelTimer(id); }
};

}  // namespace

Clock& KernelClock() {
    static EmulatedClock clock;
    return clock;
}

}  // namespace sim

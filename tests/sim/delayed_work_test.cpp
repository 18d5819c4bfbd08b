// The firmware's delayed-work engine on its own: a slot's work runs once at its time, and work
// that was cancelled or replaced never runs, even when the clock fires its timer anyway.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "delayed_work.hpp"
#include "firmware_support.hpp"

namespace {

using sim::DelayedWork;
using sim::Effects;

// A clock whose Cancel is as weak as the interface allows: it never stops a timer, as when
// the timer thread has already taken it.
class UncancellableClock final : public sim::Clock {
 public:
    emu::Ticks Now() const override { return now_; }
    uint64_t ScheduleAt(emu::Ticks due, std::function<void()> callback, std::string) override {
        timers_.emplace(std::make_pair(due, ++next_), std::move(callback));
        return next_;
    }
    void Cancel(uint64_t) override {}
    void RunAll() {
        while (!timers_.empty()) {
            auto it = timers_.begin();
            now_ = it->first.first;
            auto callback = std::move(it->second);
            timers_.erase(it);
            callback();
        }
    }

 private:
    emu::Ticks now_ = 0;
    uint64_t next_ = 0;
    std::map<std::pair<emu::Ticks, uint64_t>, std::function<void()>> timers_;
};

class DelayedWorkTest : public ::testing::Test {
 protected:
    static constexpr int kSlot = 0;
    static constexpr int kOtherSlot = 1;

    // Runs `body` under the owner's lock, then applies its effects, as the firmware does.
    void Locked(const std::function<void(Effects&)>& body) {
        Effects fx;
        {
            std::lock_guard lock(mutex_);
            body(fx);
        }
        work_.Apply(fx, [this](int slot, uint64_t generation) { Fire(slot, generation); });
    }
    void Fire(int slot, uint64_t generation) {
        Locked([&](Effects& fx) {
            if (DelayedWork::Action action = work_.Take(slot, generation)) action(fx);
        });
    }
    DelayedWork::Action Record(std::string what) {
        return [this, what](Effects&) { ran_.push_back({what, clock_.Now()}); };
    }

    UncancellableClock clock_;
    std::mutex mutex_;
    DelayedWork work_{clock_, mutex_, 2};
    std::vector<std::pair<std::string, emu::Ticks>> ran_;
};

TEST_F(DelayedWorkTest, CancelledAndReplacedWorkNeverRunsThoughItsTimerFires) {
    Locked([&](Effects& fx) { work_.Defer(fx, kSlot, 10, Record("cancelled")); });
    Locked([&](Effects& fx) { work_.Cancel(fx, kSlot); });
    Locked([&](Effects& fx) { work_.Defer(fx, kSlot, 20, Record("replaced")); });
    Locked([&](Effects& fx) { work_.Defer(fx, kSlot, 30, Record("current"), true); });
    Locked([&](Effects& fx) { work_.Defer(fx, kOtherSlot, 5, Record("other slot")); });
    EXPECT_TRUE(work_.ReplyOwed(kSlot));
    EXPECT_FALSE(work_.ReplyOwed(kOtherSlot));
    clock_.RunAll();
    using Run = std::pair<std::string, emu::Ticks>;
    EXPECT_EQ(ran_, (std::vector<Run>{{"other slot", 5}, {"current", 30}}));
    EXPECT_FALSE(work_.Armed(kSlot));
    EXPECT_FALSE(work_.ReplyOwed(kSlot)) << "the work that owed a reply has run";
}

TEST_F(DelayedWorkTest, LaterRunsAtOnceWithoutDelayAndDisarmsTheSlot) {
    Locked([&](Effects& fx) { work_.Defer(fx, kSlot, 10, Record("superseded")); });
    Locked([&](Effects& fx) { work_.Later(fx, kSlot, 0, Record("now")); });
    using Run = std::pair<std::string, emu::Ticks>;
    EXPECT_EQ(ran_, (std::vector<Run>{{"now", 0}})) << "ran inside the call";
    clock_.RunAll();
    EXPECT_EQ(ran_.size(), 1u);
}

}  // namespace

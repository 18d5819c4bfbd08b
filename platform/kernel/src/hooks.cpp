// Interleaving points: holds that stop a thread at a named point until the test lets it go,
// and a seeded perturbation of the order in which threads pass the points.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "internal.hpp"

namespace emu {

struct hooks::Hold::State {
    Match match;
    uint32_t skipped = 0;
    bool caught = false;
    bool released = false;
    std::string thread;
    WaitPoint reached{"hold reached"};
    WaitPoint release{"hold released"};
};

namespace {

constexpr size_t kPoints = 4;

struct Hooks {
    std::mutex mu;
    std::vector<std::shared_ptr<hooks::Hold::State>> holds;  // armed, not yet caught
    bool perturbing = false;
    double probability = 0;
    std::mt19937_64 rng;
    std::atomic<uint64_t> passes[kPoints] = {};
    // Pairs of spin locks (held, then acquired) seen since boot, and the inversions reported.
    std::set<std::pair<const void*, const void*>> lockOrder;
    std::set<std::pair<const void*, const void*>> inversionsReported;
};

Hooks& H() {
    static Hooks* hooks = new Hooks;
    return *hooks;
}

// Set while any hold is armed or perturbation is on; the points then take the slow path.
std::atomic<bool> g_active{false};

void UpdateActiveLocked(Hooks& h) {
    g_active.store(!h.holds.empty() || h.perturbing, std::memory_order_release);
}

bool Matches(hooks::Hold::State& s, hooks::Point point, const void* object,
             const std::string& thread) {
    if (s.match.point != point) return false;
    if (s.match.object != nullptr && s.match.object != object) return false;
    const std::string& want = s.match.thread;
    if (want.empty()) return true;
    // A trailing '*' names every thread whose name starts with what precedes it.
    if (want.back() == '*')
        return thread.compare(0, want.size() - 1, want, 0, want.size() - 1) == 0;
    return want == thread;
}

}  // namespace

namespace detail {

void HookPoint(hooks::Point point, const void* object) {
    Hooks& h = H();
    h.passes[static_cast<size_t>(point)].fetch_add(1, std::memory_order_relaxed);
    if (!g_active.load(std::memory_order_acquire)) return;
    std::shared_ptr<hooks::Hold::State> caught;
    std::chrono::microseconds pause{0};
    // Read under the lock: a test may stop the perturbation while threads pass the points.
    bool perturbing = false;
    {
        std::lock_guard<std::mutex> lock(h.mu);
        perturbing = h.perturbing;
        if (!h.holds.empty()) {
            const std::string thread = CurrentThreadName();
            for (auto it = h.holds.begin(); it != h.holds.end(); ++it) {
                hooks::Hold::State& s = **it;
                if (!Matches(s, point, object, thread)) continue;
                if (s.skipped < s.match.skip) {
                    ++s.skipped;
                    continue;
                }
                s.caught = true;
                s.thread = thread;
                caught = *it;
                h.holds.erase(it);
                break;
            }
        }
        if (caught == nullptr && perturbing) {
            std::uniform_real_distribution<double> draw(0.0, 1.0);
            if (draw(h.rng) < h.probability) {
                pause =
                    std::chrono::microseconds(std::uniform_int_distribution<int>(0, 200)(h.rng));
            }
        }
        UpdateActiveLocked(h);
    }
    if (caught != nullptr) {
        caught->reached.Notify();
        (void)caught->release.Wait();
        return;
    }
    if (pause.count() > 0) {
        std::this_thread::sleep_for(pause);
    } else if (perturbing) {
        std::this_thread::yield();
    }
}

// The lock order is learnt, not declared: the first time a thread acquires B while holding A,
// the pair (A, B) is recorded; a later acquisition of A while B is held is an inversion, a
// deadlock waiting for the right interleaving. The driver writes its order down beside its
// records; every test run checks that the code keeps it.
void NoteSpinLockAcquire(const ThreadInfo* thread, PKSPIN_LOCK lock) {
    if (thread->held.empty()) return;
    Hooks& h = H();
    std::vector<const void*> inverted;
    {
        std::lock_guard<std::mutex> guard(h.mu);
        for (const HeldLock& held : thread->held) {
            if (held.lock == lock || held.recursive) continue;
            const auto pair = std::make_pair<const void*, const void*>(held.lock, lock);
            const auto reverse = std::make_pair<const void*, const void*>(lock, held.lock);
            if (h.lockOrder.count(reverse) != 0) {
                if (h.inversionsReported.insert(reverse).second) inverted.push_back(held.lock);
            } else {
                h.lockOrder.insert(pair);
            }
        }
    }
    for (const void* other : inverted) {
        ReportOn(Rule::SpinLockOrder, lock, "spin lock",
                 "acquired while " + ObjectName(other, "spin lock") +
                     " is held, which was earlier acquired while this lock was held: the two "
                     "locks are taken in both orders");
    }
}

void ResetHooksAtBoot() {
    Hooks& h = H();
    std::lock_guard<std::mutex> lock(h.mu);
    h.holds.clear();
    h.perturbing = false;
    for (auto& p : h.passes) p.store(0);
    h.lockOrder.clear();
    h.inversionsReported.clear();
    UpdateActiveLocked(h);
}

}  // namespace detail

namespace hooks {

const char* PointName(Point point) {
    switch (point) {
        case Point::CompletionRoutine:
            return "CompletionRoutine";
        case Point::CancelIrp:
            return "CancelIrp";
        case Point::SetEvent:
            return "SetEvent";
        case Point::SpinLockReleased:
            return "SpinLockReleased";
    }
    return "?";
}

Hold::Hold(Match match) : state_(std::make_shared<State>()) {
    state_->match = std::move(match);
    Hooks& h = H();
    std::lock_guard<std::mutex> lock(h.mu);
    h.holds.push_back(state_);
    UpdateActiveLocked(h);
}

Hold::~Hold() {
    Release();
}

bool Hold::WaitReached(int64_t limitMs) {
    {
        std::lock_guard<std::mutex> lock(H().mu);
        if (state_->caught) return true;
    }
    const bool notified = state_->reached.WaitUntil(Now() + limitMs * kTicksPerMs);
    // The latch of `reached` is consumed here; Reached() keeps answering from the state.
    return notified || Reached();
}

bool Hold::Reached() const {
    std::lock_guard<std::mutex> lock(H().mu);
    return state_->caught;
}

std::string Hold::HeldThread() const {
    std::lock_guard<std::mutex> lock(H().mu);
    return state_->thread;
}

void Hold::Release() {
    Hooks& h = H();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(h.mu);
        if (state_->released) return;
        state_->released = true;
        if (state_->caught) {
            wake = true;
        } else {
            std::erase(h.holds, state_);
            UpdateActiveLocked(h);
        }
    }
    if (wake) state_->release.Notify();
}

uint64_t Passes(Point point) {
    return H().passes[static_cast<size_t>(point)].load(std::memory_order_relaxed);
}

void ResetCounts() {
    for (auto& p : H().passes) p.store(0);
}

void Perturb(uint64_t seed, double probability) {
    Hooks& h = H();
    std::lock_guard<std::mutex> lock(h.mu);
    h.rng.seed(seed);
    h.probability = probability;
    h.perturbing = true;
    UpdateActiveLocked(h);
}

void StopPerturbing() {
    Hooks& h = H();
    std::lock_guard<std::mutex> lock(h.mu);
    h.perturbing = false;
    UpdateActiveLocked(h);
}

}  // namespace hooks
}  // namespace emu

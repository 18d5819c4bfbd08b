// The scheduler: every emulated thread, the clock in its two modes, blocking and waking, the
// deadlock check, the watchdog, timers and the worker threads. One lock guards all of it, and
// the dispatcher objects too, so that a wake-up and the clock's decision to move can never
// interleave.
#include <pthread.h>
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>

#include "internal.hpp"

namespace emu {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// Apart from `virtualNow`, which `Now()` also reads without the lock, the state that changes after
// boot is guarded by `mu`. The rule to keep is that `running` equals the number of entries in
// `threads` whose `blocked` is false; when it reaches 0 under the virtual clock, `AdvanceLocked`
// must run.
struct Scheduler {
    std::mutex mu;
    bool booted = false;
    KernelConfig config;
    std::atomic<Ticks> virtualNow{0};
    Clock::time_point wallBoot;
    std::vector<ThreadInfo*> threads;  // registered, in registration order
    int running = 0;                   // registered threads not blocked in an emulated wait
    // Waiters whose time-out has been decided and that resume one after the other, each once
    // every thread that runs has blocked again.
    std::deque<ThreadInfo*> timedOut;
    // One counter numbers both registrations and waits, and booting again does not reset it.
    uint64_t seq = 0;
    Clock::time_point lastEvent;  // the last block, wake, registration or exit

    // Timers.
    struct Timer {
        std::function<void()> callback;
        std::string name;
    };
    // Keyed by due time, then id, so `begin()` is the next timer to fire and timers due at the
    // same tick fire in the order they were scheduled. `timerDue` maps an id back to its due time,
    // which `CancelTimer` needs to rebuild the key; both maps change together.
    std::map<std::pair<Ticks, TimerId>, Timer> timers;
    std::unordered_map<TimerId, Ticks> timerDue;
    TimerId nextTimer = 1;
    WaitQueue timerQueue;

    // Worker jobs.
    std::deque<std::function<void()>> jobs;
    WaitQueue workQueue;

    bool stopping = false;
};

Scheduler& S() {
    static Scheduler* s = new Scheduler;  // never destroyed: threads may outlive main's statics
    return *s;
}

// Null on a host thread that neither `Thread`, `ThreadRegistration` nor the `Kernel` constructor
// has set up; `Self()` then falls back to `Unregistered()`.
thread_local ThreadInfo* tlsThread = nullptr;

ThreadInfo& Unregistered() {
    thread_local ThreadInfo info;
    if (info.name.empty()) info.name = "unregistered thread";
    return info;
}

// Restarts the idle time that the watchdog measures.
void TouchLocked() {
    S().lastEvent = Clock::now();
}

// The new thread counts as running at once, even before its host thread exists. Its position in
// `threads` also decides who resumes first when several waits time out together.
void RegisterLocked(ThreadInfo* t, std::string name) {
    Scheduler& s = S();
    t->name = std::move(name);
    t->seq = ++s.seq;
    t->registered = true;
    t->blocked = false;
    s.threads.push_back(t);
    ++s.running;
    TouchLocked();
}

void AdvanceLocked();

void UnregisterLocked(ThreadInfo* t) {
    Scheduler& s = S();
    auto it = std::find(s.threads.begin(), s.threads.end(), t);
    if (it == s.threads.end()) return;
    s.threads.erase(it);
    t->registered = false;
    // A blocked thread already left the count in `BlockLocked`.
    if (!t->blocked) --s.running;
    TouchLocked();
    // The leaving thread may have been the last one running. The others are all blocked then, so
    // nobody else would move the clock for them. With no threads left there is nothing to wake,
    // and `AdvanceLocked` would report a deadlock.
    if (s.config.clock == ClockMode::Virtual && s.running == 0 && !s.threads.empty())
        AdvanceLocked();
}

// A null queue means a plain delay or a thread already taken off its queue, so a second call does
// nothing.
void RemoveFromQueueLocked(ThreadInfo* t) {
    if (t->queue == nullptr) return;
    auto& w = t->queue->waiters;
    w.erase(std::remove(w.begin(), w.end(), t), w.end());
    t->queue = nullptr;
}

// `running` is raised here by the waker and not later by the woken thread. If A wakes B and then
// blocks, the count goes 1, 2, 1 and the clock stays put, although the host may not have resumed B
// yet. The thread must be blocked when this is called, or it would be counted twice.
void WakeLocked(ThreadInfo* t, WakeReason reason) {
    RemoveFromQueueLocked(t);
    t->woken = true;
    t->reason = reason;
    t->blocked = false;
    ++S().running;
    TouchLocked();
    t->cv.notify_one();
}

// Resumes the first waiter whose time-out is decided; false when there is none.
bool ResumeNextTimedOutLocked() {
    Scheduler& s = S();
    if (s.timedOut.empty()) return false;
    ThreadInfo* t = s.timedOut.front();
    s.timedOut.pop_front();
    t->timedOut = false;
    t->timedOutOn = nullptr;
    WakeLocked(t, WakeReason::Timeout);
    return true;
}

// A signal on `queue` resumes at once the waiters that timed out on it and wait for their
// turn: a thread that signals an object may go on to wait, outside the emulated waits, for
// the object's waiter to act. They resume timed out; the signal stays in the object.
void ResumeTimedOutOnLocked(const WaitQueue& queue) {
    Scheduler& s = S();
    for (auto it = s.timedOut.begin(); it != s.timedOut.end();) {
        ThreadInfo* t = *it;
        // The comparison uses `timedOutOn` because `AdvanceLocked` has already taken the thread
        // off its queue and cleared `queue`.
        if (t->timedOutOn != &queue) {
            ++it;
            continue;
        }
        it = s.timedOut.erase(it);
        t->timedOut = false;
        t->timedOutOn = nullptr;
        WakeLocked(t, WakeReason::Timeout);
    }
}

std::string DescribeWaitLocked(const ThreadInfo* t) {
    std::string what;
    switch (t->desc.kind) {
        case WaitKind::Event:
        case WaitKind::Mutex:
            what = DescribeDispatcherObjectLocked(t->desc.object);
            break;
        case WaitKind::Delay:
            what = "a delay";
            break;
        case WaitKind::WaitPoint:
            what = "wait point '" + t->desc.label + "'";
            break;
        case WaitKind::ThreadExit:
            what = "the end of thread '" + t->desc.label + "'";
            break;
        case WaitKind::TimerQueue:
            what = "the timer queue (" + t->desc.label + ")";
            break;
        case WaitKind::WorkQueue:
            what = "the work queue (idle)";
            break;
    }
    char limit[64];
    // A negative deadline is the mark for a wait without limit, here and in the rest of the
    // scheduler.
    if (t->deadline < 0)
        std::snprintf(limit, sizeof limit, "no limit");
    else
        std::snprintf(limit, sizeof limit, "until %" PRId64 " ms", t->deadline / kTicksPerMs);
    return "thread '" + t->name + "' waits on " + what + ", " + limit;
}

// Reached only from `AdvanceLocked`, so only under the virtual clock. The lock stays held up to
// the abort, so the listed waits cannot change while the report is built.
[[noreturn]] void DeadlockLocked() {
    Scheduler& s = S();
    std::string report = "emulated kernel: DEADLOCK at " +
                         std::to_string(s.virtualNow.load() / kTicksPerMs) +
                         " ms: every emulated thread is blocked and no time-out is pending\n";
    for (const ThreadInfo* t : s.threads) report += "  " + DescribeWaitLocked(t) + "\n";
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

// Called when no registered thread runs. When waiters that timed out still wait for their turn,
// the next one resumes and the clock stays. Otherwise the virtual clock moves to the earliest
// deadline and every waiter due then is timed out in this one step (a signal after it stays in
// the object), and they resume one at a time in the order their threads were registered, the
// next once every thread that runs has blocked again. Left to run together, waiters due at the
// same instant would act in whatever order the host schedules them, and a run would not
// repeat itself.
void AdvanceLocked() {
    // Say the clock is at 100, A and B wait until 150 and C until 200. The clock moves to 150, A
    // and B go into `timedOut`, and A resumes. When A blocks again, B resumes with the clock still
    // at 150. Only when B has blocked too does the clock go on to 200, unless an earlier deadline
    // was added meanwhile.
    Scheduler& s = S();
    if (ResumeNextTimedOutLocked()) return;
    // Threads already in `timedOut` stay marked as blocked until their turn, so they are excluded
    // here by their own flag; otherwise they would be queued twice.
    auto waiting = [](const ThreadInfo* t) {
        return t->blocked && !t->woken && !t->timedOut && t->deadline >= 0;
    };
    Ticks earliest = -1;
    for (const ThreadInfo* t : s.threads)
        if (waiting(t) && (earliest < 0 || t->deadline < earliest)) earliest = t->deadline;
    if (earliest < 0) DeadlockLocked();
    if (earliest > s.virtualNow.load()) s.virtualNow.store(earliest);
    // s.threads is in registration order.
    for (ThreadInfo* t : s.threads) {
        if (!waiting(t) || t->deadline > s.virtualNow.load()) continue;
        // Saved first, because `RemoveFromQueueLocked` clears `queue`, and a later signal must
        // still find which queue the wait was on.
        t->timedOutOn = t->queue;
        RemoveFromQueueLocked(t);
        t->timedOut = true;
        s.timedOut.push_back(t);
    }
    (void)ResumeNextTimedOutLocked();
}

// ---------------------------------------------------------------------------------------------
// Internal threads: the timer thread and the workers
// ---------------------------------------------------------------------------------------------
constexpr int kWorkers = 4;

// The timer and the workers are emulated threads, so their waits count for the clock. The watchdog
// is a plain host thread: it waits in wall time and must not keep `running` above zero.
struct InternalThreads {
    std::unique_ptr<Thread> timer;
    std::vector<Thread> workers;
    std::thread watchdog;
    std::mutex watchdogMu;
    std::condition_variable watchdogCv;
    bool watchdogStop = false;
};
InternalThreads& Internal() {
    static InternalThreads* t = new InternalThreads;
    return *t;
}

// Callbacks run one after another on this one thread, so a callback that blocks holds back the
// timers behind it. After each wake the loop looks at the first timer afresh, since it may have
// been replaced or cancelled during the wait.
void TimerThreadBody() {
    Scheduler& s = S();
    std::unique_lock<std::mutex> lock(s.mu);
    while (!s.stopping) {
        if (s.timers.empty()) {
            BlockLocked(lock, &s.timerQueue, -1, {WaitKind::TimerQueue, nullptr, "idle"});
            continue;
        }
        auto it = s.timers.begin();
        Ticks due = it->first.first;
        if (due > Now()) {
            BlockLocked(lock, &s.timerQueue, due,
                        {WaitKind::TimerQueue, nullptr, "next timer '" + it->second.name + "'"});
            continue;
        }
        // Taken out of both maps before the lock is dropped, so from here on `CancelTimer` returns
        // false for it.
        Scheduler::Timer timer = std::move(it->second);
        s.timerDue.erase(it->first.second);
        s.timers.erase(it);
        // The callback may schedule timers, signal or wait, all of which take this non-recursive
        // lock.
        lock.unlock();
        {
            RoutineScope scope(nullptr, nullptr);
            timer.callback();
            scope.CheckExit([&] { return "timer callback '" + timer.name + "'"; });
        }
        lock.lock();
    }
}

// Jobs start in the order they were queued, but several workers may run them side by side. On
// shutdown a worker finishes the job it has and leaves the rest in the queue, where `~Kernel`
// discards them.
void WorkerBody() {
    Scheduler& s = S();
    std::unique_lock<std::mutex> lock(s.mu);
    while (!s.stopping) {
        if (s.jobs.empty()) {
            BlockLocked(lock, &s.workQueue, -1, {WaitKind::WorkQueue, nullptr, ""});
            continue;
        }
        std::function<void()> job = std::move(s.jobs.front());
        s.jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

// Carries an emulated thread's name to its host thread, so a debugger and /proc show which
// emulated thread is which. The host keeps at most 15 characters of a name.
static void SetHostThreadName(const std::string& name) {
    constexpr size_t kHostNameMax = 15;
    // A longer name would make the call fail and leave the old name in place, so it is cut here.
    pthread_setname_np(pthread_self(), name.substr(0, kHostNameMax).c_str());
}

void WatchdogBody() {
    SetHostThreadName("watchdog");
    InternalThreads& in = Internal();
    Scheduler& s = S();
    const auto limit = s.config.watchdog;
    // Checks eight times per limit, but kept between 1 and 100 ms: a limit of 400 ms gives a check
    // each 50 ms, one of 10 s is capped at 100 ms.
    const auto period = std::clamp<std::chrono::milliseconds>(
        limit / 8, std::chrono::milliseconds(1), std::chrono::milliseconds(100));
    std::unique_lock<std::mutex> wl(in.watchdogMu);
    while (!in.watchdogStop) {
        // An early return from the wait only causes an extra check. The lock order here is
        // `watchdogMu`, then the scheduler lock.
        in.watchdogCv.wait_for(wl, period);
        if (in.watchdogStop) break;
        std::lock_guard<std::mutex> lock(s.mu);
        // Under the wall clock a busy thread does not hold up time, and with nobody running there
        // is no thread that could be spinning.
        if (s.config.clock != ClockMode::Virtual || s.running == 0) continue;
        auto idle = Clock::now() - s.lastEvent;
        if (idle < limit) continue;
        std::string report =
            "emulated kernel: WATCHDOG: no thread blocked or woke for " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count()) +
            " ms of wall time while threads were runnable (a thread spins without blocking; "
            "the virtual clock cannot move)\n";
        for (const ThreadInfo* t : s.threads)
            if (!t->blocked) report += "  thread '" + t->name + "' is running\n";
        for (const ThreadInfo* t : s.threads)
            if (t->blocked) report += "  " + DescribeWaitLocked(t) + "\n";
        std::fputs(report.c_str(), stderr);
        std::fflush(stderr);
        std::abort();
    }
}

}  // namespace

// For code elsewhere that calls the functions ending in `Locked`. The mutex is not recursive, so a
// holder must not call functions that take it themselves, such as `Booted`, `ScheduleAt`,
// `RunOnWorker` or `WaitPoint::Notify`.
std::mutex& SchedLock() {
    return S().mu;
}

// This and the next three getters read `config` without the lock; it is written only in the
// `Kernel` constructor, before the internal threads start.
bool EchoDebugPrint() {
    return S().config.echoDebugPrint;
}
bool PowerCompletionsAtDispatch() {
    return S().config.powerCompletionsAtDispatch;
}
ULONG DriverPoolTag() {
    return S().config.driverPoolTag;
}
ULONG NtddiVersion() {
    return S().config.ntddiVersion;
}

// Only compares addresses and never reads through `thread`, so the pointer may name a record that
// has since been deleted.
std::string ThreadNameLocked(const void* thread) {
    for (const ThreadInfo* t : S().threads)
        if (t == thread) return "'" + t->name + "'";
    return thread == nullptr ? "no thread" : "a thread that has exited";
}

ThreadInfo* Self() {
    return tlsThread != nullptr ? tlsThread : &Unregistered();
}

[[noreturn]] void Fatal(const std::string& message) {
    std::fprintf(stderr, "emulated kernel: FATAL: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// Blocks the calling thread until a waker or its deadline releases it. The caller holds `lock`,
// which is released during the wait and held again on return. `deadline` is absolute, in ticks,
// with a negative value for no limit; a null `queue` leaves the deadline as the only way out.
WakeReason BlockLocked(std::unique_lock<std::mutex>& lock, WaitQueue* queue, Ticks deadline,
                       WaitDesc desc) {
    Scheduler& s = S();
    ThreadInfo* t = Self();
    if (!t->registered)
        Fatal("thread '" + t->name +
              "' is not known to the scheduler and called an emulated wait; create it with "
              "emu::Thread or register it with emu::ThreadRegistration");
    // A deadline already reached never enters the queue or touches `running`, which makes a zero
    // time-out a plain poll. Callers therefore have to test the object's state before calling.
    if (deadline >= 0 && deadline <= Now()) return WakeReason::Timeout;
    t->woken = false;
    t->blocked = true;
    t->deadline = deadline;
    t->queue = queue;
    t->desc = std::move(desc);
    t->waitSeq = ++s.seq;
    if (queue != nullptr) queue->waiters.push_back(t);
    --s.running;
    TouchLocked();
    if (s.config.clock == ClockMode::Virtual) {
        // As the last running thread, this one has to move the clock itself. That may time out its
        // own wait, in which case `woken` is already set and the loop below is skipped.
        if (s.running == 0) AdvanceLocked();
        while (!t->woken) t->cv.wait(lock);
    } else {
        while (!t->woken) {
            if (deadline < 0) {
                t->cv.wait(lock);
                continue;
            }
            // A tick is 100 ns, so a deadline of 10,000 ticks lies 1 ms after boot.
            auto wall = s.wallBoot + std::chrono::nanoseconds(deadline * 100);
            t->cv.wait_until(lock, wall);
            // Under the wall clock each waiter times itself out. `woken` is tested first, so a
            // signal that got the lock earlier wins, and the time is compared again because the
            // wait may end early.
            if (!t->woken && Now() >= deadline) WakeLocked(t, WakeReason::Timeout);
        }
    }
    t->deadline = -1;
    return t->reason;
}

// Waiters are served first come, first served. Null means that nobody took the signal, even if
// timed-out waiters were resumed, so the caller has to keep it in the object.
ThreadInfo* WakeFirstLocked(WaitQueue& queue) {
    ResumeTimedOutOnLocked(queue);
    if (queue.waiters.empty()) return nullptr;
    ThreadInfo* t = queue.waiters.front();
    WakeLocked(t, WakeReason::Signaled);
    return t;
}

// `WakeLocked` takes each waiter off the queue, which is what ends the loop.
void WakeAllLocked(WaitQueue& queue) {
    ResumeTimedOutOnLocked(queue);
    while (!queue.waiters.empty()) WakeLocked(queue.waiters.front(), WakeReason::Signaled);
}

// Turns a time-out into an absolute deadline: null means no limit, zero means now, negative is
// relative and positive is an absolute system time. With the clock at 50,000, a value of -20,000
// gives 70,000.
Ticks DeadlineFromTimeout(const LARGE_INTEGER* timeout) {
    if (timeout == nullptr) return -1;
    LONGLONG q = timeout->QuadPart;
    Ticks now = Now();
    if (q == 0) return now;
    if (q < 0) {
        // Relative; -INT64_MIN does not exist, and a limit this far out means "forever".
        if (q < -(INT64_MAX / 2)) return -1;
        return now + (-q);
    }
    Ticks absolute = q - kBootSystemTime;
    // A time in the past is raised to now. One before boot would come out negative, and
    // `BlockLocked` would take that for a wait without limit.
    return absolute < now ? now : absolute;
}

// Returns without waiting for the job. If no worker is idle the wake does nothing, and the job is
// picked up when a worker next looks at the queue before blocking.
void RunOnWorker(std::function<void()> job) {
    Scheduler& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    s.jobs.push_back(std::move(job));
    WakeFirstLocked(s.workQueue);
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------------------------
// Boot
// ---------------------------------------------------------------------------------------------
namespace {
// Tells the destructor whether the constructor made the calling thread's record, and so whether it
// has to unregister and delete it.
bool g_registeredMain = false;
}

Kernel::Kernel(KernelConfig config) {
    Scheduler& s = S();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.booted) Fatal("a Kernel is already booted; only one may exist at a time");
        s.booted = true;
        s.config = config;
        s.virtualNow.store(0);
        s.wallBoot = Clock::now();
        s.running = 0;
        s.threads.clear();
        s.timedOut.clear();
        s.timers.clear();
        s.timerDue.clear();
        s.timerQueue.waiters.clear();
        s.jobs.clear();
        s.workQueue.waiters.clear();
        s.stopping = false;
        TouchLocked();
    }
    ResetVerifierAtBoot();
    ResetDispatcherAtBoot();
    ResetPoolAtBoot();
    ResetIrpsAtBoot();
    ResetMdlsAtBoot();
    ResetObjectsAtBoot();
    ResetHooksAtBoot();
    g_registeredMain = false;
    // The booting thread is registered before the internal threads start, so it counts as running
    // throughout. Otherwise the idle timer thread could be the last to block, with no deadline
    // pending, and boot would end in a deadlock report.
    if (tlsThread == nullptr) {
        tlsThread = new ThreadInfo;
        std::lock_guard<std::mutex> lock(s.mu);
        RegisterLocked(tlsThread, "main");
        g_registeredMain = true;
    }
    InternalThreads& in = Internal();
    in.timer = std::make_unique<Thread>("timer", TimerThreadBody);
    for (int i = 0; i < kWorkers; ++i)
        in.workers.emplace_back("worker " + std::to_string(i), WorkerBody);
    // `InternalThreads` outlives each `Kernel`, so the flag is still set from the previous
    // shutdown.
    in.watchdogStop = false;
    in.watchdog = std::thread(WatchdogBody);
}

Kernel::~Kernel() {
    Scheduler& s = S();
    InternalThreads& in = Internal();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // Set under the same lock as the wake-ups: a thread either sees the flag before it blocks
        // or is already in the queue and gets woken.
        s.stopping = true;
        WakeAllLocked(s.timerQueue);
        WakeAllLocked(s.workQueue);
    }
    // Destroying the threads joins them. This comes before the releases below because a callback
    // or job still running may use pool blocks and objects.
    in.timer.reset();
    in.workers.clear();
    ReleaseObjectsAtShutdown();
    ReleaseIrpsAtShutdown();
    ReleasePoolAtShutdown();
    // Left until after the joins, in which this thread waits as an emulated one so that the clock
    // can still move for the threads it waits for.
    if (g_registeredMain) {
        {
            std::lock_guard<std::mutex> lock(s.mu);
            UnregisterLocked(tlsThread);
        }
        delete tlsThread;
        tlsThread = nullptr;
        g_registeredMain = false;
    }
    {
        std::lock_guard<std::mutex> wl(in.watchdogMu);
        // Set under `watchdogMu`, so the change cannot fall between the watchdog's test of the
        // flag and its wait.
        in.watchdogStop = true;
    }
    in.watchdogCv.notify_all();
    // Joined before the scheduler lock is taken, since the watchdog may need that lock to finish
    // its last check.
    if (in.watchdog.joinable()) in.watchdog.join();
    std::lock_guard<std::mutex> lock(s.mu);
    for (const ThreadInfo* t : s.threads)
        std::fprintf(stderr, "emulated kernel: thread '%s' is still registered at shutdown\n",
                     t->name.c_str());
    s.timers.clear();
    s.jobs.clear();
    // Cleared last, so a new `Kernel` is refused until this one is completely shut down.
    s.booted = false;
}

const KernelConfig& Kernel::config() const {
    // Refers to the scheduler's own copy, which the next boot overwrites.
    return S().config;
}

bool Booted() {
    std::lock_guard<std::mutex> lock(S().mu);
    return S().booted;
}

// ---------------------------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------------------------
namespace {

// Host threads that run emulated threads' bodies. Creating a host thread costs far more than
// most emulated threads do (its stack is mapped and faulted in, the sanitizers set up their
// per-thread state), and every test or fuzz input boots a kernel that starts dozens of them; so
// a host thread whose body has ended waits, idle, for the next body. Never destroyed: idle host
// threads outlive main's statics.
class HostThreads {
 public:
    static HostThreads& Get() {
        static HostThreads* pool = new HostThreads;
        return *pool;
    }

    // Runs `job` on an idle host thread, or on a new one when none is idle.
    void Run(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.push_back(std::move(job));
        if (idle_ >= jobs_.size()) {
            wake_.notify_one();
            return;
        }
        std::thread(&HostThreads::Serve, this).detach();
    }

    // Ends a body's run: from here on `finished` is true and its owner may free it.
    void Finish(bool& finished) {
        std::lock_guard<std::mutex> lock(mu_);
        finished = true;
        ended_.notify_all();
    }

    void AwaitFinished(const bool& finished) {
        std::unique_lock<std::mutex> lock(mu_);
        ended_.wait(lock, [&] { return finished; });
    }

 private:
    void Serve() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return !jobs_.empty(); });
            --idle_;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> jobs_;
    size_t idle_ = 0;
};

}  // namespace

struct Thread::State {
    ThreadInfo info;
    std::function<void()> body;  // released before `done` is set
    bool started = false;        // owner only: a body was handed to a host thread
    bool done = false;           // guarded by the scheduler lock
    bool finished = false;       // guarded by the host pool's lock: the host is done with this
    WaitQueue joiners;
};

Thread::Thread(std::string name, std::function<void()> body) : state_(std::make_unique<State>()) {
    Scheduler& s = S();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (!s.booted) Fatal("emu::Thread '" + name + "' created while no Kernel is booted");
        // Registered before it starts, so the clock cannot move before its first wait.
        RegisterLocked(&state_->info, std::move(name));
    }
    State* st = state_.get();
    st->body = std::move(body);
    st->started = true;
    HostThreads::Get().Run([st] {
        tlsThread = &st->info;
        SetHostThreadName(st->info.name);
        st->body();
        // The body's captures go with it, here on its thread, as they would with a host thread
        // of its own: a joiner may rely on them being released.
        st->body = nullptr;
        CheckThreadExit(&st->info);
        CancelThreadIo(&st->info);
        {
            std::lock_guard<std::mutex> lock(S().mu);
            st->done = true;
            // Joiners are made runnable before this thread stops counting, so the clock never
            // sees a moment where nobody runs.
            WakeAllLocked(st->joiners);
            UnregisterLocked(&st->info);
        }
        tlsThread = nullptr;
        SetHostThreadName("idle");
        HostThreads::Get().Finish(st->finished);
    });
}

Thread::~Thread() {
    Join();
}

Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // The old thread has to end first: its `State` is destroyed by the assignment, and
        // destroying a joinable `std::thread` terminates the process.
        Join();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Thread::Join() {
    if (!state_ || !state_->started) return;
    ThreadInfo* self = Self();
    if (self == &state_->info) Fatal("thread '" + state_->info.name + "' joins itself");
    if (self->registered) {
        // The joiner waits as an emulated thread, so the clock can move for the joined one.
        std::unique_lock<std::mutex> lock(S().mu);
        while (!state_->done)
            BlockLocked(lock, &state_->joiners, -1,
                        {WaitKind::ThreadExit, nullptr, state_->info.name});
    }
    // Then on the host, for the few steps the host thread still takes after `done`; an
    // unregistered joiner (a test's main thread) waits here for the whole body.
    HostThreads::Get().AwaitFinished(state_->finished);
    state_->started = false;
}

bool Thread::Joinable() const {
    return state_ && state_->started;
}

namespace {
// The identities that nested registrations on this host thread have replaced, innermost last.
thread_local std::vector<ThreadInfo*> tlsRegistrations;
}

ThreadRegistration::ThreadRegistration(std::string name) {
    auto* info = new ThreadInfo;
    {
        std::lock_guard<std::mutex> lock(S().mu);
        if (!S().booted) Fatal("ThreadRegistration '" + name + "' while no Kernel is booted");
        RegisterLocked(info, std::move(name));
    }
    tlsRegistrations.push_back(tlsThread);
    tlsThread = info;
}

ThreadRegistration::~ThreadRegistration() {
    ThreadInfo* info = tlsThread;
    CheckThreadExit(info);
    {
        std::lock_guard<std::mutex> lock(S().mu);
        UnregisterLocked(info);
    }
    tlsThread = tlsRegistrations.back();
    tlsRegistrations.pop_back();
    delete info;
}

std::string CurrentThreadName() {
    return Self()->name;
}

// ---------------------------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------------------------
Ticks Now() {
    // Takes no lock, so it can be called with or without the scheduler lock held. Wall time is cut
    // down to whole ticks: 1,234 ns after boot reads as 12.
    Scheduler& s = S();
    if (s.config.clock == ClockMode::Virtual) return s.virtualNow.load();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - s.wallBoot).count() /
           100;
}

ClockMode Mode() {
    return S().config.clock;
}

void SleepTicks(Ticks ticks) {
    std::unique_lock<std::mutex> lock(S().mu);
    // Tested before the shortcut for zero, so an unregistered thread fails on any sleep, even an
    // empty one.
    if (!Self()->registered)
        Fatal("thread '" + Self()->name + "' is not known to the scheduler and called SleepMs");
    if (ticks <= 0) return;
    BlockLocked(lock, nullptr, Now() + ticks, {WaitKind::Delay, nullptr, ""});
}

void SleepMs(int64_t ms) {
    SleepTicks(ms * kTicksPerMs);
}

// ---------------------------------------------------------------------------------------------
// Wait points
// ---------------------------------------------------------------------------------------------
struct WaitPoint::State {
    std::string name;
    WaitQueue queue;
    // A single flag, not a count: three notifications with nobody waiting release one later wait.
    bool latched = false;
};

WaitPoint::WaitPoint(std::string name) : state_(std::make_unique<State>()) {
    state_->name = std::move(name);
}

WaitPoint::~WaitPoint() = default;

void WaitPoint::Notify() {
    std::lock_guard<std::mutex> lock(S().mu);
    // A waiter that had already timed out does not use up the notification, so it is latched for
    // the next wait.
    if (WakeFirstLocked(state_->queue) == nullptr) state_->latched = true;
}

bool WaitPoint::WaitUntil(Ticks deadline) {
    std::unique_lock<std::mutex> lock(S().mu);
    // Comes before the registration check, so an unregistered thread may still collect a latched
    // notification; it fails only if it would have to wait.
    if (state_->latched) {
        state_->latched = false;
        return true;
    }
    if (!Self()->registered)
        Fatal("thread '" + Self()->name + "' is not known to the scheduler and waited on '" +
              state_->name + "'");
    // A notification that wakes a waiter goes straight to it and never sets `latched`, so the
    // reason alone decides the result and no loop is needed.
    return BlockLocked(lock, &state_->queue, deadline < 0 ? -1 : deadline,
                       {WaitKind::WaitPoint, this, state_->name}) == WakeReason::Signaled;
}

// ---------------------------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------------------------
TimerId ScheduleAt(Ticks due, std::function<void()> callback, std::string name) {
    Scheduler& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    TimerId id = s.nextTimer++;
    s.timers.emplace(std::make_pair(due, id),
                     Scheduler::Timer{std::move(callback), std::move(name)});
    s.timerDue.emplace(id, due);
    // Wakes the timer thread even if the new timer is not the earliest; it looks at the first
    // entry and blocks again. If it is busy in a callback, it finds the timer afterwards.
    WakeAllLocked(s.timerQueue);
    return id;
}

TimerId ScheduleAfterMs(int64_t ms, std::function<void()> callback, std::string name) {
    return ScheduleAt(Now() + ms * kTicksPerMs, std::move(callback), std::move(name));
}

bool CancelTimer(TimerId id) {
    Scheduler& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.timerDue.find(id);
    // Unknown, already cancelled, or its callback has started. A callback in progress is not
    // waited for.
    if (it == s.timerDue.end()) return false;
    // The timer thread is not woken. It may still wake at the cancelled time, so the virtual clock
    // can stop there, and then it blocks again for the next timer.
    s.timers.erase(std::make_pair(it->second, id));
    s.timerDue.erase(it);
    return true;
}

}  // namespace emu

// The clock, waits and dispatcher objects: what every later test's timing rests on.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emu_fixture.hpp"
#include "test_devices.hpp"

namespace emu::testing {
namespace {

using namespace std::chrono_literals;

class Dispatcher : public EmuTest {};

// ---------------------------------------------------------------------------------------------
// Time-out boundaries. A wait with a limit L that starts at T has its deadline at T + L: a
// signal strictly before the deadline satisfies it; at the deadline itself the time-out wins
// (the waiter is timed out in the same step that moves the clock there, before any timer due
// at that instant runs), and the signal stays in the event.
// ---------------------------------------------------------------------------------------------
struct BoundaryCase {
    const char* name;
    int64_t signalAtMs;
    NTSTATUS expected;
    int64_t returnsAtMs;
    LONG stateAfter;  // the event's state once the signal has also happened
};

// Printed by name, so that the test listing is the same in every build.
void PrintTo(const BoundaryCase& c, std::ostream* os) {
    *os << c.name;
}

class TimeoutBoundary : public EmuTest, public ::testing::WithParamInterface<BoundaryCase> {};

TEST_P(TimeoutBoundary, SignalAgainstLimitOf100ms) {
    const BoundaryCase& c = GetParam();
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    ScheduleAfterMs(c.signalAtMs, [&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
    LARGE_INTEGER limit = RelativeMs(100);
    NTSTATUS status = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &limit);
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(NowMs(), c.returnsAtMs);
    SleepMs(10);  // lets a late signal happen
    EXPECT_EQ(KeReadStateEvent(&event), c.stateAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeoutBoundary,
                         ::testing::Values(BoundaryCase{"OneMsBefore", 99, STATUS_SUCCESS, 99, 0},
                                           BoundaryCase{"AtTheLimit", 100, STATUS_TIMEOUT, 100, 1},
                                           BoundaryCase{"OneMsAfter", 101, STATUS_TIMEOUT, 100, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatcher, TimeoutFormsNullZeroRelativeAbsolute) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(NowMs(), 0);

    LARGE_INTEGER relative = RelativeMs(250);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &relative),
              STATUS_TIMEOUT);
    EXPECT_EQ(NowMs(), 250);

    LARGE_INTEGER absolute;
    KeQuerySystemTime(&absolute);
    absolute.QuadPart += 1000 * 10000;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute),
              STATUS_TIMEOUT);
    EXPECT_EQ(NowMs(), 1250);

    // An absolute time already past is a poll.
    absolute.QuadPart -= 5000 * 10000;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute),
              STATUS_TIMEOUT);
    EXPECT_EQ(NowMs(), 1250);

    ScheduleAfterMs(40, [&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(NowMs(), 1290);
    EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(1290 * kTicksPerMs));
}

// Run alone 100 times: ctest -R FiftySecondWaitTakesMilliseconds --repeat until-fail:100
TEST_F(Dispatcher, FiftySecondWaitTakesMilliseconds) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    auto wallStart = std::chrono::steady_clock::now();
    LARGE_INTEGER limit = RelativeMs(50000);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &limit), STATUS_TIMEOUT);
    auto wall = std::chrono::steady_clock::now() - wallStart;
    EXPECT_EQ(NowMs(), 50000);
    EXPECT_LT(wall, 500ms);
}

TEST_F(Dispatcher, ClockWaitsForEveryRunningThread) {
    // A thread that works without waiting holds the clock: the main thread's 10 ms delay
    // cannot end before the worker has finished its (wall-time) work and blocked.
    std::atomic<bool> workerDone{false};
    Thread worker("busy", [&] {
        std::this_thread::sleep_for(30ms);  // real work, not an emulated wait
        workerDone = true;
    });
    SleepMs(10);
    EXPECT_TRUE(workerDone.load());
    EXPECT_EQ(NowMs(), 10);
    worker.Join();
}

TEST_F(Dispatcher, WaitersDueAtTheSameTimeAllWakeAtThatTime) {
    std::atomic<int> wokeAt100{0};
    LARGE_INTEGER boot;
    KeQuerySystemTime(&boot);  // the clock reads 0 here
    std::vector<Thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back("sleeper " + std::to_string(i), [&] {
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            LARGE_INTEGER at;
            at.QuadPart = boot.QuadPart + 100 * kTicksPerMs;  // absolute: 100 ms
            if (KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &at) ==
                    STATUS_TIMEOUT &&
                NowMs() == 100)
                ++wokeAt100;
        });
        SleepMs(1);
    }
    for (auto& t : threads) t.Join();
    EXPECT_EQ(wokeAt100.load(), 4);
    EXPECT_EQ(NowMs(), 100);
}

// Waiters due at the same instant resume one at a time, in the order their threads were
// registered, each once the one before has blocked again: the order does not depend on the
// host's scheduling, nor on the order the waits began. Each thread works (in wall time) before
// it records itself, the earlier-registered ones longest: resumed together, they would record
// themselves in the reverse order.
TEST_F(Dispatcher, WaitersDueTogetherResumeOneAtATimeInRegistrationOrder) {
    struct Sleeper {
        const char* name;
        int64_t startsWaitingAtMs;  // the later-registered ones begin their waits first
        std::chrono::milliseconds work;
    };
    const Sleeper sleepers[] = {
        {.name = "first", .startsWaitingAtMs = 30, .work = 40ms},
        {.name = "second", .startsWaitingAtMs = 20, .work = 20ms},
        {.name = "third", .startsWaitingAtMs = 10, .work = 0ms},
    };
    std::mutex mu;
    std::vector<std::string> order;
    std::vector<int64_t> resumedAtMs;
    {
        std::vector<Thread> threads;
        for (const Sleeper& sleeper : sleepers) {
            threads.emplace_back(sleeper.name, [&] {
                SleepMs(sleeper.startsWaitingAtMs);
                SleepMs(100 - sleeper.startsWaitingAtMs);
                std::this_thread::sleep_for(sleeper.work);
                std::lock_guard<std::mutex> lock(mu);
                order.push_back(sleeper.name);
                resumedAtMs.push_back(NowMs());
            });
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(resumedAtMs, (std::vector<int64_t>{100, 100, 100}));
}

// A thread that signals an object may then wait outside the emulated waits for the object's
// waiter to act. A waiter that timed out on that object at the same instant, and still waits
// for its turn, resumes at once; the time-out still wins and the signal stays in the event.
TEST_F(Dispatcher, SignalResumesAWaiterThatTimedOutOnTheObjectAtOnce) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<bool> waiterDone{false};
    NTSTATUS waited = STATUS_PENDING;
    bool sawWaiter = false;
    {
        Thread signaller("signaller", [&] {
            SleepMs(100);
            KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
            const auto giveUp = std::chrono::steady_clock::now() + 5s;
            while (!waiterDone && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::yield();
            sawWaiter = waiterDone;
        });
        Thread waiter("waiter", [&] {
            LARGE_INTEGER limit = RelativeMs(100);
            waited = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &limit);
            waiterDone = true;
        });
    }
    EXPECT_TRUE(sawWaiter) << "the waiter did not resume while the signaller ran";
    EXPECT_EQ(waited, STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(NowMs(), 100);
}

// ---------------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------------
TEST_F(Dispatcher, SetAndResetReturnThePreviousState) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeResetEvent(&event), 0);
    KeInitializeEvent(&event, SynchronizationEvent, TRUE);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    KeClearEvent(&event);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(Dispatcher, SatisfiedWaitResetsOnlyASynchronizationEvent) {
    KEVENT sync, notification;
    KeInitializeEvent(&sync, SynchronizationEvent, TRUE);
    KeInitializeEvent(&notification, NotificationEvent, TRUE);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&sync), 0);
    EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&notification), 1);
}

// Three waiters block on the event; one signal releases one waiter of a synchronization event
// (and leaves it reset) but every waiter of a notification event (and leaves it set).
struct ReleaseCase {
    const char* name;
    EVENT_TYPE type;
    int releasedBySignal;
    LONG stateAfterSignal;
    int64_t allDoneAtMs;  // waiters not released time out at 1000 ms
};

// Printed by name, so that the test listing is the same in every build.
void PrintTo(const ReleaseCase& c, std::ostream* os) {
    *os << c.name;
}

class EventRelease : public EmuTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(EventRelease, OneSignalThreeWaiters) {
    const ReleaseCase& c = GetParam();
    KEVENT event;
    KeInitializeEvent(&event, c.type, FALSE);
    NameObject(&event, "shared event");
    std::atomic<int> released{0};
    std::vector<Thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back("waiter " + std::to_string(i), [&] {
            LARGE_INTEGER limit = RelativeMs(1000);
            if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &limit) ==
                STATUS_SUCCESS)
                ++released;
        });
    SleepMs(10);  // every waiter is blocked now
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    SleepMs(10);
    EXPECT_EQ(released.load(), c.releasedBySignal);
    EXPECT_EQ(KeReadStateEvent(&event), c.stateAfterSignal);
    for (auto& t : waiters) t.Join();
    EXPECT_EQ(released.load(), c.releasedBySignal);
    EXPECT_EQ(NowMs(), c.allDoneAtMs);
}

INSTANTIATE_TEST_SUITE_P(
    Types, EventRelease,
    ::testing::Values(ReleaseCase{"Synchronization", SynchronizationEvent, 1, 0, 1000},
                      ReleaseCase{"Notification", NotificationEvent, 3, 1, 20}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Mutexes
// ---------------------------------------------------------------------------------------------
TEST_F(Dispatcher, MutexIsRecursiveForItsOwnerAndPassesToTheWaiter) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);

    std::atomic<int64_t> acquiredAt{-1};
    std::atomic<bool> ownedWhileHeld{false};
    Thread other("other", [&] {
        LARGE_INTEGER zero{};
        EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero),
                  STATUS_TIMEOUT);
        EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
        acquiredAt = NowMs();
        ownedWhileHeld = KeReadStateMutex(&mutex) == 0;
        SleepMs(5);
        KeReleaseMutex(&mutex, FALSE);
    });
    SleepMs(20);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);  // still held once
    SleepMs(20);
    EXPECT_EQ(acquiredAt.load(), -1);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    other.Join();
    EXPECT_EQ(acquiredAt.load(), 40);
    EXPECT_TRUE(ownedWhileHeld.load());
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

// ---------------------------------------------------------------------------------------------
// Wait points, timers, threads
// ---------------------------------------------------------------------------------------------
TEST_F(Dispatcher, WaitPointLatchesANotifyAndTimesOut) {
    WaitPoint point("bus completion");
    point.Notify();
    EXPECT_TRUE(point.WaitUntil(Now() + 10 * kTicksPerMs));  // latched, no wait
    EXPECT_EQ(NowMs(), 0);
    EXPECT_FALSE(point.WaitUntil(Now() + 10 * kTicksPerMs));
    EXPECT_EQ(NowMs(), 10);
    Thread notifier("notifier", [&] {
        SleepMs(5);
        point.Notify();
    });
    EXPECT_TRUE(point.Wait());
    EXPECT_EQ(NowMs(), 15);
}

TEST_F(Dispatcher, TimersRunInDueOrderAndCanBeCancelled) {
    std::vector<std::string> ran;
    std::mutex mu;
    auto record = [&](std::string s) {
        return [&ran, &mu, s] {
            std::lock_guard<std::mutex> lock(mu);
            ran.push_back(s + "@" + std::to_string(NowMs()));
        };
    };
    ScheduleAfterMs(20, record("b"));
    ScheduleAfterMs(10, record("a"));
    ScheduleAfterMs(20, record("c"));  // same due time as b: after it
    TimerId cancelled = ScheduleAfterMs(15, record("x"));
    EXPECT_TRUE(CancelTimer(cancelled));
    EXPECT_FALSE(CancelTimer(cancelled));
    SleepMs(30);
    EXPECT_EQ(ran, (std::vector<std::string>{"a@10", "b@20", "c@20"}));
}

TEST_F(Dispatcher, DelayAndSleepMoveTheClock) {
    LARGE_INTEGER interval = RelativeMs(7);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    SleepMs(3);
    EXPECT_EQ(NowMs(), 10);
}

// The host thread of an emulated thread carries its name (cut to the host's 15 characters), so
// a debugger and /proc tell the emulation's threads apart.
TEST_F(Dispatcher, HostThreadsCarryTheEmulatedThreadsNames) {
    auto hostName = [] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::string(name);
    };
    std::string shortName, longName;
    Thread a("reader0", [&] { shortName = hostName(); });
    Thread b("application thread 12", [&] { longName = hostName(); });
    a.Join();
    b.Join();
    EXPECT_EQ(shortName, "reader0");
    EXPECT_EQ(longName, "application thr");
}

// Host threads are reused from body to body; a join still returns only once the body and
// what it captured are gone, as with a host thread of its own, and the next body runs on a
// thread with its own name and a clean emulated identity.
TEST_F(Dispatcher, JoinReturnsOnceTheBodyAndItsCapturesAreGone) {
    for (int round = 0; round < 3; ++round) {
        std::atomic<bool> released{false};
        std::shared_ptr<int> capture(new int(round), [&released](int* p) {
            std::this_thread::sleep_for(20ms);
            delete p;
            released.store(true);
        });
        Thread t("round " + std::to_string(round), [capture] { (void)capture; });
        capture.reset();
        t.Join();
        EXPECT_TRUE(released.load()) << "round " << round;
        EXPECT_FALSE(t.Joinable());
    }
    std::string name;
    Thread next("next body", [&] { name = CurrentThreadName(); });
    next.Join();
    EXPECT_EQ(name, "next body");
}

TEST(RealClock, WaitsTakeWallTime) {
    KernelConfig config;
    config.clock = ClockMode::Real;
    Kernel kernel(config);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    auto start = std::chrono::steady_clock::now();
    LARGE_INTEGER limit = RelativeMs(30);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &limit), STATUS_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    Thread setter("setter", [&] {
        SleepMs(5);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    limit = RelativeMs(5000);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
    setter.Join();
    EXPECT_TRUE(verifier::Clean()) << verifier::Describe();
}

// ---------------------------------------------------------------------------------------------
// Fatal usage: deadlock, spinning, waits from threads the scheduler does not know
// ---------------------------------------------------------------------------------------------
class DispatcherDeathTest : public EmuTest {
 protected:
    DispatcherDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DispatcherDeathTest, DeadlockReportNamesEveryWaiter) {
    KEVENT reply;
    KeInitializeEvent(&reply, SynchronizationEvent, FALSE);
    NameObject(&reply, "reply arrived");
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    NameObject(&mutex, "write mutex");
    EXPECT_DEATH(
        {
            (void)KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
            Thread writer("writer", [&] {
                (void)KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
            });
            (void)KeWaitForSingleObject(&reply, Executive, KernelMode, FALSE, nullptr);
        },
        "DEADLOCK(.|\n)*thread 'main' waits on synchronization event 'reply arrived'.*not "
        "signalled.*no limit(.|\n)*thread 'writer' waits on mutex 'write mutex'.*owned by "
        "thread 'main'");
}

// The kernel with the short watchdog boots inside the child only: the parent waits for the
// child outside any emulated wait and would trip a watchdog of its own.
TEST(WatchdogDeathTest, CatchesASpinningThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            KernelConfig config;
            config.watchdog = std::chrono::milliseconds(200);
            Kernel kernel(config);
            Thread spinner("spinner", [] {
                volatile uint64_t n = 0;
                for (;;) n = n + 1;
            });
            SleepMs(10);
        },
        "WATCHDOG(.|\n)*thread 'spinner' is running(.|\n)*thread 'main' waits on a delay");
}

TEST_F(DispatcherDeathTest, WaitFromAnUnknownThreadIsFatal) {
    EXPECT_DEATH(
        {
            std::thread stranger([] {
                KEVENT event;
                KeInitializeEvent(&event, NotificationEvent, TRUE);
                (void)KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            });
            stranger.join();
        },
        "not known to the scheduler");
}

TEST_F(DispatcherDeathTest, FatalVerifierAbortsAtTheBreach) {
    EXPECT_DEATH(
        {
            verifier::SetFatal(true);
            KMUTEX mutex;
            KeInitializeMutex(&mutex, 0);
            KeReleaseMutex(&mutex, FALSE);
        },
        "VERIFIER BREACH.*MutexNotOwner");
}

TEST_F(Dispatcher, UnknownThreadMayPollAndSignal) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::thread stranger([&] {
        LARGE_INTEGER zero{};
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero),
                  STATUS_TIMEOUT);
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    });
    stranger.join();
    EXPECT_EQ(KeReadStateEvent(&event), 1);
}

}  // namespace
}  // namespace emu::testing

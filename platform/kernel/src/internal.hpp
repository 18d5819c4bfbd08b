// Internal interfaces between the parts of the emulated kernel. Nothing outside
// platform/kernel/src includes this header.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "emu/kernel.hpp"

namespace emu::detail {

// ---------------------------------------------------------------------------------------------
// Threads and the scheduler
// ---------------------------------------------------------------------------------------------
enum class WaitKind { Event, Mutex, Delay, WaitPoint, ThreadExit, TimerQueue, WorkQueue };

struct WaitDesc {
    WaitKind kind = WaitKind::Delay;
    const void* object = nullptr;
    std::string label;
};

enum class WakeReason { Signaled, Timeout };

struct HeldLock {
    PKSPIN_LOCK lock;
    // A second acquisition by the holder: reported, never spun on, and released without
    // touching the lock word.
    bool recursive;
};

struct WaitQueue;

struct ThreadInfo {
    std::string name;
    uint64_t seq = 0;
    bool registered = false;

    // Touched only by the thread itself.
    KIRQL irql = PASSIVE_LEVEL;
    std::vector<HeldLock> held;
    PDEVICE_OBJECT device = nullptr;  // the device whose routine runs
    PDRIVER_OBJECT driver = nullptr;  // the driver whose routine runs, when no device is known
    int callDepth = 0;                // IofCallDriver calls under way on this thread, nested

    // Guarded by the scheduler lock.
    uint32_t mutexesOwned = 0;  // mutexes this thread owns (a recursive acquisition counts once)
    bool blocked = false;
    bool woken = false;
    WakeReason reason = WakeReason::Signaled;
    Ticks deadline = -1;
    uint64_t waitSeq = 0;
    WaitQueue* queue = nullptr;
    // Timed out and taken off its queue, but not yet resumed: waiters due at the same instant
    // resume one at a time (see AdvanceLocked). timedOutOn is the queue it waited on, compared
    // only, never dereferenced.
    bool timedOut = false;
    const WaitQueue* timedOutOn = nullptr;
    WaitDesc desc;
    std::condition_variable cv;
};

// Threads blocked on one object, in the order they started waiting. Guarded by the scheduler
// lock.
struct WaitQueue {
    std::deque<ThreadInfo*> waiters;
};

std::mutex& SchedLock();
// The calling thread's record; a thread unknown to the scheduler gets an unregistered
// thread-local record (IRQL and lock bookkeeping work, waits are fatal).
ThreadInfo* Self();

// Blocks the calling thread (which must be registered) on `queue` (may be null for a plain
// delay) until it is woken or the clock reaches `deadline` (absolute ticks, below zero: no
// limit). A deadline that has already passed returns Timeout at once. The lock is held on
// entry and on return.
WakeReason BlockLocked(std::unique_lock<std::mutex>& lock, WaitQueue* queue, Ticks deadline,
                       WaitDesc desc);
// Wakes the first waiter of the queue (returns it, or null when there is none) or all.
ThreadInfo* WakeFirstLocked(WaitQueue& queue);
void WakeAllLocked(WaitQueue& queue);

// Converts a kernel time-out (null, relative negative, zero, absolute positive) into an
// absolute deadline in ticks; -1 means no limit.
Ticks DeadlineFromTimeout(const LARGE_INTEGER* timeout);
constexpr LONGLONG kBootSystemTime = 133485408000000000LL;  // 2024-01-01 00:00:00 UTC

// Runs a job on one of the kernel's worker threads (an emulated thread at PASSIVE_LEVEL).
void RunOnWorker(std::function<void()> job);

[[noreturn]] void Fatal(const std::string& message);

// An interleaving point (hooks.cpp): holds or perturbs the calling thread as the tests armed.
// Cheap when nothing is armed.
void HookPoint(hooks::Point point, const void* object);
// The lock-order check (hooks.cpp): called before `thread` acquires `lock`; reports a pair of
// spin locks that has been taken in both orders (SpinLockOrder), once per pair.
void NoteSpinLockAcquire(const ThreadInfo* thread, PKSPIN_LOCK lock);
// Forgets holds, perturbation, pass counts and the lock orders seen (at every boot).
void ResetHooksAtBoot();

// KernelConfig values read by other parts.
bool EchoDebugPrint();
bool PowerCompletionsAtDispatch();
ULONG DriverPoolTag();
ULONG NtddiVersion();

// The name of a registered thread record, or a note that it is gone.
std::string ThreadNameLocked(const void* thread);

// Called by the scheduler's reports; implemented by the dispatcher.
std::string DescribeDispatcherObjectLocked(const void* object);

// ---------------------------------------------------------------------------------------------
// Routine bracketing: a routine of a driver runs with its device (or driver) as the current
// one, and must return at the IRQL it was called at with no spin lock it took still held.
// ---------------------------------------------------------------------------------------------
class RoutineScope {
 public:
    RoutineScope(PDEVICE_OBJECT device, PDRIVER_OBJECT driver);
    ~RoutineScope();
    // Checks the IRQL and the spin locks against the entry state, reports a breach naming
    // `what`, and restores the entry state so that later checks stay meaningful.
    // `what` is called only to word a report.
    void CheckExit(const std::function<std::string()>& what, KIRQL expectedIrql);
    void CheckExit(const std::function<std::string()>& what) { CheckExit(what, entryIrql_); }
    size_t heldAtEntry() const { return heldAtEntry_; }
    void SetHeldAtEntry(size_t n) { heldAtEntry_ = n; }

 private:
    ThreadInfo* thread_;
    PDEVICE_OBJECT previousDevice_;
    PDRIVER_OBJECT previousDriver_;
    KIRQL entryIrql_;
    size_t heldAtEntry_;
};

// Raises the calling thread to DISPATCH_LEVEL for the life of the object when `power` is set,
// the kernel is configured to run power completions there, and the thread is below it.
class PowerCompletionLevel {
 public:
    explicit PowerCompletionLevel(bool power);
    ~PowerCompletionLevel();
    PowerCompletionLevel(const PowerCompletionLevel&) = delete;
    PowerCompletionLevel& operator=(const PowerCompletionLevel&) = delete;

 private:
    ThreadInfo* thread_;
    KIRQL previous_;
    bool raised_ = false;
};

// Called as an emulated thread ends (its body returned, or its registration ends): reports the
// spin locks it still holds and releases them, and returns its IRQL to PASSIVE_LEVEL.
void CheckThreadExit(ThreadInfo* thread);

// Cancels the requests the exiting thread built with IoBuildDeviceIoControlRequest and waits
// for them to complete (at most five minutes).
void CancelThreadIo(const void* thread);

// The driver that an allocation made now belongs to (may be null).
PDRIVER_OBJECT AttributionDriver();
// The driver loaded last with LoadDriver and not yet unloaded: the owner of what the driver
// allocates outside any routine the kernel called (for instance on a test's own thread).
PDRIVER_OBJECT LastLoadedDriver();

// ---------------------------------------------------------------------------------------------
// Verifier helpers
// ---------------------------------------------------------------------------------------------
// "kind 'name' (0x...)" when named, else "kind 0x...".
std::string ObjectName(const void* object, const char* kind);
void ForgetName(const void* object);
void ReportOn(Rule rule, const void* object, const char* kind, std::string detail);
std::string Hex(const void* p);
std::string Narrow(const char16_t* s, size_t n);

// Fault injection: true when this allocation must fail.
bool ShouldFail(FaultSite site, ULONG tag);

// ---------------------------------------------------------------------------------------------
// Pool, requests, objects: boot and leak accounting
// ---------------------------------------------------------------------------------------------
struct LeakSummary {
    uint64_t count = 0;
    uint64_t bytes = 0;
    std::string detail;
};
// Collects (and marks as reported) the pool still attributed to a device / a driver.
LeakSummary TakePoolLeaksOfDevice(PDEVICE_OBJECT device);
LeakSummary TakePoolLeaksOfDriver(PDRIVER_OBJECT driver);
LeakSummary TakeIrpLeaksOfDevice(PDEVICE_OBJECT device);
LeakSummary TakeIrpLeaksOfDriver(PDRIVER_OBJECT driver);
// Re-attributes what a deleted device still owns to its driver.
void ForgetDeviceInPool(PDEVICE_OBJECT device);

// Builds a request the I/O manager owns: `atTop` runs when its completion reaches the top,
// after which the request is freed.
PIRP BuildIoManagerIrp(CCHAR stackSize, std::function<void(PIRP)> atTop);

// Whether a device object exists (created and not yet deleted).
bool DeviceLive(PDEVICE_OBJECT device);
// Whether a live device belongs to a host-side driver (the bus): the verifier's Plug and Play
// rules judge the driver under test, not the emulation's own drivers.
bool HostDevice(PDEVICE_OBJECT device);
// Whether the calling thread runs the surprise-removal dispatch routine of `device`.
bool InSurpriseRemoval(PDEVICE_OBJECT device);
// Notes a PoStartNextPowerIrp of the device whose routine runs; false when the request is not
// allocated (completed and freed, or never a request).
bool NoteStartNextPowerIrp(PIRP irp, PDEVICE_OBJECT caller);
// The power action of the last system power request sent to the stack of `device`; device
// power requests the power manager sends for that stack carry it.
void NoteSystemPowerAction(PDEVICE_OBJECT device, POWER_ACTION action);

// The dispatch routine every slot of a new driver object starts with.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp);

void ResetVerifierAtBoot();
void ResetDispatcherAtBoot();
void ResetPoolAtBoot();
void ReleasePoolAtShutdown();
void ResetIrpsAtBoot();
void ResetMdlsAtBoot();
void ReleaseIrpsAtShutdown();
void ResetObjectsAtBoot();
void ReleaseObjectsAtShutdown();

}  // namespace emu::detail

// Control surface of the emulated kernel for the rest of the host side (the USB bus, the
// smart-card library, the simulated machine, tools and tests). The driver never includes this
// header; it sees only the Windows interfaces of ntkernel.h through its seam header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emu/ntkernel.h"

namespace emu {

// ---------------------------------------------------------------------------------------------
// Boot and shutdown
// ---------------------------------------------------------------------------------------------
enum class ClockMode { Virtual, Real };

struct KernelConfig {
    ClockMode clock = ClockMode::Virtual;
    // A thread that runs this long (wall time) without blocking in an emulated wait, while the
    // virtual clock cannot move, is reported as spinning and the run fails.
    std::chrono::milliseconds watchdog{60000};
    // Value RtlIsNtDdiVersionAvailable compares against.
    ULONG ntddiVersion = NTDDI_WIN10;
    // The only pool tag the driver may use; any other tag is a verifier breach.
    ULONG driverPoolTag = 0x51524D;  // "QRM"
    // Copy every DbgPrint line to stderr as it is printed.
    bool echoDebugPrint = false;
    // Run the completion routines of power requests, and the completion functions of
    // PoRequestPowerIrp, at DISPATCH_LEVEL even when the lower driver completes below it, as
    // Windows may.
    bool powerCompletionsAtDispatch = true;
};

// One emulated system per process at a time. The constructor boots it and registers the
// calling thread as an emulated thread at PASSIVE_LEVEL named "main"; the destructor stops the
// emulation's own threads (timers, work items) and unregisters the calling thread. Objects that
// own emulated threads (the bus, the machine) must be destroyed before the Kernel.
class Kernel {
 public:
    explicit Kernel(KernelConfig config = {});
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    const KernelConfig& config() const;
};

// True between a Kernel's construction and destruction.
bool Booted();

// ---------------------------------------------------------------------------------------------
// Emulated threads
// ---------------------------------------------------------------------------------------------
// A std::thread that the scheduler knows: it counts as running until it blocks in an emulated
// wait, so the virtual clock cannot move under it. It starts at PASSIVE_LEVEL.
class Thread {
 public:
    Thread() = default;
    Thread(std::string name, std::function<void()> body);
    ~Thread();  // joins
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;
    void Join();
    bool Joinable() const;

 private:
    struct State;
    std::unique_ptr<State> state_;
};

// Registers a thread that was not created through emu::Thread (for instance a test runner's
// thread) for the lifetime of the object.
class ThreadRegistration {
 public:
    explicit ThreadRegistration(std::string name);
    ~ThreadRegistration();
    ThreadRegistration(const ThreadRegistration&) = delete;
    ThreadRegistration& operator=(const ThreadRegistration&) = delete;
};

std::string CurrentThreadName();

// ---------------------------------------------------------------------------------------------
// The clock
// ---------------------------------------------------------------------------------------------
// Time in 100-ns units since boot (the same scale as KeQueryInterruptTime). The system time of
// KeQuerySystemTime is a fixed boot epoch plus this.
//
// Every emulated wait (KeWaitForSingleObject, KeDelayExecutionThread, SleepMs, WaitPoint,
// Thread::Join from an emulated thread) has a deadline: the time it starts plus its limit. A
// signal before the deadline satisfies the wait; at the deadline itself the time-out wins: the
// waiters due then are timed out in the same step that moves the clock there, before any timer
// due at that instant runs, and the later signal stays in the object. In virtual mode they
// resume one at a time, in the order their threads were registered, the next once every
// running thread has blocked again (or at once, when its object is signalled), so that a run
// repeats itself whatever the host's scheduling. An emulated wait from a
// thread the scheduler does not know is a fatal usage error (only a zero-limit poll is
// allowed). In virtual mode, every thread blocked with no deadline pending is a deadlock: the
// report naming each waiter goes to stderr and the process aborts.
using Ticks = int64_t;
constexpr Ticks kTicksPerMs = 10000;

Ticks Now();
inline int64_t NowMs() {
    return Now() / kTicksPerMs;
}
ClockMode Mode();

// Blocks the calling emulated thread for the given time (an emulated wait: in virtual mode the
// clock moves on when nothing else can run).
void SleepMs(int64_t ms);
void SleepTicks(Ticks ticks);

// A wake-up point for host-side components (bus, reader, keypad) that must block until they
// are signalled or a deadline passes, with the same accounting as KeWaitForSingleObject.
// Notify marks the waiter runnable under the scheduler's lock, so the clock never moves while a
// wake-up is in flight.
class WaitPoint {
 public:
    explicit WaitPoint(std::string name);
    ~WaitPoint();
    WaitPoint(const WaitPoint&) = delete;
    WaitPoint& operator=(const WaitPoint&) = delete;
    // Wakes the waiter, or makes its next Wait return at once (a latch that Wait clears).
    void Notify();
    // Returns true when notified, false when the deadline (absolute Ticks) passed first.
    // A deadline below zero waits without a limit.
    bool WaitUntil(Ticks deadline);
    bool Wait() { return WaitUntil(-1); }

 private:
    struct State;
    std::unique_ptr<State> state_;
};

// Timers run their callback on the emulation's timer thread at PASSIVE_LEVEL once the clock
// reaches the due time. Callbacks due at the same time run in the order they were scheduled.
using TimerId = uint64_t;
TimerId ScheduleAt(Ticks due, std::function<void()> callback, std::string name = "timer");
TimerId ScheduleAfterMs(int64_t ms, std::function<void()> callback, std::string name = "timer");
// Returns true when the timer was still pending and will not run.
bool CancelTimer(TimerId id);

// ---------------------------------------------------------------------------------------------
// Interleaving points
// ---------------------------------------------------------------------------------------------
// Named points in the kernel's services at which a race between two threads is decided. A test
// can hold the next thread that reaches a point (optionally only on one object and in one
// thread) and release it later, so the window a race test names is open every time; a seeded
// mode perturbs scheduling at every point for stress runs. A held thread is blocked in an
// emulated wait, so the virtual clock moves while it is held; it keeps every spin lock it
// holds, so a test holds threads only at points where no other thread needs those locks.
namespace hooks {

enum class Point {
    // IofCompleteRequest, just before a completion routine runs (object: the IRP).
    CompletionRoutine,
    // IoCancelIrp, on entry, before the cancel spin lock is taken (object: the IRP).
    CancelIrp,
    // KeSetEvent, on entry, before the event is signalled (object: the event).
    SetEvent,
    // KeReleaseSpinLock and KeReleaseSpinLockFromDpcLevel, just after the lock became free
    // and the IRQL was restored (object: the lock).
    SpinLockReleased,
};
const char* PointName(Point point);

struct Match {
    Point point = Point::CompletionRoutine;
    const void* object = nullptr;  // null: any object
    std::string thread;            // empty: any thread (see CurrentThreadName); a trailing
                                   // '*' matches every name that starts with the rest
    uint32_t skip = 0;             // let this many matching passes through first
};

// Armed from construction: catches the first thread that passes a matching point (after
// `skip`) and holds it until Release or destruction.
class Hold {
 public:
    explicit Hold(Match match);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Blocks the calling emulated thread until a thread is held; false when `limitMs` of
    // clock time passed first.
    bool WaitReached(int64_t limitMs = 60000);
    bool Reached() const;
    // The held thread's name, once reached.
    std::string HeldThread() const;
    // Lets the held thread go on (or, before any thread was caught, disarms the hold).
    void Release();

    struct State;

 private:
    std::shared_ptr<State> state_;
};

// Every pass of a point (from any thread) since boot or ResetCounts.
uint64_t Passes(Point point);
void ResetCounts();

// Seeded perturbation: at every point a passing thread, with the given probability, gives up
// its processor for a short real-time pause drawn from a generator seeded with `seed`. Virtual
// time does not move for it; only the order in which threads run changes.
void Perturb(uint64_t seed, double probability);
void StopPerturbing();

}  // namespace hooks

// ---------------------------------------------------------------------------------------------
// Verifier
// ---------------------------------------------------------------------------------------------
enum class Rule {
    IrpCompletedTwice,
    IrpCompletedWithPending,
    IrpCompletedWithCancelRoutine,
    IrpCompletedWhileLowerOwns,
    IrpFreedWhileLowerOwns,
    IrpFreedTwice,
    PendingNotMarked,          // STATUS_PENDING returned for a request not marked pending
    MarkedPendingNotReturned,  // marked pending, but the dispatch returned another status
    IrqlChangedAcrossCall,     // dispatch, completion, cancel or work routine changed the IRQL
    SpinLockWrongIrql,
    SpinLockReleasedTwice,  // or released while not held by the releasing thread
    SpinLockHeldAtExit,     // still held when a dispatch or cancel routine returned, or
                            // when a thread ended
    SpinLockOrder,          // released out of the order of acquisition, or a pair of locks
                            // acquired in both orders (one held while taking the other)
    SpinLockAcquiredTwice,  // acquired again by the thread that holds it (a certain deadlock)
    WaitAtDispatch,         // a wait with a non-zero limit at DISPATCH_LEVEL
    MutexNotOwner,
    OutOfStackLocations,
    PoolFreedTwice,
    PoolUnknownPointer,
    PoolWrongTag,
    PoolLeakedAtDelete,
    PoolLeakedAtUnload,
    IrpLeakedAtDelete,
    IrpLeakedAtUnload,
    WorkItemLeaked,
    RemoveLockReleasedNotAcquired,
    RemoveLockTagMismatch,
    RemoveLockHeldAtWait,
    DriverIrpCompletedToTop,     // an IoAllocateIrp request completed past its last routine
    BadObject,                   // an uninitialised or wrong kind of dispatcher object
    AssertionFailed,             // a driver's stated invariant (BRISVEL_ASSERT) did not hold
    IrqlTooHigh,                 // a kernel service called above the IRQL its documentation allows
    PoolZeroBytes,               // a pool allocation of zero bytes
    PagedPoolAtDispatch,         // paged pool allocated at DISPATCH_LEVEL or above
    IrpCalledWithCancelRoutine,  // a request passed down with the caller's cancel routine set
    DispatchStatusMismatch,  // a dispatch routine returned another status than it completed with
    DispatchLostRequest,     // returned without completing, pending or passing the request on
    WorkItemHeldMutex,       // a work item routine returned still owning a mutex
    DetachNothingAttached,   // IoDetachDevice of a device that has nothing attached
    ThreadIoNotCancelled,    // a request of an exiting thread did not complete after its cancel
    // Plug and Play and power requests (bug check 0xC9, the I/O error codes named).
    PnpMustNotFail,             // a removal, cancel or system set-power failed (0x247, 0x306)
    PnpCompletedNotPassedDown,  // a successful request completed above the PDO (0x22E, 0x231)
    PnpInitialStatus,           // a driver sent one not set to STATUS_NOT_SUPPORTED (0x20E, 0x20F)
    PnpForwardedAtWrongIrql,    // a Plug and Play request forwarded above PASSIVE_LEVEL (0x23A)
    PnpFailurePassedDown,       // a failed request passed down instead of completed (0x215, 0x219)
    RemoveLeftDevice,         // a removal returned with its device attached or alive (0x21D, 0x21E)
    SurpriseRemovalDetached,  // detached or deleted during a surprise removal (0x241, 0x242)
    DeviceStillInitializing,  // AddDevice returned with DO_DEVICE_INITIALIZING set (0x243)
    BufferedAndDirectIo,      // DO_BUFFERED_IO and DO_DIRECT_IO both set (0x245)
    PowerPagableNotInherited,     // DO_POWER_PAGABLE of the stack below not inherited (0x23F)
    CapabilitiesNotInitialised,   // a capability query sent with a bad Version, Size, Address or
                                  // UINumber (0x233 to 0x236)
    NotAPdo,                      // a routine that requires a PDO given another device (0x24D)
    PowerIrpWithoutPoCallDriver,  // before Vista, a power request passed with IoCallDriver
    StartNextPowerIrpMissing,     // before Vista, a driver let a power request go without
                                  // PoStartNextPowerIrp
    StartNextPowerIrpCompleted,   // PoStartNextPowerIrp for a request already completed
    PowerIrpPointerKept,          // PoRequestPowerIrp asked for the request of a set or query
    // Requests.
    CancelRoutineWhileLowerOwns,  // a cancel routine set on a request a lower driver holds (0x229)
    StackLocationCopiedByHand,    // the next location copied with the completion routine (0x207)
    InformationExceedsBuffer,     // IoStatus.Information above the output buffer (0x312)
    PendingWithSignalledEvent,    // STATUS_PENDING while the request's event was signalled (0x307)
    CallDriverNestedTooDeep,      // IoCallDriver nested deeper on one thread than a device stack
                                  // goes: a completion that calls down again from inside the call
                                  // that completed it, once per request (kernel stack overflow)
    // Memory descriptor lists (bug check 0xC4, the parameter named).
    MdlWrongFlags,         // locked, unlocked or mapped against the MDL's flags (0x7D, 0xB0,
                           // 0xB2)
    MdlBugCheckOnFailure,  // MmMapLockedPagesSpecifyCache with BugCheckOnFailure (0x82)
    Other,
};

const char* RuleName(Rule rule);

struct Breach {
    Rule rule;
    std::string object;  // what the rule was broken on, e.g. "IRP 0x..." or a name
    std::string detail;
    std::string thread;
    Ticks when;
};

namespace verifier {
// Every breach since boot (or the last Clear), in order.
std::vector<Breach> Breaches();
bool Clean();
void Clear();
// When fatal, a breach prints its report and aborts the process at once (the command-line
// program's default is non-fatal; tests check Clean() at tear-down).
void SetFatal(bool fatal);
// Host-side components report breaches of rules they police (the smart-card library's remove
// lock, for instance) through this call.
void Report(Rule rule, std::string object, std::string detail);
// A readable multi-line list of the breaches.
std::string Describe();
}  // namespace verifier

// Names a kernel object (event, mutex, spin lock, IRP, device) in breach and deadlock reports.
// Names are forgotten when pool, a request or a device is freed, and at boot.
void NameObject(const void* object, std::string name);

// ---------------------------------------------------------------------------------------------
// Fault injection (seeded and reproducible)
// ---------------------------------------------------------------------------------------------
// Pool: ExAllocatePoolWithTag and AllocateSystemPool. Irp: IoAllocateIrp (not the requests the
// I/O manager builds). WorkItem: IoAllocateWorkItem.
enum class FaultSite { Pool, Irp, WorkItem };

namespace faults {
// Fail the n-th (1-based, counted from this call) allocation at the site, once. With a tag,
// only pool allocations under that tag count.
void FailNth(FaultSite site, uint64_t n, ULONG tag = 0);
// Fail each allocation at the site with the given probability, drawn from a generator seeded
// with `seed`.
void FailRandomly(FaultSite site, double probability, uint64_t seed, ULONG tag = 0);
void Reset();
// While one exists on a thread, the allocations that thread makes are neither counted nor
// failed: host components that build requests in the I/O manager's or the Plug and Play
// manager's place (requests that never fail for want of memory on Windows) hold one.
class Exempt {
 public:
    Exempt();
    ~Exempt();
    Exempt(const Exempt&) = delete;
    Exempt& operator=(const Exempt&) = delete;
};
// Allocations at the site attempted since boot or Reset, and how many were failed.
uint64_t Attempts(FaultSite site);
uint64_t Failures(FaultSite site);
}  // namespace faults

// ---------------------------------------------------------------------------------------------
// Accounting visible to tests
// ---------------------------------------------------------------------------------------------
struct PoolStats {
    uint64_t allocations = 0;
    uint64_t frees = 0;
    uint64_t outstanding = 0;
    uint64_t outstandingBytes = 0;
};
PoolStats Pool();
// Pool that a system component (USBD, the I/O manager, the smart-card library) allocates on the
// driver's behalf: not checked against the driver's tag, counted like any pool, subject to pool
// fault injection, and freed by the driver with ExFreePool (or by the component itself).
void* AllocateSystemPool(SIZE_T bytes, ULONG tag);
void FreeSystemPool(void* p);
// IoAllocateIrp requests not yet freed.
uint64_t OutstandingIrps();
// Whether a request is with a driver: passed down with IoCallDriver and its completion not yet
// begun. For host components that must know whether a request they saw is still pending.
bool RequestInProgress(PIRP irp);

// ---------------------------------------------------------------------------------------------
// Debugger output
// ---------------------------------------------------------------------------------------------
std::vector<std::string> DebugLog();
void ClearDebugLog();

// ---------------------------------------------------------------------------------------------
// I/O manager services for host-side components
// ---------------------------------------------------------------------------------------------
// Creates a driver object as the I/O manager does and calls its entry point.
NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, std::u16string_view name, PDRIVER_OBJECT* driver);
// Calls DriverUnload (when set), then checks that no pool, requests or work items of the
// driver remain, and frees the driver object.
void UnloadDriver(PDRIVER_OBJECT driver);
// Calls the driver's AddDevice for `pdo` as the Plug and Play manager does, and checks the
// device it attached: DO_DEVICE_INITIALIZING cleared, not both DO_BUFFERED_IO and DO_DIRECT_IO,
// DO_POWER_PAGABLE inherited from the stack below. STATUS_INVALID_DEVICE_REQUEST when the
// driver has no AddDevice.
NTSTATUS CallAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
// A driver object for a host-side component (the bus driver) that has no entry point.
PDRIVER_OBJECT CreateHostDriver(std::u16string_view name);
void DeleteHostDriver(PDRIVER_OBJECT driver);

// Sends IRP_MJ_SHUTDOWN to every device registered with IoRegisterShutdownNotification and
// waits for each to complete.
void NotifyShutdown();
// Whether IoSetDeviceInterfaceState enabled the interface with this symbolic link name.
bool InterfaceEnabled(const UNICODE_STRING& symbolicLink);
std::vector<std::u16string> EnabledInterfaces();
// Disables every device interface registered for `pdo`, as the Plug and Play manager does
// once the device is removed.
void DisableDeviceInterfaces(PDEVICE_OBJECT pdo);

// Power requests made with PoRequestPowerIrp are sent to the top of the target's stack; the
// power manager's own bookkeeping of PoSetPowerState is readable here.
DEVICE_POWER_STATE RecordedDevicePowerState(PDEVICE_OBJECT device);
// Counts PoStartNextPowerIrp calls (a power request that never calls it is a hang on Windows
// before Vista).
uint64_t StartNextPowerIrpCalls();

// Runs fn as if it were the routine of `device` (for verifier attribution of requests and pool
// to the device that works on them).
class DeviceContext {
 public:
    explicit DeviceContext(PDEVICE_OBJECT device);
    ~DeviceContext();
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

 private:
    PDEVICE_OBJECT previous_;
};
PDEVICE_OBJECT CurrentDevice();

}  // namespace emu

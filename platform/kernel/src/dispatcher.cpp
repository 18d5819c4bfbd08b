// Dispatcher objects (events, mutexes), waits and delays, the per-thread IRQL, spin locks and
// the cancel spin lock. The state of every dispatcher object is changed only under the
// scheduler's lock, so a signal and a time-out are decided in one order.
#include <atomic>
#include <thread>
#include <unordered_map>

#include "internal.hpp"

namespace emu::detail {
namespace {

// Object kinds in DISPATCHER_HEADER::Type. Zero (static storage) and the fresh-pool pattern
// are neither, so an uninitialised object is reported.
constexpr UCHAR kNotificationEvent = 0x51;
constexpr UCHAR kSynchronizationEvent = 0x52;
constexpr UCHAR kMutex = 0x53;

// The queues live in a table keyed by object address, apart from the objects' own headers, so
// garbage or re-used memory in an object can't corrupt a queue. The map is allocated once and not
// deleted, so it stays usable by threads that still run while static objects are destroyed. Access
// it with the scheduler's lock held.
std::unordered_map<const void*, WaitQueue>& Queues() {
    static auto* q = new std::unordered_map<const void*, WaitQueue>;
    return *q;
}

// Queues of objects nobody waits on any more, kept with their room so that the next object
// waited on takes one instead of allocating (at most kSpareQueues of them).
constexpr size_t kSpareQueues = 64;
// Holds whole map nodes rather than queues: a node taken out with extract() can be given a new key
// and put back without allocating or copying its WaitQueue.
std::vector<std::unordered_map<const void*, WaitQueue>::node_type>& SpareQueues() {
    static auto* q = new std::vector<std::unordered_map<const void*, WaitQueue>::node_type>;
    return *q;
}

// Finds or creates the queue for an object. The reference stays good while other objects' queues
// come and go, because unordered_map doesn't move its elements on rehash, and moving a node handle
// leaves the element where it is. It ends when DropQueueIfEmptyLocked takes the entry out.
WaitQueue& QueueForLocked(const void* object) {
    auto& queues = Queues();
    auto it = queues.find(object);
    if (it != queues.end()) return it->second;
    auto& spares = SpareQueues();
    if (spares.empty()) return queues[object];
    auto node = std::move(spares.back());
    spares.pop_back();
    node.key() = object;
    return queues.insert(std::move(node)).position->second;
}

// Both the thread that signals and the thread that returns from a wait call this. Whichever finds
// the queue empty first removes it, and a later call finds no entry and does nothing. Pointers to
// the queue must not be used after the call. A node that doesn't fit among the spares is freed
// when the local handle goes out of scope.
void DropQueueIfEmptyLocked(const void* object) {
    auto& queues = Queues();
    auto it = queues.find(object);
    if (it == queues.end() || !it->second.waiters.empty()) return;
    auto node = queues.extract(it);
    if (SpareQueues().size() < kSpareQueues) SpareQueues().push_back(std::move(node));
}

// Looks the object up without creating an entry and reads only its address, so it can be asked
// about memory that has not been initialised yet.
bool HasWaitersLocked(const void* object) {
    auto it = Queues().find(object);
    return it != Queues().end() && !it->second.waiters.empty();
}

const char* KindName(UCHAR type) {
    switch (type) {
        case kNotificationEvent:
            return "notification event";
        case kSynchronizationEvent:
            return "synchronization event";
        case kMutex:
            return "mutex";
        default:
            return "object";
    }
}

bool IsEvent(const DISPATCHER_HEADER* h) {
    return h->Type == kNotificationEvent || h->Type == kSynchronizationEvent;
}

// Reported without the scheduler lock held by the caller's choice; both are fine.
void BadObject(const void* object, const char* expected, const char* call) {
    ReportOn(Rule::BadObject, object, "object",
             std::string(call) + " on something that is not an initialised " + expected);
}

// Sets the low bit of the thread's address, so a taken lock word can't be zero, the value that
// means free. A ThreadInfo at 0x1000 gives 0x1001.
ULONG_PTR LockToken(const ThreadInfo* t) {
    return reinterpret_cast<ULONG_PTR>(t) | 1;
}

// An ordinary spin lock word, taken and released through the same calls as a driver's own locks,
// so the same checks apply to it.
KSPIN_LOCK g_cancelLock = 0;

// Takes the lock for thread t and records it in t->held, but leaves the IRQL to the caller. The
// list keeps the order of acquisition, which ReleaseCore and RoutineScope::CheckExit rely on.
void AcquireCore(ThreadInfo* t, PKSPIN_LOCK lock) {
    NoteSpinLockAcquire(t, lock);
    // This search has to come before the spin: the thread would otherwise wait for a word that
    // only it can clear.
    for (const HeldLock& h : t->held) {
        if (h.lock == lock) {
            ReportOn(Rule::SpinLockAcquiredTwice, lock, "spin lock",
                     "acquired again by the thread that holds it; spinning would never end");
            // The second acquisition gets its own entry, so that its release has something to
            // match and leaves the word set for the outer hold.
            t->held.push_back({lock, true});
            return;
        }
    }
    std::atomic_ref<ULONG_PTR> word(*lock);
    ULONG_PTR expected = 0;
    while (!word.compare_exchange_weak(expected, LockToken(t), std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        // A failed compare-exchange writes the value it saw into expected. Without this reset the
        // next round would compare against the holder's token, match it and take a lock that is
        // still held.
        expected = 0;
        std::this_thread::yield();
    }
    t->held.push_back({lock, false});
}

// Returns false when the lock was not held by this thread (nothing changes then).
bool ReleaseCore(ThreadInfo* t, PKSPIN_LOCK lock) {
    // Searches from the newest entry, so a repeated acquisition is undone before the first one.
    // Here i is one past the entry: with held = {A, B, A}, releasing A stops at i = 3, and the
    // decrement below makes it index 2. Reaching 0 means no match.
    size_t i = t->held.size();
    while (i > 0 && t->held[i - 1].lock != lock) --i;
    if (i == 0) {
        ReportOn(Rule::SpinLockReleasedTwice, lock, "spin lock",
                 "released by a thread that does not hold it");
        return false;
    }
    --i;
    // This check and the next one only report; the release goes ahead, so threads spinning on the
    // lock can continue.
    if (t->irql != DISPATCH_LEVEL)
        ReportOn(Rule::SpinLockWrongIrql, lock, "spin lock",
                 "released at IRQL " + std::to_string(t->irql) + ", not DISPATCH_LEVEL");
    if (i != t->held.size() - 1)
        ReportOn(Rule::SpinLockOrder, lock, "spin lock",
                 "released while " + ObjectName(t->held.back().lock, "spin lock") +
                     ", acquired after it, is still held");
    bool recursive = t->held[i].recursive;
    t->held.erase(t->held.begin() + static_cast<std::ptrdiff_t>(i));
    // The release store pairs with the acquire in AcquireCore, so the next holder sees what was
    // written under the lock. For a recursive entry the word stays set, since the outer entry
    // still holds the lock.
    if (!recursive) std::atomic_ref<ULONG_PTR>(*lock).store(0, std::memory_order_release);
    return true;
}

}  // namespace

// Call it with the scheduler's lock held and a non-null object, because it reads the type and
// state straight from the header.
std::string DescribeDispatcherObjectLocked(const void* object) {
    const auto* h = static_cast<const DISPATCHER_HEADER*>(object);
    std::string text = ObjectName(object, KindName(h->Type));
    if (IsEvent(h)) {
        text += h->SignalState ? " (signalled)" : " (not signalled)";
    } else if (h->Type == kMutex) {
        const auto* m = static_cast<const KMUTANT*>(object);
        // SignalState is 1 for a free mutex and drops by one with each acquisition, so the depth
        // is 1 minus the state: 0 gives depth 1, and -1 gives depth 2.
        if (m->Header.SignalState == 1)
            text += " (free)";
        else
            text += " (owned by thread " + ThreadNameLocked(m->OwnerThread) + ", depth " +
                    std::to_string(1 - m->Header.SignalState) + ")";
    }
    return text;
}

// Clearing the maps destroys the queues themselves, so no thread may still be blocked on one when
// this runs.
void ResetDispatcherAtBoot() {
    std::lock_guard<std::mutex> lock(SchedLock());
    Queues().clear();
    SpareQueues().clear();
    g_cancelLock = 0;
    NameObject(&g_cancelLock, "the cancel spin lock");
}

// Marks the span in which the current thread runs a routine for a device or driver, and remembers
// the state to compare or restore later. The other initialisers read thread_, so it must be
// declared before those members. Scopes nest: each puts back what it found.
RoutineScope::RoutineScope(PDEVICE_OBJECT device, PDRIVER_OBJECT driver)
    : thread_(Self()),
      previousDevice_(thread_->device),
      previousDriver_(thread_->driver),
      entryIrql_(thread_->irql),
      heldAtEntry_(thread_->held.size()) {
    thread_->device = device;
    // A device decides its driver; the driver argument counts only when there is no device.
    thread_->driver = device != nullptr ? device->DriverObject : driver;
}

// Restores the attribution only. IRQL and locks are put right by CheckExit, which has to be called
// separately before the scope ends.
RoutineScope::~RoutineScope() {
    thread_->device = previousDevice_;
    thread_->driver = previousDriver_;
}

// Compares the thread with its state at entry. Entries in held from index heldAtEntry_ on were
// taken inside the routine: with 1 lock at entry and 3 now, indexes 1 and 2 are named and
// released, while the caller's lock at index 0 is kept. The description is passed as a function so
// that its text is built only when there is something to report.
void RoutineScope::CheckExit(const std::function<std::string()>& what, KIRQL expectedIrql) {
    ThreadInfo* t = thread_;
    if (t->held.size() > heldAtEntry_) {
        std::string names;
        for (size_t i = heldAtEntry_; i < t->held.size(); ++i)
            names += (names.empty() ? "" : ", ") + ObjectName(t->held[i].lock, "spin lock");
        ReportOn(Rule::SpinLockHeldAtExit, t->held[heldAtEntry_].lock, "spin lock",
                 what() + " returned with " + names + " still held");
        // Released here so that the rest of the run is not wedged on the lock.
        while (t->held.size() > heldAtEntry_) {
            HeldLock h = t->held.back();
            t->held.pop_back();
            // A recursive entry doesn't own the word, so clearing it here could free a lock that
            // an entry from before the routine still holds.
            if (!h.recursive)
                std::atomic_ref<ULONG_PTR>(*h.lock).store(0, std::memory_order_release);
        }
        // A lock still held normally leaves the IRQL raised as well, so the level is corrected
        // without a second report for the same mistake.
        t->irql = expectedIrql;
        return;
    }
    if (t->irql != expectedIrql) {
        ReportOn(Rule::IrqlChangedAcrossCall, nullptr, "routine",
                 what() + " was called at IRQL " + std::to_string(expectedIrql) +
                     " and returned at IRQL " + std::to_string(t->irql));
        // Corrected after the report, so that the caller goes on at the level it expects and one
        // mistake isn't reported again by each routine further out.
        t->irql = expectedIrql;
    }
}

// Unlike CheckExit, this has no entry state to compare with: a thread must end with an empty held
// list, so every entry is named in one report and released.
void CheckThreadExit(ThreadInfo* t) {
    if (!t->held.empty()) {
        std::string names;
        for (const HeldLock& h : t->held)
            names += (names.empty() ? "" : ", ") + ObjectName(h.lock, "spin lock");
        ReportOn(Rule::SpinLockHeldAtExit, t->held.front().lock, "spin lock",
                 "thread '" + t->name + "' ended with " + names +
                     " still held; a thread ends at PASSIVE_LEVEL with no spin lock held "
                     "(rule IrqlPsPassive, bug check 0xC4 DRIVER_VERIFIER_DETECTED_VIOLATION "
                     "0x0002001C)");
        // Released, so that threads that take the lock later are not wedged on it.
        while (!t->held.empty()) {
            HeldLock h = t->held.back();
            t->held.pop_back();
            if (!h.recursive)
                std::atomic_ref<ULONG_PTR>(*h.lock).store(0, std::memory_order_release);
        }
    }
    t->irql = PASSIVE_LEVEL;
}

// Raises the current thread to DISPATCH_LEVEL for the lifetime of the object, but only for a power
// completion, with the setting on, and from a lower level. It writes the level directly, so the
// checks in KeRaiseIrql don't run.
PowerCompletionLevel::PowerCompletionLevel(bool power) : thread_(Self()), previous_(thread_->irql) {
    if (power && PowerCompletionsAtDispatch() && previous_ < DISPATCH_LEVEL) {
        thread_->irql = DISPATCH_LEVEL;
        raised_ = true;
    }
}

PowerCompletionLevel::~PowerCompletionLevel() {
    // Restores the level only if the constructor raised it, and overwrites any change made in
    // between, so an exit check on the IRQL has to run before this object is destroyed.
    if (raised_) thread_->irql = previous_;
}

// Uses the same order as RoutineScope: the current device's driver comes first, then the driver
// recorded for the thread, which may be null.
PDRIVER_OBJECT AttributionDriver() {
    ThreadInfo* t = Self();
    if (t->device != nullptr) return t->device->DriverObject;
    return t->driver;
}

}  // namespace emu::detail

using namespace emu;
using namespace emu::detail;

// ---------------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------------
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    if (Event == nullptr || (Type != NotificationEvent && Type != SynchronizationEvent)) {
        BadObject(Event, "event", "KeInitializeEvent");
        return;
    }
    std::lock_guard<std::mutex> lock(SchedLock());
    // The test uses the queue table, not the header, so it gives the right answer on fresh memory
    // too. Setting the state while threads are blocked would change the object under a wait
    // already in progress.
    if (HasWaitersLocked(Event)) {
        ReportOn(Rule::BadObject, Event, "event", "initialised again while threads wait on it");
        return;
    }
    Event->Header.Type = Type == NotificationEvent ? kNotificationEvent : kSynchronizationEvent;
    // The size is counted in LONGs, not bytes: a KEVENT of 24 bytes gives 6.
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Signalling = 0;
    Event->Header.SignalState = State ? 1 : 0;
    // A list head that points to itself is an empty list. Waiting threads are kept in Queues(),
    // and this file doesn't link them here.
    Event->Header.WaitListHead.Flink = &Event->Header.WaitListHead;
    Event->Header.WaitListHead.Blink = &Event->Header.WaitListHead;
}

// Signals the event and returns its state from before the call. An IRQL that is too high is
// reported, and the event is still set.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    (void)Increment;
    const KIRQL irql = Self()->irql;
    // With Wait TRUE the caller announces a wait right after this call, so the limit is lower than
    // for a plain set.
    const KIRQL limit = Wait ? APC_LEVEL : DISPATCH_LEVEL;
    if (irql > limit)
        ReportOn(Rule::IrqlTooHigh, Event, "event",
                 "KeSetEvent" + std::string(Wait ? " with Wait TRUE" : "") + " at IRQL " +
                     std::to_string(irql) + ", above " + (Wait ? "APC_LEVEL" : "DISPATCH_LEVEL") +
                     " (rule IrqlKeSetEvent, bug check 0xC4 DRIVER_VERIFIER_DETECTED_VIOLATION "
                     "0x00020016)");
    // Called before the scheduler's lock is taken, so what runs at the hook doesn't hold up other
    // threads on that lock.
    HookPoint(hooks::Point::SetEvent, Event);
    std::unique_lock<std::mutex> lock(SchedLock());
    if (Event == nullptr || !IsEvent(&Event->Header)) {
        lock.unlock();
        BadObject(Event, "event", "KeSetEvent");
        return 0;
    }
    LONG previous = Event->Header.SignalState;
    // Uses find rather than QueueForLocked, so that signalling an event nobody waits on creates no
    // entry.
    auto it = Queues().find(Event);
    WaitQueue* q = it == Queues().end() ? nullptr : &it->second;
    // A notification event stays at 1 until it is reset and wakes all its waiters. A
    // synchronization event releases one thread per signal: with two waiters, the first two calls
    // wake one each and leave the state at 0, and a third call sets it to 1 for the next thread
    // that waits.
    if (Event->Header.Type == kNotificationEvent) {
        Event->Header.SignalState = 1;
        if (q != nullptr) WakeAllLocked(*q);
    } else if (q == nullptr || WakeFirstLocked(*q) == nullptr) {
        // A synchronization event stays signalled only when no waiter took the signal.
        Event->Header.SignalState = 1;
    }
    // This may remove the entry that q points to, so it must stay after the last use of q.
    if (q != nullptr) DropQueueIfEmptyLocked(Event);
    return previous;
}

// Changes the state only. Threads already woken by an earlier signal keep their result, because
// their wait was decided under the same lock.
LONG KeResetEvent(PRKEVENT Event) {
    std::unique_lock<std::mutex> lock(SchedLock());
    if (Event == nullptr || !IsEvent(&Event->Header)) {
        lock.unlock();
        BadObject(Event, "event", "KeResetEvent");
        return 0;
    }
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event) {
    (void)KeResetEvent(Event);
}

// The value can be out of date as soon as the lock is released, so it doesn't tell whether a later
// wait will block. Reading it does not consume the signal of a synchronization event.
LONG KeReadStateEvent(PRKEVENT Event) {
    std::unique_lock<std::mutex> lock(SchedLock());
    if (Event == nullptr || !IsEvent(&Event->Header)) {
        lock.unlock();
        BadObject(Event, "event", "KeReadStateEvent");
        return 0;
    }
    return Event->Header.SignalState;
}

// ---------------------------------------------------------------------------------------------
// Mutexes
// ---------------------------------------------------------------------------------------------
VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    (void)Level;
    if (Mutex == nullptr) {
        BadObject(Mutex, "mutex", "KeInitializeMutex");
        return;
    }
    std::lock_guard<std::mutex> lock(SchedLock());
    // As with events, threads blocked on the mutex would be waiting for a release by an owner that
    // the new state no longer records.
    if (HasWaitersLocked(Mutex)) {
        ReportOn(Rule::BadObject, Mutex, "mutex", "initialised again while threads wait on it");
        return;
    }
    Mutex->Header.Type = kMutex;
    Mutex->Header.Size = sizeof(KMUTEX) / sizeof(LONG);
    Mutex->Header.Signalling = 0;
    // 1 means free, 0 owned once, and negative values owned recursively. OwnerThread is null
    // exactly while the mutex is free.
    Mutex->Header.SignalState = 1;
    Mutex->Header.WaitListHead.Flink = &Mutex->Header.WaitListHead;
    Mutex->Header.WaitListHead.Blink = &Mutex->Header.WaitListHead;
    Mutex->MutantListEntry.Flink = &Mutex->MutantListEntry;
    Mutex->MutantListEntry.Blink = &Mutex->MutantListEntry;
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

// Undoes one acquisition and returns the state from before it, so 0 means that this call gave the
// mutex up. The next waiter is involved only when the outermost acquisition is released.
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    (void)Wait;
    ThreadInfo* t = Self();
    std::unique_lock<std::mutex> lock(SchedLock());
    if (Mutex == nullptr || Mutex->Header.Type != kMutex) {
        lock.unlock();
        BadObject(Mutex, "mutex", "KeReleaseMutex");
        return 0;
    }
    LONG previous = Mutex->Header.SignalState;
    if (previous == 1 || Mutex->OwnerThread != reinterpret_cast<PKTHREAD>(t)) {
        // The owner's name is built before unlocking, since the owner can change as soon as the
        // lock is free.
        std::string owner =
            previous == 1 ? "nobody" : "thread " + ThreadNameLocked(Mutex->OwnerThread);
        lock.unlock();
        ReportOn(Rule::MutexNotOwner, Mutex, "mutex",
                 "released by thread '" + t->name + "' while owned by " + owner);
        return previous;
    }
    // A mutex held twice is at -1: the first release makes it 0 and the caller keeps it, the
    // second makes it 1 and goes on to hand it over.
    Mutex->Header.SignalState = previous + 1;
    if (Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = nullptr;
        --t->mutexesOwned;
        auto it = Queues().find(Mutex);
        if (it != Queues().end()) {
            // Ownership passes to the first waiter before it runs, so nobody can slip in.
            ThreadInfo* next = WakeFirstLocked(it->second);
            if (next != nullptr) {
                // Done here on the new owner's behalf, because KeWaitForSingleObject changes
                // neither the count nor the owner after it has been woken. State 0 is a single
                // acquisition.
                ++next->mutexesOwned;
                Mutex->OwnerThread = reinterpret_cast<PKTHREAD>(next);
                Mutex->Header.SignalState = 0;
            }
            DropQueueIfEmptyLocked(Mutex);
        }
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
    std::unique_lock<std::mutex> lock(SchedLock());
    if (Mutex == nullptr || Mutex->Header.Type != kMutex) {
        lock.unlock();
        BadObject(Mutex, "mutex", "KeReadStateMutex");
        return 0;
    }
    return Mutex->Header.SignalState;
}

// ---------------------------------------------------------------------------------------------
// Waits
// ---------------------------------------------------------------------------------------------
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    (void)WaitReason;
    (void)WaitMode;
    (void)Alertable;
    // Each wait is settled in one of three ways: at once if the object is available, with
    // STATUS_TIMEOUT for a poll, or by blocking until a waker or the deadline decides. IRQL
    // violations are reported and the wait then continues.
    ThreadInfo* t = Self();
    // A zero limit asks for the state without blocking, which is allowed at DISPATCH_LEVEL and for
    // threads the scheduler doesn't know. A null Timeout is no poll: it is a wait without a limit.
    const bool poll = Timeout != nullptr && Timeout->QuadPart == 0;
    if (!poll && !t->registered)
        Fatal("thread '" + t->name +
              "' is not known to the scheduler and called KeWaitForSingleObject");
    if (t->irql > DISPATCH_LEVEL)
        ReportOn(Rule::WaitAtDispatch, Object, "object",
                 "KeWaitForSingleObject at IRQL " + std::to_string(t->irql) +
                     ", above DISPATCH_LEVEL, where even a zero limit is refused (bug check 0xA "
                     "IRQL_NOT_LESS_OR_EQUAL)");
    else if (!poll && t->irql == DISPATCH_LEVEL)
        ReportOn(Rule::WaitAtDispatch, Object, "object",
                 "KeWaitForSingleObject with a non-zero limit at DISPATCH_LEVEL (bug check 0xA "
                 "IRQL_NOT_LESS_OR_EQUAL)");
    // Held from the state check until BlockLocked takes over, so a signal can't arrive between
    // finding the object unavailable and joining its queue.
    std::unique_lock<std::mutex> lock(SchedLock());
    auto* h = static_cast<DISPATCHER_HEADER*>(Object);
    if (h == nullptr || (!IsEvent(h) && h->Type != kMutex)) {
        lock.unlock();
        BadObject(Object, "event or mutex", "KeWaitForSingleObject");
        return STATUS_INVALID_PARAMETER;
    }
    const Ticks deadline = DeadlineFromTimeout(Timeout);
    if (IsEvent(h)) {
        if (h->SignalState != 0) {
            // The thread that gets through consumes the signal of a synchronization event; a
            // notification event stays signalled for the others.
            if (h->Type == kSynchronizationEvent) h->SignalState = 0;
            return STATUS_SUCCESS;
        }
        // Returns before QueueForLocked, so polling leaves no empty queue behind.
        if (poll) return STATUS_TIMEOUT;
        // A waker that satisfies this wait has already applied the event's rule (a
        // synchronization event stays reset), so a Signaled return needs no further work.
        WakeReason r =
            BlockLocked(lock, &QueueForLocked(Object), deadline, {WaitKind::Event, Object, ""});
        // Needed above all after a time-out, when no waker has cleaned up. If other threads still
        // wait, the queue stays.
        DropQueueIfEmptyLocked(Object);
        return r == WakeReason::Signaled ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
    auto* m = static_cast<KMUTANT*>(Object);
    // Free, or already owned by the caller, who may acquire it again. The first acquisition takes
    // the state from 1 to 0 and counts in mutexesOwned; a second takes it from 0 to -1 and isn't
    // counted, which matches KeReleaseMutex lowering the count only on the last release.
    if (m->Header.SignalState == 1 || m->OwnerThread == reinterpret_cast<PKTHREAD>(t)) {
        if (m->Header.SignalState == 1) ++t->mutexesOwned;
        m->Header.SignalState -= 1;
        m->OwnerThread = reinterpret_cast<PKTHREAD>(t);
        return STATUS_SUCCESS;
    }
    if (poll) return STATUS_TIMEOUT;
    WakeReason r =
        BlockLocked(lock, &QueueForLocked(Object), deadline, {WaitKind::Mutex, Object, ""});
    DropQueueIfEmptyLocked(Object);
    // On a Signaled return the releaser has already made this thread the owner.
    return r == WakeReason::Signaled ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval) {
    (void)WaitMode;
    (void)Alertable;
    ThreadInfo* t = Self();
    if (Interval == nullptr) return STATUS_INVALID_PARAMETER;
    // A delay gives up the processor whatever its length, a zero one included, so it is
    // refused at DISPATCH_LEVEL and above before anything else.
    if (t->irql >= DISPATCH_LEVEL)
        ReportOn(Rule::WaitAtDispatch, nullptr, "delay",
                 "KeDelayExecutionThread" +
                     std::string(Interval->QuadPart == 0 ? " with a zero interval" : "") +
                     " at IRQL " + std::to_string(t->irql) +
                     "; its callers run at or below APC_LEVEL (bug check 0xA "
                     "IRQL_NOT_LESS_OR_EQUAL)");
    // A zero interval ends here, after the IRQL check but before the test for a registered thread,
    // because nothing has to block.
    if (Interval->QuadPart == 0) return STATUS_SUCCESS;
    if (!t->registered)
        Fatal("thread '" + t->name +
              "' is not known to the scheduler and called KeDelayExecutionThread");
    std::unique_lock<std::mutex> lock(SchedLock());
    // No queue is passed, so there is no object whose signal could end the delay. The result is
    // not needed: reaching the deadline is the success case.
    BlockLocked(lock, nullptr, DeadlineFromTimeout(Interval), {WaitKind::Delay, nullptr, ""});
    return STATUS_SUCCESS;
}

// The handle is the ThreadInfo address under another type. It can be compared with a mutex's
// OwnerThread, which holds the same kind of value, but must not be read as a KTHREAD structure.
PKTHREAD KeGetCurrentThread(void) {
    return reinterpret_cast<PKTHREAD>(Self());
}
PETHREAD PsGetCurrentThread(void) {
    return reinterpret_cast<PETHREAD>(Self());
}

ULONGLONG KeQueryInterruptTime(void) {
    return static_cast<ULONGLONG>(emu::Now());
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    // Built on the same clock as KeQueryInterruptTime, so the two differ by the constant
    // kBootSystemTime.
    if (CurrentTime != nullptr) CurrentTime->QuadPart = kBootSystemTime + emu::Now();
}

// ---------------------------------------------------------------------------------------------
// IRQL and spin locks
// ---------------------------------------------------------------------------------------------
KIRQL KeGetCurrentIrql(void) {
    return Self()->irql;
}

// The old level is stored before the change, so the caller can pass it to KeLowerIrql later. A
// call in the wrong direction is reported and then carried out, so later checks see the level that
// was asked for.
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    ThreadInfo* t = Self();
    if (OldIrql != nullptr) *OldIrql = t->irql;
    if (NewIrql < t->irql)
        ReportOn(Rule::Other, nullptr, "IRQL",
                 "KeRaiseIrql to " + std::to_string(NewIrql) + " from the higher " +
                     std::to_string(t->irql));
    t->irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
    ThreadInfo* t = Self();
    if (NewIrql > t->irql)
        ReportOn(Rule::Other, nullptr, "IRQL",
                 "KeLowerIrql to " + std::to_string(NewIrql) + " from the lower " +
                     std::to_string(t->irql));
    t->irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel(void) {
    KIRQL old;
    // Goes through KeRaiseIrql, so a call from above DISPATCH_LEVEL is reported there. With a
    // non-null pointer, old is always written.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// Marks the word as free but doesn't touch any thread's held list, so a lock must not be
// initialised again while it is held.
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    if (SpinLock != nullptr) std::atomic_ref<ULONG_PTR>(*SpinLock).store(0);
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    ThreadInfo* t = Self();
    if (SpinLock == nullptr) {
        ReportOn(Rule::BadObject, nullptr, "spin lock", "KeAcquireSpinLock on a null lock");
        return;
    }
    KIRQL old = t->irql;
    if (old > DISPATCH_LEVEL)
        ReportOn(Rule::SpinLockWrongIrql, SpinLock, "spin lock",
                 "acquired at IRQL " + std::to_string(old) + ", above DISPATCH_LEVEL");
    if (OldIrql != nullptr) *OldIrql = old;
    // The level rises before the spin, so the thread already waits at DISPATCH_LEVEL. From
    // PASSIVE_LEVEL (0), OldIrql receives 0 and the thread goes to 2; a level already above 2 is
    // not lowered.
    if (old < DISPATCH_LEVEL) t->irql = DISPATCH_LEVEL;
    AcquireCore(t, SpinLock);
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    ThreadInfo* t = Self();
    if (SpinLock == nullptr) {
        ReportOn(Rule::BadObject, nullptr, "spin lock", "KeReleaseSpinLock on a null lock");
        return;
    }
    // ReleaseCore checks that the thread is at DISPATCH_LEVEL, so the level may change only
    // afterwards. If the thread didn't hold the lock, its IRQL stays as it was. The hook is called
    // in both cases.
    if (ReleaseCore(t, SpinLock)) t->irql = NewIrql;
    HookPoint(hooks::Point::SpinLockReleased, SpinLock);
}

// For callers already at DISPATCH_LEVEL: no level is saved or changed, and a different one is only
// reported. Pair it with KeReleaseSpinLockFromDpcLevel, which leaves the IRQL alone too.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    ThreadInfo* t = Self();
    if (SpinLock == nullptr) {
        ReportOn(Rule::BadObject, nullptr, "spin lock",
                 "KeAcquireSpinLockAtDpcLevel on a null lock");
        return;
    }
    if (t->irql != DISPATCH_LEVEL)
        ReportOn(Rule::SpinLockWrongIrql, SpinLock, "spin lock",
                 "KeAcquireSpinLockAtDpcLevel at IRQL " + std::to_string(t->irql));
    AcquireCore(t, SpinLock);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    if (SpinLock == nullptr) {
        ReportOn(Rule::BadObject, nullptr, "spin lock",
                 "KeReleaseSpinLockFromDpcLevel on a null lock");
        return;
    }
    ReleaseCore(Self(), SpinLock);
    HookPoint(hooks::Point::SpinLockReleased, SpinLock);
}

// The level stored in Irql must be handed back to IoReleaseCancelSpinLock, which sets the thread
// to it.
VOID IoAcquireCancelSpinLock(PKIRQL Irql) {
    KeAcquireSpinLock(&g_cancelLock, Irql);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&g_cancelLock, Irql);
}

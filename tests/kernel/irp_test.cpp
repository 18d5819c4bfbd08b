// Requests: the completion walk, pending propagation, cancellation and the requests the I/O
// manager builds. A wrong answer here would mislead every driver test built on top.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "emu_fixture.hpp"
#include "test_devices.hpp"

namespace emu::testing {
namespace {

// Completes `irp` from another thread at DISPATCH_LEVEL after `ms`, as a bus would.
class LateCompleter {
 public:
    // Hands the request to a new thread and returns at once. The lambda copies owner, irp, status,
    // ms and information because the dispatch routine that calls this has usually returned before
    // the sleep ends. The caller must mark the request pending before the call and leave it alone
    // afterwards, since from here on the completion may happen at any moment.
    void Complete(PDEVICE_OBJECT owner, PIRP irp, NTSTATUS status, int64_t ms,
                  ULONG_PTR information = 0) {
        threads_.emplace_back("completer", [=] {
            SleepMs(ms);
            DeviceContext context(owner);
            KIRQL old;
            // The raise is what makes completion routines run at DISPATCH_LEVEL, the level the
            // asynchronous rows expect in Seen::irql. The old level is kept so that the thread is
            // back at it before it ends.
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            // Status and Information are written before IoCompleteRequest because the request no
            // longer belongs to this thread after that call and may already be freed.
            irp->IoStatus.Status = status;
            irp->IoStatus.Information = information;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            KeLowerIrql(old);
        });
    }
    // Joins without emptying the vector, so after an explicit call the destructor joins the same
    // threads once more.
    void JoinAll() {
        for (auto& t : threads_) t.Join();
    }
    // Tests declare the completer after the stack, so this runs before the stack is destroyed and
    // no completer thread is left using its devices.
    ~LateCompleter() { JoinAll(); }

 private:
    std::vector<Thread> threads_;
};

// What a completion routine saw.
struct Seen {
    int calls = 0;
    // Starts as 1, neither null nor a real device, so a routine that was passed a null device can
    // be told from one that never ran. The level 0xFF and the status -1 below serve the same
    // purpose.
    PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
    BOOLEAN pendingReturned = FALSE;
    KIRQL irql = 0xFF;
    NTSTATUS status = -1;
    BOOLEAN cancel = FALSE;
};

// Copies what it sees into the Seen passed as context, then returns STATUS_SUCCESS so that the
// walk goes on to the next location up. The Seen must outlive the request.
NTSTATUS RecordAndPropagate(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* seen = static_cast<Seen*>(context);
    ++seen->calls;
    seen->device = device;
    seen->pendingReturned = irp->PendingReturned;
    seen->irql = KeGetCurrentIrql();
    seen->status = irp->IoStatus.Status;
    seen->cancel = irp->Cancel;
    // Once a location has a routine that runs, carrying the pending mark further up is that
    // routine's job. Without this line a dispatch routine that returned STATUS_PENDING from the
    // lower driver would have no matching mark in its own location.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

// Completes with `status`, keeping the Information the routine set.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the parameter instead of reading irp->IoStatus.Status, as the request may be gone
    // once it is completed.
    return status;
}

// ---------------------------------------------------------------------------------------------
// Completion routines: which run, for which status and cancel state, with what device, level
// and pending flag; run once completing in the lower driver's dispatch routine and once
// completing later on another thread at DISPATCH_LEVEL.
// ---------------------------------------------------------------------------------------------
constexpr UCHAR S = 1, E = 2, C = 4;

// One row of the table: the flags a routine is registered with, how the request ends, and whether
// the routine is then expected to run.
struct RoutineCase {
    const char* name;
    UCHAR flags;  // S: invoke on success, E: on error, C: on cancel
    NTSTATUS status;
    // When set, the lower driver calls IoCancelIrp just before it completes. This is separate from
    // the status, so a request can be cancelled and still succeed.
    bool cancelled;
    bool runs;
};

// Printed by name, so that the test listing is the same in every build.
void PrintTo(const RoutineCase& c, std::ostream* os) {
    *os << c.name;
}

// A routine runs if any one of its flags matches: S for a status that is zero or positive, E for a
// negative one, C for a set Cancel flag. STATUS_TIMEOUT (0x102) is positive and so matches S;
// STATUS_BUFFER_OVERFLOW (0x80000005) is negative and so matches E. C looks at the flag and not at
// the status: a cancelled request that ends in STATUS_SUCCESS still matches it, while S with
// STATUS_CANCELLED matches nothing.
constexpr RoutineCase kRoutineCases[] = {
    {"SuccessOnSuccess", S, STATUS_SUCCESS, false, true},
    {"SuccessOnError", S, STATUS_UNSUCCESSFUL, false, false},
    {"ErrorOnSuccess", E, STATUS_SUCCESS, false, false},
    {"ErrorOnError", E, STATUS_UNSUCCESSFUL, false, true},
    {"TimeoutIsSuccessClass", S, STATUS_TIMEOUT, false, true},
    {"TimeoutIsNoError", E, STATUS_TIMEOUT, false, false},
    {"WarningIsNoSuccess", S, STATUS_BUFFER_OVERFLOW, false, false},
    {"WarningCountsAsError", E, STATUS_BUFFER_OVERFLOW, false, true},
    {"CancelOnlyNotCancelled", C, STATUS_SUCCESS, false, false},
    {"CancelOnlyCancelled", C, STATUS_CANCELLED, true, true},
    {"CancelFlagAloneSuffices", C, STATUS_SUCCESS, true, true},
    {"SuccessOnlyWhenCancelled", S, STATUS_CANCELLED, true, false},
    {"NoFlags", 0, STATUS_SUCCESS, false, false},
    {"AllFlags", S | E | C, STATUS_UNSUCCESSFUL, false, true},
};

class CompletionRoutines
    : public EmuTest,
      public ::testing::WithParamInterface<std::tuple<RoutineCase, bool /*asynchronous*/>> {};

// The top driver registers the routine and forwards; the bottom driver cancels if the row says so,
// then completes either inside its dispatch routine or through LateCompleter 5 ms later. The
// return value, the final status and the Seen record are then compared with the row.
TEST_P(CompletionRoutines, RunWhenTheirFlagsMatch) {
    const auto& [c, asynchronous] = GetParam();
    TestStack stack(2);
    LateCompleter completer;
    Seen seen;
    stack.top->dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        // The copy has to come before IoSetCompletionRoutine: it clears the next location's
        // control flags, so a routine registered earlier would lose its invoke flags.
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, RecordAndPropagate, &seen, (c.flags & S) != 0,
                               (c.flags & E) != 0, (c.flags & C) != 0);
        return IoCallDriver(stack.bottom->device, irp);
    };
    stack.bottom->dispatch = [&](PDEVICE_OBJECT device, PIRP irp) {
        if (c.cancelled) {
            EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine: sets Cancel only
        }
        if (asynchronous) {
            // The mark goes in before the completer starts. Afterwards the request may be
            // completed at any time, and marking it then could touch a request that is gone.
            IoMarkIrpPending(irp);
            completer.Complete(device, irp, c.status, 5);
            return STATUS_PENDING;
        }
        irp->IoStatus.Status = c.status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return c.status;
    };
    Ioctl request(stack.top->device);
    NTSTATUS returned = request.Send();
    // The top driver returns what IoCallDriver gave it, so this is the bottom's own return value:
    // STATUS_PENDING in the asynchronous rows, the final status otherwise.
    EXPECT_EQ(returned, asynchronous ? STATUS_PENDING : c.status);
    EXPECT_EQ(request.Wait(), c.status);
    completer.JoinAll();

    EXPECT_EQ(seen.calls, c.runs ? 1 : 0);
    if (c.runs) {
        EXPECT_EQ(seen.device, stack.top->device);
        // PendingReturned mirrors the mark of the location below, which the bottom driver sets
        // only in the asynchronous rows.
        EXPECT_EQ(seen.pendingReturned, asynchronous ? TRUE : FALSE);
        EXPECT_EQ(seen.irql, asynchronous ? DISPATCH_LEVEL : PASSIVE_LEVEL);
        EXPECT_EQ(seen.cancel, c.cancelled ? TRUE : FALSE);
    }
    // When no routine ran the kernel carried the pending mark up by itself, so the top's
    // STATUS_PENDING is legal: the verifier stays silent in every row.
}

// Combine pairs each of the 14 rows with false and true, which gives 28 tests.
INSTANTIATE_TEST_SUITE_P(Table, CompletionRoutines,
                         ::testing::Combine(::testing::ValuesIn(kRoutineCases), ::testing::Bool()),
                         [](const auto& info) {
                             // The row's name plus a suffix keeps the test names unique, for
                             // example SuccessOnSuccess_Sync and SuccessOnSuccess_Async.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Async" : "_Sync");
                         });

class Requests : public EmuTest {};

// The bottom completes with STATUS_SUCCESS and the walk reaches the middle's routine, which stops
// it there. The middle then completes the same request with STATUS_DEVICE_BUSY, and only this
// second walk may reach the top's routine and the originator.
TEST_F(Requests, MoreProcessingRequiredStopsTheWalkUntilCompletedAgain) {
    TestStack stack(3);
    TestDevice& middle = stack.at(1);
    Seen topSeen;
    KEVENT lowerDone;
    KeInitializeEvent(&lowerDone, NotificationEvent, FALSE);
    std::atomic<bool> ioDoneBeforeSecondCompletion{false};
    Ioctl request(stack.top->device);

    stack.top->dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, RecordAndPropagate, &topSeen, TRUE, TRUE, TRUE);
        return IoCallDriver(middle.device, irp);
    };
    // The forward-and-wait pattern: the middle driver takes the request back, then finishes.
    middle.dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP, PVOID event) {
                // The event is what hands the request back to the middle's dispatch routine when
                // the lower driver pends. Returning STATUS_MORE_PROCESSING_REQUIRED keeps the walk
                // from going on to the top.
                KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &lowerDone, TRUE, TRUE, TRUE);
        NTSTATUS status = IoCallDriver(stack.bottom->device, irp);
        // The wait is needed only for a pended request. Here the bottom completes inside its
        // dispatch routine and returns STATUS_SUCCESS, so the middle goes straight on.
        if (status == STATUS_PENDING)
            (void)KeWaitForSingleObject(&lowerDone, Executive, KernelMode, FALSE, nullptr);
        // Sampled before the second completion: if the originator's event were set or the top's
        // routine had run by now, the first walk would have gone past the middle. After the next
        // completion both are expected to have happened, so the sample must stay above it.
        ioDoneBeforeSecondCompletion = KeReadStateEvent(&request.event) != 0 || topSeen.calls;
        irp->IoStatus.Status = STATUS_DEVICE_BUSY;  // the middle's own verdict
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_DEVICE_BUSY;
    };
    stack.bottom->dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    EXPECT_EQ(request.Send(), STATUS_DEVICE_BUSY);
    EXPECT_FALSE(ioDoneBeforeSecondCompletion.load());
    EXPECT_EQ(topSeen.calls, 1);
    // One call that saw STATUS_DEVICE_BUSY shows that the routine ran for the second completion; a
    // call during the first would have recorded STATUS_SUCCESS.
    EXPECT_EQ(topSeen.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(topSeen.device, stack.top->device);
    EXPECT_EQ(KeReadStateEvent(&request.event), 1);
    EXPECT_EQ(request.iosb.Status, STATUS_DEVICE_BUSY);
}

// The forward-and-wait pattern with the waiter faster than the completion routine: the lower
// driver completes on another thread, the middle's routine signals its waiter and is held
// before it returns, and the waiter completes the request in that window. The request is the
// middle's again from the signal on, so the walk goes on from there: the top's routine and
// the originator run once, and nothing is reported.
TEST_F(Requests, OwnerMayCompleteBeforeItsRoutineReturnsMoreProcessingRequired) {
    TestStack stack(3);
    TestDevice& middle = stack.at(1);
    Seen topSeen;
    struct Gates {
        KEVENT lowerDone;  // set by the middle's routine: the request is the middle's again
        KEVENT mayReturn;  // holds the routine until the waiter has completed the request
        bool routineReturned = false;
    } gates;
    KeInitializeEvent(&gates.lowerDone, NotificationEvent, FALSE);
    KeInitializeEvent(&gates.mayReturn, NotificationEvent, FALSE);
    bool completedBeforeRoutineReturned = false;
    std::vector<Thread> completers;

    stack.top->dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, RecordAndPropagate, &topSeen, TRUE, TRUE, TRUE);
        return IoCallDriver(middle.device, irp);
    };
    middle.dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP, PVOID context) {
                auto* g = static_cast<Gates*>(context);
                // From this signal on the waiter may complete the request, so the rest of the
                // routine touches only the gates and never the request.
                KeSetEvent(&g->lowerDone, IO_NO_INCREMENT, FALSE);
                (void)KeWaitForSingleObject(&g->mayReturn, Executive, KernelMode, FALSE, nullptr);
                // Written only after mayReturn is set, so the flag stays false for as long as the
                // waiter holds the gate closed.
                g->routineReturned = true;
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &gates, TRUE, TRUE, TRUE);
        if (IoCallDriver(stack.bottom->device, irp) == STATUS_PENDING)
            (void)KeWaitForSingleObject(&gates.lowerDone, Executive, KernelMode, FALSE, nullptr);
        irp->IoStatus.Status = STATUS_DEVICE_BUSY;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        // Read while mayReturn is still unset. The routine is blocked at that point, so the flag
        // must be false; read after the gate is opened, the answer would depend on which thread
        // ran first.
        completedBeforeRoutineReturned = !gates.routineReturned;
        // Without this the routine would wait forever, and joining the bus thread at the end of
        // the test would hang.
        KeSetEvent(&gates.mayReturn, IO_NO_INCREMENT, FALSE);
        return STATUS_DEVICE_BUSY;
    };
    // The bus completes at PASSIVE_LEVEL on its own thread, so the routine may wait.
    stack.bottom->dispatch = [&](PDEVICE_OBJECT device, PIRP irp) {
        IoMarkIrpPending(irp);
        // Captures device and irp by value, since both are parameters of a dispatch call that
        // returns while the thread is still running.
        completers.emplace_back("bus completion", [device, irp] {
            DeviceContext context(device);
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        });
        return STATUS_PENDING;
    };
    Ioctl request(stack.top->device);
    EXPECT_EQ(request.Send(), STATUS_DEVICE_BUSY);
    LARGE_INTEGER limit = RelativeMs(1000);
    // The limit turns a lost completion into a failed expectation, as the wait then returns
    // STATUS_TIMEOUT, where an endless wait would hang the test.
    EXPECT_EQ(KeWaitForSingleObject(&request.event, Executive, KernelMode, FALSE, &limit),
              STATUS_SUCCESS);
    // The routine may still be on its way out when the originator's event is set, so the bus
    // thread has to end before routineReturned is checked.
    for (auto& t : completers) t.Join();
    EXPECT_TRUE(completedBeforeRoutineReturned);
    EXPECT_TRUE(gates.routineReturned);
    EXPECT_EQ(topSeen.calls, 1);
    EXPECT_EQ(topSeen.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(request.iosb.Status, STATUS_DEVICE_BUSY);
}

TEST_F(Requests, PendingMarkTravelsUpThroughLocationsWithoutRoutines) {
    TestStack stack(3);
    LateCompleter completer;
    // Top copies its location without a routine, middle skips its own, bottom pends: each
    // returns what the lower returned, and only the bottom marked anything.
    stack.top->dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        return IoCallDriver(stack.at(1).device, irp);
    };
    stack.at(1).dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        // Skipping makes the bottom driver use the middle's own location. The bottom's pending
        // mark therefore already stands for the middle, and the completion walk only has to carry
        // it from there to the top's location.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(stack.bottom->device, irp);
    };
    stack.bottom->dispatch = [&](PDEVICE_OBJECT device, PIRP irp) {
        IoMarkIrpPending(irp);
        completer.Complete(device, irp, STATUS_SUCCESS, 3, 0);
        return STATUS_PENDING;
    };
    Ioctl request(stack.top->device);
    EXPECT_EQ(request.Send(), STATUS_PENDING);
    EXPECT_EQ(request.Wait(), STATUS_SUCCESS);
    // The test's clock shows exactly the 3 ms that the completer slept.
    EXPECT_EQ(NowMs(), 3);
}

// A driver's own request: with no location for itself its routine sees no device; with one
// (IoSetNextIrpStackLocation after allocating one more) it sees the device it put there.
TEST_F(Requests, DriverRequestRoutineSeesTheDeviceOfItsOwnLocation) {
    TestStack stack(2);
    stack.bottom->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    // The routine frees the request, so it has to return STATUS_MORE_PROCESSING_REQUIRED: any
    // other status would let the walk continue in a freed request.
    auto freeAndStop = [](PDEVICE_OBJECT device, PIRP irp, PVOID context) {
        static_cast<Seen*>(context)->device = device;
        static_cast<Seen*>(context)->calls++;
        IoFreeIrp(irp);
        return STATUS_MORE_PROCESSING_REQUIRED;
    };
    for (bool ownLocation : {false, true}) {
        SCOPED_TRACE(ownLocation ? "own location" : "no own location");
        Seen seen;
        DeviceContext context(stack.top->device);
        // One location for each driver below, plus one if the caller wants its own. If the lower
        // device has a StackSize of 1, the request gets 1 or 2 locations and CurrentLocation
        // starts at 2 or 3, one past the last.
        CCHAR size = static_cast<CCHAR>(stack.bottom->device->StackSize + (ownLocation ? 1 : 0));
        PIRP irp = IoAllocateIrp(size, FALSE);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(irp->CurrentLocation, size + 1);
        if (ownLocation) {
            // Steps down into the extra location, making it the current one, so that a device can
            // be stored there. The routine set below is kept in the next location, but the device
            // it receives is taken from this one. Without the step there is no caller's location
            // to read, and the device is null.
            IoSetNextIrpStackLocation(irp);
            IoGetCurrentIrpStackLocation(irp)->DeviceObject = stack.top->device;
        }
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, freeAndStop, &seen, TRUE, TRUE, TRUE);
        // The routine has already freed the request when this returns, so only the returned
        // status, the Seen record and the count of outstanding requests are looked at afterwards.
        EXPECT_EQ(IoCallDriver(stack.bottom->device, irp), STATUS_SUCCESS);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.device, ownLocation ? stack.top->device : nullptr);
        EXPECT_EQ(OutstandingIrps(), 0u);
    }
}

TEST_F(Requests, AllocatedRequestStartsPastItsLastLocationZeroFilled) {
    PIRP irp = IoAllocateIrp(3, FALSE);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(irp->StackCount, 3);
    EXPECT_EQ(irp->CurrentLocation, 4);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Locations are used from the highest down, so the next one is the third and last of the
    // array. Going back two reaches the first, and the loop then covers all three.
    const auto* bytes = reinterpret_cast<const unsigned char*>(next - 2);
    for (size_t i = 0; i < 3 * sizeof(IO_STACK_LOCATION); ++i) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(irp->Cancel, FALSE);
    EXPECT_EQ(irp->CancelRoutine, nullptr);
    EXPECT_EQ(OutstandingIrps(), 1u);
    // Reuse resets the request in place: it takes the given status, CurrentLocation returns to 4,
    // and the one IoFreeIrp below still balances the one allocation.
    IoReuseIrp(irp, STATUS_DEVICE_BUSY);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(irp->CurrentLocation, 4);
    IoFreeIrp(irp);
    EXPECT_EQ(OutstandingIrps(), 0u);
    // A negative stack size yields null, so there is nothing to free.
    EXPECT_EQ(IoAllocateIrp(-1, FALSE), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Cancellation before, during and after completion
// ---------------------------------------------------------------------------------------------
struct CancelSeen {
    int calls = 0;
    PDEVICE_OBJECT device = nullptr;
    // Both levels start at 0xFF, a value the tests never expect, so a cancel routine that did not
    // run cannot pass for one that ran at PASSIVE_LEVEL, which is 0.
    KIRQL irql = 0xFF;
    KIRQL cancelIrql = 0xFF;
};
// A cancel routine receives no context argument, so CancelQueued reports through this pointer. It
// is null until the Cancel fixture's SetUp points it at a record, so only tests of that fixture
// can use CancelQueued.
CancelSeen* g_cancelSeen = nullptr;

// Entered with the cancel spin lock held. It records the level first, because releasing the lock
// lowers it, and it then owns the request and completes it with STATUS_CANCELLED.
VOID CancelQueued(PDEVICE_OBJECT device, PIRP irp) {
    g_cancelSeen->calls++;
    g_cancelSeen->device = device;
    g_cancelSeen->irql = KeGetCurrentIrql();
    g_cancelSeen->cancelIrql = irp->CancelIrql;
    // Releases the lock with the level saved in the request, not with the current one, and does so
    // before completing: completion routines must not run under this lock, and CancelIrql cannot
    // be read once the request is gone.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

class Cancel : public EmuTest {
 protected:
    // The test framework builds a new fixture object for each test, so each one starts with a
    // fresh record.
    void SetUp() override { g_cancelSeen = &seen_; }
    CancelSeen seen_;
};

TEST_F(Cancel, QueuedRequestCancelRoutineRunsUnderTheCancelLock) {
    TestStack stack(2);
    stack.top->dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        // Marked before the cancel routine is set, because from that moment a cancel may complete
        // the request.
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelQueued);
        return STATUS_PENDING;
    };
    Ioctl request(stack.top->device);
    ASSERT_EQ(request.Send(), STATUS_PENDING);
    EXPECT_EQ(KeReadStateEvent(&request.event), 0);
    // TRUE means that a cancel routine was found and called. It runs inside this call, so its
    // record can be checked on the next lines without waiting.
    EXPECT_TRUE(IoCancelIrp(request.irp));
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_EQ(seen_.device, stack.top->device);
    EXPECT_EQ(seen_.irql, DISPATCH_LEVEL);
    // CancelIrql holds the level of IoCancelIrp's caller before the lock was taken, which is why
    // the test is back at PASSIVE_LEVEL once the routine has released the lock.
    EXPECT_EQ(seen_.cancelIrql, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(request.Wait(), STATUS_CANCELLED);
}

TEST_F(Cancel, BeforeDispatchSetsTheFlagTheDriverFindsOnArrival) {
    TestStack stack(2);
    stack.top->dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        NTSTATUS status = irp->Cancel ? STATUS_CANCELLED : STATUS_SUCCESS;
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
    Ioctl request(stack.top->device);
    // The request has been built but not sent, so there is no cancel routine to call: the result
    // is FALSE and only the Cancel flag is set. The dispatch routine finds that flag later and
    // turns it into STATUS_CANCELLED.
    EXPECT_FALSE(IoCancelIrp(request.irp));
    EXPECT_EQ(request.SendAndWait(), STATUS_CANCELLED);
    EXPECT_EQ(seen_.calls, 0);
}

TEST_F(Cancel, DuringCompletionFindsNoRoutineAndLeavesTheCompletionAlone) {
    TestStack stack(2);
    // The two wait points fix the order: the routine reports that it is running and then holds,
    // the main thread cancels, and only then may the routine go on. They are used in place of
    // kernel events because the routine runs at DISPATCH_LEVEL, where a blocking kernel wait is
    // not allowed.
    WaitPoint inRoutine("in completion routine");
    WaitPoint cancelDone("cancel done");
    struct Context {
        WaitPoint* in;
        WaitPoint* done;
        BOOLEAN cancelSeen;
    } ctx{&inRoutine, &cancelDone, FALSE};
    stack.top->dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP irp, PVOID context) {
                auto* c = static_cast<Context*>(context);
                c->in->Notify();
                c->done->Wait();
                // Read after the wait, so it shows the flag that the cancel set while the
                // completion was under way.
                c->cancelSeen = irp->Cancel;
                if (irp->PendingReturned) IoMarkIrpPending(irp);
                return STATUS_SUCCESS;
            },
            &ctx, TRUE, TRUE, TRUE);
        return IoCallDriver(stack.bottom->device, irp);
    };
    LateCompleter completer;
    // The bottom queues without a cancel routine: by the time it completes, nothing is left
    // for IoCancelIrp to call.
    stack.bottom->dispatch = [&](PDEVICE_OBJECT device, PIRP irp) {
        IoMarkIrpPending(irp);
        completer.Complete(device, irp, STATUS_SUCCESS, 2);
        return STATUS_PENDING;
    };
    Ioctl request(stack.top->device);
    ASSERT_EQ(request.Send(), STATUS_PENDING);
    ASSERT_TRUE(inRoutine.Wait());
    // FALSE because no cancel routine is set. The flag changes, but the status the bottom driver
    // chose stays, so the request still ends in STATUS_SUCCESS.
    EXPECT_FALSE(IoCancelIrp(request.irp));
    cancelDone.Notify();
    EXPECT_EQ(request.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(ctx.cancelSeen, TRUE);
    EXPECT_EQ(seen_.calls, 0);
}

TEST_F(Cancel, AfterCompletionOfAKeptRequestIsHarmless) {
    TestStack stack(2);
    stack.bottom->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    DeviceContext context(stack.top->device);
    PIRP irp = IoAllocateIrp(stack.bottom->device->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    // Stopping the walk here leaves the completed request in the driver's hands, so the cancel
    // below works on live memory and the driver has to free the request itself.
    IoSetCompletionRoutine(
        irp, [](PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }, nullptr,
        TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(stack.bottom->device, irp), STATUS_SUCCESS);
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_EQ(irp->Cancel, TRUE);
    IoFreeIrp(irp);
}

TEST_F(Cancel, AfterTheRequestIsGoneIsReportedNotRead) {
    TestStack stack(2);
    stack.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    Ioctl request(stack.top->device);
    EXPECT_EQ(request.SendAndWait(), STATUS_SUCCESS);
    EXPECT_FALSE(IoCancelIrp(request.irp));  // freed by the I/O manager at its completion
    EXPECT_EQ(BreachRules(), std::vector<Rule>{Rule::BadObject});
    // The breach was expected, so it is cleared here and does not count against the test when the
    // fixture is torn down.
    verifier::Clear();
}

// A driver cancels its own request (kept alive by its completion routine's
// STATUS_MORE_PROCESSING_REQUIRED) while the lower driver completes it on another thread:
// the cancel routine and the completion path race, and exactly one of them completes it,
// every time.
TEST_F(Cancel, RacingCompletionAndCancelCompleteOnce) {
    TestStack stack(2);
    PIRP queued = nullptr;
    stack.bottom->dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelQueued);
        queued = irp;
        return STATUS_PENDING;
    };
    struct Done {
        KEVENT event;
        NTSTATUS status;
    } done;
    int cancelled = 0, completed = 0;
    // The delay further down depends on round % 20: it runs from 0 to 19 * 20000 = 380000 loop
    // turns, and the 200 rounds try each of the 20 delays ten times.
    for (int round = 0; round < 200; ++round) {
        KeInitializeEvent(&done.event, NotificationEvent, FALSE);
        DeviceContext context(stack.top->device);
        PIRP irp = IoAllocateIrp(stack.bottom->device->StackSize, FALSE);
        ASSERT_NE(irp, nullptr);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP irp, PVOID context) {
                auto* d = static_cast<Done*>(context);
                // The status is stored before the event is set, since the event is what lets the
                // main thread go on. The returned status then keeps the request allocated until
                // the main thread frees it.
                d->status = irp->IoStatus.Status;
                KeSetEvent(&d->event, IO_NO_INCREMENT, FALSE);
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &done, TRUE, TRUE, TRUE);
        ASSERT_EQ(IoCallDriver(stack.bottom->device, irp), STATUS_PENDING);
        WaitPoint go("go");
        Thread completer("completer", [&] {
            go.Wait();
            DeviceContext lower(stack.bottom->device);
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            // Swapping the cancel routine for null decides who owns the request. A non-null result
            // means that the cancel has not taken the routine, so this thread must complete the
            // request; null means that IoCancelIrp has it and CancelQueued will complete it.
            bool mine = IoSetCancelRoutine(queued, nullptr) != nullptr;
            // Released before the completion, so that the completion routine does not run under
            // the cancel lock.
            IoReleaseCancelSpinLock(irql);
            if (mine) {
                queued->IoStatus.Status = STATUS_SUCCESS;
                IoCompleteRequest(queued, IO_NO_INCREMENT);
            }
        });
        go.Notify();
        // A delay of real time that varies by round moves the cancel across the completer's
        // window, so both orders (and the close calls between) occur.
        volatile int spin = 0;
        while (spin < (round % 20) * 20000) spin = spin + 1;
        // Competes with the completer for the same cancel routine and returns TRUE only if it got
        // it, which has to agree with a final status of STATUS_CANCELLED.
        BOOLEAN routineCalled = IoCancelIrp(irp);
        (void)KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, nullptr);
        // The completer reads the request through queued even when the cancel side has won, so it
        // must have ended before the request is freed.
        completer.Join();
        ASSERT_TRUE(done.status == STATUS_SUCCESS || done.status == STATUS_CANCELLED)
            << done.status;
        EXPECT_EQ(routineCalled != FALSE, done.status == STATUS_CANCELLED);
        (done.status == STATUS_CANCELLED ? cancelled : completed)++;
        IoFreeIrp(irp);
    }
    EXPECT_EQ(cancelled + completed, 200);
    RecordProperty("cancelled", cancelled);  // how often each side won, for the record
    // The cancel routine ran once for each round the cancel won and in no other round.
    EXPECT_EQ(seen_.calls, cancelled);
    EXPECT_EQ(OutstandingIrps(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Requests built by the I/O manager
// ---------------------------------------------------------------------------------------------
TEST_F(Requests, BufferedIoctlCopiesInputInAndInformationBytesOut) {
    TestStack stack(2);
    ULONG seenCode = 0, seenIn = 0, seenOut = 0;
    UCHAR seenMajor = 0xFF;
    std::vector<UCHAR> seenInput;
    // The dispatch routine captures reply and replyStatus by reference, so each case sets them
    // before it sends its request.
    ULONG_PTR reply = 5;
    NTSTATUS replyStatus = STATUS_SUCCESS;
    stack.top->dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
        seenMajor = sl->MajorFunction;
        seenCode = sl->Parameters.DeviceIoControl.IoControlCode;
        seenIn = sl->Parameters.DeviceIoControl.InputBufferLength;
        seenOut = sl->Parameters.DeviceIoControl.OutputBufferLength;
        auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        // Saved before the answer is written: a buffered request uses one system buffer for both
        // directions, and the answer overwrites the input.
        seenInput.assign(buffer, buffer + seenIn);
        const UCHAR answer[] = {9, 8, 7, 6, 5, 4, 3, 2};
        // Eight bytes fit although the input has only four, because the shared buffer is as large
        // as the longer of the two, here the output's 8.
        std::memcpy(buffer, answer, sizeof answer);
        irp->IoStatus.Status = replyStatus;
        irp->IoStatus.Information = reply;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return replyStatus;
    };
    // The number of bytes copied back is the smaller of Information and the output length, or none
    // for an error status. Of 8 bytes, 5 copies five and leaves three at the 0xEE fill, 100 copies
    // all eight, and a warning with 2 still copies two.
    struct Case {
        const char* name;
        ULONG_PTR information;
        NTSTATUS status;
        std::vector<UCHAR> expected;
    } cases[] = {
        {"five bytes", 5, STATUS_SUCCESS, {9, 8, 7, 6, 5, 0xEE, 0xEE, 0xEE}},
        {"more than the buffer holds", 100, STATUS_SUCCESS, {9, 8, 7, 6, 5, 4, 3, 2}},
        {"a warning still copies",
         2,
         STATUS_BUFFER_OVERFLOW,
         {9, 8, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
        {"an error copies nothing", 5, STATUS_UNSUCCESSFUL, std::vector<UCHAR>(8, 0xEE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reply = c.information;
        replyStatus = c.status;
        UCHAR in[4] = {1, 2, 3, 4};
        std::vector<UCHAR> out(8, 0xEE);
        Ioctl request(stack.top->device, Ioctl::kBuffered, in, sizeof in, out.data(), 8);
        EXPECT_EQ(request.SendAndWait(), c.status);
        EXPECT_EQ(seenMajor, IRP_MJ_DEVICE_CONTROL);
        EXPECT_EQ(seenCode, Ioctl::kBuffered);
        EXPECT_EQ(seenIn, 4u);
        EXPECT_EQ(seenOut, 8u);
        EXPECT_EQ(seenInput, (std::vector<UCHAR>{1, 2, 3, 4}));
        EXPECT_EQ(out, c.expected);
        // The status block reports the driver's count unchanged, so it says 100 even where only 8
        // bytes were copied.
        EXPECT_EQ(request.iosb.Information, c.information);
        EXPECT_EQ(KeReadStateEvent(&request.event), 1);
        // A count above the output buffer is the completing driver's breach; the copy stops at
        // the buffer's end all the same.
        const bool overstated = NT_SUCCESS(c.status) && c.information > out.size();
        EXPECT_EQ(BreachRules(), overstated ? std::vector<Rule>{Rule::InformationExceedsBuffer}
                                            : std::vector<Rule>{})
            << verifier::Describe();
        // Cleared in each pass so that the next case is judged on its own breaches.
        verifier::Clear();
    }
}

TEST_F(Requests, NeitherIoctlPassesTheCallersBuffersAndInternalMarksTheMajor) {
    TestStack stack(2);
    // system starts as a non-null value, so finding null later proves that the dispatch routine
    // ran and saw no system buffer.
    PVOID type3 = nullptr, user = nullptr, system = reinterpret_cast<PVOID>(1);
    UCHAR major = 0;
    stack.top->dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
        major = sl->MajorFunction;
        type3 = sl->Parameters.DeviceIoControl.Type3InputBuffer;
        user = irp->UserBuffer;
        system = irp->AssociatedIrp.SystemBuffer;
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    UCHAR in[3] = {}, out[3] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // The TRUE argument asks for an internal request, which is why the driver sees
    // IRP_MJ_INTERNAL_DEVICE_CONTROL. With the neither method the two caller's pointers go through
    // as they are, and no system buffer is made.
    PIRP irp = IoBuildDeviceIoControlRequest(Ioctl::kNeither, stack.top->device, in, 3, out, 3,
                                             TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(stack.top->device, irp), STATUS_SUCCESS);
    EXPECT_EQ(major, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(type3, in);
    EXPECT_EQ(user, out);
    EXPECT_EQ(system, nullptr);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
}

// Direct methods: the input in the system buffer, the caller's output buffer described by a
// locked MDL that the driver maps; the I/O manager unlocks and frees it at completion.
struct DirectCase {
    const char* name;
    ULONG method;
};

// Printed by name, so that the test listing is the same in every build.
void PrintTo(const DirectCase& c, std::ostream* os) {
    *os << c.name;
}
class DirectIoctl : public EmuTest, public ::testing::WithParamInterface<DirectCase> {};

TEST_P(DirectIoctl, OutputBufferTravelsAsALockedMdl) {
    // The transfer method is held in the lowest two bits of the code, from which the I/O manager
    // chooses how to pass the buffers. The two cases give 0x222009 for METHOD_IN_DIRECT and
    // 0x22200A for METHOD_OUT_DIRECT.
    const ULONG code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, GetParam().method, 0);
    TestStack stack(2);
    struct Seen {
        std::vector<UCHAR> input;
        std::vector<UCHAR> outputBefore;
        ULONG byteCount = 0;
        CSHORT flags = 0;
        PVOID system = nullptr;
    } seen;
    stack.top->dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
        auto* in = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
        seen.input.assign(in, in + sl->Parameters.DeviceIoControl.InputBufferLength);
        PMDL mdl = irp->MdlAddress;
        // Completing with an error lets a missing MDL show up as a wrong status in the test
        // instead of a null access here.
        if (mdl == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);
        seen.byteCount = MmGetMdlByteCount(mdl);
        seen.flags = mdl->MdlFlags;
        auto* out = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        seen.system = out;
        seen.outputBefore.assign(out, out + seen.byteCount);
        // Writes 0xA0, 0xA1 and 0xA2 through the mapping. As the mapped address is the caller's
        // own buffer, the bytes are there without any copy at completion.
        for (ULONG i = 0; i < seen.byteCount; ++i) out[i] = static_cast<UCHAR>(0xA0 + i);
        irp->IoStatus.Information = seen.byteCount;
        return Complete(irp, STATUS_SUCCESS);
    };
    UCHAR in[2] = {1, 2};
    std::vector<UCHAR> out = {7, 7, 7};
    // Taken before the request is built, so that the comparison at the end shows that the system
    // buffer and the MDL were both given back.
    const uint64_t poolBefore = Pool().outstanding;
    Ioctl request(stack.top->device, code, in, sizeof in, out.data(), 3);
    EXPECT_EQ(request.SendAndWait(), STATUS_SUCCESS);
    EXPECT_EQ(seen.input, (std::vector<UCHAR>{1, 2}));
    EXPECT_EQ(seen.byteCount, 3u);
    EXPECT_NE(seen.flags & MDL_PAGES_LOCKED, 0);
    // The write flag records the access the pages were locked for: METHOD_OUT_DIRECT locks the
    // buffer for writing, METHOD_IN_DIRECT only for reading.
    EXPECT_EQ(seen.flags & MDL_WRITE_OPERATION,
              GetParam().method == METHOD_OUT_DIRECT ? MDL_WRITE_OPERATION : 0);
    EXPECT_EQ(seen.system, out.data());
    EXPECT_EQ(seen.outputBefore, (std::vector<UCHAR>{7, 7, 7}));  // no buffered copy between
    EXPECT_EQ(out, (std::vector<UCHAR>{0xA0, 0xA1, 0xA2}));
    EXPECT_EQ(Pool().outstanding, poolBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, DirectIoctl,
    ::testing::Values(DirectCase{.name = "InDirect", .method = METHOD_IN_DIRECT},
                      DirectCase{.name = "OutDirect", .method = METHOD_OUT_DIRECT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Requests, MdlDescribesItsBufferByPageAndOffsetAndIsMappedOnce) {
    // Page alignment makes the numbers predictable: with 4096-byte pages the buffer starts at
    // offset 4092, and StartVa is the start of that page, which is pages itself.
    alignas(PAGE_SIZE) static UCHAR pages[3 * PAGE_SIZE];
    UCHAR* buffer = pages + PAGE_SIZE - 4;  // 4 bytes on one page, 8 on the next
    // An empty range has nothing to describe, so no MDL is made.
    EXPECT_EQ(IoAllocateMdl(buffer, 0, FALSE, FALSE, nullptr), nullptr);
    PMDL mdl = IoAllocateMdl(buffer, 12, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(mdl->StartVa, pages);
    EXPECT_EQ(MmGetMdlByteOffset(mdl), PAGE_SIZE - 4);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 12u);
    EXPECT_EQ(MmGetMdlVirtualAddress(mdl), buffer);
    // Not locked yet: no mapping.
    EXPECT_EQ(
        MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority),
        nullptr);
    EXPECT_EQ(BreachRules(), std::vector<Rule>{Rule::Other});
    verifier::Clear();
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer);
    EXPECT_NE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, 0);
    // The second call finds the MDL already mapped and returns the same address instead of mapping
    // it again.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer);
    MmUnlockPages(mdl);
    // Unlocking also drops the mapping, so an address obtained from the MDL must not be used after
    // it.
    EXPECT_EQ(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA), 0);
    IoFreeMdl(mdl);
    // This second free is deliberate: the verifier must report it as a bad object.
    IoFreeMdl(mdl);
    EXPECT_EQ(BreachRules(), std::vector<Rule>{Rule::BadObject});
    verifier::Clear();
}

TEST_F(Requests, AsynchronousIoctlSetsTheEventWhenTheOtherThreadCompletes) {
    TestStack stack(2);
    LateCompleter completer;
    stack.top->dispatch = [&](PDEVICE_OBJECT device, PIRP irp) {
        IoMarkIrpPending(irp);
        // The reply byte is written before the completer gets the request, and the Information of
        // 1 passed on the next line is what makes the I/O manager copy that byte to the caller.
        static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer)[0] = 0x42;
        completer.Complete(device, irp, STATUS_SUCCESS, 25, 1);
        return STATUS_PENDING;
    };
    UCHAR out[1] = {0};
    Ioctl request(stack.top->device, Ioctl::kBuffered, nullptr, 0, out, 1);
    EXPECT_EQ(request.Send(), STATUS_PENDING);
    EXPECT_EQ(KeReadStateEvent(&request.event), 0);
    EXPECT_EQ(request.Wait(), STATUS_SUCCESS);
    EXPECT_EQ(NowMs(), 25);
    EXPECT_EQ(out[0], 0x42);
}

// A request built with IoBuildDeviceIoControlRequest belongs to its thread: when the thread
// exits with it still pending, the I/O manager cancels it and waits for its completion.
TEST_F(Cancel, ExitingThreadCancelsTheRequestsItBuilt) {
    TestStack stack(2);
    stack.top->dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelQueued);
        return STATUS_PENDING;
    };
    std::optional<Ioctl> request;  // outlives the thread: the completion writes into it
    Thread application("application", [&] {
        request.emplace(stack.top->device);
        EXPECT_EQ(request->Send(), STATUS_PENDING);
    });
    // Join returns after the thread's exit, which includes cancelling its request and waiting for
    // the completion, so the results can be read below without a wait.
    application.Join();
    EXPECT_EQ(seen_.calls, 1);
    EXPECT_EQ(KeReadStateEvent(&request->event), 1);
    EXPECT_EQ(request->iosb.Status, STATUS_CANCELLED);
    // A request the main thread built stays pending while the thread lives.
    Ioctl own(stack.top->device);
    EXPECT_EQ(own.Send(), STATUS_PENDING);
    // The dispatch routine only queues, so nothing but a cancel will ever complete this request.
    // It has to be cancelled by hand before the test ends.
    EXPECT_TRUE(IoCancelIrp(own.irp));
    EXPECT_EQ(own.Wait(), STATUS_CANCELLED);
}

TEST_F(Requests, UnhandledMajorFunctionCompletesAsInvalidRequest) {
    // The driver is created without setting any dispatch routine, so the request meets the default
    // handling, which completes it with STATUS_INVALID_DEVICE_REQUEST both as return value and in
    // the status block.
    PDRIVER_OBJECT host = CreateHostDriver(u"bare");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(host, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    Ioctl request(device);
    EXPECT_EQ(request.SendAndWait(), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(request.iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
    DeleteHostDriver(host);
}

}  // namespace
}  // namespace emu::testing

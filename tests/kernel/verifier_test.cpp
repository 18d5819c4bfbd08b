// The verifier: small faulty drivers, each of which must trigger its own rule and only that
// rule, and a clean one that triggers none.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "emu_fixture.hpp"
#include "faulty_driver.hpp"
#include "test_devices.hpp"

namespace emu::testing {
namespace {

// Runs faulty drivers against the verifier and checks that each is reported under its own rule and
// no other, then that a correct driver is not reported at all. A table row has a name, the
// expected rule, a body that receives a TestStack and, for some rows, a text to be cited. A body
// typically installs dispatch lambdas and sends a request, and the parameterised test hands each
// row to ExpectItsOwnRuleOnly. Since a second kind of breach would spoil a row, the bodies do the
// rest properly: requests get completed, blocks freed and levels restored unless that is the very
// fault shown.
constexpr ULONG kTag = 0x51524D;  // the driver's tag, "QRM"

// Completes the request and hands back the same status, so a dispatch routine can end in "return
// Finish(...)" with the returned and the completed status equal. The status comes from the
// parameter, because the request may be gone once IoCompleteRequest returns.
NTSTATUS Finish(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Completion routine for a request the driver allocated itself. After IoFreeIrp the I/O manager
// must not go on with the request, and STATUS_MORE_PROCESSING_REQUIRED is what stops it.
NTSTATUS FreeAndStop(PDEVICE_OBJECT, PIRP irp, PVOID) {
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The least a cancel routine must do: it is entered with the cancel spin lock held and has to
// release it to the level saved in CancelIrql. It does not complete the request, so it suits rows
// that merely need a routine to be set.
VOID CancelNothing(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
}

// Sends one device-control request to the top of the stack and waits for its completion.
void SendOne(TestStack& stack) {
    // The event and status block that the completion writes to live in this object, so it must
    // last until the wait is over.
    Ioctl request(stack.top->device);
    (void)request.SendAndWait();
}

// Runs `body` at `irql` inside a routine and returns to the routine's level.
template <typename Body>
void AtIrql(KIRQL irql, Body body) {
    // Only the body runs at the raised level. Callers put the one judged call inside and do
    // preparation and cleanup outside, so that nothing else is reported for its level.
    KIRQL old;
    KeRaiseIrql(irql, &old);
    body();
    KeLowerIrql(old);
}

// Sends a request of the test's own (from IoAllocateIrp) to the bottom device; its routine
// frees it, so whatever the bottom does at completion is the only thing judged.
void SendOwnToBottom(TestStack& s) {
    // The request is allocated and sent on behalf of the top device, as if its driver had made it.
    DeviceContext context(s.top->device);
    // Locations are needed for the receiving stack only; the sender has none of its own, so the
    // bottom's StackSize is enough.
    PIRP own = IoAllocateIrp(s.bottom->device->StackSize, FALSE);
    IoGetNextIrpStackLocation(own)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    // Goes into the next location, so it must be set before IoCallDriver. The three TRUE values
    // run the routine on success, error and cancellation, so the request is freed in each case.
    IoSetCompletionRoutine(own, FreeAndStop, nullptr, TRUE, TRUE, TRUE);
    (void)IoCallDriver(s.bottom->device, own);
}

// The bottom holds what it is sent, pending; the test completes it as the bottom later.
struct Holder {
    // Null until the bottom has received a request, so Release must come after a Send that reached
    // it.
    PIRP held = nullptr;
    void Install(TestStack& s) {
        // The lambda keeps a pointer to this object, which must therefore last as long as the
        // bottom may still be sent requests.
        s.bottom->dispatch = [this](PDEVICE_OBJECT, PIRP irp) {
            IoMarkIrpPending(irp);
            held = irp;
            return STATUS_PENDING;
        };
    }
    void Release(TestStack& s) {
        // While it is held, the request belongs to the bottom, so the completion has to run on
        // that device's behalf.
        DeviceContext context(s.bottom->device);
        Finish(held, STATUS_SUCCESS);
    }
};

// A zero limit makes a wait a poll that does not block. The rows copy it into a local because the
// kernel routines take a pointer to non-const.
constexpr LARGE_INTEGER kZero{};

// Positional rows give name, rule, body and optionally the text to cite. The name becomes part of
// a test name, so it must be unique and made of letters, digits or underscores.
const FaultyDriver kFaultyDrivers[] = {
    {"CompletesTwice", Rule::IrpCompletedTwice,
     [](TestStack& s) {
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             // This completion is correct; the next line repeats it on the same request. Both use
             // the same status, so no mismatch is reported besides.
             Finish(irp, STATUS_SUCCESS);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    {"CompletesFromItsOwnCompletionRoutine", Rule::IrpCompletedTwice,
     [](TestStack& s) {
         s.bottom->dispatch = [](PDEVICE_OBJECT, PIRP irp) { return Finish(irp, STATUS_SUCCESS); };
         s.top->dispatch = [&s](PDEVICE_OBJECT, PIRP irp) {
             // A driver that sets a completion routine must copy its location; after a skip, the
             // routine would be written into the driver's own location.
             IoCopyCurrentIrpStackLocationToNext(irp);
             IoSetCompletionRoutine(
                 irp,
                 [](PDEVICE_OBJECT, PIRP irp, PVOID) {
                     IoCompleteRequest(irp, IO_NO_INCREMENT);  // its completion is running
                     return STATUS_SUCCESS;
                 },
                 nullptr, TRUE, TRUE, TRUE);
             return IoCallDriver(s.bottom->device, irp);
         };
         SendOne(s);
     }},
    {"CancelRoutineKeepsTheCancelLock", Rule::SpinLockHeldAtExit,
     [](TestStack& s) {
         // The request is left pending with a cancel routine, so IoCancelIrp calls that routine
         // with the cancel spin lock held.
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP irp) {
                 Finish(irp, STATUS_CANCELLED);  // and never IoReleaseCancelSpinLock
             });
             return STATUS_PENDING;
         };
         // Sends by hand instead of through SendOne, since the request has to be cancelled between
         // sending and waiting.
         Ioctl request(s.top->device);
         (void)request.Send();
         (void)IoCancelIrp(request.irp);
         (void)request.Wait();
     }},
    {"ReturnsPendingUnmarked", Rule::PendingNotMarked,
     [](TestStack& s) {
         // The request is completed before the routine returns STATUS_PENDING, so the wait in
         // SendAndWait finds the event set and the row ends.
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             Finish(irp, STATUS_SUCCESS);
             return STATUS_PENDING;
         };
         SendOne(s);
     }},
    {"MarksPendingReturnsSuccess", Rule::MarkedPendingNotReturned,
     [](TestStack& s) {
         // The reverse of the row above: once a request is marked, the dispatch routine owes
         // STATUS_PENDING, even if it completed the request itself.
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    {"ForwardsPendingWithoutPropagatingTheMark", Rule::PendingNotMarked,
     [](TestStack& s) {
         // Its completion routine runs, so the kernel does not carry the mark up; the routine
         // forgets to, yet the dispatch routine returns the lower's STATUS_PENDING.
         s.top->dispatch = [&s](PDEVICE_OBJECT, PIRP irp) {
             IoCopyCurrentIrpStackLocationToNext(irp);
             IoSetCompletionRoutine(
                 irp, [](PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }, nullptr, TRUE,
                 TRUE, TRUE);
             return IoCallDriver(s.bottom->device, irp);
         };
         // The bottom stores the request here during Send, so that the body can complete it later,
         // after the top has returned its status.
         PIRP held = nullptr;
         s.bottom->dispatch = [&held](PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             held = irp;
             return STATUS_PENDING;
         };
         Ioctl request(s.top->device);
         (void)request.Send();
         // The late completion runs on behalf of the bottom, which still owns the request.
         DeviceContext context(s.bottom->device);
         Finish(held, STATUS_SUCCESS);
         (void)request.Wait();
     }},
    {"ChangesIrql", Rule::IrqlChangedAcrossCall,
     [](TestStack& s) {
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             KIRQL old;
             // The old level is saved but not restored. Completing at DISPATCH_LEVEL is allowed,
             // so the level on return is the sole fault.
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    {"LeavesSpinLockHeld", Rule::SpinLockHeldAtExit,
     [](TestStack& s) {
         // Static, so that the lambda can use it without a capture and the lock still exists after
         // the routine has returned holding it.
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             KIRQL old;
             // Taking the lock also raises the level, which is still raised on return. The row
             // expects the lock rule alone, so that change must not be reported as a second
             // breach.
             KeAcquireSpinLock(&lock, &old);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    // A thread that ends holding a lock: the verifier names it, and the lock is free again for
    // the next thread that takes it.
    {"ThreadEndsHoldingASpinLock", Rule::SpinLockHeldAtExit,
     [](TestStack&) {
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // The lambda ends without a release. Join returns once the thread is over, so the
         // acquisition below comes after the lock was left behind.
         emu::Thread("ender", [] {
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
         }).Join();
         KIRQL old;
         KeAcquireSpinLock(&lock, &old);
         KeReleaseSpinLock(&lock, old);
     },
     "IrqlPsPassive"},
    {"RegisteredThreadEndsHoldingASpinLock", Rule::SpinLockHeldAtExit,
     [](TestStack&) {
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         // A plain std::thread becomes known to the emulator through the ThreadRegistration. That
         // object is destroyed at the end of the lambda, with the lock still held, and there the
         // end of the thread is judged.
         std::thread([] {
             ThreadRegistration registration("registered");
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
         }).join();
         KIRQL old;
         KeAcquireSpinLock(&lock, &old);
         KeReleaseSpinLock(&lock, old);
     },
     "thread 'registered' ended"},
    {"WaitsAtDispatch", Rule::WaitAtDispatch,
     [](TestStack& s) {
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             KEVENT event;
             // The event starts signalled, so the wait has nothing to wait for; what is judged is
             // the level together with a nonzero limit.
             KeInitializeEvent(&event, NotificationEvent, TRUE);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             // RelativeMs(1) gives -10000: units of 100 ns, negative for a relative time. At
             // DISPATCH_LEVEL a limit of zero would be permitted.
             LARGE_INTEGER limit = RelativeMs(1);
             (void)KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &limit);
             KeLowerIrql(old);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    {"FreesPoolTwice", Rule::PoolFreedTwice,
     [](TestStack& s) {
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             void* p = ExAllocatePoolWithTag(NonPagedPool, 16, kTag);
             ExFreePool(p);
             // The verifier has to remember p as a block it gave and took back, to tell this case
             // from the unknown pointer in the next row.
             ExFreePool(p);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    {"FreesAPointerPoolNeverGave", Rule::PoolUnknownPointer,
     [](TestStack& s) {
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             // The address of a local variable, which no pool call ever returned.
             int local = 0;
             ExFreePool(&local);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    {"AllocatesUnderAnotherTag", Rule::PoolWrongTag,
     [](TestStack& s) {
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             // The block is freed at once, so the foreign tag is the sole fault and no leak is
             // added.
             ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 16, 0x21646142));  // "Bad!"
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    {"LeaksPoolPastDeviceDeletion", Rule::PoolLeakedAtDelete,
     [](TestStack& s) {
         // The block is allocated while the top device handles a request, so it is charged to that
         // device and missed when the device is deleted.
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             (void)ExAllocatePoolWithTag(NonPagedPool, 24, kTag);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    {"LeaksPoolPastUnload", Rule::PoolLeakedAtUnload,
     [](TestStack&) {
         // Dismantle deletes the loaded driver's devices before it unloads the driver. A block
         // allocated in the unload routine is therefore too late for the deletion check and falls
         // under the unload rule.
         UnloadHook() = [](PDRIVER_OBJECT) { (void)ExAllocatePoolWithTag(NonPagedPool, 24, kTag); };
     }},
    {"ReleasesAMutexAnotherThreadOwns", Rule::MutexNotOwner,
     [](TestStack& s) {
         static KMUTEX mutex;
         // owned says that the other thread has the mutex, done lets it give the mutex back.
         // Between the two, the wrong release is certain to meet a mutex with another owner.
         static KEVENT owned, done;
         KeInitializeMutex(&mutex, 0);
         KeInitializeEvent(&owned, NotificationEvent, FALSE);
         KeInitializeEvent(&done, NotificationEvent, FALSE);
         Thread owner("owner", [] {
             (void)KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
             KeSetEvent(&owned, IO_NO_INCREMENT, FALSE);
             (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
             KeReleaseMutex(&mutex, FALSE);
         });
         (void)KeWaitForSingleObject(&owned, Executive, KernelMode, FALSE, nullptr);
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             // Runs on the thread that called SendOne, not on the owner's.
             KeReleaseMutex(&mutex, FALSE);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
         // Set after the faulty release, so that the owner then releases its mutex properly and
         // can be joined.
         KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
         owner.Join();
     }},
    {"RunsOutOfStackLocations", Rule::OutOfStackLocations,
     [](TestStack& s) {
         s.top->dispatch = [&s](PDEVICE_OBJECT, PIRP irp) {
             // One location too few: none is left for the lower device.
             PIRP own = IoAllocateIrp(static_cast<CCHAR>(s.bottom->device->StackSize - 1), FALSE);
             IoGetNextIrpStackLocation(own)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
             // The bottom stands alone with a StackSize of 1, so own has 1 - 1 = 0 locations. The
             // request stays with the top, which frees it and passes the resulting status on.
             NTSTATUS status = IoCallDriver(s.bottom->device, own);
             IoFreeIrp(own);
             return Finish(irp, status);
         };
         SendOne(s);
     }},
    {"CompletesWhatTheLowerDriverOwns", Rule::IrpCompletedWhileLowerOwns,
     [](TestStack& s) {
         PIRP held = nullptr;
         // Keeping the request pending is what makes the bottom its owner at the moment the top
         // completes it.
         s.bottom->dispatch = [&held](PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             held = irp;
             return STATUS_PENDING;
         };
         s.top->dispatch = [&s](PDEVICE_OBJECT, PIRP irp) {
             IoCopyCurrentIrpStackLocationToNext(irp);
             NTSTATUS status = IoCallDriver(s.bottom->device, irp);
             Finish(irp, STATUS_CANCELLED);  // the request is the bottom's now
             return status;
         };
         Ioctl request(s.top->device);
         (void)request.Send();
         DeviceContext context(s.bottom->device);
         // This is the owner's completion; the row waits for the request afterwards, so the Ioctl
         // object is not left in use.
         Finish(held, STATUS_SUCCESS);
         (void)request.Wait();
     }},
    {"CompletesWithPendingStatus", Rule::IrpCompletedWithPending,
     [](TestStack& s) {
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             Finish(irp, STATUS_PENDING);
             // Returning STATUS_PENDING here would break the rule on unmarked pending requests as
             // well, so the row returns success.
             return STATUS_SUCCESS;
         };
         SendOne(s);
     }},
    {"CompletesWithCancelRoutineSet", Rule::IrpCompletedWithCancelRoutine,
     [](TestStack& s) {
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             // A driver must take its routine off again with a null pointer before it completes
             // the request. Nobody cancels this one, so CancelNothing is not called.
             IoSetCancelRoutine(irp, CancelNothing);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    {"ReleasesSpinLockTwice", Rule::SpinLockReleasedTwice,
     [](TestStack& s) {
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
             KeReleaseSpinLock(&lock, old);
             // The first release has already freed the lock and lowered the level. The verifier
             // must call this a second release, not a release at the wrong level.
             KeReleaseSpinLock(&lock, old);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    {"ReleasesSpinLockBelowDispatch", Rule::SpinLockWrongIrql,
     [](TestStack& s) {
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             KIRQL old;
             KeAcquireSpinLock(&lock, &old);
             // Lowers the level while the lock is still held, so the release below runs under
             // DISPATCH_LEVEL. The level is back at old when the routine returns, which avoids a
             // breach for changed IRQL.
             KeLowerIrql(old);
             KeReleaseSpinLock(&lock, old);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    {"ReleasesSpinLocksOutOfOrder", Rule::SpinLockOrder,
     [](TestStack& s) {
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             KSPIN_LOCK first, second;
             KeInitializeSpinLock(&first);
             KeInitializeSpinLock(&second);
             KIRQL old;
             // The AtDpcLevel routines leave the level alone, so it is raised and lowered by hand
             // around the four calls.
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeAcquireSpinLockAtDpcLevel(&first);
             KeAcquireSpinLockAtDpcLevel(&second);
             // Locks must be released last taken first: second was taken after first and should go
             // before it.
             KeReleaseSpinLockFromDpcLevel(&first);
             KeReleaseSpinLockFromDpcLevel(&second);
             KeLowerIrql(old);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    {"AcquiresASpinLockItHolds", Rule::SpinLockAcquiredTwice,
     [](TestStack& s) {
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             // outer receives the original level and inner DISPATCH_LEVEL. Releasing with inner
             // first and outer last brings the thread back to where it started, so no IRQL breach
             // is added.
             KIRQL outer, inner;
             KeAcquireSpinLock(&lock, &outer);
             // A real spin lock would hang the processor here; the emulator reports the breach and
             // lets the routine carry on.
             KeAcquireSpinLock(&lock, &inner);
             KeReleaseSpinLock(&lock, inner);
             KeReleaseSpinLock(&lock, outer);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    {"FreesItsRequestWhileTheLowerDriverHasIt", Rule::IrpFreedWhileLowerOwns,
     [](TestStack& s) {
         PIRP held = nullptr;
         s.bottom->dispatch = [&held](PDEVICE_OBJECT, PIRP irp) {
             IoMarkIrpPending(irp);
             held = irp;
             return STATUS_PENDING;
         };
         s.top->dispatch = [&s](PDEVICE_OBJECT, PIRP irp) {
             PIRP own = IoAllocateIrp(s.bottom->device->StackSize, FALSE);
             IoGetNextIrpStackLocation(own)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
             IoSetCompletionRoutine(own, FreeAndStop, nullptr, TRUE, TRUE, TRUE);
             (void)IoCallDriver(s.bottom->device, own);
             // The bottom answered pending and still has the request, so it is not the top's to
             // free.
             IoFreeIrp(own);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
         // The bottom can complete the request even now, so the wrong IoFreeIrp must have been
         // reported without taking the request away.
         DeviceContext context(s.bottom->device);
         Finish(held, STATUS_SUCCESS);  // its routine frees it properly
     }},
    {"FreesItsRequestTwice", Rule::IrpFreedTwice,
     [](TestStack& s) {
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             // One location will do, because the request is never sent.
             PIRP own = IoAllocateIrp(1, FALSE);
             IoFreeIrp(own);
             IoFreeIrp(own);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    {"LeaksARequestPastDeviceDeletion", Rule::IrpLeakedAtDelete,
     [](TestStack& s) {
         // The request is neither sent nor freed. Like leaked pool it belongs to the top device
         // and is missed at the deletion.
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             (void)IoAllocateIrp(1, FALSE);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    {"LeaksAWorkItem", Rule::WorkItemLeaked,
     [](TestStack& s) {
         // The item is neither queued nor freed, so it is still outstanding when the stack is
         // taken down.
         s.top->dispatch = [](PDEVICE_OBJECT device, PIRP irp) {
             (void)IoAllocateWorkItem(device);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    {"LetsItsOwnRequestCompleteToTheTop", Rule::DriverIrpCompletedToTop,
     [](TestStack& s) {
         s.bottom->dispatch = [](PDEVICE_OBJECT, PIRP irp) { return Finish(irp, STATUS_SUCCESS); };
         s.top->dispatch = [&s](PDEVICE_OBJECT, PIRP irp) {
             PIRP own = IoAllocateIrp(s.bottom->device->StackSize, FALSE);
             IoGetNextIrpStackLocation(own)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
             // The routine returns success where FreeAndStop returns
             // STATUS_MORE_PROCESSING_REQUIRED, so the completion runs on past the last location
             // of a request the driver made itself.
             IoSetCompletionRoutine(
                 own, [](PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_SUCCESS; }, nullptr, TRUE,
                 TRUE, TRUE);
             (void)IoCallDriver(s.bottom->device, own);
             // The bottom completes inside IoCallDriver, so the completion is over and this free
             // adds neither a leak nor a second breach.
             IoFreeIrp(own);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    {"WaitsOnAnUninitialisedEvent", Rule::BadObject,
     [](TestStack& s) {
         s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
             KEVENT event;
             // Fills the event with fixed contents so the row behaves the same on each run; it
             // does not replace KeInitializeEvent.
             std::memset(&event, 0, sizeof event);
             // The zero limit keeps the wait from blocking on an event that nobody would ever set.
             LARGE_INTEGER zero{};
             (void)KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero);
             return Finish(irp, STATUS_SUCCESS);
         };
         SendOne(s);
     }},
    // Kernel services above the IRQL they are documented for.
    {.name = "CompletesAboveDispatch",
     .rule = Rule::IrqlTooHigh,
     .run =
         [](TestStack& s) {
             s.bottom->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 // Held in a local because FreeAndStop frees the request during the completion;
                 // its status block cannot be read afterwards.
                 NTSTATUS status = STATUS_SUCCESS;
                 AtIrql(HIGH_LEVEL, [&] { Finish(irp, status); });
                 return status;
             };
             SendOwnToBottom(s);
         },
     .cites = "DRIVER_VERIFIER_IOMANAGER_VIOLATION, parameter 0x0E"},
    {.name = "CallsDriverAboveDispatch",
     .rule = Rule::IrqlTooHigh,
     .run =
         [](TestStack& s) {
             // Static because the stack keeps the bottom's lambda, with its pointer to holder,
             // after this body has returned.
             static Holder holder;
             holder.Install(s);
             s.top->dispatch = [&s](PDEVICE_OBJECT, PIRP irp) {
                 IoCopyCurrentIrpStackLocationToNext(irp);
                 NTSTATUS status = STATUS_SUCCESS;
                 // The bottom only holds the request, so nothing but the call happens at
                 // HIGH_LEVEL. Had it completed at once, the completion would have run too high as
                 // well.
                 AtIrql(HIGH_LEVEL, [&] { status = IoCallDriver(s.bottom->device, irp); });
                 return status;
             };
             Ioctl request(s.top->device);
             (void)request.Send();
             // Completes at the normal level, after the top has returned.
             holder.Release(s);
             (void)request.Wait();
         },
     .cites = "parameter 0x10"},
    {.name = "SetsAnEventAboveDispatch",
     .rule = Rule::IrqlTooHigh,
     .run =
         [](TestStack& s) {
             s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 KEVENT event;
                 KeInitializeEvent(&event, NotificationEvent, FALSE);
                 // Initialisation and completion stay outside the raised section; setting the
                 // event is the one call made above DISPATCH_LEVEL.
                 AtIrql(HIGH_LEVEL, [&] { KeSetEvent(&event, IO_NO_INCREMENT, FALSE); });
                 return Finish(irp, STATUS_SUCCESS);
             };
             SendOne(s);
         },
     .cites = "IrqlKeSetEvent"},
    {.name = "AllocatesPoolAboveDispatch",
     .rule = Rule::IrqlTooHigh,
     .run =
         [](TestStack& s) {
             s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 void* p = nullptr;
                 // The block is freed after the level has come down again, so the allocation alone
                 // is judged.
                 AtIrql(HIGH_LEVEL, [&] { p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag); });
                 ExFreePool(p);
                 return Finish(irp, STATUS_SUCCESS);
             };
             SendOne(s);
         },
     .cites = "IrqlExAllocatePool"},
    {.name = "FreesPoolAboveDispatch",
     .rule = Rule::IrqlTooHigh,
     .run =
         [](TestStack& s) {
             s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
                 // The mirror of the row above: allocated at the normal level, freed at
                 // HIGH_LEVEL.
                 AtIrql(HIGH_LEVEL, [&] { ExFreePool(p); });
                 return Finish(irp, STATUS_SUCCESS);
             };
             SendOne(s);
         },
     .cites = "IrqlExFreePool"},
    {.name = "BuildsAnIoctlAtDispatch",
     .rule = Rule::IrqlTooHigh,
     .run =
         [](TestStack& s) {
             // The bottom completes inside IoCallDriver, so done and iosb, locals of the top's
             // dispatch routine, are out of use when that routine returns.
             s.bottom->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 return Finish(irp, STATUS_SUCCESS);
             };
             s.top->dispatch = [&s](PDEVICE_OBJECT, PIRP irp) {
                 KEVENT done;
                 KeInitializeEvent(&done, NotificationEvent, FALSE);
                 IO_STATUS_BLOCK iosb{};
                 PIRP built = nullptr;
                 // The limit for building such a request is APC_LEVEL, so DISPATCH_LEVEL is
                 // already too high here, while the rows above need HIGH_LEVEL.
                 AtIrql(DISPATCH_LEVEL, [&] {
                     built =
                         IoBuildDeviceIoControlRequest(Ioctl::kBuffered, s.bottom->device, nullptr,
                                                       0, nullptr, 0, TRUE, &done, &iosb);
                 });
                 (void)IoCallDriver(s.bottom->device, built);
                 return Finish(irp, STATUS_SUCCESS);
             };
             SendOne(s);
         },
     .cites = "above APC_LEVEL"},
    {.name = "PollsAboveDispatch",
     .rule = Rule::WaitAtDispatch,
     .run =
         [](TestStack& s) {
             s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 KEVENT event;
                 // Signalled event and zero limit make this a pure poll. That is allowed at
                 // DISPATCH_LEVEL, which is why the row has to go higher.
                 KeInitializeEvent(&event, NotificationEvent, TRUE);
                 LARGE_INTEGER zero = kZero;
                 AtIrql(HIGH_LEVEL, [&] {
                     (void)KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero);
                 });
                 return Finish(irp, STATUS_SUCCESS);
             };
             SendOne(s);
         },
     .cites = "even a zero limit"},
    {.name = "DelaysForNothingAtDispatch",
     .rule = Rule::WaitAtDispatch,
     .run =
         [](TestStack& s) {
             s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 LARGE_INTEGER zero = kZero;
                 // Unlike a wait on an object, a delay gets no exception for zero: at
                 // DISPATCH_LEVEL an interval of nothing is a breach too.
                 AtIrql(DISPATCH_LEVEL,
                        [&] { (void)KeDelayExecutionThread(KernelMode, FALSE, &zero); });
                 return Finish(irp, STATUS_SUCCESS);
             };
             SendOne(s);
         },
     .cites = "zero interval"},
    {.name = "AllocatesZeroBytes",
     .rule = Rule::PoolZeroBytes,
     .run =
         [](TestStack& s) {
             s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 // The result goes straight back to the pool, so that the size of zero is not
                 // joined by a leak.
                 ExFreePool(ExAllocatePoolWithTag(NonPagedPool, 0, kTag));
                 return Finish(irp, STATUS_SUCCESS);
             };
             SendOne(s);
         },
     .cites = "DRIVER_VERIFIER_DETECTED_VIOLATION, parameter 0x00"},
    {.name = "AllocatesPagedPoolAtDispatch",
     .rule = Rule::PagedPoolAtDispatch,
     .run =
         [](TestStack& s) {
             s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 void* p = nullptr;
                 // The same call with NonPagedPool would be permitted at this level; paged memory
                 // may not be touched at DISPATCH_LEVEL, where a page fault cannot be served.
                 AtIrql(DISPATCH_LEVEL, [&] { p = ExAllocatePoolWithTag(PagedPool, 8, kTag); });
                 ExFreePool(p);
                 return Finish(irp, STATUS_SUCCESS);
             };
             SendOne(s);
         },
     .cites = "parameter 0x01"},
    {.name = "PassesDownWithItsCancelRoutineSet",
     .rule = Rule::IrpCalledWithCancelRoutine,
     .run =
         [](TestStack& s) {
             // The bottom takes the routine off before it completes, so that only the passing
             // is at fault.
             s.bottom->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 IoSetCancelRoutine(irp, nullptr);
                 return Finish(irp, STATUS_SUCCESS);
             };
             s.top->dispatch = [&s](PDEVICE_OBJECT, PIRP irp) {
                 // The routine is still set when the request changes hands, so a cancellation
                 // would run the top's routine on a request the bottom owns.
                 IoSetCancelRoutine(irp, CancelNothing);
                 IoCopyCurrentIrpStackLocationToNext(irp);
                 return IoCallDriver(s.bottom->device, irp);
             };
             SendOne(s);
         },
     .cites = "cancel routine still set"},
    {.name = "ReturnsAnotherStatusThanItCompletedWith",
     .rule = Rule::DispatchStatusMismatch,
     .run =
         [](TestStack& s) {
             s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 Finish(irp, STATUS_SUCCESS);
                 // STATUS_UNSUCCESSFUL is the 0xC0000001 in the cited text. The request itself is
                 // completed properly; just the two statuses disagree.
                 return STATUS_UNSUCCESSFUL;
             };
             SendOne(s);
         },
     .cites = "returned 0xC0000001 for a request completed with 0x00000000"},
    {.name = "ReturnsWithoutCompletingPendingOrPassing",
     .rule = Rule::DispatchLostRequest,
     .run =
         [](TestStack& s) {
             PIRP kept = nullptr;
             s.top->dispatch = [&kept](PDEVICE_OBJECT, PIRP irp) {
                 // Keeps the request so that the body can complete it after the breach; the
                 // dispatch routine neither marks it nor passes it on.
                 kept = irp;
                 return STATUS_SUCCESS;
             };
             Ioctl request(s.top->device);
             (void)request.Send();
             DeviceContext context(s.top->device);
             Finish(kept, STATUS_SUCCESS);
             (void)request.Wait();
         },
     .cites = "without completing the request"},
    {.name = "WorkItemReturnsOwningAMutex",
     .rule = Rule::WorkItemHeldMutex,
     .run =
         [](TestStack& s) {
             // Static, because the item's routine and the dispatch routine are captureless lambdas
             // that both need these objects.
             static KMUTEX mutex;
             static KEVENT ran;
             KeInitializeMutex(&mutex, 0);
             KeInitializeEvent(&ran, NotificationEvent, FALSE);
             s.top->dispatch = [](PDEVICE_OBJECT device, PIRP irp) {
                 PIO_WORKITEM item = IoAllocateWorkItem(device);
                 // The routine takes the mutex, signals and returns without KeReleaseMutex, so the
                 // worker thread still owns it at the end of the item.
                 IoQueueWorkItem(
                     item,
                     [](PDEVICE_OBJECT, PVOID) {
                         (void)KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
                         KeSetEvent(&ran, IO_NO_INCREMENT, FALSE);
                     },
                     DelayedWorkQueue, nullptr);
                 (void)KeWaitForSingleObject(&ran, Executive, KernelMode, FALSE, nullptr);
                 SleepMs(1);  // the worker returns and is judged before the clock can move
                 IoFreeWorkItem(item);
                 return Finish(irp, STATUS_SUCCESS);
             };
             SendOne(s);
         },
     .cites = "SYSTEM_EXIT_OWNED_MUTEX"},
    {.name = "DetachesWhatHasNothingAttached",
     .rule = Rule::DetachNothingAttached,
     .run =
         [](TestStack& s) {
             // IoDetachDevice expects the lower device of a pair. A driver should name the device
             // it attached to, not its own.
             s.top->dispatch = [](PDEVICE_OBJECT device, PIRP irp) {
                 IoDetachDevice(device);  // the top has nothing above it
                 return Finish(irp, STATUS_SUCCESS);
             };
             SendOne(s);
         },
     .cites = "nothing attached"},
    {.name = "AnnouncesLowerPowerAtDispatch",
     .rule = Rule::IrqlTooHigh,
     .run =
         [](TestStack& s) {
             s.top->dispatch = [](PDEVICE_OBJECT device, PIRP irp) {
                 POWER_STATE d3;
                 // The state matters: announcing D0 would be allowed at this level, a lower power
                 // state is not.
                 d3.DeviceState = PowerDeviceD3;
                 AtIrql(DISPATCH_LEVEL,
                        [&] { (void)PoSetPowerState(device, DevicePowerState, d3); });
                 return Finish(irp, STATUS_SUCCESS);
             };
             SendOne(s);
         },
     .cites = "the limit for any state but D0"},
    {.name = "NeverCompletesTheRequestOfAnExitedThread",
     .rule = Rule::ThreadIoNotCancelled,
     .run =
         [](TestStack& s) {
             // Held without a cancel routine: the thread's exit cancels it in vain.
             PIRP kept = nullptr;
             // Marked and answered as pending, the request is handled correctly except that no
             // cancel routine is set, so cancelling it has no effect.
             s.top->dispatch = [&kept](PDEVICE_OBJECT, PIRP irp) {
                 IoMarkIrpPending(irp);
                 kept = irp;
                 return STATUS_PENDING;
             };
             // The optional lets the request be built on the application thread, which makes it
             // that thread's, while the object itself outlives the thread for the final wait.
             std::optional<Ioctl> request;
             Thread application("application", [&] {
                 request.emplace(s.top->device);
                 (void)request->Send();
             });
             // The thread's exit is where the request is missed. Completing it before the join
             // could satisfy the exit and leave nothing to report.
             application.Join();
             DeviceContext context(s.top->device);
             Finish(kept, STATUS_SUCCESS);
             (void)request->Wait();
         },
     .cites = "five minutes"},
};

// Serves both the table test and the plain TEST_F tests below; the latter have no parameter and
// must not call GetParam.
class FaultyDrivers : public EmuTest, public ::testing::WithParamInterface<FaultyDriver> {};

TEST_P(FaultyDrivers, TriggerTheirOwnRuleOnly) {
    ExpectItsOwnRuleOnly(GetParam());
}

// Names each test after its row, for instance
// Table/FaultyDrivers.TriggerTheirOwnRuleOnly/CompletesTwice, so a single fault can be picked with
// a filter.
INSTANTIATE_TEST_SUITE_P(Table, FaultyDrivers, ::testing::ValuesIn(kFaultyDrivers),
                         [](const auto& info) { return std::string(info.param.name); });

// A driver that does everything the faulty ones get wrong, right: it forwards with a routine
// that carries the pending mark, the lower completes on another thread at DISPATCH_LEVEL,
// and pool, its own request, a spin lock, the mutex and a work item are used and released.
TEST_F(FaultyDrivers, CleanDriverTriggersNothing) {
    static KSPIN_LOCK lock;
    static KMUTEX mutex;
    KeInitializeSpinLock(&lock);
    KeInitializeMutex(&mutex, 0);
    TestStack stack(2);
    // Keeps the completing threads so that they can be joined before the stack is taken down.
    std::vector<Thread> completers;
    KEVENT workDone;
    KeInitializeEvent(&workDone, NotificationEvent, FALSE);
    stack.bottom->dispatch = [&](PDEVICE_OBJECT device, PIRP irp) {
        // Comes before the thread is started, since the request may not be touched once the thread
        // could have completed it.
        IoMarkIrpPending(irp);
        completers.emplace_back("bus completion", [device, irp] {
            // Puts the completion later on the emulated clock, so that Send returns STATUS_PENDING
            // with the request still outstanding.
            SleepMs(2);
            DeviceContext context(device);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            Finish(irp, STATUS_SUCCESS);
            KeLowerIrql(old);
        });
        return STATUS_PENDING;
    };
    stack.top->dispatch = [&](PDEVICE_OBJECT device, PIRP irp) {
        // Each resource is given back before the request goes on, so that nothing is outstanding
        // when the device is deleted.
        void* p = ExAllocatePoolWithTag(NonPagedPool, 32, kTag);
        ExFreePool(p);
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeReleaseSpinLock(&lock, old);
        }
        (void)KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        KeReleaseMutex(&mutex, FALSE);
        PIO_WORKITEM item = IoAllocateWorkItem(device);
        IoQueueWorkItem(
            item,
            [](PDEVICE_OBJECT, PVOID context) {
                KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
            },
            DelayedWorkQueue, &workDone);
        (void)KeWaitForSingleObject(&workDone, Executive, KernelMode, FALSE, nullptr);
        // Freed after the event says that the routine has run; the item is not touched by that
        // routine, so the dispatch routine remains its owner.
        IoFreeWorkItem(item);

        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP irp, PVOID) {
                // PendingReturned says that the bottom marked its location. With a completion
                // routine set, the kernel leaves it to that routine to carry the mark up; leaving
                // this out is the fault of ForwardsPendingWithoutPropagatingTheMark.
                if (irp->PendingReturned) IoMarkIrpPending(irp);
                return STATUS_SUCCESS;
            },
            nullptr, TRUE, TRUE, TRUE);
        // Returns the bottom's STATUS_PENDING unchanged, which fits the mark the routine puts on
        // this driver's location.
        return IoCallDriver(stack.bottom->device, irp);
    };
    Ioctl request(stack.top->device);
    EXPECT_EQ(request.Send(), STATUS_PENDING);
    EXPECT_EQ(request.Wait(), STATUS_SUCCESS);
    // The wait can end while a thread still has to lower its level and leave its device context,
    // so the threads are joined before their device is deleted.
    for (auto& t : completers) t.Join();
    // Called explicitly so that the leak checks at deletion and unload have run before the
    // verifier is asked. The destructor calls it again, and dismantled_ turns that into nothing.
    stack.Dismantle();
    EXPECT_TRUE(verifier::Clean()) << verifier::Describe();
    EXPECT_EQ(Pool().outstanding, 0u);
    EXPECT_EQ(OutstandingIrps(), 0u);
}

TEST_F(FaultyDrivers, BreachNamesTheRuleTheObjectAndTheThread) {
    KMUTEX mutex;
    // The mutex starts without an owner, so the release below breaks the ownership rule with no
    // second thread involved.
    KeInitializeMutex(&mutex, 0);
    NameObject(&mutex, "WriteMutex");
    // Moves the clock off zero, so that the time in the breach is compared with a real value: 7
    // ms, or 7 * kTicksPerMs ticks.
    SleepMs(7);
    KeReleaseMutex(&mutex, FALSE);
    std::vector<Breach> breaches = verifier::Breaches();
    ASSERT_EQ(breaches.size(), 1u);
    EXPECT_EQ(breaches[0].rule, Rule::MutexNotOwner);
    // Looks for the quoted name as a part of the text, since the description also says what kind
    // of object it is, as the report checked below shows.
    EXPECT_NE(breaches[0].object.find("'WriteMutex'"), std::string::npos) << breaches[0].object;
    EXPECT_EQ(breaches[0].thread, "main");
    EXPECT_EQ(breaches[0].when, 7 * kTicksPerMs);
    std::string text = verifier::Describe();
    EXPECT_NE(text.find("MutexNotOwner on mutex 'WriteMutex'"), std::string::npos) << text;
    // Removes the breach made on purpose, after which the verifier has to count as clean again.
    verifier::Clear();
    EXPECT_TRUE(verifier::Clean());
}

}  // namespace
}  // namespace emu::testing

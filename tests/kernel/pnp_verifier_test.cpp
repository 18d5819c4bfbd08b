// The verifier's Plug and Play, power and request rules: small faulty drivers, each of which
// must trigger its own rule and only that rule, with the documented bug check it names.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "emu_fixture.hpp"
#include "faulty_driver.hpp"
#include "test_devices.hpp"

namespace emu::testing {
namespace {

// Two tables of rows pair a verifier rule with a short piece of driver code that breaks it. A
// row's `run` puts dispatch lambdas on the top and bottom devices of a stack, then sends a request
// from outside with `SendAsSystem`, from the top device with `SendOwn`, or calls a kernel routine
// directly. The lambdas often capture locals by reference, so a request must be finished before
// `run` returns; the send helpers wait without a time limit for that reason. `gAdded` and
// `gAddedFlags` carry values between `AddAndRemove` and the AddDevice routine. One parameterised
// test runs both tables, building its kernel configuration from the row's version.
NTSTATUS Finish(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Hands back whatever status the request arrived with, so a value set by the sender or by the
// upper driver survives the round trip. The status is read before IoCompleteRequest, because the
// request may be gone once that call returns.
NTSTATUS FinishKeepingStatus(PDEVICE_OBJECT, PIRP irp) {
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Skipping makes the lower driver reuse the caller's stack location, so a caller must not set a
// completion routine first. It uses IoCallDriver even for power requests; the row about passing
// power before Vista depends on that, and rows that need PoCallDriver spell out the two steps
// themselves.
NTSTATUS PassDown(TestStack& s, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(s.bottom->device, irp);
}

// A cancel routine is entered with the cancel spin lock held and must release it at the level
// saved in the request. Here it serves as a non-null pointer to set and take back.
VOID CancelNothing(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
}

// The originator's completion routine of a request built with IoAllocateIrp: it signals the
// event in its context and keeps the request.
NTSTATUS SignalAndKeep(PDEVICE_OBJECT, PIRP, PVOID context) {
    // The waiter may free the request as soon as the event is set, so nothing may touch the
    // request after this. The return value then stops completion processing, which leaves the
    // request to its sender.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a request to the top of the stack as the Plug and Play or power manager does: no
// driver's routine runs, IoStatus.Status starts as STATUS_NOT_SUPPORTED. Waits for it and
// returns its status.
NTSTATUS SendAsSystem(TestStack& s, UCHAR major, UCHAR minor,
                      const std::function<void(PIO_STACK_LOCATION)>& fill = {}) {
    // The event lives in this frame. That holds because the wait below has no timeout; the price
    // is that a dispatch lambda that never completes the request hangs the test.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // One stack location for the top device and each device below it. The sender has no location
    // of its own, so it fills the next one, which becomes the top device's current one when
    // IoCallDriver advances.
    PIRP irp = IoAllocateIrp(s.top->device->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = major;
    sl->MinorFunction = minor;
    // Runs after the major and minor codes are set and before the send, so a row can add
    // parameters or override what is there. The check is needed because calling an empty
    // std::function throws.
    if (fill) fill(sl);
    // The three TRUE values ask for the routine on success, error and cancel. Without the one for
    // errors, the rows that fail a request would never signal the event.
    IoSetCompletionRoutine(irp, SignalAndKeep, &done, TRUE, TRUE, TRUE);
    (void)IoCallDriver(s.top->device, irp);
    (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // The final status comes from the request, since IoCallDriver may have returned
    // STATUS_PENDING, and it must be read before the request is freed.
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// Type selects which member of the State union is valid, so it is set together with SystemState.
// The result is the final status of the request, which rows compare with what their top device
// reported.
NTSTATUS SendSystemSetPower(TestStack& s) {
    return SendAsSystem(s, IRP_MJ_POWER, IRP_MN_SET_POWER, [](PIO_STACK_LOCATION sl) {
        sl->Parameters.Power.Type = SystemPowerState;
        sl->Parameters.Power.State.SystemState = PowerSystemSleeping3;
        sl->Parameters.Power.ShutdownType = PowerActionSleep;
    });
}

// A request of the top device's own to the bottom, sent from inside the top's routine: `fill`
// prepares it; waits for it and frees it.
void SendOwn(TestStack& s, UCHAR major, UCHAR minor, NTSTATUS initialStatus,
             const std::function<void(PIO_STACK_LOCATION)>& fill = {}) {
    // Stays in force until the function returns, so allocating, sending, waiting and freeing all
    // take place in the top device's context.
    DeviceContext context(s.top->device);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Sized from the bottom device, because this request enters the stack there and never passes
    // through the top.
    PIRP own = IoAllocateIrp(s.bottom->device->StackSize, FALSE);
    // The caller chooses this because it is the fault in two rows, which pass STATUS_SUCCESS. The
    // capabilities row passes STATUS_NOT_SUPPORTED so that its initial status is correct and only
    // the structure is at fault.
    own->IoStatus.Status = initialStatus;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(own);
    sl->MajorFunction = major;
    sl->MinorFunction = minor;
    if (fill) fill(sl);
    IoSetCompletionRoutine(own, SignalAndKeep, &done, TRUE, TRUE, TRUE);
    (void)PoCallDriver(s.bottom->device, own);
    (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(own);
}

// AddDevice routines: each attaches one device above the stack and sets its flags; the row
// takes the device away again.
PDEVICE_OBJECT gAdded = nullptr;
// An AddDevice routine has no context parameter, so the flags reach it through this global. It
// must be set before CallAddDevice.
ULONG gAddedFlags = 0;

NTSTATUS AddWithFlags(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &gAdded);
    if (!NT_SUCCESS(status)) return status;
    (void)IoAttachDeviceToDeviceStack(gAdded, pdo);
    gAdded->Flags |= gAddedFlags;
    // IoCreateDevice hands out a device with DO_DEVICE_INITIALIZING set, so OR-ing flags in can
    // never leave it clear. A row that passes DO_BUFFERED_IO | DO_DIRECT_IO gets the bit cleared
    // here and breaks just its own rule; a row that passes the bit keeps it.
    if ((gAddedFlags & DO_DEVICE_INITIALIZING) == 0) gAdded->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Installs the AddDevice routine, lets it build a device on the stack and then undoes that, so the
// stack ends as it began. The verifier has to judge the flags by the time CallAddDevice returns,
// since the device is deleted right after.
void AddAndRemove(TestStack& s, ULONG flags) {
    gAddedFlags = flags;
    s.driver->DriverExtension->AddDevice = AddWithFlags;
    EXPECT_EQ(CallAddDevice(s.driver, s.bottom->device), STATUS_SUCCESS);
    // Attaching to the bottom device lands on whatever is highest in the stack, so the new device
    // sits directly above the top one. IoDetachDevice takes the lower device of the pair, and the
    // detach must come before the delete.
    IoDetachDevice(s.top->device);
    IoDeleteDevice(gAdded);
    gAdded = nullptr;
}

// With the buffered method, Information tells the I/O manager how many bytes to copy back to the
// caller's buffer, which gives the row that overstates it its meaning.
constexpr ULONG kBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, 0);

// `.name` becomes part of the test name, so it must be unique within its table and hold only
// letters, digits and underscores. Rows that depend on behaviour before Vista set `.ntddiVersion`;
// the others leave it at its default. Designated initialisers must follow the order in which the
// struct declares its fields.
const FaultyDriver kFaultyDrivers[] = {
    // Plug and Play and power requests.
    {.name = "FailsACancelRemove",
     .rule = Rule::PnpMustNotFail,
     .run =
         [](TestStack& s) {
             // The request also stops at the top here, but with a failure status. The rows for
             // requests completed without being passed down use a success status, which keeps the
             // two rules apart.
             s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 return Finish(irp, STATUS_UNSUCCESSFUL);
             };
             EXPECT_EQ(SendAsSystem(s, IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE),
                       STATUS_UNSUCCESSFUL);
         },
     .cites = "I/O error 0x247"},
    {.name = "FailsASystemSetPower",
     .rule = Rule::PnpMustNotFail,
     .run =
         [](TestStack& s) {
             s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 return Finish(irp, STATUS_INSUFFICIENT_RESOURCES);
             };
             (void)SendSystemSetPower(s);
         },
     .cites = "I/O error 0x247"},
    {.name = "CompletesASuccessfulStartWithoutPassingItDown",
     .rule = Rule::PnpCompletedNotPassedDown,
     .run =
         [](TestStack& s) {
             // The bottom device never sees the start, so the bus driver has had no chance to
             // start the hardware although the sender is told it succeeded.
             s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) { return Finish(irp, STATUS_SUCCESS); };
             EXPECT_EQ(SendAsSystem(s, IRP_MJ_PNP, IRP_MN_START_DEVICE), STATUS_SUCCESS);
         },
     .cites = "I/O error 0x22E"},
    {.name = "CompletesASuccessfulSetPowerWithoutPassingItDown",
     .rule = Rule::PnpCompletedNotPassedDown,
     .run =
         [](TestStack& s) {
             s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) { return Finish(irp, STATUS_SUCCESS); };
             EXPECT_EQ(SendSystemSetPower(s), STATUS_SUCCESS);
         },
     .cites = "I/O error 0x231"},
    {.name = "SendsAPnpRequestThatStartsAsSuccess",
     .rule = Rule::PnpInitialStatus,
     .run =
         [](TestStack& s) {
             // Completing with the status unchanged returns the sender's own STATUS_SUCCESS. This
             // is why a Plug and Play request should start as STATUS_NOT_SUPPORTED: otherwise a
             // request nobody handled looks like one that worked.
             s.bottom->dispatch = FinishKeepingStatus;
             SendOwn(s, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS, STATUS_SUCCESS);
         },
     .cites = "I/O error 0x20E"},
    {.name = "SendsAPowerRequestThatStartsAsSuccess",
     .rule = Rule::PnpInitialStatus,
     .run =
         [](TestStack& s) {
             s.bottom->dispatch = FinishKeepingStatus;
             SendOwn(s, IRP_MJ_POWER, IRP_MN_QUERY_POWER, STATUS_SUCCESS,
                     [](PIO_STACK_LOCATION sl) { sl->Parameters.Power.Type = DevicePowerState; });
         },
     .cites = "I/O error 0x20F"},
    {.name = "ForwardsAPnpRequestAtDispatch",
     .rule = Rule::PnpForwardedAtWrongIrql,
     .run =
         [](TestStack& s) {
             s.bottom->dispatch = FinishKeepingStatus;
             s.top->dispatch = [&s](PDEVICE_OBJECT, PIRP irp) {
                 KIRQL old;
                 // The level is raised around the forwarding alone and lowered before returning,
                 // because SendAsSystem goes on to wait, which is not allowed at DISPATCH_LEVEL
                 // with no time limit.
                 KeRaiseIrql(DISPATCH_LEVEL, &old);
                 NTSTATUS status = PassDown(s, irp);
                 KeLowerIrql(old);
                 return status;
             };
             (void)SendAsSystem(s, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS);
         },
     .cites = "I/O error 0x23A"},
    {.name = "PassesAFailedStartDown",
     .rule = Rule::PnpFailurePassedDown,
     .run =
         [](TestStack& s) {
             s.bottom->dispatch = FinishKeepingStatus;
             s.top->dispatch = [&s](PDEVICE_OBJECT, PIRP irp) {
                 // A driver that fails a start should complete it with the error itself. Here the
                 // error is written and the request still goes down; the bottom keeps the status,
                 // so the failure also comes back up.
                 irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
                 return PassDown(s, irp);
             };
             (void)SendAsSystem(s, IRP_MJ_PNP, IRP_MN_START_DEVICE);
         },
     .cites = "I/O error 0x215"},
    {.name = "PassesAFailedQueryPowerDown",
     .rule = Rule::PnpFailurePassedDown,
     .run =
         [](TestStack& s) {
             s.bottom->dispatch = FinishKeepingStatus;
             s.top->dispatch = [&s](PDEVICE_OBJECT, PIRP irp) {
                 irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
                 // Written out instead of calling PassDown so that the power request travels
                 // through PoCallDriver, leaving the failure status as the one thing wrong.
                 IoSkipCurrentIrpStackLocation(irp);
                 return PoCallDriver(s.bottom->device, irp);
             };
             (void)SendAsSystem(s, IRP_MJ_POWER, IRP_MN_QUERY_POWER, [](PIO_STACK_LOCATION sl) {
                 sl->Parameters.Power.Type = SystemPowerState;
             });
         },
     .cites = "I/O error 0x219"},
    {.name = "RemovalLeavesItsDeviceAttached",
     .rule = Rule::RemoveLeftDevice,
     .run =
         [](TestStack& s) {
             s.bottom->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 return Finish(irp, STATUS_SUCCESS);
             };
             s.top->dispatch = [&s](PDEVICE_OBJECT, PIRP irp) {
                 // Success is set before passing down, as a driver should for a removal it
                 // handles, so the row does not also count as passing a failure down.
                 irp->IoStatus.Status = STATUS_SUCCESS;
                 return PassDown(s, irp);  // and neither detaches nor deletes
             };
             EXPECT_EQ(SendAsSystem(s, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
         },
     .cites = "I/O error 0x21D"},
    {.name = "DetachesDuringSurpriseRemoval",
     .rule = Rule::SurpriseRemovalDetached,
     .run =
         [](TestStack& s) {
             s.bottom->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 return Finish(irp, STATUS_SUCCESS);
             };
             s.top->dispatch = [&s](PDEVICE_OBJECT device, PIRP irp) {
                 // A device must stay attached through surprise removal and detach only at the
                 // later remove request. The argument is the lower device, so this unhooks the top
                 // one from it.
                 IoDetachDevice(s.bottom->device);
                 (void)IoAttachDeviceToDeviceStack(device, s.bottom->device);  // for the teardown
                 irp->IoStatus.Status = STATUS_SUCCESS;
                 return PassDown(s, irp);
             };
             EXPECT_EQ(SendAsSystem(s, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
         },
     .cites = "I/O error 0x241"},
    {.name = "AddDeviceLeavesTheDeviceInitializing",
     .rule = Rule::DeviceStillInitializing,
     .run = [](TestStack& s) { AddAndRemove(s, DO_DEVICE_INITIALIZING | DO_POWER_PAGABLE); },
     .cites = "I/O error 0x243"},
    {.name = "AddDeviceSetsBufferedAndDirectIo",
     .rule = Rule::BufferedAndDirectIo,
     .run = [](TestStack& s) { AddAndRemove(s, DO_BUFFERED_IO | DO_DIRECT_IO); },
     .cites = "I/O error 0x245"},
    {.name = "AddDeviceDropsPowerPagable",
     .rule = Rule::PowerPagableNotInherited,
     .run =
         [](TestStack& s) {
             // The flag goes on the device that the new one will sit on. AddWithFlags then sets
             // only DO_BUFFERED_IO, so the new device lacks a flag that the one beneath it has.
             s.top->device->Flags |= DO_POWER_PAGABLE;
             AddAndRemove(s, DO_BUFFERED_IO);
         },
     .cites = "I/O error 0x23F"},
    {.name = "SendsACapabilityQueryOfVersionZero",
     .rule = Rule::CapabilitiesNotInitialised,
     .run =
         [](TestStack& s) {
             s.bottom->dispatch = FinishKeepingStatus;
             DEVICE_CAPABILITIES caps;
             // Zeroing leaves Version at 0, which is the fault. Size is filled in and Address and
             // UINumber are set to -1, the value for unknown, so the rest of the structure is
             // prepared as a sender should prepare it.
             std::memset(&caps, 0, sizeof caps);
             caps.Size = sizeof caps;
             caps.Address = ULONG(-1);
             caps.UINumber = ULONG(-1);
             SendOwn(s, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_NOT_SUPPORTED,
                     [&caps](PIO_STACK_LOCATION sl) {
                         // The pointer refers to a local of the row, which stays valid because
                         // SendOwn returns only after the request has completed.
                         sl->Parameters.DeviceCapabilities.Capabilities = &caps;
                     });
         },
     .cites = "I/O error 0x233"},
    {.name = "RegistersAnInterfaceOnItsOwnDevice",
     .rule = Rule::NotAPdo,
     .run =
         [](TestStack& s) {
             static const GUID kInterface = {
                 0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};
             UNICODE_STRING name{};
             // An interface is registered on a physical device object, and the top device is one
             // attached above it. The call is expected to be refused as well as reported.
             EXPECT_EQ(IoRegisterDeviceInterface(s.top->device, &kInterface, nullptr, &name),
                       STATUS_INVALID_DEVICE_REQUEST);
         },
     .cites = "I/O error 0x24D"},
    {.name = "PassesPowerWithIoCallDriverBeforeVista",
     .rule = Rule::PowerIrpWithoutPoCallDriver,
     .run =
         [](TestStack& s) {
             s.bottom->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 PoStartNextPowerIrp(irp);
                 return Finish(irp, STATUS_SUCCESS);
             };
             s.top->dispatch = [&s](PDEVICE_OBJECT, PIRP irp) {
                 // Both devices call PoStartNextPowerIrp, while the request is still theirs, so
                 // the missing-call rule stays quiet. What remains is PassDown, which sends the
                 // power request with IoCallDriver.
                 PoStartNextPowerIrp(irp);
                 return PassDown(s, irp);
             };
             EXPECT_EQ(SendSystemSetPower(s), STATUS_SUCCESS);
         },
     .cites = "PoCallDriver",
     .ntddiVersion = NTDDI_WINXP},
    {.name = "LetsAPowerRequestGoWithoutStartNextBeforeVista",
     .rule = Rule::StartNextPowerIrpMissing,
     .run =
         [](TestStack& s) {
             s.bottom->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 PoStartNextPowerIrp(irp);
                 return Finish(irp, STATUS_SUCCESS);
             };
             // The reverse of the row before: PoCallDriver is used as it should be and the bottom
             // calls PoStartNextPowerIrp, but the top lets the request go without calling it.
             s.top->dispatch = [&s](PDEVICE_OBJECT, PIRP irp) {
                 IoSkipCurrentIrpStackLocation(irp);
                 return PoCallDriver(s.bottom->device, irp);
             };
             EXPECT_EQ(SendSystemSetPower(s), STATUS_SUCCESS);
         },
     .cites = "PoStartNextPowerIrp",
     .ntddiVersion = NTDDI_WINXP},
    {.name = "StartsTheNextPowerRequestAfterCompletingIt",
     .rule = Rule::StartNextPowerIrpCompleted,
     .run =
         [](TestStack& s) {
             PIRP seen = nullptr;
             s.top->dispatch = [&seen](PDEVICE_OBJECT, PIRP irp) {
                 // Keeps the address past the life of the request. SendAsSystem has freed it by
                 // the time it returns, so the pointer below is passed on as a stale value.
                 seen = irp;
                 return Finish(irp, STATUS_UNSUCCESSFUL);
             };
             (void)SendAsSystem(s, IRP_MJ_POWER, IRP_MN_QUERY_POWER, [](PIO_STACK_LOCATION sl) {
                 sl->Parameters.Power.Type = DevicePowerState;
             });
             DeviceContext context(s.top->device);
             PoStartNextPowerIrp(seen);  // completed and freed
         },
     .cites = "not allocated"},
    {.name = "AsksForItsSetPowerRequest",
     .rule = Rule::PowerIrpPointerKept,
     .run =
         [](TestStack& s) {
             // Static because the completion function must convert to a plain function pointer and
             // so cannot capture. It is initialised again on every run, since a static keeps its
             // state between runs.
             static KEVENT done;
             KeInitializeEvent(&done, NotificationEvent, FALSE);
             // Failing a device set-power request is allowed, unlike a system one, so this adds no
             // second breach.
             s.top->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 return Finish(irp, STATUS_UNSUCCESSFUL);
             };
             DeviceContext context(s.top->device);
             POWER_STATE d0;
             d0.DeviceState = PowerDeviceD0;
             // A non-null start value makes the later check meaningful: finding nullptr proves
             // that the routine wrote to the variable and did not just leave it alone. For a
             // set-power request no pointer is handed out.
             PIRP irp = reinterpret_cast<PIRP>(1);
             EXPECT_EQ(PoRequestPowerIrp(
                           s.bottom->device, IRP_MN_SET_POWER, d0,
                           [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID, PIO_STATUS_BLOCK) {
                               KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
                           },
                           nullptr, &irp),
                       STATUS_PENDING);
             EXPECT_EQ(irp, nullptr);
             (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
         },
     .cites = "PoRequestPowerIrp"},
    // Requests.
    {.name = "SetsACancelRoutineOnWhatTheLowerDriverHolds",
     .rule = Rule::CancelRoutineWhileLowerOwns,
     .run =
         [](TestStack& s) {
             static PIRP held;
             // The lambda reads `held` without a capture, so it is static and must be cleared for
             // each run.
             held = nullptr;
             s.bottom->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 IoMarkIrpPending(irp);
                 held = irp;
                 return STATUS_PENDING;
             };
             s.top->dispatch = [&s](PDEVICE_OBJECT, PIRP irp) {
                 IoCopyCurrentIrpStackLocationToNext(irp);
                 NTSTATUS status = IoCallDriver(s.bottom->device, irp);
                 // The bottom holds it now: a routine set here would replace the bottom's.
                 (void)IoSetCancelRoutine(irp, CancelNothing);
                 (void)IoSetCancelRoutine(irp, nullptr);
                 return status;
             };
             Ioctl request(s.top->device);
             (void)request.Send();
             {
                 // The bottom device holds the pending request, so it is completed in that
                 // device's context. This has to happen before Wait, which would otherwise have
                 // nothing to wait for.
                 DeviceContext context(s.bottom->device);
                 Finish(held, STATUS_SUCCESS);
             }
             (void)request.Wait();
         },
     .cites = "I/O error 0x229"},
    {.name = "CopiesTheStackLocationByHand",
     .rule = Rule::StackLocationCopiedByHand,
     .run =
         [](TestStack& s) {
             s.bottom->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 return Finish(irp, STATUS_SUCCESS);
             };
             // The originator's routine is stored in the top's location, and the raw copy puts it
             // in the bottom's as well. IoCopyCurrentIrpStackLocationToNext leaves the completion
             // routine out, which is what makes it the right way to copy.
             s.top->dispatch = [&s](PDEVICE_OBJECT, PIRP irp) {
                 // The whole location, the originator's completion routine with it.
                 std::memcpy(IoGetNextIrpStackLocation(irp), IoGetCurrentIrpStackLocation(irp),
                             sizeof(IO_STACK_LOCATION));
                 return IoCallDriver(s.bottom->device, irp);
             };
             // The originator's routine now runs twice: it lets the first run go on and keeps
             // the request at the second.
             static int runs;
             runs = 0;
             PIRP irp = IoAllocateIrp(s.top->device->StackSize, FALSE);
             IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
             IoSetCompletionRoutine(
                 irp,
                 [](PDEVICE_OBJECT, PIRP, PVOID) {
                     return ++runs == 1 ? STATUS_SUCCESS : STATUS_MORE_PROCESSING_REQUIRED;
                 },
                 nullptr, TRUE, TRUE, TRUE);
             (void)IoCallDriver(s.top->device, irp);
             // Completion walks up from the bottom's location to the top's: the first call makes
             // `runs` 1 and returns STATUS_SUCCESS, the second makes it 2 and stops. The bottom
             // completes at once, so no wait is needed, and the request may be freed only after
             // that second stop.
             EXPECT_EQ(runs, 2);
             IoFreeIrp(irp);
         },
     .cites = "I/O error 0x207"},
    {.name = "OverstatesTheInformationOfItsOwnRequest",
     .rule = Rule::InformationExceedsBuffer,
     .run =
         [](TestStack& s) {
             s.bottom->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 irp->IoStatus.Status = STATUS_SUCCESS;
                 // Claims 16 bytes against the 4-byte output buffer the request is built with
                 // below. The row depends on this number being larger than that buffer.
                 irp->IoStatus.Information = 16;
                 IoCompleteRequest(irp, IO_NO_INCREMENT);
                 return STATUS_SUCCESS;
             };
             DeviceContext context(s.top->device);
             UCHAR out[4] = {};
             KEVENT done;
             KeInitializeEvent(&done, NotificationEvent, FALSE);
             IO_STATUS_BLOCK iosb{};
             // A request built this way belongs to the I/O manager, which frees it on completion,
             // so there is no IoFreeIrp here. `out`, `done` and `iosb` must outlive it, which the
             // wait ensures.
             PIRP irp = IoBuildDeviceIoControlRequest(kBuffered, s.bottom->device, nullptr, 0, out,
                                                      sizeof out, TRUE, &done, &iosb);
             (void)IoCallDriver(s.bottom->device, irp);
             (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
         },
     .cites = "I/O error 0x312"},
    {.name = "ReturnsPendingForARequestWhoseEventIsSignalled",
     .rule = Rule::PendingWithSignalledEvent,
     .run =
         [](TestStack& s) {
             static PIRP held;
             held = nullptr;
             s.bottom->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
                 IoMarkIrpPending(irp);
                 held = irp;
                 return STATUS_PENDING;
             };
             DeviceContext context(s.top->device);
             KEVENT done;
             KeInitializeEvent(&done, NotificationEvent, TRUE);  // signalled already
             IO_STATUS_BLOCK iosb{};
             PIRP irp = IoBuildDeviceIoControlRequest(kBuffered, s.bottom->device, nullptr, 0,
                                                      nullptr, 0, TRUE, &done, &iosb);
             // With the event already signalled, a sender that waits on it after STATUS_PENDING
             // would carry on before the request is done and read an unfinished status block.
             EXPECT_EQ(IoCallDriver(s.bottom->device, irp), STATUS_PENDING);
             // The bottom's context is opened inside the top's for the completion. The request is
             // finished here while `done` and `iosb` are still in scope, because completing it
             // writes to both.
             DeviceContext bottom(s.bottom->device);
             Finish(held, STATUS_SUCCESS);
         },
     .cites = "I/O error 0x307"},
};

// Memory descriptor lists: `body` gets an MDL for a small buffer, allocated in the top
// device's routine; whatever state it leaves it in is undone before it is freed.
void WithMdl(TestStack& s, const std::function<void(PMDL)>& body) {
    DeviceContext context(s.top->device);
    static UCHAR buffer[64];
    PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    body(mdl);
    // Only the flags are reset; nothing is unlocked or unmapped. Otherwise a row that leaves the
    // list locked and mapped would meet the still-mapped rule in IoFreeMdl on top of its own. The
    // complement is an int, hence the cast to the field's type.
    mdl->MdlFlags &= static_cast<CSHORT>(
        ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL));
    IoFreeMdl(mdl);
}

// Locking must come first, since only locked pages may be mapped this way. The FALSE argument asks
// for a null result instead of a bug check on failure, which keeps the rule about that argument
// out of the rows that use this helper.
void LockedAndMapped(PMDL mdl) {
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    (void)MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE,
                                       NormalPagePriority);
}

const FaultyDriver kMdlFaultyDrivers[] = {
    {.name = "LocksAnMdlBuiltForNonPagedPool",
     .rule = Rule::MdlWrongFlags,
     .run =
         [](TestStack& s) {
             WithMdl(s, [](PMDL mdl) {
                 // This call marks the list as describing nonpaged memory, which is always
                 // resident. Locking, unlocking or mapping it afterwards is therefore wrong, and
                 // this row and the next two try one of these each.
                 MmBuildMdlForNonPagedPool(mdl);
                 MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
             });
         },
     .cites = "parameter 0xB0"},
    {.name = "UnlocksAnMdlBuiltForNonPagedPool",
     .rule = Rule::MdlWrongFlags,
     .run =
         [](TestStack& s) {
             WithMdl(s, [](PMDL mdl) {
                 MmBuildMdlForNonPagedPool(mdl);
                 MmUnlockPages(mdl);
             });
         },
     .cites = "parameter 0x7D"},
    {.name = "MapsAnMdlBuiltForNonPagedPool",
     .rule = Rule::MdlWrongFlags,
     .run =
         [](TestStack& s) {
             WithMdl(s, [](PMDL mdl) {
                 MmBuildMdlForNonPagedPool(mdl);
                 // Nonpaged memory already has a system address, so the mapping is expected to
                 // give back the address the list describes.
                 EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE,
                                                        NormalPagePriority),
                           MmGetMdlVirtualAddress(mdl));
             });
         },
     .cites = "parameter 0xB2"},
    {.name = "MapsAnMdlASecondTime",
     .rule = Rule::MdlWrongFlags,
     .run =
         [](TestStack& s) {
             WithMdl(s, [](PMDL mdl) {
                 LockedAndMapped(mdl);
                 (void)MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE,
                                                    NormalPagePriority);
             });
         },
     .cites = "parameter 0xB2"},
    {.name = "MapsForUserModeAtDispatch",
     .rule = Rule::IrqlTooHigh,
     .run =
         [](TestStack& s) {
             WithMdl(s, [](PMDL mdl) {
                 // The pages are locked before the level is raised, so that the user-mode mapping
                 // is the one call made too high. The level is lowered again before WithMdl frees
                 // the list.
                 MmProbeAndLockPages(mdl, UserMode, IoReadAccess);
                 KIRQL old;
                 KeRaiseIrql(DISPATCH_LEVEL, &old);
                 (void)MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE,
                                                    NormalPagePriority);
                 KeLowerIrql(old);
             });
         },
     .cites = "parameter 0x77"},
    {.name = "UnmapsAboveDispatch",
     .rule = Rule::IrqlTooHigh,
     .run =
         [](TestStack& s) {
             WithMdl(s, [](PMDL mdl) {
                 LockedAndMapped(mdl);
                 KIRQL old;
                 // Unmapping is allowed up to DISPATCH_LEVEL, so this row has to go above it;
                 // locking and mapping are done beforehand at the original level.
                 KeRaiseIrql(HIGH_LEVEL, &old);
                 MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
                 KeLowerIrql(old);
             });
         },
     .cites = "parameter 0x79"},
    {.name = "FreesAnMdlStillMapped",
     .rule = Rule::MdlWrongFlags,
     .run =
         [](TestStack& s) {
             // Does not use WithMdl, because that helper clears the mapped flag before freeing and
             // the breach would vanish. The list is freed here with its flags as mapping left
             // them.
             DeviceContext context(s.top->device);
             static UCHAR buffer[64];
             PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
             ASSERT_NE(mdl, nullptr);
             LockedAndMapped(mdl);
             IoFreeMdl(mdl);
         },
     .cites = "parameter 0xB8"},
    {.name = "MapsWithBugCheckOnFailure",
     .rule = Rule::MdlBugCheckOnFailure,
     .run =
         [](TestStack& s) {
             WithMdl(s, [](PMDL mdl) {
                 MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
                 (void)MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, TRUE,
                                                    NormalPagePriority);
             });
         },
     .cites = "parameter 0x82"},
};

// The kernel version has to be known when EmuTest is constructed, so it is taken from the row in
// the initialiser. GetParam can be used there because GoogleTest sets the parameter before it
// creates the test object.
class PnpPowerFaultyDrivers : public EmuTest, public ::testing::WithParamInterface<FaultyDriver> {
 protected:
    PnpPowerFaultyDrivers() : EmuTest(KernelConfig{.ntddiVersion = GetParam().ntddiVersion}) {}
};

TEST_P(PnpPowerFaultyDrivers, TriggerTheirOwnRuleOnly) {
    ExpectItsOwnRuleOnly(GetParam());
}

// The two tables share one test body and differ in prefix, so a row can be selected by table and
// name, for example Table/PnpPowerFaultyDrivers.TriggerTheirOwnRuleOnly/FailsACancelRemove.
INSTANTIATE_TEST_SUITE_P(Table, PnpPowerFaultyDrivers, ::testing::ValuesIn(kFaultyDrivers),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Mdls, PnpPowerFaultyDrivers, ::testing::ValuesIn(kMdlFaultyDrivers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emu::testing

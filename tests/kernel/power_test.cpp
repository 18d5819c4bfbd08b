// The power manager as a function driver meets it: a system set-power request held with
// STATUS_MORE_PROCESSING_REQUIRED and completed from the completion function of the device
// request it asked for, the level power completions run at, and one device set-power request
// at a time per physical device object.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "emu_fixture.hpp"
#include "test_devices.hpp"

namespace emu::testing {
namespace {

NTSTATUS Finish(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// What the small power policy driver below saw.
struct PolicySeen {
    KIRQL systemDoneIrql = 0xFF;
    KIRQL deviceDoneIrql = 0xFF;
    KIRQL requestDoneIrql = 0xFF;
    NTSTATUS deviceStatus = -1;
};

// A function driver that owns its device's power policy the way the reader's driver does: a
// system set-power request goes down with a routine that asks for the matching device
// request and keeps the system request; the device request's completion function completes
// it. Power-down is announced before the request goes down (at PASSIVE_LEVEL), power-up in
// the completion routine (allowed at DISPATCH_LEVEL).
class PolicyDriver {
 public:
    PolicyDriver(TestStack& stack, PolicySeen& seen) : stack_(stack), seen_(seen) {
        stack.top->dispatch = [this](PDEVICE_OBJECT device, PIRP irp) {
            return Power(device, irp);
        };
    }

 private:
    struct Request {
        PolicyDriver* driver;
        PIRP systemIrp;
    };

    NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        if (sl->Parameters.Power.Type == SystemPowerState) {
            IoSetCompletionRoutine(irp, SystemPowerDone, this, TRUE, TRUE, TRUE);
        } else {
            if (sl->Parameters.Power.State.DeviceState != PowerDeviceD0)
                (void)PoSetPowerState(device, DevicePowerState, sl->Parameters.Power.State);
            IoSetCompletionRoutine(irp, DevicePowerDone, this, TRUE, TRUE, TRUE);
        }
        (void)PoCallDriver(stack_.bottom->device, irp);
        return STATUS_PENDING;
    }

    static NTSTATUS SystemPowerDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto* self = static_cast<PolicyDriver*>(context);
        self->seen_.systemDoneIrql = KeGetCurrentIrql();
        if (!NT_SUCCESS(irp->IoStatus.Status)) {
            PoStartNextPowerIrp(irp);
            return STATUS_SUCCESS;
        }
        const bool working =
            IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState ==
            PowerSystemWorking;
        POWER_STATE state;
        state.DeviceState = working ? PowerDeviceD0 : PowerDeviceD3;
        auto* request = new Request{self, irp};
        NTSTATUS status = PoRequestPowerIrp(self->stack_.bottom->device, IRP_MN_SET_POWER, state,
                                            DevicePowerRequestDone, request, nullptr);
        if (!NT_SUCCESS(status)) {
            delete request;
            PoStartNextPowerIrp(irp);
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    static VOID DevicePowerRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                                       PIO_STATUS_BLOCK status) {
        auto* request = static_cast<Request*>(context);
        request->driver->seen_.requestDoneIrql = KeGetCurrentIrql();
        request->driver->seen_.deviceStatus = status->Status;
        PIRP systemIrp = request->systemIrp;
        delete request;
        // No driver fails a system set-power request, whatever its device request did.
        systemIrp->IoStatus.Status = STATUS_SUCCESS;
        systemIrp->IoStatus.Information = 0;
        PoStartNextPowerIrp(systemIrp);
        IoCompleteRequest(systemIrp, IO_NO_INCREMENT);
    }

    static NTSTATUS DevicePowerDone(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
        auto* self = static_cast<PolicyDriver*>(context);
        self->seen_.deviceDoneIrql = KeGetCurrentIrql();
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
        if (NT_SUCCESS(irp->IoStatus.Status) &&
            sl->Parameters.Power.State.DeviceState == PowerDeviceD0)
            (void)PoSetPowerState(device, DevicePowerState, sl->Parameters.Power.State);
        PoStartNextPowerIrp(irp);
        return STATUS_SUCCESS;
    }

    TestStack& stack_;
    PolicySeen& seen_;
};

// The bus under the driver completes power requests on the emulation's timer thread at
// PASSIVE_LEVEL, as a lower driver may; device requests with `deviceStatus`.
class PowerBus {
 public:
    explicit PowerBus(TestStack& stack) {
        stack.bottom->dispatch = [this](PDEVICE_OBJECT device, PIRP irp) {
            PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
            const NTSTATUS status = sl->Parameters.Power.Type == DevicePowerState
                                        ? deviceStatus.load()
                                        : STATUS_SUCCESS;
            PoStartNextPowerIrp(irp);
            IoMarkIrpPending(irp);
            ScheduleAfterMs(
                0,
                [device, irp, status] {
                    DeviceContext context(device);
                    Finish(irp, status);
                },
                "bus completion");
            return STATUS_PENDING;
        };
    }

    std::atomic<NTSTATUS> deviceStatus{STATUS_SUCCESS};
};

// Sends a system set-power request to the top of the stack as the power manager does and
// waits for its completion; returns its final status.
NTSTATUS SendSystemPower(TestStack& stack, SYSTEM_POWER_STATE state) {
    struct Done {
        KEVENT event;
        NTSTATUS status = -1;
    } done;
    KeInitializeEvent(&done.event, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(stack.top->device->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_POWER;
    sl->MinorFunction = IRP_MN_SET_POWER;
    sl->Parameters.Power.Type = SystemPowerState;
    sl->Parameters.Power.State.SystemState = state;
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP irp, PVOID context) {
            auto* d = static_cast<Done*>(context);
            d->status = irp->IoStatus.Status;
            KeSetEvent(&d->event, IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    (void)IoCallDriver(stack.top->device, irp);
    LARGE_INTEGER limit = RelativeMs(1000);
    NTSTATUS waited = KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, &limit);
    if (waited != STATUS_SUCCESS) return waited;  // never completed: the request stays
    IoFreeIrp(irp);
    return done.status;
}

class PowerTest : public EmuTest {};

TEST_F(PowerTest, SystemRequestCompletesFromTheDeviceRequestsCompletionFunction) {
    TestStack stack(2);
    PolicySeen seen;
    PolicyDriver driver(stack, seen);
    PowerBus bus(stack);
    EXPECT_EQ(SendSystemPower(stack, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(RecordedDevicePowerState(stack.top->device), PowerDeviceD3);
    EXPECT_EQ(SendSystemPower(stack, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(RecordedDevicePowerState(stack.top->device), PowerDeviceD0);
    // A device request that fails below reaches the completion function; the system request
    // still succeeds, as no driver may fail it.
    bus.deviceStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(SendSystemPower(stack, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(seen.deviceStatus, STATUS_UNSUCCESSFUL);
}

// Power completions run at DISPATCH_LEVEL by default even when the bus completes at
// PASSIVE_LEVEL, so that a wait there shows; the setting can be turned off.
struct LevelCase {
    const char* name;
    bool atDispatch;
    KIRQL expected;
};

// Printed by name, so that the test listing is the same in every build.
void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << c.name;
}

class PowerCompletionLevels : public EmuTest, public ::testing::WithParamInterface<LevelCase> {
 protected:
    PowerCompletionLevels() : EmuTest(Config(GetParam())) {}
    static KernelConfig Config(const LevelCase& c) {
        KernelConfig config;
        config.powerCompletionsAtDispatch = c.atDispatch;
        return config;
    }
};

TEST_P(PowerCompletionLevels, RunAtTheConfiguredLevel) {
    TestStack stack(2);
    PolicySeen seen;
    PolicyDriver driver(stack, seen);
    PowerBus bus(stack);
    EXPECT_EQ(SendSystemPower(stack, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(seen.systemDoneIrql, GetParam().expected);
    EXPECT_EQ(seen.deviceDoneIrql, GetParam().expected);
    EXPECT_EQ(seen.requestDoneIrql, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, PowerCompletionLevels,
    ::testing::Values(
        LevelCase{.name = "DefaultDispatch", .atDispatch = true, .expected = DISPATCH_LEVEL},
        LevelCase{.name = "CallerLevel", .atDispatch = false, .expected = PASSIVE_LEVEL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PowerTest, WaitInAPowerCompletionRoutineIsABreach) {
    TestStack stack(2);
    PowerBus bus(stack);
    stack.top->dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP irp, PVOID) {
                LARGE_INTEGER limit = RelativeMs(1000);
                KEVENT never;
                KeInitializeEvent(&never, NotificationEvent, TRUE);
                (void)KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &limit);
                if (irp->PendingReturned) IoMarkIrpPending(irp);
                return STATUS_SUCCESS;
            },
            nullptr, TRUE, TRUE, TRUE);
        return PoCallDriver(stack.bottom->device, irp);
    };
    EXPECT_EQ(SendSystemPower(stack, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(BreachRules(), std::vector<Rule>{Rule::WaitAtDispatch});
    verifier::Clear();
}

// One device set-power request at a time per physical device object: the next is sent when
// the active one has completed, and before Vista only once PoStartNextPowerIrp was called for
// it as well.
struct TurnCase {
    const char* name;
    ULONG version;
    bool startNext;  // the driver and the bus call PoStartNextPowerIrp for the first
    bool nextSentAtCompletion;
};

// Printed by name, so that the test listing is the same in every build.
void PrintTo(const TurnCase& c, std::ostream* os) {
    *os << c.name;
}

class PowerTurns : public EmuTest, public ::testing::WithParamInterface<TurnCase> {
 protected:
    PowerTurns() : EmuTest(Config(GetParam())) {}
    static KernelConfig Config(const TurnCase& c) {
        KernelConfig config;
        config.ntddiVersion = c.version;
        return config;
    }
};

TEST_P(PowerTurns, NextDeviceRequestWaitsForTheActiveOne) {
    const TurnCase& c = GetParam();
    TestStack stack(2);
    std::vector<PIRP> arrived;
    KEVENT arrival;
    KeInitializeEvent(&arrival, SynchronizationEvent, FALSE);
    // The row is about the first request only: the second is let go as it should be.
    int passed = 0;
    stack.top->dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        if (c.startNext || passed++ > 0) PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(stack.bottom->device, irp);
    };
    stack.bottom->dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        arrived.push_back(irp);
        KeSetEvent(&arrival, IO_NO_INCREMENT, FALSE);
        return STATUS_PENDING;
    };
    struct Done {
        int calls = 0;
        KEVENT event;
    } done;
    KeInitializeEvent(&done.event, NotificationEvent, FALSE);
    auto onDone = [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
        auto* d = static_cast<Done*>(context);
        if (++d->calls == 2) KeSetEvent(&d->event, IO_NO_INCREMENT, FALSE);
    };
    POWER_STATE d3, d0;
    d3.DeviceState = PowerDeviceD3;
    d0.DeviceState = PowerDeviceD0;
    PDEVICE_OBJECT pdo = stack.bottom->device;
    ASSERT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d3, onDone, &done, nullptr), STATUS_PENDING);
    ASSERT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, d0, onDone, &done, nullptr), STATUS_PENDING);
    LARGE_INTEGER limit = RelativeMs(100);
    ASSERT_EQ(KeWaitForSingleObject(&arrival, Executive, KernelMode, FALSE, &limit),
              STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&arrival, Executive, KernelMode, FALSE, &limit),
              STATUS_TIMEOUT);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(arrived[0])->Parameters.Power.State.DeviceState,
              PowerDeviceD3);

    PIRP first = arrived[0];
    {
        DeviceContext context(pdo);
        if (c.startNext) PoStartNextPowerIrp(first);
        Finish(first, STATUS_SUCCESS);
    }
    NTSTATUS second = KeWaitForSingleObject(&arrival, Executive, KernelMode, FALSE, &limit);
    EXPECT_EQ(second == STATUS_SUCCESS, c.nextSentAtCompletion);
    if (second != STATUS_SUCCESS) {
        // Late: the request is completed and freed, which the verifier reports; the turn is
        // released all the same, so that the stack does not hang.
        PoStartNextPowerIrp(first);
        EXPECT_EQ(BreachRules(), (std::vector<Rule>{Rule::StartNextPowerIrpMissing,
                                                    Rule::StartNextPowerIrpCompleted}))
            << verifier::Describe();
        verifier::Clear();
        ASSERT_EQ(KeWaitForSingleObject(&arrival, Executive, KernelMode, FALSE, &limit),
                  STATUS_SUCCESS);
    }
    ASSERT_EQ(arrived.size(), 2u);
    {
        DeviceContext context(pdo);
        PoStartNextPowerIrp(arrived[1]);
        Finish(arrived[1], STATUS_SUCCESS);
    }
    EXPECT_EQ(KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, &limit),
              STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Versions, PowerTurns,
                         ::testing::Values(TurnCase{.name = "VistaOnCompletion",
                                                    .version = NTDDI_WIN10,
                                                    .startNext = false,
                                                    .nextSentAtCompletion = true},
                                           TurnCase{.name = "XpWithoutStartNext",
                                                    .version = NTDDI_WINXP,
                                                    .startNext = false,
                                                    .nextSentAtCompletion = false},
                                           TurnCase{.name = "XpWithStartNext",
                                                    .version = NTDDI_WINXP,
                                                    .startNext = true,
                                                    .nextSentAtCompletion = true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace emu::testing

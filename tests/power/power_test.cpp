// System sleep and wake through the machine: the system request, the device request the driver
// asks for, the card state saved and found again, the tracking request and the standing read.
#include <atomic>
#include <cstring>
#include <string>
#include "common/link_state.hpp"

#include "power/power_fixture.hpp"

namespace powertest {
namespace {

// What happens to the slot while the system sleeps.
enum class Slot { Unchanged, CardRemoved, CardInserted };

struct WakeCase {
    const char* name;
    bool cardBefore = false;
    bool specificBefore = false;  // the card was reset and its protocol set before the sleep
    Slot duringSleep = Slot::Unchanged;
    ULONG stateAfter = SCARD_UNKNOWN;
    bool trackingEnds = false;  // the tracking request from before the sleep completes on wake
};

void PrintTo(const WakeCase& c, std::ostream* os) {
    *os << c.name;
}

class Wake : public PowerTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(Wake, FindsTheCardAsItIsAndTellsTheTrackingRequest) {
    const WakeCase& c = GetParam();
    Start(c.cardBefore);
    if (c.specificBefore) MakeSpecific();
    auto tracking = Track(c.cardBefore);
    ASSERT_TRUE(ReadPosted());

    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(DevExt()->CurrentPowerState, ULONG{PowerDeviceD3});
    EXPECT_EQ(emu::RecordedDevicePowerState(Fdo()), PowerDeviceD3);
    EXPECT_EQ(Firmware().Power(), sim::DevicePower::D3);
    EXPECT_FALSE(ReadPosted());
    EXPECT_FALSE(tracking->Done());
    EXPECT_TRUE(Holds().empty());

    if (c.duringSleep == Slot::CardRemoved) reader_->RemoveCard();
    if (c.duringSleep == Slot::CardInserted) {
        reader_->InsertCard(std::make_shared<sim::IsoCard>());
    }
    machine_->AdvanceMs(5000);
    Firmware().ClearReceived();
    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);

    EXPECT_EQ(StatusQueries(), 1u);
    EXPECT_EQ(DevExt()->CurrentPowerState, ULONG{PowerDeviceD0});
    EXPECT_EQ(emu::RecordedDevicePowerState(Fdo()), PowerDeviceD0);
    EXPECT_EQ(State(), c.stateAfter);
    EXPECT_EQ(linkstate::Now(Smartcard()).CardPresent, c.stateAfter == SCARD_PRESENT);
    EXPECT_EQ(tracking->Done(), c.trackingEnds);
    // The standing read is posted again only while the tracking request still waits on it.
    EXPECT_EQ(ReadPosted(), !c.trackingEnds);
    EXPECT_TRUE(Holds().empty());
    if (c.trackingEnds) {
        EXPECT_EQ(tracking->Wait()->status, STATUS_SUCCESS);
        tracking = Track(c.stateAfter == SCARD_PRESENT);
    }

    // Card events reach the driver again: the next change ends the waiting tracking request.
    if (c.stateAfter == SCARD_PRESENT) {
        reader_->RemoveCard();
    } else {
        reader_->InsertCard(std::make_shared<sim::IsoCard>());
    }
    const auto ended = tracking->Wait(1000);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->status, STATUS_SUCCESS);
    EXPECT_EQ(State(), c.stateAfter == SCARD_PRESENT ? ULONG{SCARD_ABSENT} : ULONG{SCARD_PRESENT});
}

INSTANTIATE_TEST_SUITE_P(Slots, Wake,
                         ::testing::Values(WakeCase{.name = "CardPresentThroughout",
                                                    .cardBefore = true,
                                                    .stateAfter = SCARD_PRESENT,
                                                    .trackingEnds = true},
                                           WakeCase{.name = "CardAbsentThroughout",
                                                    .cardBefore = false,
                                                    .stateAfter = SCARD_ABSENT,
                                                    .trackingEnds = false},
                                           WakeCase{.name = "CardRemovedDuringSleep",
                                                    .cardBefore = true,
                                                    .duringSleep = Slot::CardRemoved,
                                                    .stateAfter = SCARD_ABSENT,
                                                    .trackingEnds = true},
                                           WakeCase{.name = "CardInsertedDuringSleep",
                                                    .cardBefore = false,
                                                    .duringSleep = Slot::CardInserted,
                                                    .stateAfter = SCARD_PRESENT,
                                                    .trackingEnds = true},
                                           WakeCase{.name = "CardSwappedDuringSleep",
                                                    .cardBefore = true,
                                                    .duringSleep = Slot::CardInserted,
                                                    .stateAfter = SCARD_PRESENT,
                                                    .trackingEnds = true},
                                           WakeCase{.name = "CardSpecificBeforeSleep",
                                                    .cardBefore = true,
                                                    .specificBefore = true,
                                                    .stateAfter = SCARD_PRESENT,
                                                    .trackingEnds = true},
                                           WakeCase{
                                               .name = "CardSpecificBeforeSleepRemovedDuringIt",
                                               .cardBefore = true,
                                               .specificBefore = true,
                                               .duringSleep = Slot::CardRemoved,
                                               .stateAfter = SCARD_ABSENT,
                                               .trackingEnds = true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PowerTest, SetPowerForTheCurrentStateStopsTheReadUntilTheNextCommand) {
    Start(true);
    auto tracking = Track(true);
    ASSERT_TRUE(ReadPosted());
    const sim::IoResult d0 =
        sim::SendRequest(reader_->Pdo(), IRP_MJ_POWER, IRP_MN_SET_POWER, STATUS_NOT_SUPPORTED,
                         [](PIO_STACK_LOCATION location) {
                             location->Parameters.Power.Type = DevicePowerState;
                             location->Parameters.Power.State.DeviceState = PowerDeviceD0;
                         });
    EXPECT_EQ(d0.status, STATUS_SUCCESS);
    EXPECT_EQ(Reader()->SavedCardState, ULONG{SCARD_PRESENT});
    EXPECT_EQ(DevExt()->CurrentPowerState, ULONG{PowerDeviceD0});
    EXPECT_EQ(emu::RecordedDevicePowerState(Fdo()), PowerDeviceD0);
    EXPECT_FALSE(ReadPosted());
    EXPECT_FALSE(tracking->Done());
    EXPECT_TRUE(Holds().empty());

    // The next command exchange posts the standing read again and gets its reply through it.
    MakeSpecific();
    EXPECT_EQ(SelectMasterFile(), (Bytes{0x90, 0x00}));
    EXPECT_TRUE(ReadPosted());
}

// A system set-power request for a state the capabilities' table has no entry for: refused
// with STATUS_INVALID_PARAMETER before any device request is asked for; the device stays in
// D0, working, and no remove-lock hold is left behind.
TEST_F(PowerTest, SystemStateOutsideTheTableIsRefused) {
    Start(true);
    for (const ULONG state : {ULONG{PowerSystemMaximum}, ULONG{12}, ULONG{0x10000000}}) {
        SCOPED_TRACE(testing::Message() << "system state " << state);
        // Written as the 32 bits a caller sends: no SYSTEM_POWER_STATE holds these values.
        const sim::IoResult r = sim::SendRequest(
            reader_->Pdo(), IRP_MJ_POWER, IRP_MN_SET_POWER, STATUS_NOT_SUPPORTED,
            [state](PIO_STACK_LOCATION location) {
                location->Parameters.Power.SystemContext = 0;
                location->Parameters.Power.Type = SystemPowerState;
                std::memcpy(&location->Parameters.Power.State, &state, sizeof(state));
                location->Parameters.Power.ShutdownType = PowerActionSleep;
            });
        EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(DevExt()->CurrentPowerState, ULONG{PowerDeviceD0});
        EXPECT_EQ(Firmware().Power(), sim::DevicePower::D0);
        EXPECT_TRUE(Holds().empty());
    }
    MakeSpecific();
    EXPECT_EQ(SelectMasterFile(), (Bytes{0x90, 0x00}));
}

TEST_F(PowerTest, SleepWithoutAStandingReadDoesNotWait) {
    Start(true);
    ASSERT_FALSE(ReadPosted());
    const emu::Ticks before = machine_->Now();
    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    EXPECT_LT(machine_->Now() - before, 100 * emu::kTicksPerMs);
    EXPECT_EQ(DevExt()->CurrentPowerState, ULONG{PowerDeviceD3});
    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    EXPECT_EQ(State(), ULONG{SCARD_PRESENT});
}

TEST_F(PowerTest, HibernateAndWake) {
    Start(false);
    auto tracking = Track(false);
    ASSERT_EQ(machine_->Hibernate(), STATUS_SUCCESS);
    EXPECT_EQ(DevExt()->CurrentPowerState, ULONG{PowerDeviceD3});
    reader_->InsertCard(std::make_shared<sim::IsoCard>());
    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    ASSERT_TRUE(tracking->Done());
    EXPECT_EQ(State(), ULONG{SCARD_PRESENT});
}

TEST_F(PowerTest, TransmitRightAfterWake) {
    Start(true);
    MakeSpecific();
    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    // The reader powered the card down while it slept and the card state says so: the library
    // refuses the transmit without a word to the reader.
    Firmware().ClearReceived();
    const sim::IoResult refused = Transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00});
    EXPECT_EQ(refused.status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(Firmware().Received().empty());
    // After a reset the card answers again, and each command gets its own reply.
    const sim::IoResult reset = ColdReset();
    ASSERT_EQ(reset.status, STATUS_SUCCESS);
    EXPECT_EQ(reset.output,
              sim::BuildAtr(sim::Protocols::Both, Bytes{'S', 'I', 'M', 'I', 'S', 'O'}));
    ASSERT_EQ(file_->Control(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status,
              STATUS_SUCCESS);
    EXPECT_EQ(SelectMasterFile(), (Bytes{0x90, 0x00}));
    EXPECT_EQ(SelectMasterFile(), (Bytes{0x90, 0x00}));
    EXPECT_TRUE(Holds().empty());
}

// Before Vista the power manager sends a device's next power request only once
// PoStartNextPowerIrp was called for the last one, and the driver passes requests down with
// PoCallDriver: a request that missed the call would stall the next sleep for good.
class PreVistaPowerTest : public PowerTest {
 protected:
    PreVistaPowerTest() : PowerTest(Config()) {}
    static emu::KernelConfig Config() {
        emu::KernelConfig config;
        config.ntddiVersion = NTDDI_WINXP;
        return config;
    }
};

TEST_F(PreVistaPowerTest, SleepAndWakeTwice) {
    Start(true);
    ASSERT_FALSE(DevExt()->IsVistaOrLater);
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        auto tracking = Track(true);
        // Each power request is started on by both drivers of the stack, the bus's and this
        // one: the sleep's query, system and device requests, the wake's system and device.
        const uint64_t started = emu::StartNextPowerIrpCalls();
        ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
        EXPECT_EQ(DevExt()->CurrentPowerState, ULONG{PowerDeviceD3});
        EXPECT_EQ(emu::StartNextPowerIrpCalls() - started, 2u * 3u);
        ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
        EXPECT_EQ(DevExt()->CurrentPowerState, ULONG{PowerDeviceD0});
        EXPECT_EQ(emu::StartNextPowerIrpCalls() - started, 2u * 5u);
        ASSERT_TRUE(tracking->Done());
        EXPECT_EQ(State(), ULONG{SCARD_PRESENT});
        EXPECT_TRUE(Holds().empty());
    }
}

// ---------------------------------------------------------------------------------------------
// The unsound form: waiting in a power completion routine
// ---------------------------------------------------------------------------------------------
// A filter above the driver's device whose completion routine of the power-up request waits
// as the wake-up status query waits for the reader (a limit of a second). The bus completes
// set-power requests at DISPATCH_LEVEL, so the emulation reports the wait.
class WaitingFilter {
 public:
    explicit WaitingFilter(PDEVICE_OBJECT target) {
        driver_ = emu::CreateHostDriver(u"waitingfilter");
        for (auto& slot : driver_->MajorFunction) slot = Forward;
        driver_->MajorFunction[IRP_MJ_POWER] = Power;
        EXPECT_EQ(IoCreateDevice(driver_, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                 FALSE, &device_),
                  STATUS_SUCCESS);
        device_->Flags &= ~DO_DEVICE_INITIALIZING;
        *static_cast<PDEVICE_OBJECT*>(device_->DeviceExtension) =
            IoAttachDeviceToDeviceStack(device_, target);
    }
    ~WaitingFilter() {
        IoDetachDevice(Lower(device_));
        IoDeleteDevice(device_);
        emu::DeleteHostDriver(driver_);
    }

 private:
    static PDEVICE_OBJECT Lower(PDEVICE_OBJECT device) {
        return *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
    }
    static NTSTATUS Forward(PDEVICE_OBJECT device, PIRP irp) {
        IoSkipCurrentIrpStackLocation(irp);
        return IofCallDriver(Lower(device), irp);
    }
    static NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        if (stack->MinorFunction != IRP_MN_SET_POWER ||
            stack->Parameters.Power.Type != DevicePowerState ||
            stack->Parameters.Power.State.DeviceState != PowerDeviceD0) {
            return Forward(device, irp);
        }
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, WaitInCompletion, nullptr, TRUE, TRUE, TRUE);
        return PoCallDriver(Lower(device), irp);
    }
    static NTSTATUS WaitInCompletion(PDEVICE_OBJECT, PIRP irp, PVOID) {
        KEVENT answer;
        KeInitializeEvent(&answer, NotificationEvent, FALSE);
        LARGE_INTEGER limit;
        limit.QuadPart = -10000LL * 1000;
        (void)KeWaitForSingleObject(&answer, Executive, KernelMode, FALSE, &limit);
        if (irp->PendingReturned) IoMarkIrpPending(irp);
        return STATUS_SUCCESS;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(PowerTest, AWaitInThePowerUpCompletionRoutineIsABreach) {
    Start(true);
    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    {
        WaitingFilter filter(Fdo());
        EXPECT_EQ(machine_->Wake(), STATUS_SUCCESS);
        Settle();
    }
    EXPECT_EQ(BreachRules(), std::vector<emu::Rule>{emu::Rule::WaitAtDispatch});
    emu::verifier::Clear();
    // The driver's own wake-up, which waits for the reader from a work item, is not one.
    EXPECT_EQ(State(), ULONG{SCARD_PRESENT});
    EXPECT_EQ(DevExt()->CurrentPowerState, ULONG{PowerDeviceD0});
}

// ---------------------------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------------------------
enum class SleepFault { SystemIrpFails, ContextNotAllocated, DeviceIrpFails };

struct SleepFailureCase {
    const char* name;
    SleepFault fault;
    NTSTATUS status;  // what is armed, and what the sleep returns when the bus fails it
    NTSTATUS slept;   // what the sleep returns: the driver never fails a system request
};

void PrintTo(const SleepFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class SleepFailure : public PowerTest, public ::testing::WithParamInterface<SleepFailureCase> {};

TEST_P(SleepFailure, LeavesTheDeviceWorking) {
    const SleepFailureCase& c = GetParam();
    Start(true);
    switch (c.fault) {
        case SleepFault::SystemIrpFails:
            reader_->port().ArmIrp({.major = emu::usb::IrpFault::Major::Power,
                                    .minorFunction = IRP_MN_SET_POWER,
                                    .powerType = SystemPowerState,
                                    .status = c.status});
            break;
        case SleepFault::ContextNotAllocated:
            emu::faults::FailNth(emu::FaultSite::Pool, 1, BRISVEL_POOL_TAG);
            break;
        case SleepFault::DeviceIrpFails:
            reader_->port().ArmIrp({.major = emu::usb::IrpFault::Major::Power,
                                    .minorFunction = IRP_MN_SET_POWER,
                                    .powerType = DevicePowerState,
                                    .status = c.status});
            break;
    }
    EXPECT_EQ(machine_->Sleep(), c.slept);
    EXPECT_EQ(DevExt()->CurrentPowerState, ULONG{PowerDeviceD0});
    const DEVICE_POWER_STATE recorded = emu::RecordedDevicePowerState(Fdo());
    EXPECT_TRUE(recorded == PowerDeviceD0 || recorded == PowerDeviceUnspecified) << recorded;
    EXPECT_EQ(Firmware().Power(), sim::DevicePower::D0);
    EXPECT_TRUE(Holds().empty());
    // The device still serves commands, and their replies come through the standing read.
    MakeSpecific();
    EXPECT_EQ(SelectMasterFile(), (Bytes{0x90, 0x00}));
    EXPECT_TRUE(ReadPosted());
}

INSTANTIATE_TEST_SUITE_P(Rows, SleepFailure,
                         ::testing::Values(SleepFailureCase{.name = "SystemIrpFailsBelow",
                                                            .fault = SleepFault::SystemIrpFails,
                                                            .status = STATUS_UNSUCCESSFUL,
                                                            .slept = STATUS_UNSUCCESSFUL},
                                           SleepFailureCase{
                                               .name = "ContextCannotBeAllocated",
                                               .fault = SleepFault::ContextNotAllocated,
                                               .status = STATUS_INSUFFICIENT_RESOURCES,
                                               .slept = STATUS_SUCCESS},
                                           SleepFailureCase{.name = "DeviceIrpFailsBelow",
                                                            .fault = SleepFault::DeviceIrpFails,
                                                            .status = STATUS_IO_DEVICE_ERROR,
                                                            .slept = STATUS_SUCCESS}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class WakeFault { DeviceIrpFails, WorkItemNotAllocated, NoAnswer, NotAnEvent, BadValue };

struct WakeFailureCase {
    const char* name;
    WakeFault fault;
    NTSTATUS status;       // what the wake returns: a success, as no driver fails it
    size_t statusQueries;  // CTL_GET_STATUS packets the reader took
};

void PrintTo(const WakeFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class WakeFailure : public PowerTest, public ::testing::WithParamInterface<WakeFailureCase> {};

TEST_P(WakeFailure, LeavesPowerCardAndReadAsTheyWereUntilTheNextWake) {
    const WakeFailureCase& c = GetParam();
    Start(true);
    auto tracking = Track(true);
    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    reader_->RemoveCard();
    Firmware().ClearReceived();
    sim::ReaderFault reply{.code = CTL_GET_STATUS};
    switch (c.fault) {
        case WakeFault::DeviceIrpFails:
            reader_->port().ArmIrp({.major = emu::usb::IrpFault::Major::Power,
                                    .minorFunction = IRP_MN_SET_POWER,
                                    .powerType = DevicePowerState,
                                    .status = STATUS_IO_DEVICE_ERROR});
            break;
        case WakeFault::WorkItemNotAllocated:
            emu::faults::FailNth(emu::FaultSite::WorkItem, 1);
            break;
        case WakeFault::NoAnswer:
            reply.kind = sim::ReaderFault::Kind::Silence;
            Firmware().Arm(reply);
            break;
        case WakeFault::NotAnEvent:
            reply.kind = sim::ReaderFault::Kind::Script;
            reply.packets = {sim::proto::Packet{PKT_REPLY, 1, REPLY_STATUS_SUCCESS}};
            Firmware().Arm(reply);
            break;
        case WakeFault::BadValue:
            reply.kind = sim::ReaderFault::Kind::Script;
            reply.packets = {sim::proto::Packet{PKT_EVENT, EVT_CARD_STATUS, 2}};
            Firmware().Arm(reply);
            break;
    }
    EXPECT_EQ(machine_->Wake(), c.status);
    EXPECT_EQ(StatusQueries(), c.statusQueries);
    EXPECT_EQ(DevExt()->CurrentPowerState, ULONG{PowerDeviceD3});
    EXPECT_EQ(emu::RecordedDevicePowerState(Fdo()), PowerDeviceD3);
    EXPECT_EQ(Smartcard()->ReaderCapabilities.CurrentState, ULONG{SCARD_PRESENT});
    EXPECT_FALSE(tracking->Done());
    EXPECT_FALSE(ReadPosted());
    EXPECT_TRUE(Holds().empty());

    // Nothing of the failure stays behind: the next wake finds the card gone.
    Firmware().DisarmAll();
    reader_->port().DisarmAll();
    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    EXPECT_EQ(DevExt()->CurrentPowerState, ULONG{PowerDeviceD0});
    ASSERT_TRUE(tracking->Done());
    EXPECT_EQ(State(), ULONG{SCARD_ABSENT});
    EXPECT_TRUE(Holds().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, WakeFailure,
                         ::testing::Values(WakeFailureCase{.name = "DeviceIrpFailsBelow",
                                                           .fault = WakeFault::DeviceIrpFails,
                                                           .status = STATUS_SUCCESS,
                                                           .statusQueries = 0},
                                           WakeFailureCase{.name = "WorkItemCannotBeAllocated",
                                                           .fault = WakeFault::WorkItemNotAllocated,
                                                           .status = STATUS_SUCCESS,
                                                           .statusQueries = 0},
                                           WakeFailureCase{.name = "ReaderDoesNotAnswer",
                                                           .fault = WakeFault::NoAnswer,
                                                           .status = STATUS_SUCCESS,
                                                           .statusQueries = 1},
                                           WakeFailureCase{.name = "AnswerIsNotAnEvent",
                                                           .fault = WakeFault::NotAnEvent,
                                                           .status = STATUS_SUCCESS,
                                                           .statusQueries = 1},
                                           WakeFailureCase{.name = "AnswerHasAnUnknownValue",
                                                           .fault = WakeFault::BadValue,
                                                           .status = STATUS_SUCCESS,
                                                           .statusQueries = 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace powertest

namespace powertest {
namespace {

// The standing read's completion is held on the bus thread, so its cancellation does not end:
// the power-down waits two seconds for it and then goes on.
TEST_F(PowerTest, SleepGoesOnWhenTheStandingReadOutlastsItsCancel) {
    Start(true);
    auto tracking = Track(true);
    emu::hooks::Hold completion(
        {.point = emu::hooks::Point::CompletionRoutine, .object = ReadIrp()});
    NTSTATUS slept = STATUS_PENDING;
    emu::Thread sleeper("sleeper", [&] { slept = machine_->Sleep(); });
    ASSERT_TRUE(completion.WaitReached());
    // D3 is announced when the request goes down, after the wait.
    machine_->AdvanceMs(1900);
    EXPECT_EQ(emu::RecordedDevicePowerState(Fdo()), PowerDeviceUnspecified);
    machine_->AdvanceMs(200);
    EXPECT_EQ(emu::RecordedDevicePowerState(Fdo()), PowerDeviceD3);
    // The bus thread is the one that completes the device request too.
    completion.Release();
    sleeper.Join();
    EXPECT_EQ(slept, STATUS_SUCCESS);
    EXPECT_EQ(DevExt()->CurrentPowerState, ULONG{PowerDeviceD3});
    EXPECT_FALSE(ReadPosted());
    EXPECT_TRUE(Holds().empty());
}

// The device is removed while the power-down waits for the standing read's cancel: the
// removal waits for the power requests to give their locks back, a power request that arrives
// meanwhile is refused, and nothing touches the device after it is gone.
TEST_F(PowerTest, RemovalWhileASleepIsUnderWay) {
    Start(true);
    auto tracking = Track(true);
    emu::hooks::Hold cancel({.point = emu::hooks::Point::CancelIrp, .object = ReadIrp()});
    NTSTATUS slept = STATUS_PENDING;
    emu::Thread sleeper("sleeper", [&] { slept = machine_->Sleep(); });
    ASSERT_TRUE(cancel.WaitReached());
    EXPECT_EQ(Holds(), (std::vector<ULONG>{REMOVE_LOCK_TAG_POWER, REMOVE_LOCK_TAG_POWER}));

    file_.reset();
    std::atomic<NTSTATUS> removed{STATUS_PENDING};
    emu::Thread remover("remover", [&] { removed = machine_->SurpriseRemove(*reader_); });
    // Once the removal waits for the holders of the remove lock, a new power request finds
    // the lock refused and is completed with the lock's status.
    NTSTATUS query = STATUS_SUCCESS;
    for (int i = 0; i < 100 && query != STATUS_DELETE_PENDING; ++i) {
        Settle();
        query = machine_->SendSystemPower(*reader_, IRP_MN_QUERY_POWER, PowerSystemSleeping3,
                                          PowerActionSleep);
    }
    EXPECT_EQ(query, STATUS_DELETE_PENDING);
    EXPECT_EQ(removed.load(), STATUS_PENDING);

    cancel.Release();
    sleeper.Join();
    remover.Join();
    EXPECT_EQ(slept, STATUS_SUCCESS);
    EXPECT_EQ(removed.load(), STATUS_SUCCESS);
    EXPECT_EQ(reader_->Top(), nullptr);
}

}  // namespace
}  // namespace powertest

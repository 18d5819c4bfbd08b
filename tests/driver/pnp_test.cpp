// Plug and Play through the machine: start with each answer to the status query, stop and
// restart, the query requests, the capability query, surprise removal and removal, and the
// requests the driver passes down untouched.
#include <cstring>
#include <string>
#include "common/link_state.hpp"

#include "driver_fixture.hpp"
#include "hostile_reader.hpp"
#include "link/link.h"
#include "pinpad/pinpad.h"
#include "sim/packets.hpp"

namespace drivertest {
namespace {

using sim::ReaderFault;
using sim::proto::Packet;

// ---------------------------------------------------------------------------------------------
// Start
// ---------------------------------------------------------------------------------------------
TEST_F(DriverTest, StartPassesDownFirstThenConfiguresEnablesAndQueriesTheCard) {
    Load();
    sim::PluggedReader& reader = Plug();
    reader.InsertCard(std::make_shared<sim::IsoCard>());
    ASSERT_EQ(machine_->AddDevice(reader), STATUS_SUCCESS);
    ASSERT_EQ(machine_->Start(reader), STATUS_SUCCESS);

    EXPECT_EQ(Filter(reader).PnpMinors(),
              (std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_QUERY_CAPABILITIES}));
    PDEVICE_EXTENSION devExt = DevExt(reader);
    EXPECT_EQ(devExt->PnpState, PNP_STATE_STARTED);
    EXPECT_TRUE(emu::InterfaceEnabled(devExt->InterfaceName));
    EXPECT_TRUE(devExt->IsVistaOrLater);
    EXPECT_TRUE(reader.port().IsConfigured());
    EXPECT_EQ(CardState(reader), ULONG(SCARD_PRESENT));
    EXPECT_TRUE(linkstate::Now(Smartcard(reader)).CardPresent);
    // The status query is the only traffic, and no standing read is left behind.
    const std::string trace = machine_->TraceText();
    EXPECT_NE(trace.find("CONTROL CTL_GET_STATUS"), std::string::npos) << trace;
    EXPECT_NE(trace.find("EVENT EVT_CARD_STATUS card present"), std::string::npos) << trace;
    EXPECT_EQ(linkstate::Now(Smartcard(reader)).PendingReadIrp, nullptr);
    EXPECT_EQ(devExt->IoCount, 1);
    EXPECT_TRUE(emu::smclib::RemoveLockHolds(Smartcard(reader)).empty());
}

// A system older than Vista: the start records that power requests go down the old way.
class PreVistaDriverTest : public DriverTest {
 protected:
    PreVistaDriverTest() : DriverTest(emu::KernelConfig{.ntddiVersion = NTDDI_WINXP}) {}
};

TEST_F(PreVistaDriverTest, StartRecordsThatTheSystemPredatesVista) {
    sim::PluggedReader& reader = PlugAndStart();
    EXPECT_EQ(DevExt(reader)->PnpState, PNP_STATE_STARTED);
    EXPECT_FALSE(DevExt(reader)->IsVistaOrLater);
}

TEST_F(DriverTest, StartFailedByTheLowerDriversSendsNoDescriptorRequest) {
    Load();
    sim::PluggedReader& reader = Plug();
    ASSERT_EQ(machine_->AddDevice(reader), STATUS_SUCCESS);
    reader.port().ArmIrp({.major = emu::usb::IrpFault::Major::Pnp,
                          .minorFunction = IRP_MN_START_DEVICE,
                          .status = STATUS_DEVICE_NOT_CONNECTED});
    EXPECT_EQ(machine_->Start(reader), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(Filter(reader).Urbs().empty());
    EXPECT_EQ(DevExt(reader)->PnpState, PNP_STATE_NOT_STARTED);
    EXPECT_FALSE(emu::InterfaceEnabled(DevExt(reader)->InterfaceName));
    EXPECT_EQ(machine_->Open(reader)->OpenStatus(), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DriverTest, StartWithAnUnusableConfigurationFailsAndLeavesNothing) {
    Load();
    sim::PluggedReader& reader = Plug({}, emu::usb::descriptors::MissingOutEndpoint());
    ASSERT_EQ(machine_->AddDevice(reader), STATUS_SUCCESS);
    EXPECT_EQ(machine_->Start(reader), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(DevExt(reader)->PnpState, PNP_STATE_NOT_STARTED);
    EXPECT_EQ(DevExt(reader)->InterfaceInfo, nullptr);
    EXPECT_FALSE(emu::InterfaceEnabled(DevExt(reader)->InterfaceName));
    // The removal that follows finds nothing to abort; the unload checks that nothing leaked.
    EXPECT_EQ(machine_->OrderlyRemove(reader), STATUS_SUCCESS);
    EXPECT_EQ(CountUrbs(Filter(reader), URB_FUNCTION_ABORT_PIPE), 0u);
}

TEST_F(DriverTest, StartFailsWithTheStatusOfAFailedDescriptorRequest) {
    Load();
    sim::PluggedReader& reader = Plug();
    ASSERT_EQ(machine_->AddDevice(reader), STATUS_SUCCESS);
    // The physical device object fails the second configuration descriptor request (the
    // whole descriptor) after pending it.
    reader.port().Arm({.kind = emu::usb::Fault::Kind::FailAfterPending,
                       .urbFunction = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                       .descriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE,
                       .status = STATUS_IO_DEVICE_ERROR,
                       .skip = 1});
    EXPECT_EQ(machine_->Start(reader), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(CountUrbs(Filter(reader), URB_FUNCTION_SELECT_CONFIGURATION), 0u);
    EXPECT_EQ(DevExt(reader)->PnpState, PNP_STATE_NOT_STARTED);
    EXPECT_EQ(DevExt(reader)->InterfaceInfo, nullptr);
    EXPECT_FALSE(emu::InterfaceEnabled(DevExt(reader)->InterfaceName));
    // A second start, with the fault spent, succeeds.
    EXPECT_EQ(machine_->Start(reader), STATUS_SUCCESS);
}

// The status query's answers: the card state after the start, which succeeds in every case.
struct StatusCase {
    const char* name;
    bool cardInserted;
    std::optional<ReaderFault> fault;  // on the reader
    std::optional<emu::usb::Fault> busFault;
    ULONG state;
    bool cardPresent;
    int64_t startMs;  // virtual time the start takes
};

const StatusCase kStatusCases[] = {
    {.name = "CardPresent", .cardInserted = true, .state = SCARD_PRESENT, .cardPresent = true},
    {.name = "CardAbsent", .cardInserted = false, .state = SCARD_ABSENT},
    {.name = "SilentReaderMeansAbsent",
     .cardInserted = true,
     .fault = ReaderFault{.kind = ReaderFault::Kind::Silence, .code = sim::proto::CTL_GET_STATUS},
     .state = SCARD_ABSENT,
     .startMs = 1000},
    {.name = "OtherPacketMeansAbsent",
     .cardInserted = true,
     .fault = ReaderFault{.kind = ReaderFault::Kind::Script,
                          .code = sim::proto::CTL_GET_STATUS,
                          .packets = {Packet{sim::proto::PKT_EVENT, 0x82, 1}}},
     .state = SCARD_ABSENT},
    {.name = "UnwrittenQueryLeavesTheStateAsItWas",
     .cardInserted = false,
     .busFault = emu::usb::Fault{.kind = emu::usb::Fault::Kind::NeverCompleteOut},
     .state = SCARD_PRESENT,
     .startMs = 1000},
};

void PrintTo(const StatusCase& c, std::ostream* out) {
    *out << c.name;
}

class StatusQueryTest : public DriverTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusQueryTest, SetsTheCardStateAndTheStartSucceeds) {
    const StatusCase& c = GetParam();
    Load();
    sim::PluggedReader& reader = Plug();
    if (c.cardInserted) reader.InsertCard(std::make_shared<sim::IsoCard>());
    if (c.fault) reader.firmware().Arm(*c.fault);
    ASSERT_EQ(machine_->AddDevice(reader), STATUS_SUCCESS);
    if (c.busFault) reader.port().Arm(*c.busFault);
    const emu::Ticks before = machine_->Now();
    EXPECT_EQ(machine_->Start(reader), STATUS_SUCCESS);
    EXPECT_EQ((machine_->Now() - before) / emu::kTicksPerMs, c.startMs);
    EXPECT_EQ(CardState(reader), c.state);
    EXPECT_EQ(linkstate::Now(Smartcard(reader)).CardPresent != 0, c.cardPresent);
    EXPECT_EQ(DevExt(reader)->PnpState, PNP_STATE_STARTED);
}

INSTANTIATE_TEST_SUITE_P(Answers, StatusQueryTest, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, LateStatusAnswerNeverReachesTheFinishedQuery) {
    // The reader answers after the query's read gave up: the answer stays on the bus, the
    // start has long returned, and its reply area is not written.
    Load();
    sim::PluggedReader& reader = Plug({.replyDelayMs = 1500});
    reader.InsertCard(std::make_shared<sim::IsoCard>());
    ASSERT_EQ(machine_->AddAndStart(reader), STATUS_SUCCESS);
    EXPECT_EQ(CardState(reader), ULONG(SCARD_ABSENT));
    machine_->AdvanceMs(1000);
    EXPECT_EQ(reader.port().PendingIn(0x81), 1u) << "the late answer waits for the next read";
    EXPECT_EQ(CardState(reader), ULONG(SCARD_ABSENT));
}

// ---------------------------------------------------------------------------------------------
// Stop, restart and the queries
// ---------------------------------------------------------------------------------------------
TEST_F(DriverTest, StopCancelsTheStandingReadUnconfiguresAndRestartWorks) {
    sim::PluggedReader& reader = PlugAndStart();
    auto app = machine_->Open(reader);
    ASSERT_EQ(app->OpenStatus(), STATUS_SUCCESS);
    // A tracking request posts the standing read.
    auto tracking = app->Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_EQ(tracking->DispatchStatus(), STATUS_PENDING);
    ASSERT_NE(linkstate::Now(Smartcard(reader)).PendingReadIrp, nullptr);

    const emu::Ticks before = machine_->Now();
    ASSERT_EQ(machine_->Stop(reader), STATUS_SUCCESS);
    EXPECT_LT(machine_->Now() - before, 2000 * emu::kTicksPerMs) << "the read ended at once";
    PDEVICE_EXTENSION devExt = DevExt(reader);
    EXPECT_EQ(GetPnpState(devExt), PNP_STATE_NOT_STARTED);
    // Created, started, stopped: the history holds the states in the order they were set.
    EXPECT_EQ(devExt->PnpHistory, ULONGLONG{PNP_STATE_NOT_STARTED} << 16 |
                                      ULONGLONG{PNP_STATE_STARTED} << 8 | PNP_STATE_NOT_STARTED);
    EXPECT_EQ(linkstate::Now(Smartcard(reader)).PendingReadIrp, nullptr);
    EXPECT_EQ(devExt->InterfaceInfo, nullptr);
    EXPECT_FALSE(reader.port().IsConfigured());
    EXPECT_EQ(reader.port().OutstandingTransfers(0x81), 0u);
    EXPECT_EQ(CountUrbs(Filter(reader), URB_FUNCTION_ABORT_PIPE), 0u) << "no abort at stop";
    EXPECT_FALSE(tracking->Done()) << "the tracking request outlives a stop";

    // Restarted, the device is configured again and a new tracking request sees the card
    // arrive through the standing read, which the start allowed again.
    ASSERT_EQ(machine_->Start(reader), STATUS_SUCCESS);
    EXPECT_EQ(DevExt(reader)->PnpState, PNP_STATE_STARTED);
    EXPECT_TRUE(reader.port().IsConfigured());
    auto busy = app->Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    EXPECT_EQ(busy->DispatchStatus(), STATUS_DEVICE_BUSY) << "one tracking request at a time";
    ASSERT_TRUE(tracking->Cancel());
    EXPECT_EQ(tracking->Wait()->status, STATUS_CANCELLED);

    auto again = app->Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_EQ(again->DispatchStatus(), STATUS_PENDING);
    ASSERT_NE(linkstate::Now(Smartcard(reader)).PendingReadIrp, nullptr);
    reader.InsertCard(std::make_shared<sim::IsoCard>());
    machine_->AdvanceMs(10);
    ASSERT_TRUE(again->Done());
    EXPECT_EQ(again->Wait()->status, STATUS_SUCCESS);
    EXPECT_EQ(CardState(reader), ULONG(SCARD_PRESENT));
}

TEST_F(DriverTest, StopWaitsForAReadCompletionAboutToPostAgainAndLeavesNoRead) {
    sim::PluggedReader& reader = PlugAndStart();
    auto app = machine_->Open(reader);
    auto tracking = app->Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_EQ(tracking->DispatchStatus(), STATUS_PENDING);
    PIRP read = linkstate::Now(Smartcard(reader)).PendingReadIrp;
    ASSERT_NE(read, nullptr);

    // An unasked data chunk completes the standing read; with no command waiting, its
    // completion would post the read again. It is held just before it runs, and the stop
    // comes while it is held.
    emu::hooks::Hold completing({.point = emu::hooks::Point::CompletionRoutine, .object = read});
    reader.port().SendIn(0x81, {sim::proto::PKT_DATA, 1, 0x55, 0, 0, 0, 0, 0});
    ASSERT_TRUE(completing.WaitReached());
    constexpr int64_t kHeldMs = 100;
    emu::ScheduleAfterMs(kHeldMs, [&] { completing.Release(); });

    const emu::Ticks before = machine_->Now();
    ASSERT_EQ(machine_->Stop(reader), STATUS_SUCCESS);
    const int64_t tookMs = (machine_->Now() - before) / emu::kTicksPerMs;
    EXPECT_GE(tookMs, kHeldMs) << "the stop waited for the completion";
    EXPECT_LT(tookMs, 2000) << "and not for its whole limit";
    EXPECT_EQ(linkstate::Now(Smartcard(reader)).PendingReadIrp, nullptr);
    EXPECT_EQ(reader.port().OutstandingTransfers(0x81), 0u) << "no read posted after the stop";

    ASSERT_TRUE(tracking->Cancel());
    EXPECT_EQ(tracking->Wait()->status, STATUS_CANCELLED);
}

TEST_F(DriverTest, StopSucceedsDownTheStackWhenTheUnconfigureFails) {
    sim::PluggedReader& reader = PlugAndStart();
    // The stop's only allocation is the unconfigure request. A stop cannot be failed, and a
    // failed request is never passed down: the stop still goes down as a success.
    emu::faults::FailNth(emu::FaultSite::Pool, 1, kPoolTag);
    EXPECT_EQ(machine_->SendPnp(reader, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    emu::faults::Reset();
    EXPECT_EQ(DevExt(reader)->PnpState, PNP_STATE_NOT_STARTED);
    EXPECT_EQ(DevExt(reader)->InterfaceInfo, nullptr);
}

TEST_F(DriverTest, QueryStopWithNothingInFlightPassesDownAtOnce) {
    sim::PluggedReader& reader = PlugAndStart();
    const emu::Ticks before = machine_->Now();
    EXPECT_EQ(machine_->SendPnp(reader, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(machine_->Now(), before);
    EXPECT_EQ(Filter(reader).PnpMinors().back(), IRP_MN_QUERY_STOP_DEVICE);
    EXPECT_EQ(machine_->SendPnp(reader, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
}

TEST_F(DriverTest, QueryRemoveWaitsForTheDeviceControlRequestInFlight) {
    sim::PluggedReader& reader = PlugCardAndStart();
    // The reader leaves the cold reset unanswered: the request stays in flight in the reader
    // function until its own limit passes.
    reader.firmware().Arm({.kind = ReaderFault::Kind::Silence, .code = sim::proto::CTL_POWER_UP});
    auto app = machine_->Open(reader);
    auto power = ColdResetOnThread(*app);
    machine_->AdvanceMs(10);
    ASSERT_FALSE(power->Done());
    ASSERT_EQ(DevExt(reader)->IoCount, 2);

    const emu::Ticks before = machine_->Now();
    EXPECT_EQ(machine_->SendPnp(reader, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(power->Done()) << "the query ended only after the request in flight";
    EXPECT_GT(machine_->Now(), before);
    EXPECT_EQ(Filter(reader).PnpMinors().back(), IRP_MN_QUERY_REMOVE_DEVICE);
    (void)power->Wait();
    app.reset();
    EXPECT_EQ(machine_->SendPnp(reader, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(Fdo(reader), nullptr);
}

// Requests the driver has no work for go down with their status untouched.
TEST_F(DriverTest, OtherMinorFunctionsPassDownUnchanged) {
    sim::PluggedReader& reader = PlugAndStart();
    Filter(reader).Clear();
    constexpr UCHAR kQueryDeviceRelations = 0x07;
    constexpr UCHAR kQueryId = 0x13;
    struct Row {
        UCHAR minor;
        NTSTATUS status;  // what the bus answers
    };
    for (const Row row :
         {Row{IRP_MN_CANCEL_STOP_DEVICE, STATUS_SUCCESS},
          Row{IRP_MN_CANCEL_REMOVE_DEVICE, STATUS_SUCCESS},
          Row{kQueryDeviceRelations, STATUS_NOT_SUPPORTED}, Row{kQueryId, STATUS_NOT_SUPPORTED}}) {
        SCOPED_TRACE(testing::Message() << "minor " << int(row.minor));
        EXPECT_EQ(machine_->SendPnp(reader, row.minor), row.status);
        EXPECT_EQ(Filter(reader).PnpMinors().back(), row.minor);
        EXPECT_EQ(DevExt(reader)->PnpState, PNP_STATE_STARTED);
        EXPECT_EQ(DevExt(reader)->IoCount, 1);
    }
    EXPECT_TRUE(Filter(reader).Urbs().empty());
    EXPECT_TRUE(emu::smclib::RemoveLockHolds(Smartcard(reader)).empty());
}

// ---------------------------------------------------------------------------------------------
// Capabilities
// ---------------------------------------------------------------------------------------------
struct CapsCase {
    const char* name;
    USHORT version;
    USHORT size;
    NTSTATUS status;
    bool passedDown;
};

const CapsCase kCapsCases[] = {
    {.name = "Version0", .version = 0, .size = 64, .status = STATUS_UNSUCCESSFUL},
    {.name = "Size63", .version = 1, .size = 63, .status = STATUS_UNSUCCESSFUL},
    {.name = "Version1Size64",
     .version = 1,
     .size = 64,
     .status = STATUS_SUCCESS,
     .passedDown = true},
    // The driver passes a later version down; the bus knows only version 1 and fails it.
    {.name = "Version2Size80",
     .version = 2,
     .size = 80,
     .status = STATUS_UNSUCCESSFUL,
     .passedDown = true},
};

void PrintTo(const CapsCase& c, std::ostream* out) {
    *out << c.name;
}

class CapabilitiesTest : public DriverTest, public ::testing::WithParamInterface<CapsCase> {};

TEST_P(CapabilitiesTest, ChecksVersionAndSizeAndKeepsTheDriversOwnStateTable) {
    const CapsCase& c = GetParam();
    Load();
    sim::PluggedReader& reader = Plug();
    // The bus driver clears SurpriseRemovalOK and maps S1 to D1 and S3 to D2.
    DEVICE_CAPABILITIES bus{};
    bus.Size = sizeof(bus);
    bus.Version = 1;
    bus.SurpriseRemovalOK = 0;
    bus.D1Latency = 7;
    bus.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    bus.DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
    bus.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    reader.port().SetCapabilities(bus);
    ASSERT_EQ(machine_->AddDevice(reader), STATUS_SUCCESS);
    Filter(reader).Clear();

    DEVICE_CAPABILITIES caps{};
    EXPECT_EQ(machine_->QueryCapabilities(reader, &caps, c.version, c.size), c.status);
    const std::vector<UCHAR> seen = Filter(reader).PnpMinors();
    EXPECT_EQ(!seen.empty(), c.passedDown);
    const DEVICE_CAPABILITIES& kept = DevExt(reader)->DeviceCaps;
    if (!NT_SUCCESS(c.status)) {
        EXPECT_EQ(kept.Size, 0) << "the driver's copy is unchanged";
        return;
    }
    EXPECT_EQ(caps.SurpriseRemovalOK, 1u) << "set whatever the bus driver did";
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping1], PowerDeviceD1) << "the caller's table stays";
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD2);
    EXPECT_EQ(kept.D1Latency, 7u);
    const DEVICE_POWER_STATE expected[] = {PowerDeviceD0, PowerDeviceD0, PowerDeviceD3,
                                           PowerDeviceD3, PowerDeviceD3, PowerDeviceD3,
                                           PowerDeviceD3};
    for (int s = 0; s <= PowerSystemShutdown; ++s) {
        EXPECT_EQ(kept.DeviceState[s], expected[s]) << "system state " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Structures, CapabilitiesTest, ::testing::ValuesIn(kCapsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, CapabilityQueryFailedBelowLeavesTheCopyUnchanged) {
    sim::PluggedReader& reader = PlugAndStart();
    const DEVICE_CAPABILITIES before = DevExt(reader)->DeviceCaps;
    ASSERT_EQ(before.DeviceState[PowerSystemSleeping3], PowerDeviceD3) << "from the start's query";
    reader.port().ArmIrp({.major = emu::usb::IrpFault::Major::Pnp,
                          .minorFunction = IRP_MN_QUERY_CAPABILITIES,
                          .status = STATUS_DEVICE_NOT_CONNECTED});
    EXPECT_EQ(machine_->QueryCapabilities(reader), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(std::memcmp(&DevExt(reader)->DeviceCaps, &before, sizeof(before)), 0);
}

// ---------------------------------------------------------------------------------------------
// Removal
// ---------------------------------------------------------------------------------------------
TEST_F(DriverTest, SurpriseRemovalThenRemovalDisablesAndAbortsOnce) {
    sim::PluggedReader& reader = PlugAndStart();
    auto app = machine_->Open(reader);
    auto tracking = app->Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    const UNICODE_STRING name = DevExt(reader)->InterfaceName;
    std::u16string link(name.Buffer, name.Length / sizeof(WCHAR));

    ASSERT_EQ(machine_->SurpriseRemove(reader), STATUS_SUCCESS);
    EXPECT_TRUE(machine_->RemovalWaitsForHandles(reader));
    EXPECT_EQ(DevExt(reader)->PnpState, PNP_STATE_SURPRISE_REMOVED);
    EXPECT_TRUE(emu::EnabledInterfaces().empty());
    EXPECT_EQ(CountUrbs(Filter(reader), URB_FUNCTION_ABORT_PIPE), 2u);
    EXPECT_EQ(linkstate::Now(Smartcard(reader)).PendingReadIrp, nullptr)
        << "the abort ended the standing read";
    // New device-control requests are refused; the open handle is cleaned up and closed.
    EXPECT_EQ(app->Control(IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_DEVICE_REMOVED);
    EXPECT_EQ(app->Cleanup(), STATUS_SUCCESS);
    EXPECT_EQ(tracking->Wait()->status, STATUS_SUCCESS) << "ended by the cleanup";
    EXPECT_EQ(app->Close(), STATUS_SUCCESS);

    // The close let the removal go on: no second abort, the device is gone.
    EXPECT_EQ(Fdo(reader), nullptr);
    EXPECT_EQ(reader.Pdo(), nullptr);
    EXPECT_EQ(CountUrbs(Filter(reader), URB_FUNCTION_ABORT_PIPE), 2u);
    EXPECT_EQ(UnitBitmap, 0);
}

TEST_F(DriverTest, RemovalWithoutSurpriseDisablesAndAbortsThePipes) {
    sim::PluggedReader& reader = PlugAndStart();
    ASSERT_TRUE(emu::InterfaceEnabled(DevExt(reader)->InterfaceName));
    ASSERT_EQ(machine_->OrderlyRemove(reader), STATUS_SUCCESS);
    EXPECT_EQ(Fdo(reader), nullptr);
    EXPECT_TRUE(emu::EnabledInterfaces().empty());
    EXPECT_EQ(CountUrbs(Filter(reader), URB_FUNCTION_ABORT_PIPE), 2u);
    EXPECT_EQ(UnitBitmap, 0);
    EXPECT_EQ(Filter(reader).PnpMinors().back(), IRP_MN_REMOVE_DEVICE);
}

TEST_F(DriverTest, RemovalCompletesAPendingTrackingRequest) {
    sim::PluggedReader& reader = PlugAndStart();
    auto app = machine_->Open(reader);
    auto tracking = app->Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_EQ(tracking->DispatchStatus(), STATUS_PENDING);
    // Windows sends the removal of a device with open handles only after a surprise removal;
    // an orderly removal of this one is sent here as the Plug and Play manager would if the
    // application had not been told.
    ASSERT_EQ(machine_->SendPnp(reader, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(machine_->SendPnp(reader, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    ASSERT_TRUE(tracking->Done());
    EXPECT_EQ(tracking->Wait()->status, STATUS_SUCCESS);
    EXPECT_EQ(Fdo(reader), nullptr);
    app.reset();
}

TEST_F(DriverTest, SurpriseRemovalEndsADeviceControlRequestInFlight) {
    // The reader never answers the cold reset: the request is in flight in the reader
    // function when the device is surprise-removed; the aborted pipes end it long before its
    // own limit, and the removal waits for it.
    sim::PluggedReader& reader = PlugCardAndStart();
    reader.firmware().Arm({.kind = ReaderFault::Kind::Silence, .code = sim::proto::CTL_POWER_UP});
    auto app = machine_->Open(reader);
    auto power = ColdResetOnThread(*app);
    machine_->AdvanceMs(10);
    ASSERT_FALSE(power->Done());

    const emu::Ticks before = machine_->Now();
    ASSERT_EQ(machine_->SurpriseRemove(reader), STATUS_SUCCESS);
    const std::optional<sim::IoResult> result = power->Wait();
    EXPECT_FALSE(NT_SUCCESS(result->status));
    EXPECT_LT(machine_->Now() - before, 1000 * emu::kTicksPerMs);
    app.reset();
    EXPECT_EQ(Fdo(reader), nullptr);
}

TEST_F(DriverTest, SurpriseRemovalEndsATransmitThatWaitsForItsReply) {
    sim::PluggedReader& reader = PlugCardAndStart();
    auto app = machine_->Open(reader);
    ASSERT_EQ(Control(*app, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status,
              STATUS_SUCCESS);
    ASSERT_EQ(Control(*app, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status,
              STATUS_SUCCESS);
    // The reader takes the APDU and never answers: after its last chunk the exchange waits
    // for the reply header, and the removal comes well before that wait's limit.
    reader.firmware().Arm(
        {.kind = ReaderFault::Kind::Silence, .code = sim::proto::CMD_TRANSMIT_APDU});
    std::vector<uint8_t> input = Ulong(SCARD_PROTOCOL_T1);
    const std::vector<uint8_t> pci = Ulong(sizeof(SCARD_IO_REQUEST));
    const std::vector<uint8_t> apdu = {0x00, 0xB0, 0x00, 0x00, 0x04};
    input.insert(input.end(), pci.begin(), pci.end());
    input.insert(input.end(), apdu.begin(), apdu.end());
    auto transmit = app->SubmitOnThread(IOCTL_SMARTCARD_TRANSMIT, input, 64);
    machine_->AdvanceMs(TIMEOUT_REPLY_HEADER_MS / 2);
    ASSERT_FALSE(transmit->Done());

    ASSERT_EQ(machine_->SurpriseRemove(reader), STATUS_SUCCESS);
    const sim::IoResult result = transmit->Wait().value();
    EXPECT_FALSE(NT_SUCCESS(result.status));
    EXPECT_EQ(result.information, 0u);
    app.reset();
    EXPECT_EQ(Fdo(reader), nullptr);
}

TEST_F(DriverTest, RemovalLeavesNoStandingReadThatARequestInFlightPostedAgain) {
    // After the query-remove has found the device idle, an application's cold reset starts
    // and waits for its answer through the standing read when the removal aborts the pipes.
    // Giving up, the reset posts the standing read again while the device is still
    // configured: the removal must not shut the library down and free the records under it.
    sim::PluggedReader& reader = PlugCardAndStart();
    reader.firmware().Arm({.kind = ReaderFault::Kind::Silence, .code = sim::proto::CTL_POWER_UP});
    auto app = machine_->Open(reader);
    auto tracking = app->Submit(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    ASSERT_EQ(tracking->DispatchStatus(), STATUS_PENDING);
    ASSERT_EQ(machine_->SendPnp(reader, IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    auto power = ColdResetOnThread(*app);
    machine_->AdvanceMs(100);
    ASSERT_TRUE(linkstate::Now(Smartcard(reader)).Waiting);

    ASSERT_EQ(machine_->SendPnp(reader, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_TRUE(power->Done()) << "the removal waited for the reset";
    EXPECT_FALSE(NT_SUCCESS(power->Wait()->status));
    EXPECT_EQ(tracking->Wait()->status, STATUS_SUCCESS);
    EXPECT_EQ(Fdo(reader), nullptr);
    EXPECT_EQ(reader.port().OutstandingTransfers(0x81), 0u);
    app.reset();
}

TEST_F(DriverTest, RequestsAfterTheRemovalBeganAreRefusedAsDeletePending) {
    sim::PluggedReader& reader = PlugAndStart();
    PDEVICE_OBJECT fdo = Fdo(reader);
    sim::IoResult pnp, wmi;
    // While the removal passes down, the device is marked removed but not yet deleted.
    Filter(reader).OnRemove([&] {
        pnp = sim::SendRequest(fdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES);
        wmi = sim::SendRequest(fdo, IRP_MJ_SYSTEM_CONTROL, 0);
    });
    const size_t seen = Filter(reader).Majors().size();
    ASSERT_EQ(machine_->OrderlyRemove(reader), STATUS_SUCCESS);
    EXPECT_EQ(pnp.status, STATUS_DELETE_PENDING);
    EXPECT_EQ(wmi.status, STATUS_DELETE_PENDING);
    EXPECT_EQ(Filter(reader).Majors().size(), seen) << "neither was passed down";
}

// The whole life of a reader through the driver's entry points.
TEST_F(DriverTest, ReaderIsPluggedStartedUsedStoppedRestartedAndRemoved) {
    sim::PluggedReader& reader = PlugAndStart();
    auto app = machine_->Open(reader);
    ASSERT_EQ(app->OpenStatus(), STATUS_SUCCESS);
    sim::IoResult state = app->Control(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    ASSERT_EQ(state.status, STATUS_SUCCESS);
    ASSERT_EQ(state.output.size(), 4u);
    EXPECT_EQ(state.output[0], SCARD_ABSENT);

    ASSERT_EQ(machine_->Rebalance(reader), STATUS_SUCCESS);
    reader.InsertCard(std::make_shared<sim::IsoCard>());
    machine_->AdvanceMs(10);
    ASSERT_EQ(machine_->Rebalance(reader), STATUS_SUCCESS);
    state = app->Control(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    EXPECT_EQ(state.output[0], SCARD_PRESENT) << "the restart's status query saw the card";

    ASSERT_EQ(machine_->SurpriseRemove(reader), STATUS_SUCCESS);
    EXPECT_NE(Fdo(reader), nullptr) << "removal waits for the handle";
    app.reset();
    EXPECT_EQ(Fdo(reader), nullptr);
}

}  // namespace
}  // namespace drivertest

// ---------------------------------------------------------------------------------------------
// Plug and Play is never held hostage by a request that a hostile reader keeps going
// ---------------------------------------------------------------------------------------------
namespace drivertest {
namespace hostage {

struct HostageCase {
    const char* name;
    bool pin;  // a direct verification; otherwise a drip-fed transmit
    UCHAR query;
};
void PrintTo(const HostageCase& c, std::ostream* out) {
    *out << c.name;
}
const HostageCase kHostageCases[] = {
    {.name = "KeyStreamQueryStop", .pin = true, .query = IRP_MN_QUERY_STOP_DEVICE},
    {.name = "KeyStreamQueryRemove", .pin = true, .query = IRP_MN_QUERY_REMOVE_DEVICE},
    {.name = "DripFedQueryStop", .pin = false, .query = IRP_MN_QUERY_STOP_DEVICE},
    {.name = "DripFedQueryRemove", .pin = false, .query = IRP_MN_QUERY_REMOVE_DEVICE},
};

class QueryEndsRequests : public HostageTest, public ::testing::WithParamInterface<HostageCase> {};

// The query waits for the request within its limit, then ends it and succeeds; the stop or
// removal that follows goes ahead.
TEST_P(QueryEndsRequests, WithinItsLimit) {
    const HostageCase& c = GetParam();
    sim::PluggedReader& reader = ReadyReader();
    auto request = HostileRequest(reader, c.pin);
    machine_->AdvanceMs(100);
    ASSERT_FALSE(request->Done());

    const emu::Ticks before = machine_->Now();
    EXPECT_EQ(machine_->SendPnp(reader, c.query), STATUS_SUCCESS);
    const int64_t elapsedMs = (machine_->Now() - before) / emu::kTicksPerMs;
    EXPECT_GE(elapsedMs, kQueryIdleMs);
    EXPECT_LT(elapsedMs, kQueryIdleMs + kEndingMs);
    ASSERT_TRUE(request->Done());
    const sim::IoResult r = *request->Wait();
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(Filter(reader).PnpMinors().back(), c.query);

    if (c.query == IRP_MN_QUERY_STOP_DEVICE) {
        // The device stops, starts again and serves requests as before.
        reader.firmware().DisarmAll();
        EXPECT_EQ(machine_->SendPnp(reader, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(machine_->SendPnp(reader, IRP_MN_START_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(Control(*app_, IOCTL_VENDOR_GET_VERSION, {}, 64).status, STATUS_SUCCESS);
    } else {
        app_.reset();
        EXPECT_EQ(machine_->SendPnp(reader, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(Fdo(reader), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, QueryEndsRequests, ::testing::ValuesIn(kHostageCases),
                         [](const ::testing::TestParamInfo<HostageCase>& info) {
                             return std::string(info.param.name);
                         });

// A query that is cancelled after it ended the requests gives the reader back to the next ones.
TEST_F(HostageTest, CancelledQueryLetsTheNextRequestsThrough) {
    sim::PluggedReader& reader = ReadyReader();
    auto request = HostileRequest(reader, true);
    machine_->AdvanceMs(100);
    EXPECT_EQ(machine_->SendPnp(reader, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(request->Wait()->status, STATUS_CANCELLED);
    EXPECT_EQ(machine_->SendPnp(reader, IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    reader.firmware().DisarmAll();
    EXPECT_EQ(Control(*app_, IOCTL_VENDOR_GET_VERSION, {}, 64).status, STATUS_SUCCESS);
    EXPECT_EQ(Control(*app_, IOCTL_SMARTCARD_TRANSMIT, TransmitInput(), 288).status,
              STATUS_SUCCESS);
    EXPECT_EQ(DevExt(reader)->EndRequests, 0);
}

// A direct verification holds the library's reader-function lock, so a tracking request sent
// on the same handle waits in its dispatch routine, outside the tracking slot, when the handle
// is cleaned up. The cleanup ends both: the verification at its next poll, and the tracking
// request as soon as the library hands it over.
TEST_F(HostageTest, CleanupEndsEveryRequestOfItsHandle) {
    sim::PluggedReader& reader = ReadyReader();
    ReaderFault noKey = KeyStream();
    noKey.packets[1][2] = sim::proto::KEY_NONE;
    reader.firmware().Arm(noKey);
    auto direct = app_->SubmitOnThread(IOCTL_FEATURE_VERIFY_PIN_DIRECT, PinVerifyStructure(), 2);
    machine_->AdvanceMs(50);
    auto tracking = app_->SubmitOnThread(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    machine_->AdvanceMs(10);
    ASSERT_FALSE(direct->Done());
    ASSERT_FALSE(tracking->Done());
    ASSERT_EQ(Smartcard(reader)->OsData->NotificationIrp, nullptr) << "waits for the library";

    const emu::Ticks before = machine_->Now();
    EXPECT_EQ(app_->Cleanup(), STATUS_SUCCESS);
    const auto pin = direct->Wait(1000);
    ASSERT_TRUE(pin.has_value()) << "the verification outlived its handle's cleanup";
    EXPECT_EQ(pin->status, STATUS_CANCELLED);
    const auto track = tracking->Wait(1000);
    ASSERT_TRUE(track.has_value()) << "the tracking request outlived its handle's cleanup";
    EXPECT_EQ(track->status, STATUS_CANCELLED);
    EXPECT_LT(machine_->Now() - before, 100 * emu::kTicksPerMs);
    EXPECT_EQ(Smartcard(reader)->OsData->NotificationIrp, nullptr);
    EXPECT_EQ(reader.firmware().PinEntry().phase, sim::PinEntryView::Phase::None);
}

}  // namespace hostage
}  // namespace drivertest

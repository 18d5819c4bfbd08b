// The dispatch routines that do not talk to the reader: create and close, cleanup with and
// without a tracking request (and in the window before the request is pending), system
// control, and the shutdown notice with and without a command waiting for the reader.
#include "common/link_state.hpp"
#include "driver_fixture.hpp"
#include "link/link.h"
#include "sim/packets.hpp"

namespace drivertest {
namespace {

using sim::ReaderFault;

TEST_F(DriverTest, CreateAndCloseCarryTheLowerDriversStatus) {
    sim::PluggedReader& reader = PlugAndStart();
    Filter(reader).Fail({.major = IRP_MJ_CREATE, .status = STATUS_DEVICE_BUSY});
    EXPECT_EQ(machine_->Open(reader)->OpenStatus(), STATUS_DEVICE_BUSY);

    auto app = machine_->Open(reader);
    ASSERT_EQ(app->OpenStatus(), STATUS_SUCCESS);
    EXPECT_EQ(app->Cleanup(), STATUS_SUCCESS);
    Filter(reader).Fail({.major = IRP_MJ_CLOSE, .status = STATUS_INVALID_DEVICE_STATE});
    EXPECT_EQ(app->Close(), STATUS_INVALID_DEVICE_STATE);
    // The cleanup went no further than the driver; create and close went down.
    EXPECT_EQ(Filter(reader).Majors(),
              (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CREATE, IRP_MJ_CLOSE}));
}

TEST_F(DriverTest, CleanupWithoutATrackingRequestCompletesOnlyItself) {
    sim::PluggedReader& reader = PlugAndStart();
    auto app = machine_->Open(reader);
    EXPECT_EQ(app->Cleanup(), STATUS_SUCCESS);
    EXPECT_EQ(DevExt(reader)->IoCount, 1);
    EXPECT_EQ(app->Close(), STATUS_SUCCESS);
}

TEST_F(DriverTest, CleanupCompletesThePendingTrackingRequestWithSuccess) {
    sim::PluggedReader& reader = PlugAndStart();
    auto tracker = machine_->Open(reader);
    auto other = machine_->Open(reader);
    auto tracking = tracker->Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_EQ(tracking->DispatchStatus(), STATUS_PENDING);

    // Whichever handle is cleaned up, the tracking request ends with it.
    EXPECT_EQ(other->Cleanup(), STATUS_SUCCESS);
    ASSERT_TRUE(tracking->Done()) << "completed before the cleanup request returned";
    const sim::IoResult result = tracking->Wait().value();
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 0u);
    EXPECT_EQ(Smartcard(reader)->OsData->NotificationIrp, nullptr);

    // The slot is free for the next tracking request.
    auto next = tracker->Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    EXPECT_EQ(next->DispatchStatus(), STATUS_PENDING);
    EXPECT_EQ(tracker->Cleanup(), STATUS_SUCCESS);
    EXPECT_EQ(next->Wait()->status, STATUS_SUCCESS);
}

// Holds the library's call of CardTracking: the tracking request is then in the library's
// slot but not yet pending, the window in which a cleanup may run.
struct TrackingGate {
    KEVENT stored;
    KEVENT go;
};
TrackingGate* gate = nullptr;

NTSTATUS HeldCardTracking(PSMARTCARD_EXTENSION smartcard) {
    KeSetEvent(&gate->stored, IO_NO_INCREMENT, FALSE);
    (void)KeWaitForSingleObject(&gate->go, Executive, KernelMode, FALSE, nullptr);
    return CardTracking(smartcard);
}

TEST_F(DriverTest, CleanupBeforeCardTrackingMarkedTheRequestPendingEndsItOnce) {
    sim::PluggedReader& reader = PlugAndStart();
    TrackingGate held;
    KeInitializeEvent(&held.stored, NotificationEvent, FALSE);
    KeInitializeEvent(&held.go, NotificationEvent, FALSE);
    gate = &held;
    Smartcard(reader)->ReaderFunction[RDF_CARD_TRACKING] = HeldCardTracking;

    auto app = machine_->Open(reader);
    auto tracking = app->SubmitOnThread(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_EQ(KeWaitForSingleObject(&held.stored, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);
    ASSERT_NE(Smartcard(reader)->OsData->NotificationIrp, nullptr);

    EXPECT_EQ(app->Cleanup(), STATUS_SUCCESS);
    EXPECT_FALSE(tracking->Done()) << "not completed behind the library's back";
    KeSetEvent(&held.go, IO_NO_INCREMENT, FALSE);
    // CardTracking finds the request marked by the cleanup and ends it at once.
    const sim::IoResult result = tracking->Wait().value();
    EXPECT_EQ(result.status, STATUS_CANCELLED);
    EXPECT_EQ(tracking->DispatchStatus(), STATUS_PENDING);
    EXPECT_EQ(Smartcard(reader)->OsData->NotificationIrp, nullptr);

    Smartcard(reader)->ReaderFunction[RDF_CARD_TRACKING] = CardTracking;
    gate = nullptr;
}

TEST_F(DriverTest, SystemControlPassesDownWhileTheDeviceExists) {
    sim::PluggedReader& reader = PlugAndStart();
    // The bus leaves a system control request as it came.
    EXPECT_EQ(sim::SendRequest(Fdo(reader), IRP_MJ_SYSTEM_CONTROL, 0).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Filter(reader).Majors().back(), IRP_MJ_SYSTEM_CONTROL);
    EXPECT_EQ(DevExt(reader)->IoCount, 1);
}

TEST_F(DriverTest, ShutdownWithNoCommandWaitingOnlyCompletes) {
    sim::PluggedReader& reader = PlugAndStart();
    machine_->Shutdown();
    EXPECT_FALSE(linkstate::Now(Smartcard(reader)).ShutdownSeen);
    EXPECT_EQ(DevExt(reader)->IoCount, 1);
}

TEST_F(DriverTest, ShutdownWakesACommandWaitingForTheReader) {
    sim::PluggedReader& reader = PlugCardAndStart();
    reader.firmware().Arm({.kind = ReaderFault::Kind::Silence, .code = sim::proto::CTL_POWER_UP});
    auto app = machine_->Open(reader);
    // With the standing read posted by a tracking request, the reset waits for the reader's
    // answer through it, up to 5 s.
    auto tracking = app->Submit(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    ASSERT_EQ(tracking->DispatchStatus(), STATUS_PENDING);
    auto power = ColdResetOnThread(*app);
    machine_->AdvanceMs(100);
    ASSERT_FALSE(power->Done());
    ASSERT_TRUE(linkstate::Now(Smartcard(reader)).Waiting) << "the reset waits for the reader";

    machine_->Shutdown();
    EXPECT_TRUE(linkstate::Now(Smartcard(reader)).ShutdownSeen);
    machine_->AdvanceMs(1);
    EXPECT_FALSE(linkstate::Now(Smartcard(reader)).Waiting)
        << "woken at once, not by its own limit";
    (void)power->Wait();
    EXPECT_EQ(app->Cleanup(), STATUS_SUCCESS);
    EXPECT_EQ(tracking->Wait()->status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace drivertest

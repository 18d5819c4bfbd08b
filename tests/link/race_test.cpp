// Races of the standing read, each with its window forced open by holding a thread at one of
// the emulated kernel's interleaving points: a cancel against a completion about to post the
// read again, a canceller against a completion that would free the request, a waiter whose
// limit passes while the completion is deciding, a command taking EventPacket while the next
// packet arrives, and a tracking request cancelled before its cancel routine is set.
#include <optional>
#include "common/link_state.hpp"

#include "link/link_fixture.hpp"

namespace linktest {
namespace {

using emu::hooks::Hold;
using emu::hooks::Point;
namespace proto = sim::proto;

constexpr const char* kBusThread = "usb-bus";

class RaceTest : public LinkTest {
 protected:
    KSPIN_LOCK* CardLock() { return &sc()->OsData->SpinLock; }
};

// The completion has decided to post the read again (an unasked chunk came) and dropped the
// lock when a command starts. The command must find the pipe still the standing read's: were
// it to read its reply directly, the repost would make two readers share the reply's packets.
TEST_F(RaceTest, CommandStartingWhileACompletionPostsAgainKeepsOneReaderOnThePipe) {
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Settle();
    std::optional<Hold> decided;
    decided.emplace(emu::hooks::Match{
        .point = Point::SpinLockReleased, .object = CardLock(), .thread = kBusThread});
    firmware().SendRaw(Bytes({0, 1, 0x55}));
    ASSERT_TRUE(decided->WaitReached());
    ExchangeResult version;
    emu::Thread command(
        "command", [&] { version = Exchange(sim::proto::CMD_GET_VERSION, {}, Reply::Wanted); });
    Settle();
    decided->Release();
    command.Join();
    EXPECT_EQ(version.status, STATUS_SUCCESS) << linkstate::HistoryText(sc());
    EXPECT_EQ(version.reply, (std::vector<UCHAR>{'R', 'K', 'R', ' ', '2', '.', '1', '0'}));
    Settle();
    EXPECT_EQ(OutstandingReads(), 1u);
}

// The completion has decided to post the read again and dropped the lock when the stop's
// cancel runs: the cancel must wait for it, and no read may be left posted afterwards.
TEST_F(RaceTest, CancelWaitsForACompletionAboutToPostAgain) {
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Settle();
    Hold decided({.point = Point::SpinLockReleased, .object = CardLock(), .thread = kBusThread});
    firmware().SendRaw(Bytes({0, 2, 0xAA, 0xBB}));  // no command waits: the read goes up again
    ASSERT_TRUE(decided.WaitReached());

    NTSTATUS cancelled = STATUS_PENDING;
    uint64_t requestsWhenCancelReturned = 0;
    emu::Thread stopper("stopper", [&] {
        cancelled = CancelEventRead(sc(), 2000);
        requestsWhenCancelReturned = emu::OutstandingIrps();
    });
    Settle();
    const bool returnedEarly = cancelled != STATUS_PENDING;
    decided.Release();
    stopper.Join();
    Settle();

    EXPECT_FALSE(returnedEarly) << "the cancel returned while the completion was still running";
    EXPECT_EQ(cancelled, STATUS_SUCCESS);
    EXPECT_EQ(requestsWhenCancelReturned, 0u) << "the read's request was not yet freed";
    EXPECT_EQ(OutstandingReads(), 0u);
    EXPECT_EQ(linkstate::Now(sc()).PendingReadIrp, nullptr);
    // Nothing posts while stopped; the start lifts the stop.
    EXPECT_EQ(StartEventRead(sc()), STATUS_INVALID_DEVICE_STATE);
    AllowEventRead(sc());
    EXPECT_EQ(StartEventRead(sc()), STATUS_PENDING);
}

// The canceller has taken the request out of PendingReadIrp and is about to cancel it when
// the read completes and its completion lets go of the request: the canceller's own reference
// keeps it allocated across IoCancelIrp.
TEST_F(RaceTest, CancellerHoldsTheRequestItCancels) {
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Settle();
    PIRP read = linkstate::Now(sc()).PendingReadIrp;
    ASSERT_NE(read, nullptr);
    Hold aboutToCancel({.point = Point::CancelIrp, .object = read, .thread = "stopper"});
    NTSTATUS cancelled = STATUS_PENDING;
    emu::Thread stopper("stopper", [&] { cancelled = CancelEventRead(sc(), 2000); });
    ASSERT_TRUE(aboutToCancel.WaitReached());
    firmware().SendRaw(proto::CardEvent(0x55, 1));  // completes the read meanwhile
    Settle();
    aboutToCancel.Release();
    stopper.Join();
    EXPECT_EQ(cancelled, STATUS_SUCCESS);
    EXPECT_EQ(OutstandingReads(), 0u);
    EXPECT_EQ(emu::OutstandingIrps(), 0u);
    // A freed request reaching IoCancelIrp is a verifier breach, checked at tear-down.
}

// The same after an earlier cancel, whose signal on the cancel's event would still be there
// if the next cancel did not reset it: that cancel would return at once, and a removal free
// the records under the completion that is still running.
TEST_F(RaceTest, CancelAfterAnEarlierCancelStillWaitsForTheCompletion) {
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Settle();
    ASSERT_EQ(CancelEventRead(sc(), 2000), STATUS_SUCCESS);
    AllowEventRead(sc());
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Settle();
    Hold decided({.point = Point::SpinLockReleased, .object = CardLock(), .thread = kBusThread});
    firmware().SendRaw(Bytes({0, 2, 0xAA, 0xBB}));  // no command waits: the read goes up again
    ASSERT_TRUE(decided.WaitReached());

    NTSTATUS cancelled = STATUS_PENDING;
    emu::Thread stopper("stopper", [&] { cancelled = CancelEventRead(sc(), 2000); });
    Settle();
    const bool returnedEarly = cancelled != STATUS_PENDING;
    decided.Release();
    stopper.Join();
    Settle();
    EXPECT_FALSE(returnedEarly) << "the cancel returned while the completion was still running";
    EXPECT_EQ(cancelled, STATUS_SUCCESS);
    EXPECT_EQ(OutstandingReads(), 0u);
}

// The completion has registered the packet for the waiter; while it still decides, the
// waiter's limit passes. The waiter is signalled under the lock it unregisters under, so it
// is either woken with the packet or gone before anyone signals its event.
TEST_F(RaceTest, WaiterWhoseLimitPassesDuringTheCompletionIsWokenOrGone) {
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Settle();
    NTSTATUS waited = STATUS_PENDING;
    std::optional<emu::Thread> waiter;
    waiter.emplace("waiter", [&] {
        const HostPacket ignored(proto::Control(0x7E));
        waited = WriteAndAwaitEvent(sc(), ignored.bytes, 100);
    });
    Settle();
    ASSERT_EQ(waited, STATUS_PENDING);
    Hold deciding({.point = Point::SpinLockReleased, .object = CardLock(), .thread = kBusThread});
    firmware().SendRaw(Bytes({1, 3, 5, 0, 0}));
    ASSERT_TRUE(deciding.WaitReached());
    emu::SleepMs(200);  // the waiter's limit passes while the completion is held
    deciding.Release();
    waiter->Join();
    waiter.reset();
    Settle();
    EXPECT_EQ(waited, STATUS_SUCCESS) << "the packet arrived within the limit";
    EXPECT_TRUE(linkstate::Now(sc()).PacketWaiting);
    EXPECT_FALSE(linkstate::Now(sc()).Waiting);
}

// A packet waits in EventPacket and the read is up again; the next packet is arriving (the
// bus has filled the transfer, its completion has not run yet). What a command takes now is
// still the packet that PacketWaiting announced.
TEST_F(RaceTest, WaitingPacketIsNotOverwrittenByTheNextArrival) {
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Settle();
    const Packet first = Bytes({0, 2, 0x11, 0x22});
    const Packet second = Bytes({0, 2, 0x33, 0x44});
    firmware().SendRaw(first);
    Settle();
    ASSERT_TRUE(linkstate::Now(sc()).PacketWaiting);
    PIRP next = linkstate::Now(sc()).PendingReadIrp;
    ASSERT_NE(next, nullptr);
    Hold arriving({.point = Point::CompletionRoutine, .object = next});
    firmware().SendRaw(second);
    ASSERT_TRUE(arriving.WaitReached());
    {
        const LINK_SNAPSHOT now = linkstate::Now(sc());
        EXPECT_TRUE(now.PacketWaiting);
        EXPECT_EQ(Packet(std::to_array(now.EventPacket)), first);
    }
    arriving.Release();
    Settle();
    EXPECT_EQ(Packet(std::to_array(linkstate::Now(sc()).EventPacket)), second);
}

// The application cancels its tracking request after the library stored it in the slot and
// before CardTracking set the cancel routine: the cancel finds no routine and only marks the
// request. CardTracking must end it; left pending it would wait for the next card event.
bool g_trackingCompleted = false;
NTSTATUS g_trackingStatus = STATUS_PENDING;

NTSTATUS CatchTracking(PDEVICE_OBJECT, PIRP Irp, PVOID) {
    g_trackingCompleted = true;
    g_trackingStatus = Irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(RaceTest, TrackingRequestCancelledBeforeItsCancelRoutineEndsAtOnce) {
    g_trackingCompleted = false;
    g_trackingStatus = STATUS_PENDING;
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(device_.Fdo()->StackSize + 1), FALSE);
    ASSERT_NE(irp, nullptr);
    IoSetCompletionRoutine(irp, CatchTracking, nullptr, TRUE, TRUE, TRUE);
    IoSetNextIrpStackLocation(irp);  // as the I/O manager hands it to the driver
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = device_.Fdo();
    EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine yet: only the flag is set
    {
        KIRQL irql;
        KeAcquireSpinLock(&sc()->OsData->SpinLock, &irql);
        KIRQL cancelIrql;
        IoAcquireCancelSpinLock(&cancelIrql);
        sc()->OsData->NotificationIrp = irp;
        IoReleaseCancelSpinLock(cancelIrql);
        KeReleaseSpinLock(&sc()->OsData->SpinLock, irql);
    }
    EXPECT_EQ(CardTracking(sc()), STATUS_PENDING);
    EXPECT_TRUE(g_trackingCompleted);
    EXPECT_EQ(g_trackingStatus, STATUS_CANCELLED);
    EXPECT_EQ(sc()->OsData->NotificationIrp, nullptr);
    if (!g_trackingCompleted) CompleteTrackingIrp(sc());
    IoFreeIrp(irp);
}

// The same race as an application meets it, through the library: the request is cancelled
// after the library has stored it in the slot and before CardTracking has run. The library
// leaves a request its tracking function kept to that function, so only CardTracking's own
// check ends it.
TEST_F(RaceTest, TrackingRequestCancelledOnItsWayThroughTheLibraryEndsAtOnce) {
    SetCardState(sc(), SCARD_ABSENT);
    Hold stored({.point = Point::SpinLockReleased, .object = CardLock(), .thread = "application"});
    auto tracking = file_->SubmitOnThread(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_TRUE(stored.WaitReached());
    PIRP irp = sc()->OsData->NotificationIrp;
    ASSERT_NE(irp, nullptr) << "held before the library stored the request";
    ASSERT_EQ(irp->CancelRoutine, nullptr) << "held after CardTracking";
    EXPECT_FALSE(IoCancelIrp(irp));  // no cancel routine yet: only the flag is set
    stored.Release();
    Settle();
    const auto ended = tracking->Wait(0);
    ASSERT_TRUE(ended.has_value()) << "the cancelled request waits for a card event";
    EXPECT_EQ(ended->status, STATUS_CANCELLED);
    EXPECT_EQ(sc()->OsData->NotificationIrp, nullptr);
}

}  // namespace
}  // namespace linktest

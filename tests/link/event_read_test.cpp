// The standing read: every outcome of its completion, with and without a command waiting,
// and the guarantees around posting, cancelling and tracking.
#include <optional>

#include "link/link_fixture.hpp"

namespace linktest {
namespace {

using emu::usb::Fault;

enum class Inject { Packet, FailAfterPending, ShortTransfer, Cancel };

struct OutcomeCase {
    const char* name;
    Inject inject;
    Packet packet;
    uint32_t shortLength;
    ULONG stateBefore;
    bool discardBefore;
    // Expected afterwards.
    ULONG state;
    bool cardPresent;
    bool discard;
    bool readFailed;
    bool readCancelled;
    bool waitingWithoutWaiter;  // PacketWaiting when no command waited
    bool waitingWithWaiter;
    bool postedWithoutWaiter;  // the read is outstanding again afterwards
    bool postedWithWaiter;
    bool trackingCompleted;
};

// clang-format off
const OutcomeCase kOutcomes[] = {
    // name, inject, packet, short, stateBefore, discardBefore,
    // state, present, discard, failed, cancelled, waitNoW, waitW, postNoW, postW, tracking
    {"Cancelled", Inject::Cancel, {}, 0, SCARD_PRESENT, false,
     SCARD_PRESENT, false, false, false, true, false, false, false, false, false},
    {"Error", Inject::FailAfterPending, {}, 0, SCARD_PRESENT, false,
     SCARD_PRESENT, false, false, true, false, false, false, false, false, false},
    {"ShortTransfer", Inject::ShortTransfer, Bytes({2, 0x81, 1}), 3, SCARD_PRESENT, false,
     SCARD_PRESENT, false, false, false, false, false, false, true, false, false},
    {"ZeroLengthTransfer", Inject::ShortTransfer, {}, 0, SCARD_PRESENT, false,
     SCARD_PRESENT, false, false, false, false, false, false, true, false, false},
    {"CardInserted", Inject::Packet, Bytes({2, 0x81, 1}), 0, SCARD_ABSENT, true,
     SCARD_PRESENT, true, false, false, false, false, true, false, false, true},
    {"CardRemoved", Inject::Packet, Bytes({2, 0x81, 0}), 0, SCARD_PRESENT, false,
     SCARD_ABSENT, false, true, false, false, false, true, false, false, true},
    {"CardStatusOtherValue", Inject::Packet, Bytes({2, 0x81, 7}), 0, SCARD_PRESENT, false,
     SCARD_ABSENT, false, true, false, false, false, true, false, false, true},
    {"OtherEvent", Inject::Packet, Bytes({2, 0x55, 1}), 0, SCARD_PRESENT, false,
     SCARD_PRESENT, true, false, false, false, false, true, true, false, false},
    {"DataChunk", Inject::Packet, Bytes({0, 3, 1, 2, 3}), 0, SCARD_PRESENT, false,
     SCARD_PRESENT, true, false, false, false, true, true, true, false, false},
    {"ReplyHeaderAfterRemoval", Inject::Packet, Bytes({1, 3, 5, 0, 0}), 0, SCARD_PRESENT, true,
     SCARD_PRESENT, true, false, false, false, false, false, true, true, false},
    {"ReplyHeader", Inject::Packet, Bytes({1, 3, 5, 0, 0}), 0, SCARD_PRESENT, false,
     SCARD_PRESENT, true, false, false, false, true, true, true, false, false},
    {"UnknownKind", Inject::Packet, Bytes({9, 1, 2, 3}), 0, SCARD_PRESENT, false,
     SCARD_PRESENT, true, false, false, false, false, true, true, false, true},
};
// clang-format on

void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.name;
}

class StandingReadOutcome : public LinkTest,
                            public ::testing::WithParamInterface<std::tuple<OutcomeCase, bool>> {};

TEST_P(StandingReadOutcome, UpdatesTheRecordsWakesTheWaiterAndPostsAsItShould) {
    const auto& [c, withWaiter] = GetParam();
    SetCardState(sc(), c.stateBefore);
    SetLinkFlag(rx()->CardPresent, TRUE);
    SetLinkFlag(rx()->DiscardNextReply, c.discardBefore);
    // A faulty read is served 100 ms after it is posted, once a waiter has had time to
    // register.
    if (c.inject == Inject::FailAfterPending || c.inject == Inject::ShortTransfer) {
        port().Arm({.kind = Fault::Kind::Delay, .direction = 1, .delayMs = 100});
    }
    if (c.inject == Inject::FailAfterPending) {
        port().Arm({.kind = Fault::Kind::FailAfterPending, .direction = 1});
    } else if (c.inject == Inject::ShortTransfer) {
        port().Arm({.kind = Fault::Kind::ShortIn, .direction = 1, .length = c.shortLength});
    }
    // The library hands the tracking request to CardTracking, which posts the standing read.
    auto tracking = Track(c.stateBefore == SCARD_ABSENT ? IOCTL_SMARTCARD_IS_PRESENT
                                                        : IOCTL_SMARTCARD_IS_ABSENT);
    Settle();
    ASSERT_FALSE(tracking->Done());
    ASSERT_EQ(OutstandingReads(), 1u);

    std::optional<emu::Thread> waiter;
    NTSTATUS waited = STATUS_PENDING;
    if (withWaiter) {
        waiter.emplace("waiter", [&] {
            const HostPacket ignored(sim::proto::Control(0x7E));
            waited = WriteAndAwaitEvent(sc(), ignored.bytes, TIMEOUT_NONE);
        });
        Settle();
        ASSERT_EQ(waited, STATUS_PENDING);
    }
    switch (c.inject) {
        case Inject::Cancel:
            EXPECT_EQ(CancelEventRead(sc(), 2000), STATUS_SUCCESS);
            break;
        case Inject::Packet:
            firmware().SendRaw(c.packet);
            break;
        case Inject::ShortTransfer:
            if (c.shortLength != 0) firmware().SendRaw(c.packet);
            emu::SleepMs(100);
            break;
        case Inject::FailAfterPending:
            emu::SleepMs(100);
            break;
    }
    Settle();
    if (waiter) {
        waiter->Join();
        EXPECT_EQ(waited, STATUS_SUCCESS);
        EXPECT_EQ(rx()->DataEvent, nullptr);
    }

    EXPECT_EQ(GetCardState(sc()), c.state);
    EXPECT_EQ(LinkFlag(rx()->CardPresent), c.cardPresent);
    EXPECT_EQ(LinkFlag(rx()->DiscardNextReply), c.discard);
    EXPECT_EQ(LinkFlag(rx()->ReadFailed), c.readFailed);
    EXPECT_EQ(LinkFlag(rx()->ReadCancelled), c.readCancelled);
    EXPECT_EQ(LinkFlag(rx()->PacketWaiting),
              withWaiter ? c.waitingWithWaiter : c.waitingWithoutWaiter);
    const bool posted = withWaiter ? c.postedWithWaiter : c.postedWithoutWaiter;
    EXPECT_EQ(OutstandingReads(), posted ? 1u : 0u);
    EXPECT_EQ(LinkFlag(rx()->ReadPending), posted);
    EXPECT_EQ(devExt()->PendingReadIrp != nullptr, posted);
    EXPECT_EQ(KeReadStateEvent(&devExt()->ReadCancelledEvent), c.readCancelled ? 1 : 0);
    if (c.trackingCompleted) {
        auto result = tracking->Wait(0);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->status, STATUS_SUCCESS);
        EXPECT_EQ(sc()->OsData->NotificationIrp, nullptr);
    } else {
        EXPECT_FALSE(tracking->Done());
    }
    if (LinkFlag(rx()->PacketWaiting) && c.inject == Inject::Packet) {
        EXPECT_EQ(Packet(std::to_array(rx()->EventPacket)), c.packet);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryOutcome, StandingReadOutcome,
                         ::testing::Combine(::testing::ValuesIn(kOutcomes), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_CommandWaiting" : "_NoCommand");
                         });

class StandingReadTest : public LinkTest {};

TEST_F(StandingReadTest, StartWhileOutstandingPostsNothing) {
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    EXPECT_EQ(StartEventRead(sc()), STATUS_PENDING);
    // A caller that clears ReadPending while the read is out still cannot post a second.
    SetLinkFlag(rx()->ReadPending, FALSE);
    EXPECT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Settle();
    EXPECT_EQ(OutstandingReads(), 1u);
    EXPECT_TRUE(LinkFlag(rx()->ReadPending));
}

TEST_F(StandingReadTest, RefusedReadFailsAtOnceAndWakesTheWaiterAtOnce) {
    port().Arm(
        {.kind = Fault::Kind::RefuseAtOnce, .direction = 1, .status = STATUS_DEVICE_NOT_CONNECTED});
    EXPECT_EQ(StartEventRead(sc()), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(LinkFlag(rx()->ReadFailed));
    EXPECT_FALSE(LinkFlag(rx()->ReadPending));
    EXPECT_EQ(devExt()->PendingReadIrp, nullptr);

    SetLinkFlag(rx()->ReadFailed, FALSE);
    port().Arm(
        {.kind = Fault::Kind::RefuseAtOnce, .direction = 1, .status = STATUS_DEVICE_NOT_CONNECTED});
    const HostPacket ignored(sim::proto::Control(0x7E));
    const emu::Ticks start = emu::Now();
    EXPECT_EQ(WriteAndAwaitEvent(sc(), ignored.bytes, TIMEOUT_NONE), STATUS_SUCCESS);
    EXPECT_EQ(emu::Now(), start);
    EXPECT_TRUE(LinkFlag(rx()->ReadFailed));
}

TEST_F(StandingReadTest, AwaitWithLimitTimesOutOnASilentReader) {
    const HostPacket ignored(sim::proto::Control(0x7E));
    const emu::Ticks start = emu::Now();
    EXPECT_EQ(WriteAndAwaitEvent(sc(), ignored.bytes, 5000), STATUS_TIMEOUT);
    EXPECT_EQ(emu::Now() - start, 5000 * emu::kTicksPerMs);
    EXPECT_EQ(rx()->DataEvent, nullptr);
    EXPECT_EQ(OutstandingReads(), 1u);
}

// Without memory for a standing read nothing could end the wait: the packet still goes out
// and the caller is back at once, to read the answer itself.
TEST_F(StandingReadTest, AwaitWithoutMemoryForTheReadDoesNotWaitForever) {
    emu::faults::FailNth(emu::FaultSite::Pool, 1);
    const HostPacket header(sim::proto::CommandHeader(sim::proto::CMD_GET_VERSION, 0));
    EXPECT_EQ(WriteAndAwaitEvent(sc(), header.bytes, TIMEOUT_NONE), STATUS_SUCCESS);
    EXPECT_EQ(emu::faults::Failures(emu::FaultSite::Pool), 1u);
    EXPECT_EQ(OutPackets().size(), 1u);
    UCHAR reply[PACKET_SIZE] = {};
    EXPECT_EQ(ReadPacket(sc(), reply, 5000), STATUS_SUCCESS);
    EXPECT_EQ(reply[0], PKT_REPLY);
}

TEST_F(StandingReadTest, TrackingRequestWithEmptySlotStillPostsTheRead) {
    EXPECT_EQ(CardTracking(sc()), STATUS_PENDING);
    Settle();
    EXPECT_EQ(OutstandingReads(), 1u);
}

TEST_F(StandingReadTest, CancelledTrackingRequestEndsOnceAndTheReadStays) {
    auto tracking = Track(IOCTL_SMARTCARD_IS_ABSENT);
    Settle();
    ASSERT_NE(sc()->OsData->NotificationIrp, nullptr);
    EXPECT_TRUE(tracking->Cancel());
    auto result = tracking->Wait(0);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, STATUS_CANCELLED);
    EXPECT_EQ(sc()->OsData->NotificationIrp, nullptr);
    // A card event afterwards finds no request to complete.
    firmware().SendRaw(sim::proto::CardStatusEvent(false));
    Settle();
    EXPECT_EQ(GetCardState(sc()), ULONG{SCARD_ABSENT});
}

// The request's PendingReadIrp may complete at any moment while it is being cancelled; the
// canceller's hold keeps it allocated across IoCancelIrp, whichever side wins.
TEST_F(StandingReadTest, CancelRacingTheCompletionNeverReachesAFreedRequest) {
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        SetLinkFlag(rx()->ReadCancelled, FALSE);
        ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
        Settle();
        emu::Thread sender("sender", [&] { firmware().SendRaw(sim::proto::CardEvent(0x55, 1)); });
        (void)CancelEventRead(sc(), 10);
        sender.Join();
        Settle();
        (void)CancelEventRead(sc(), 10);
        Settle();
        ASSERT_EQ(OutstandingReads(), 0u);
        ASSERT_EQ(devExt()->PendingReadIrp, nullptr);
    }
    EXPECT_EQ(emu::OutstandingIrps(), 0u);
}

}  // namespace
}  // namespace linktest

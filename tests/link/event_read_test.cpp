// The standing read: every outcome of its completion, with and without a command waiting,
// and the guarantees around posting, cancelling and tracking.
#include <optional>
#include "common/link_state.hpp"

#include "link/link_fixture.hpp"

namespace linktest {
namespace {

using emu::usb::Fault;

enum class Inject { Packet, FailAfterPending, ShortTransfer, Cancel };
enum class Waiter { None, Command };

struct OutcomeCase {
    const char* name;
    Inject inject;
    Packet packet = {};
    uint32_t shortLength = 0;
    ULONG stateBefore = SCARD_PRESENT;
    bool discardBefore = false;
    // Expected afterwards.
    ULONG state = SCARD_PRESENT;
    bool cardPresent = true;
    bool discard = false;
    bool readFailed = false;
    bool readCancelled = false;
    // PacketWaiting afterwards. With no command waiting, an older packet was left waiting
    // before the read completed: a completion that overwrites EventPacket without keeping the
    // new packet must not let the old flag vouch for it.
    bool waitingWithoutWaiter = false;
    bool waitingWithWaiter = false;
    // The read is outstanding again afterwards.
    bool postedWithoutWaiter = false;
    bool postedWithWaiter = false;
    bool trackingCompleted = false;
};

const OutcomeCase kOutcomes[] = {
    {.name = "Cancelled",
     .inject = Inject::Cancel,
     .cardPresent = false,
     .readCancelled = true,
     .waitingWithoutWaiter = true},
    {.name = "Error",
     .inject = Inject::FailAfterPending,
     .cardPresent = false,
     .readFailed = true,
     .waitingWithoutWaiter = true},
    {.name = "ShortTransfer",
     .inject = Inject::ShortTransfer,
     .packet = Bytes({2, 0x81, 1}),
     .shortLength = 3,
     .cardPresent = false,
     .waitingWithoutWaiter = true,
     .postedWithoutWaiter = true},
    {.name = "ZeroLengthTransfer",
     .inject = Inject::ShortTransfer,
     .cardPresent = false,
     .waitingWithoutWaiter = true,
     .postedWithoutWaiter = true},
    {.name = "CardInserted",
     .inject = Inject::Packet,
     .packet = Bytes({2, 0x81, 1}),
     .stateBefore = SCARD_ABSENT,
     .discardBefore = true,
     .waitingWithWaiter = true,
     // Nobody waits: the read goes up again for what the reader queued behind.
     .postedWithoutWaiter = true,
     .trackingCompleted = true},
    {.name = "CardRemoved",
     .inject = Inject::Packet,
     .packet = Bytes({2, 0x81, 0}),
     .state = SCARD_ABSENT,
     .cardPresent = false,
     .discard = true,
     .waitingWithWaiter = true,
     // Nobody waits: the read goes up again for what the reader queued behind.
     .postedWithoutWaiter = true,
     .trackingCompleted = true},
    {.name = "CardStatusOtherValue",
     .inject = Inject::Packet,
     .packet = Bytes({2, 0x81, 7}),
     .state = SCARD_ABSENT,
     .cardPresent = false,
     .discard = true,
     .waitingWithWaiter = true,
     // Nobody waits: the read goes up again for what the reader queued behind.
     .postedWithoutWaiter = true,
     .trackingCompleted = true},
    {.name = "OtherEvent",
     .inject = Inject::Packet,
     .packet = Bytes({2, 0x55, 1}),
     .waitingWithWaiter = true,
     .postedWithoutWaiter = true},
    {.name = "DataChunk",
     .inject = Inject::Packet,
     .packet = Bytes({0, 3, 1, 2, 3}),
     .waitingWithoutWaiter = true,
     .waitingWithWaiter = true,
     .postedWithoutWaiter = true},
    {.name = "ReplyHeaderAfterRemoval",
     .inject = Inject::Packet,
     .packet = Bytes({1, 3, 5, 0, 0}),
     .discardBefore = true,
     .postedWithoutWaiter = true,
     .postedWithWaiter = true},
    {.name = "ReplyHeader",
     .inject = Inject::Packet,
     .packet = Bytes({1, 3, 5, 0, 0}),
     .waitingWithoutWaiter = true,
     .waitingWithWaiter = true,
     .postedWithoutWaiter = true},
    {.name = "UnknownKind",
     .inject = Inject::Packet,
     .packet = Bytes({9, 1, 2, 3}),
     .waitingWithWaiter = true,
     .postedWithoutWaiter = true,
     .trackingCompleted = true},
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.name;
}
void PrintTo(Waiter w, std::ostream* os) {
    *os << (w == Waiter::Command ? "CommandWaiting" : "NoCommand");
}

class StandingReadOutcome : public LinkTest,
                            public ::testing::WithParamInterface<std::tuple<OutcomeCase, Waiter>> {
};

TEST_P(StandingReadOutcome, UpdatesTheRecordsWakesTheWaiterAndPostsAsItShould) {
    const auto& [c, waiterKind] = GetParam();
    const bool withWaiter = waiterKind == Waiter::Command;
    SetCardState(sc(), c.stateBefore);
    linkstate::Force(sc(), [&](auto& l) { l.CardPresent = TRUE; });
    linkstate::Force(sc(), [&](auto& l) { l.DiscardNextReply = c.discardBefore; });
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
    // An older packet that no command took (a late chunk, say) is waiting.
    linkstate::Force(sc(), [](auto& l) {
        l.EventPacket[0] = PKT_DATA;
        l.EventPacket[1] = 1;
        l.PacketWaiting = TRUE;
    });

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
        EXPECT_FALSE(linkstate::Now(sc()).Waiting);
    }

    EXPECT_EQ(GetCardState(sc()), c.state);
    EXPECT_EQ(linkstate::Now(sc()).CardPresent, c.cardPresent);
    EXPECT_EQ(linkstate::Now(sc()).DiscardNextReply, c.discard);
    EXPECT_EQ(linkstate::Now(sc()).ReadFailed, c.readFailed);
    EXPECT_EQ(linkstate::Now(sc()).ReadCancelled, c.readCancelled);
    EXPECT_EQ(linkstate::Now(sc()).PacketWaiting,
              withWaiter ? c.waitingWithWaiter : c.waitingWithoutWaiter);
    const bool posted = withWaiter ? c.postedWithWaiter : c.postedWithoutWaiter;
    EXPECT_EQ(OutstandingReads(), posted ? 1u : 0u);
    EXPECT_EQ(linkstate::Now(sc()).ReadPending, posted);
    EXPECT_EQ(linkstate::Now(sc()).PendingReadIrp != nullptr, posted);
    EXPECT_EQ(linkstate::ReadCancelledSignalled(sc()), c.readCancelled);
    if (c.trackingCompleted) {
        auto result = tracking->Wait(0);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->status, STATUS_SUCCESS);
        EXPECT_EQ(sc()->OsData->NotificationIrp, nullptr);
    } else {
        EXPECT_FALSE(tracking->Done());
    }
    if (linkstate::Now(sc()).PacketWaiting && c.inject == Inject::Packet) {
        EXPECT_EQ(Packet(std::to_array(linkstate::Now(sc()).EventPacket)), c.packet);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryOutcome, StandingReadOutcome,
                         ::testing::Combine(::testing::ValuesIn(kOutcomes),
                                            ::testing::Values(Waiter::None, Waiter::Command)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Waiter::Command ? "_CommandWaiting"
                                                                                : "_NoCommand");
                         });

class StandingReadTest : public LinkTest {};

TEST_F(StandingReadTest, StartWhileOutstandingPostsNothing) {
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    EXPECT_EQ(StartEventRead(sc()), STATUS_PENDING);
    // A command that gives the pipe back while the read is out still cannot post a second.
    GiveBackPipe(sc(), TRUE);
    EXPECT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Settle();
    EXPECT_EQ(OutstandingReads(), 1u);
    EXPECT_TRUE(linkstate::Now(sc()).ReadPending);
}

TEST_F(StandingReadTest, RefusedReadFailsAtOnceAndWakesTheWaiterAtOnce) {
    port().Arm(
        {.kind = Fault::Kind::RefuseAtOnce, .direction = 1, .status = STATUS_DEVICE_NOT_CONNECTED});
    EXPECT_EQ(StartEventRead(sc()), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(linkstate::Now(sc()).ReadFailed);
    EXPECT_FALSE(linkstate::Now(sc()).ReadPending);
    EXPECT_EQ(linkstate::Now(sc()).PendingReadIrp, nullptr);

    AllowEventRead(sc());  // as a start or the return to D0 does
    port().Arm(
        {.kind = Fault::Kind::RefuseAtOnce, .direction = 1, .status = STATUS_DEVICE_NOT_CONNECTED});
    const HostPacket ignored(sim::proto::Control(0x7E));
    const emu::Ticks start = emu::Now();
    EXPECT_EQ(WriteAndAwaitEvent(sc(), ignored.bytes, TIMEOUT_NONE), STATUS_SUCCESS);
    EXPECT_EQ(emu::Now(), start);
    EXPECT_TRUE(linkstate::Now(sc()).ReadFailed);
}

TEST_F(StandingReadTest, AwaitWithLimitTimesOutOnASilentReader) {
    const HostPacket ignored(sim::proto::Control(0x7E));
    const emu::Ticks start = emu::Now();
    EXPECT_EQ(WriteAndAwaitEvent(sc(), ignored.bytes, 5000), STATUS_TIMEOUT);
    EXPECT_EQ(emu::Now() - start, 5000 * emu::kTicksPerMs);
    EXPECT_FALSE(linkstate::Now(sc()).Waiting);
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

// A bus that completes a read inside the IofCallDriver that posted it, while the reader keeps
// answering at once: the standing read that posts itself again from its completion must not
// nest one call inside the other per packet (the verifier names the nesting), and loses none.
class InlineCompletionTest : public LinkTest {
 protected:
    static constexpr size_t kFlood = 100;  // far more packets than calls may nest
};

TEST_F(InlineCompletionTest, AFloodOfReadyPacketsIsTakenWithoutNestedCalls) {
    for (size_t i = 0; i < kFlood; ++i) {
        firmware().SendRaw(Bytes({PKT_EVENT, 0x55, static_cast<uint8_t>(i)}));
    }
    ASSERT_EQ(port().PendingIn(inEndpoint()), kFlood);
    port().SetInlineCompletion(true);
    EXPECT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Settle();
    EXPECT_TRUE(BreachRules().empty()) << emu::verifier::Describe();
    EXPECT_EQ(port().PendingIn(inEndpoint()), 0u);
    EXPECT_EQ(InPackets().size(), kFlood);
    // The read is up again, waiting for the next packet, and nothing was handed to anybody.
    EXPECT_EQ(OutstandingReads(), 1u);
    EXPECT_TRUE(linkstate::Now(sc()).ReadPending);
    EXPECT_FALSE(linkstate::Now(sc()).PacketWaiting);
    // The next packet still reaches the link: a card removal.
    firmware().SendRaw(sim::proto::CardStatusEvent(false));
    Settle();
    EXPECT_EQ(GetCardState(sc()), ULONG{SCARD_ABSENT});
}

// The repost that an inline completion handed to a work item has not run yet when the stop's
// cancel comes: the cancel waits for it (the records may be freed once the cancel returns),
// and no read is left posted.
TEST_F(InlineCompletionTest, CancelWaitsForAHandedOnRepost) {
    firmware().SendRaw(Bytes({PKT_EVENT, 0x55, 1}));
    port().SetInlineCompletion(true);
    emu::hooks::Hold repost({.point = emu::hooks::Point::SpinLockReleased,
                             .object = &sc()->OsData->SpinLock,
                             .thread = "worker*"});
    EXPECT_EQ(StartEventRead(sc()), STATUS_PENDING);
    ASSERT_TRUE(repost.WaitReached());
    NTSTATUS cancelled = STATUS_PENDING;
    emu::Thread stopper("stopper", [&] { cancelled = CancelEventRead(sc(), 2000); });
    Settle();
    const bool returnedEarly = cancelled != STATUS_PENDING;
    repost.Release();
    stopper.Join();
    Settle();
    EXPECT_FALSE(returnedEarly) << "the cancel returned while the repost was still to run";
    EXPECT_EQ(cancelled, STATUS_SUCCESS);
    EXPECT_EQ(OutstandingReads(), 0u);
    EXPECT_FALSE(linkstate::Now(sc()).ReadPending);
}

// The handed-on repost has put the next read up and not yet counted itself out when a cancel
// comes: the cancelled read's completion must not let the cancel return before the repost has
// finished with the records.
TEST_F(InlineCompletionTest, CancelWaitsForARepostThatHasPostedAndNotYetFinished) {
    firmware().SendRaw(Bytes({PKT_EVENT, 0x55, 1}));
    port().SetInlineCompletion(true);
    // The worker's last release of the link's lock in its repost, after the read is up.
    emu::hooks::Hold posted({.point = emu::hooks::Point::SpinLockReleased,
                             .object = &sc()->OsData->SpinLock,
                             .thread = "worker*",
                             .skip = 3});
    EXPECT_EQ(StartEventRead(sc()), STATUS_PENDING);
    ASSERT_TRUE(posted.WaitReached());
    ASSERT_EQ(OutstandingReads(), 1u) << "the repost's read is up";
    NTSTATUS cancelled = STATUS_PENDING;
    emu::Thread stopper("stopper", [&] { cancelled = CancelEventRead(sc(), 2000); });
    Settle();
    const bool returnedEarly = cancelled != STATUS_PENDING;
    posted.Release();
    stopper.Join();
    Settle();
    EXPECT_FALSE(returnedEarly) << "the cancel returned while the repost had yet to finish";
    EXPECT_EQ(cancelled, STATUS_SUCCESS);
    EXPECT_EQ(OutstandingReads(), 0u);
}

TEST_F(InlineCompletionTest, CommandsGetTheirRepliesAndRemovalWaitsForTheRepost) {
    port().SetInlineCompletion(true);
    for (int i = 0; i < 3; ++i) {
        const ExchangeResult r = Exchange(CMD_GET_VERSION, {}, Reply::Wanted);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.replyStatus, REPLY_STATUS_SUCCESS);
        EXPECT_FALSE(r.reply.empty());
    }
    // Unasked packets ready while the read is being stopped: the stop still ends.
    for (size_t i = 0; i < kFlood; ++i) {
        firmware().SendRaw(Bytes({PKT_EVENT, 0x55, static_cast<uint8_t>(i)}));
    }
    EXPECT_EQ(StartEventRead(sc()), STATUS_PENDING);
    // Removal at once, while the repost of the first completion waits for its worker: it
    // frees the records only once that repost has run.
    CompleteTrackingIrp(sc());
    file_.reset();
    EXPECT_EQ(device_.Destroy(), 0u);
    Settle();
    EXPECT_TRUE(BreachRules().empty()) << emu::verifier::Describe();
}

}  // namespace
}  // namespace linktest

// The command exchange: every result, the packets it puts on the bus, what it leaves posted,
// and the races with card events, cancellation and the shutdown notice.
#include <optional>
#include "common/link_state.hpp"

#include "link/link_fixture.hpp"

namespace linktest {
namespace {

using sim::ReaderFault;
namespace proto = sim::proto;

const std::vector<UCHAR> kVersion = {'R', 'K', 'R', ' ', '2', '.', '1', '0'};

std::vector<UCHAR> Sequence(size_t n) {
    std::vector<UCHAR> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<UCHAR>(i + 1);
    return bytes;
}

// Reply status of a case whose exchange must not write Status.
constexpr int kStatusNotWritten = -1;

struct ExchangeCase {
    const char* name;
    UCHAR code;
    size_t dataLength = 0;
    Reply reply = Reply::Wanted;
    StandingRead before = StandingRead::Posted;
    std::vector<ReaderFault> faults = {};
    std::function<void(LinkTest&)> prepare = {};  // extra preparation
    ULONG capacity = SMARTCARD_BUFFER_SIZE;
    // Expected.
    NTSTATUS status = STATUS_SUCCESS;
    int replyStatus = kStatusNotWritten;
    std::vector<UCHAR> replyData = {};
    StandingRead after = StandingRead::Posted;
    bool abortSent = false;
    ULONG cardState = SCARD_PRESENT;
    size_t outPackets = 1;  // command header and chunks, not counting an abort
};

ReaderFault Fault(ReaderFault::Kind kind, size_t index = 0, int value = 0,
                  std::vector<Packet> packets = {}) {
    ReaderFault f;
    f.kind = kind;
    f.index = index;
    f.value = value;
    f.packets = std::move(packets);
    return f;
}

void RequireCardWithoutOne(LinkTest& t) {
    linkstate::Force(t.sc(), [&](auto& l) { l.RequireCard = TRUE; });
    linkstate::Force(t.sc(), [&](auto& l) { l.CardPresent = FALSE; });
}

const ExchangeCase kCases[] = {
    // Commands without a reply: the reader's acknowledgement of a header-only command is
    // consumed, and the standing read is up afterwards.
    {.name = "SignalWithoutTheStandingRead",
     .code = proto::CMD_VENDOR_SIGNAL,
     .reply = Reply::None,
     .before = StandingRead::NotPosted},
    {.name = "ThirteenBytesWithoutReplyKeepTheReadPosted",
     .code = proto::CMD_VENDOR_WRITE,
     .dataLength = 13,
     .reply = Reply::None,
     .outPackets = 4},
    {.name = "RefusedHeaderThroughTheStandingReadIsTheResult",
     .code = proto::CMD_VENDOR_SIGNAL,
     .reply = Reply::None,
     .prepare =
         [](LinkTest& t) {
             t.port().Arm({.kind = emu::usb::Fault::Kind::RefuseAtOnce,
                           .direction = 0,
                           .status = STATUS_DEVICE_DATA_ERROR});
         },
     .status = STATUS_DEVICE_DATA_ERROR,
     .outPackets = 0},
    // Replies.
    {.name = "ReplyThroughTheStandingRead",
     .code = proto::CMD_GET_VERSION,
     .replyStatus = proto::REPLY_SUCCESS,
     .replyData = kVersion},
    {.name = "ReplyWithoutTheStandingRead",
     .code = proto::CMD_GET_VERSION,
     .before = StandingRead::NotPosted,
     .replyStatus = proto::REPLY_SUCCESS,
     .replyData = kVersion,
     .after = StandingRead::NotPosted},
    {.name = "DataAndReply",
     .code = proto::CMD_TRANSMIT_APDU,
     .dataLength = 13,
     .replyStatus = proto::REPLY_CARD_ERROR,
     .replyData = {sim::CARD_ERROR_NO_CARD},
     .outPackets = 4},
    {.name = "CancelledStatusInData",
     .code = proto::CMD_GET_VERSION,
     .faults = {Fault(ReaderFault::Kind::StatusInData, 1, proto::REPLY_CANCELLED)},
     .replyStatus = proto::REPLY_CANCELLED},
    {.name = "MuteStatusInDataSwallowsTheCard",
     .code = proto::CMD_GET_VERSION,
     .faults = {Fault(ReaderFault::Kind::StatusInData, 1, proto::REPLY_CARD_ERROR)},
     .replyStatus = proto::REPLY_CARD_ERROR,
     .cardState = SCARD_SWALLOWED},
    // The last chunk carries more than the announced total: only the total is stored.
    {.name = "LastChunkLongerThanTheTotal",
     .code = proto::CMD_GET_VERSION,
     .faults = {Fault(ReaderFault::Kind::Script, 0, 0,
                      {proto::ReplyHeader(proto::REPLY_SUCCESS, 2),
                       Bytes({0, 6, 'a', 'b', 'c', 'd', 'e', 'f'})})},
     .replyStatus = proto::REPLY_SUCCESS,
     .replyData = {'a', 'b'}},
    // A reply announced longer than the caller's area is abandoned at its header: nothing is
    // stored and the reader is told to drop the command.
    {.name = "ReplyLongerThanTheCallersAreaIsAbandoned",
     .code = proto::CMD_GET_VERSION,
     .capacity = 4,
     .status = STATUS_INVALID_DEVICE_REQUEST,
     .replyStatus = proto::REPLY_SUCCESS,
     .abortSent = true},
    // Malformed and missing replies; the standing read is up afterwards, taken over or not,
    // to receive what the reader may still send for the abandoned command.
    {.name = "FirstPacketNeitherHeaderNorEvent",
     .code = proto::CMD_GET_VERSION,
     .faults = {Fault(ReaderFault::Kind::Script, 0, 0, {Bytes({0, 2, 9, 9})})},
     .status = STATUS_INVALID_DEVICE_REQUEST},
    {.name = "NoPacketWithinFiveSeconds",
     .code = proto::CMD_GET_VERSION,
     .before = StandingRead::NotPosted,
     .faults = {Fault(ReaderFault::Kind::Silence)},
     .status = STATUS_INVALID_DEVICE_REQUEST},
    {.name = "HeaderByteCountZero",
     .code = proto::CMD_GET_VERSION,
     .faults = {Fault(ReaderFault::Kind::ReplyHeaderBytes, 0, 0)},
     .status = STATUS_INVALID_DEVICE_REQUEST},
    {.name = "HeaderByteCountSeven",
     .code = proto::CMD_GET_VERSION,
     .faults = {Fault(ReaderFault::Kind::ReplyHeaderBytes, 0, 7)},
     .status = STATUS_INVALID_DEVICE_REQUEST},
    {.name = "UnknownKindInData",
     .code = proto::CMD_GET_VERSION,
     .faults = {Fault(ReaderFault::Kind::InsertPacket, 1, 0, {Bytes({9, 1})})},
     .status = STATUS_INVALID_DEVICE_REQUEST,
     .replyStatus = proto::REPLY_SUCCESS},
    {.name = "OtherReplyHeaderInData",
     .code = proto::CMD_GET_VERSION,
     .faults = {Fault(ReaderFault::Kind::InsertPacket, 1, 0, {Bytes({1, 1, 5})})},
     .status = STATUS_INVALID_DEVICE_REQUEST,
     .replyStatus = proto::REPLY_SUCCESS},
    {.name = "ChunkCountAboveSix",
     .code = proto::CMD_GET_VERSION,
     .faults = {Fault(ReaderFault::Kind::ChunkLength, 0, 7)},
     .status = STATUS_INVALID_DEVICE_REQUEST,
     .replyStatus = proto::REPLY_SUCCESS},
    {.name = "DataReadTimesOut",
     .code = proto::CMD_GET_VERSION,
     .faults = {Fault(ReaderFault::Kind::Script, 0, 0,
                      {proto::ReplyHeader(proto::REPLY_SUCCESS, 20), Bytes({0, 6})})},
     .status = STATUS_IO_TIMEOUT,
     .replyStatus = proto::REPLY_SUCCESS},
    // Card presence.
    {.name = "DataWithoutRequiredCard",
     .code = proto::CMD_VENDOR_WRITE,
     .dataLength = 13,
     .reply = Reply::None,
     .prepare = RequireCardWithoutOne,
     .status = STATUS_NO_MEDIA},
    {.name = "NoDataWithoutRequiredCardGoesOut",
     .code = proto::CMD_GET_VERSION,
     .prepare = RequireCardWithoutOne,
     .replyStatus = proto::REPLY_SUCCESS,
     .replyData = kVersion},
    {.name = "ReadFailedBeforeTheReply",
     .code = proto::CMD_GET_VERSION,
     .before = StandingRead::NotPosted,
     .prepare =
         [](LinkTest& t) {
             linkstate::Force(t.sc(), [](auto& l) { l.ReadState = LINK_READ_FAILED; });
         },
     .status = STATUS_NO_MEDIA,
     .after = StandingRead::NotPosted},
    {.name = "CardRemovedInPlaceOfTheReply",
     .code = proto::CMD_GET_VERSION,
     .faults = {Fault(ReaderFault::Kind::CardEventInReply, 0, 0)},
     .status = STATUS_NO_MEDIA,
     .cardState = SCARD_ABSENT},
    {.name = "CardInsertedInPlaceOfTheReply",
     .code = proto::CMD_GET_VERSION,
     .faults = {Fault(ReaderFault::Kind::CardEventInReply, 0, 1)},
     .status = STATUS_IO_TIMEOUT},
    {.name = "CardRemovedInTheData",
     .code = proto::CMD_GET_VERSION,
     .faults = {Fault(ReaderFault::Kind::CardEventInReply, 1, 0)},
     .status = STATUS_NO_MEDIA,
     .replyStatus = proto::REPLY_SUCCESS,
     .cardState = SCARD_ABSENT},
    {.name = "DataLengthAbove65535IsRefused",
     .code = proto::CMD_VENDOR_WRITE,
     .dataLength = 65536,
     .reply = Reply::None,
     .before = StandingRead::NotPosted,
     .status = STATUS_INVALID_PARAMETER,
     .after = StandingRead::NotPosted,
     .outPackets = 0},
};

void PrintTo(const ExchangeCase& c, std::ostream* os) {
    *os << c.name;
}

class ExchangeResults : public LinkTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(ExchangeResults, EndsWithItsResultAndLeavesTheLinkAsItShould) {
    const ExchangeCase& c = GetParam();
    for (const ReaderFault& f : c.faults) firmware().Arm(f);
    if (c.before == StandingRead::Posted) {
        ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
        Settle();
    }
    if (c.prepare) c.prepare(*this);
    const std::vector<UCHAR> data = Sequence(c.dataLength);
    ExchangeResult r = Exchange(c.code, data, c.reply, c.capacity);
    Settle();

    EXPECT_EQ(r.status, c.status);
    if (c.replyStatus == kStatusNotWritten) {
        EXPECT_EQ(r.replyStatus, 0xEE) << "status written";
    } else {
        EXPECT_EQ(r.replyStatus, c.replyStatus);
    }
    if (NT_SUCCESS(r.status) || !c.replyData.empty()) {
        EXPECT_EQ(r.reply, c.replyData);
    }
    // A data read that timed out was cancelled: what is left on the pipe is the standing read.
    const bool posted = c.after == StandingRead::Posted;
    EXPECT_EQ(linkstate::Now(sc()).PendingReadIrp != nullptr, posted);
    EXPECT_EQ(OutstandingReads(), posted ? 1u : 0u);
    EXPECT_EQ(GetCardState(sc()), c.cardState);
    // Whatever the reader sent for this command, nothing is left for the next one to take.
    EXPECT_FALSE(linkstate::Now(sc()).PacketWaiting && NT_SUCCESS(r.status));

    std::vector<Packet> out = OutPackets();
    const bool aborted = !out.empty() && out.back() == proto::CommandHeader(proto::CMD_ABORT, 0);
    EXPECT_EQ(aborted, c.abortSent);
    if (aborted) out.pop_back();
    ASSERT_EQ(out.size(), c.outPackets);
    if (c.outPackets == 0) return;  // refused, or nothing sent
    EXPECT_EQ(out[0], proto::CommandHeader(c.code, static_cast<uint16_t>(c.dataLength), 0));
    const std::vector<Packet> chunks = proto::DataChunks(data);
    for (size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i], chunks[i - 1]) << "chunk " << i;
}

INSTANTIATE_TEST_SUITE_P(EveryResult, ExchangeResults, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ExchangeRaces : public LinkTest {
 protected:
    // Runs the exchange on its own thread, so the test can act while it waits.
    void StartExchange(UCHAR code, std::vector<UCHAR> data, Reply reply = Reply::Wanted) {
        data_ = std::move(data);
        worker_.emplace("exchange", [this, code, reply] {
            result_ = Exchange(code, data_, reply);
            done_ = emu::Now();
        });
        Settle();
        ASSERT_EQ(result_.status, STATUS_PENDING) << "the exchange did not wait";
    }
    ExchangeResult Finish() {
        worker_->Join();
        Settle();
        return result_;
    }
    bool AbortSent() const {
        std::vector<Packet> out = OutPackets();
        return !out.empty() && out.back() == proto::CommandHeader(proto::CMD_ABORT, 0);
    }

    std::vector<UCHAR> data_;
    std::optional<emu::Thread> worker_;
    ExchangeResult result_;
    emu::Ticks done_ = 0;
};

TEST_F(ExchangeRaces, CardRemovalWhileACommandWaitsEndsItWithNoMedia) {
    firmware().Arm(Fault(ReaderFault::Kind::Silence));
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    auto tracking = Track(IOCTL_SMARTCARD_IS_ABSENT);
    StartExchange(proto::CMD_GET_VERSION, {});
    firmware().SendRaw(proto::CardStatusEvent(false));
    ExchangeResult r = Finish();
    EXPECT_EQ(r.status, STATUS_NO_MEDIA);
    EXPECT_EQ(GetCardState(sc()), ULONG{SCARD_ABSENT});
    auto tracked = tracking->Wait(0);
    ASSERT_TRUE(tracked.has_value());
    EXPECT_EQ(tracked->status, STATUS_SUCCESS);
    // The standing read is up again to receive the end of the abandoned command's reply.
    EXPECT_EQ(OutstandingReads(), 1u);
}

TEST_F(ExchangeRaces, CardInsertionWhileACommandWaitsEndsItWithTimeout) {
    firmware().Arm(Fault(ReaderFault::Kind::Silence));
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    StartExchange(proto::CMD_GET_VERSION, {});
    firmware().SendRaw(proto::CardStatusEvent(true));
    ExchangeResult r = Finish();
    EXPECT_EQ(r.status, STATUS_IO_TIMEOUT);
    EXPECT_TRUE(linkstate::Now(sc()).CardPresent);
    EXPECT_EQ(OutstandingReads(), 1u);
}

TEST_F(ExchangeRaces, StopWhileWaitingAfterAHeaderAbortsWithInvalidRequest) {
    firmware().Arm(Fault(ReaderFault::Kind::Silence));
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    StartExchange(proto::CMD_GET_VERSION, {});
    EXPECT_EQ(CancelEventRead(sc(), 2000), STATUS_SUCCESS);
    ExchangeResult r = Finish();
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(AbortSent());
    EXPECT_FALSE(linkstate::Now(sc()).ReadCancelled);
    EXPECT_EQ(OutstandingReads(), 0u);
}

TEST_F(ExchangeRaces, StopWhileWaitingAfterTheLastChunkAbortsWithNoMedia) {
    firmware().Arm(Fault(ReaderFault::Kind::Silence));
    StartExchange(proto::CMD_TRANSMIT_APDU, Sequence(7));
    EXPECT_EQ(CancelEventRead(sc(), 2000), STATUS_SUCCESS);
    ExchangeResult r = Finish();
    EXPECT_EQ(r.status, STATUS_NO_MEDIA);
    EXPECT_TRUE(AbortSent());
    EXPECT_EQ(OutstandingReads(), 0u);
}

TEST_F(ExchangeRaces, StopWhileTheDataIsCollectedHasNoReadToCancel) {
    firmware().Arm(Fault(ReaderFault::Kind::Script, 0, 0, {proto::ReplyHeader(5, 4)}));
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    StartExchange(proto::CMD_GET_VERSION, {});
    EXPECT_EQ(OutstandingReads(), 1u);  // the exchange's own data read
    EXPECT_EQ(linkstate::Now(sc()).PendingReadIrp, nullptr);
    EXPECT_EQ(CancelEventRead(sc(), 2000), STATUS_SUCCESS);
    firmware().SendRaw(Bytes({0, 4, 'a', 'b', 'c', 'd'}));
    ExchangeResult r = Finish();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.reply, (std::vector<UCHAR>{'a', 'b', 'c', 'd'}));
    // The stop holds until the next start: the exchange's end posts nothing.
    EXPECT_EQ(OutstandingReads(), 0u);
}

TEST_F(ExchangeRaces, ShutdownAfterTheLastChunkAbortsWithNoMedia) {
    firmware().Arm(Fault(ReaderFault::Kind::Silence));
    StartExchange(proto::CMD_TRANSMIT_APDU, Sequence(7));
    EXPECT_TRUE(WakeWaiterForShutdown(sc()));
    ExchangeResult r = Finish();
    EXPECT_EQ(r.status, STATUS_NO_MEDIA);
    EXPECT_TRUE(AbortSent());
    EXPECT_FALSE(linkstate::Now(sc()).ShutdownSeen);
    EXPECT_FALSE(WakeWaiterForShutdown(sc())) << "no command waits any more";
}

TEST_F(ExchangeRaces, ShutdownAfterAHeaderLetsTheCommandReadItsReply) {
    firmware().Arm(Fault(ReaderFault::Kind::Silence));
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    StartExchange(proto::CMD_GET_VERSION, {});
    const emu::Ticks woken = emu::Now();
    EXPECT_TRUE(WakeWaiterForShutdown(sc()));
    ExchangeResult r = Finish();
    // It went on to read a reply from the pipe, and the silent reader sent none.
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(done_ - woken, 5000 * emu::kTicksPerMs);
    EXPECT_FALSE(AbortSent());
    EXPECT_TRUE(linkstate::Now(sc()).ShutdownSeen);
}

// After a removal the standing read drops the next reply header and posts itself again; the
// exchange's own re-posting at its end must not add a second read.
TEST_F(ExchangeRaces, DroppedReplyHeaderLeavesOneStandingRead) {
    linkstate::Force(sc(), [&](auto& l) { l.DiscardNextReply = TRUE; });
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    firmware().Arm(Fault(ReaderFault::Kind::Script, 0, 0, {proto::ReplyHeader(5, 0)}));
    ExchangeResult r = Exchange(proto::CMD_GET_VERSION, {}, Reply::Wanted);
    Settle();
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);  // its reply was dropped
    EXPECT_FALSE(linkstate::Now(sc()).DiscardNextReply);
    EXPECT_EQ(OutstandingReads(), 1u);
    // The next reply header is delivered normally.
    r = Exchange(proto::CMD_GET_VERSION, {}, Reply::Wanted);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.reply, kVersion);
}

// A data read that the lower driver accepts and then fails brings nothing; the exchange must
// not take the previous chunk a second time.
TEST_F(ExchangeRaces, FailedDataReadDoesNotRepeatThePreviousChunk) {
    firmware().Arm(Fault(ReaderFault::Kind::Script, 0, 0, {proto::ReplyHeader(5, 12)}));
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    StartExchange(proto::CMD_GET_VERSION, {});
    ASSERT_EQ(OutstandingReads(), 1u);  // the first data read waits
    port().Arm({.kind = emu::usb::Fault::Kind::FailAfterPending, .direction = 1});
    firmware().SendRaw(Bytes({0, 6, 'a', 'b', 'c', 'd', 'e', 'f'}));
    ExchangeResult r = Finish();
    EXPECT_EQ(r.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(r.replyLength, 0xEEEEu);
}

// A data read whose limit passed is cancelled, so that it cannot take a packet meant for a
// later reader of the pipe; a late chunk then reaches the standing read instead.
TEST_F(ExchangeRaces, TimedOutDataReadIsCancelled) {
    firmware().Arm(Fault(ReaderFault::Kind::Script, 0, 0,
                         {proto::ReplyHeader(5, 12), Bytes({0, 6, 1, 2, 3, 4, 5, 6})}));
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    ExchangeResult r = Exchange(proto::CMD_GET_VERSION, {}, Reply::Wanted);
    EXPECT_EQ(r.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(OutstandingReads(), 1u);
    ASSERT_NE(linkstate::Now(sc()).PendingReadIrp, nullptr);
    firmware().SendRaw(Bytes({0, 6, 7, 8, 9, 10, 11, 12}));
    Settle();
    // The standing read received the late chunk, as the end of the abandoned reply that no
    // command takes.
    const LINK_SNAPSHOT now = linkstate::Now(sc());
    EXPECT_EQ(now.EventPacket[2], 7);
    EXPECT_FALSE(now.PacketWaiting);
    EXPECT_EQ(now.Abandoned, LINK_ABANDONED_NONE);
}

}  // namespace
}  // namespace linktest

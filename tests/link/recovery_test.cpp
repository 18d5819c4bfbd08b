// A reply belongs to the command that asked for it, every wait of a command ends, and no
// failure flag outlives the condition that set it: late and unasked packets, commands without
// a reply, restarts, recovered reads, and a reader that refuses every packet.
#include <optional>

#include "link/link_fixture.hpp"

namespace linktest {
namespace {

using emu::usb::Fault;
using sim::ReaderFault;
namespace proto = sim::proto;

const std::vector<UCHAR> kVersion = {'R', 'K', 'R', ' ', '2', '.', '1', '0'};
const std::vector<UCHAR> kPinInfo = {0x01, 0x00, 0x00, 0x00};

ReaderFault Script(std::vector<Packet> packets) {
    ReaderFault f;
    f.kind = ReaderFault::Kind::Script;
    f.packets = std::move(packets);
    return f;
}

class RecoveryTest : public LinkTest {
 protected:
    bool AbortSent() const {
        for (const Packet& p : OutPackets()) {
            if (p == proto::CommandHeader(proto::CMD_ABORT, 0)) return true;
        }
        return false;
    }
    // Both commands get their own replies, with nothing aborted.
    void ExpectOwnReplies() {
        ExchangeResult version = Exchange(proto::CMD_GET_VERSION, {}, Reply::Wanted);
        EXPECT_EQ(version.status, STATUS_SUCCESS);
        EXPECT_EQ(version.replyStatus, proto::REPLY_SUCCESS);
        EXPECT_EQ(version.reply, kVersion);
        ExchangeResult pinInfo = Exchange(proto::CMD_GET_PIN_INFO, {}, Reply::Wanted);
        EXPECT_EQ(pinInfo.status, STATUS_SUCCESS);
        EXPECT_EQ(pinInfo.reply, kPinInfo);
        EXPECT_FALSE(AbortSent());
    }
};

// An exchange gives up while the reader is still sending its reply; a card-status event
// follows. The late chunk must not vouch for the event, nor be taken as a later reply.
TEST_F(RecoveryTest, LateChunkOfAnAbandonedCommandIsNeverTakenAsTheNextReply) {
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    firmware().Arm(Script({proto::ReplyHeader(proto::REPLY_SUCCESS, 12), Bytes({0, 6, 1, 2, 3})}));
    ExchangeResult abandoned = Exchange(proto::CMD_GET_VERSION, {}, Reply::Wanted);
    ASSERT_EQ(abandoned.status, STATUS_IO_TIMEOUT);
    firmware().SendRaw(Bytes({0, 6, 7, 8, 9, 10, 11, 12}));  // the late chunk
    Settle();
    firmware().SendRaw(proto::CardStatusEvent(true));
    Settle();
    ExpectOwnReplies();
}

// An unasked reply header that arrived with no command waiting is not the next reply either.
TEST_F(RecoveryTest, UnaskedReplyWaitingBeforeTheHeaderIsForgotten) {
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    firmware().SendRaw(proto::ReplyHeader(proto::REPLY_ERROR, 0));
    Settle();
    ASSERT_TRUE(LinkFlag(rx()->PacketWaiting));
    ExpectOwnReplies();
}

// The same without a standing read: an unasked reply waits, the device stops and starts, and
// the next command collects its reply from the pipe itself.
TEST_F(RecoveryTest, UnaskedReplyFromBeforeAStopIsForgotten) {
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    firmware().SendRaw(proto::ReplyHeader(proto::REPLY_ERROR, 0));
    Settle();
    ASSERT_TRUE(LinkFlag(rx()->PacketWaiting));
    ASSERT_EQ(CancelEventRead(sc(), 2000), STATUS_SUCCESS);
    AllowEventRead(sc());
    ASSERT_EQ(OutstandingReads(), 0u);
    ExchangeResult version = Exchange(proto::CMD_GET_VERSION, {}, Reply::Wanted);
    EXPECT_EQ(version.status, STATUS_SUCCESS);
    EXPECT_EQ(version.replyStatus, proto::REPLY_SUCCESS);
    EXPECT_EQ(version.reply, kVersion);
}

// Commands without data and without a reply end whatever the reader answers, and an
// acknowledgement it sends is consumed by the command it answers.
enum class Answer { Acknowledge, Silence };

struct NoReplyCase {
    const char* name;
    UCHAR code;
    Answer answer;
    StandingRead read;
    int64_t elapsedMs;
};

const NoReplyCase kNoReply[] = {
    {.name = "SignalAcknowledged",
     .code = proto::CMD_VENDOR_SIGNAL,
     .answer = Answer::Acknowledge,
     .read = StandingRead::Posted,
     .elapsedMs = 0},
    {.name = "SignalUnanswered",
     .code = proto::CMD_VENDOR_SIGNAL,
     .answer = Answer::Silence,
     .read = StandingRead::Posted,
     .elapsedMs = TIMEOUT_ACKNOWLEDGE_MS},
    {.name = "SignalAcknowledgedWithoutTheStandingRead",
     .code = proto::CMD_VENDOR_SIGNAL,
     .answer = Answer::Acknowledge,
     .read = StandingRead::NotPosted,
     .elapsedMs = 0},
    {.name = "EmptyWriteAcknowledged",
     .code = proto::CMD_VENDOR_WRITE,
     .answer = Answer::Acknowledge,
     .read = StandingRead::Posted,
     .elapsedMs = 0},
    {.name = "EmptyWriteUnanswered",
     .code = proto::CMD_VENDOR_WRITE,
     .answer = Answer::Silence,
     .read = StandingRead::Posted,
     .elapsedMs = TIMEOUT_ACKNOWLEDGE_MS},
};

void PrintTo(const NoReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class NoReplyCommand : public RecoveryTest, public ::testing::WithParamInterface<NoReplyCase> {};

TEST_P(NoReplyCommand, EndsWithSuccessAndLeavesNoAnswerForTheNextCommand) {
    const NoReplyCase& c = GetParam();
    if (c.read == StandingRead::Posted) {
        ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    }
    if (c.answer == Answer::Silence) {
        ReaderFault silence;
        silence.kind = ReaderFault::Kind::Silence;
        silence.code = c.code;
        firmware().Arm(silence);
    }
    const emu::Ticks start = emu::Now();
    ExchangeResult r = Exchange(c.code, {}, Reply::None);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(emu::Now() - start, c.elapsedMs * emu::kTicksPerMs);
    EXPECT_EQ(OutPackets(), std::vector<Packet>{proto::CommandHeader(c.code, 0)});
    EXPECT_FALSE(LinkFlag(rx()->PacketWaiting));
    ExpectOwnReplies();
}

INSTANTIATE_TEST_SUITE_P(Answers, NoReplyCommand, ::testing::ValuesIn(kNoReply),
                         [](const auto& info) { return std::string(info.param.name); });

// How the last standing read ended describes that read only: once a fresh one is posted (by
// the next tracking request, after a restart), commands run normally.
enum class ReadEnd { StopAndStart, PipeCancelled, TransferError };

struct ReadEndCase {
    const char* name;
    ReadEnd end;
};

const ReadEndCase kReadEnds[] = {
    {.name = "StopAndStart", .end = ReadEnd::StopAndStart},
    {.name = "CancelledWithoutAStop", .end = ReadEnd::PipeCancelled},
    {.name = "TransferError", .end = ReadEnd::TransferError},
};

void PrintTo(const ReadEndCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadEndFlags : public RecoveryTest, public ::testing::WithParamInterface<ReadEndCase> {};

TEST_P(ReadEndFlags, DoNotOutliveAFreshStandingRead) {
    InsertEchoCard();
    ASSERT_EQ(OutstandingReads(), 0u);  // the insertion event ended the read
    if (GetParam().end == ReadEnd::TransferError) {
        port().Arm({.kind = Fault::Kind::FailAfterPending, .direction = 1});
    }
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    switch (GetParam().end) {
        case ReadEnd::StopAndStart:
            ASSERT_EQ(CancelEventRead(sc(), 2000), STATUS_SUCCESS);
            AllowEventRead(sc());  // the start
            break;
        case ReadEnd::PipeCancelled:
            ASSERT_TRUE(IoCancelIrp(devExt()->PendingReadIrp));
            Settle();
            break;
        case ReadEnd::TransferError:
            Settle();
            ASSERT_TRUE(LinkFlag(rx()->ReadFailed));
            break;
    }
    ASSERT_EQ(OutstandingReads(), 0u);
    ASSERT_EQ(CardTracking(sc()), STATUS_PENDING);  // the library's next tracking request
    machine().ClearTrace();
    ExpectOwnReplies();
    const std::vector<UCHAR> apdu = {0x00, 0xB0, 0x00, 0x00};
    ExchangeResult transmit = Exchange(proto::CMD_TRANSMIT_APDU, apdu, Reply::Wanted);
    EXPECT_EQ(transmit.status, STATUS_SUCCESS);
    EXPECT_FALSE(AbortSent());
    EXPECT_FALSE(LinkFlag(rx()->ReadFailed));
    EXPECT_FALSE(LinkFlag(rx()->ReadCancelled));
}

INSTANTIATE_TEST_SUITE_P(Ends, ReadEndFlags, ::testing::ValuesIn(kReadEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader that really went away refuses the fresh read at once: commands still fail fast.
TEST_F(RecoveryTest, ReaderThatWentAwayStillFailsFast) {
    port().Arm({.kind = Fault::Kind::FailAfterPending, .direction = 1});
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Settle();
    ASSERT_TRUE(LinkFlag(rx()->ReadFailed));
    Fault gone{.kind = Fault::Kind::RefuseAtOnce,
               .direction = 1,
               .status = STATUS_DEVICE_NOT_CONNECTED,
               .count = 0};
    port().Arm(gone);
    EXPECT_EQ(CardTracking(sc()), STATUS_INVALID_DEVICE_STATE);
    const emu::Ticks start = emu::Now();
    ExchangeResult r = Exchange(proto::CMD_GET_VERSION, {}, Reply::Wanted);
    EXPECT_EQ(r.status, STATUS_NO_MEDIA);
    EXPECT_EQ(emu::Now(), start);
    port().DisarmAll();
}

// A reader that refuses every OUT packet: the write through the standing read gives up after
// the data chunks' limit as a failed write, frees the write mutex, and the command ends.
struct RefusedWriteCase {
    const char* name;
    UCHAR code;
    size_t dataLength;
    int64_t elapsedMs;
};

const RefusedWriteCase kRefusedWrites[] = {
    {.name = "HeaderThroughTheStandingRead",
     .code = proto::CMD_GET_VERSION,
     .dataLength = 0,
     .elapsedMs = TIMEOUT_DATA_CHUNK_MS},
    {.name = "LastChunkThroughTheStandingRead",
     .code = proto::CMD_TRANSMIT_APDU,
     .dataLength = 5,
     .elapsedMs = TIMEOUT_COMMAND_HEADER_MS + TIMEOUT_DATA_CHUNK_MS},
    {.name = "SignalThroughTheStandingRead",
     .code = proto::CMD_VENDOR_SIGNAL,
     .dataLength = 0,
     .elapsedMs = TIMEOUT_DATA_CHUNK_MS},
};

void PrintTo(const RefusedWriteCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedWrites : public RecoveryTest,
                      public ::testing::WithParamInterface<RefusedWriteCase> {};

TEST_P(RefusedWrites, EndTheCommandAsAFailedWrite) {
    const RefusedWriteCase& c = GetParam();
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Fault nak{.kind = Fault::Kind::NeverCompleteOut, .direction = 0, .count = 0};
    port().Arm(nak);
    const std::vector<UCHAR> data(c.dataLength, 0x11);
    const emu::Ticks start = emu::Now();
    ExchangeResult r =
        Exchange(c.code, data, c.code == proto::CMD_VENDOR_SIGNAL ? Reply::None : Reply::Wanted);
    EXPECT_EQ(r.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(emu::Now() - start, c.elapsedMs * emu::kTicksPerMs);
    EXPECT_EQ(KeReadStateMutex(&devExt()->WriteMutex), 1) << "the write mutex is still held";
    EXPECT_EQ(rx()->DataEvent, nullptr);
    port().DisarmAll();
}

INSTANTIATE_TEST_SUITE_P(Writes, RefusedWrites, ::testing::ValuesIn(kRefusedWrites),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linktest

// A reply belongs to the command that asked for it, every wait of a command ends, and no
// failure flag outlives the condition that set it: late and unasked packets, commands without
// a reply, restarts, recovered reads, and a reader that refuses every packet.
#include <optional>
#include "common/link_state.hpp"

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

// The late end of an abandoned reply is on the bus (the transfer is filled, its completion has
// not run) just as the next command would send its header. Sent then, the header's answer
// would be that late chunk, and the command's own reply would go to the command after it.
// The next command waits for the abandoned reply's end first, then gets its own reply.
TEST_F(RecoveryTest, LateEndOfAnAbandonedReplyArrivingAtTheNextHeaderIsNotItsReply) {
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    firmware().Arm(Script({proto::ReplyHeader(proto::REPLY_SUCCESS, 12), Bytes({0, 6, 1, 2, 3})}));
    ExchangeResult abandoned = Exchange(proto::CMD_GET_VERSION, {}, Reply::Wanted);
    ASSERT_EQ(abandoned.status, STATUS_IO_TIMEOUT);
    PIRP read = linkstate::Now(sc()).PendingReadIrp;
    ASSERT_NE(read, nullptr) << "the standing read is up for the rest of the reply";

    std::optional<emu::hooks::Hold> arriving;
    arriving.emplace(
        emu::hooks::Match{.point = emu::hooks::Point::CompletionRoutine, .object = read});
    firmware().SendRaw(Bytes({0, 6, 7, 8, 9, 10, 11, 12}));  // the late end
    ASSERT_TRUE(arriving->WaitReached());
    machine().ClearTrace();
    ExchangeResult version;
    emu::Thread next("next command",
                     [&] { version = Exchange(proto::CMD_GET_VERSION, {}, Reply::Wanted); });
    Settle();
    EXPECT_TRUE(OutPackets().empty()) << "a header went out while the abandoned end was arriving";
    arriving->Release();
    next.Join();
    EXPECT_EQ(version.status, STATUS_SUCCESS) << linkstate::HistoryText(sc());
    EXPECT_EQ(version.replyStatus, proto::REPLY_SUCCESS);
    EXPECT_EQ(version.reply, kVersion);
    EXPECT_FALSE(AbortSent()) << "the end arrived within the wait for it";
    ExchangeResult pinInfo = Exchange(proto::CMD_GET_PIN_INFO, {}, Reply::Wanted);
    EXPECT_EQ(pinInfo.status, STATUS_SUCCESS);
    EXPECT_EQ(pinInfo.reply, kPinInfo);
}

// An unasked reply header that arrived with no command waiting is not the next reply either.
TEST_F(RecoveryTest, UnaskedReplyWaitingBeforeTheHeaderIsForgotten) {
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    firmware().SendRaw(proto::ReplyHeader(proto::REPLY_ERROR, 0));
    Settle();
    ASSERT_TRUE(linkstate::Now(sc()).PacketWaiting);
    ExpectOwnReplies();
}

// The same without a standing read: an unasked reply waits, the device stops and starts, and
// the next command collects its reply from the pipe itself.
TEST_F(RecoveryTest, UnaskedReplyFromBeforeAStopIsForgotten) {
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    firmware().SendRaw(proto::ReplyHeader(proto::REPLY_ERROR, 0));
    Settle();
    ASSERT_TRUE(linkstate::Now(sc()).PacketWaiting);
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
    EXPECT_FALSE(linkstate::Now(sc()).PacketWaiting);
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
    // Nobody waited for the event, so the read went up again; it is taken down as a stop
    // takes it, so that the read below is a fresh one.
    ASSERT_EQ(OutstandingReads(), 1u);
    ASSERT_EQ(CancelEventRead(sc(), 2000), STATUS_SUCCESS);
    AllowEventRead(sc());
    NoteCardStatus(sc(), TRUE);
    ASSERT_EQ(OutstandingReads(), 0u);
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
            ASSERT_TRUE(IoCancelIrp(linkstate::Now(sc()).PendingReadIrp));
            Settle();
            break;
        case ReadEnd::TransferError:
            Settle();
            ASSERT_TRUE(linkstate::Now(sc()).ReadFailed);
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
    EXPECT_FALSE(linkstate::Now(sc()).ReadFailed);
    EXPECT_FALSE(linkstate::Now(sc()).ReadCancelled);
}

INSTANTIATE_TEST_SUITE_P(Ends, ReadEndFlags, ::testing::ValuesIn(kReadEnds),
                         [](const auto& info) { return std::string(info.param.name); });

// An IN pipe whose transfers move no bytes: the first reply data read brings an empty chunk,
// which ends the reply as a failed read. Read on, the exchange would take the next 50 empty
// transfers and then the version as if nothing had happened; with the pipe failing for good it
// would loop without end, in no time at all.
TEST_F(RecoveryTest, EmptyDataChunkEndsTheReplyAsAFailedRead) {
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Settle();
    // The standing read brings the reply header; every IN transfer after it moves nothing.
    port().Arm({.kind = Fault::Kind::ShortIn, .direction = 1, .length = 0, .count = 50, .skip = 1});
    ExchangeResult r = Exchange(proto::CMD_GET_VERSION, {}, Reply::Wanted);
    EXPECT_EQ(r.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(r.replyStatus, proto::REPLY_SUCCESS) << "the header came";
    EXPECT_EQ(r.replyLength, 0xEEEEu) << "no data stored";
    port().DisarmAll();
}

// A reader that really went away refuses the fresh read at once: commands still fail fast.
TEST_F(RecoveryTest, ReaderThatWentAwayStillFailsFast) {
    port().Arm({.kind = Fault::Kind::FailAfterPending, .direction = 1});
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Settle();
    ASSERT_TRUE(linkstate::Now(sc()).ReadFailed);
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

// A packet write that is refused, that fails after the lower driver accepted it, or that the
// reader never takes, ends the command at once with that failure (a write that ran out of
// time as STATUS_IO_TIMEOUT): the reader has not
// taken the command whole and will not answer it. Nothing is written after the failed packet,
// the write mutex is free, and the standing read is up afterwards, as the command found it
// when its header never went out, and in any case once the header may have reached the reader.
enum class WriteFault { Refused, Failed, NeverTaken };

struct FailedWriteCase {
    const char* name;
    UCHAR code;
    size_t dataLength;
    Reply reply = Reply::Wanted;
    StandingRead before = StandingRead::Posted;
    WriteFault fault;
    uint32_t failedPacket;  // the OUT packet that fails: 0 the header, then the chunks
    // Expected.
    NTSTATUS status;
    int64_t elapsedMs;
    StandingRead after = StandingRead::Posted;
};

constexpr NTSTATUS kRefusal = STATUS_DEVICE_NOT_CONNECTED;
constexpr uint32_t kHeader = 0;
constexpr uint32_t kFirstChunk = 1;
constexpr uint32_t kSecondChunk = 2;

const FailedWriteCase kFailedWrites[] = {
    {.name = "HeaderRefusedBeforeTheData",
     .code = proto::CMD_TRANSMIT_APDU,
     .dataLength = 13,
     .fault = WriteFault::Refused,
     .failedPacket = kHeader,
     .status = kRefusal,
     .elapsedMs = 0},
    {.name = "HeaderRefusedWithoutTheStandingRead",
     .code = proto::CMD_GET_VERSION,
     .dataLength = 0,
     .before = StandingRead::NotPosted,
     .fault = WriteFault::Refused,
     .failedPacket = kHeader,
     .status = kRefusal,
     .elapsedMs = 0,
     .after = StandingRead::NotPosted},
    {.name = "ChunkRefused",
     .code = proto::CMD_TRANSMIT_APDU,
     .dataLength = 13,
     .fault = WriteFault::Refused,
     .failedPacket = kSecondChunk,
     .status = kRefusal,
     .elapsedMs = 0},
    {.name = "ChunkRefusedWithoutAReply",
     .code = proto::CMD_VENDOR_WRITE,
     .dataLength = 13,
     .reply = Reply::None,
     .fault = WriteFault::Refused,
     .failedPacket = kFirstChunk,
     .status = kRefusal,
     .elapsedMs = 0},
    {.name = "HeaderFailedBeforeTheData",
     .code = proto::CMD_TRANSMIT_APDU,
     .dataLength = 13,
     .fault = WriteFault::Failed,
     .failedPacket = kHeader,
     .status = kRefusal,
     .elapsedMs = 0},
    {.name = "ChunkFailed",
     .code = proto::CMD_TRANSMIT_APDU,
     .dataLength = 13,
     .fault = WriteFault::Failed,
     .failedPacket = kFirstChunk,
     .status = kRefusal,
     .elapsedMs = 0},
    {.name = "HeaderThroughTheStandingReadFailed",
     .code = proto::CMD_GET_VERSION,
     .dataLength = 0,
     .fault = WriteFault::Failed,
     .failedPacket = kHeader,
     .status = kRefusal,
     .elapsedMs = 0},
    {.name = "LastChunkThroughTheStandingReadFailed",
     .code = proto::CMD_TRANSMIT_APDU,
     .dataLength = 5,
     .fault = WriteFault::Failed,
     .failedPacket = kFirstChunk,
     .status = kRefusal,
     .elapsedMs = 0},
    {.name = "HeaderNeverTaken",
     .code = proto::CMD_TRANSMIT_APDU,
     .dataLength = 13,
     .fault = WriteFault::NeverTaken,
     .failedPacket = kHeader,
     .status = STATUS_IO_TIMEOUT,
     .elapsedMs = TIMEOUT_COMMAND_HEADER_MS},
    {.name = "HeaderNeverTakenWithoutTheStandingRead",
     .code = proto::CMD_GET_VERSION,
     .dataLength = 0,
     .before = StandingRead::NotPosted,
     .fault = WriteFault::NeverTaken,
     .failedPacket = kHeader,
     .status = STATUS_IO_TIMEOUT,
     .elapsedMs = TIMEOUT_COMMAND_HEADER_MS},
    {.name = "ChunkNeverTaken",
     .code = proto::CMD_TRANSMIT_APDU,
     .dataLength = 13,
     .fault = WriteFault::NeverTaken,
     .failedPacket = kFirstChunk,
     .status = STATUS_IO_TIMEOUT,
     .elapsedMs = TIMEOUT_DATA_CHUNK_MS},
    {.name = "HeaderThroughTheStandingReadNeverTaken",
     .code = proto::CMD_GET_VERSION,
     .dataLength = 0,
     .fault = WriteFault::NeverTaken,
     .failedPacket = kHeader,
     .status = STATUS_IO_TIMEOUT,
     .elapsedMs = TIMEOUT_DATA_CHUNK_MS},
    {.name = "LastChunkThroughTheStandingReadNeverTaken",
     .code = proto::CMD_TRANSMIT_APDU,
     .dataLength = 5,
     .fault = WriteFault::NeverTaken,
     .failedPacket = kFirstChunk,
     .status = STATUS_IO_TIMEOUT,
     .elapsedMs = TIMEOUT_DATA_CHUNK_MS},
    {.name = "SignalThroughTheStandingReadNeverTaken",
     .code = proto::CMD_VENDOR_SIGNAL,
     .dataLength = 0,
     .reply = Reply::None,
     .fault = WriteFault::NeverTaken,
     .failedPacket = kHeader,
     .status = STATUS_IO_TIMEOUT,
     .elapsedMs = TIMEOUT_DATA_CHUNK_MS},
};

Fault::Kind BusFault(WriteFault fault) {
    switch (fault) {
        case WriteFault::Refused:
            return Fault::Kind::RefuseAtOnce;
        case WriteFault::Failed:
            return Fault::Kind::FailAfterPending;
        case WriteFault::NeverTaken:
            break;
    }
    return Fault::Kind::NeverCompleteOut;
}

void PrintTo(const FailedWriteCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedWrites : public RecoveryTest, public ::testing::WithParamInterface<FailedWriteCase> {};

TEST_P(FailedWrites, EndTheCommandWithTheFailureAndSendNothingMore) {
    const FailedWriteCase& c = GetParam();
    if (c.before == StandingRead::Posted) {
        ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
        Settle();
    }
    const bool queued = c.fault == WriteFault::NeverTaken;
    port().Arm(
        {.kind = BusFault(c.fault), .direction = 0, .status = kRefusal, .skip = c.failedPacket});
    const std::vector<UCHAR> data(c.dataLength, 0x11);
    const emu::Ticks start = emu::Now();
    ExchangeResult r = Exchange(c.code, data, c.reply);
    const emu::Ticks elapsed = emu::Now() - start;
    Settle();

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(elapsed, c.elapsedMs * emu::kTicksPerMs);
    EXPECT_EQ(r.replyStatus, 0xEE) << "no reply header can have come";
    EXPECT_EQ(KeReadStateMutex(&devExt()->WriteMutex), 1) << "the write mutex is still held";
    EXPECT_FALSE(linkstate::Now(sc()).Waiting);
    // The reader received the packets before the failed one, and nothing was queued after it.
    EXPECT_EQ(OutPackets().size(), c.failedPacket);
    EXPECT_EQ(port().OutstandingTransfers(outEndpoint()), queued ? 1u : 0u);
    const bool posted = c.after == StandingRead::Posted;
    EXPECT_EQ(linkstate::Now(sc()).PendingReadIrp != nullptr, posted);
    port().DisarmAll();
}

INSTANTIATE_TEST_SUITE_P(Writes, FailedWrites, ::testing::ValuesIn(kFailedWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader that takes a command and never answers it: the wait for the first reply packet
// ends at its limit as a time-out, the reader is told to abandon the command, the standing
// read stays up for a late answer, and the next commands get their own replies.
struct SilentReaderCase {
    const char* name;
    UCHAR code;
    size_t dataLength;
};

const SilentReaderCase kSilentReaders[] = {
    {.name = "AfterAHeaderThroughTheStandingRead", .code = proto::CMD_GET_VERSION},
    {.name = "AfterTheLastChunk", .code = proto::CMD_TRANSMIT_APDU, .dataLength = 13},
};

void PrintTo(const SilentReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class SilentReader : public RecoveryTest, public ::testing::WithParamInterface<SilentReaderCase> {};

TEST_P(SilentReader, CommandEndsAtTheReplyLimitAndIsAborted) {
    const SilentReaderCase& c = GetParam();
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Settle();
    firmware().Arm(ReaderFault{.kind = ReaderFault::Kind::Silence, .code = c.code});
    const std::vector<UCHAR> data(c.dataLength, 0x22);
    const emu::Ticks start = emu::Now();
    ExchangeResult r = Exchange(c.code, data, Reply::Wanted);
    const emu::Ticks elapsed = emu::Now() - start;
    Settle();

    EXPECT_EQ(r.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(elapsed, TIMEOUT_REPLY_HEADER_MS * emu::kTicksPerMs);
    EXPECT_EQ(r.replyStatus, 0xEE) << "no reply header came";
    const std::vector<Packet> out = OutPackets();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), proto::CommandHeader(proto::CMD_ABORT, 0));
    EXPECT_EQ(OutstandingReads(), 1u);
    EXPECT_FALSE(linkstate::Now(sc()).Waiting);
    machine().ClearTrace();
    ExpectOwnReplies();
}

INSTANTIATE_TEST_SUITE_P(Waits, SilentReader, ::testing::ValuesIn(kSilentReaders),
                         [](const auto& info) { return std::string(info.param.name); });

// The card goes while a transmit is under way: while the reader takes its data (the removal
// event reaches the standing read with no command waiting for it) or once it has all of it.
// The transmit ends with STATUS_NO_MEDIA without waiting out any limit, the end of reply the
// reader sends for the abandoned command is dropped, and the next commands get their own
// replies.
enum class CardRequired { No, Yes };

struct RemovalCase {
    const char* name;
    size_t packetsTaken;  // of the header and the three chunks, when the card goes
    CardRequired requireCard = CardRequired::No;
};

const RemovalCase kRemovals[] = {
    {.name = "AfterTheHeader", .packetsTaken = 1},
    {.name = "AfterTheFirstChunk", .packetsTaken = 2},
    {.name = "AfterTheFirstChunkWithACardRequired",
     .packetsTaken = 2,
     .requireCard = CardRequired::Yes},
    {.name = "AfterTheSecondChunk", .packetsTaken = 3},
    {.name = "AfterTheLastChunk", .packetsTaken = 4},
};

void PrintTo(const RemovalCase& c, std::ostream* os) {
    *os << c.name;
}

class CardRemovedInCommand : public RecoveryTest,
                             public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(CardRemovedInCommand, EndsItWithNoMediaAtOnce) {
    const RemovalCase& c = GetParam();
    InsertEchoCard();
    linkstate::Force(sc(), [&](auto& l) { l.RequireCard = c.requireCard == CardRequired::Yes; });
    auto tracking = Track(IOCTL_SMARTCARD_IS_ABSENT);
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    firmware().Arm(ReaderFault{.kind = ReaderFault::Kind::RemoveCardInCommand,
                               .code = proto::CMD_TRANSMIT_APDU,
                               .index = c.packetsTaken});
    const std::vector<UCHAR> apdu = {0x00, 0xA4, 0x04, 0x00, 0x07, 1, 2, 3, 4, 5, 6, 7, 0};
    const emu::Ticks start = emu::Now();
    ExchangeResult r = Exchange(proto::CMD_TRANSMIT_APDU, apdu, Reply::Wanted);
    const emu::Ticks elapsed = emu::Now() - start;
    Settle();

    EXPECT_EQ(r.status, STATUS_NO_MEDIA);
    EXPECT_EQ(elapsed, 0) << "the transmit waited for a reply that could not come";
    EXPECT_EQ(GetCardState(sc()), ULONG{SCARD_ABSENT});
    auto tracked = tracking->Wait(0);
    ASSERT_TRUE(tracked.has_value());
    EXPECT_EQ(tracked->status, STATUS_SUCCESS);
    EXPECT_EQ(OutstandingReads(), 1u);
    EXPECT_FALSE(linkstate::Now(sc()).DiscardNextReply)
        << "the abandoned command's end was dropped";
    EXPECT_FALSE(AbortSent());
    linkstate::Force(sc(), [&](auto& l) { l.RequireCard = FALSE; });
    machine().ClearTrace();
    ExpectOwnReplies();
}

// The card goes during a transmit, and the reader's end of the interrupted command is slow to
// arrive. A vendor request comes first and lifts the rule that would drop that end (as
// VendorIoctl does): the late end must still not be its reply, nor its reply the next one's.
TEST_F(RecoveryTest, LateEndAfterARemovalIsNotTheNextVendorRequestsReply) {
    InsertEchoCard();
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    firmware().Arm(ReaderFault{.kind = ReaderFault::Kind::RemoveCardInCommand,
                               .code = proto::CMD_TRANSMIT_APDU,
                               .index = 1});
    // The read posted again after the removal is served 100 ms late.
    port().Arm({.kind = Fault::Kind::Delay, .direction = 1, .delayMs = 100});
    const std::vector<UCHAR> apdu = {0x00, 0xA4, 0x04, 0x00, 0x02, 1, 2, 0};
    ASSERT_EQ(Exchange(proto::CMD_TRANSMIT_APDU, apdu, Reply::Wanted).status, STATUS_NO_MEDIA);
    AcceptNextReply(sc());
    ExpectOwnReplies();
}

// The removal is reported between the transmit's last check for one and the wait it sets up
// with its last chunk, so the standing read finds no waiter to tell, and drops the end of the
// interrupted command (the removal's rule) before the transmit gives up. The transmit still
// ends at once with STATUS_NO_MEDIA, without sending its last chunk or waiting out the reply's
// limit; that end is not awaited again: the next command goes out at once, without CMD_ABORT.
TEST_F(RecoveryTest, EndDroppedBeforeTheTransmitGaveUpIsNotAwaitedAgain) {
    InsertEchoCard();
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    firmware().Arm(
        ReaderFault{.kind = ReaderFault::Kind::Silence, .code = proto::CMD_TRANSMIT_APDU});
    // The transmit's thread lets go of the link's lock for the fifth time when it has checked,
    // before its last chunk, that no removal was reported.
    std::optional<emu::hooks::Hold> checked;
    checked.emplace(emu::hooks::Match{.point = emu::hooks::Point::SpinLockReleased,
                                      .object = &sc()->OsData->SpinLock,
                                      .thread = "transmit",
                                      .skip = 4});
    const std::vector<UCHAR> apdu = {0x00, 0xA4, 0x04, 0x00, 0x02, 1, 2, 0};
    ExchangeResult transmit;
    emu::Ticks ended = -1;
    emu::Thread command("transmit", [&] {
        transmit = Exchange(proto::CMD_TRANSMIT_APDU, apdu, Reply::Wanted);
        ended = emu::Now();
    });
    ASSERT_TRUE(checked->WaitReached());
    const size_t packetsBefore = OutPackets().size();
    firmware().SendRaw(proto::CardStatusEvent(false));
    Settle();
    firmware().SendRaw(proto::ReplyHeader(proto::REPLY_CARD_ERROR, 0));
    Settle();
    const emu::Ticks released = emu::Now();
    checked->Release();
    command.Join();
    EXPECT_EQ(transmit.status, STATUS_NO_MEDIA) << linkstate::HistoryText(sc());
    EXPECT_EQ(ended - released, 0) << "the transmit waited for a reply that could not come";
    EXPECT_EQ(OutPackets().size(), packetsBefore) << "the last chunk went out after the removal";
    EXPECT_EQ(GetCardState(sc()), ULONG{SCARD_ABSENT});
    EXPECT_EQ(linkstate::Now(sc()).Abandoned, LINK_ABANDONED_NONE);
    machine().ClearTrace();
    const emu::Ticks start = emu::Now();
    ExpectOwnReplies();
    EXPECT_EQ(emu::Now() - start, 0);
}

INSTANTIATE_TEST_SUITE_P(Transmit, CardRemovedInCommand, ::testing::ValuesIn(kRemovals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linktest

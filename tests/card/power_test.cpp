// Card power: power down, cold and warm reset, the ATR collected chunk by chunk, the hand-over
// of the standing read, and every way a collection can fail.
#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include "common/link_state.hpp"

#include "card/card_fixture.hpp"

namespace cardtest {
namespace {

using sim::ReaderFault;

const Bytes kHistory = {'S', 'I', 'M', 'I', 'S', 'O'};
const Bytes kT0Atr = sim::BuildAtr(sim::Protocols::T0, kHistory);
const Bytes kT1Atr = sim::BuildAtr(sim::Protocols::T1, kHistory);
const Bytes kBothAtr = sim::BuildAtr(sim::Protocols::Both, kHistory);

const Packet kCardPresent = MakePacket({PKT_EVENT, EVT_CARD_STATUS, 1});
const Packet kCardAbsent = MakePacket({PKT_EVENT, EVT_CARD_STATUS, 0});
const Packet kOtherEvent = MakePacket({PKT_EVENT, 0x82, 1});
const Packet kReplyHeader = MakePacket({PKT_REPLY, 3, REPLY_STATUS_SUCCESS, 0, 0});

// The reader's answer: one run of packets, then another.
std::vector<Packet> Then(std::vector<Packet> first, const std::vector<Packet>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// The first `n` bytes of the ATR as one chunk, the rest never sent.
Packet FirstChunk(const Bytes& atr, size_t n) {
    return Chunks(Bytes(atr.begin(), atr.begin() + static_cast<long>(n)), {n}).front();
}

Bytes Concat(Bytes first, const Bytes& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

enum class Outcome {
    Accepted,  // STATUS_SUCCESS, the ATR returned
    Refused,   // STATUS_UNRECOGNIZED_MEDIA
    TimedOut,  // STATUS_IO_TIMEOUT
    NoMedia,   // STATUS_NO_MEDIA
    TooSmall,  // STATUS_BUFFER_TOO_SMALL
};

NTSTATUS StatusOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::Accepted:
            return STATUS_SUCCESS;
        case Outcome::Refused:
            return STATUS_UNRECOGNIZED_MEDIA;
        case Outcome::TimedOut:
            return STATUS_IO_TIMEOUT;
        case Outcome::NoMedia:
            return STATUS_NO_MEDIA;
        case Outcome::TooSmall:
            return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_UNSUCCESSFUL;
}

constexpr bool kPowerDown = true;
constexpr bool kNoPowerDown = false;
constexpr bool kReadRestarted = true;
constexpr bool kReadLeftDown = false;

struct AtrCase {
    const char* name;
    std::vector<Packet> answer;  // what the reader sends after the reset packet
    Outcome outcome;
    ULONG state;         // card state afterwards
    bool powerDown;      // a power-down packet followed
    bool readRestarted;  // the standing read is posted again afterwards
    Bytes atr = {};      // the ATR returned (Accepted) or left in the library's record
    ULONG supported = 0;
    ULONG outputLength = 64;
    bool waitsForASilentReader = false;  // the answer ends before the collection does
};

const AtrCase kAtrCases[] = {
    {.name = "ShortestAtrInOneChunkOfTwo",
     .answer = Chunks({0x3B, 0x00}, {2}),
     .outcome = Outcome::Accepted,
     .state = SCARD_NEGOTIABLE,
     .powerDown = kNoPowerDown,
     .readRestarted = kReadRestarted,
     .atr = {0x3B, 0x00},
     .supported = SCARD_PROTOCOL_T0},
    {.name = "HistoricalBytesInASecondChunk",
     .answer = Chunks({0x3B, 0x02, 0x14, 0x50}, {2, 2}),
     .outcome = Outcome::Accepted,
     .state = SCARD_NEGOTIABLE,
     .powerDown = kNoPowerDown,
     .readRestarted = kReadRestarted,
     .atr = {0x3B, 0x02, 0x14, 0x50},
     .supported = SCARD_PROTOCOL_T0},
    {.name = "T1CheckByteInALaterChunk",
     .answer = Chunks({0x3B, 0x80, 0x01, 0x81}, {3, 1}),
     .outcome = Outcome::Accepted,
     .state = SCARD_NEGOTIABLE,
     .powerDown = kNoPowerDown,
     .readRestarted = kReadRestarted,
     .atr = {0x3B, 0x80, 0x01, 0x81},
     .supported = SCARD_PROTOCOL_T1},
    {.name = "T0OnlyTd1HasNoCheckByte",
     .answer = Chunks({0x3B, 0x80, 0x00}, {3}),
     .outcome = Outcome::Accepted,
     .state = SCARD_NEGOTIABLE,
     .powerDown = kNoPowerDown,
     .readRestarted = kReadRestarted,
     .atr = {0x3B, 0x80, 0x00},
     .supported = SCARD_PROTOCOL_T0},
    {.name = "SpecificModeT1EndsSpecific",
     .answer = Chunks(WithTck({0x3B, 0x80, 0x11, 0x01}), {}),
     .outcome = Outcome::Accepted,
     .state = SCARD_SPECIFIC,
     .powerDown = kNoPowerDown,
     .readRestarted = kReadRestarted,
     .atr = WithTck({0x3B, 0x80, 0x11, 0x01}),
     .supported = SCARD_PROTOCOL_T1},
    {.name = "EmptyLaterChunkAddsNothing",
     .answer = Then(Chunks({0x3B, 0x02}, {2}),
                    Then({MakePacket({PKT_DATA, 0})}, Chunks({0x14, 0x50}, {2}))),
     .outcome = Outcome::Accepted,
     .state = SCARD_NEGOTIABLE,
     .powerDown = kNoPowerDown,
     .readRestarted = kReadRestarted,
     .atr = {0x3B, 0x02, 0x14, 0x50},
     .supported = SCARD_PROTOCOL_T0},
    {.name = "CardPresentEventIsOnlyAPause",
     .answer = Then(Chunks({0x3B, 0x02}, {2}), Then({kCardPresent}, Chunks({0x14, 0x50}, {2}))),
     .outcome = Outcome::Accepted,
     .state = SCARD_NEGOTIABLE,
     .powerDown = kNoPowerDown,
     .readRestarted = kReadRestarted,
     .atr = {0x3B, 0x02, 0x14, 0x50},
     .supported = SCARD_PROTOCOL_T0},
    {.name = "FirstChunkOfOneByte",
     .answer = Chunks(kT1Atr, {1}),
     .outcome = Outcome::Refused,
     .state = SCARD_SWALLOWED,
     .powerDown = kPowerDown,
     .readRestarted = kReadRestarted},
    {.name = "FirstChunkEmptyAsFromAMuteCard",
     .answer = {MakePacket({PKT_DATA, 0})},
     .outcome = Outcome::Refused,
     .state = SCARD_SWALLOWED,
     .powerDown = kPowerDown,
     .readRestarted = kReadRestarted},
    {.name = "ChunkAnnouncingSevenBytes",
     .answer = Then({FirstChunk(kT1Atr, 2)}, {MakePacket({PKT_DATA, 7, 1, 2, 3, 4, 5, 6})}),
     .outcome = Outcome::Refused,
     .state = SCARD_PRESENT,
     .powerDown = kNoPowerDown,
     .readRestarted = kReadRestarted},
    {.name = "ByteAfterTheStructuralEndIsDropped",
     .answer = Chunks({0x3B, 0x00, 0x90}, {3}),
     .outcome = Outcome::Accepted,
     .state = SCARD_NEGOTIABLE,
     .powerDown = kNoPowerDown,
     .readRestarted = kReadRestarted,
     .atr = {0x3B, 0x00},
     .supported = SCARD_PROTOCOL_T0},
    {.name = "ReaderFallsSilentAfterTheFirstChunk",
     .answer = {FirstChunk(kBothAtr, 6)},
     .outcome = Outcome::TimedOut,
     .state = SCARD_SWALLOWED,
     .powerDown = kPowerDown,
     .readRestarted = kReadRestarted,
     .waitsForASilentReader = true},
    // A TD chain that has not ended after 33 bytes.
    {.name = "MoreThan33BytesGathered",
     .answer = Chunks(Concat({0x3B, 0x80}, Bytes(34, 0x80)), {}),
     .outcome = Outcome::TimedOut,
     .state = SCARD_SWALLOWED,
     .powerDown = kPowerDown,
     .readRestarted = kReadRestarted},
    // Four groups of interface bytes, 15 historical bytes and the check byte: 34 bytes, known
    // as soon as the last TD has arrived.
    {.name = "StructureLongerThan33Bytes",
     .answer = Chunks({0x3B, 0xFF, 0x11, 0x11, 0x11, 0xF1, 0x11, 0x11, 0x11, 0xF1, 0x11, 0x11, 0x11,
                       0xF1, 0x11, 0x11, 0x11, 0x01},
                      {}),
     .outcome = Outcome::TimedOut,
     .state = SCARD_SWALLOWED,
     .powerDown = kPowerDown,
     .readRestarted = kReadRestarted},
    {.name = "EventOtherThanCardStatus",
     .answer = Then({FirstChunk(kT1Atr, 2)}, {kOtherEvent}),
     .outcome = Outcome::TimedOut,
     .state = SCARD_SWALLOWED,
     .powerDown = kPowerDown,
     .readRestarted = kReadRestarted},
    {.name = "CardAbsentEvent",
     .answer = Then({FirstChunk(kT1Atr, 2)}, {kCardAbsent}),
     .outcome = Outcome::NoMedia,
     .state = SCARD_ABSENT,
     .powerDown = kNoPowerDown,
     .readRestarted = kReadLeftDown},
    {.name = "ReplyHeaderInsteadOfAChunk",
     .answer = Then({FirstChunk(kT1Atr, 2)}, {kReplyHeader}),
     .outcome = Outcome::NoMedia,
     .state = SCARD_PRESENT,
     .powerDown = kNoPowerDown,
     .readRestarted = kReadRestarted},
    {.name = "AtrTheLibraryRefusesStaysRecorded",
     .answer = Chunks({0x3B, 0x10, 0x71}, {3}),  // FI 7 is reserved
     .outcome = Outcome::Refused,
     .state = SCARD_PRESENT,
     .powerDown = kNoPowerDown,
     .readRestarted = kReadRestarted,
     .atr = {0x3B, 0x10, 0x71}},
    {.name = "ReplyBufferOneByteShort",
     .answer = Chunks(kT1Atr, {}),
     .outcome = Outcome::TooSmall,
     .state = SCARD_NEGOTIABLE,
     .powerDown = kNoPowerDown,
     .readRestarted = kReadRestarted,
     .atr = kT1Atr,
     .supported = SCARD_PROTOCOL_T1,
     .outputLength = static_cast<ULONG>(kT1Atr.size() - 1)},
};

void PrintTo(const AtrCase& c, std::ostream* os) {
    *os << c.name;
}

class AtrCollection : public CardTest, public ::testing::WithParamInterface<AtrCase> {};

TEST_P(AtrCollection, OutcomeStateAndStandingRead) {
    const AtrCase& c = GetParam();
    Insert(std::make_shared<sim::EchoCard>(kT1Atr));
    auto tracking = file().Submit(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    ASSERT_FALSE(tracking->Done());
    firmware().Arm(
        ReaderFault{.kind = ReaderFault::Kind::Script, .code = CTL_POWER_UP, .packets = c.answer});

    const emu::Ticks start = emu::Now();
    const sim::IoResult r = Power(SCARD_COLD_RESET, c.outputLength);
    // Decided once the answer is in (each chunk costs its 100 ms pause), unless the reader
    // falls silent first; then the packet read's limit of 5000 ms ends it.
    const emu::Ticks limit = emu::Ticks(5000) * emu::kTicksPerMs;
    const emu::Ticks pauses = emu::Ticks(c.answer.size() * 100 + 50) * emu::kTicksPerMs;
    if (c.waitsForASilentReader) {
        EXPECT_GE(emu::Now() - start, limit);
    } else {
        EXPECT_LT(emu::Now() - start, pauses) << "waited out a limit";
    }
    Settle();  // packets the answer still had on their way reach the standing read
    EXPECT_EQ(r.status, StatusOf(c.outcome));
    EXPECT_EQ(CardState(), c.state);
    EXPECT_EQ(PoweredDown(), c.powerDown);
    EXPECT_EQ(linkstate::Now(sc()).ReadPending != FALSE, c.readRestarted);
    EXPECT_EQ(OutstandingReads(), c.readRestarted ? 1u : 0u);
    if (c.outcome == Outcome::Accepted) {
        EXPECT_EQ(r.output, c.atr);
        EXPECT_EQ(sc()->CardCapabilities.Protocol.Supported, c.supported);
    } else {
        EXPECT_EQ(r.information, 0u);
    }
    if (!c.atr.empty()) {
        EXPECT_EQ(StoredAtr(), c.atr);
    }
    // Only the card-absent event ends the application's wait for the card to go.
    EXPECT_EQ(tracking->Done(), c.outcome == Outcome::NoMedia && c.state == SCARD_ABSENT);
    if (tracking->Done()) {
        EXPECT_EQ(tracking->Wait()->status, STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AtrCollection, ::testing::ValuesIn(kAtrCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cardtest

namespace cardtest {
namespace {

// ATRs of T=0, T=1 and both, in every way the reader may cut them: the first chunk carries at
// least the two bytes TS and T0, the others anything from 1 to 6.
struct Chunking {
    const char* name;
    std::vector<size_t> sizes;  // then chunks of 6
};
const Chunking kChunkings[] = {
    {.name = "Sixes", .sizes = {}},
    {.name = "TwoThenOnes", .sizes = {2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    {.name = "TwoThenSixes", .sizes = {2}},
    {.name = "Uneven", .sizes = {3, 5, 1, 4, 2}},
    {.name = "Fives", .sizes = {5, 5, 5, 5}},
};
struct ProtocolAtr {
    const char* name;
    Bytes atr;
    ULONG supported;
};
const ProtocolAtr kProtocolAtrs[] = {
    {.name = "T0", .atr = kT0Atr, .supported = SCARD_PROTOCOL_T0},
    {.name = "T1", .atr = kT1Atr, .supported = SCARD_PROTOCOL_T1},
    {.name = "Both", .atr = kBothAtr, .supported = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1},
};

class EveryChunking : public CardTest,
                      public ::testing::WithParamInterface<std::tuple<ProtocolAtr, Chunking>> {};

TEST_P(EveryChunking, CompleteExactlyAtTheLastByte) {
    const auto& [protocol, chunking] = GetParam();
    Insert(std::make_shared<sim::EchoCard>(protocol.atr));
    const std::vector<Packet> chunks = Chunks(protocol.atr, chunking.sizes);
    firmware().Arm(
        ReaderFault{.kind = ReaderFault::Kind::Script, .code = CTL_POWER_UP, .packets = chunks});
    const emu::Ticks start = emu::Now();
    const sim::IoResult r = Power(SCARD_COLD_RESET);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output, protocol.atr);
    EXPECT_EQ(sc()->CardCapabilities.Protocol.Supported, protocol.supported);
    EXPECT_EQ(CardState(), ULONG{SCARD_NEGOTIABLE});
    // Every chunk was needed and each cost its pause: an ATR taken as complete too early
    // would be shorter, one taken too late would wait for a chunk that never comes.
    EXPECT_GE(emu::Now() - start, emu::Ticks(chunks.size() * 100 * emu::kTicksPerMs));
    EXPECT_LT(emu::Now() - start, emu::Ticks((chunks.size() * 100 + 50) * emu::kTicksPerMs));
    Settle();
    EXPECT_EQ(OutstandingReads(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, EveryChunking,
                         ::testing::Combine(::testing::ValuesIn(kProtocolAtrs),
                                            ::testing::ValuesIn(kChunkings)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "In" +
                                    std::get<1>(info.param).name;
                         });

class PowerTest : public CardTest {};

TEST_F(PowerTest, ColdResetOfAnIsoCardThroughTheReader) {
    Insert(std::make_shared<sim::IsoCard>());
    const sim::IoResult r = Power(SCARD_COLD_RESET);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output, kBothAtr);
    EXPECT_EQ(r.information, kBothAtr.size());
    EXPECT_EQ(CardState(), ULONG{SCARD_NEGOTIABLE});
    EXPECT_EQ(OutPackets(),
              std::vector<Packet>{MakePacket({PKT_CONTROL, CTL_POWER_UP, CTL_RESET_PARAMETER})});
    EXPECT_TRUE(firmware().CardPowered());
}

TEST_F(PowerTest, PowerDownFromSpecificLeavesPresentWithNoProtocol) {
    Insert(std::make_shared<sim::IsoCard>());
    ResetAndSelect();
    ASSERT_EQ(CardState(), ULONG{SCARD_SPECIFIC});
    const sim::IoResult r = Power(SCARD_POWER_DOWN);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(CardState(), ULONG{SCARD_PRESENT});
    EXPECT_EQ(Selected(), 0u);
    EXPECT_EQ(OutPackets(), std::vector<Packet>{MakePacket({PKT_CONTROL, CTL_POWER_DOWN})});
    EXPECT_FALSE(firmware().CardPowered());
}

TEST_F(PowerTest, PowerDownThatCannotBeWrittenStillLeavesNoProtocol) {
    Insert(std::make_shared<sim::IsoCard>());
    ResetAndSelect();
    reader().port().Arm(emu::usb::Fault{.kind = emu::usb::Fault::Kind::RefuseAtOnce,
                                        .direction = 0,
                                        .status = STATUS_DEVICE_NOT_CONNECTED});
    EXPECT_EQ(Power(SCARD_POWER_DOWN).status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(CardState(), ULONG{SCARD_PRESENT});
    EXPECT_EQ(Selected(), 0u);
}

TEST_F(PowerTest, WarmResetAfterSelectionKeepsTheProtocol) {
    Insert(std::make_shared<sim::IsoCard>());
    ResetAndSelect();
    const sim::IoResult r = Power(SCARD_WARM_RESET);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output, kBothAtr);
    EXPECT_EQ(CardState(), ULONG{SCARD_SPECIFIC});
    EXPECT_EQ(Selected(), ULONG{SCARD_PROTOCOL_T1});
    EXPECT_EQ(OutPackets(),
              std::vector<Packet>{MakePacket({PKT_CONTROL, CTL_WARM_RESET, CTL_RESET_PARAMETER})});
}

// A card exchanged without a power down: the protocol selected for the old card stays in force
// only if the new one supports it.
TEST_F(PowerTest, ResetOfAnotherCardDropsAProtocolItCannotRun) {
    Insert(std::make_shared<sim::EchoCard>(kT1Atr));
    ResetAndSelect(SCARD_PROTOCOL_T1);
    reader().RemoveCard();
    Settle();
    ASSERT_EQ(CardState(), ULONG{SCARD_ABSENT});
    Insert(std::make_shared<sim::EchoCard>(kT0Atr));
    ASSERT_EQ(Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    EXPECT_EQ(Selected(), 0u);
    EXPECT_EQ(CardState(), ULONG{SCARD_NEGOTIABLE});
    const sim::IoResult selected = SelectProtocol(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    ASSERT_EQ(selected.status, STATUS_SUCCESS);
    EXPECT_EQ(ToUlong(selected.output), ULONG{SCARD_PROTOCOL_T0});
}

// Without a standing read the reset goes out as a plain write and the ATR is read from the
// pipe; no standing read is left behind.
TEST_F(PowerTest, ResetWithoutTheStandingReadLeavesItDown) {
    Insert(std::make_shared<sim::IsoCard>(), /*postRead=*/false);
    ASSERT_EQ(OutstandingReads(), 0u);
    const sim::IoResult r = Power(SCARD_COLD_RESET);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output, kBothAtr);
    EXPECT_EQ(OutstandingReads(), 0u);
    EXPECT_FALSE(linkstate::Now(sc()).ReadPending);
}

// A reset nothing answers: through the standing read the wait ends after 5 s with nothing
// changed; through a plain read the missing first chunk is a card that cannot be used.
TEST_F(PowerTest, SilentReaderWithTheStandingReadChangesNothing) {
    Insert(std::make_shared<sim::EchoCard>(kT1Atr));
    firmware().Arm(ReaderFault{.kind = ReaderFault::Kind::Silence, .code = CTL_POWER_UP});
    const emu::Ticks start = emu::Now();
    EXPECT_EQ(Power(SCARD_COLD_RESET).status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(emu::Now() - start, emu::Ticks(5000 * emu::kTicksPerMs));
    EXPECT_EQ(CardState(), ULONG{SCARD_PRESENT});
    EXPECT_FALSE(PoweredDown());
    EXPECT_EQ(OutstandingReads(), 1u);
}

TEST_F(PowerTest, SilentReaderWithoutTheStandingReadSwallowsTheCard) {
    Insert(std::make_shared<sim::EchoCard>(kT1Atr), /*postRead=*/false);
    firmware().Arm(ReaderFault{.kind = ReaderFault::Kind::Silence, .code = CTL_POWER_UP});
    EXPECT_EQ(Power(SCARD_COLD_RESET).status, STATUS_UNRECOGNIZED_MEDIA);
    EXPECT_EQ(CardState(), ULONG{SCARD_SWALLOWED});
    EXPECT_TRUE(PoweredDown());
    EXPECT_EQ(OutstandingReads(), 0u);
}

TEST_F(PowerTest, CardRemovedDuringTheCollection) {
    Insert(std::make_shared<sim::EchoCard>(kT1Atr));
    auto tracking = file().Submit(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    firmware().Arm(ReaderFault{.kind = ReaderFault::Kind::Script,
                               .code = CTL_POWER_UP,
                               .packets = {FirstChunk(kT1Atr, 2)}});
    auto power = file().SubmitOnThread(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
    emu::SleepMs(50);  // the first chunk is in, the collection waits for the next
    ASSERT_FALSE(power->Done());
    reader().RemoveCard();
    const std::optional<sim::IoResult> r = power->Wait();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, STATUS_NO_MEDIA);
    EXPECT_EQ(CardState(), ULONG{SCARD_ABSENT});
    EXPECT_FALSE(PoweredDown());
    EXPECT_EQ(tracking->Wait()->status, STATUS_SUCCESS);
    EXPECT_EQ(OutstandingReads(), 0u) << "the next tracking request posts the standing read";
}

// A packet the standing read caught before the reset is no part of the card's answer: here a
// late chunk that nobody waited for, after which the standing read failed and stayed down.
TEST_F(PowerTest, PacketWaitingBeforeTheResetIsNotTakenForTheAtr) {
    Insert(std::make_shared<sim::EchoCard>(kT1Atr));
    reader().port().Arm(
        emu::usb::Fault{.kind = emu::usb::Fault::Kind::FailAfterPending, .direction = 1});
    firmware().SendRaw(MakePacket({PKT_DATA, 2, 0x3B, 0x00}));
    Settle();
    ASSERT_TRUE(linkstate::Now(sc()).PacketWaiting);
    ASSERT_FALSE(linkstate::Now(sc()).ReadPending);
    const sim::IoResult r = Power(SCARD_COLD_RESET);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output, kT1Atr);
}

// Real cards send bytes past their ATR (an appended status word, padding). The collection ends
// at the ATR's end; the bytes that follow never become the next command's reply.
TEST_F(PowerTest, BytesAfterTheAtrDoNotAnswerTheNextCommand) {
    Insert(std::make_shared<sim::EchoCard>(kT1Atr));
    firmware().Arm(ReaderFault{.kind = ReaderFault::Kind::Script,
                               .code = CTL_POWER_UP,
                               .packets = Then(Chunks(kT1Atr, {}), Chunks({0x90, 0x00}, {}))});
    const sim::IoResult reset = Power(SCARD_COLD_RESET);
    ASSERT_EQ(reset.status, STATUS_SUCCESS);
    EXPECT_EQ(reset.output, kT1Atr);
    ASSERT_EQ(SelectProtocol(SCARD_PROTOCOL_T1).status, STATUS_SUCCESS);

    const Bytes apdu = {0x00, 0xB0, 0x00, 0x00, 0x04};
    const sim::IoResult r = Transmit(apdu);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(Bytes(r.output.begin() + 8, r.output.end()), Concat(apdu, {0x90, 0x00}));
}

// Reads that the lower driver accepts and then fails bring nothing, which reads as an empty
// chunk; however long that goes on, the collection ends.
TEST_F(PowerTest, ReadsThatKeepBringingNothingEndTheCollection) {
    Insert(std::make_shared<sim::EchoCard>(kT1Atr));
    firmware().Arm(ReaderFault{.kind = ReaderFault::Kind::Script,
                               .code = CTL_POWER_UP,
                               .packets = {FirstChunk(kT1Atr, 2)}});
    auto power = file().SubmitOnThread(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
    emu::SleepMs(50);
    ASSERT_FALSE(power->Done());
    reader().port().Arm(emu::usb::Fault{
        .kind = emu::usb::Fault::Kind::FailAfterPending, .direction = 1, .count = 0});
    const std::optional<sim::IoResult> r = power->Wait(60000);
    ASSERT_TRUE(r.has_value()) << "the collection never ended";
    EXPECT_EQ(r->status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(CardState(), ULONG{SCARD_SWALLOWED});
    EXPECT_TRUE(PoweredDown());
    reader().port().DisarmAll();
}

}  // namespace
}  // namespace cardtest

namespace cardtest {
namespace {

// Answers to the reset made of random packets of every kind (data chunks with any count, card
// events, reply headers, unknown kinds): each reset ends within the limits the collection
// sets, with one of its defined statuses, and leaves at most one standing read.
TEST_F(PowerTest, HostileAnswersEndWithADefinedStatus) {
    Insert(std::make_shared<sim::EchoCard>(kT1Atr));
    std::mt19937 random(0xA7);
    const NTSTATUS kDefined[] = {STATUS_SUCCESS, STATUS_UNRECOGNIZED_MEDIA, STATUS_IO_TIMEOUT,
                                 STATUS_NO_MEDIA, STATUS_BUFFER_TOO_SMALL};
    for (int round = 0; round < 150; ++round) {
        SCOPED_TRACE(round);
        // A real ATR cut at random, then damaged in one to three places.
        std::vector<size_t> sizes = {2 + random() % 5};
        while (sizes.size() < 40) sizes.push_back(1 + random() % 6);
        std::vector<Packet> answer = Chunks(round % 2 ? kT1Atr : kBothAtr, sizes);
        for (uint32_t damage = 1 + random() % 3; damage > 0; --damage) {
            const size_t at = random() % (answer.size() + 1);
            Packet junk{};
            for (uint8_t& b : junk) b = static_cast<uint8_t>(random());
            switch (random() % 6) {
                case 0:  // a chunk whose count says anything from 0 to 7
                    junk[0] = PKT_DATA;
                    junk[1] = static_cast<uint8_t>(random() % 8);
                    answer.insert(answer.begin() + static_cast<long>(at), junk);
                    break;
                case 1:  // a card event, present or absent
                    answer.insert(answer.begin() + static_cast<long>(at),
                                  MakePacket({PKT_EVENT, EVT_CARD_STATUS,
                                              static_cast<uint8_t>(random() % 2)}));
                    break;
                case 2:  // any packet at all
                    answer.insert(answer.begin() + static_cast<long>(at), junk);
                    break;
                case 3:  // the answer stops short
                    answer.resize(at);
                    break;
                case 4:  // a chunk's bytes changed
                    if (at < answer.size()) answer[at][2 + random() % 6] ^= 0x5A;
                    break;
                default:  // bytes past the ATR
                    junk[0] = PKT_DATA;
                    junk[1] = static_cast<uint8_t>(1 + random() % 6);
                    answer.push_back(junk);
                    break;
            }
        }
        firmware().Arm(ReaderFault{
            .kind = ReaderFault::Kind::Script, .code = CTL_POWER_UP, .packets = answer});
        const emu::Ticks start = emu::Now();
        const sim::IoResult r = Power(SCARD_COLD_RESET, random() % 2 ? 64 : 4);
        Settle();
        EXPECT_NE(std::find(std::begin(kDefined), std::end(kDefined), r.status), std::end(kDefined))
            << "status 0x" << std::hex << r.status;
        EXPECT_LE(r.information, r.status == STATUS_SUCCESS ? 33u : 0u);
        // Every packet costs at most its 100 ms pause, and the silence after the last one a
        // single 5-second limit.
        EXPECT_LE(emu::Now() - start,
                  emu::Ticks((answer.size() * 100 + 5000 + 1) * emu::kTicksPerMs));
        EXPECT_LE(OutstandingReads(), 1u);
        firmware().DisarmAll();
        // What the answer still had queued goes to the standing read, so that the next round
        // starts on an empty pipe; a card reported gone stays in the slot, and the driver sees
        // it present again as after its next insertion.
        const uint8_t in = devExt()->InPipe->EndpointAddress;
        while (reader().port().PendingIn(in) != 0) {
            (void)StartEventRead(sc());
            Settle();
        }
        if (CardState() == SCARD_ABSENT) SetCardState(sc(), SCARD_PRESENT);
        (void)StartEventRead(sc());
        Settle();
    }
}

}  // namespace
}  // namespace cardtest

// Card time: the ATR's chunks leave as the card's bytes arrive, and an answer from the card
// waits for its characters on the contacts and its processing time, all in clock time; work
// the card has not finished is dropped by a power down or answered by a removal.
#include <gtest/gtest.h>

#include <cstdint>

#include "card_time.hpp"
#include "firmware_support.hpp"
#include "sim/card.hpp"
#include "sim/data_card.hpp"
#include "sim/reader.hpp"

namespace {

using namespace sim::proto;
using sim::Apdu;
using sim::Protocol;
using sim::ReaderFault;
using simtest::Bytes;

constexpr emu::Ticks kTicksPerUs = emu::kTicksPerMs / 1000;
constexpr uint32_t kReaderClockKHz = 2000;

TEST(CardTime, ExchangeTakesItsCharactersAtTheCardsRateAndItsProcessingTime) {
    // At 2000 kHz the initial ETU is 372 cycles, 186 us: a T=0 character (12 ETU) takes
    // 2232 us, a T=1 character (11 ETU) 2046 us.
    const Apdu case1{0x00, 0xA4, 0x00, 0x00, {}, 0};
    const Apdu case2{0x00, 0xB0, 0x00, 0x00, {}, 4};
    const Apdu case3{0x00, 0xA4, 0x00, 0x00, {0x3F, 0x00}, 0};
    const sim::AtrParameters initial{};
    const sim::AtrParameters guard2{.extraGuard = 2};
    const sim::AtrParameters guard255{.extraGuard = 255};
    struct Case {
        const char* name;
        Apdu command;
        size_t responseLength;
        Protocol protocol;
        sim::AtrParameters parameters;
        int64_t processingUs;
        emu::Ticks expected;
    };
    const Case cases[] = {
        // Header 5, SW 2.
        {.name = "T=0 case 1",
         .command = case1,
         .responseLength = 2,
         .protocol = Protocol::T0,
         .parameters = initial,
         .expected = 7 * 2232 * kTicksPerUs},
        // Header 5, procedure byte and 4 data bytes, SW 2.
        {.name = "T=0 case 2",
         .command = case2,
         .responseLength = 6,
         .protocol = Protocol::T0,
         .parameters = initial,
         .expected = 12 * 2232 * kTicksPerUs},
        // Header 5, procedure byte and 2 data bytes, SW 2.
        {.name = "T=0 case 3",
         .command = case3,
         .responseLength = 2,
         .protocol = Protocol::T0,
         .parameters = initial,
         .expected = 10 * 2232 * kTicksPerUs},
        {.name = "T=0 with 500 us processing",
         .command = case1,
         .responseLength = 2,
         .protocol = Protocol::T0,
         .parameters = initial,
         .processingUs = 500,
         .expected = (7 * 2232 + 500) * kTicksPerUs},
        {.name = "processing time beyond an hour",
         .command = case1,
         .responseLength = 2,
         .protocol = Protocol::T0,
         .parameters = initial,
         .processingUs = INT64_MAX,
         .expected = (7 * 2232 + int64_t(3600) * 1'000'000) * kTicksPerUs},
        // 14 ETU a character.
        {.name = "T=0 with an extra guard time of 2",
         .command = case1,
         .responseLength = 2,
         .protocol = Protocol::T0,
         .parameters = guard2,
         .expected = 7 * 14 * 186 * kTicksPerUs},
        {.name = "T=0 with N = 255",
         .command = case1,
         .responseLength = 2,
         .protocol = Protocol::T0,
         .parameters = guard255,
         .expected = 7 * 2232 * kTicksPerUs},
        // Blocks of 4 + 4 and 4 + 2 characters.
        {.name = "T=1 case 1",
         .command = case1,
         .responseLength = 2,
         .protocol = Protocol::T1,
         .parameters = initial,
         .expected = 14 * 2046 * kTicksPerUs},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::cardtime::ExchangeTicks(c.command, c.responseLength, c.protocol,
                                               c.parameters, kReaderClockKHz, c.processingUs),
                  c.expected)
            << c.name;
    }
}

// A card slow on every count, for the reader that does not model card time.
std::shared_ptr<sim::DataCard> SlowCard() {
    return std::make_shared<sim::DataCard>(*sim::CardBuilder()
                                                .Atr(Bytes({0x3B, 0x02, 0x14, 0x50}))
                                                .Answer("00 B0 *", "01 90 00")
                                                .AtrStartClocks(40'000)
                                                .ProcessingUs(1'000'000)
                                                .Build());
}

class InstantCardTime : public simtest::ReaderBench {};

TEST_F(InstantCardTime, CardAnswersWithoutTheClockMovingUntilCardTimeIsSwitchedOn) {
    reader_.InsertCard(SlowCard());
    In();
    SendControl(CTL_POWER_UP, CTL_RESET_PARAMETER);
    EXPECT_EQ(In(), (std::vector<Packet>{Packet{PKT_DATA, 4, 0x3B, 0x02, 0x14, 0x50}}));
    const auto reply = Exchange(CMD_TRANSMIT_APDU, Bytes({0x00, 0xB0, 0, 0, 0, 0x01}), 2);
    EXPECT_EQ(reply.data, Bytes({0x01, 0x90, 0x00}));
    EXPECT_EQ(clock_.Now(), 0);

    reader_.SetCardTime(sim::ReaderConfig::CardTime::Modelled);
    SendControl(CTL_WARM_RESET, CTL_RESET_PARAMETER);
    EXPECT_TRUE(In().empty()) << "switched on, the card takes its time";
    clock_.AdvanceMs(30);
    EXPECT_EQ(In().size(), 1u);
}

class CardTimeOnTheReader : public simtest::ReaderBench {
 protected:
    CardTimeOnTheReader() : ReaderBench(Config()) {}
    static sim::ReaderConfig Config() {
        sim::ReaderConfig config;
        config.cardTime = sim::ReaderConfig::CardTime::Modelled;
        return config;
    }
    // Moves the clock to `due` less one tick, where nothing may have arrived, then to `due`.
    std::vector<Packet> ArrivingAt(emu::Ticks due) {
        clock_.AdvanceTo(due - 1);
        EXPECT_TRUE(In().empty()) << "before " << due;
        clock_.AdvanceTo(due);
        return In();
    }
    // Inserts and powers up the card, letting its ATR arrive.
    void InsertAndReset(std::shared_ptr<sim::Card> card) {
        InsertPowered(std::move(card));
        clock_.AdvanceMs(100);
        In();
    }
    // T=1 only, TA1 13: F 372, D 4, an ETU of 46.5 us.
    const std::vector<uint8_t> atr_ = Bytes({0x3B, 0x90, 0x13, 0x01, 0x90 ^ 0x13 ^ 0x01});
    std::shared_ptr<sim::DataCard> ReadingCard() {
        return std::make_shared<sim::DataCard>(
            *sim::CardBuilder()
                 .Atr(atr_)
                 .Answer("00 B0 00 00 10", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 90 00")
                 .ProcessingUs(1000)
                 .Build());
    }
};

TEST_F(CardTimeOnTheReader, AtrChunksLeaveOneByOneAsTheCardSendsTheBytes) {
    std::vector<uint8_t> atr(13);
    for (size_t i = 0; i < atr.size(); ++i) atr[i] = uint8_t(0x30 + i);
    reader_.InsertCard(std::make_shared<sim::EchoCard>(atr));
    In();
    SendControl(CTL_POWER_UP, CTL_RESET_PARAMETER);
    // TS after 400 cycles (200 us), then 2232 us a byte: bytes 6, 12 and 13 complete the
    // three chunks.
    const emu::Ticks start = 200 * kTicksPerUs;
    const emu::Ticks byte = 2232 * kTicksPerUs;
    auto packets = ArrivingAt(start + 6 * byte);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], (Packet{PKT_DATA, 6, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35}));
    packets = ArrivingAt(start + 12 * byte);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0][2], 0x36);
    packets = ArrivingAt(start + 13 * byte);
    EXPECT_EQ(packets, (std::vector<Packet>{Packet{PKT_DATA, 1, 0x3C}}));
}

TEST_F(CardTimeOnTheReader, FaultsRewriteTheAtrBeforeItIsTimed) {
    reader_.InsertCard(SlowCard());
    In();
    reader_.Arm(ReaderFault{ReaderFault::Kind::ChunkLength, CTL_POWER_UP, 1, 0, 1});
    SendControl(CTL_POWER_UP, CTL_RESET_PARAMETER);
    // 40000 cycles (20 ms) to TS, then four bytes of 2232 us.
    const auto packets = ArrivingAt((20'000 + 4 * 2232) * kTicksPerUs);
    EXPECT_EQ(packets, (std::vector<Packet>{Packet{PKT_DATA, 1, 0x3B, 0x02, 0x14, 0x50}}));
}

TEST_F(CardTimeOnTheReader, PowerDownDuringTheAtrDropsTheRest) {
    reader_.InsertCard(std::make_shared<sim::EchoCard>(Bytes({0x3B, 0x00, 1, 2, 3, 4, 5, 6})));
    In();
    SendControl(CTL_POWER_UP, CTL_RESET_PARAMETER);
    clock_.AdvanceMs(14);
    ASSERT_EQ(In().size(), 1u);
    SendControl(CTL_POWER_DOWN);
    clock_.AdvanceMs(1000);
    EXPECT_TRUE(In().empty());
}

TEST_F(CardTimeOnTheReader, ResponseWaitsForTheCharactersAtTheAtrsRateAndTheProcessing) {
    InsertAndReset(ReadingCard());
    const emu::Ticks sent = clock_.Now();
    SendCommand(CMD_TRANSMIT_APDU, Bytes({0x00, 0xB0, 0x00, 0x00, 0x00, 0x10}), 2);
    // T=1 blocks of 4 + 5 and 4 + 18 characters, 11 ETU of 46.5 us each, then 1 ms.
    const emu::Ticks due = sent + (31 * 11 * 46500 + 1'000'000) / 100;
    const auto reply = simtest::ParseReply(ArrivingAt(due));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.data.size(), 18u);
}

TEST_F(CardTimeOnTheReader, RemovalWhileTheCardWorksAnswersStatus15AndNeverTheLateReply) {
    InsertAndReset(ReadingCard());
    SendCommand(CMD_TRANSMIT_APDU, Bytes({0x00, 0xB0, 0x00, 0x00, 0x00, 0x10}), 2);
    clock_.AdvanceMs(5);
    reader_.RemoveCard();
    EXPECT_EQ(In(),
              (std::vector<Packet>{CardStatusEvent(false), ReplyHeader(REPLY_CARD_ERROR, 0)}));
    clock_.AdvanceMs(1000);
    EXPECT_TRUE(In().empty());
}

}  // namespace

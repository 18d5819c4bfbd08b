// The reader's firmware on a fake port: its answer to each command and control code, ATR
// delivery, card events, abort, card removal during a command, and every armed fault.
#include <gtest/gtest.h>

#include "firmware_support.hpp"
#include "sim/card.hpp"
#include "sim/data_card.hpp"
#include "sim/reader.hpp"

namespace {

using namespace sim::proto;
using sim::ReaderFault;
using simtest::Bytes;
using simtest::ParseReply;
using simtest::ReaderBench;

// A reader that answers after a reply delay, so that answers can be caught on their way.
class ReaderBenchWithDelay : public ReaderBench {
 protected:
    // Tests advance the clock by exactly this much to let an answer out, and by ten times as much
    // to show that nothing is still queued.
    static constexpr int64_t kReplyDelayMs = 20;
    ReaderBenchWithDelay() : ReaderBench(Config()) {}
    // Static because its result is the argument of the base constructor, which runs before this
    // object's own part exists.
    static sim::ReaderConfig Config() {
        sim::ReaderConfig config;
        config.replyDelayMs = kReplyDelayMs;
        return config;
    }
};

// Byte i is 0xA0 + 3i modulo 256, so neighbours differ and a lost, repeated or swapped chunk shows
// up in a comparison. Pattern(10) ends in B2 B5 B8 BB, the second chunk that the fault tests spell
// out.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t(0xA0 + i * 3);
    return data;
}

// ---------------------------------------------------------------------------------------------
// Commands and chunking
// ---------------------------------------------------------------------------------------------
class ReaderCommands : public ReaderBench {};

TEST_F(ReaderCommands, CommandDataAndReplyDataAreChunkedBySix) {
    // The lengths sit around the chunk size: no chunk, one full chunk, one byte over, two full
    // chunks and one byte, and 255, which makes 42 full chunks and a last one of 3.
    for (size_t n : {0, 6, 7, 13, 255}) {
        const std::vector<uint8_t> data = Pattern(n);
        SendCommand(CMD_VENDOR_WRITE, data);
        // Taking the answer here also empties the port, so the packets collected after the read
        // below belong to the read alone.
        if (n == 0) {
            EXPECT_EQ(In(), std::vector<Packet>{ReplyHeader(REPLY_SUCCESS, 0)})
                << "an empty vendor write is acknowledged";
        } else {
            EXPECT_TRUE(In().empty()) << "a vendor write with data has no answer";
        }
        EXPECT_EQ(reader_.VendorData(), data);

        SendCommand(CMD_VENDOR_READ);
        const std::vector<Packet> packets = In();
        ASSERT_FALSE(packets.empty());
        EXPECT_EQ(packets[0], ReplyHeader(REPLY_SUCCESS, uint16_t(n))) << n;
        // The division rounds up: 13 bytes need (13 + 5) / 6 = 3 chunks, so four packets with the
        // header, while 0 bytes give the header alone.
        EXPECT_EQ(packets.size(), 1 + (n + 5) / 6) << n;
        for (size_t i = 1; i < packets.size(); ++i) {
            // Only the last chunk may be short, and it is full too when n divides by 6. For n = 13
            // the chunks hold 6, 6 and 1.
            const size_t expected = i < packets.size() - 1 || n % 6 == 0 ? 6 : n % 6;
            EXPECT_EQ(packets[i][1], expected) << n << " chunk " << i;
        }
        const simtest::ParsedReply reply = ParseReply(packets);
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.data, data);
    }
}

// The bytes 9 and EE mark what must never reach the stored data. Each bad packet is dropped
// without closing the open command, so the valid chunks around it still complete the write.
TEST_F(ReaderCommands, ReassemblyIgnoresStrayAndMalformedChunksAndSurplusBytes) {
    Send(Packet{0, 3, 1, 2, 3});  // no command open
    Send(CommandHeader(CMD_VENDOR_WRITE, 4));
    Send(Packet{0, 0, 9, 9});              // n = 0
    Send(Packet{0, 7, 9, 9, 9, 9, 9, 9});  // n above 6
    Send(Packet{0, 3, 1, 2, 3, 9, 9, 9});
    Send(Packet{0, 6, 4, 5, 6, 7, 8, 9});  // two bytes beyond the announced 4
    Send(Packet{0, 2, 0xEE, 0xEE});        // after the command completed
    // The first valid chunk gives 1, 2, 3 and its padding is skipped. The next one supplies the 4
    // that completes the command, and whatever follows in that packet is cut off.
    EXPECT_EQ(reader_.VendorData(), Bytes({1, 2, 3, 4}));
    EXPECT_TRUE(In().empty());
}

TEST_F(ReaderCommands, EachCommandCodeIsAnsweredAsDocumented) {
    struct Case {
        uint8_t code;
        uint8_t status;
        std::vector<uint8_t> data;
    };
    // The data of a refusal is a detail byte followed by a two-byte status word, high byte first,
    // so 00 69 85 is detail 0 with status 6985. The data of a card error is one error byte, except
    // after a removal during a command, where there is none.
    const Case cases[] = {
        {CMD_GET_VERSION, REPLY_SUCCESS, {'R', 'K', 'R', ' ', '2', '.', '1', '0'}},
        {CMD_GET_PIN_INFO, REPLY_SUCCESS, {0x01, 0x00, 0x00, 0x00}},
        {CMD_PIN_ABORT, REPLY_PIN_ABORTED, {}},
        {CMD_GET_KEY, REPLY_CARD_ERROR, {}},  // no entry and no card
        {CMD_VERIFY_PIN_FINISH, REPLY_ERROR, {0x00, 0x69, 0x85}},
        {CMD_TRANSMIT_APDU, REPLY_CARD_ERROR, {sim::CARD_ERROR_NO_CARD}},
        {0x77, REPLY_ERROR, {0x00, 0x6D, 0x00}},
    };
    for (const Case& c : cases) {
        // Five bytes sent as case 1 are a well-formed transmit body, so the error expected here
        // comes from the empty slot and cannot be confused with a wrong length.
        const auto reply = Exchange(c.code, c.code == CMD_TRANSMIT_APDU ? Pattern(5) : Bytes({}),
                                    c.code == CMD_TRANSMIT_APDU ? 1 : 0);
        EXPECT_TRUE(reply.ok) << int(c.code);
        EXPECT_EQ(reply.status, c.status) << int(c.code);
        EXPECT_EQ(reply.data, c.data) << int(c.code);
    }
    // Both signals are sent before the port is read, which shows that two in a row are neither
    // merged nor lost.
    SendCommand(CMD_VENDOR_SIGNAL);
    SendCommand(CMD_VENDOR_SIGNAL);
    EXPECT_EQ(In(),
              (std::vector<Packet>{ReplyHeader(REPLY_SUCCESS, 0), ReplyHeader(REPLY_SUCCESS, 0)}))
        << "each signal is acknowledged";
    EXPECT_EQ(reader_.VendorSignals(), 2u);
}

TEST_F(ReaderCommands, ConfiguredVersionAndPinInfoAreReturned) {
    // A reader takes its configuration when it is constructed, so this test builds its own clock,
    // port and reader instead of using those of the fixture.
    sim::ReaderConfig config;
    config.version = Bytes({'V', '9'});
    config.pinInfo = Bytes({0x01, 0x10, 0x02, 0x1E});
    simtest::ManualClock clock;
    simtest::FakePort port;
    sim::Reader reader(clock, config);
    // The endpoint given here must come back on every packet sent, which the last check confirms
    // for all four.
    reader.Attach(port, 0x83);
    reader.TakeOut(2, CommandHeader(CMD_GET_VERSION, 0).data(), PACKET_SIZE);
    reader.TakeOut(2, CommandHeader(CMD_GET_PIN_INFO, 0).data(), PACKET_SIZE);
    const auto packets = port.Take();
    // Both configured values fit in one chunk, so each answer is a header and a chunk. ParseReply
    // gets one answer at a time, hence the split into pairs below, and the fatal check guards the
    // indexing.
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(ParseReply({packets[0], packets[1]}).data, config.version);
    EXPECT_EQ(ParseReply({packets[2], packets[3]}).data, config.pinInfo);
    EXPECT_EQ(port.Endpoints(), Bytes({0x83, 0x83, 0x83, 0x83}));
}

// ---------------------------------------------------------------------------------------------
// Transmit
// ---------------------------------------------------------------------------------------------
class ReaderTransmit : public ReaderBench {
 protected:
    // Each test starts with a powered card that answers any command with the bytes it received and
    // then 90 00. Tests that need another card insert it over this one.
    void SetUp() override {
        echo_ = std::make_shared<sim::EchoCard>();
        InsertPowered(echo_);
    }
    std::shared_ptr<sim::EchoCard> echo_;
};

TEST_F(ReaderTransmit, BodyOfEachCaseBecomesTheApduTheCardReceives) {
    struct Case {
        const char* name;
        uint8_t apduCase;
        std::vector<uint8_t> body;
        std::vector<uint8_t> apdu;
    };
    // The body is four header bytes, P3, a sixth byte and then the data, and the case number
    // decides which of them count. Case 2 takes Le from the sixth byte, so 00 B0 00 00 00 10
    // becomes 00 B0 00 00 10. Case 3 counts the data itself: in the E2 row P3 is 9, but three
    // bytes follow, so Lc is 3. Case 0 leaves out the sixth byte and must then read as a short
    // APDU.
    const Case cases[] = {
        {"case 1", 1, Bytes({0x00, 0xB0, 0, 0, 0x00}), Bytes({0x00, 0xB0, 0, 0})},
        {"case 2", 2, Bytes({0x00, 0xB0, 0, 0, 0x00, 0x10}), Bytes({0x00, 0xB0, 0, 0, 0x10})},
        {"case 2, Le 256", 2, Bytes({0x00, 0x84, 0, 0, 0x00, 0x00}), Bytes({0, 0x84, 0, 0, 0})},
        {"case 3", 3, Bytes({0x00, 0xA4, 4, 0, 2, 0xFF, 0x3F, 0x00}),
         Bytes({0x00, 0xA4, 4, 0, 2, 0x3F, 0x00})},
        {"case 4", 4, Bytes({0x00, 0xA4, 4, 0, 2, 0x20, 0x3F, 0x00, 0x20}),
         Bytes({0x00, 0xA4, 4, 0, 2, 0x3F, 0x00, 0x20})},
        {"case 4 without data", 4, Bytes({0x00, 0xCA, 1, 2, 0, 0x08, 0x08}),
         Bytes({0x00, 0xCA, 1, 2, 0x08})},
        {"case 3 with the rest (E2)", 3, Bytes({0x00, 0xE2, 0, 0, 9, 0xFF, 1, 2, 3}),
         Bytes({0x00, 0xE2, 0, 0, 3, 1, 2, 3})},
        {"case 0, a valid short APDU", 0, Bytes({0x80, 0x10, 0, 0, 2, 0x00, 7, 8}),
         Bytes({0x80, 0x10, 0, 0, 2, 7, 8})},
    };
    for (const Case& c : cases) {
        // The log keeps growing across rows, so it is cleared to make entry 0 the command of this
        // row.
        echo_->ClearLog();
        const auto reply = Exchange(CMD_TRANSMIT_APDU, c.body, c.apduCase);
        ASSERT_EQ(echo_->Received().size(), 1u) << c.name;
        EXPECT_EQ(echo_->Received()[0], c.apdu) << c.name;
        // The reply must be the echo of the rebuilt APDU and not of the body, so this checks both
        // directions of the exchange.
        std::vector<uint8_t> expected = c.apdu;
        expected.push_back(0x90);
        expected.push_back(0x00);
        EXPECT_TRUE(reply.ok) << c.name;
        EXPECT_EQ(reply.status, REPLY_SUCCESS) << c.name;
        EXPECT_EQ(reply.data, expected) << c.name;
    }
}

TEST_F(ReaderTransmit, BodyThatIsNoApduOfItsCaseIsRefusedWithWrongLength) {
    struct Case {
        uint8_t apduCase;
        std::vector<uint8_t> body;
    };
    // Each row breaks one rule of its case. The first announces five data bytes and brings one;
    // the third is a case 3 body that ends at the sixth byte and so has nothing to send.
    const Case cases[] = {
        {0, Bytes({0x00, 0xB0, 0, 0, 5, 0x00, 1})},  // Lc 5, one data byte
        {4, Bytes({0x00, 0xA4, 0, 0, 4, 0x00, 1})},  // Lc beyond the body
        {3, Bytes({0x00, 0xA4, 0, 0, 0, 0xFF})},     // no data
        {2, Bytes({0x00, 0xB0, 0, 0, 0})},           // no Le
        {1, Bytes({0x00, 0xB0, 0})},                 // shorter than a header
        {9, Bytes({0x00, 0xB0, 0, 0, 0, 0})},        // no such case
    };
    for (const Case& c : cases) {
        const auto reply = Exchange(CMD_TRANSMIT_APDU, c.body, c.apduCase);
        EXPECT_EQ(reply.status, REPLY_ERROR);
        EXPECT_EQ(reply.data, Bytes({0x00, 0x67, 0x00}));
    }
    // All the refusals are the reader's own: the card has seen none of these bodies.
    EXPECT_TRUE(echo_->Received().empty());
}

TEST_F(ReaderTransmit, WithoutPowerTheCardIsNotAskedAndStatus15Answers) {
    // The card stays in the slot and only loses power, so the error must be the one for an
    // unpowered card and not the one for an empty slot.
    SendControl(CTL_POWER_DOWN);
    EXPECT_TRUE(In().empty()) << "a power down has no answer";
    EXPECT_FALSE(reader_.CardPowered());
    auto reply = Exchange(CMD_TRANSMIT_APDU, Bytes({0, 0xB0, 0, 0, 0}), 1);
    EXPECT_EQ(reply.status, REPLY_CARD_ERROR);
    EXPECT_EQ(reply.data, Bytes({sim::CARD_ERROR_NOT_POWERED}));
    EXPECT_TRUE(echo_->Received().empty());
}

TEST_F(ReaderTransmit, MuteCardIsAnsweredWithTheMuteErrorAfterTheCardTimeout) {
    // Given an ATR, this card answers a reset and can be powered, but it stays silent on commands.
    // It takes the place of the echo card from SetUp.
    InsertPowered(std::make_shared<sim::MuteCard>(sim::EchoCard::DefaultAtr()));
    SendCommand(CMD_TRANSMIT_APDU, Bytes({0, 0xB0, 0, 0, 0}), 1);
    // The two steps pin the limit to the millisecond: nothing at 1499 ms, the error at 1500 ms.
    clock_.AdvanceMs(1499);
    EXPECT_TRUE(In().empty());
    clock_.AdvanceMs(1);
    const auto reply = ParseReply(In());
    EXPECT_EQ(reply.status, REPLY_CARD_ERROR);
    EXPECT_EQ(reply.data, Bytes({sim::CARD_ERROR_MUTE}));
}

TEST_F(ReaderTransmit, IsoCardInT0GetsItsDataFetchedAndItsLeCorrectedByTheReader) {
    sim::IsoCardConfig config;
    // Offering T=0 alone leaves the reader no other choice. The protocol is asserted because the
    // 61 and 6C handling checked below is particular to it.
    config.protocols = sim::Protocols::T0;
    auto card = std::make_shared<sim::IsoCard>(config);
    InsertPowered(card);
    ASSERT_EQ(reader_.ActiveProtocol(), sim::Protocol::T0);

    // SELECT 2F00 with its FCP: the card says 61 0D, the reader fetches 13 bytes.
    auto reply = Exchange(CMD_TRANSMIT_APDU, Bytes({0, 0xA4, 0, 0, 2, 0x00, 0x2F, 0x00, 0}), 4);
    EXPECT_EQ(reply.status, REPLY_SUCCESS);
    // Tag 62 announces 0B = 11 bytes, which with its two header bytes makes the 13 that the card
    // offered as 0D. With 90 00 the host gets 15 bytes and never sees the 61 0D.
    EXPECT_EQ(reply.data, Bytes({0x62, 0x0B, 0x82, 0x01, 0x01, 0x83, 0x02, 0x2F, 0x00, 0x80, 0x02,
                                 0x00, 0x10, 0x90, 0x00}));
    auto received = card->Received();
    ASSERT_EQ(received.size(), 2u);
    // This is GET RESPONSE, sent by the reader on its own, with the length from the card's status
    // as Le.
    EXPECT_EQ(received[1], Bytes({0x00, 0xC0, 0x00, 0x00, 0x0D}));

    // READ BINARY of 32 bytes from a 16-byte EF: 6C 10, and the reader asks again for 16.
    card->ClearLog();
    reply = Exchange(CMD_TRANSMIT_APDU, Bytes({0, 0xB0, 0, 0, 0, 0x20}), 2);
    // 16 bytes of file content and the two status bytes.
    EXPECT_EQ(reply.data.size(), 18u);
    EXPECT_EQ(std::vector<uint8_t>(reply.data.end() - 2, reply.data.end()), Bytes({0x90, 0x00}));
    received = card->Received();
    ASSERT_EQ(received.size(), 2u);
    // The repeated command keeps its header and changes only Le, from 20 to the 10 that the card
    // named.
    EXPECT_EQ(received[1], Bytes({0x00, 0xB0, 0, 0, 0x10}));
}

// The same kind of SELECT as under T=0, but here the card returns the 13 bytes of data and the
// status at once. The host's reply has the same 15 bytes, and the card's log shows one command
// instead of two.
TEST_F(ReaderTransmit, IsoCardInT1AnswersInOneExchange) {
    sim::IsoCardConfig config;
    config.protocols = sim::Protocols::T1;
    auto card = std::make_shared<sim::IsoCard>(config);
    InsertPowered(card);
    ASSERT_EQ(reader_.ActiveProtocol(), sim::Protocol::T1);
    const auto reply =
        Exchange(CMD_TRANSMIT_APDU, Bytes({0, 0xA4, 0, 0, 2, 0x20, 0x2F, 0x00, 0x20}), 4);
    EXPECT_EQ(reply.data.size(), 15u);
    EXPECT_EQ(card->Received().size(), 1u);
}

// Calls the conversion directly, without a reader or a card, to reach the edges that the transmit
// tests leave out.
TEST(TransmitBody, EachCaseIsReadAsItsHeaderSays) {
    constexpr uint8_t kNoCase = 9;
    struct Case {
        const char* name;
        uint8_t apduCase;
        std::vector<uint8_t> body;
        std::optional<std::vector<uint8_t>> apdu;  // its short encoding; nothing: refused
    };
    // The resize keeps these six bytes and appends 255 of data, the most that a one-byte Lc can
    // count. One byte more gives the body that must be refused.
    std::vector<uint8_t> longest = Bytes({0x00, 0xD6, 0, 0, 0xFF, 0xFF});
    longest.resize(6 + 255, 0x5A);
    std::vector<uint8_t> tooLong = longest;
    tooLong.push_back(0x5A);
    // In the row that stops at P3, two data bytes are taken and the trailing EE is dropped without
    // a refusal. Case 0 is stricter: the rest must fit its Lc exactly, with at most an Le behind
    // it, so Lc 0 followed by a 7 is refused.
    const Case cases[] = {
        {.name = "case 1 ignores P3 and the sixth byte",
         .apduCase = 1,
         .body = Bytes({0x00, 0xA4, 1, 2, 0x33, 0x44}),
         .apdu = Bytes({0x00, 0xA4, 1, 2})},
        {.name = "case 2, Le 00 is 256",
         .apduCase = 2,
         .body = Bytes({0x00, 0xB0, 0, 0, 0, 0x00}),
         .apdu = Bytes({0x00, 0xB0, 0, 0, 0x00})},
        {.name = "case 3 takes 255 bytes",
         .apduCase = 3,
         .body = longest,
         .apdu =
             [&] {
                 // The expected APDU has five bytes before the data where the body has six,
                 // because the sixth byte is not passed on. That makes 260 bytes in all.
                 std::vector<uint8_t> a = Bytes({0x00, 0xD6, 0, 0, 0xFF});
                 a.insert(a.end(), 255, 0x5A);
                 return a;
             }()},
        {.name = "case 3 refuses 256 bytes", .apduCase = 3, .body = tooLong, .apdu = {}},
        {.name = "case 4 stops at P3 bytes",
         .apduCase = 4,
         .body = Bytes({0x00, 0x88, 0, 0, 2, 0x00, 7, 8, 0x00, 0xEE}),
         .apdu = Bytes({0x00, 0x88, 0, 0, 2, 7, 8, 0x00})},
        {.name = "case 4 without the sixth byte",
         .apduCase = 4,
         .body = Bytes({0x00, 0x88, 0, 0, 0}),
         .apdu = {}},
        {.name = "case 0 with a trailing Le",
         .apduCase = 0,
         .body = Bytes({0x80, 0xCA, 0, 0, 1, 0x00, 7, 0x10}),
         .apdu = Bytes({0x80, 0xCA, 0, 0, 1, 7, 0x10})},
        {.name = "case 0, Lc 0 with data",
         .apduCase = 0,
         .body = Bytes({0x80, 0xCA, 0, 0, 0, 0x00, 7}),
         .apdu = {}},
        {.name = "four bytes", .apduCase = 1, .body = Bytes({0x00, 0xA4, 0, 0}), .apdu = {}},
        {.name = "no such case",
         .apduCase = kNoCase,
         .body = Bytes({0x00, 0xA4, 0, 0, 0, 0}),
         .apdu = {}},
    };
    for (const Case& c : cases) {
        const std::optional<sim::Apdu> apdu = sim::ApduFromTransmitBody(c.apduCase, c.body);
        // Fatal, because the comparison below dereferences the expected value and may do so only
        // when both sides have one.
        ASSERT_EQ(apdu.has_value(), c.apdu.has_value()) << c.name;
        if (apdu) {
            EXPECT_EQ(apdu->Bytes(), *c.apdu) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Card control, ATR and events
// ---------------------------------------------------------------------------------------------
class ReaderCardControl : public ReaderBench {};

TEST_F(ReaderCardControl, ColdAndWarmResetAnswerTheAtrInChunks) {
    // Thirteen bytes make chunks of 6, 6 and 1, so the ATR exercises full chunks as well as a
    // short one. No reply header precedes them.
    const std::vector<uint8_t> atr = Pattern(13);
    auto card = std::make_shared<sim::EchoCard>(atr);
    reader_.InsertCard(card);
    EXPECT_EQ(In(), std::vector<Packet>{CardStatusEvent(true)});

    // The order matters: the cold reset powers the card, and the warm reset then finds it powered.
    for (uint8_t code : {CTL_POWER_UP, CTL_WARM_RESET}) {
        SendControl(code, CTL_RESET_PARAMETER);
        const auto packets = In();
        ASSERT_EQ(packets.size(), 3u);
        EXPECT_EQ(packets[0][1], 6);
        EXPECT_EQ(packets[1][1], 6);
        EXPECT_EQ(packets[2][1], 1);
        std::vector<uint8_t> joined;
        for (const Packet& p : packets) {
            EXPECT_EQ(p[0], PKT_DATA);
            // Byte 1 of a packet is its count and the payload starts at byte 2, so the padding of
            // the last chunk stays out of the joined ATR.
            joined.insert(joined.end(), p.begin() + 2, p.begin() + 2 + p[1]);
        }
        EXPECT_EQ(joined, atr);
        EXPECT_TRUE(reader_.CardPowered());
    }
    // Two resets on the card show that the second ATR was asked for again and not repeated from
    // memory.
    EXPECT_EQ(card->ResetCount(), 2u);
}

TEST_F(ReaderCardControl, ResetWithoutCardAnswersCardAbsent) {
    SendControl(CTL_POWER_UP, CTL_RESET_PARAMETER);
    EXPECT_EQ(In(), std::vector<Packet>{CardStatusEvent(false)});
}

TEST_F(ReaderCardControl, CardThatDoesNotAnswerResetIsReportedByAnEmptyChunk) {
    // Constructed without an ATR, the card does not even answer a reset. The slot is occupied, so
    // the answer has to differ from the card event that an empty slot gives.
    reader_.InsertCard(std::make_shared<sim::MuteCard>());
    In();
    SendControl(CTL_POWER_UP, CTL_RESET_PARAMETER);
    // The reset has its own limit of 400 ms, shorter than the 1500 ms a card gets for a command,
    // and it is again checked on both sides.
    clock_.AdvanceMs(399);
    EXPECT_TRUE(In().empty());
    clock_.AdvanceMs(1);
    EXPECT_EQ(In(), (std::vector<Packet>{Packet{PKT_DATA, 0}}));
    EXPECT_FALSE(reader_.CardPowered());
}

TEST_F(ReaderCardControl, GetStatusAnswersOneCardStatusEvent) {
    SendControl(CTL_GET_STATUS);
    EXPECT_EQ(In(), std::vector<Packet>{CardStatusEvent(false)});
    reader_.InsertCard(std::make_shared<sim::EchoCard>());
    // Discards the insertion event, which looks just like the status answer expected next.
    In();
    SendControl(CTL_GET_STATUS);
    EXPECT_EQ(In(), std::vector<Packet>{CardStatusEvent(true)});
    SendControl(0x55);  // no such control code
    EXPECT_TRUE(In().empty());
}

TEST_F(ReaderCardControl, InsertAndRemoveAreReportedOnlyWhileConfigured) {
    reader_.InsertCard(std::make_shared<sim::EchoCard>());
    reader_.RemoveCard();
    EXPECT_EQ(In(), (std::vector<Packet>{CardStatusEvent(true), CardStatusEvent(false)}));
    // While the device is not configured the slot still changes, but no event is sent, neither
    // then nor after configuration returns.
    reader_.Configured(false);
    reader_.InsertCard(std::make_shared<sim::EchoCard>());
    EXPECT_TRUE(In().empty());
    EXPECT_TRUE(reader_.CardPresent());
    reader_.Configured(true);
    reader_.InsertCard(std::make_shared<sim::EchoCard>());  // replaces the card in the slot
    // A replacement is reported as a removal and then an insertion, even though the card that
    // leaves was never announced.
    EXPECT_EQ(In(), (std::vector<Packet>{CardStatusEvent(false), CardStatusEvent(true)}));
}

TEST_F(ReaderCardControl, AnswersWaitForTheReplyDelay) {
    sim::ReaderConfig config;
    config.replyDelayMs = 20;
    simtest::ManualClock clock;
    simtest::FakePort port;
    sim::Reader reader(clock, config);
    reader.Attach(port, 0x81);
    // Both requests arrive at the same moment, and their delays run side by side: everything is
    // out after 20 ms, not 40.
    reader.TakeOut(2, Control(CTL_GET_STATUS).data(), PACKET_SIZE);
    reader.TakeOut(2, CommandHeader(CMD_GET_VERSION, 0).data(), PACKET_SIZE);
    clock.AdvanceMs(19);
    EXPECT_TRUE(port.Take().empty());
    clock.AdvanceMs(1);
    // The default version has eight bytes, hence chunks of 6 and 2.
    EXPECT_EQ(port.Take().size(), 4u);  // the event, the header and two chunks
}

// ---------------------------------------------------------------------------------------------
// Abort and removal during a command
// ---------------------------------------------------------------------------------------------
class ReaderAbort : public ReaderBench {};

TEST_F(ReaderAbort, AbortAbandonsTheCommandInProgressWithoutAnswer) {
    InsertPowered(std::make_shared<sim::MuteCard>(sim::EchoCard::DefaultAtr()));
    SendCommand(CMD_TRANSMIT_APDU, Bytes({0, 0xB0, 0, 0, 0}), 1);
    // At 100 ms the reader is still waiting for the card. The 5000 ms after the abort go well past
    // the 1500 ms limit, so a mute error that had survived the abort would show.
    clock_.AdvanceMs(100);
    SendCommand(CMD_ABORT);
    clock_.AdvanceMs(5000);
    EXPECT_TRUE(In().empty());
    const auto received = reader_.Received();
    // The log must hold both the transmit and the abort, and it must not be empty when its last
    // entry is read.
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received.back().code, CMD_ABORT);
}

TEST_F(ReaderAbort, NewHeaderAbandonsAnOpenCommand) {
    Send(CommandHeader(CMD_VENDOR_WRITE, 10));
    // Six of the ten announced bytes have arrived, so the command is still open when the next
    // header comes.
    Send(Packet{0, 6, 1, 2, 3, 4, 5, 6});
    const auto reply = Exchange(CMD_GET_VERSION);
    EXPECT_EQ(reply.status, REPLY_SUCCESS);
    Send(Packet{0, 4, 7, 8, 9, 10});  // the rest of the abandoned command
    // Data is stored only when a command is complete. The late four bytes find no open command, so
    // neither they nor the first six are kept.
    EXPECT_TRUE(reader_.VendorData().empty());
}

TEST_F(ReaderAbort, RemovalDuringACommandSendsTheEventThenAStatus15Header) {
    auto card = std::make_shared<sim::MuteCard>(sim::EchoCard::DefaultAtr());
    InsertPowered(card);
    SendCommand(CMD_TRANSMIT_APDU, Bytes({0, 0xB0, 0, 0, 0}), 1);
    reader_.RemoveCard();
    // The event must come first. The header that follows has status 15 and length 0, without the
    // error byte that other card errors carry.
    EXPECT_EQ(In(), (std::vector<Packet>{CardStatusEvent(false), ReplyHeader(15, 0)}));
    clock_.AdvanceMs(5000);
    EXPECT_TRUE(In().empty()) << "the abandoned command is not answered again";
}

TEST_F(ReaderAbort, RemovalFaultStrikesAfterTheChosenPacketOfTheCommand) {
    struct Case {
        uint8_t code;
        size_t afterPackets;
        std::vector<Packet> expected;
    };
    // Packets are counted from 1 with the header included. Thirteen bytes travel as a header and
    // three chunks, so 1 is right after the header and 4 is after the last chunk. The write is
    // struck after its first chunk.
    const Case cases[] = {
        // Removed after the header of a 13-byte transmit: event, interrupted answer.
        {CMD_TRANSMIT_APDU, 1, {CardStatusEvent(false), ReplyHeader(15, 0)}},
        // Removed after its last chunk, before it is served.
        {CMD_TRANSMIT_APDU, 4, {CardStatusEvent(false), ReplyHeader(15, 0)}},
        // A command that has no answer gets none.
        {CMD_VENDOR_WRITE, 2, {CardStatusEvent(false)}},
    };
    for (const Case& c : cases) {
        auto card = std::make_shared<sim::EchoCard>();
        // Each row needs a new card because the fault of the row before has emptied the slot.
        InsertPowered(card);
        reader_.Arm(
            ReaderFault{ReaderFault::Kind::RemoveCardInCommand, c.code, 1, c.afterPackets, 0, {}});
        SendCommand(c.code, Pattern(13), 0);
        EXPECT_EQ(In(), c.expected) << int(c.code) << " after " << c.afterPackets;
        EXPECT_FALSE(reader_.CardPresent());
        // This holds even for the row in which every chunk has arrived, so the removal takes
        // effect before the command is passed on.
        EXPECT_TRUE(card->Received().empty());
    }
}

// ---------------------------------------------------------------------------------------------
// Faults
// ---------------------------------------------------------------------------------------------
class ReaderFaults : public ReaderBench {
 protected:
    // Ten vendor bytes make a reply of a header and chunks of 6 and 4.
    std::vector<Packet> VendorRead() {
        // This write has no answer, so it adds nothing to the packets collected below and does not
        // use up the count of an armed fault.
        SendCommand(CMD_VENDOR_WRITE, Pattern(10));
        SendCommand(CMD_VENDOR_READ);
        return In();
    }
    // The undisturbed answer: index 0 is the header, 1 the chunk of six bytes and 2 the chunk of
    // four.
    const std::vector<Packet> normal_ = Reply(REPLY_SUCCESS, Pattern(10));
};

TEST_F(ReaderFaults, EachFaultRewritesTheAnswerAsPromised) {
    // The first byte gives the kind of a packet, and 5 is neither the 0 of a data chunk nor the 1
    // of a reply header.
    const Packet odd{5, 1, 2, 3, 4, 5, 6, 7};
    struct Case {
        const char* name;
        ReaderFault fault;
        std::vector<Packet> expected;
    };
    // After the kind come the command code (-1 for any), the count, a position, a value and
    // packets. The position depends on the kind: ChunkLength counts chunks from 0, so 1 is the
    // second one, while CardEventInReply counts the header too, so 2 is the place before the
    // second chunk. StatusInData lets that many chunks through first. LongerThanAnnounced
    // subtracts its value: 10 - 3 = 7 is announced and ten bytes are sent.
    std::vector<Case> cases = {
        {"silence", {ReaderFault::Kind::Silence}, {}},
        {"header n = 0",
         {ReaderFault::Kind::ReplyHeaderBytes, -1, 1, 0, 0},
         {Packet{1, 0, 5, 10, 0, 0, 0, 0}, normal_[1], normal_[2]}},
        {"header n = 7",
         {ReaderFault::Kind::ReplyHeaderBytes, -1, 1, 0, 7},
         {Packet{1, 7, 5, 10, 0, 0, 0, 0}, normal_[1], normal_[2]}},
        {"chunk n = 9",
         {ReaderFault::Kind::ChunkLength, -1, 1, 1, 9},
         {normal_[0], normal_[1], Packet{0, 9, 0xB2, 0xB5, 0xB8, 0xBB, 0, 0}}},
        {"unexpected kind first",
         {ReaderFault::Kind::InsertPacket, -1, 1, 0, 0, {odd}},
         {odd, normal_[0], normal_[1], normal_[2]}},
        {"card event in the data",
         {ReaderFault::Kind::CardEventInReply, -1, 1, 2, 0},
         {normal_[0], normal_[1], CardStatusEvent(false), normal_[2]}},
        {"longer than announced",
         {ReaderFault::Kind::LongerThanAnnounced, -1, 1, 0, 3},
         {ReplyHeader(REPLY_SUCCESS, 7), normal_[1], normal_[2]}},
        {"status 7 in the data",
         {ReaderFault::Kind::StatusInData, -1, 1, 1, 7},
         {normal_[0], normal_[1], ReplyHeader(7, 0)}},
        {"status 15 in the data",
         {ReaderFault::Kind::StatusInData, -1, 1, 0, 15},
         {normal_[0], ReplyHeader(15, 0)}},
        {"script",
         {ReaderFault::Kind::Script, -1, 1, 0, 0, {ReplyHeader(6, 0)}},
         {ReplyHeader(6, 0)}},
    };
    for (const Case& c : cases) {
        reader_.Arm(c.fault);
        EXPECT_EQ(VendorRead(), c.expected) << c.name;
        // The second read also proves that no fault is left over to disturb the next row.
        EXPECT_EQ(VendorRead(), normal_) << c.name << ": a count of 1 strikes once";
    }
}

TEST_F(ReaderFaults, ReaderAnswersThatNoCardModelProducesAreFaultsOnTheirCommand) {
    constexpr uint8_t kDetailCancelled = 0x24;
    constexpr uint8_t kDetailBlocked = 0x82;
    struct Case {
        const char* name;
        ReaderFault fault;
        std::vector<Packet> expected;
    };
    // The helper functions tie each fault to one command and let it strike once. Refused splits
    // its status word into two bytes, so 6B80 with detail 24 becomes the data 24 6B 80.
    const Case cases[] = {
        {.name = "time-out",
         .fault = ReaderFault::Timeout(CMD_GET_VERSION),
         .expected = {ReplyHeader(REPLY_TIMEOUT, 0)}},
        {.name = "cancelled",
         .fault = ReaderFault::Cancelled(CMD_GET_VERSION),
         .expected = {ReplyHeader(REPLY_CANCELLED, 0)}},
        {.name = "refused, cancelled",
         .fault = ReaderFault::Refused(CMD_GET_VERSION, kDetailCancelled, 0x6B80),
         .expected = Reply(REPLY_ERROR, Bytes({kDetailCancelled, 0x6B, 0x80}))},
        {.name = "refused, blocked",
         .fault = ReaderFault::Refused(CMD_TRANSMIT_APDU, kDetailBlocked, 0x6983),
         .expected = Reply(REPLY_ERROR, Bytes({kDetailBlocked, 0x69, 0x83}))},
        {.name = "parity error",
         .fault = ReaderFault::CardError(CMD_TRANSMIT_APDU, sim::CARD_ERROR_PARITY),
         .expected = Reply(REPLY_CARD_ERROR, Bytes({0x42}))},
        {.name = "protocol error",
         .fault = ReaderFault::CardError(CMD_TRANSMIT_APDU, sim::CARD_ERROR_PROTOCOL),
         .expected = Reply(REPLY_CARD_ERROR, Bytes({0x43}))},
        {.name = "overrun",
         .fault = ReaderFault::CardError(CMD_TRANSMIT_APDU, sim::CARD_ERROR_OVERRUN),
         .expected = Reply(REPLY_CARD_ERROR, Bytes({0x80}))},
    };
    auto card = std::make_shared<sim::EchoCard>();
    InsertPowered(card);
    const std::vector<uint8_t> apdu = Bytes({0x00, 0xB0, 0, 0, 0, 0x02});
    // The card is powered and the transmit body is a valid case 2 command, so both commands
    // succeed whenever no fault strikes.
    const auto ask = [&](uint8_t code) {
        SendCommand(code, code == CMD_TRANSMIT_APDU ? apdu : Bytes({}), 2);
        return In();
    };
    for (const Case& c : cases) {
        reader_.Arm(c.fault);
        // The other command goes first while the fault is armed. It must succeed and must leave
        // the fault waiting for its own command.
        const uint8_t other =
            c.fault.code == CMD_TRANSMIT_APDU ? CMD_GET_VERSION : CMD_TRANSMIT_APDU;
        EXPECT_EQ(ParseReply(ask(other)).status, REPLY_SUCCESS) << c.name << ": other command";
        // The code field can also hold -1 for any command, so it is wider than a command byte and
        // has to be narrowed here.
        EXPECT_EQ(ask(uint8_t(c.fault.code)), c.expected) << c.name;
        EXPECT_EQ(ParseReply(ask(uint8_t(c.fault.code))).status, REPLY_SUCCESS)
            << c.name << ": struck once";
    }
}

TEST_F(ReaderFaults, CodeFilterAndCountChooseTheAnswersStruck) {
    reader_.Arm(ReaderFault{ReaderFault::Kind::Silence, CMD_GET_VERSION, 2});
    // An answer to another command passes untouched and does not count towards the two.
    EXPECT_EQ(VendorRead(), normal_);
    EXPECT_TRUE(Exchange(CMD_GET_VERSION).data.empty());
    EXPECT_TRUE(Exchange(CMD_GET_VERSION).data.empty());
    EXPECT_TRUE(Exchange(CMD_GET_VERSION).ok) << "two answers struck, the third goes out";

    // A count of 0 means no limit, and -1 matches every code. Such a fault never runs out, so it
    // stays until DisarmAll.
    reader_.Arm(ReaderFault{ReaderFault::Kind::Silence, -1, 0});
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(VendorRead().empty());
    SendControl(CTL_GET_STATUS);
    EXPECT_TRUE(In().empty()) << "silence covers control answers too";
    reader_.DisarmAll();
    EXPECT_EQ(VendorRead(), normal_);
}

TEST_F(ReaderFaults, AtrChunksAreAnswersToo) {
    reader_.InsertCard(std::make_shared<sim::EchoCard>(Pattern(8)));
    In();
    // The filter takes a control code here just as it takes a command code elsewhere. The
    // eight-byte ATR goes out as chunks of 6 and 2, and only the count of chunk 0 is changed to 8.
    reader_.Arm(ReaderFault{ReaderFault::Kind::ChunkLength, CTL_POWER_UP, 1, 0, 8});
    SendControl(CTL_POWER_UP, CTL_RESET_PARAMETER);
    const auto packets = In();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0][1], 8);
    EXPECT_EQ(packets[1][1], 2);
}

TEST_F(ReaderFaults, RawPacketsGoOutAtOnceAndBypassFaults) {
    // This would silence any answer of the reader. The raw packet is not an answer, so it passes,
    // and it needs no step of the clock.
    reader_.Arm(ReaderFault{ReaderFault::Kind::Silence, -1, 0});
    reader_.SendRaw(Packet{2, 0x33, 1});
    EXPECT_EQ(In(), (std::vector<Packet>{Packet{2, 0x33, 1}}));
}

}  // namespace

namespace {

using namespace sim::proto;
using sim::DevicePower;
using simtest::Bytes;
using simtest::ParseReply;

// ---------------------------------------------------------------------------------------------
// Device power
// ---------------------------------------------------------------------------------------------
class ReaderPower : public ReaderBenchWithDelay {};

TEST_F(ReaderPower, SleepPowersTheCardDownEndsTheEntryAndDropsEveryAnswerNotSent) {
    int powerDowns = 0;
    // Callbacks stand in for a card model so that the power-down itself can be counted, which the
    // reader's own state would not show.
    auto card = std::make_shared<sim::CallbackCard>(sim::CardCallbacks{
        .reset = [](bool) { return sim::EchoCard::DefaultAtr(); },
        .command = [](const sim::Apdu&, sim::Protocol) -> std::optional<std::vector<uint8_t>> {
            return Bytes({0x90, 0x00});
        },
        .powerDown = [&] { ++powerDowns; },
    });
    reader_.InsertCard(card);
    SendControl(CTL_POWER_UP, CTL_RESET_PARAMETER);
    // The ATR waits for the reply delay like any other answer. It is collected now so that the
    // empty port checked later says something about the sleep.
    clock_.AdvanceMs(kReplyDelayMs);
    In();
    ASSERT_TRUE(reader_.CardPowered());
    // The sleep has to deal with two kinds of unfinished work: a finished command whose answer is
    // waiting, and a command that still lacks its data.
    SendCommand(CMD_GET_VERSION);              // answered after the reply delay
    Send(CommandHeader(CMD_VENDOR_WRITE, 8));  // still open

    reader_.SetDevicePower(DevicePower::D3);
    EXPECT_EQ(reader_.Power(), DevicePower::D3);
    EXPECT_FALSE(reader_.CardPowered());
    EXPECT_EQ(powerDowns, 1);
    // These two chunks bring exactly the eight announced bytes, so the write would complete here
    // if the sleep had left it open.
    Send(Packet{PKT_DATA, 6, 1, 2, 3, 4, 5, 6});
    Send(Packet{PKT_DATA, 2, 7, 8});
    clock_.AdvanceMs(10 * kReplyDelayMs);
    EXPECT_TRUE(In().empty());
    EXPECT_TRUE(reader_.VendorData().empty()) << "the open command was abandoned";
    SendCommand(CMD_VENDOR_WRITE, Bytes({1, 2, 3}));
    EXPECT_TRUE(reader_.VendorData().empty()) << "a command written during sleep is ignored";

    reader_.SetDevicePower(DevicePower::D0);
    clock_.AdvanceMs(10 * kReplyDelayMs);
    EXPECT_TRUE(In().empty()) << "nothing abandoned comes back on wake";
    // The card is still in the slot, but waking does not restore its power. It needs a new reset
    // before it can take commands.
    SendCommand(CMD_TRANSMIT_APDU, Bytes({0x00, 0xB0, 0, 0, 0}), 1);
    clock_.AdvanceMs(kReplyDelayMs);
    const auto reply = ParseReply(In());
    EXPECT_EQ(reply.status, REPLY_CARD_ERROR);
    EXPECT_EQ(reply.data, Bytes({sim::CARD_ERROR_NOT_POWERED})) << "the card woke powered down";
}

TEST_F(ReaderPower, SlotChangesWhileAsleepSendNoEventAndTheWakeQuerySeesTheCardAsItIs) {
    // What is in the slot before the sleep and what happens to it during the sleep are varied
    // separately, since the answer after waking must depend only on the final state.
    enum class Before { Empty, Card };
    enum class Asleep { Nothing, Insert, Remove, Swap };
    struct Case {
        const char* name;
        Before before;
        Asleep asleep;
        bool presentAfter;
    };
    const Case cases[] = {
        {.name = "present",
         .before = Before::Card,
         .asleep = Asleep::Nothing,
         .presentAfter = true},
        {.name = "absent",
         .before = Before::Empty,
         .asleep = Asleep::Nothing,
         .presentAfter = false},
        {.name = "removed",
         .before = Before::Card,
         .asleep = Asleep::Remove,
         .presentAfter = false},
        {.name = "inserted",
         .before = Before::Empty,
         .asleep = Asleep::Insert,
         .presentAfter = true},
        {.name = "swapped", .before = Before::Card, .asleep = Asleep::Swap, .presentAfter = true},
    };
    for (const Case& c : cases) {
        // The row before may have left a card behind, so each one starts by emptying the slot.
        reader_.RemoveCard();
        if (c.before == Before::Card) reader_.InsertCard(std::make_shared<sim::EchoCard>());
        In();
        reader_.SetDevicePower(DevicePower::D3);
        switch (c.asleep) {
            case Asleep::Nothing:
                break;
            case Asleep::Insert:
            // Insert and swap are the same call and differ only in whether the slot was occupied.
            // Awake, the swap would send two events.
            case Asleep::Swap:
                reader_.InsertCard(std::make_shared<sim::EchoCard>());
                break;
            case Asleep::Remove:
                reader_.RemoveCard();
                break;
        }
        // A status request during sleep is dropped, not kept for later. Otherwise its answer would
        // appear next to the one expected after waking.
        SendControl(CTL_GET_STATUS);
        clock_.AdvanceMs(kReplyDelayMs);
        EXPECT_TRUE(In().empty()) << c.name << ": asleep, nothing is sent";
        reader_.SetDevicePower(DevicePower::D0);
        SendControl(CTL_GET_STATUS);
        clock_.AdvanceMs(kReplyDelayMs);
        // Exactly one event is allowed, so this also shows that no slot change from the sleep is
        // reported afterwards. For the swapped card the host sees only that a card is present.
        EXPECT_EQ(In(), std::vector<Packet>{CardStatusEvent(c.presentAfter)}) << c.name;
    }
}

}  // namespace

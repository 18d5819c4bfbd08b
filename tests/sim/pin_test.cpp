// PIN entry inside the reader: the start block, key events from the pad in clock time, the
// entry timer, the verify APDU built at finish, and digits that never reach the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "firmware_support.hpp"
#include "sim/card.hpp"
#include "sim/reader.hpp"

namespace {

using namespace sim::proto;
using sim::Key;
using sim::PinEntryView;
using simtest::Bytes;
using simtest::ParseReply;

std::vector<uint8_t> VerifyTemplate(uint8_t lc, uint8_t filler = 0xFF) {
    std::vector<uint8_t> apdu{0x00, 0x20, 0x00, 0x80, lc};
    apdu.insert(apdu.end(), lc, filler);
    return apdu;
}

struct StartBlock {
    uint8_t timerOut = 0;
    uint8_t maxDigits = 8;
    uint8_t formatString = 0x82;  // bytes, position 0, left, ASCII
    uint8_t blockString = 0x08;   // no length field, 8-byte block
    uint8_t lengthFormat = 0x00;
    std::vector<uint8_t> apdu = VerifyTemplate(8);

    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> b{timerOut,
                               0x09,
                               0x04,
                               maxDigits,
                               0x00,
                               0x81,
                               0x82,
                               0x00,
                               0x00,
                               formatString,
                               blockString,
                               lengthFormat,
                               uint8_t(apdu.size())};
        b.insert(b.end(), apdu.begin(), apdu.end());
        return b;
    }
};

class PinEntry : public simtest::ReaderBench {
 protected:
    PinEntry() = default;
    explicit PinEntry(sim::ReaderConfig config) : ReaderBench(std::move(config)) {}
    void SetUp() override {
        card_ = std::make_shared<sim::EchoCard>();
        InsertPowered(card_);
    }
    simtest::ParsedReply Start(const StartBlock& block) {
        return Exchange(CMD_VERIFY_PIN_START, block.Bytes());
    }
    // Polls until `count` key events have been read (or a poll fails); KEY_NONE is skipped.
    std::vector<uint8_t> Poll(size_t count) {
        std::vector<uint8_t> keys;
        for (int guard = 0; guard < 100 && keys.size() < count; ++guard) {
            const auto reply = Exchange(CMD_GET_KEY);
            if (reply.status != REPLY_KEY || reply.data.size() != 1) break;
            if (reply.data[0] != KEY_NONE) keys.push_back(reply.data[0]);
        }
        return keys;
    }
    uint8_t PollOnce() {
        const auto reply = Exchange(CMD_GET_KEY);
        EXPECT_EQ(reply.status, REPLY_KEY);
        return reply.data.empty() ? 0xEE : reply.data[0];
    }
    // Types the keys one every 100 ms from now and lets the clock run past them.
    void Type(std::string_view keys) {
        reader_.keypad().TypeAfterMs(100, keys, 100);
        clock_.AdvanceMs(int64_t(keys.size() + 1) * 100);
    }
    std::shared_ptr<sim::EchoCard> card_;
};

TEST_F(PinEntry, FinishPlacesTheDigitsAsTheFormattingFieldsSay) {
    struct Case {
        const char* name;
        StartBlock block;
        const char* keys;
        std::vector<uint8_t> data;  // the verify APDU's data field at the card
    };
    StartBlock ascii;
    StartBlock bcd;
    bcd.formatString = 0x81;      // bytes, position 0, left, BCD
    StartBlock format2;           // ISO 9564 format 2: 2L then BCD digits, padded with F
    format2.formatString = 0x41;  // bits, position 8, left, BCD
    format2.blockString = 0x47;   // a 4-bit length field, 7-byte block
    format2.lengthFormat = 0x04;  // length at bit 4
    format2.apdu = VerifyTemplate(8);
    format2.apdu[5] = 0x2F;
    StartBlock right;
    right.formatString = 0x86;  // bytes, position 0, right, ASCII
    StartBlock binary;
    binary.formatString = 0x88;  // bytes, position 1, left, binary
    binary.blockString = 0x88;   // an 8-bit length field, 8-byte block
    binary.lengthFormat = 0x10;  // length in byte 0
    binary.apdu = VerifyTemplate(9);

    const Case cases[] = {
        {"ascii", ascii, "1234", Bytes({0x31, 0x32, 0x33, 0x34, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"bcd", bcd, "12345", Bytes({0x12, 0x34, 0x5F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"format 2", format2, "1234", Bytes({0x24, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"right", right, "1234", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x31, 0x32, 0x33, 0x34})},
        {"binary", binary, "409", Bytes({0x03, 0x04, 0x00, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const Case& c : cases) {
        card_->ClearLog();
        const auto started = Start(c.block);
        ASSERT_EQ(started.status, REPLY_SUCCESS) << c.name;
        EXPECT_TRUE(started.data.empty()) << c.name;
        Type(c.keys);
        EXPECT_EQ(Poll(std::strlen(c.keys)), std::vector<uint8_t>(std::strlen(c.keys), KEY_DIGIT));
        const auto finished = Exchange(CMD_VERIFY_PIN_FINISH);
        EXPECT_EQ(finished.status, REPLY_SUCCESS) << c.name;
        EXPECT_EQ(finished.data, Bytes({0x90, 0x00})) << c.name;
        ASSERT_EQ(card_->Received().size(), 1u) << c.name;
        std::vector<uint8_t> expected(c.block.apdu.begin(), c.block.apdu.begin() + 5);
        expected.insert(expected.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(card_->Received()[0], expected) << c.name;
        EXPECT_EQ(reader_.PinEntry().phase, PinEntryView::Phase::None) << c.name;
    }
}

TEST_F(PinEntry, PadReportsKeyEventsOnlyAndTheDigitsNeverCrossTheBus) {
    std::vector<Packet> bus;  // everything in both directions
    auto send = [&](const std::vector<Packet>& packets) {
        bus.insert(bus.end(), packets.begin(), packets.end());
        Send(packets);
        const auto in = In();
        bus.insert(bus.end(), in.begin(), in.end());
        return ParseReply(in);
    };
    EXPECT_EQ(send(Command(CMD_VERIFY_PIN_START, StartBlock{}.Bytes())).status, REPLY_SUCCESS);
    Type("12<3C7359#");
    std::vector<uint8_t> keys;
    for (int i = 0; i < 11; ++i) {
        const auto reply = send(Command(CMD_GET_KEY, {}));
        ASSERT_EQ(reply.status, REPLY_KEY);
        keys.push_back(reply.data.at(0));
    }
    EXPECT_EQ(keys, Bytes({KEY_DIGIT, KEY_DIGIT, KEY_BACKSPACE, KEY_DIGIT, KEY_CLEAR, KEY_DIGIT,
                           KEY_DIGIT, KEY_DIGIT, KEY_DIGIT, KEY_ENTER, KEY_NONE}));
    EXPECT_EQ(reader_.PinEntry().digits, 4u);
    EXPECT_EQ(send(Command(CMD_VERIFY_PIN_FINISH, {})).data, Bytes({0x90, 0x00}));

    const std::vector<uint8_t> pin{0x37, 0x33, 0x35, 0x39};
    ASSERT_EQ(card_->Received().size(), 1u);
    const std::vector<uint8_t> apdu = card_->Received()[0];
    EXPECT_NE(std::search(apdu.begin(), apdu.end(), pin.begin(), pin.end()), apdu.end());
    const std::vector<uint8_t> wire = simtest::Concat(bus);
    for (const auto& needle : {pin, Bytes({0x73, 0x59})}) {
        EXPECT_EQ(std::search(wire.begin(), wire.end(), needle.begin(), needle.end()), wire.end());
    }
}

TEST_F(PinEntry, DigitsBeyondTheMaximumAreIgnored) {
    StartBlock block;
    block.maxDigits = 4;
    Start(block);
    Type("123456");
    EXPECT_EQ(Poll(6), std::vector<uint8_t>(4, KEY_DIGIT));
    EXPECT_EQ(PollOnce(), KEY_NONE);
    EXPECT_EQ(reader_.PinEntry().digits, 4u);
    EXPECT_EQ(reader_.KeysPressed(), 6u);
}

class PinEntryReportingPastMaximum : public PinEntry {
 protected:
    PinEntryReportingPastMaximum() : PinEntry(Config()) {}
    static sim::ReaderConfig Config() {
        sim::ReaderConfig config;
        config.digitsPastMaximum = sim::ReaderConfig::DigitsPastMaximum::Reported;
        return config;
    }
};

TEST_F(PinEntryReportingPastMaximum, DigitsBeyondTheMaximumAreReportedButNotKept) {
    StartBlock block;
    block.maxDigits = 4;
    Start(block);
    Type("123456");
    EXPECT_EQ(Poll(7), std::vector<uint8_t>(6, KEY_DIGIT));
    EXPECT_EQ(reader_.PinEntry().digits, 4u);
    const auto finish = Exchange(CMD_VERIFY_PIN_FINISH);
    EXPECT_EQ(finish.data, Bytes({0x90, 0x00}));
    ASSERT_EQ(card_->Received().size(), 1u);
    EXPECT_EQ(card_->Received()[0],
              Bytes({0x00, 0x20, 0x00, 0x80, 8, '1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(PinEntry, EntryTimerRunsBTimerOutSecondsFromTheLastKey) {
    StartBlock block;
    block.timerOut = 5;
    const emu::Ticks started = clock_.Now();
    Start(block);
    EXPECT_EQ(reader_.PinEntry().deadline, started + 5000 * emu::kTicksPerMs);
    reader_.keypad().PressAfterMs(3000, Key::Digit(1));
    clock_.AdvanceMs(7999);
    EXPECT_EQ(Poll(2), Bytes({KEY_DIGIT}));
    EXPECT_EQ(reader_.PinEntry().phase, PinEntryView::Phase::Active);
    clock_.AdvanceMs(1);
    EXPECT_EQ(PollOnce(), KEY_TIMEOUT);
    EXPECT_EQ(PollOnce(), KEY_ENTRY_DONE);

    // After the timer the pad takes no keys, but the digits stay for the finish.
    Type("2");
    EXPECT_EQ(PollOnce(), KEY_ENTRY_DONE);
    EXPECT_EQ(reader_.PinEntry().phase, PinEntryView::Phase::TimedOut);
    EXPECT_EQ(Exchange(CMD_VERIFY_PIN_FINISH).data, Bytes({0x90, 0x00}));
    EXPECT_EQ(card_->Received().at(0)[5], 0x31);
    EXPECT_EQ(card_->Received().at(0)[6], 0xFF);
}

TEST_F(PinEntry, TimerOutZeroTakesTheReadersDefault) {
    Start(StartBlock{});
    clock_.AdvanceMs(29999);
    EXPECT_EQ(PollOnce(), KEY_NONE);
    clock_.AdvanceMs(1);
    EXPECT_EQ(PollOnce(), KEY_TIMEOUT);
}

TEST_F(PinEntry, CancelKeyEndsTheEntryAndWipesTheDigits) {
    Start(StartBlock{});
    Type("12X3");
    EXPECT_EQ(Poll(3), Bytes({KEY_DIGIT, KEY_DIGIT, KEY_CANCEL}));
    EXPECT_EQ(PollOnce(), KEY_ENTRY_DONE);
    EXPECT_EQ(reader_.PinEntry().digits, 0u);
    const auto finished = Exchange(CMD_VERIFY_PIN_FINISH);
    EXPECT_EQ(finished.status, REPLY_ERROR);
    EXPECT_EQ(finished.data, Bytes({0x00, 0x69, 0x85}));
    EXPECT_TRUE(card_->Received().empty());
}

TEST_F(PinEntry, RawKeysAreReportedAsTheyStand) {
    Start(StartBlock{});
    reader_.keypad().PressAfterMs(10, Key::Raw(KEY_ENTRY_DONE));
    reader_.keypad().PressAfterMs(20, Key::Raw(0x55));
    clock_.AdvanceMs(30);
    EXPECT_EQ(Poll(2), Bytes({KEY_ENTRY_DONE, 0x55}));
    EXPECT_EQ(reader_.PinEntry().phase, PinEntryView::Phase::Active);
}

TEST_F(PinEntry, KeysBeforeTheStartAreIgnored) {
    Type("12");
    Start(StartBlock{});
    EXPECT_EQ(PollOnce(), KEY_NONE);
    EXPECT_EQ(reader_.PinEntry().digits, 0u);
    EXPECT_EQ(reader_.KeysPressed(), 2u);
}

TEST_F(PinEntry, StartBlockThatCannotWorkIsRefused) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    auto with = [&](const char* name, auto change) {
        StartBlock b;
        change(b);
        cases.push_back({name, b.Bytes()});
    };
    with("maximum 0", [](StartBlock& b) { b.maxDigits = 0; });
    with("maximum 17", [](StartBlock& b) { b.maxDigits = 17; });
    with("APDU of 4 bytes", [](StartBlock& b) { b.apdu.resize(4); });
    with("block beyond the APDU", [](StartBlock& b) { b.apdu = VerifyTemplate(4); });
    with("nine ASCII digits in 8 bytes", [](StartBlock& b) { b.maxDigits = 9; });
    with("no such PIN format", [](StartBlock& b) { b.formatString = 0x83; });
    with("length field beyond the APDU", [](StartBlock& b) {
        b.blockString = 0x48;
        b.lengthFormat = 0x1F;
    });
    auto bytes = StartBlock{}.Bytes();
    bytes[5] = 0x00;
    cases.push_back({"marker bytes", bytes});
    bytes = StartBlock{}.Bytes();
    bytes.resize(12);
    cases.push_back({"12 bytes", bytes});
    bytes = StartBlock{}.Bytes();
    bytes.pop_back();
    cases.push_back({"APDU shorter than its length", bytes});

    for (const Case& c : cases) {
        const auto reply = Exchange(CMD_VERIFY_PIN_START, c.bytes);
        EXPECT_EQ(reply.status, REPLY_ERROR) << c.name;
        EXPECT_EQ(reply.data, Bytes({0x00, 0x6B, 0x80})) << c.name;
        EXPECT_EQ(reader_.PinEntry().phase, PinEntryView::Phase::None) << c.name;
    }
}

TEST_F(PinEntry, StartNeedsAPoweredCard) {
    SendControl(CTL_POWER_DOWN);
    auto reply = Start(StartBlock{});
    EXPECT_EQ(reply.status, REPLY_CARD_ERROR);
    EXPECT_EQ(reply.data, Bytes({sim::CARD_ERROR_NOT_POWERED}));
    reader_.RemoveCard();
    In();
    reply = Start(StartBlock{});
    EXPECT_EQ(reply.data, Bytes({sim::CARD_ERROR_NO_CARD}));
}

TEST_F(PinEntry, AbortEndsTheEntry) {
    Start(StartBlock{});
    Type("12");
    const auto aborted = Exchange(CMD_PIN_ABORT);
    EXPECT_EQ(aborted.status, REPLY_PIN_ABORTED);
    EXPECT_TRUE(aborted.data.empty());
    EXPECT_EQ(reader_.PinEntry().phase, PinEntryView::Phase::None);
    const auto poll = Exchange(CMD_GET_KEY);
    EXPECT_EQ(poll.status, REPLY_ERROR);
    EXPECT_EQ(poll.data, Bytes({0x00, 0x69, 0x85}));
}

TEST_F(PinEntry, CardRemovalEndsTheEntry) {
    Start(StartBlock{});
    Type("12");
    reader_.RemoveCard();
    EXPECT_EQ(In(), std::vector<Packet>{CardStatusEvent(false)});
    const auto poll = Exchange(CMD_GET_KEY);
    EXPECT_EQ(poll.status, REPLY_CARD_ERROR);
    EXPECT_TRUE(poll.data.empty());
    EXPECT_EQ(reader_.PinEntry().digits, 0u);
}

TEST_F(PinEntry, IsoCardChecksThePinAndCountsTries) {
    auto iso = std::make_shared<sim::IsoCard>();
    InsertPowered(iso);
    struct Case {
        const char* keys;
        std::vector<uint8_t> sw;
    };
    const Case cases[] = {
        {"1235", Bytes({0x63, 0xC2})}, {"1234", Bytes({0x90, 0x00})}, {"12", Bytes({0x63, 0xC2})}};
    for (const Case& c : cases) {
        Start(StartBlock{});
        Type(c.keys);
        EXPECT_EQ(Exchange(CMD_VERIFY_PIN_FINISH).data, c.sw) << c.keys;
    }
    EXPECT_EQ(iso->RetriesLeft(), 2);
}

TEST_F(PinEntry, MuteCardAtFinishIsAnsweredWithTheMuteError) {
    InsertPowered(std::make_shared<sim::MuteCard>(sim::EchoCard::DefaultAtr()));
    Start(StartBlock{});
    Type("1234");
    SendCommand(CMD_VERIFY_PIN_FINISH);
    EXPECT_TRUE(In().empty());
    clock_.AdvanceMs(1500);
    const auto reply = ParseReply(In());
    EXPECT_EQ(reply.status, REPLY_CARD_ERROR);
    EXPECT_EQ(reply.data, Bytes({sim::CARD_ERROR_MUTE}));
}

}  // namespace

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

// The verify APDU the card receives, by the formatting fields: the template's header, the Lc
// that the layout leaves, and the data field.
struct Placement {
    const char* name;
    uint8_t formatString;
    uint8_t blockString;
    uint8_t lengthFormat = 0x00;
    std::vector<uint8_t> apdu = VerifyTemplate(8);  // the template
    const char* keys = "1234";
    std::vector<uint8_t> data;  // the verify APDU's data field at the card; Lc is its length
    uint8_t maxDigits = 8;
};

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    for (uint8_t b : bytes) s += (s.empty() ? "" : " ") + simtest::HexByte(b);
    return s;
}

std::vector<uint8_t> WithData(std::vector<uint8_t> apdu, const std::vector<uint8_t>& data) {
    apdu.insert(apdu.end(), data.begin(), data.end());
    apdu[4] = uint8_t(apdu.size() - 5);
    return apdu;
}

// bmFormatString values: unit, position, justification, format.
constexpr uint8_t kBytesAscii = 0x82;       // bytes, position 0, left, ASCII
constexpr uint8_t kBytesBcd = 0x81;         // bytes, position 0, left, BCD
constexpr uint8_t kBytesBinary = 0x80;      // bytes, position 0, left, binary
constexpr uint8_t kBytesRightAscii = 0x86;  // bytes, position 0, right, ASCII
constexpr uint8_t kBytesRightBcd = 0x85;    // bytes, position 0, right, BCD
constexpr uint8_t kBits8Bcd = 0x41;         // bits, position 8, left, BCD
constexpr uint8_t kByte1Binary = 0x88;      // bytes, position 1, left, binary
constexpr uint8_t kByte1Bcd = 0x89;         // bytes, position 1, left, BCD
constexpr uint8_t kByte1Ascii = 0x8A;       // bytes, position 1, left, ASCII
// bmPINBlockString values: length field bits, block bytes.
constexpr uint8_t kBlock8 = 0x08;
constexpr uint8_t kVariable = 0x00;

const Placement kPlacements[] = {
    {.name = "AsciiLeftInAFixedBlock",
     .formatString = kBytesAscii,
     .blockString = kBlock8,
     .data = {0x31, 0x32, 0x33, 0x34, 0xFF, 0xFF, 0xFF, 0xFF}},
    {.name = "AsciiRightInAFixedBlock",
     .formatString = kBytesRightAscii,
     .blockString = kBlock8,
     .data = {0xFF, 0xFF, 0xFF, 0xFF, 0x31, 0x32, 0x33, 0x34}},
    {.name = "BcdOddCountKeepsTheTemplatesFiller",
     .formatString = kBytesBcd,
     .blockString = kBlock8,
     .keys = "12345",
     .data = {0x12, 0x34, 0x5F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {.name = "BcdRightJustified",
     .formatString = kBytesRightBcd,
     .blockString = kBlock8,
     .data = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34}},
    // ISO 9564 format 2: 2L, then the BCD digits, padded with F.
    {.name = "Iso9564Format2",
     .formatString = kBits8Bcd,
     .blockString = 0x47,   // a 4-bit length field, 7-byte block
     .lengthFormat = 0x04,  // length at bit 4
     .apdu = {0x00, 0x20, 0x00, 0x80, 0x08, 0x2F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     .data = {0x24, 0x12, 0x34, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {.name = "BinaryAfterALengthByte",
     .formatString = kByte1Binary,
     .blockString = 0x88,   // an 8-bit length field, 8-byte block
     .lengthFormat = 0x10,  // length in byte 0
     .apdu = VerifyTemplate(9),
     .keys = "409",
     .data = {0x03, 0x04, 0x00, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    // Variable-length PINs: no room in the template, block size 0, Lc 0; the digits are
    // inserted and Lc set to the data field's length.
    {.name = "VariableAscii",
     .formatString = kBytesAscii,
     .blockString = kVariable,
     .apdu = VerifyTemplate(0),
     .keys = "123456",
     .data = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36}},
    {.name = "VariableAsciiRightJustifiedIsTheSame",
     .formatString = kBytesRightAscii,
     .blockString = kVariable,
     .apdu = VerifyTemplate(0),
     .data = {0x31, 0x32, 0x33, 0x34}},
    {.name = "VariableBcdOddCountEndsWithFiller",
     .formatString = kBytesBcd,
     .blockString = kVariable,
     .apdu = VerifyTemplate(0),
     .keys = "12345",
     .data = {0x12, 0x34, 0x5F}},
    {.name = "VariableBinary",
     .formatString = kBytesBinary,
     .blockString = kVariable,
     .apdu = VerifyTemplate(0),
     .keys = "409",
     .data = {0x04, 0x00, 0x09}},
    {.name = "VariableAfterTheTemplatesOwnByte",
     .formatString = kByte1Ascii,
     .blockString = kVariable,
     .apdu = {0x00, 0x20, 0x00, 0x80, 0x01, 0x7F},
     .data = {0x7F, 0x31, 0x32, 0x33, 0x34}},
    {.name = "VariableWithALengthByte",
     .formatString = kByte1Bcd,
     .blockString = 0x80,   // an 8-bit length field, block size 0
     .lengthFormat = 0x10,  // length in byte 0
     .apdu = {0x00, 0x20, 0x00, 0x80, 0x01, 0x00},
     .keys = "123456",
     .data = {0x06, 0x12, 0x34, 0x56}},
    {.name = "VariableDropsTheTemplatesPadding",
     .formatString = kBytesAscii,
     .blockString = kVariable,
     .data = {0x31, 0x32, 0x33, 0x34}},
    {.name = "VariableSixteenDigits",
     .formatString = kBytesAscii,
     .blockString = kVariable,
     .apdu = VerifyTemplate(0),
     .keys = "1234567890123456",
     .data = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4', '5', '6'},
     .maxDigits = 16},
};

void PrintTo(const Placement& c, std::ostream* os) {
    *os << c.name;
}

class PinPlacement : public PinEntry, public ::testing::WithParamInterface<Placement> {};

TEST_P(PinPlacement, FinishSendsTheDigitsWhereTheFormattingFieldsSay) {
    const Placement& c = GetParam();
    StartBlock block;
    block.formatString = c.formatString;
    block.blockString = c.blockString;
    block.lengthFormat = c.lengthFormat;
    block.apdu = c.apdu;
    block.maxDigits = c.maxDigits;
    const auto started = Start(block);
    ASSERT_EQ(started.status, REPLY_SUCCESS);
    EXPECT_TRUE(started.data.empty());
    const size_t n = std::strlen(c.keys);
    Type(c.keys);
    EXPECT_EQ(Poll(n), std::vector<uint8_t>(n, KEY_DIGIT));
    const auto finished = Exchange(CMD_VERIFY_PIN_FINISH);
    EXPECT_EQ(finished.status, REPLY_SUCCESS);
    EXPECT_EQ(finished.data, Bytes({0x90, 0x00}));
    ASSERT_EQ(card_->Received().size(), 1u);
    const std::vector<uint8_t> header(c.apdu.begin(), c.apdu.begin() + 5);
    EXPECT_EQ(Hex(card_->Received()[0]), Hex(WithData(header, c.data)));
    EXPECT_EQ(reader_.PinEntry().phase, PinEntryView::Phase::None);
}

INSTANTIATE_TEST_SUITE_P(Table, PinPlacement, ::testing::ValuesIn(kPlacements),
                         [](const auto& info) { return std::string(info.param.name); });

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
    with("APDU of 4 bytes", [](StartBlock& b) { b.apdu.resize(4); });
    with("block beyond the APDU", [](StartBlock& b) { b.apdu = VerifyTemplate(4); });
    with("variable length past the template's data", [](StartBlock& b) {
        b.formatString = 0x8A;  // position 1
        b.blockString = 0x00;
        b.apdu = VerifyTemplate(0);
    });
    with("variable length with the length field over the PIN", [](StartBlock& b) {
        b.blockString = 0x80;   // an 8-bit length field
        b.lengthFormat = 0x10;  // in byte 0, where the PIN starts
        b.apdu = VerifyTemplate(0);
    });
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

// A structure may ask for more digits than the pad takes (16) or the PIN block holds: clients
// give their card's largest PIN, up to 32 digits. The entry then takes as many as fit and no
// more; further digits are not kept, and the card judges the PIN it receives.
TEST_F(PinEntry, MaximumIsClampedToWhatThePadAndTheBlockTake) {
    struct Case {
        const char* name;
        uint8_t maxDigits;
        uint8_t formatString;
        uint8_t blockString;
        std::vector<uint8_t> apdu;
        size_t taken;  // digits the entry takes
    };
    const Case cases[] = {
        {.name = "variable length, maximum 32",
         .maxDigits = 32,
         .formatString = kBytesAscii,
         .blockString = kVariable,
         .apdu = VerifyTemplate(0),
         .taken = 16},
        {.name = "nine ASCII digits asked in an 8-byte block",
         .maxDigits = 9,
         .formatString = kBytesAscii,
         .blockString = kBlock8,
         .apdu = VerifyTemplate(8),
         .taken = 8},
        {.name = "a 3-bit length field counts to 7",
         .maxDigits = 12,
         .formatString = kByte1Bcd,
         .blockString = 0x37,  // a 3-bit length field, 7-byte block
         .apdu = VerifyTemplate(8),
         .taken = 7},
        {.name = "within every limit",
         .maxDigits = 6,
         .formatString = kBytesAscii,
         .blockString = kVariable,
         .apdu = VerifyTemplate(0),
         .taken = 6},
    };
    for (const Case& c : cases) {
        card_->ClearLog();
        StartBlock block;
        block.maxDigits = c.maxDigits;
        block.formatString = c.formatString;
        block.blockString = c.blockString;
        block.apdu = c.apdu;
        ASSERT_EQ(Start(block).status, REPLY_SUCCESS) << c.name;
        EXPECT_EQ(reader_.PinEntry().maxDigits, c.taken) << c.name;
        Type("12345678901234567890");
        EXPECT_EQ(Poll(c.taken), std::vector<uint8_t>(c.taken, KEY_DIGIT)) << c.name;
        EXPECT_EQ(PollOnce(), KEY_NONE) << c.name << ": a digit past the maximum was reported";
        EXPECT_EQ(reader_.PinEntry().digits, c.taken) << c.name;
        ASSERT_EQ(Exchange(CMD_VERIFY_PIN_FINISH).status, REPLY_SUCCESS) << c.name;
        ASSERT_EQ(card_->Received().size(), 1u) << c.name;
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

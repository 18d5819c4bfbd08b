// The PIN entry features, step by step and direct, against the reader's pad and an ISO card
// that checks the PIN.
#include <gtest/gtest.h>
#include "common/link_state.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "pinpad/pinpad_fixture.hpp"

namespace pinpadtest {
namespace {

using sim::Key;
using sim::ReaderFault;
using sim::proto::Packet;
namespace proto = sim::proto;

constexpr uint8_t VALIDATE_AT_MAXIMUM = 0x01;
constexpr uint8_t VALIDATE_ON_KEY = 0x02;
constexpr uint8_t VALIDATE_ON_TIMER = 0x04;
constexpr int64_t kKeyIntervalMs = 20;

// Keys as the pad's characters ('0'-'9', '<' backspace, 'C' clear, '#' enter, 'X' cancel), and
// codes the reader reports without a key of the pad: '+' a digit event the reader did not
// count, '@' KEY_ENTRY_DONE, '?' an unknown code 0x33.
std::vector<Key> Keys(std::string_view text) {
    std::vector<Key> keys;
    for (char c : text) {
        switch (c) {
            case '+':
                keys.push_back(Key::Raw(proto::KEY_DIGIT));
                break;
            case '@':
                keys.push_back(Key::Raw(proto::KEY_ENTRY_DONE));
                break;
            case '?':
                keys.push_back(Key::Raw(0x33));
                break;
            default:
                keys.push_back(Key::FromChar(c));
        }
    }
    return keys;
}

// The reader's answer to the next `code` command (`count` answers; 0: every one).
ReaderFault Answer(uint8_t code, uint8_t status, const Bytes& data, uint32_t count = 1) {
    ReaderFault fault;
    fault.kind = ReaderFault::Kind::Script;
    fault.code = code;
    fault.count = count;
    Packet header{PKT_REPLY, 3, status, uint8_t(data.size()), 0, 0, 0, 0};
    fault.packets.push_back(header);
    if (!data.empty()) {
        Packet chunk{};
        chunk[1] = uint8_t(data.size());
        std::copy(data.begin(), data.end(), chunk.begin() + 2);
        fault.packets.push_back(chunk);
    }
    return fault;
}

std::string HistoryText(ULONGLONG history) {
    std::string text = "PIN history (newest first):";
    for (ULONG i = 0; i < PIN_HISTORY_DEPTH; ++i) {
        const unsigned entry = unsigned(history >> (8 * i)) & 0xFF;
        if (entry == 0) break;
        text += " event " + std::to_string(entry & 0x0F) + "->state " + std::to_string(entry >> 4);
    }
    return text;
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

class PinEntry : public PinpadTest {
 protected:
    void SetUp() override {
        PinpadTest::SetUp();
        card_ = InsertIsoCard();
    }
    void TearDown() override {
        firmware().DisarmAll();
        PinpadTest::TearDown();
    }
    // Presses `keys`, the first 10 ms from now, one every kKeyIntervalMs; returns when the last
    // is due.
    emu::Ticks Press(const std::vector<Key>& keys) {
        emu::Ticks at = machine().Now() + 10 * emu::kTicksPerMs;
        for (const Key& key : keys) {
            keypad().PressAt(at, key);
            at += kKeyIntervalMs * emu::kTicksPerMs;
        }
        return at;
    }
    // Polls while the entry is open and the clock is before `until`; the replies other than
    // KEY_NONE, in order.
    Bytes PollEntry(emu::Ticks until) {
        Bytes replies;
        while (rx()->PinState == PIN_VERIFY_ENTRY && machine().Now() < until) {
            const sim::IoResult r = Poll();
            if (r.status != STATUS_SUCCESS || r.output.size() != 1) {
                ADD_FAILURE() << "poll failed with " << std::hex << r.status;
                break;
            }
            if (r.output[0] != proto::KEY_NONE) replies.push_back(r.output[0]);
        }
        return replies;
    }
    std::shared_ptr<sim::IsoCard> card_;
};

// The key poll's transitions, each row a key sequence typed on the pad, the replies the polls
// give, the state and digit count the entry is left in, and how the finish answers.
struct KeyCase {
    const char* name;
    uint8_t entryValidation;
    uint8_t minDigits;
    uint8_t maxDigits;
    uint8_t timerOutS;  // 0: no timer expected within the case
    const char* keys;
    Bytes replies;
    uint8_t state;
    LONG digits;
    Bytes finish;
    Bytes finishCommands;  // reader commands the finish sends
};

constexpr uint8_t D = proto::KEY_DIGIT;
const KeyCase kKeyCases[] = {
    {.name = "RightPinThenEnter",
     .entryValidation = VALIDATE_ON_KEY,
     .minDigits = 4,
     .maxDigits = 8,
     .timerOutS = 0,
     .keys = "1234#",
     .replies = {D, D, D, D, 0x0D},
     .state = PIN_VERIFY_DONE,
     .digits = 4,
     .finish = kSwSuccess,
     .finishCommands = {CMD_VERIFY_PIN_FINISH}},
    {.name = "WrongPinThenEnter",
     .entryValidation = VALIDATE_ON_KEY,
     .minDigits = 4,
     .maxDigits = 8,
     .timerOutS = 0,
     .keys = "9999#",
     .replies = {D, D, D, D, 0x0D},
     .state = PIN_VERIFY_DONE,
     .digits = 4,
     .finish = {0x63, 0xC2},
     .finishCommands = {CMD_VERIFY_PIN_FINISH}},
    {.name = "EnterBelowMinimumKeepsTheEntryOpen",
     .entryValidation = VALIDATE_ON_KEY,
     .minDigits = 4,
     .maxDigits = 8,
     .timerOutS = 0,
     .keys = "123#",
     .replies = {D, D, D, 0x0D},
     .state = PIN_VERIFY_ENTRY,
     .digits = 3,
     .finish = {0x63, 0xC2},
     .finishCommands = {CMD_VERIFY_PIN_FINISH}},
    // With validation at the maximum only, the enter key is replied as 0x00, no key.
    {.name = "EnterRepliedAsNoKeyWhenOnlyTheMaximumValidates",
     .entryValidation = VALIDATE_AT_MAXIMUM,
     .minDigits = 4,
     .maxDigits = 8,
     .timerOutS = 0,
     .keys = "123#",
     .replies = {D, D, D},
     .state = PIN_VERIFY_ENTRY,
     .digits = 3,
     .finish = {0x63, 0xC2},
     .finishCommands = {CMD_VERIFY_PIN_FINISH}},
    {.name = "DigitsToTheMaximumEndTheEntry",
     .entryValidation = VALIDATE_AT_MAXIMUM,
     .minDigits = 4,
     .maxDigits = 4,
     .timerOutS = 0,
     .keys = "1234",
     .replies = {D, D, D, D},
     .state = PIN_VERIFY_DONE,
     .digits = 4,
     .finish = kSwSuccess,
     .finishCommands = {CMD_VERIFY_PIN_FINISH}},
    // Without bit 0 the count goes past the maximum and only the enter key ends the entry.
    {.name = "DigitsPastTheMaximumWithoutMaximumValidation",
     .entryValidation = VALIDATE_ON_KEY,
     .minDigits = 4,
     .maxDigits = 4,
     .timerOutS = 0,
     .keys = "1234+",
     .replies = {D, D, D, D, D},
     .state = PIN_VERIFY_ENTRY,
     .digits = 5,
     .finish = kSwSuccess,
     .finishCommands = {CMD_VERIFY_PIN_FINISH}},
    // A count that went below zero would leave 3 here, below the minimum.
    {.name = "BackspaceWithNoDigitsStaysAtZero",
     .entryValidation = VALIDATE_ON_KEY,
     .minDigits = 4,
     .maxDigits = 8,
     .timerOutS = 0,
     .keys = "<1234#",
     .replies = {0x08, D, D, D, D, 0x0D},
     .state = PIN_VERIFY_DONE,
     .digits = 4,
     .finish = kSwSuccess,
     .finishCommands = {CMD_VERIFY_PIN_FINISH}},
    {.name = "ClearStartsTheCountAgain",
     .entryValidation = VALIDATE_ON_KEY,
     .minDigits = 4,
     .maxDigits = 8,
     .timerOutS = 0,
     .keys = "12C34#",
     .replies = {D, D, 0x0A, D, D, 0x0D},
     .state = PIN_VERIFY_ENTRY,
     .digits = 2,
     .finish = {0x63, 0xC2},
     .finishCommands = {CMD_VERIFY_PIN_FINISH}},
    {.name = "CancelKey",
     .entryValidation = VALIDATE_ON_KEY,
     .minDigits = 4,
     .maxDigits = 8,
     .timerOutS = 0,
     .keys = "12X",
     .replies = {D, D, 0x1B},
     .state = PIN_CANCELLED,
     .digits = 2,
     .finish = kSwCancelled,
     .finishCommands = {}},
    {.name = "TimerWithoutTimerValidation",
     .entryValidation = VALIDATE_ON_KEY,
     .minDigits = 4,
     .maxDigits = 8,
     .timerOutS = 1,
     .keys = "12",
     .replies = {D, D, 0x40},
     .state = PIN_VERIFY_DONE,
     .digits = 2,
     .finish = kSwTimedOut,
     .finishCommands = {CMD_PIN_ABORT}},
    {.name = "TimerValidationTooShort",
     .entryValidation = VALIDATE_ON_TIMER,
     .minDigits = 4,
     .maxDigits = 8,
     .timerOutS = 1,
     .keys = "12",
     .replies = {D, D, 0x0E},
     .state = PIN_VERIFY_DONE,
     .digits = 2,
     .finish = kSwTooShort,
     .finishCommands = {CMD_PIN_ABORT}},
    {.name = "TimerValidationWithEnoughDigits",
     .entryValidation = VALIDATE_ON_TIMER,
     .minDigits = 4,
     .maxDigits = 8,
     .timerOutS = 1,
     .keys = "1234",
     .replies = {D, D, D, D, 0x0E},
     .state = PIN_VERIFY_DONE,
     .digits = 4,
     .finish = kSwSuccess,
     .finishCommands = {CMD_VERIFY_PIN_FINISH}},
    {.name = "EntryDoneCode",
     .entryValidation = VALIDATE_ON_KEY,
     .minDigits = 4,
     .maxDigits = 8,
     .timerOutS = 0,
     .keys = "12@",
     .replies = {D, D, 0x40},
     .state = PIN_VERIFY_DONE,
     .digits = 2,
     .finish = {0x63, 0xC2},
     .finishCommands = {CMD_VERIFY_PIN_FINISH}},
    {.name = "UnknownCodeIsPassedOnAndChangesNothing",
     .entryValidation = VALIDATE_ON_KEY,
     .minDigits = 4,
     .maxDigits = 8,
     .timerOutS = 0,
     .keys = "1?",
     .replies = {D, 0x33},
     .state = PIN_VERIFY_ENTRY,
     .digits = 1,
     .finish = {0x63, 0xC2},
     .finishCommands = {CMD_VERIFY_PIN_FINISH}},
};

// gtest and ctest list a case by its name and keys, not by its bytes.
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.name << " (keys \"" << c.keys << "\")";
}

class KeyTransitions : public PinEntry, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTransitions, PollsRepliesStateAndFinish) {
    const KeyCase& c = GetParam();
    PinVerify pvs;
    pvs.entryValidation = c.entryValidation;
    pvs.minDigits = c.minDigits;
    pvs.maxDigits = c.maxDigits;
    pvs.timerOut = c.timerOutS;
    const sim::IoResult started = Start(pvs);
    ASSERT_EQ(started.status, STATUS_SUCCESS);
    EXPECT_EQ(started.information, 0u);
    ASSERT_EQ(rx()->PinState, PIN_VERIFY_ENTRY);

    emu::Ticks until = Press(Keys(c.keys)) + 50 * emu::kTicksPerMs;
    if (c.timerOutS != 0) until += (c.timerOutS * 1000 + 100) * emu::kTicksPerMs;
    EXPECT_EQ(Hex(PollEntry(until)), Hex(c.replies)) << HistoryText(rx()->PinHistory);
    EXPECT_EQ(rx()->PinState, c.state) << HistoryText(rx()->PinHistory);
    EXPECT_EQ(rx()->PinDigits, c.digits);

    ClearTraffic();
    const sim::IoResult finished = Finish();
    EXPECT_EQ(finished.status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(finished.output), Hex(c.finish)) << HistoryText(rx()->PinHistory);
    EXPECT_EQ(Commands(), c.finishCommands);
    EXPECT_EQ(rx()->PinState, PIN_IDLE);
    // Whatever ended it, the reader holds no entry and no digits afterwards.
    EXPECT_EQ(firmware().PinEntry().digits, 0u);
}

INSTANTIATE_TEST_SUITE_P(PinEntry, KeyTransitions, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(PinEntry, StartSendsTheStartBlockByteForByte) {
    PinVerify pvs;
    pvs.timerOut = 0x1E;
    pvs.timerOut2 = 0x55;  // reaches no reader, as the minimum, the validation, the message
    pvs.formatString = 0x82;
    pvs.pinBlockString = 0x08;
    pvs.pinLengthFormat = 0x00;
    pvs.maxDigits = 8;
    pvs.minDigits = 4;
    pvs.msgIndex = 0;
    const sim::IoResult r = Start(pvs);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    const auto received = firmware().Received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].code, CMD_VERIFY_PIN_START);
    Bytes expected = {0x1E, 0x09, 0x04, 0x08, 0x00, 0x81, 0x82, 0x00, 0x00, 0x82, 0x08, 0x00, 0x0D};
    expected.insert(expected.end(), pvs.apdu.begin(), pvs.apdu.end());
    EXPECT_EQ(Hex(received[0].data), Hex(expected));
    EXPECT_EQ(received[0].data.size(), 26u);
    EXPECT_EQ(rx()->PinState, PIN_VERIFY_ENTRY);
}

// The structure tests: a refused structure is answered 0x57 without the reader; an accepted
// one reaches it (whose own refusal, for a template the PIN does not fit, is 0x57 too).
TEST_F(PinEntry, StartTestsTheStructure) {
    struct Case {
        const char* name;
        PinVerify pvs;
        size_t length;  // bytes of the structure sent; 0: all of it
        bool sent;
    };
    auto with = [](auto change) {
        PinVerify p;
        change(p);
        return p;
    };
    const PinVerify fiveByteApdu = with([](PinVerify& p) {
        p.apdu = {0x00, 0x20, 0x00, 0x80, 0x00};
    });
    const Case cases[] = {
        {.name = "19 bytes", .pvs = fiveByteApdu, .length = 19, .sent = false},
        {.name = "23 bytes for 5", .pvs = fiveByteApdu, .length = 23, .sent = false},
        {.name = "24 bytes for 5", .pvs = fiveByteApdu, .length = 24, .sent = true},
        {.name = "validation 8",
         .pvs = with([](PinVerify& p) { p.entryValidation = 8; }),
         .length = 0,
         .sent = false},
        {.name = "validation 7",
         .pvs = with([](PinVerify& p) { p.entryValidation = 7; }),
         .length = 0,
         .sent = true},
        {.name = "maximum 3",
         .pvs = with([](PinVerify& p) { p.maxDigits = 3; }),
         .length = 0,
         .sent = false},
        {.name = "maximum 17",
         .pvs = with([](PinVerify& p) { p.maxDigits = 17; }),
         .length = 0,
         .sent = false},
        {.name = "maximum 4",
         .pvs = with([](PinVerify& p) { p.maxDigits = 4; }),
         .length = 0,
         .sent = true},
        {.name = "maximum 16",
         .pvs = with([](PinVerify& p) { p.maxDigits = 16; }),
         .length = 0,
         .sent = true},
        {.name = "minimum above maximum",
         .pvs = with([](PinVerify& p) { p.minDigits = 9, p.maxDigits = 8; }),
         .length = 0,
         .sent = true},
        // One byte of the start block carries the APDU's length: 300 would reach the card as 44.
        {.name = "APDU of 300 bytes",
         .pvs = with([](PinVerify& p) { p.apdu.resize(300, 0xFF); }),
         .length = 0,
         .sent = false},
        {.name = "APDU of 255 bytes",
         .pvs = with([](PinVerify& p) { p.apdu.resize(255, 0xFF); }),
         .length = 0,
         .sent = true},
        {.name = "length beyond the buffer",
         .pvs = with([](PinVerify& p) { p.dataLength = 0xFFFFFFF0; }),
         .length = 0,
         .sent = false},
    };
    for (const Case& c : cases) {
        ClearTraffic();
        Bytes in = c.pvs.Encode();
        if (c.length != 0) in.resize(c.length);
        const sim::IoResult r = Control(IOCTL_FEATURE_VERIFY_PIN_START, in, 16);
        EXPECT_EQ(r.status, STATUS_SUCCESS) << c.name;
        EXPECT_EQ(Commands().size(), c.sent ? 1u : 0u) << c.name;
        if (!c.sent) {
            EXPECT_EQ(Hex(r.output), "57") << c.name;
            EXPECT_EQ(rx()->PinState, PIN_IDLE) << c.name;
        }
        (void)Control(IOCTL_FEATURE_ABORT, {}, 3);
    }
    // No structure at all.
    const sim::IoResult none = Control(IOCTL_FEATURE_VERIFY_PIN_START, {}, 1);
    EXPECT_EQ(Hex(none.output), "57");
    // No room for the refusal: nothing written.
    const sim::IoResult noRoom = Control(IOCTL_FEATURE_VERIFY_PIN_START, Bytes(19, 0), 0);
    EXPECT_EQ(noRoom.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(noRoom.information, 0u);
}

TEST_F(PinEntry, StartRefusedByTheReader) {
    struct Case {
        const char* name;
        uint8_t status;
        Bytes data;
        Bytes reply;
    };
    const Case cases[] = {
        {.name = "invalid parameter",
         .status = REPLY_STATUS_ERROR,
         .data = {0x00, 0x6B, 0x80},
         .reply = {START_REJECTED}},
        {.name = "card error",
         .status = REPLY_STATUS_MUTE,
         .data = {0x11},
         .reply = {START_REJECTED}},
        // Another status word: not begun, and nothing replied.
        {.name = "other status word",
         .status = REPLY_STATUS_ERROR,
         .data = {0x00, 0x69, 0x85},
         .reply = {}},
        {.name = "status word cut",
         .status = REPLY_STATUS_ERROR,
         .data = {0x00, 0x6B},
         .reply = {}},
    };
    for (const Case& c : cases) {
        firmware().Arm(Answer(CMD_VERIFY_PIN_START, c.status, c.data));
        const sim::IoResult r = Start(PinVerify{});
        EXPECT_EQ(r.status, STATUS_SUCCESS) << c.name;
        EXPECT_EQ(Hex(r.output), Hex(c.reply)) << c.name;
        EXPECT_EQ(rx()->PinState, PIN_IDLE) << c.name;
    }
}

TEST_F(PinEntry, KeyPollErrors) {
    // No entry.
    ClearTraffic();
    EXPECT_EQ(Poll(0).status, STATUS_BUFFER_TOO_SMALL);
    const sim::IoResult idle = Poll();
    EXPECT_EQ(idle.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(idle.information, 0u);
    EXPECT_TRUE(Commands().empty());

    ASSERT_EQ(Start(PinVerify{}).status, STATUS_SUCCESS);
    ClearTraffic();
    EXPECT_EQ(Poll(0).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Commands().empty());
    // Status 15 is reported as the end of the entry and changes nothing.
    firmware().Arm(Answer(CMD_GET_KEY, REPLY_STATUS_MUTE, {}));
    const sim::IoResult mute = Poll();
    EXPECT_EQ(mute.status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(mute.output), "40");
    EXPECT_EQ(rx()->PinState, PIN_VERIFY_ENTRY);
    // A key reply without its key code reports no key.
    firmware().Arm(Answer(CMD_GET_KEY, REPLY_STATUS_KEY, {}));
    const sim::IoResult empty = Poll();
    EXPECT_EQ(empty.status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(empty.output), "00");
    EXPECT_EQ(rx()->PinState, PIN_VERIFY_ENTRY);
    // Any other status drops the entry.
    firmware().Arm(Answer(CMD_GET_KEY, REPLY_STATUS_ERROR, {0x00, 0x69, 0x85}));
    const sim::IoResult failed = Poll();
    EXPECT_EQ(failed.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(failed.information, 0u);
    EXPECT_EQ(rx()->PinState, PIN_IDLE);
    EXPECT_EQ(Poll().status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(PinEntry, TimedOutEntryAnswersEveryFinishUntilTheNextStart) {
    PinVerify pvs;
    pvs.timerOut = 1;
    ASSERT_EQ(Start(pvs).status, STATUS_SUCCESS);
    Press(Keys("12"));
    EXPECT_EQ(Hex(PollEntry(machine().Now() + 2000 * emu::kTicksPerMs)), "2B 2B 40");
    for (int i = 0; i < 2; ++i) {
        ClearTraffic();
        const sim::IoResult r = Finish();
        EXPECT_EQ(Hex(r.output), Hex(kSwTimedOut)) << "finish " << i;
        EXPECT_EQ(Commands(), Bytes{CMD_PIN_ABORT}) << "finish " << i;
    }
    ASSERT_EQ(Start(PinVerify{}).status, STATUS_SUCCESS);
    ClearTraffic();
    const sim::IoResult r = Finish();
    EXPECT_EQ(Commands(), Bytes{CMD_VERIFY_PIN_FINISH});
    EXPECT_NE(Hex(r.output), Hex(kSwTimedOut));
}

TEST_F(PinEntry, CancelledEntryIsFinishedWithoutTheReaderAndThenClosed) {
    ASSERT_EQ(Start(PinVerify{}).status, STATUS_SUCCESS);
    Press(Keys("1X"));
    EXPECT_EQ(Hex(PollEntry(machine().Now() + 200 * emu::kTicksPerMs)), "2B 1B");
    ClearTraffic();
    EXPECT_EQ(Hex(Finish().output), Hex(kSwCancelled));
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(Poll().status, STATUS_INVALID_DEVICE_REQUEST);
    const sim::IoResult again = Finish();
    EXPECT_EQ(again.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(again.information, 0u);
}

TEST_F(PinEntry, FinishAnswersByTheReadersReplyStatus) {
    struct Case {
        const char* name;
        uint8_t status;
        Bytes data;
        Bytes reply;
    };
    const Case cases[] = {
        {.name = "status 8 passes bytes 1 and 2",
         .status = REPLY_STATUS_ERROR,
         .data = {0x00, 0x69, 0x85},
         .reply = {0x69, 0x85}},
        {.name = "status 5 passes bytes 0 and 1",
         .status = REPLY_STATUS_SUCCESS,
         .data = {0x63, 0xC1},
         .reply = {0x63, 0xC1}},
        {.name = "status 15",
         .status = REPLY_STATUS_MUTE,
         .data = {0x72},
         .reply = kSwInvalidParameter},
        // A status word the reader did not send in full is answered 6F 00.
        {.name = "status 8 cut",
         .status = REPLY_STATUS_ERROR,
         .data = {0x00, 0x69},
         .reply = {0x6F, 0x00}},
        {.name = "status 5 cut",
         .status = REPLY_STATUS_SUCCESS,
         .data = {0x90},
         .reply = {0x6F, 0x00}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Start(PinVerify{}).status, STATUS_SUCCESS) << c.name;
        firmware().Arm(Answer(CMD_VERIFY_PIN_FINISH, c.status, c.data));
        const sim::IoResult r = Finish();
        EXPECT_EQ(r.status, STATUS_SUCCESS) << c.name;
        EXPECT_EQ(r.information, 2u) << c.name;
        EXPECT_EQ(Hex(r.output), Hex(c.reply)) << c.name;
        EXPECT_EQ(rx()->PinState, PIN_IDLE) << c.name;
        (void)Control(IOCTL_FEATURE_ABORT, {}, 3);
    }
}

TEST_F(PinEntry, FinishAndAbortNeedThreeBytesOfReplyBuffer) {
    ASSERT_EQ(Start(PinVerify{}).status, STATUS_SUCCESS);
    ClearTraffic();
    EXPECT_EQ(Finish(2).status, STATUS_BUFFER_TOO_SMALL);
    for (ULONG length : {0u, 2u}) {
        const sim::IoResult abort = Control(IOCTL_FEATURE_ABORT, {}, length);
        EXPECT_EQ(abort.status, STATUS_BUFFER_TOO_SMALL) << length;
        EXPECT_EQ(abort.information, 0u) << length;
    }
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(rx()->PinState, PIN_VERIFY_ENTRY);

    const sim::IoResult abort = Control(IOCTL_FEATURE_ABORT, {}, 3);
    EXPECT_EQ(abort.status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(abort.output), Hex(kSwAborted));
    EXPECT_EQ(Commands(), Bytes{CMD_PIN_ABORT});
    EXPECT_EQ(rx()->PinState, PIN_IDLE);
    EXPECT_EQ(firmware().PinEntry().phase, sim::PinEntryView::Phase::None);
    // Finish with three bytes is served (here: nothing to finish).
    EXPECT_EQ(Finish(3).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(PinEntry, AbortPassesTheReadersStatusWord) {
    firmware().Arm(Answer(CMD_PIN_ABORT, REPLY_STATUS_ERROR, {0x00, 0x69, 0x85}));
    EXPECT_EQ(Hex(Control(IOCTL_FEATURE_ABORT, {}, 3).output), "69 85");
    firmware().Arm(Answer(CMD_PIN_ABORT, REPLY_STATUS_ERROR, {0x00}));
    EXPECT_EQ(Hex(Control(IOCTL_FEATURE_ABORT, {}, 3).output), "6F 00");
}

TEST_F(PinEntry, NoPinDigitCrossesTheBusOrReachesTheHost) {
    // A PIN with digits that appear nowhere else in the exchange.
    card_->SetRetriesLeft(3);
    ASSERT_EQ(Start(PinVerify{}).status, STATUS_SUCCESS);
    Press(Keys("1234#"));
    const Bytes replies = PollEntry(machine().Now() + 500 * emu::kTicksPerMs);
    const sim::IoResult finished = Finish();
    EXPECT_EQ(Hex(finished.output), Hex(kSwSuccess));
    EXPECT_TRUE(card_->PinVerified());
    const Bytes bus = BusBytes();
    EXPECT_FALSE(Contains(bus, {'1', '2', '3', '4'})) << "ASCII digits on the bus";
    EXPECT_FALSE(Contains(bus, {0x12, 0x34})) << "BCD digits on the bus";
    EXPECT_FALSE(Contains(bus, {1, 2, 3, 4})) << "binary digits on the bus";
    EXPECT_EQ(Hex(replies), "2B 2B 2B 2B 0D");
}

TEST_F(PinEntry, StartWithoutACardFindsNoMedia) {
    reader().RemoveCard();
    Settle();
    ASSERT_EQ(GetCardState(sc()), ULONG(SCARD_ABSENT));
    auto tracking = file().Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    Settle();
    ASSERT_FALSE(tracking->Done());
    ClearTraffic();
    const sim::IoResult r = Start(PinVerify{});
    EXPECT_EQ(r.status, STATUS_NO_MEDIA);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(rx()->PinState, PIN_IDLE);
    EXPECT_EQ(GetCardState(sc()), ULONG(SCARD_PRESENT));
    const auto completed = tracking->Wait(1000);
    ASSERT_TRUE(completed.has_value());
    // The header went out, the start block did not.
    const auto out = OutPackets();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], PKT_COMMAND);
    EXPECT_EQ(out[0][2], CMD_VERIFY_PIN_START);
}

// ---------------------------------------------------------------------------------------------
// Direct verification
// ---------------------------------------------------------------------------------------------
class DirectVerification : public PinEntry {
 protected:
    sim::IoResult Direct(const PinVerify& pvs, ULONG outputLength = 2) {
        const Bytes in = pvs.Encode();
        return Control(IOCTL_FEATURE_VERIFY_PIN_DIRECT, in, outputLength);
    }
    std::unique_ptr<sim::PendingIo> DirectOnThread(const PinVerify& pvs) {
        const Bytes in = pvs.Encode();
        auto pending = SubmitOnThread(IOCTL_FEATURE_VERIFY_PIN_DIRECT, in, 2);
        // Until the entry is open on the reader and the polls have begun. The driver's PIN
        // fields belong to the request's thread until it completes; the reader's view is
        // read under the firmware's lock.
        for (int i = 0; i < 1000 && firmware().PinEntry().phase != sim::PinEntryView::Phase::Active;
             ++i) {
            Settle();
        }
        EXPECT_EQ(firmware().PinEntry().phase, sim::PinEntryView::Phase::Active);
        emu::SleepMs(50);
        return pending;
    }
    static void SetPnpState(PDEVICE_EXTENSION devExt, ULONG state) { ::SetPnpState(devExt, state); }
};

struct DirectCase {
    const char* name;
    uint8_t entryValidation;
    uint8_t maxDigits;
    uint8_t timerOutS;
    const char* keys;
    Bytes reply;
    uint8_t retriesLeft;  // the card's counter afterwards
};
const DirectCase kDirectCases[] = {
    {.name = "RightPin",
     .entryValidation = VALIDATE_ON_KEY,
     .maxDigits = 8,
     .timerOutS = 0,
     .keys = "1234#",
     .reply = kSwSuccess,
     .retriesLeft = 3},
    {.name = "WrongPinShowsTheRetryCounter",
     .entryValidation = VALIDATE_ON_KEY,
     .maxDigits = 8,
     .timerOutS = 0,
     .keys = "1<9999#",
     .reply = {0x63, 0xC2},
     .retriesLeft = 2},
    {.name = "EndsAtTheMaximum",
     .entryValidation = VALIDATE_AT_MAXIMUM,
     .maxDigits = 4,
     .timerOutS = 0,
     .keys = "1234",
     .reply = kSwSuccess,
     .retriesLeft = 3},
    {.name = "Cancelled",
     .entryValidation = VALIDATE_ON_KEY,
     .maxDigits = 8,
     .timerOutS = 0,
     .keys = "12X",
     .reply = kSwCancelled,
     .retriesLeft = 3},
    {.name = "TimedOut",
     .entryValidation = VALIDATE_ON_KEY,
     .maxDigits = 8,
     .timerOutS = 1,
     .keys = "12",
     .reply = kSwTimedOut,
     .retriesLeft = 3},
    {.name = "TimerEndsItTooShort",
     .entryValidation = VALIDATE_ON_TIMER,
     .maxDigits = 8,
     .timerOutS = 1,
     .keys = "12",
     .reply = kSwTooShort,
     .retriesLeft = 3},
    {.name = "TimerEndsItWithEnoughDigits",
     .entryValidation = VALIDATE_ON_TIMER,
     .maxDigits = 8,
     .timerOutS = 1,
     .keys = "1234",
     .reply = kSwSuccess,
     .retriesLeft = 3},
};

void PrintTo(const DirectCase& c, std::ostream* os) {
    *os << c.name << " (keys \"" << c.keys << "\")";
}

class DirectEndings : public DirectVerification,
                      public ::testing::WithParamInterface<DirectCase> {};

TEST_P(DirectEndings, AnswersTheEntrysStatusWord) {
    const DirectCase& c = GetParam();
    PinVerify pvs;
    pvs.entryValidation = c.entryValidation;
    pvs.maxDigits = c.maxDigits;
    pvs.timerOut = c.timerOutS;
    Press(Keys(c.keys));
    const sim::IoResult r = Direct(pvs);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 2u);
    EXPECT_EQ(Hex(r.output), Hex(c.reply)) << HistoryText(rx()->PinHistory);
    EXPECT_EQ(card_->RetriesLeft(), c.retriesLeft);
    EXPECT_EQ(rx()->PinState, PIN_IDLE);
    EXPECT_EQ(firmware().PinEntry().digits, 0u);
    EXPECT_FALSE(Contains(BusBytes(), {'1', '2', '3', '4'})) << "PIN digits on the bus";
}

INSTANTIATE_TEST_SUITE_P(PinEntry, DirectEndings, ::testing::ValuesIn(kDirectCases),
                         [](const ::testing::TestParamInfo<DirectCase>& info) {
                             return std::string(info.param.name);
                         });

// A variable-length PIN as clients send it for a card that takes the PIN without padding: the
// template has no room for the digits (00 20 00 80 00, block size 0); the reader inserts the
// digits typed on the pad and sets Lc, and the card verifies them.
TEST_F(DirectVerification, VariableLengthPinIsInsertedIntoAnEmptyTemplate) {
    sim::IsoCardConfig config;
    config.pinBlock = {'1', '2', '3', '4', '5', '6'};
    auto card = std::make_shared<sim::IsoCard>(config);
    InsertPoweredCard(card);
    PinVerify pvs;
    pvs.pinBlockString = 0x00;
    pvs.maxDigits = 16;
    pvs.minDigits = 1;
    pvs.apdu = {0x00, 0x20, 0x00, 0x80, 0x00};
    Press(Keys("123456#"));
    const sim::IoResult right = Direct(pvs);
    EXPECT_EQ(right.status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(right.output), Hex(kSwSuccess)) << HistoryText(rx()->PinHistory);
    EXPECT_TRUE(card->PinVerified());

    Press(Keys("1234#"));
    const sim::IoResult shorter = Direct(pvs);
    EXPECT_EQ(Hex(shorter.output), "63 C2") << "four digits are another PIN";
    EXPECT_FALSE(Contains(BusBytes(), {'1', '2', '3', '4'})) << "PIN digits on the bus";
}

TEST_F(DirectVerification, RefusedStartsAreAnsweredWithAStatusWord) {
    PinVerify refused;
    refused.maxDigits = 3;
    const sim::IoResult structure = Direct(refused);
    EXPECT_EQ(structure.status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(structure.output), Hex(kSwInvalidParameter));
    EXPECT_TRUE(Commands().empty());

    firmware().Arm(Answer(CMD_VERIFY_PIN_START, REPLY_STATUS_ERROR, {0x00, 0x6B, 0x80}));
    EXPECT_EQ(Hex(Direct(PinVerify{}).output), Hex(kSwInvalidParameter));

    // The reader's own status word, never the caller's buffer: here the structure's first
    // byte, still in the buffer, reads as the refusal marker 0x57.
    PinVerify stale;
    stale.timerOut = START_REJECTED;
    firmware().Arm(Answer(CMD_VERIFY_PIN_START, REPLY_STATUS_ERROR, {0x00, 0x69, 0x85}));
    const sim::IoResult other = Direct(stale);
    EXPECT_EQ(other.status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(other.output), "69 85");
    EXPECT_EQ(rx()->PinState, PIN_IDLE);

    // Two bytes of reply buffer are needed for any answer.
    ClearTraffic();
    const sim::IoResult small = Direct(PinVerify{}, 1);
    EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.information, 0u);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(DirectVerification, CardRemovedDuringTheEntry) {
    auto pending = DirectOnThread(PinVerify{});
    reader().RemoveCard();
    const auto r = pending->Wait(60000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(r->output), Hex(kSwInvalidParameter));
}

TEST_F(DirectVerification, FailedPollEndsTheEntry) {
    firmware().Arm(Answer(CMD_GET_KEY, REPLY_STATUS_ERROR, {0x00, 0x69, 0x85}));
    const sim::IoResult r = Direct(PinVerify{});
    EXPECT_EQ(r.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(rx()->PinState, PIN_IDLE);
}

// A reader that never ends the entry: the driver ends it when the reader's own timer and a
// margin have passed without a key, aborts it on the reader and answers as a timed-out entry.
TEST_F(DirectVerification, EntryThatTheReaderNeverEndsIsBounded) {
    firmware().Arm(Answer(CMD_GET_KEY, REPLY_STATUS_KEY, {proto::KEY_NONE}, 0));
    PinVerify pvs;
    pvs.timerOut = 1;
    const emu::Ticks begin = machine().Now();
    const sim::IoResult r = Direct(pvs);
    const int64_t elapsedMs = (machine().Now() - begin) / emu::kTicksPerMs;
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(r.output), Hex(kSwTimedOut));
    EXPECT_GE(elapsedMs, 6000);
    EXPECT_LT(elapsedMs, 6500);
    EXPECT_EQ(Commands().back(), CMD_PIN_ABORT);
    EXPECT_EQ(firmware().PinEntry().phase, sim::PinEntryView::Phase::None);
    EXPECT_EQ(rx()->PinState, PIN_IDLE);
}

// The bound restarts with every key, as the reader's timer does: an entry slower than one
// bound in all is not cut.
TEST_F(DirectVerification, BoundRestartsWithEveryKey) {
    PinVerify pvs;
    pvs.timerOut = 2;  // bound: 2 s + 5 s
    emu::Ticks at = machine().Now() + 1800 * emu::kTicksPerMs;
    for (const Key& key : Keys("1234#")) {
        keypad().PressAt(at, key);
        at += 1800 * emu::kTicksPerMs;
    }
    const sim::IoResult r = Direct(pvs);
    EXPECT_EQ(Hex(r.output), Hex(kSwSuccess));
    EXPECT_GT(machine().Now(), 9000 * emu::kTicksPerMs);
}

// A reader that answers every key poll with a key. Only keys the entry takes restart the
// inactivity window (the reader's timer of 1 s and 5 s of margin); a stream of codes without a
// meaning ends with the window, and a stream of corrections, which the entry does take, ends
// with the absolute cap of one window and 120 s more. The reader answers each poll after
// 20 ms, so that two minutes of polls stay few.
class DirectVerificationKeyStream : public DirectVerification {
 protected:
    DirectVerificationKeyStream() { config_.replyDelayMs = 20; }
};

struct KeyStreamCase {
    const char* name;
    uint8_t key;
    int64_t boundMs;
};
void PrintTo(const KeyStreamCase& c, std::ostream* out) {
    *out << c.name;
}
constexpr int64_t kWindowMs = 6000;
constexpr int64_t kCapMs = kWindowMs + 120000;
const KeyStreamCase kKeyStreams[] = {
    {.name = "UnknownCode", .key = 0x77, .boundMs = kWindowMs},
    {.name = "NoKey", .key = proto::KEY_NONE, .boundMs = kWindowMs},
    {.name = "Backspace", .key = proto::KEY_BACKSPACE, .boundMs = kCapMs},
    {.name = "Clear", .key = proto::KEY_CLEAR, .boundMs = kCapMs},
};

class DirectKeyStreams : public DirectVerificationKeyStream,
                         public ::testing::WithParamInterface<KeyStreamCase> {};

TEST_P(DirectKeyStreams, EndAtTheirBoundAsATimedOutEntry) {
    const KeyStreamCase& c = GetParam();
    firmware().Arm(Answer(CMD_GET_KEY, REPLY_STATUS_KEY, {c.key}, 0));
    PinVerify pvs;
    pvs.timerOut = 1;
    const emu::Ticks begin = machine().Now();
    const sim::IoResult r = Direct(pvs);
    const int64_t elapsedMs = (machine().Now() - begin) / emu::kTicksPerMs;
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(r.output), Hex(kSwTimedOut));
    // The bound, then at most one poll and the abort.
    EXPECT_GE(elapsedMs, c.boundMs);
    EXPECT_LT(elapsedMs, c.boundMs + 100);
    EXPECT_EQ(Commands().back(), CMD_PIN_ABORT);
    EXPECT_EQ(firmware().PinEntry().phase, sim::PinEntryView::Phase::None);
    EXPECT_EQ(rx()->PinState, PIN_IDLE);
}

INSTANTIATE_TEST_SUITE_P(PinEntry, DirectKeyStreams, ::testing::ValuesIn(kKeyStreams),
                         [](const ::testing::TestParamInfo<KeyStreamCase>& info) {
                             return std::string(info.param.name);
                         });

// The application cancels the request (CancelIo, or its thread ends): the entry ends at the
// next poll and is aborted on the reader, however long the reader would go on.
TEST_F(DirectVerificationKeyStream, CancelEndsTheEntryAtOnce) {
    firmware().Arm(Answer(CMD_GET_KEY, REPLY_STATUS_KEY, {proto::KEY_BACKSPACE}, 0));
    auto pending = DirectOnThread(PinVerify{});
    const emu::Ticks cancelled = machine().Now();
    (void)pending->Cancel();
    const auto r = pending->Wait(60000);
    ASSERT_TRUE(r.has_value());
    // The poll under way is abandoned, the reader's late answer to it drained (100 ms of
    // quiet) and the entry aborted: well within a quarter of a second.
    EXPECT_LT((machine().Now() - cancelled) / emu::kTicksPerMs, 250);
    EXPECT_EQ(r->status, STATUS_CANCELLED);
    EXPECT_EQ(r->information, 0u);
    EXPECT_EQ(Commands().back(), CMD_PIN_ABORT);
    EXPECT_EQ(firmware().PinEntry().phase, sim::PinEntryView::Phase::None);
    EXPECT_EQ(rx()->PinState, PIN_IDLE);
}

TEST_F(DirectVerification, StopEndsTheEntryAndAbortsItOnTheReader) {
    auto pending = DirectOnThread(PinVerify{});
    SetPnpState(devExt(), PNP_STATE_NOT_STARTED);
    (void)CancelEventRead(sc(), 2000);
    const auto r = pending->Wait(60000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, STATUS_CANCELLED);
    EXPECT_EQ(r->information, 0u);
    EXPECT_EQ(rx()->PinState, PIN_IDLE);
    EXPECT_EQ(firmware().PinEntry().phase, sim::PinEntryView::Phase::None);
}

// The reader takes 5 ms to answer each poll, so that the notice finds a poll waiting.
class DirectVerificationSlowReader : public DirectVerification {
 protected:
    DirectVerificationSlowReader() { config_.replyDelayMs = 5; }
};

TEST_F(DirectVerificationSlowReader, ShutdownNoticeEndsTheEntry) {
    auto pending = DirectOnThread(PinVerify{});
    // The notice wakes a command that waits for the reader, as the shutdown handler does.
    for (int i = 0; i < 100 && !WakeWaiterForShutdown(sc()); ++i) emu::SleepMs(1);
    ASSERT_TRUE(linkstate::Now(sc()).ShutdownSeen);
    const auto r = pending->Wait(60000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, STATUS_CANCELLED);
    EXPECT_EQ(rx()->PinState, PIN_IDLE);
}

TEST_F(DirectVerification, RemovalEndsTheEntry) {
    auto pending = DirectOnThread(PinVerify{});
    SetPnpState(devExt(), PNP_STATE_SURPRISE_REMOVED);
    machine().Unplug(reader());
    const auto r = pending->Wait(60000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, STATUS_CANCELLED);
    EXPECT_EQ(rx()->PinState, PIN_IDLE);
}

}  // namespace
}  // namespace pinpadtest

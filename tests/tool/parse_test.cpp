// The tool's host-side readers of what a person types and what a card answers: hex byte
// strings, the ATR by ISO/IEC 7816-3, status-word meanings, command scripts and key sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "atr.hpp"
#include "hex.hpp"
#include "keys.hpp"
#include "script.hpp"
#include "status_words.hpp"

namespace brisvel {
namespace {

std::vector<uint8_t> Bytes(std::string_view hex) {
    return ParseHex(hex).value();
}

TEST(Hex, AcceptsBlanksColonsAndNoSeparators) {
    const std::vector<uint8_t> expected = {0x00, 0xA4, 0x04, 0x3F};
    for (const char* text : {"00 A4 04 3F", "00:a4:04:3f", "00A4043f", " 00\tA4:04 3F "}) {
        EXPECT_EQ(ParseHex(text), expected) << text;
    }
}

TEST(Hex, RefusesWhatIsNoByteString) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {.text = "00 A", .message = "odd number of hex digits"},
        {.text = "00 AZ", .message = "'Z' at position 5 is not a hex digit"},
        {.text = "0 A", .message = "a separator splits a byte at position 2"},
        {.text = "", .message = "no bytes given"},
        {.text = " : ", .message = "no bytes given"},
    };
    for (const Case& c : cases) {
        HexError error;
        EXPECT_FALSE(ParseHex(c.text, &error)) << c.text;
        EXPECT_EQ(error.message, c.message) << c.text;
    }
}

struct AtrCase {
    const char* name;
    const char* hex;
    std::vector<int> protocols;
    const char* historical;
    bool tckExpected;
    bool valid;
    uint32_t rate;
};

class AtrParse : public ::testing::TestWithParam<AtrCase> {};

TEST_P(AtrParse, ReadsProtocolsHistoricalBytesCheckByteAndRate) {
    const AtrCase& c = GetParam();
    const Atr atr = ParseAtr(Bytes(c.hex));
    EXPECT_EQ(atr.protocols, c.protocols);
    EXPECT_EQ(FormatHex(atr.historical), c.historical);
    EXPECT_EQ(atr.tckExpected, c.tckExpected);
    EXPECT_EQ(atr.Valid(), c.valid) << (atr.problems.empty() ? "" : atr.problems.front());
    EXPECT_EQ(atr.rateBitsPerSecond, c.rate);
}

constexpr uint32_t kRateF372D1 = 5376;     // 2 MHz / 372
constexpr uint32_t kRateF372D4 = 21505;    // 2 MHz * 4 / 372, rounded down
constexpr uint32_t kRateF512D32 = 125000;  // 2 MHz * 32 / 512

INSTANTIATE_TEST_SUITE_P(Iso7816_3, AtrParse,
                         ::testing::Values(AtrCase{.name = "TsAndT0Only",
                                                   .hex = "3B 00",
                                                   .protocols = {0},
                                                   .historical = "",
                                                   .tckExpected = false,
                                                   .valid = true,
                                                   .rate = kRateF372D1},
                                           AtrCase{.name = "TwoHistoricalBytes",
                                                   .hex = "3B 02 14 50",
                                                   .protocols = {0},
                                                   .historical = "14 50",
                                                   .tckExpected = false,
                                                   .valid = true,
                                                   .rate = kRateF372D1},
                                           AtrCase{.name = "T1WithCheckByte",
                                                   .hex = "3B 80 01 81",
                                                   .protocols = {1},
                                                   .historical = "",
                                                   .tckExpected = true,
                                                   .valid = true,
                                                   .rate = kRateF372D1},
                                           AtrCase{.name = "T1CheckByteMissing",
                                                   .hex = "3B 80 01",
                                                   .protocols = {1},
                                                   .historical = "",
                                                   .tckExpected = true,
                                                   .valid = false,
                                                   .rate = kRateF372D1},
                                           AtrCase{.name = "T1WrongCheckByte",
                                                   .hex = "3B 80 01 00",
                                                   .protocols = {1},
                                                   .historical = "",
                                                   .tckExpected = true,
                                                   .valid = false,
                                                   .rate = kRateF372D1},
                                           AtrCase{.name = "TD1NamesT0NoCheckByte",
                                                   .hex = "3B 80 00",
                                                   .protocols = {0},
                                                   .historical = "",
                                                   .tckExpected = false,
                                                   .valid = true,
                                                   .rate = kRateF372D1},
                                           AtrCase{.name = "T0ThenT1",
                                                   .hex = "3B 86 80 01 53 49 4D 49 53 4F 05",
                                                   .protocols = {0, 1},
                                                   .historical = "53 49 4D 49 53 4F",
                                                   .tckExpected = true,
                                                   .valid = true,
                                                   .rate = kRateF372D1},
                                           AtrCase{.name = "TA1Di4",
                                                   .hex = "3B 10 13",
                                                   .protocols = {0},
                                                   .historical = "",
                                                   .tckExpected = false,
                                                   .valid = true,
                                                   .rate = kRateF372D4},
                                           AtrCase{.name = "TA1Fi512Di32",
                                                   .hex = "3B 10 96",
                                                   .protocols = {0},
                                                   .historical = "",
                                                   .tckExpected = false,
                                                   .valid = true,
                                                   .rate = kRateF512D32},
                                           AtrCase{.name = "TA1Reserved",
                                                   .hex = "3B 10 70",
                                                   .protocols = {0},
                                                   .historical = "",
                                                   .tckExpected = false,
                                                   .valid = false,
                                                   .rate = 0},
                                           AtrCase{.name = "ExtraByteAfterTheEnd",
                                                   .hex = "3B 00 00",
                                                   .protocols = {0},
                                                   .historical = "",
                                                   .tckExpected = false,
                                                   .valid = false,
                                                   .rate = kRateF372D1},
                                           AtrCase{.name = "HistoricalBytesCut",
                                                   .hex = "3B 03 41 42",
                                                   .protocols = {0},
                                                   .historical = "41 42",
                                                   .tckExpected = false,
                                                   .valid = false,
                                                   .rate = kRateF372D1},
                                           AtrCase{.name = "BadTs",
                                                   .hex = "3C 00",
                                                   .protocols = {0},
                                                   .historical = "",
                                                   .tckExpected = false,
                                                   .valid = false,
                                                   .rate = kRateF372D1}),
                         [](const ::testing::TestParamInfo<AtrCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(AtrParse, ReadsIfscGuardTimeAndConventionFromTheInterfaceBytes) {
    // TD1 = 81 (T=1, TD2 follows), TD2 = 31 (T=1, TA3 and TB3 follow), TA3 = FE, TB3 = 45.
    const Atr t1 = ParseAtr(Bytes("3B 80 81 31 FE 45 8B"));
    ASSERT_TRUE(t1.Valid()) << t1.problems.front();
    EXPECT_EQ(t1.ifsc, 0xFE);
    EXPECT_EQ(t1.expectedLength, 7u);
    EXPECT_EQ(t1.tck, 0x8B);

    const Atr guard = ParseAtr(Bytes("3F 40 FF"));  // inverse convention, TC1 = 255
    EXPECT_EQ(guard.convention, Atr::Convention::Inverse);
    EXPECT_EQ(guard.extraGuardTime, 255);
    const std::vector<std::string> lines = DescribeAtr(guard);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "  guard time: minimum (12 etu for T=0, 11 etu for T=1)"),
              lines.end());
}

// The IFSC shown is the one the library uses: TA3's value from 1 to 254, else 32.
TEST(AtrParse, IfscIsTheValueTheLibraryUses) {
    struct Case {
        const char* atr;
        std::optional<uint8_t> ifsc;
        const char* line;  // the description's IFSC line; none without T=1
    };
    const Case cases[] = {
        {.atr = "3B 80 81 31 FE 45 8B", .ifsc = 0xFE, .line = "  IFSC: 254 bytes"},
        {.atr = "3B 80 81 31 FF 45 8A",
         .ifsc = 32,
         .line = "  IFSC: 32 bytes (TA3 = FF is reserved)"},
        {.atr = "3B 80 81 31 00 45 75",
         .ifsc = 32,
         .line = "  IFSC: 32 bytes (TA3 = 00 is reserved)"},
        {.atr = "3B 80 01 81", .ifsc = 32, .line = "  IFSC: 32 bytes (default)"},
        {.atr = "3B 80 00", .ifsc = std::nullopt, .line = nullptr},
    };
    for (const Case& c : cases) {
        const Atr atr = ParseAtr(Bytes(c.atr));
        EXPECT_TRUE(atr.Valid()) << c.atr;
        EXPECT_EQ(atr.ifsc, c.ifsc) << c.atr;
        const std::vector<std::string> lines = DescribeAtr(atr);
        const auto ifscLine = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("  IFSC");
        });
        if (c.line == nullptr) {
            EXPECT_EQ(ifscLine, lines.end()) << c.atr;
        } else {
            ASSERT_NE(ifscLine, lines.end()) << c.atr;
            EXPECT_EQ(*ifscLine, c.line);
        }
    }
}

TEST(AtrParse, AnEmptyAtrIsAProblemNotACrash) {
    const Atr atr = ParseAtr({});
    EXPECT_FALSE(atr.Valid());
    EXPECT_EQ(DescribeAtr(atr).size(), 2u);
}

TEST(StatusWords, IsoMeaningsAndThePinPadsOwn) {
    struct Case {
        uint16_t sw;
        SwContext context;
        const char* meaning;
    };
    const Case cases[] = {
        {.sw = 0x9000, .context = SwContext::Card, .meaning = "normal processing"},
        {.sw = 0x6A82, .context = SwContext::Card, .meaning = "file or application not found"},
        {.sw = 0x63C2,
         .context = SwContext::Card,
         .meaning = "warning, state changed: counter 2 (after VERIFY: tries left)"},
        {.sw = 0x6100,
         .context = SwContext::Card,
         .meaning = "normal processing: 256 response bytes still available"},
        {.sw = 0x6C10, .context = SwContext::Card, .meaning = "wrong Le field: 16 bytes available"},
        {.sw = 0x6400, .context = SwContext::Card, .meaning = "execution error, state unchanged"},
        {.sw = 0x6400, .context = SwContext::PinEntry, .meaning = "PIN entry timed out"},
        {.sw = 0x6401,
         .context = SwContext::PinEntry,
         .meaning = "PIN entry cancelled with the cancel key"},
        {.sw = 0x6B80,
         .context = SwContext::PinEntry,
         .meaning = "invalid parameter in the PIN verification structure"},
        {.sw = 0x9000, .context = SwContext::PinEntry, .meaning = "normal processing"},
        {.sw = 0x6A99, .context = SwContext::Card, .meaning = "wrong parameters P1-P2"},
        {.sw = 0x1234, .context = SwContext::Card, .meaning = "unknown status word"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusWordMeaning(uint8_t(c.sw >> 8), uint8_t(c.sw), c.context), c.meaning)
            << std::hex << c.sw;
    }
}

TEST(Script, ReadsCommandsResetsCommentsAndStopsAtExit) {
    std::istringstream in(
        "# select the application\n"
        "00 A4 04 00 06 A0 00 00 00 99 01   # by name\n"
        "\n"
        "RESET\n"
        "00:b0:00:00:10\n"
        "exit\n"
        "this line is never read\n");
    ScriptError error;
    auto script = ParseScript(in, &error);
    ASSERT_TRUE(script) << error.message;
    ASSERT_EQ(script->size(), 3u);
    EXPECT_EQ((*script)[0].apdu, Bytes("00A4040006A00000009901"));
    EXPECT_EQ((*script)[0].lineNumber, 2u);
    EXPECT_EQ((*script)[1].kind, ScriptLine::Kind::Reset);
    EXPECT_EQ((*script)[2].apdu, Bytes("00B0000010"));
}

TEST(Script, ABadLineFailsTheWholeScriptNamingTheLine) {
    std::istringstream in("00 A4 04 00\nreste\n00 B0 00 00\n");
    ScriptError error;
    EXPECT_FALSE(ParseScript(in, &error));
    EXPECT_EQ(error.lineNumber, 2u);
    EXPECT_EQ(error.message, "not a command: 'r' at position 1 is not a hex digit (\"reste\")");
}

TEST(Keys, KeysAreTimedByTheIntervalPausesAndTheEntryTimer) {
    const KeyTiming timing{.firstMs = 500, .intervalMs = 300, .entryTimeoutMs = 10000};
    std::string error;
    auto keys = ParseKeys("1 2.<~#", timing, &error);
    ASSERT_TRUE(keys) << error;
    ASSERT_EQ(keys->size(), 4u);
    EXPECT_EQ((*keys)[0].atMs, 500);
    EXPECT_EQ((*keys)[1].atMs, 800);
    EXPECT_EQ((*keys)[2].atMs, 1400);  // after a pause of one interval
    EXPECT_EQ((*keys)[2].key.type, sim::Key::Type::Backspace);
    // '~': the timer restarts with the last key taken (at 1400) and runs 10 s.
    EXPECT_GT((*keys)[3].atMs, 1400 + 10000);
    EXPECT_EQ((*keys)[3].key.type, sim::Key::Type::Enter);
}

TEST(Keys, ACharacterThatIsNoKeyIsRefused) {
    std::string error;
    EXPECT_FALSE(ParseKeys("12a4", KeyTiming{}, &error));
    EXPECT_NE(error.find("'a' at position 3 is not a key"), std::string::npos) << error;
}

}  // namespace
}  // namespace brisvel

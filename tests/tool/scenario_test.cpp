// Scenario files are checked whole before anything runs, and each expectation compares what
// a step observed in the form a person writes it (status names, hex with any separators).
#include <gtest/gtest.h>

#include "card_file.hpp"
#include "scenario.hpp"

namespace brisvel {
namespace {

TEST(ScenarioParse, ReadsReadersStepsAndExpectations) {
    std::string error;
    auto scenario = ParseScenario(R"(
description: two readers
readers:
  - card: echo:3B00
  - card: none
    descriptors: two-in-endpoints
steps:
  - atr: warm
    expect: {status: STATUS_SUCCESS, atr: "3B:00"}
  - remove-card:
    reader: 1
)",
                                  "two.yaml", &error);
    ASSERT_TRUE(scenario) << error;
    ASSERT_EQ(scenario->readers.size(), 2u);
    EXPECT_EQ(scenario->readers[0].card.kind, CardChoice::Kind::Echo);
    EXPECT_EQ(scenario->readers[0].card.atr, (std::vector<uint8_t>{0x3B, 0x00}));
    EXPECT_EQ(scenario->readers[1].descriptors, "two-in-endpoints");
    ASSERT_EQ(scenario->steps.size(), 2u);
    EXPECT_EQ(scenario->steps[0].action, "atr");
    EXPECT_EQ(scenario->steps[0].line, 8);
    EXPECT_EQ(scenario->steps[1].reader, 1u);
    EXPECT_TRUE(scenario->autoStart);
}

TEST(ScenarioParse, ATypingErrorFailsBeforeAnythingRunsAndNamesTheLine) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {.name = "unknown action",
         .text = "steps:\n  - atr: cold\n  - sned: 00A4\n",
         .error = "line 3: unknown step field or action \"sned\""},
        {.name = "expectation the action cannot give",
         .text = "steps:\n  - atr: cold\n    expect: {sw: 9000}\n",
         .error = "line 3: atr cannot expect \"sw\""},
        {.name = "unknown status",
         .text = "steps:\n  - state:\n    expect: {status: STATUS_FINE}\n",
         .error = "line 3: unknown status \"STATUS_FINE\""},
        {.name = "bad APDU",
         .text = "steps:\n  - send: 00A4G0\n",
         .error = "line 2: bad APDU: 'G' at position 5 is not a hex digit"},
        {.name = "reader not declared",
         .text = "steps:\n  - state:\n    reader: 2\n",
         .error = "line 2: there is no reader 2 (1 declared)"},
        {.name = "unknown card",
         .text = "readers:\n  - card: plastic\n",
         .error = "line 2: unknown card \"plastic\" (iso, iso:PIN, echo, echo:ATR, mute, none, "
                  "FILE.yaml)"},
        {.name = "not YAML",
         .text = "steps: [atr\n",
         .error = "line 2: end of sequence flow not found"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseScenario(c.text, "bad.yaml", &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(ScenarioExpect, ComparesStatusesByValueHexByBytesAndFeaturesByInclusion) {
    const nlohmann::json observed = {
        {"status", "STATUS_NO_MEDIA"},
        {"sw", "90 00"},
        {"features", {"FEATURE_VERIFY_PIN_START", "FEATURE_VERIFY_PIN_DIRECT"}},
        {"keys", {"digit", "enter"}},
        {"state", "specific"},
    };
    struct Case {
        const char* key;
        const char* yaml;
        const char* failure;  // empty: the expectation holds
    };
    const Case cases[] = {
        {.key = "status", .yaml = "STATUS_NO_MEDIA", .failure = ""},
        {.key = "status", .yaml = "0xC0000178", .failure = ""},
        {.key = "status",
         .yaml = "STATUS_SUCCESS",
         .failure = "status is STATUS_NO_MEDIA, expected STATUS_SUCCESS"},
        {.key = "sw", .yaml = "9000", .failure = ""},
        {.key = "sw", .yaml = "63 C2", .failure = "sw is 90 00, expected 63 C2"},
        {.key = "features", .yaml = "[FEATURE_VERIFY_PIN_DIRECT]", .failure = ""},
        {.key = "features",
         .yaml = "[FEATURE_ABORT]",
         .failure = "features is [\"FEATURE_VERIFY_PIN_START\",\"FEATURE_VERIFY_PIN_DIRECT\"], "
                    "expected [\"FEATURE_ABORT\"]"},
        {.key = "keys",
         .yaml = "[digit]",
         .failure = "keys is [\"digit\",\"enter\"], expected [\"digit\"]"},
        {.key = "state", .yaml = "specific", .failure = ""},
        {.key = "atr", .yaml = "3B 00", .failure = "atr was not observed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckExpectation(c.key, YAML::Load(c.yaml), observed), c.failure)
            << c.key << ": " << c.yaml;
    }
}

}  // namespace
}  // namespace brisvel

namespace brisvel {
namespace {

TEST(CardFile, DefinesACardByDataThatAnswersItsTable) {
    std::string error;
    auto description = ParseCardDescription(YAML::Load(R"(
name: bank
atr: "3B 13 11 80 42 4B"
policy: prefer-t0
pin: {block: "31 32 33 34 FF FF FF FF", retries: 2}
unknown-sw: "6A 81"
answers:
  - {command: "00 A4 04 00 *", response: "90 00"}
  - {command: "00 B2 01 0C ??", response: "70 00 90 00", needs-pin: true}
)"),
                                            &error);
    ASSERT_TRUE(description) << error;
    sim::DataCard card(*description);
    EXPECT_EQ(card.Reset(false), (std::vector<uint8_t>{0x3B, 0x13, 0x11, 0x80, 0x42, 0x4B}));
    auto answer = [&](std::vector<uint8_t> bytes) {
        return card.Process(*sim::Apdu::Parse(bytes), sim::Protocol::T1).value();
    };
    EXPECT_EQ(answer({0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}),
              (std::vector<uint8_t>{0x90, 0x00}));
    EXPECT_EQ(answer({0x00, 0xB2, 0x01, 0x0C, 0x00}), (std::vector<uint8_t>{0x69, 0x82}));
    EXPECT_EQ(answer({0x00, 0xCA, 0x00, 0x00, 0x00}), (std::vector<uint8_t>{0x6A, 0x81}));
    EXPECT_EQ(card.RetriesLeft(), 2);
}

TEST(CardFile, ACardFileThatDoesNotDescribeACardNamesTheLine) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {.name = "no ATR", .text = "name: x\n", .error = "line 1: a card needs its atr"},
        {.name = "unknown field",
         .text = "atr: 3B00\ncolour: red\n",
         .error = "line 2: unknown card field \"colour\""},
        {.name = "unknown policy",
         .text = "atr: 3B00\npolicy: fastest\n",
         .error = "line 2: unknown policy \"fastest\" (first-offered, prefer-t0, prefer-t1)"},
        {.name = "answer without response",
         .text = "atr: 3B00\nanswers:\n  - {command: 00A4}\n",
         .error = "line 3: an answer has a command and a response"},
        {.name = "unknown-sw of one byte",
         .text = "atr: 3B00\nunknown-sw: 6D\n",
         .error = "line 2: unknown-sw is two bytes"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseCardDescription(YAML::Load(c.text), &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

}  // namespace
}  // namespace brisvel

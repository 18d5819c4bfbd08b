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

// Every key and value of every step, reader and card is checked before anything runs; the
// error gives LINE:COLUMN and what the place takes.
TEST(ScenarioParse, ATypingErrorFailsBeforeAnythingRunsAndNamesThePlace) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {.name = "unknown action",
         .text = "steps:\n  - atr: cold\n  - sned: 00A4\n",
         .error = "3:5: unknown action or step field \"sned\" (actions: load-driver, "
                  "start-reader, log-contains, atr, power-down, protocol, send, state, features, "
                  "version, verify-pin, insert-card, remove-card, wait-removal, wait-insertion, "
                  "sleep, wake, unplug, replug, advance-ms, reader-fault, bus-fault, pool-fault, "
                  "control; step fields: reader, description, expect)"},
        {.name = "two actions in one step",
         .text = "steps:\n  - atr: cold\n    send: 00A4040000\n",
         .error = "3:5: a step names one action; this one names atr and send"},
        {.name = "value out of its set",
         .text = "steps:\n  - atr: tepid\n",
         .error = "2:10: atr reset: \"tepid\" is not one of cold, warm"},
        {.name = "misspelt argument key",
         .text = "steps:\n  - wait-removal: {remove-after: 500}\n",
         .error = "2:20: unknown key \"remove-after\" for wait-removal (known: remove-after-ms)"},
        {.name = "misspelt keys of a PIN entry",
         .text = "steps:\n  - verify-pin: {kyes: 1234#}\n",
         .error = "2:18: unknown key \"kyes\" for verify-pin (known: keys, direct, timeout, "
                  "interval, min, max)"},
        {.name = "PIN entry without keys",
         .text = "steps:\n  - verify-pin: {direct: true}\n",
         .error = "2:17: verify-pin needs keys"},
        {.name = "not a number",
         .text = "steps:\n  - advance-ms: lots\n",
         .error = "2:17: advance-ms ms: \"lots\" is not a number from 0 to 86400000"},
        {.name = "number out of range",
         .text = "steps:\n  - verify-pin: {keys: 1234#, timeout: 300}\n",
         .error = "2:40: verify-pin timeout: \"300\" is not a number from 1 to 255"},
        {.name = "misspelt fault kind",
         .text = "steps:\n  - atr: cold\n  - reader-fault: silense\n",
         .error = "3:19: reader-fault kind: \"silense\" is not one of silence, reply-header, "
                  "chunk-length, remove-card-in-command, longer-than-announced"},
        {.name = "bus fault direction",
         .text = "steps:\n  - bus-fault: {kind: refuse, direction: up}\n",
         .error = "2:42: bus-fault direction: \"up\" is not one of any, in, out"},
        {.name = "not a boolean",
         .text = "steps:\n  - verify-pin: {keys: 1234#, direct: yes please}\n",
         .error = "2:39: verify-pin direct: \"yes please\" is not true or false"},
        {.name = "bad keys",
         .text = "steps:\n  - verify-pin: 12a4#\n",
         .error = "2:17: verify-pin keys: \"12a4#\": 'a' at position 3 is not a key (0-9, < "
                  "backspace, C clear, # enter, X cancel, . pause, ~ wait for the entry timer)"},
        {.name = "empty keys",
         .text = "steps:\n  - verify-pin: \"\"\n",
         .error = "2:17: verify-pin keys: no keys given (a PIN entry with no keys only waits for "
                  "its timer; write ~ for that)"},
        {.name = "argument to an action that takes none",
         .text = "steps:\n  - state: now\n",
         .error = "2:12: state takes no argument"},
        {.name = "missing argument",
         .text = "steps:\n  - send:\n",
         .error = "2:5: send needs its apdu (hex bytes)"},
        {.name = "missing argument, past line 9",
         .text = "\n\n\n\n\n\n\n\n\nsteps:\n  - atr:\n  - advance-ms:\n",
         .error = "12:5: advance-ms needs its ms (a number from 0 to 86400000)"},
        {.name = "expectation the action cannot give",
         .text = "steps:\n  - atr: cold\n    expect: {sw: 9000}\n",
         .error = "3:14: unknown key \"sw\" for atr expect (known: status, atr, protocols)"},
        {.name = "expectation out of its set",
         .text = "steps:\n  - state:\n    expect: {state: specifc}\n",
         .error = "3:21: state expect state: \"specifc\" is not one of unknown, absent, present, "
                  "swallowed, powered, negotiable, specific"},
        {.name = "unknown status",
         .text = "steps:\n  - state:\n    expect: {status: STATUS_FINE}\n",
         .error = "3:22: state expect status: unknown status \"STATUS_FINE\" (a name such as "
                  "STATUS_SUCCESS, or 0xXXXXXXXX)"},
        {.name = "bad APDU",
         .text = "steps:\n  - send: 00A4G0\n",
         .error = "2:11: send apdu: \"00A4G0\": 'G' at position 5 is not a hex digit"},
        {.name = "reader not declared",
         .text = "steps:\n  - state:\n    reader: 2\n",
         .error = "2:1: there is no reader 2 (1 declared)"},
        {.name = "misspelt reader field",
         .text = "readers:\n  - {card: iso, descriptor: reader}\n",
         .error = "2:17: unknown key \"descriptor\" for the scenario readers (known: card, "
                  "descriptors, reply-delay-ms, retries)"},
        {.name = "unknown card",
         .text = "readers:\n  - card: plastic\n",
         .error = "2:11: the scenario readers card: unknown card \"plastic\" (iso, iso:PIN, echo, "
                  "echo:ATR, mute, none, FILE.yaml)"},
        {.name = "misspelt field of a card map",
         .text = "steps:\n  - insert-card: {atr: 3B00, polcy: prefer-t1}\n",
         .error = "2:30: unknown key \"polcy\" for the card (known: name, atr, policy, pin, "
                  "unknown-sw, atr-start-clocks, processing-us, answers)"},
        {.name = "misspelt scenario field",
         .text = "step:\n  - atr: cold\n",
         .error = "1:1: unknown scenario field \"step\" (known: description, start, readers, "
                  "steps)"},
        {.name = "not YAML",
         .text = "steps: [atr\n",
         .error = "2:1: end of sequence flow not found"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseScenario(c.text, "bad.yaml", &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

// The runner takes each argument as written or by the table's default.
TEST(ScenarioParse, ArgumentsTakeTheTablesDefaults) {
    std::string error;
    auto scenario = ParseScenario(
        "steps:\n  - atr:\n  - verify-pin: 12#\n  - bus-fault: {kind: delay, delay-ms: 5}\n",
        "defaults.yaml", &error);
    ASSERT_TRUE(scenario) << error;
    EXPECT_EQ(Argument(scenario->steps[0], "reset").as<std::string>(), "cold");
    EXPECT_EQ(Argument(scenario->steps[1], "keys").as<std::string>(), "12#");
    EXPECT_EQ(Argument(scenario->steps[1], "timeout").as<int>(), 10);
    EXPECT_FALSE(Argument(scenario->steps[1], "direct").as<bool>());
    EXPECT_EQ(Argument(scenario->steps[2], "delay-ms").as<int>(), 5);
    EXPECT_EQ(Argument(scenario->steps[2], "direction").as<std::string>(), "any");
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
        {.name = "no ATR", .text = "name: x\n", .error = "1:1: the card needs atr"},
        {.name = "unknown field",
         .text = "atr: 3B00\ncolour: red\n",
         .error = "2:1: unknown key \"colour\" for the card (known: name, atr, policy, pin, "
                  "unknown-sw, atr-start-clocks, processing-us, answers)"},
        {.name = "unknown policy",
         .text = "atr: 3B00\npolicy: fastest\n",
         .error = "2:9: the card policy: \"fastest\" is not one of first-offered, prefer-t0, "
                  "prefer-t1"},
        {.name = "answer without response",
         .text = "atr: 3B00\nanswers:\n  - {command: 00A4}\n",
         .error = "3:5: the card answers needs response"},
        {.name = "misspelt key of an answer",
         .text = "atr: 3B00\nanswers:\n  - {command: 00A4, response: 9000, needs_pin: true}\n",
         .error = "3:37: unknown key \"needs_pin\" for the card answers (known: command, "
                  "response, needs-pin)"},
        {.name = "retries out of range",
         .text = "atr: 3B00\npin: {block: 31323334, retries: 16}\n",
         .error = "2:33: the card pin retries: \"16\" is not a number from 1 to 15"},
        {.name = "unknown-sw of one byte",
         .text = "atr: 3B00\nunknown-sw: 6D\n",
         .error = "2:13: unknown-sw is two bytes"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseCardDescription(YAML::Load(c.text), &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

}  // namespace
}  // namespace brisvel

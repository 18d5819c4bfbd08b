/*
 * Turns YAML scenario text into checked Scenario data and later compares what a step produced with
 * what the scenario expected. LoadScenario reads a file and hands its text to ParseScenario, which
 * walks the tree and uses ParseReader and ParseScenarioCard for the nested parts. Parsing stops at
 * the first problem: the result is empty and the message goes through the error pointer. The
 * action table drives the checks, since a step's action and its expectation keys must be listed
 * there. CheckExpectation works on the expectation nodes kept in each step and shares its hex
 * rules with the parser.
 */
#include "scenario.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "atr.hpp"
#include "card_file.hpp"
#include "codes.hpp"
#include "commands.hpp"
#include "hex.hpp"
#include "status_words.hpp"

namespace brisvel {

namespace {

// ParseScenario accepts a step key as an action only if it is in this table, and accepts under
// expect only the keys in the second column. An empty column means that any expectation key on
// that action is rejected. The step fields expect and reader are matched before this table, so
// neither word can serve as an action name.
const std::vector<ActionInfo> kActions = {
    {"load-driver", {}, "load the driver through DriverEntry"},
    {"start-reader", {}, "AddDevice and IRP_MN_START_DEVICE for the step's reader"},
    {"log-contains", {}, "the kernel debugger output holds the text"},
    {"atr", {"status", "atr", "protocols"}, "cold or warm reset (argument: cold or warm)"},
    {"power-down", {"status"}, "power the card down"},
    {"protocol", {"status", "protocol"}, "select a protocol: t0, t1 or any"},
    {"send", {"status", "sw", "response"}, "transmit the APDU given in hex"},
    {"state", {"status", "state"}, "IOCTL_SMARTCARD_GET_STATE"},
    {"features",
     {"status", "features", "pin-properties"},
     "the feature list and the PIN properties"},
    {"version", {"status", "reader", "driver"}, "the reader's version reply"},
    {"verify-pin", {"status", "sw", "keys"}, "PIN verification on the pad: keys, direct"},
    {"insert-card", {}, "insert a card: iso, iso:PIN, echo, echo:ATR, mute"},
    {"remove-card", {}, "remove the card"},
    {"wait-removal", {"status"}, "a tracking request waits while the card is removed after N ms"},
    {"wait-insertion", {"status"}, "a tracking request waits while a card is inserted after N ms"},
    {"sleep", {"status"}, "system sleep (S3)"},
    {"wake", {"status"}, "system wake (S0)"},
    {"unplug", {"status"}, "unplug the reader: surprise removal, then removal"},
    {"replug", {"status"}, "plug the same reader again and start it"},
    {"advance-ms", {}, "let N ms pass on the clock"},
    {"reader-fault",
     {},
     "arm a fault on the reader: silence, reply-header, chunk-length, remove-card-in-command, "
     "longer-than-announced"},
    {"bus-fault",
     {},
     "arm a fault on the reader's port: refuse, fail, never-complete-out, short-in, delay, stall"},
    {"pool-fault", {}, "fail the n-th pool allocation from now"},
    {"control", {"status", "data"}, "any device-control request: code, input (hex), output"},
};

// Returns a pointer into kActions, which is const and so keeps its elements in place; callers may
// hold the pointer. Null means the name is not an action.
const ActionInfo* FindAction(const std::string& name) {
    for (const ActionInfo& a : kActions) {
        if (name == a.name) return &a;
    }
    return nullptr;
}

// A missing node, a null, a map and a list all give the fallback, so callers get text without the
// exception that a plain conversion could throw.
std::string Scalar(const YAML::Node& node, const std::string& fallback = {}) {
    if (!node || node.IsNull()) return fallback;
    if (node.IsScalar()) return node.as<std::string>();
    return fallback;
}

std::string Location(const YAML::Node& node) {
    return fmt::format("line {}", node.Mark().line + 1);
}

// Reads one entry of the readers list. Fields left out keep the defaults of ReaderSetup.
// Conversions such as a delay that is not a number throw a YAML exception, which is caught in
// ParseScenario rather than here.
std::optional<ReaderSetup> ParseReader(const YAML::Node& node, const std::string& directory,
                                       std::string* error) {
    ReaderSetup choice;
    if (!node.IsMap()) {
        *error = Location(node) + ": a reader is a map (card, descriptors, reply-delay-ms)";
        return std::nullopt;
    }
    for (const auto& entry : node) {
        const std::string key = entry.first.as<std::string>();
        if (key == "card") {
            auto card = ParseScenarioCard(entry.second, directory, error);
            if (!card) return std::nullopt;
            choice.card = *card;
        } else if (key == "descriptors") {
            choice.descriptors = entry.second.as<std::string>();
            // The setup keeps the descriptor set by name; the lookup here only proves that the
            // name is known, so a wrong one is reported with its line while parsing.
            if (!DescriptorVariant(choice.descriptors)) {
                *error = Location(entry.second) +
                         fmt::format(": unknown descriptor set \"{}\"", choice.descriptors);
                return std::nullopt;
            }
        } else if (key == "reply-delay-ms") {
            choice.config.replyDelayMs = entry.second.as<int64_t>();
        } else if (key == "retries") {
            choice.card.retries = entry.second.as<uint8_t>();
        } else {
            *error = Location(entry.first) + fmt::format(": unknown reader field \"{}\"", key);
            return std::nullopt;
        }
    }
    return choice;
}

// A JSON string is returned bare because dump() would put quotes around it and it would then
// differ from the YAML text. Other values use their JSON form, so the number 3 becomes 3 and can
// match a scalar written as 3.
std::string ObservedText(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

// Keys whose scalar values are bytes. ParseScenario uses this to reject bad hex early and
// CheckExpectation to compare by bytes instead of by spelling, so a new byte-valued key has to be
// added here for both.
bool IsHexKey(const std::string& key) {
    return key == "atr" || key == "sw" || key == "response" || key == "data";
}

// Brings hex text to the one form that FormatHex writes, so that two spellings of the same bytes
// compare equal. Text that does not parse comes back unchanged and can then match only as plain
// text.
std::string NormalHex(const std::string& text) {
    // Text made only of separators counts as no bytes, and this is settled before ParseHex is
    // asked.
    if (text.find_first_not_of(" :\t") == std::string::npos) return "";
    auto bytes = ParseHex(text);
    return bytes ? FormatHex(*bytes) : text;
}

}  // namespace

const std::vector<ActionInfo>& Actions() {
    return kActions;
}

// Used for a reader's card and for the cards of insert-card and wait-insertion, so all three
// accept the same forms. A map is parsed as a card description; anything else is treated as the
// text of a card choice.
std::optional<CardChoice> ParseScenarioCard(const YAML::Node& node, const std::string& directory,
                                            std::string* error) {
    if (node.IsMap()) {
        auto description = ParseCardDescription(node, error);
        if (!description) return std::nullopt;
        CardChoice choice;
        choice.kind = CardChoice::Kind::Data;
        // The description is held as shared const data, so copying the choice into a reader or a
        // step shares one description instead of duplicating it.
        choice.data = std::make_shared<const sim::CardDescription>(std::move(*description));
        return choice;
    }
    std::string text = node.IsScalar() ? node.as<std::string>() : std::string();
    // Only relative names of YAML files get the directory: with directory demo, card.yaml becomes
    // demo/card.yaml, while iso and /cards/card.yaml stay as written.
    if ((text.ends_with(".yaml") || text.ends_with(".yml")) && !text.starts_with("/") &&
        !directory.empty()) {
        text = directory + "/" + text;
    }
    auto choice = ParseCardChoice(text, error);
    // ParseCardChoice sees only text and cannot know the line, so the position is put in front of
    // its message here.
    if (!choice) *error = Location(node) + ": " + *error;
    return choice;
}

// The error pointer must not be null, because failures write through it. It is left alone on
// success, so callers must test the result and not the message.
std::optional<Scenario> ParseScenario(const std::string& text, const std::string& name,
                                      std::string* error, const std::string& directory) {
    Scenario scenario;
    scenario.name = name;
    YAML::Node root;
    try {
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        *error = fmt::format("line {}: {}", e.mark.line + 1, e.msg);
        return std::nullopt;
    }
    if (!root.IsMap()) {
        *error = "a scenario is a map with readers and steps";
        return std::nullopt;
    }
    // Covers the conversions below and those inside ParseReader and ParseScenarioCard. A value of
    // the wrong type anywhere in the tree therefore ends as an error with a line, not as an
    // exception to the caller.
    try {
        for (const auto& entry : root) {
            const std::string key = entry.first.as<std::string>();
            if (key == "description") {
                scenario.description = entry.second.as<std::string>();
            } else if (key == "start") {
                const std::string start = entry.second.as<std::string>();
                if (start != "auto" && start != "manual") {
                    *error = Location(entry.second) + ": start is auto or manual";
                    return std::nullopt;
                }
                scenario.autoStart = start == "auto";
            } else if (key == "readers") {
                if (!entry.second.IsSequence()) {
                    *error = Location(entry.second) + ": readers is a list";
                    return std::nullopt;
                }
                for (const auto& r : entry.second) {
                    auto choice = ParseReader(r, directory, error);
                    if (!choice) return std::nullopt;
                    scenario.readers.push_back(std::move(*choice));
                }
            } else if (key == "steps") {
                if (!entry.second.IsSequence()) {
                    *error = Location(entry.second) + ": steps is a list";
                    return std::nullopt;
                }
                for (const auto& s : entry.second) {
                    if (!s.IsMap()) {
                        *error = Location(s) + ": a step is a map: ACTION: ARGUMENT, expect: {...}";
                        return std::nullopt;
                    }
                    ScenarioStep step;
                    // Kept in the step because the reader index is checked after the walk, when
                    // the YAML node of the step is no longer at hand.
                    step.line = s.Mark().line + 1;
                    for (const auto& field : s) {
                        const std::string f = field.first.as<std::string>();
                        // Fields may come in any order, so expect is only stored here and is
                        // checked once the whole step has been read and its action is known.
                        if (f == "expect") {
                            step.expect = field.second;
                        } else if (f == "reader") {
                            // An index into the readers list, from 0. Its range cannot be checked
                            // yet, as the readers may be declared further down.
                            step.reader = field.second.as<size_t>();
                        } else if (step.action.empty() && FindAction(f) != nullptr) {
                            step.action = f;
                            step.argument = field.second;
                        } else {
                            *error = Location(field.first) +
                                     fmt::format(": unknown step field or action \"{}\"", f);
                            return std::nullopt;
                        }
                    }
                    if (step.action.empty()) {
                        *error = Location(s) + ": the step names no action";
                        return std::nullopt;
                    }
                    // Cannot be null: the action was set only after FindAction had found the same
                    // name.
                    const ActionInfo* info = FindAction(step.action);
                    // A step without expect holds a default node, which reads as null, so its
                    // expectation checks are skipped.
                    if (!step.expect.IsNull()) {
                        if (!step.expect.IsMap()) {
                            *error = Location(step.expect) + ": expect is a map";
                            return std::nullopt;
                        }
                        for (const auto& e : step.expect) {
                            const std::string k = e.first.as<std::string>();
                            if (std::find_if(info->expectations.begin(), info->expectations.end(),
                                             [&](const char* x) { return k == x; }) ==
                                info->expectations.end()) {
                                *error = Location(e.first) +
                                         fmt::format(": {} cannot expect \"{}\"", step.action, k);
                                return std::nullopt;
                            }
                            // Checking the status name now means that a misspelt one is reported
                            // as a scenario error and not later as a mismatch during the run.
                            if (k == "status" && !ParseStatus(e.second.as<std::string>())) {
                                *error =
                                    Location(e.second) + fmt::format(": unknown status \"{}\"",
                                                                     e.second.as<std::string>());
                                return std::nullopt;
                            }
                            // A blank value is let through as an expectation of no bytes. Lists
                            // are not checked here, and CheckExpectation compares their elements
                            // as plain text.
                            if (IsHexKey(k) && e.second.IsScalar() &&
                                NormalHex(e.second.as<std::string>()) != "" &&
                                !ParseHex(e.second.as<std::string>())) {
                                *error = Location(e.second) + ": not hex bytes";
                                return std::nullopt;
                            }
                        }
                    }
                    // Without an argument the step keeps the default CardChoice it was created
                    // with.
                    if (step.action == "insert-card" && !step.argument.IsNull()) {
                        auto card = ParseScenarioCard(step.argument, directory, error);
                        if (!card) return std::nullopt;
                        step.card = std::move(*card);
                    }
                    // The argument may also be a plain scalar, and looking up a key in a scalar
                    // throws, so the map test has to come first.
                    if (step.action == "wait-insertion" && step.argument.IsMap() &&
                        step.argument["card"]) {
                        auto card = ParseScenarioCard(step.argument["card"], directory, error);
                        if (!card) return std::nullopt;
                        step.card = std::move(*card);
                    }
                    // The bytes are parsed only as a check and then dropped; the step keeps the
                    // argument node as written.
                    if (step.action == "send" && !ParseHex(Scalar(step.argument))) {
                        HexError hexError;
                        (void)ParseHex(Scalar(step.argument), &hexError);
                        *error = Location(step.argument) + ": bad APDU: " + hexError.message;
                        return std::nullopt;
                    }
                    scenario.steps.push_back(std::move(step));
                }
            } else {
                *error =
                    Location(entry.first) + fmt::format(": unknown scenario field \"{}\"", key);
                return std::nullopt;
            }
        }
    } catch (const YAML::Exception& e) {
        *error = fmt::format("line {}: {}", e.mark.line + 1, e.msg);
        return std::nullopt;
    }
    // With no readers declared, one default reader is added, so steps that leave out reader and
    // use index 0 still have a target. This must come before the range check below.
    if (scenario.readers.empty()) scenario.readers.emplace_back();
    for (const ScenarioStep& step : scenario.steps) {
        // With two readers declared the valid indexes are 0 and 1, so reader 2 is refused.
        if (step.reader >= scenario.readers.size()) {
            *error = fmt::format("line {}: there is no reader {} ({} declared)", step.line,
                                 step.reader, scenario.readers.size());
            return std::nullopt;
        }
    }
    return scenario;
}

std::optional<Scenario> LoadScenario(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = fmt::format("cannot open {}", path);
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string name = path;
    // For demo/pin.yaml the scenario is named pin.yaml, and the directory computed below is demo.
    // A path without a slash keeps its whole text as the name and uses the current directory for
    // card files.
    if (const size_t slash = name.find_last_of('/'); slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    const size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    auto scenario = ParseScenario(text.str(), name, error, directory);
    if (!scenario) *error = fmt::format("{}: {}", path, *error);
    return scenario;
}

std::string CheckExpectation(const std::string& key, const YAML::Node& expected,
                             const nlohmann::json& observed) {
    // Indexing a const JSON object with an absent key is undefined, so this test must stay ahead
    // of the lookup.
    if (!observed.contains(key)) return fmt::format("{} was not observed", key);
    const nlohmann::json& value = observed[key];
    // Statuses are compared by the value that ParseStatus gives, so different spellings of one
    // status match. If either side does not parse the check fails, even when both texts are
    // identical.
    if (key == "status") {
        const auto want = ParseStatus(expected.as<std::string>());
        const auto got = ParseStatus(value.get<std::string>());
        if (want && got && *want == *got) return {};
        return fmt::format("status is {}, expected {}", value.get<std::string>(),
                           expected.as<std::string>());
    }
    if (expected.IsSequence()) {
        std::vector<std::string> want;
        for (const auto& e : expected) want.push_back(e.as<std::string>());
        std::vector<std::string> got;
        // An observed value that is not a list leaves got empty, so it cannot satisfy an
        // expectation that names any element.
        if (value.is_array()) {
            for (const auto& g : value) got.push_back(ObservedText(g));
        }
        // A feature list is expected to contain the features named; other lists must match.
        const bool holds =
            key == "features"
                ? std::all_of(want.begin(), want.end(),
                              [&](const std::string& w) {
                                  return std::find(got.begin(), got.end(), w) != got.end();
                              })
                : want == got;
        if (holds) return {};
        return fmt::format("{} is {}, expected {}", key, value.dump(), nlohmann::json(want).dump());
    }
    const std::string want = expected.as<std::string>();
    const std::string got = ObservedText(value);
    // Byte-valued keys are normalised on both sides, so case or spacing that ParseHex accepts
    // makes no difference; other keys need exactly equal text.
    if (IsHexKey(key) ? NormalHex(want) == NormalHex(got) : want == got) return {};
    return fmt::format("{} is {}, expected {}", key, got.empty() ? "empty" : got, want);
}

}  // namespace brisvel

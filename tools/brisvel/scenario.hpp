// Scenario files: YAML that describes the readers (how many, which descriptor set, which card)
// and a list of steps (the application's requests, cards inserted and removed, keys, faults,
// unplug and replug, sleep and wake), each with what it must give (`expect`). The runner
// prints a timeline and fails on the first step whose request failed unexpectedly or whose
// expectation did not hold.
#pragma once

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "fields.hpp"
#include "session.hpp"

namespace brisvel {

struct ScenarioStep {
    std::string action;
    YAML::Node argument;  // the value of the action's key (a scalar or a map)
    YAML::Node expect;    // a map, or null when the step expects nothing
    size_t reader = 0;
    int line = 0;             // in the file, from 1
    std::string description;  // what the step is for, printed before it runs
    CardChoice card;          // insert-card and wait-insertion: the card (an ISO card unless given)
};

struct Scenario {
    std::string name;
    std::string description;
    std::vector<ReaderSetup> readers;
    bool autoStart = true;  // load the driver and start every reader before the first step
    std::vector<ScenarioStep> steps;
};

// Reads and checks a scenario: every action and expectation key must be known, so a typing
// error fails before anything runs. `error` names the line.
std::optional<Scenario> LoadScenario(const std::string& path, std::string* error);
// Card files named in the scenario are found relative to `directory`.
std::optional<Scenario> ParseScenario(const std::string& text, const std::string& name,
                                      std::string* error, const std::string& directory = {});
// A card given in a scenario: a card choice (iso, echo:ATR, FILE.yaml ...) or a map that defines
// a card by data.
std::optional<CardChoice> ParseScenarioCard(const YAML::Node& node, const std::string& directory,
                                            std::string* error);

// How a step writes its action's argument: nothing; one value; a map of keys; or either, the
// first key's value written alone.
enum class ArgumentForm { None, Scalar, Map, ScalarOrMap };

// The actions a step may name: the argument each takes, with kinds, allowed values and
// defaults, and the expectation keys each observes. The same table checks a scenario before
// it runs, gives the runner its defaults and documents the actions (ActionListing).
struct ActionInfo {
    const char* name;
    const char* summary;
    ArgumentForm form = ArgumentForm::None;
    std::vector<Field> arguments = {};
    std::vector<Field> expectations = {};
};
const std::vector<ActionInfo>& Actions();

// The value of the step's argument `key` as written, else its default from the table; a null
// node when it has neither.
YAML::Node Argument(const ScenarioStep& step, const char* key);

// The documentation of scenario files and card files, generated from the tables above: the
// README holds the same text (a test compares them) and `brisvel actions` prints it.
std::vector<std::string> ActionListing();
// The same tables as one JSON document's keys: scenarioFields, stepFields, actions, cardFields.
nlohmann::json ActionTables();

// Compares one observed value with its expectation; empty when it holds, otherwise the
// sentence that says how it differs.
std::string CheckExpectation(const std::string& key, const YAML::Node& expected,
                             const nlohmann::json& observed);

}  // namespace brisvel

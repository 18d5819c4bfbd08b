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

#include "session.hpp"

namespace brisvel {

struct ScenarioStep {
    std::string action;
    YAML::Node argument;  // the value of the action's key (a scalar or a map)
    YAML::Node expect;    // a map, or null when the step expects nothing
    size_t reader = 0;
    int line = 0;     // in the file, from 1
    CardChoice card;  // insert-card and wait-insertion: the card (an ISO card unless given)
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

// The actions a step may name, and the expectation keys each accepts.
struct ActionInfo {
    const char* name;
    std::vector<const char*> expectations;
    const char* summary;
};
const std::vector<ActionInfo>& Actions();

// Compares one observed value with its expectation; empty when it holds, otherwise the
// sentence that says how it differs.
std::string CheckExpectation(const std::string& key, const YAML::Node& expected,
                             const nlohmann::json& observed);

}  // namespace brisvel

// The fields of the tool's YAML files (scenarios, their readers and steps, card files), each
// with its kind, its allowed values and its default. One table per map drives the check that
// runs before anything else, the defaults the runner uses and the listing that documents them,
// so a misspelt key or a value out of its set is refused with the place and the allowed set,
// and the documentation cannot drift from what the parser takes.
#pragma once

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace brisvel {

enum class FieldKind {
    Text,      // any text
    Integer,   // a whole number within [min, max]; 0x.. for hex
    Boolean,   // true or false
    Hex,       // hex bytes, with or without blanks or colons
    Choice,    // one of `choices`
    Status,    // an NTSTATUS by name or in hex
    Keys,      // PIN pad keys (0-9 < C # X . ~)
    Card,      // a card: iso, iso:PIN, echo, echo:ATR, mute, none, FILE.yaml, or a card map
    TextList,  // a list of texts
    Map,       // a map of `fields` (one level down)
    MapList,   // a list of maps of `fields`
};

struct Field {
    const char* name;
    FieldKind kind;
    const char* help;
    std::vector<std::string> choices = {};
    int64_t min = std::numeric_limits<int64_t>::min();
    int64_t max = std::numeric_limits<int64_t>::max();
    const char* defaultValue = nullptr;  // as written in YAML; nothing when none applies
    bool required = false;
    bool emptyAllowed = false;       // Hex: "" stands for no bytes
    std::vector<Field> fields = {};  // Map and MapList
};

// "LINE:COLUMN" of a node, from 1, as editors take it after the file's name.
std::string Where(const YAML::Node& node);

// Checks `value` against `field`; the error names the place, the field and what it takes.
std::optional<std::string> CheckValue(const YAML::Node& value, const Field& field,
                                      const std::string& context);
// Checks a map against its fields: every key known, every value of its kind, every required
// key present. `context` names the map in the error ("verify-pin", "a reader").
std::optional<std::string> CheckMap(const YAML::Node& map, const std::vector<Field>& fields,
                                    const std::string& context);
const Field* FindField(const std::vector<Field>& fields, const std::string& name);

// What a field takes, in words: "1 to 255", "cold | warm", "hex bytes".
std::string FieldTakes(const Field& field);
// One line a field (and its subfields, indented), for the listing.
// A field as JSON: name, kind, help, takes, choices, min, max, default, required, fields.
nlohmann::json FieldJson(const Field& field);
void ListFields(const std::vector<Field>& fields, const std::string& indent,
                std::vector<std::string>* lines);

}  // namespace brisvel

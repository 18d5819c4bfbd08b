/*
 * Checks parsed YAML against tables of field descriptions, and turns the same tables into help
 * text and JSON. CheckMap and CheckValue call each other: a map hands each value to CheckValue,
 * and a value that is itself a map, a list of maps or a card map goes back to CheckMap. The first
 * error ends the walk and returns as a message with its place; an empty optional means the value
 * is accepted. Converted values are not handed back. FieldTakes supplies the wording shared by
 * error messages, JSON and listing.
 */
#include "fields.hpp"

#include <fmt/format.h>

#include "card_file.hpp"
#include "hex.hpp"
#include "keys.hpp"
#include "session.hpp"

namespace brisvel {

namespace {

std::string Joined(const std::vector<std::string>& words, const char* separator) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : separator) + w;
    return text;
}

std::string Names(const std::vector<Field>& fields) {
    std::vector<std::string> names;
    for (const Field& f : fields) names.emplace_back(f.name);
    return Joined(names, ", ");
}

// The scalar's text, or nothing when the node is no scalar.
std::optional<std::string> ScalarText(const YAML::Node& node) {
    if (!node.IsScalar()) return std::nullopt;
    return node.Scalar();
}

// Reads an optional sign, then decimal digits or 0x and hex digits, and refuses text with anything
// left over. The magnitude is built as a positive number and negated last, so "-0x10" gives -16.
std::optional<int64_t> Integer(const std::string& text) {
    if (text.empty()) return std::nullopt;
    size_t pos = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        pos = 1;
    }
    int base = 10;
    // The prefix counts only with a character after it. A bare "0x" stays decimal and is refused
    // at the 'x'.
    if (text.size() > pos + 2 && text[pos] == '0' &&
        (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
    }
    // A sign alone has no digits and is no number.
    if (pos == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0 || d >= base) return std::nullopt;
        // Tests before multiplying, because signed overflow is undefined. In base 10,
        // 922337203685477580 may still take a 7, which gives exactly the largest int64_t, but an 8
        // is refused.
        if (value > (std::numeric_limits<int64_t>::max() - d) / base) return std::nullopt;
        value = value * base + d;
    }
    return negative ? -value : value;
}

}  // namespace

// yaml-cpp counts lines and columns from 0, so the first character of a file becomes "1:1".
std::string Where(const YAML::Node& node) {
    return fmt::format("{}:{}", node.Mark().line + 1, node.Mark().column + 1);
}

// The result points into `fields`, so it holds only while that vector lives unchanged. The first
// of two equal names wins.
const Field* FindField(const std::vector<Field>& fields, const std::string& name) {
    for (const Field& f : fields) {
        if (name == f.name) return &f;
    }
    return nullptr;
}

std::string FieldTakes(const Field& field) {
    switch (field.kind) {
        case FieldKind::Text:
            return "text";
        case FieldKind::Integer: {
            // The largest int64_t marks a field without an upper limit, so the text then gives
            // only the lower bound.
            constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
            if (field.max == kNoLimit) return fmt::format("a number from {}", field.min);
            return fmt::format("a number from {} to {}", field.min, field.max);
        }
        case FieldKind::Boolean:
            return "true | false";
        case FieldKind::Hex:
            return "hex bytes";
        case FieldKind::Choice:
            return Joined(field.choices, " | ");
        case FieldKind::Status:
            return "a status name or 0xXXXXXXXX";
        case FieldKind::Keys:
            return "PIN pad keys: 0-9, < backspace, C clear, # enter, X cancel, . pause, ~ timer";
        case FieldKind::Card:
            return "iso | iso:PIN | echo | echo:ATR | mute | none | FILE.yaml | a card map";
        case FieldKind::TextList:
            return "a list of texts";
        case FieldKind::Map:
            return fmt::format("a map of {}", Names(field.fields));
        case FieldKind::MapList:
            return fmt::format("a list of maps of {}", Names(field.fields));
    }
    return {};
}

std::optional<std::string> CheckValue(const YAML::Node& value, const Field& field,
                                      const std::string& context) {
    const std::string where = Where(value);
    // Puts the place, context and field name before the reason. Errors about a single list item
    // are formatted separately, because they point at the item and not at the whole list.
    auto fail = [&](const std::string& why) -> std::optional<std::string> {
        return fmt::format("{}: {} {}: {}", where, context, field.name, why);
    };
    const std::optional<std::string> text = ScalarText(value);
    const std::string shown = text ? fmt::format("\"{}\"", *text) : "a list or a map";
    switch (field.kind) {
        case FieldKind::Text:
            if (!text) return fail(fmt::format("{} is not text", shown));
            return std::nullopt;
        case FieldKind::Integer: {
            // Text that is no number and a number out of range share one message. Both bounds are
            // inclusive.
            const std::optional<int64_t> number = text ? Integer(*text) : std::nullopt;
            if (!number || *number < field.min || *number > field.max) {
                return fail(fmt::format("{} is not {}", shown, FieldTakes(field)));
            }
            return std::nullopt;
        }
        case FieldKind::Boolean:
            // The match is exact, so spellings such as "yes" or "True" are refused.
            if (!text || (*text != "true" && *text != "false")) {
                return fail(fmt::format("{} is not true or false", shown));
            }
            return std::nullopt;
        case FieldKind::Hex: {
            if (!text) return fail(fmt::format("{} is not hex bytes", shown));
            // Must come before ParseHex, which treats text without any digits as an error.
            if (field.emptyAllowed && text->find_first_not_of(" :\t") == std::string::npos) {
                return std::nullopt;
            }
            HexError error;
            if (!ParseHex(*text, &error)) return fail(fmt::format("{}: {}", shown, error.message));
            return std::nullopt;
        }
        case FieldKind::Choice:
            for (const std::string& c : field.choices) {
                if (text && *text == c) return std::nullopt;
            }
            return fail(fmt::format("{} is not one of {}", shown, Joined(field.choices, ", ")));
        case FieldKind::Status:
            if (!text || !ParseStatus(*text)) {
                return fail(
                    fmt::format("unknown status {} (a name such as STATUS_SUCCESS, or "
                                "0xXXXXXXXX)",
                                shown));
            }
            return std::nullopt;
        case FieldKind::Keys: {
            // ParseKeys accepts blank text and returns an empty list, so the case has to be caught
            // here.
            if (text && text->find_first_not_of(" \t") == std::string::npos) {
                return fail(
                    "no keys given (a PIN entry with no keys only waits for its timer; "
                    "write ~ for that)");
            }
            std::string error;
            // Default timing is enough, since only success or failure matters here and the
            // computed times are dropped.
            if (!text || !ParseKeys(*text, KeyTiming{}, &error)) {
                return fail(fmt::format("{}: {}", shown,
                                        text ? error : fmt::format("not {}", FieldTakes(field))));
            }
            return std::nullopt;
        }
        case FieldKind::Card:
            // The map form of a card has its own table, and its errors speak of "the card" in
            // place of the outer context.
            if (value.IsMap()) return CheckMap(value, CardFields(), "the card");
            if (!text) return fail(fmt::format("{} is not a card ({})", shown, FieldTakes(field)));
            // A card file is read, and its own fields checked, when the card is made.
            if (!text->ends_with(".yaml") && !text->ends_with(".yml")) {
                // Other text has to be one of the short card forms. The suffix test is
                // case-sensitive, so a name ending in ".YAML" is parsed as a short form too.
                std::string error;
                if (!ParseCardChoice(*text, &error)) return fail(error);
            }
            return std::nullopt;
        case FieldKind::TextList:
            if (!value.IsSequence()) return fail(fmt::format("{} is not a list", shown));
            for (const auto& item : value) {
                if (!item.IsScalar()) {
                    return fmt::format("{}: {} {}: each item is a text", Where(item), context,
                                       field.name);
                }
                if (!field.choices.empty()) {
                    // Reuses the Choice check for one item: the copy keeps the name and choices
                    // and changes only the kind. The error then carries the item's own place.
                    Field one = field;
                    one.kind = FieldKind::Choice;
                    if (auto error = CheckValue(item, one, context)) return error;
                }
            }
            return std::nullopt;
        case FieldKind::Map:
            if (!value.IsMap()) return fail(fmt::format("{} is not {}", shown, FieldTakes(field)));
            // The field's name is added to the context, so an error deep in nested maps spells out
            // the path to it.
            return CheckMap(value, field.fields, fmt::format("{} {}", context, field.name));
        case FieldKind::MapList:
            if (!value.IsSequence()) return fail(fmt::format("{} is not a list", shown));
            for (const auto& item : value) {
                if (!item.IsMap()) {
                    return fmt::format("{}: {} {}: each item is a map of {}", Where(item), context,
                                       field.name, Names(field.fields));
                }
                if (auto error =
                        CheckMap(item, field.fields, fmt::format("{} {}", context, field.name))) {
                    return error;
                }
            }
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> CheckMap(const YAML::Node& map, const std::vector<Field>& fields,
                                    const std::string& context) {
    if (!map.IsMap()) {
        return fmt::format("{}: {} is a map of {}", Where(map), context, Names(fields));
    }
    // Keys are checked in the order of the document, and before the search for required ones. A
    // misspelt required key is therefore reported as unknown, with the known names, and not as
    // missing.
    for (const auto& entry : map) {
        const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : "";
        const Field* field = FindField(fields, key);
        if (field == nullptr) {
            return fmt::format("{}: unknown key \"{}\" for {} (known: {})", Where(entry.first), key,
                               context, Names(fields));
        }
        if (auto error = CheckValue(entry.second, *field, context)) return error;
    }
    for (const Field& f : fields) {
        // Looking up a key in a const node adds nothing to the map; an absent key gives a node
        // that tests false.
        if (f.required && !map[f.name]) {
            return fmt::format("{}: {} needs {}", Where(map), context, f.name);
        }
    }
    return std::nullopt;
}

nlohmann::json FieldJson(const Field& field) {
    // Indexed by the value of FieldKind, so the names must stay in the order of the enum. A new
    // kind needs its name at the same position here.
    static constexpr const char* kKinds[] = {"text",     "integer", "boolean", "hex",
                                             "choice",   "status",  "keys",    "card",
                                             "textList", "map",     "mapList"};
    // Every key is present for every kind, with null or an empty array where nothing applies. The
    // default is tested first because a JSON string cannot be built from a null pointer.
    nlohmann::json j = {
        {"name", field.name},
        {"kind", kKinds[static_cast<size_t>(field.kind)]},
        {"help", field.help},
        {"takes", FieldTakes(field)},
        {"choices", field.choices},
        {"min", nullptr},
        {"max", nullptr},
        {"default", field.defaultValue != nullptr ? nlohmann::json(field.defaultValue)
                                                  : nlohmann::json(nullptr)},
        {"required", field.required},
        {"fields", nlohmann::json::array()}};
    if (field.kind == FieldKind::Integer) {
        j["min"] = field.min;
        // Without an upper limit "max" stays null, so readers never see the marker value.
        if (field.max != std::numeric_limits<int64_t>::max()) j["max"] = field.max;
    }
    // A Field holds its subfields by value, so the nesting is finite and the recursion ends at
    // fields without any.
    for (const Field& f : field.fields) j["fields"].push_back(FieldJson(f));
    return j;
}

// Appends to `lines` and keeps what is there, each parent directly before its subfields. An
// integer from 1 to 255 with default "3" gives "name: help; a number from 1 to 255; default 3".
void ListFields(const std::vector<Field>& fields, const std::string& indent,
                std::vector<std::string>* lines) {
    for (const Field& f : fields) {
        std::string line = fmt::format("{}{}: {}", indent, f.name, f.help);
        // Maps skip the "takes" text, which would only repeat the names of the subfields listed
        // below them.
        if (f.kind != FieldKind::Map && f.kind != FieldKind::MapList) {
            line += fmt::format("; {}", FieldTakes(f));
        }
        if (f.required) line += "; required";
        if (f.defaultValue != nullptr) line += fmt::format("; default {}", f.defaultValue);
        lines->push_back(std::move(line));
        if (!f.fields.empty()) ListFields(f.fields, indent + "  ", lines);
    }
}

}  // namespace brisvel

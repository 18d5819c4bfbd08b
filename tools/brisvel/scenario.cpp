/*
 * Turns a YAML scenario into a checked Scenario, and compares what a step observed with what the
 * scenario expects; it runs no step itself. The kActions table drives it: parsing, argument
 * lookup, the JSON description and the help listing read the same rows, so a change to a row
 * reaches them together. LoadScenario reads a file and hands its text and directory to
 * ParseScenario, which checks the top-level fields, then builds readers with ParseReader and steps
 * with ParseStep. Argument later fetches a parsed step's argument by key, filling in the table's
 * default. Parse failures travel up as an empty optional with the message in *error, so callers
 * must pass a valid pointer.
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

// Expectations, shared by the actions that observe the same thing.
// A step whose request fails ends the run unless it expects a status.
const Field kExpectStatus = {.name = "status",
                             .kind = FieldKind::Status,
                             .help = "the request's status (the step may then fail as it says)"};
// Empty is a meaningful expectation here: CheckExpectation reduces a blank text to an empty
// string, which then equals an empty observed status word.
const Field kExpectSw = {
    .name = "sw", .kind = FieldKind::Hex, .help = "the status word SW1 SW2", .emptyAllowed = true};
// An APDU may be answered by a status word alone, so a scenario must be able to expect an empty
// response.
const Field kExpectResponse = {.name = "response",
                               .kind = FieldKind::Hex,
                               .help = "the response data before the status word",
                               .emptyAllowed = true};

// The observed state is compared with these words character for character, so their spelling has
// to agree with the text that is reported for the step.
std::vector<std::string> CardStateNames() {
    return {"unknown", "absent", "present", "swallowed", "powered", "negotiable", "specific"};
}

// Each row holds an action's name, the form of its argument, the fields it accepts and the keys it
// lets a step expect. A Scalar or ScalarOrMap row needs at least one argument, and its first one
// is the value that may be written bare: "verify-pin: 1234" fills keys. Names must differ, since
// FindAction stops at the first match. The shared expectations and CardStateNames stay above the
// table because globals in one source file are initialised in the order they are defined.
const std::vector<ActionInfo> kActions = {
    {.name = "load-driver", .summary = "load the driver through DriverEntry (with start: manual)"},
    {.name = "start-reader",
     .summary = "AddDevice and IRP_MN_START_DEVICE for the step's reader (with start: manual)"},
    {.name = "log-contains",
     .summary = "the kernel debugger output holds the text",
     .form = ArgumentForm::Scalar,
     .arguments =
         {{.name = "text", .kind = FieldKind::Text, .help = "the text", .required = true}}},
    {.name = "atr",
     .summary = "reset the card and read its ATR",
     .form = ArgumentForm::Scalar,
     .arguments = {{.name = "reset",
                    .kind = FieldKind::Choice,
                    .help = "the kind of reset",
                    .choices = {"cold", "warm"},
                    .defaultValue = "cold"}},
     .expectations = {kExpectStatus,
                      {.name = "atr", .kind = FieldKind::Hex, .help = "the ATR"},
                      {.name = "protocols",
                       .kind = FieldKind::TextList,
                       .help = "the protocols the ATR offers, in order (T=0, T=1)"}}},
    {.name = "power-down", .summary = "power the card down", .expectations = {kExpectStatus}},
    {.name = "protocol",
     .summary = "select a protocol among those the card offers",
     .form = ArgumentForm::Scalar,
     .arguments = {{.name = "protocol",
                    .kind = FieldKind::Choice,
                    .help = "the protocols acceptable (any: T=1 when offered, else T=0)",
                    .choices = {"t0", "t1", "any"},
                    .defaultValue = "any"}},
     .expectations = {kExpectStatus,
                      {.name = "protocol",
                       .kind = FieldKind::Choice,
                       .help = "the protocol selected",
                       .choices = {"T=0", "T=1", "none"}}}},
    {.name = "send",
     .summary = "transmit an APDU in the selected protocol",
     .form = ArgumentForm::Scalar,
     .arguments = {{.name = "apdu", .kind = FieldKind::Hex, .help = "the APDU", .required = true}},
     .expectations = {kExpectStatus, kExpectSw, kExpectResponse}},
    {.name = "state",
     .summary = "the card state (IOCTL_SMARTCARD_GET_STATE)",
     .expectations = {kExpectStatus,
                      {.name = "state",
                       .kind = FieldKind::Choice,
                       .help = "the card state",
                       .choices = CardStateNames()}}},
    {.name = "features",
     .summary = "the PC/SC feature list and the PIN properties",
     .expectations = {kExpectStatus,
                      {.name = "features",
                       .kind = FieldKind::TextList,
                       .help = "features the list must hold (FEATURE_VERIFY_PIN_DIRECT ...)"},
                      {.name = "pin-properties",
                       .kind = FieldKind::Text,
                       .help = "\"wLcdLayout 0x0000, bEntryValidationCondition 0x07, "
                               "bTimeOut2 0\""}}},
    {.name = "version",
     .summary = "the reader's version reply",
     .expectations = {kExpectStatus,
                      {.name = "reader", .kind = FieldKind::Text, .help = "the reader's version"},
                      {.name = "driver", .kind = FieldKind::Text, .help = "the driver's version"}}},
    {.name = "verify-pin",
     .summary = "a PIN verification on the pad: start, key polls, finish; or one direct request",
     .form = ArgumentForm::ScalarOrMap,
     .arguments = {{.name = "keys",
                    .kind = FieldKind::Keys,
                    .help = "the keys typed, in order",
                    .required = true},
                   {.name = "direct",
                    .kind = FieldKind::Boolean,
                    .help = "one direct verification instead of start, polls and finish",
                    .defaultValue = "false"},
                   {.name = "timeout",
                    .kind = FieldKind::Integer,
                    .help = "the reader's entry timer, in seconds",
                    .min = 1,
                    .max = 255,
                    .defaultValue = "10"},
                   {.name = "interval",
                    .kind = FieldKind::Integer,
                    .help = "milliseconds between keys",
                    .min = 1,
                    .max = 60000,
                    .defaultValue = "300"},
                   {.name = "min",
                    .kind = FieldKind::Integer,
                    .help = "the fewest digits of the PIN",
                    .min = 0,
                    .max = 255,
                    .defaultValue = "4"},
                   {.name = "max",
                    .kind = FieldKind::Integer,
                    .help = "the most digits of the PIN",
                    .min = 0,
                    .max = 255,
                    .defaultValue = "8"}},
     .expectations = {kExpectStatus,
                      kExpectSw,
                      {.name = "keys",
                       .kind = FieldKind::TextList,
                       .help = "the key feedback of the polls, in order",
                       .choices = {"digit", "backspace", "clear", "enter", "cancel", "no key",
                                   "entry done", "entry timer ran out"}}}},
    {.name = "insert-card",
     .summary = "insert a card",
     .form = ArgumentForm::Scalar,
     .arguments =
         {{.name = "card", .kind = FieldKind::Card, .help = "the card", .defaultValue = "iso"}}},
    {.name = "remove-card", .summary = "remove the card"},
    {.name = "wait-removal",
     .summary = "a tracking request (IOCTL_SMARTCARD_IS_ABSENT) waits while the card is removed",
     .form = ArgumentForm::Map,
     .arguments = {{.name = "remove-after-ms",
                    .kind = FieldKind::Integer,
                    .help = "when the card is taken out, after the request",
                    .min = 0,
                    .max = 86400000,
                    .defaultValue = "0"}},
     .expectations = {kExpectStatus}},
    {.name = "wait-insertion",
     .summary = "a tracking request (IOCTL_SMARTCARD_IS_PRESENT) waits while a card is "
                "inserted; the new card is then reset (cold) and its ATR shown",
     .form = ArgumentForm::Map,
     .arguments = {{.name = "insert-after-ms",
                    .kind = FieldKind::Integer,
                    .help = "when the card goes in, after the request",
                    .min = 0,
                    .max = 86400000,
                    .defaultValue = "0"},
                   {.name = "card",
                    .kind = FieldKind::Card,
                    .help = "the card inserted",
                    .defaultValue = "iso"}},
     .expectations = {kExpectStatus,
                      {.name = "atr",
                       .kind = FieldKind::Hex,
                       .help = "the new card's ATR, read with a cold reset"}}},
    {.name = "sleep", .summary = "system sleep (S3)", .expectations = {kExpectStatus}},
    {.name = "wake", .summary = "system wake (S0)", .expectations = {kExpectStatus}},
    {.name = "unplug",
     .summary = "unplug the reader: surprise removal, then removal",
     .expectations = {kExpectStatus}},
    {.name = "replug",
     .summary = "plug the same reader again and start it",
     .expectations = {kExpectStatus}},
    {.name = "advance-ms",
     .summary = "let time pass on the clock",
     .form = ArgumentForm::Scalar,
     .arguments = {{.name = "ms",
                    .kind = FieldKind::Integer,
                    .help = "milliseconds",
                    .min = 0,
                    .max = 86400000,
                    .required = true}}},
    {.name = "reader-fault",
     .summary = "arm a fault in the reader's answer to the next matching request",
     .form = ArgumentForm::ScalarOrMap,
     .arguments = {{.name = "kind",
                    .kind = FieldKind::Choice,
                    .help = "silence: no answer; reply-header: reply header byte 1 becomes value; "
                            "chunk-length: byte 1 of data chunk index becomes value; "
                            "remove-card-in-command: the card goes once the reader has taken "
                            "index packets; longer-than-announced: value bytes more than the "
                            "header says",
                    .choices = {"silence", "reply-header", "chunk-length", "remove-card-in-command",
                                "longer-than-announced"},
                    .required = true},
                   {.name = "code",
                    .kind = FieldKind::Integer,
                    .help = "the command or control code it matches (-1: any)",
                    .min = -1,
                    .max = 255,
                    .defaultValue = "-1"},
                   {.name = "count",
                    .kind = FieldKind::Integer,
                    .help = "how many answers it spoils",
                    .min = 1,
                    .max = 1000000,
                    .defaultValue = "1"},
                   {.name = "index",
                    .kind = FieldKind::Integer,
                    .help = "which packet or chunk, from 0",
                    .min = 0,
                    .max = 65535,
                    .defaultValue = "0"},
                   {.name = "value",
                    .kind = FieldKind::Integer,
                    .help = "the byte or count the fault puts in",
                    .min = 0,
                    .max = 65535,
                    .defaultValue = "0"}}},
    {.name = "bus-fault",
     .summary = "arm a fault on the reader's USB port",
     .form = ArgumentForm::ScalarOrMap,
     .arguments = {{.name = "kind",
                    .kind = FieldKind::Choice,
                    .help = "refuse: refused at once; fail: completed with an error; "
                            "never-complete-out: OUT transfers stay queued; short-in: IN moves "
                            "length bytes; delay: served after delay-ms; stall: the endpoint "
                            "stalls",
                    .choices = {"refuse", "fail", "never-complete-out", "short-in", "delay",
                                "stall"},
                    .required = true},
                   {.name = "direction",
                    .kind = FieldKind::Choice,
                    .help = "which transfers it matches",
                    .choices = {"any", "in", "out"},
                    .defaultValue = "any"},
                   {.name = "length",
                    .kind = FieldKind::Integer,
                    .help = "short-in: the bytes moved",
                    .min = 0,
                    .max = 65535,
                    .defaultValue = "0"},
                   {.name = "delay-ms",
                    .kind = FieldKind::Integer,
                    .help = "delay: milliseconds",
                    .min = 0,
                    .max = 86400000,
                    .defaultValue = "0"},
                   {.name = "count",
                    .kind = FieldKind::Integer,
                    .help = "how many transfers it hits",
                    .min = 1,
                    .max = 1000000,
                    .defaultValue = "1"},
                   {.name = "skip",
                    .kind = FieldKind::Integer,
                    .help = "matching transfers let through first",
                    .min = 0,
                    .max = 1000000,
                    .defaultValue = "0"},
                   {.name = "status",
                    .kind = FieldKind::Status,
                    .help = "refuse, fail: the status",
                    .defaultValue = "STATUS_UNSUCCESSFUL"}}},
    {.name = "pool-fault",
     .summary = "fail a pool allocation from now",
     .form = ArgumentForm::ScalarOrMap,
     .arguments = {{.name = "nth",
                    .kind = FieldKind::Integer,
                    .help = "which allocation, from 1",
                    .min = 1,
                    .max = 1000000,
                    .defaultValue = "1"}}},
    {.name = "control",
     .summary = "any device-control request",
     .form = ArgumentForm::Map,
     .arguments = {{.name = "code",
                    .kind = FieldKind::Integer,
                    .help = "the control code (0x00310004 ...)",
                    .min = 0,
                    .max = 0xFFFFFFFF,
                    .required = true},
                   {.name = "input",
                    .kind = FieldKind::Hex,
                    .help = "the input buffer",
                    .emptyAllowed = true},
                   {.name = "output",
                    .kind = FieldKind::Integer,
                    .help = "the output buffer's length",
                    .min = 0,
                    .max = 65536,
                    .defaultValue = "0"}},
     .expectations =
         {kExpectStatus,
          {.name = "data", .kind = FieldKind::Hex, .help = "the output", .emptyAllowed = true}}},
};

// These are the keys ParseReader looks up. It does not read the default values given here: an
// absent key leaves the member as ReaderSetup initialises it, so a default changed in this table
// has to be changed there too.
const std::vector<Field>& ReaderFields() {
    // A function-local static is built once, on the first call, so DescriptorVariantNames() runs
    // at that moment and later calls share the same vector.
    static const std::vector<Field> kFields = {
        {.name = "card",
         .kind = FieldKind::Card,
         .help = "the card in the slot",
         .defaultValue = "iso"},
        {.name = "descriptors",
         .kind = FieldKind::Choice,
         .help = "the reader's USB descriptor set",
         .choices = DescriptorVariantNames(),
         .defaultValue = "reader"},
        {.name = "reply-delay-ms",
         .kind = FieldKind::Integer,
         .help = "the reader's own time before each answer",
         .min = 0,
         .max = 60000,
         .defaultValue = "0"},
        {.name = "retries",
         .kind = FieldKind::Integer,
         .help = "an ISO card's PIN retry counter",
         .min = 1,
         .max = 15,
         .defaultValue = "3"},
    };
    return kFields;
}

// The fields of a step besides its action.
const std::vector<Field>& StepFields() {
    // The row for expect lets ParseStep recognise the key, but the value is not checked through
    // it, since the valid keys depend on the action. The reader's range of 0 to 7 is a first
    // limit; ParseScenario afterwards compares the index with the number of readers the scenario
    // really has.
    static const std::vector<Field> kFields = {
        {.name = "reader",
         .kind = FieldKind::Integer,
         .help = "the reader it acts on, from 0",
         .min = 0,
         .max = 7,
         .defaultValue = "0"},
        {.name = "description",
         .kind = FieldKind::Text,
         .help = "what the step is for, printed before it runs"},
        {.name = "expect",
         .kind = FieldKind::Map,
         .help = "a map of what the step must give; the keys each action observes are listed "
                 "with it"},
    };
    return kFields;
}

// ParseScenario rejects a top-level key that is not in this list. A new field therefore needs a
// row here as well as code there that stores its value.
const std::vector<Field>& ScenarioFields() {
    // The readers row carries a copy of the reader fields, so the entries of that list are
    // described along with it. The steps row has no such fields because a step's keys include the
    // action names, which ParseStep resolves.
    static const std::vector<Field> kFields = {
        {.name = "description", .kind = FieldKind::Text, .help = "what the scenario shows"},
        {.name = "start",
         .kind = FieldKind::Choice,
         .help = "auto: load the driver and start every reader first; manual: steps do it",
         .choices = {"auto", "manual"},
         .defaultValue = "auto"},
        {.name = "readers",
         .kind = FieldKind::MapList,
         .help = "the readers plugged, in order (default: one with the ISO card)",
         .fields = ReaderFields()},
        {.name = "steps",
         .kind = FieldKind::MapList,
         .help = "the steps, in order: each a map of one action and its argument, and the step "
                 "fields"},
    };
    return kFields;
}

// Matches the exact name and returns a pointer into kActions, or null for an unknown name. The
// table is constant, so the pointer stays valid for as long as the table exists and callers don't
// own it.
const ActionInfo* FindAction(const std::string& name) {
    for (const ActionInfo& a : kActions) {
        if (name == a.name) return &a;
    }
    return nullptr;
}

// Joins the names in table order for error messages, so a mistyped action is answered with the
// full choice.
std::string ActionNames() {
    std::string names;
    for (const ActionInfo& a : kActions)
        names += fmt::format("{}{}", names.empty() ? "" : ", ", a.name);
    return names;
}

std::vector<std::string> FieldNames(const std::vector<Field>& fields) {
    std::vector<std::string> names;
    for (const Field& f : fields) names.emplace_back(f.name);
    return names;
}

// The separator goes in front of each name but the first, so {"code", "input"} gives "code, input"
// and an empty list gives an empty text.
std::string Listed(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
}

// Checks a step's argument against its action's table row. A missing argument has no place of
// its own; `step` (the step's LINE:COLUMN) is given instead.
std::optional<std::string> CheckArgument(const ActionInfo& action, const YAML::Node& argument,
                                         const std::string& step) {
    const std::string context = action.name;
    // A key written without a value, such as "atr:", gives a null node. It counts as no argument,
    // just like a node that was never set.
    const bool given = argument && !argument.IsNull();
    switch (action.form) {
        case ArgumentForm::None:
            if (!given) return std::nullopt;
            return fmt::format("{}: {} takes no argument", Where(argument), context);
        case ArgumentForm::Scalar: {
            // The row's first argument is the whole argument in this form, so a Scalar row with an
            // empty argument list would make front() undefined.
            const Field& field = action.arguments.front();
            if (!given) {
                // An optional argument may stay out: "atr:" passes here, and Argument later
                // supplies "cold" from the table.
                if (!field.required) return std::nullopt;
                return fmt::format("{}: {} needs its {} ({})", step, context, field.name,
                                   FieldTakes(field));
            }
            return CheckValue(argument, field, context);
        }
        case ArgumentForm::Map:
        case ArgumentForm::ScalarOrMap: {
            // The two map forms differ in one point: ScalarOrMap also accepts its first argument
            // on its own, without a key.
            const bool bare = action.form == ArgumentForm::ScalarOrMap;
            if (!given) {
                // With no argument at all there is no map to check, so the required fields are
                // looked for here and the first one is named. "control:" fails on code, while
                // "wait-removal:" passes because its single field has a default.
                for (const Field& f : action.arguments) {
                    if (f.required) {
                        return fmt::format("{}: {} needs {}", step, context, f.name);
                    }
                }
                return std::nullopt;
            }
            // "pool-fault: 2" is checked as if it were written {nth: 2}. The remaining arguments
            // then take their defaults.
            if (bare && argument.IsScalar()) {
                return CheckValue(argument, action.arguments.front(), context);
            }
            // A list ends up here in both forms, and so does a bare scalar given to a Map action.
            // The message offers the bare form only where the action has one.
            if (!argument.IsMap()) {
                return fmt::format(
                    "{}: {} takes {}a map of {}", Where(argument), context,
                    bare ? fmt::format("its {}, or ", action.arguments.front().name) : "",
                    Listed(FieldNames(action.arguments)));
            }
            return CheckMap(argument, action.arguments, context);
        }
    }
    // Each case above returns, so this is reached only if form holds a value outside them.
    return std::nullopt;
}

// Strings are taken as they are because dump() would put JSON quotes around them, and T=0 would
// then differ from the scenario's T=0. Other values use their JSON text, so the number 3 becomes
// "3".
std::string ObservedText(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

// These are the expectation keys that kActions declares as Hex. A new Hex expectation needs its
// key added here, or CheckExpectation compares it as plain text and a difference in spacing makes
// it fail.
bool IsHexKey(const std::string& key) {
    return key == "atr" || key == "sw" || key == "response" || key == "data";
}

// Brings hex text to one spelling by parsing and formatting it again, so that two notations of the
// same bytes compare equal.
std::string NormalHex(const std::string& text) {
    // Empty text, or text made only of separators, stands for no bytes. It is settled before
    // ParseHex is asked, so the result does not depend on how that treats blank input.
    if (text.find_first_not_of(" :\t") == std::string::npos) return "";
    auto bytes = ParseHex(text);
    // Text that does not parse is returned unchanged, which turns the comparison into an exact one
    // instead of making two unreadable values equal.
    return bytes ? FormatHex(*bytes) : text;
}

}  // namespace

const std::vector<ActionInfo>& Actions() {
    return kActions;
}

// Accepts a card either described in place as a map or named by a scalar. On failure it returns
// nothing and leaves the message in *error; directory is the base for relative card files and may
// be empty.
std::optional<CardChoice> ParseScenarioCard(const YAML::Node& node, const std::string& directory,
                                            std::string* error) {
    if (node.IsMap()) {
        auto description = ParseCardDescription(node, error);
        if (!description) return std::nullopt;
        CardChoice choice;
        choice.kind = CardChoice::Kind::Data;
        // The description is held through a shared pointer to const, so copies of the choice refer
        // to one description that none of them can change.
        choice.data = std::make_shared<const sim::CardDescription>(std::move(*description));
        return choice;
    }
    std::string text = node.IsScalar() ? node.Scalar() : std::string();
    // Only names ending in .yaml or .yml are treated as files. With directory "demo",
    // "cards/a.yaml" becomes "demo/cards/a.yaml", so a scenario finds its cards wherever the
    // program is started. A path beginning with "/" is left alone, as is a card word such as iso.
    if ((text.ends_with(".yaml") || text.ends_with(".yml")) && !text.starts_with("/") &&
        !directory.empty()) {
        text = directory + "/" + text;
    }
    auto choice = ParseCardChoice(text, error);
    // ParseCardChoice sees plain text and knows no position, so the node's place is put in front
    // of its message here.
    if (!choice) *error = Where(node) + ": " + *error;
    return choice;
}

namespace {

// Relies on ParseScenario having checked the node against ReaderFields first; it converts the
// values without testing their ranges itself. A conversion that still fails throws a YAML
// exception, which ParseScenario catches.
std::optional<ReaderSetup> ParseReader(const YAML::Node& node, const std::string& directory,
                                       std::string* error) {
    ReaderSetup choice;
    if (const YAML::Node card = node["card"]) {
        auto parsed = ParseScenarioCard(card, directory, error);
        if (!parsed) return std::nullopt;
        choice.card = *parsed;
    }
    if (const YAML::Node d = node["descriptors"]) choice.descriptors = d.Scalar();
    if (const YAML::Node delay = node["reply-delay-ms"]) {
        choice.config.replyDelayMs = delay.as<int64_t>();
    }
    // Must come after the card is parsed: that assignment replaces the whole CardChoice and would
    // wipe out a retry count set earlier. The place of the two keys in the YAML does not matter.
    if (const YAML::Node retries = node["retries"]) choice.card.retries = retries.as<uint8_t>();
    return choice;
}

// One step: exactly one action, its argument and expectations checked against the table.
std::optional<ScenarioStep> ParseStep(const YAML::Node& s, const std::string& directory,
                                      std::string* error) {
    if (!s.IsMap()) {
        *error = Where(s) + ": a step is a map: ACTION: ARGUMENT, then reader, description, expect";
        return std::nullopt;
    }
    ScenarioStep step;
    // YAML marks count lines from 0 and messages count from 1. The line is kept because the check
    // of the reader index happens after the step's node is gone.
    step.line = s.Mark().line + 1;
    for (const auto& field : s) {
        // A key that is not a scalar becomes an empty name, which matches no field or action and
        // so falls to the unknown-key message below.
        const std::string f = field.first.IsScalar() ? field.first.Scalar() : "";
        // Step fields are tried before actions, so an action named like a step field could never
        // be chosen.
        if (const Field* known = FindField(StepFields(), f)) {
            if (f == "expect") {
                // The keys of a map may come in any order, so the action may not be known yet. The
                // node is kept as written and checked after the loop.
                step.expect = field.second;
                continue;
            }
            if (auto invalid = CheckValue(field.second, *known, "the step")) {
                *error = *invalid;
                return std::nullopt;
            }
            if (f == "reader") step.reader = field.second.as<size_t>();
            if (f == "description") step.description = field.second.Scalar();
        } else if (FindAction(f) != nullptr) {
            // A second action key is refused rather than replacing the first, so a step such as
            // {atr: cold, send: 00A4} cannot silently lose one of its actions.
            if (!step.action.empty()) {
                *error = fmt::format("{}: a step names one action; this one names {} and {}",
                                     Where(field.first), step.action, f);
                return std::nullopt;
            }
            step.action = f;
            // Stored unchecked for now. CheckArgument looks at it once the loop has shown that the
            // step has exactly one action.
            step.argument = field.second;
        } else {
            *error = fmt::format(
                "{}: unknown action or step field \"{}\" (actions: {}; step "
                "fields: reader, description, expect)",
                Where(field.first), f, ActionNames());
            return std::nullopt;
        }
    }
    if (step.action.empty()) {
        *error = fmt::format("{}: the step names no action (one of {})", Where(s), ActionNames());
        return std::nullopt;
    }
    // The dereference relies on step.action having been set only from a name that FindAction
    // accepted a moment ago.
    const ActionInfo& info = *FindAction(step.action);
    if (auto invalid = CheckArgument(info, step.argument, Where(s))) {
        *error = *invalid;
        return std::nullopt;
    }
    // An "expect:" with nothing under it counts as no expectation, even for an action that
    // observes nothing.
    if (step.expect && !step.expect.IsNull()) {
        // Without this test an expectation on an action such as remove-card would be set against
        // an empty table. The message says plainly that the action has nothing to compare.
        if (info.expectations.empty()) {
            *error =
                fmt::format("{}: {} observes nothing to expect", Where(step.expect), step.action);
            return std::nullopt;
        }
        if (auto invalid =
                CheckMap(step.expect, info.expectations, fmt::format("{} expect", step.action))) {
            *error = *invalid;
            return std::nullopt;
        }
    }
    // These two actions take a card, which is resolved now, while the scenario's directory is
    // known, and so that a card that cannot be parsed is reported before a step runs. An action
    // added with a Card argument has to be listed here to get step.card filled.
    if (step.action == "insert-card" || step.action == "wait-insertion") {
        // Going through Argument means that a step without a card still yields a node, the table's
        // "iso".
        const YAML::Node card = Argument(step, "card");
        auto parsed = ParseScenarioCard(card, directory, error);
        if (!parsed) return std::nullopt;
        step.card = std::move(*parsed);
    }
    return step;
}

}  // namespace

// Looks for the value in three places: the key in a map argument, the bare scalar if the key is
// the action's first argument, then the table's default. For "verify-pin: 1234", keys gives 1234
// and timeout gives 10. An unknown action or key, or a field with neither value nor default, gives
// a null node, so callers must test for that before converting.
YAML::Node Argument(const ScenarioStep& step, const char* key) {
    const ActionInfo* info = FindAction(step.action);
    if (info == nullptr) return YAML::Node();
    const Field* field = FindField(info->arguments, key);
    if (field == nullptr) return YAML::Node();
    const YAML::Node& argument = step.argument;
    // FindField returned a pointer into this same vector, so comparing addresses tells whether the
    // key is the first argument.
    const bool first = field == &info->arguments.front();
    if (argument && argument.IsMap() && info->form != ArgumentForm::Scalar) {
        for (const auto& entry : argument) {
            // A key present with a null value is passed over, so "{nth: }" ends with the default
            // just as a missing key does.
            if (entry.first.Scalar() == key && !entry.second.IsNull()) return entry.second;
        }
    } else if (argument && argument.IsScalar() && first) {
        return argument;
    }
    // The default is kept as text and loaded as YAML, so callers convert it in the same way as a
    // value the scenario wrote.
    if (field->defaultValue != nullptr) return YAML::Load(field->defaultValue);
    return YAML::Node();
}

// Works on text alone; name is stored in the result and directory is passed on for card files.
// Messages start with LINE:COLUMN and carry no file name, which LoadScenario adds.
std::optional<Scenario> ParseScenario(const std::string& text, const std::string& name,
                                      std::string* error, const std::string& directory) {
    Scenario scenario;
    scenario.name = name;
    YAML::Node root;
    try {
        // Syntax errors have their own handler because there is no root to inspect after one. The
        // exception's mark counts from 0, hence the added 1 for line and column.
        root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        *error = fmt::format("{}:{}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
        return std::nullopt;
    }
    // Empty text loads as a null node, so an empty scenario is refused here.
    if (!root.IsMap()) {
        *error = "1:1: a scenario is a map of description, start, readers and steps";
        return std::nullopt;
    }
    // Covers the conversions done while readers and steps are built: as<>() throws on a value it
    // cannot convert, and the handler turns that into an ordinary error with its position.
    try {
        // Everything but the steps is checked by its table; the steps one by one below.
        for (const auto& entry : root) {
            const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : "";
            const Field* field = FindField(ScenarioFields(), key);
            if (field == nullptr) {
                *error = fmt::format(
                    "{}: unknown scenario field \"{}\" (known: description, "
                    "start, readers, steps)",
                    Where(entry.first), key);
                return std::nullopt;
            }
            // The name has been recognised, which is all the table can settle for steps. Their
            // list shape and content are checked further down.
            if (key == "steps") continue;
            if (auto invalid = CheckValue(entry.second, *field, "the scenario")) {
                *error = *invalid;
                return std::nullopt;
            }
        }
        if (const YAML::Node d = root["description"]) scenario.description = d.Scalar();
        // Without the key, autoStart keeps the value Scenario gives it. The table allows auto and
        // manual, so a value other than auto means manual.
        if (const YAML::Node start = root["start"]) scenario.autoStart = start.Scalar() == "auto";
        if (const YAML::Node readers = root["readers"]) {
            for (const auto& r : readers) {
                auto choice = ParseReader(r, directory, error);
                if (!choice) return std::nullopt;
                scenario.readers.push_back(std::move(*choice));
            }
        }
        if (const YAML::Node steps = root["steps"]) {
            // The table check was skipped for this key, so its shape is tested here; otherwise a
            // map would be walked as key and value pairs and fail with a misleading message.
            if (!steps.IsSequence()) {
                *error = Where(steps) + ": steps is a list of steps";
                return std::nullopt;
            }
            for (const auto& s : steps) {
                auto step = ParseStep(s, directory, error);
                if (!step) return std::nullopt;
                scenario.steps.push_back(std::move(*step));
            }
        }
    } catch (const YAML::Exception& e) {
        *error = fmt::format("{}:{}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
        return std::nullopt;
    }
    // Covers a missing readers key and an empty list alike. It has to come before the index check,
    // because steps use reader 0 by default and would otherwise be refused in a scenario that
    // declares no readers.
    if (scenario.readers.empty()) scenario.readers.emplace_back();
    for (const ScenarioStep& step : scenario.steps) {
        // Indexes start at 0, so with two readers 0 and 1 pass and 2 fails. Only the line was kept
        // for a step, so the message gives column 1.
        if (step.reader >= scenario.readers.size()) {
            *error = fmt::format("{}:1: there is no reader {} ({} declared)", step.line,
                                 step.reader, scenario.readers.size());
            return std::nullopt;
        }
    }
    return scenario;
}

std::optional<Scenario> LoadScenario(const std::string& path, std::string* error) {
    std::ifstream in(path);
    // Reported with the path alone, since there is no position in a file that did not open.
    if (!in) {
        *error = fmt::format("cannot open {}", path);
        return std::nullopt;
    }
    std::stringstream text;
    // Reads the whole file at once. An empty file leaves the text empty, which ParseScenario then
    // refuses because it is not a map.
    text << in.rdbuf();
    std::string name = path;
    if (const size_t slash = name.find_last_of('/'); slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    const size_t slash = path.find_last_of('/');
    // For "demo/a.yaml" the name is "a.yaml" and the directory "demo". A bare "a.yaml" has the
    // directory ".", so its cards are looked up as "./card.yaml".
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
    auto scenario = ParseScenario(text.str(), name, error, directory);
    // ParseScenario's "4:3: message" becomes "demo/a.yaml:4:3: message", the usual form that
    // editors can jump to.
    if (!scenario) *error = fmt::format("{}:{}", path, *error);
    return scenario;
}

// Gives the tables that the parser uses as JSON, so a reader of this output sees the same fields
// and actions that ParseScenario accepts.
nlohmann::json ActionTables() {
    auto fields = [](const std::vector<Field>& list) {
        // Starting from an explicit array makes an empty list come out as [], where a
        // default-constructed value would come out as null.
        nlohmann::json j = nlohmann::json::array();
        for (const Field& f : list) j.push_back(FieldJson(f));
        return j;
    };
    // Indexed by the numeric value of ArgumentForm, so the order must follow that enumeration. A
    // form added there needs its word here at the same place, or the lookup below reads the wrong
    // entry or runs past the end.
    static constexpr const char* kForms[] = {"none", "scalar", "map", "scalarOrMap"};
    nlohmann::json actions = nlohmann::json::array();
    for (const ActionInfo& a : kActions) {
        // Each inner pair begins with a string, which is what makes nlohmann::json build an object
        // from the braces and not an array of arrays.
        actions.push_back({{"name", a.name},
                           {"summary", a.summary},
                           {"form", kForms[static_cast<size_t>(a.form)]},
                           {"arguments", fields(a.arguments)},
                           {"expectations", fields(a.expectations)}});
    }
    return {{"scenarioFields", fields(ScenarioFields())},
            {"stepFields", fields(StepFields())},
            {"actions", actions},
            {"cardFields", fields(CardFields())}};
}

// Builds the help text from the same tables, one line per entry without line ends. Deeper
// indentation marks what belongs to the action above it.
std::vector<std::string> ActionListing() {
    std::vector<std::string> lines;
    lines.push_back("Scenario fields:");
    ListFields(ScenarioFields(), "  ", &lines);
    lines.push_back("Step fields, beside the action:");
    ListFields(StepFields(), "  ", &lines);
    lines.push_back("Actions (ACTION: ARGUMENT):");
    for (const ActionInfo& a : kActions) {
        lines.push_back(fmt::format("  {}: {}", a.name, a.summary));
        // The heading tells how the argument may be written; the fields themselves are listed
        // after the switch for each form alike.
        switch (a.form) {
            case ArgumentForm::None:
                lines.push_back("    argument: none");
                break;
            case ArgumentForm::Scalar:
                lines.push_back("    argument, written alone:");
                break;
            case ArgumentForm::Map:
                lines.push_back("    argument, a map of:");
                break;
            case ArgumentForm::ScalarOrMap:
                lines.push_back(fmt::format("    argument, its {} alone or a map of:",
                                            a.arguments.front().name));
                break;
        }
        ListFields(a.arguments, "      ", &lines);
        // The heading is left out for actions that observe nothing, in line with ParseStep, which
        // refuses an expect on them.
        if (!a.expectations.empty()) {
            lines.push_back("    expect:");
            ListFields(a.expectations, "      ", &lines);
        }
    }
    lines.push_back("Card maps and card files (FILE.yaml):");
    ListFields(CardFields(), "  ", &lines);
    return lines;
}

// Returns an empty string when the expectation holds and otherwise a message with the observed and
// the expected value. The kind of comparison follows from the key and from whether the expected
// node is a list.
std::string CheckExpectation(const std::string& key, const YAML::Node& expected,
                             const nlohmann::json& observed) {
    // A value that was never observed fails the expectation, so a step that ended before producing
    // its sw cannot pass by accident.
    if (!observed.contains(key)) return fmt::format("{} was not observed", key);
    const nlohmann::json& value = observed[key];
    if (key == "status") {
        const auto want = ParseStatus(expected.as<std::string>());
        const auto got = ParseStatus(value.get<std::string>());
        // Statuses are compared as parsed values and not as text. Both sides must parse: two
        // unreadable statuses count as different, even when their texts agree.
        if (want && got && *want == *got) return {};
        return fmt::format("status is {}, expected {}", value.get<std::string>(),
                           expected.as<std::string>());
    }
    if (expected.IsSequence()) {
        std::vector<std::string> want;
        for (const auto& e : expected) want.push_back(e.as<std::string>());
        std::vector<std::string> got;
        if (value.is_array()) {
            // The elements go through ObservedText so that strings lose their JSON quotes and can
            // equal the scenario's words.
            for (const auto& g : value) got.push_back(ObservedText(g));
        }
        // A feature list is expected to contain the features named; other lists must match.
        const bool holds =
            key == "features"
                ? std::all_of(want.begin(), want.end(),
                              [&](const std::string& w) {
                                  // Looks each wanted feature up on its own, so order and
                                  // additional features in the reader's list make no difference.
                                  // For other lists the order counts: [T=1, T=0] does not match an
                                  // observed [T=0, T=1].
                                  return std::find(got.begin(), got.end(), w) != got.end();
                              })
                : want == got;
        if (holds) return {};
        return fmt::format("{} is {}, expected {}", key, value.dump(), nlohmann::json(want).dump());
    }
    const std::string want = expected.as<std::string>();
    const std::string got = ObservedText(value);
    // Hex keys are compared in their normal spelling. Others must agree character for character,
    // so "t=1" does not match "T=1".
    if (IsHexKey(key) ? NormalHex(want) == NormalHex(got) : want == got) return {};
    // An empty observed value is printed as the word empty, since the message would otherwise show
    // a gap after "is".
    return fmt::format("{} is {}, expected {}", key, got.empty() ? "empty" : got, want);
}

}  // namespace brisvel

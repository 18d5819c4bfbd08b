#include "card_file.hpp"

#include <fmt/format.h>

#include "fields.hpp"
#include "hex.hpp"

namespace brisvel {

const std::vector<Field>& CardFields() {
    static const std::vector<Field> kFields = {
        {.name = "name",
         .kind = FieldKind::Text,
         .help = "what the card is called in messages",
         .defaultValue = "card"},
        {.name = "atr",
         .kind = FieldKind::Hex,
         .help = "the answer to reset, as the card sends it (a real card's, well-formed or not)",
         .required = true},
        {.name = "policy",
         .kind = FieldKind::Choice,
         .help = "the protocol the card runs after a reset when its ATR offers T=0 and T=1 "
                 "and names no specific mode (TA2), until the driver selects one",
         .choices = {"first-offered", "prefer-t0", "prefer-t1"},
         .defaultValue = "first-offered"},
        {.name = "pin",
         .kind = FieldKind::Map,
         .help = "a PIN that VERIFY (INS 20, P1 00, P2 the reference) checks: 90 00 for the "
                 "right block, 63 Cx with x tries left for another, 69 83 once blocked",
         .fields = {{.name = "block",
                     .kind = FieldKind::Hex,
                     .help = "the data VERIFY must carry, byte for byte: the PIN pad sends the "
                             "digits in ASCII padded with FF to 8 bytes (1234: 31 32 33 34 FF FF "
                             "FF FF)",
                     .required = true},
                    {.name = "reference",
                     .kind = FieldKind::Integer,
                     .help = "VERIFY's P2",
                     .min = 0,
                     .max = 255,
                     .defaultValue = "0x80"},
                    {.name = "retries",
                     .kind = FieldKind::Integer,
                     .help = "the retry counter's maximum, kept across resets",
                     .min = 1,
                     .max = 15,
                     .defaultValue = "3"}}},
        {.name = "unknown-sw",
         .kind = FieldKind::Hex,
         .help = "the status word for a command no answer matches (two bytes)",
         .defaultValue = "\"6D 00\""},
        {.name = "atr-start-clocks",
         .kind = FieldKind::Integer,
         .help = "card clock cycles from the reset to the first ATR byte (with the wire model)",
         .min = 400,
         .max = 40000,
         .defaultValue = "400"},
        {.name = "processing-us",
         .kind = FieldKind::Integer,
         .help = "microseconds between a command's last byte and the response (with the wire "
                 "model)",
         .min = 0,
         .max = 60000000,
         .defaultValue = "0"},
        {.name = "answers",
         .kind = FieldKind::MapList,
         .help = "the command table, first match wins; in T=0 response data is held for GET "
                 "RESPONSE (61 xx) and a wrong Le is answered 6C xx",
         .fields = {{.name = "command",
                     .kind = FieldKind::Text,
                     .help = "a pattern: hex bytes, ?? for a byte that matches anything, a final "
                             "* for any further bytes (\"00 A4 04 00 *\", \"00 B0 00 00 ??\")",
                     .required = true},
                    {.name = "response",
                     .kind = FieldKind::Hex,
                     .help = "the response: data, then SW1 SW2",
                     .required = true},
                    {.name = "needs-pin",
                     .kind = FieldKind::Boolean,
                     .help = "answered 69 82 until the PIN is verified",
                     .defaultValue = "false"}}},
    };
    return kFields;
}

std::optional<sim::CardDescription> ParseCardDescription(const YAML::Node& node,
                                                         std::string* error) {
    auto fail = [error](std::string message) -> std::optional<sim::CardDescription> {
        *error = std::move(message);
        return std::nullopt;
    };
    if (auto invalid = CheckMap(node, CardFields(), "the card")) return fail(*invalid);
    try {
        sim::CardBuilder builder(node["name"] ? node["name"].as<std::string>() : "card");
        for (const auto& entry : node) {
            const std::string key = entry.first.as<std::string>();
            const YAML::Node& value = entry.second;
            if (key == "name") {
                continue;
            } else if (key == "atr") {
                builder.Atr(value.as<std::string>());
            } else if (key == "policy") {
                const std::string policy = value.as<std::string>();
                if (policy == "first-offered") {
                    builder.Policy(sim::ProtocolPolicy::FirstOffered);
                } else if (policy == "prefer-t0") {
                    builder.Policy(sim::ProtocolPolicy::PreferT0);
                } else if (policy == "prefer-t1") {
                    builder.Policy(sim::ProtocolPolicy::PreferT1);
                } else {
                    return fail(Where(value) + fmt::format(": unknown policy \"{}\" "
                                                           "(first-offered, prefer-t0, prefer-t1)",
                                                           policy));
                }
            } else if (key == "pin") {
                if (!value.IsMap() || !value["block"]) {
                    return fail(Where(value) +
                                ": pin is a map with block (hex), reference, retries");
                }
                builder.Pin(value["block"].as<std::string>(),
                            value["reference"] ? value["reference"].as<uint8_t>() : uint8_t{0x80},
                            value["retries"] ? value["retries"].as<uint8_t>() : uint8_t{3});
            } else if (key == "unknown-sw") {
                auto sw = ParseHex(value.as<std::string>());
                if (!sw || sw->size() != 2) return fail(Where(value) + ": unknown-sw is two bytes");
                builder.UnknownSw(static_cast<uint16_t>((*sw)[0] << 8 | (*sw)[1]));
            } else if (key == "atr-start-clocks") {
                builder.AtrStartClocks(value.as<uint32_t>());
            } else if (key == "processing-us") {
                builder.ProcessingUs(value.as<int64_t>());
            } else if (key == "answers") {
                if (!value.IsSequence()) return fail(Where(value) + ": answers is a list");
                for (const auto& answer : value) {
                    if (!answer.IsMap() || !answer["command"] || !answer["response"]) {
                        return fail(Where(answer) + ": an answer has a command and a response");
                    }
                    const bool needsPin = answer["needs-pin"] && answer["needs-pin"].as<bool>();
                    builder.Answer(answer["command"].as<std::string>(),
                                   answer["response"].as<std::string>(),
                                   needsPin ? sim::CardBuilder::Access::AfterPin
                                            : sim::CardBuilder::Access::Always);
                }
            } else {
                return fail(Where(entry.first) + fmt::format(": unknown card field \"{}\"", key));
            }
            if (!builder.error().empty()) return fail(Where(value) + ": " + builder.error());
        }
        std::optional<sim::CardDescription> description = builder.Build();
        if (!description) return fail(Where(node) + ": " + builder.error());
        return description;
    } catch (const YAML::Exception& e) {
        return fail(fmt::format("{}:{}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
    }
}

std::optional<sim::CardDescription> LoadCardFile(const std::string& path, std::string* error) {
    YAML::Node root;
    try {
        root = YAML::LoadFile(path);
    } catch (const YAML::BadFile&) {
        *error = fmt::format("cannot open the card file {}", path);
        return std::nullopt;
    } catch (const YAML::Exception& e) {
        *error = fmt::format("{}:{}:{}: {}", path, e.mark.line + 1, e.mark.column + 1, e.msg);
        return std::nullopt;
    }
    auto description = ParseCardDescription(root, error);
    if (!description) *error = fmt::format("{}:{}", path, *error);
    return description;
}

}  // namespace brisvel

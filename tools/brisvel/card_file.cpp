#include "card_file.hpp"

#include <fmt/format.h>

#include "hex.hpp"

namespace brisvel {

namespace {

std::string Where(const YAML::Node& node) {
    return fmt::format("line {}", node.Mark().line + 1);
}

}  // namespace

std::optional<sim::CardDescription> ParseCardDescription(const YAML::Node& node,
                                                         std::string* error) {
    auto fail = [error](std::string message) -> std::optional<sim::CardDescription> {
        *error = std::move(message);
        return std::nullopt;
    };
    if (!node.IsMap()) return fail(Where(node) + ": a card is a map (atr, answers, pin ...)");
    try {
        sim::CardBuilder builder(node["name"] ? node["name"].as<std::string>() : "card");
        if (!node["atr"]) return fail(Where(node) + ": a card needs its atr");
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
        return fail(fmt::format("line {}: {}", e.mark.line + 1, e.msg));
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
        *error = fmt::format("{}: line {}: {}", path, e.mark.line + 1, e.msg);
        return std::nullopt;
    }
    auto description = ParseCardDescription(root, error);
    if (!description) *error = fmt::format("{}: {}", path, *error);
    return description;
}

}  // namespace brisvel

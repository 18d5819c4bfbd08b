// Cards defined by data, as scenario files and card files write them (YAML):
//
//   name: a bank card
//   atr: "3B 02 14 50"
//   policy: first-offered        # or prefer-t0, prefer-t1
//   pin: {block: "31 32 33 34 FF FF FF FF", reference: 0x80, retries: 3}
//   unknown-sw: "6D 00"
//   atr-start-clocks: 400
//   processing-us: 0
//   answers:
//     - {command: "00 A4 04 00 *", response: "90 00"}
//     - {command: "00 B0 00 00 ??", response: "01 02 90 00", needs-pin: true}
//
// A command pattern is hex bytes, "??" for a byte that matches anything and a final "*" for
// any further bytes; a response is hex bytes ending with SW1 SW2.
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>

#include "fields.hpp"
#include "sim/data_card.hpp"

namespace brisvel {

// The fields of a card map, with their kinds, limits and defaults: the check before a card is
// built, and the card files' documentation (`brisvel actions`).
const std::vector<Field>& CardFields();

std::optional<sim::CardDescription> ParseCardDescription(const YAML::Node& node,
                                                         std::string* error);
std::optional<sim::CardDescription> LoadCardFile(const std::string& path, std::string* error);

}  // namespace brisvel

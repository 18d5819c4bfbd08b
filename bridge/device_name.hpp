// The DEVICENAME of a reader.conf entry: which card the reader holds and where its control
// socket listens.
//
//   sim:iso            the simulated ISO 7816-4 card, PIN 1234
//   sim:iso:PIN        the same with another PIN (1 to 8 digits)
//   sim:echo           a card that echoes every command
//   sim:none           an empty slot
//   file:PATH          a card defined by a description file (see ParseCardFile)
//   vicc:PORT          a remote card: the reader listens on 127.0.0.1:PORT for a virtual card
//                      run by root or by the reader's own user (see remote_card.hpp)
//   vicc:PORT:any-user the same, from any local user: the administrator accepts that whoever
//                      connects first acts as the card (a warning goes to the log)
//
// followed, optionally, by "@SOCKET": the path of the reader's control socket. pcscd takes a
// name with ':' as it stands; a name without one must be an existing path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/data_card.hpp"

namespace bridge {

struct DeviceChoice {
    enum class Kind { Iso, Echo, None, File, Remote };
    Kind kind = Kind::Iso;
    std::string pin = "1234";   // Iso
    std::string path;           // File
    uint16_t port = 0;          // Remote
    bool anyUser = false;       // Remote: a card of any local user is accepted
    std::string controlSocket;  // empty: none
};

std::optional<DeviceChoice> ParseDeviceName(std::string_view name, std::string* error);

// The name as a log may show it: a simulated card's PIN (sim:iso:PIN) reads "sim:iso:<pin>".
std::string LoggableDeviceName(std::string_view name);

// A card description file, one statement a line ('#' starts a comment):
//   name TEXT                           (first, when present)
//   atr HEX
//   answer PATTERN => RESPONSE [pin] [delay-ms MS]
//                                       (CardBuilder::Answer's pattern and response; pin: only
//                                       once the PIN is verified; delay-ms: the card takes MS
//                                       milliseconds, 1 to 30000, before it answers)
//   pin BLOCK [REFERENCE [RETRIES]]     (hex block; reference and retries in hex and decimal)
//   unknown SW                          (4 hex digits)
std::optional<sim::CardDescription> ParseCardFile(std::string_view text, std::string* error);

}  // namespace bridge

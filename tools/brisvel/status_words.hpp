// What a status word SW1 SW2 means: ISO/IEC 7816-4's interindustry values for a card's
// answer, and PC/SC's values for the answer to a PIN verification on the reader's pad.
#pragma once

#include <cstdint>
#include <string>

namespace brisvel {

enum class SwContext {
    Card,      // the card's answer to a command APDU
    PinEntry,  // the answer to a PIN verification on the pad (the reader's values come first)
};

std::string StatusWordMeaning(uint8_t sw1, uint8_t sw2, SwContext context = SwContext::Card);

}  // namespace brisvel

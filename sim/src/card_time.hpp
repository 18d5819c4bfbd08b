// How long the card's side of the reader takes, by ISO 7816-3: characters at the card's
// elementary time unit (ETU = F / D clock cycles) for the reader's card clock. The ATR always
// comes at the initial rate (F 372, D 1); commands and responses at the rate the ATR sets
// (TA1, or TA2's implicit values), which the reader takes as soon as the ATR allows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/card.hpp"
#include "sim/clock.hpp"

namespace sim::cardtime {

// One elementary time unit, in nanoseconds.
int64_t EtuNs(uint32_t f, uint32_t d, uint32_t clockKHz);

// For each 6-byte chunk of an ATR of `length` bytes, the time from the reset at which its last
// byte has arrived: the card starts after `startClocks` cycles, and each character takes 12
// initial ETUs.
std::vector<emu::Ticks> AtrChunkTimes(size_t length, uint32_t startClocks, uint32_t clockKHz);

// One command and its response on the contacts, plus the card's processing time. T=0 sends
// the 5-byte header, a procedure byte and the command data, or a procedure byte before the
// response data, then SW1 SW2, each character 12 ETUs plus TC1's extra guard time; T=1 sends
// each way one block (3 prologue bytes, the APDU or the response, 1 check byte), each
// character 11 ETUs plus the extra guard time (N = 255 means none, in both protocols). A
// processing time is taken as 0 to an hour.
emu::Ticks ExchangeTicks(const Apdu& command, size_t responseLength, Protocol protocol,
                         const AtrParameters& parameters, uint32_t clockKHz, int64_t processingUs);

}  // namespace sim::cardtime

#include "card_time.hpp"

#include <algorithm>

#include "sim/packets.hpp"

namespace sim::cardtime {

namespace {

constexpr int64_t kNsPerTick = 100;
constexpr uint32_t kInitialF = 372;
constexpr uint32_t kInitialD = 1;
constexpr int64_t kT0CharacterEtus = 12;
constexpr int64_t kT1CharacterEtus = 11;
constexpr uint8_t kNoExtraGuard = 255;
constexpr size_t kT1BlockOverhead = 4;  // NAD, PCB, LEN, then LRC
constexpr size_t kT0HeaderBytes = 5;
// Longer processing times are taken as this one, so that no sum of times can overflow.
constexpr int64_t kProcessingUsMax = int64_t(3600) * 1'000'000;

emu::Ticks Ticks(int64_t ns) {
    return (ns + kNsPerTick - 1) / kNsPerTick;
}

}  // namespace

int64_t EtuNs(uint32_t f, uint32_t d, uint32_t clockKHz) {
    if (d == 0 || clockKHz == 0) return 0;
    return int64_t(f) * 1'000'000 / (int64_t(d) * clockKHz);
}

std::vector<emu::Ticks> AtrChunkTimes(size_t length, uint32_t startClocks, uint32_t clockKHz) {
    std::vector<emu::Ticks> times;
    if (clockKHz == 0) return std::vector<emu::Ticks>((length + 5) / 6, 0);
    const int64_t startNs = int64_t(startClocks) * 1'000'000 / clockKHz;
    const int64_t characterNs = kT0CharacterEtus * EtuNs(kInitialF, kInitialD, clockKHz);
    for (size_t end = 0; end < length;) {
        end = std::min(length, end + proto::CHUNK_DATA_MAX);
        times.push_back(Ticks(startNs + int64_t(end) * characterNs));
    }
    return times;
}

emu::Ticks ExchangeTicks(const Apdu& command, size_t responseLength, Protocol protocol,
                         const AtrParameters& parameters, uint32_t clockKHz, int64_t processingUs) {
    const int64_t etu = EtuNs(parameters.f, parameters.d, clockKHz);
    const int64_t guard = parameters.extraGuard == kNoExtraGuard ? 0 : parameters.extraGuard;
    size_t characters = 0;
    int64_t characterEtus = 0;
    const size_t commandLength = command.Bytes().size();
    if (protocol == Protocol::T0) {
        characterEtus = kT0CharacterEtus + guard;
        const size_t responseData = responseLength >= 2 ? responseLength - 2 : 0;
        characters = kT0HeaderBytes + (command.data.empty() ? 0 : 1 + command.data.size()) +
                     (responseData == 0 ? 0 : 1 + responseData) + 2;
    } else {
        characterEtus = kT1CharacterEtus + guard;
        characters = kT1BlockOverhead + commandLength + kT1BlockOverhead + responseLength;
    }
    const int64_t ns = int64_t(characters) * characterEtus * etu +
                       std::clamp<int64_t>(processingUs, 0, kProcessingUsMax) * 1000;
    return Ticks(ns);
}

}  // namespace sim::cardtime

// The answer to reset read by the rules of ISO/IEC 7816-3: convention, interface bytes with
// their meaning, the protocols offered, the transmission factors and the rate they give at the
// reader's card clock, the guard time, the information field size, the historical bytes and
// the check byte. A malformed ATR is read as far as it goes and its faults are listed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brisvel {

// The reader's card clock, in kHz; the rate of an ATR is given at this clock.
inline constexpr uint32_t kReaderClockKhz = 2000;

struct AtrInterfaceByte {
    std::string name;  // "TA1", "TD2", ...
    uint8_t value = 0;
    std::string meaning;
};

struct Atr {
    std::vector<uint8_t> bytes;
    enum class Convention { Direct, Inverse, Invalid };
    Convention convention = Convention::Invalid;
    std::vector<AtrInterfaceByte> interfaceBytes;
    // The protocols offered (T=0, T=1, T=15 ...), in the order the TDi bytes name them; T=0
    // alone when no TD1 names one.
    std::vector<int> protocols;
    // Clock rate conversion factor Fi and bit rate adjustment factor Di (TA1, or the defaults
    // 372 and 1); 0 where TA1 gives a value that ISO reserves.
    uint8_t fiIndex = 1;
    uint8_t diIndex = 1;
    uint32_t fi = 372;
    uint32_t di = 1;
    uint32_t fmaxKhz = 5000;         // the largest clock for Fi
    uint32_t rateBitsPerSecond = 0;  // at kReaderClockKhz; 0 when Fi or Di is reserved
    uint8_t extraGuardTime = 0;      // TC1, in etu
    // The IFSC the library uses for T=1, when the ATR offers T=1: the first TA for T=1 in a
    // group i >= 3 when it is 1 to 254, else 32; ISO/IEC 7816-3 reserves 00 and FF, and the
    // library then takes the default as for an ATR without that TA.
    std::optional<uint8_t> ifsc;
    std::optional<uint8_t> ifscReserved;  // that TA, when it holds a reserved value
    std::string ifscByte;                 // its name (TA3, ...), when the ATR has it
    std::vector<uint8_t> historical;
    bool tckExpected = false;  // a TDi names a protocol other than T=0
    std::optional<uint8_t> tck;
    bool tckValid = false;  // T0 to TCK exclusive-or to 0
    size_t expectedLength = 0;
    // What is wrong with it: an invalid TS, missing or extra bytes, a bad check byte,
    // reserved values.
    std::vector<std::string> problems;

    bool Valid() const { return problems.empty(); }
};

Atr ParseAtr(std::span<const uint8_t> bytes);

// The parsed ATR as text lines for a person, as the tool prints them.
std::vector<std::string> DescribeAtr(const Atr& atr);

}  // namespace brisvel

// A reference judge of answers to reset, written here from ISO 7816-3 and the smart-card
// library's documented refusals (a first byte other than 3B or 3F, Fi or Di values ISO does not
// assign, a wrong T=1 check byte, a card that offers neither T=0 nor T=1): the verdict on an
// ATR and, for an accepted one, what it says.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace real_atrs {

// Why the reference refuses an ATR, in the order it looks; Accepted when it does not.
enum class Verdict {
    Accepted,
    BadTs,           // neither direct (3B) nor inverse (3F) convention
    Truncated,       // ends before an interface or historical byte T0 and the TDi announce
    TckMissing,      // a protocol other than T=0 is named and no check byte follows
    TckWrong,        // T0 to TCK do not exclusive-or to zero
    BytesAfterEnd,   // bytes beyond the ATR's own length
    TooLong,         // more than 33 bytes
    Td1NamesT15,     // T=15 is invalid in TD1
    FiReserved,      // TA1's high nibble is 7, 8, E or F
    DiReserved,      // TA1's low nibble is 0 or A to F
    SpecificOther,   // TA2 asks for specific mode in a protocol other than T=0 and T=1
    NeitherT0NorT1,  // the TDi chain offers neither T=0 nor T=1
};
constexpr size_t kVerdicts = static_cast<size_t>(Verdict::NeitherT0NorT1) + 1;

inline const char* Name(Verdict v) {
    static constexpr std::array<const char*, kVerdicts> kNames = {
        "accepted",
        "bad TS",
        "truncated",
        "check byte missing",
        "check byte wrong",
        "bytes after the end",
        "longer than 33 bytes",
        "TD1 names T=15",
        "FI reserved",
        "DI reserved",
        "specific mode in another protocol",
        "neither T=0 nor T=1 offered"};
    return kNames[static_cast<size_t>(v)];
}

// ISO 7816-3 tables 7 and 8: F by FI and D by DI; 0 where the value is reserved.
constexpr std::array<uint32_t, 16> kF = {372, 372, 558, 744,  1116, 1488, 1860, 0,
                                         0,   512, 768, 1024, 1536, 2048, 0,    0};
constexpr std::array<uint32_t, 16> kD = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

struct Reference {
    Verdict verdict = Verdict::Accepted;
    size_t length = 0;  // BytesAfterEnd, TckWrong: where the ATR's own structure ends
    bool inverse = false;
    uint8_t fi = 1;  // TA1, or the defaults FI = 1, DI = 1
    uint8_t di = 1;
    uint8_t n = 0;                    // TC1
    std::optional<uint8_t> specific;  // the protocol TA2 names
    uint32_t offered = 0;             // bit t for each protocol T=t (not 15) a TDi names
    std::vector<uint8_t> historical;
    uint8_t ifsc = 32;  // the first TA for T=1 in a group i >= 3, when it is 1 to 254
};

inline Reference Judge(const std::vector<uint8_t>& atr) {
    Reference r;
    if (atr.empty() || (atr[0] != 0x3B && atr[0] != 0x3F)) return {.verdict = Verdict::BadTs};
    r.inverse = atr[0] == 0x3F;
    if (atr.size() < 2) return {.verdict = Verdict::Truncated};

    size_t pos = 2;
    uint8_t y = atr[1] >> 4;  // Y1, then the high nibble of each TDi
    uint8_t protocol = 0;     // the protocol TD(i-1) names, for group i
    bool tckDue = false;
    bool td1Names15 = false;
    bool ifscSeen = false;
    bool anyTd = false;
    for (int i = 1; y != 0; ++i) {
        std::array<std::optional<uint8_t>, 4> byte;  // TAi, TBi, TCi, TDi
        for (int k = 0; k < 4; ++k) {
            if ((y & (1 << k)) == 0) continue;
            if (pos >= atr.size()) return {.verdict = Verdict::Truncated};
            byte[k] = atr[pos++];
        }
        if (i == 1 && byte[0]) {
            r.fi = *byte[0] >> 4;
            r.di = *byte[0] & 0x0F;
        }
        if (i == 1 && byte[2]) r.n = *byte[2];
        if (i == 2 && byte[0]) r.specific = *byte[0] & 0x0F;
        if (i >= 3 && protocol == 1 && byte[0] && !ifscSeen) {
            ifscSeen = true;
            if (*byte[0] != 0x00 && *byte[0] != 0xFF) r.ifsc = *byte[0];
        }
        if (!byte[3]) break;
        anyTd = true;
        protocol = *byte[3] & 0x0F;
        if (i == 1 && protocol == 15) td1Names15 = true;
        if (protocol != 15) r.offered |= 1u << protocol;
        // Only an ATR that offers T=0 alone goes without a check byte.
        if (protocol != 0) tckDue = true;
        y = *byte[3] >> 4;
    }
    if (!anyTd) r.offered = 1u << 0;

    const size_t k = atr[1] & 0x0F;
    if (atr.size() - pos < k) return {.verdict = Verdict::Truncated};
    r.historical.assign(atr.begin() + static_cast<ptrdiff_t>(pos),
                        atr.begin() + static_cast<ptrdiff_t>(pos + k));
    pos += k;
    if (tckDue) {
        if (pos >= atr.size()) return {.verdict = Verdict::TckMissing};
        uint8_t x = 0;
        for (size_t j = 1; j <= pos; ++j) x ^= atr[j];
        if (x != 0) return {.verdict = Verdict::TckWrong, .length = pos + 1};
        ++pos;
    }
    if (pos != atr.size()) return {.verdict = Verdict::BytesAfterEnd, .length = pos};
    if (atr.size() > 33) return {.verdict = Verdict::TooLong};
    if (td1Names15) return {.verdict = Verdict::Td1NamesT15};
    if (kF[r.fi] == 0) return {.verdict = Verdict::FiReserved};
    if (kD[r.di] == 0) return {.verdict = Verdict::DiReserved};
    if (r.specific && *r.specific > 1) return {.verdict = Verdict::SpecificOther};
    if (!r.specific && (r.offered & 0x3u) == 0) return {.verdict = Verdict::NeitherT0NorT1};
    return r;
}

}  // namespace real_atrs

// SmartcardUpdateCardCapabilities on the answers to reset of thousands of real cards, each
// judged by a reference written here from ISO 7816-3 and the library's documented refusals
// (a first byte other than 3B or 3F, Fi or Di values ISO does not assign, a wrong T=1 check
// byte, a card that offers neither T=0 nor T=1).
#include <array>
#include <cstdio>
#include <optional>

#include "real_atrs.hpp"
#include "smclib_fixture.hpp"

namespace {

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

const char* Name(Verdict v) {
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
constexpr std::array<ULONG, 16> kF = {372, 372, 558, 744,  1116, 1488, 1860, 0,
                                      0,   512, 768, 1024, 1536, 2048, 0,    0};
constexpr std::array<ULONG, 16> kD = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

struct Reference {
    Verdict verdict = Verdict::Accepted;
    bool inverse = false;
    UCHAR fi = 1;  // TA1, or the defaults FI = 1, DI = 1
    UCHAR di = 1;
    UCHAR n = 0;                    // TC1
    std::optional<UCHAR> specific;  // the protocol TA2 names
    ULONG offered = 0;              // bit t for each protocol T=t (not 15) a TDi names
    Bytes historical;
    UCHAR ifsc = 32;  // the first TA for T=1 in a group i >= 3, when it is 1 to 254
};

Reference Judge(const Bytes& atr) {
    Reference r;
    if (atr.empty() || (atr[0] != 0x3B && atr[0] != 0x3F)) return {.verdict = Verdict::BadTs};
    r.inverse = atr[0] == 0x3F;
    if (atr.size() < 2) return {.verdict = Verdict::Truncated};

    size_t pos = 2;
    UCHAR y = atr[1] >> 4;  // Y1, then the high nibble of each TDi
    UCHAR protocol = 0;     // the protocol TD(i-1) names, for group i
    bool tckDue = false;
    bool td1Names15 = false;
    bool ifscSeen = false;
    bool anyTd = false;
    for (int i = 1; y != 0; ++i) {
        std::array<std::optional<UCHAR>, 4> byte;  // TAi, TBi, TCi, TDi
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
        UCHAR x = 0;
        for (size_t j = 1; j <= pos; ++j) x ^= atr[j];
        if (x != 0) return {.verdict = Verdict::TckWrong};
        ++pos;
    }
    if (pos != atr.size()) return {.verdict = Verdict::BytesAfterEnd};
    if (atr.size() > 33) return {.verdict = Verdict::TooLong};
    if (td1Names15) return {.verdict = Verdict::Td1NamesT15};
    if (kF[r.fi] == 0) return {.verdict = Verdict::FiReserved};
    if (kD[r.di] == 0) return {.verdict = Verdict::DiReserved};
    if (r.specific && *r.specific > 1) return {.verdict = Verdict::SpecificOther};
    if (!r.specific && (r.offered & 0x3u) == 0) return {.verdict = Verdict::NeitherT0NorT1};
    return r;
}

// What the records must say the card supports: in specific mode the protocol TA2 names and
// no other, else every protocol of T=0 and T=1 that the chain offers.
ULONG Supported(const Reference& r) {
    if (r.specific) return *r.specific == 0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
    ULONG s = 0;
    if (r.offered & (1u << 0)) s |= SCARD_PROTOCOL_T0;
    if (r.offered & (1u << 1)) s |= SCARD_PROTOCOL_T1;
    return s;
}

// The reference itself, on ATRs whose verdict follows from ISO 7816-3 by hand: a fault here
// would make the comparison below meaningless.
TEST(AtrReference, JudgesByIso7816_3) {
    struct Case {
        const char* name;
        Bytes atr;
        Verdict verdict;
    };
    const Case cases[] = {
        {.name = "T=0 only", .atr = {0x3B, 0x02, 0x14, 0x50}, .verdict = Verdict::Accepted},
        {.name = "T=1, TCK", .atr = {0x3B, 0x80, 0x01, 0x81}, .verdict = Verdict::Accepted},
        {.name = "T=0 and global bytes need a TCK",
         .atr = {0x3B, 0x80, 0x80, 0x1F, 0x03},
         .verdict = Verdict::TckMissing},
        {.name = "TCK wrong", .atr = {0x3B, 0x80, 0x01, 0x80}, .verdict = Verdict::TckWrong},
        {.name = "extra byte", .atr = {0x3B, 0x00, 0x90}, .verdict = Verdict::BytesAfterEnd},
        {.name = "TD1 T=15", .atr = {0x3B, 0x80, 0x0F, 0x8F}, .verdict = Verdict::Td1NamesT15},
        {.name = "FI 7", .atr = {0x3B, 0x10, 0x71}, .verdict = Verdict::FiReserved},
        {.name = "DI 0", .atr = {0x3B, 0x10, 0x10}, .verdict = Verdict::DiReserved},
        {.name = "TA2 T=14", .atr = {0x3B, 0x80, 0x10, 0x0E}, .verdict = Verdict::SpecificOther},
        {.name = "T=14 only", .atr = {0x3B, 0x80, 0x0E, 0x8E}, .verdict = Verdict::NeitherT0NorT1},
        {.name = "TS 3C", .atr = {0x3C, 0x00}, .verdict = Verdict::BadTs},
        {.name = "TB1 missing", .atr = {0x3B, 0x20}, .verdict = Verdict::Truncated},
    };
    for (const Case& c : cases) EXPECT_EQ(Name(Judge(c.atr).verdict), Name(c.verdict)) << c.name;
}

class RealAtrTest : public SmclibTest {
 protected:
    void SetUp() override {
        SmclibTest::SetUp();
        Initialize();
    }

    NTSTATUS Parse(const Bytes& atr) {
        SCARD_CARD_CAPABILITIES& card = Ext()->CardCapabilities;
        std::memset(card.ATR.Buffer, 0, sizeof(card.ATR.Buffer));
        std::memcpy(card.ATR.Buffer, atr.data(), std::min(atr.size(), sizeof(card.ATR.Buffer)));
        card.ATR.Length = static_cast<UCHAR>(atr.size());
        return SmartcardUpdateCardCapabilities(Ext());
    }
};

}  // namespace

// Every concrete ATR of the list: the library accepts exactly what the reference accepts, a
// refusal leaves the records as they were, and an acceptance fills them as the ATR says.
TEST_F(RealAtrTest, LibraryAgreesWithTheReferenceOnEveryRealAtr) {
    const std::optional<real_atrs::List> list = real_atrs::Read();
    ASSERT_TRUE(list.has_value()) << real_atrs::kListPath
                                  << " cannot be read: scripts/setup.sh installs it (pcsc-tools)";
    ASSERT_GE(list->concrete.size(), real_atrs::kMinimumConcrete)
        << "too few concrete ATRs in " << real_atrs::kListPath;

    std::array<size_t, kVerdicts> counts = {};
    std::array<std::string, kVerdicts> examples;
    size_t specific = 0;
    for (const Bytes& atr : list->concrete) {
        const std::string hex = real_atrs::Hex(atr);
        SCOPED_TRACE(hex);
        const Reference r = Judge(atr);
        if (counts[static_cast<size_t>(r.verdict)]++ == 0) {
            examples[static_cast<size_t>(r.verdict)] = hex;
        }
        SCARD_CARD_CAPABILITIES& card = Ext()->CardCapabilities;
        // What a refusal must leave alone, and what an acceptance must overwrite.
        SetState(SCARD_SWALLOWED);
        card.Protocol.Supported = 0x40;
        card.Protocol.Selected = 0x80;
        card.HistoricalChars.Length = 9;
        card.Fl = card.Dl = card.N = 0xEE;

        const NTSTATUS status = Parse(atr);
        if (r.verdict != Verdict::Accepted) {
            EXPECT_EQ(status, STATUS_UNRECOGNIZED_MEDIA)
                << "reference refuses: " << Name(r.verdict);
            EXPECT_EQ(State(), ULONG{SCARD_SWALLOWED});
            EXPECT_EQ(card.Protocol.Supported, 0x40u);
            EXPECT_EQ(card.HistoricalChars.Length, 9);
            continue;
        }
        EXPECT_EQ(status, STATUS_SUCCESS) << "reference accepts";
        if (status != STATUS_SUCCESS) continue;
        EXPECT_EQ(card.Protocol.Supported, Supported(r));
        if (r.specific) {
            ++specific;
            EXPECT_EQ(State(), ULONG{SCARD_SPECIFIC});
            EXPECT_EQ(card.Protocol.Selected, Supported(r));
        } else {
            EXPECT_EQ(State(), ULONG{SCARD_NEGOTIABLE});
            EXPECT_EQ(card.Protocol.Selected, 0x80u) << "negotiable mode selects nothing";
        }
        EXPECT_EQ(card.InversConvention != FALSE, r.inverse);
        EXPECT_EQ(card.Fl, r.fi);
        EXPECT_EQ(card.Dl, r.di);
        ASSERT_NE(card.ClockRateConversion, nullptr);
        ASSERT_NE(card.BitRateAdjustment, nullptr);
        EXPECT_EQ(card.ClockRateConversion[card.Fl].F, kF[r.fi]);
        EXPECT_EQ(card.BitRateAdjustment[card.Dl].DNumerator, kD[r.di]);
        EXPECT_EQ(card.BitRateAdjustment[card.Dl].DDivisor, 1u);
        EXPECT_EQ(card.N, r.n);
        EXPECT_EQ(Bytes(card.HistoricalChars.Buffer,
                        card.HistoricalChars.Buffer + card.HistoricalChars.Length),
                  r.historical);
        if (card.Protocol.Supported & SCARD_PROTOCOL_T1) {
            EXPECT_EQ(card.T1.IFSC, r.ifsc);
        }
    }

    std::printf("real ATRs: %zu entries, %zu patterns skipped, %zu concrete used\n", list->entries,
                list->patterns, list->concrete.size());
    for (size_t v = 0; v < kVerdicts; ++v) {
        std::printf("  %-36s %5zu  %s\n", Name(static_cast<Verdict>(v)), counts[v],
                    examples[v].c_str());
    }
    std::printf("  (accepted in specific mode: %zu)\n", specific);
    // Real cards are mostly well formed: a list that the reference mostly refuses means the
    // reference or the list is wrong.
    EXPECT_GT(counts[static_cast<size_t>(Verdict::Accepted)], list->concrete.size() * 3 / 4);
}

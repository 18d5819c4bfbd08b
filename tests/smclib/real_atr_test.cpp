// SmartcardUpdateCardCapabilities on the answers to reset of thousands of real cards, each
// judged by the reference of atr_reference.hpp.
#include <array>
#include <cstdio>
#include <optional>

#include "atr_reference.hpp"
#include "real_atrs.hpp"
#include "smclib_fixture.hpp"

namespace {

using real_atrs::Judge;
using real_atrs::kD;
using real_atrs::kF;
using real_atrs::kVerdicts;
using real_atrs::Name;
using real_atrs::Reference;
using real_atrs::Verdict;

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

// SmartcardUpdateCardCapabilities: a table of answers to reset and what the library makes of
// them.
#include <random>

#include "smclib_fixture.hpp"

namespace {

// The ATR with its check byte appended: the exclusive-or of T0 to the last byte.
Bytes WithTck(Bytes atr) {
    UCHAR check = 0;
    for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
    atr.push_back(check);
    return atr;
}

// TS, T0 announcing TD1 and 15 historical bytes, a chain of `tds` TDi bytes naming T=0 (no
// check byte due), then the historical bytes: 2 + tds + 15 bytes, well formed at any length.
Bytes LongAtrHistory() {
    Bytes history;
    for (UCHAR i = 0; i < 15; ++i) history.push_back(static_cast<UCHAR>('a' + i));
    return history;
}
Bytes LongAtr(int tds) {
    Bytes atr = {0x3B, 0x8F};
    for (int i = 1; i < tds; ++i) atr.push_back(0x80);
    atr.push_back(0x00);
    const Bytes history = LongAtrHistory();
    atr.insert(atr.end(), history.begin(), history.end());
    return atr;
}

constexpr NTSTATUS kRefused = STATUS_UNRECOGNIZED_MEDIA;

struct AtrCase {
    const char* name;
    Bytes atr;
    NTSTATUS status;
    ULONG supported = 0;
    ULONG state = 0;     // card state afterwards
    ULONG selected = 0;  // Protocol.Selected afterwards (0 unless specific mode)
    Bytes historical = {};
    bool inverse = false;
};

const AtrCase kAtrs[] = {
    // The shortest: no interface bytes, no historical bytes; T=0 implied.
    {"3B 00", {0x3B, 0x00}, STATUS_SUCCESS, SCARD_PROTOCOL_T0, SCARD_NEGOTIABLE},
    {"3B 02 14 50, two historical bytes",
     {0x3B, 0x02, 0x14, 0x50},
     STATUS_SUCCESS,
     SCARD_PROTOCOL_T0,
     SCARD_NEGOTIABLE,
     0,
     {0x14, 0x50}},
    {"TD1 names T=1, check byte 81",
     {0x3B, 0x80, 0x01, 0x81},
     STATUS_SUCCESS,
     SCARD_PROTOCOL_T1,
     SCARD_NEGOTIABLE},
    {"TD1 names T=1, check byte missing", {0x3B, 0x80, 0x01}, kRefused},
    {"TD1 = 00, T=0 only, no check byte",
     {0x3B, 0x80, 0x00},
     STATUS_SUCCESS,
     SCARD_PROTOCOL_T0,
     SCARD_NEGOTIABLE},
    {"T=0 only with a check byte it must not have", {0x3B, 0x80, 0x00, 0x80}, kRefused},
    {"T=0 and T=1", WithTck({0x3B, 0x80, 0x80, 0x01}), STATUS_SUCCESS,
     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_NEGOTIABLE},
    {"T=1 card with IFSC, waiting integers and historical bytes",
     WithTck({0x3B, 0xF5, 0x18, 0x00, 0x02, 0x81, 0x31, 0xFE, 0x45, 'H', 'e', 'l', 'l', 'o'}),
     STATUS_SUCCESS,
     SCARD_PROTOCOL_T1,
     SCARD_NEGOTIABLE,
     0,
     {'H', 'e', 'l', 'l', 'o'}},
    {"wrong check byte", {0x3B, 0x80, 0x01, 0x80}, kRefused},
    {"specific mode, T=1", WithTck({0x3B, 0x80, 0x11, 0x01}), STATUS_SUCCESS, SCARD_PROTOCOL_T1,
     SCARD_SPECIFIC, SCARD_PROTOCOL_T1},
    {"specific mode, T=0",
     {0x3B, 0x80, 0x10, 0x00},
     STATUS_SUCCESS,
     SCARD_PROTOCOL_T0,
     SCARD_SPECIFIC,
     SCARD_PROTOCOL_T0},
    {"specific mode in a protocol the library cannot serve", {0x3B, 0x80, 0x10, 0x0E}, kRefused},
    // T=15 names global interface bytes, never a protocol of TD1; with TA2 asking for specific
    // mode such an ATR would leave a selected protocol that the card does not support.
    {"TD1 names T=15, TA2 asks for specific mode", WithTck({0x3B, 0x80, 0x1F, 0x00}), kRefused},
    {"TD1 names T=15", WithTck({0x3B, 0x80, 0x0F}), kRefused},
    {"global bytes after TD2 = 1F", WithTck({0x3B, 0x80, 0x80, 0x1F, 0x03}), STATUS_SUCCESS,
     SCARD_PROTOCOL_T0, SCARD_NEGOTIABLE},
    // In specific mode the card runs the protocol TA2 names, whatever the TDi chain lists.
    {"specific mode T=1 while TD1 names T=14", WithTck({0x3B, 0x80, 0x1E, 0x01}), STATUS_SUCCESS,
     SCARD_PROTOCOL_T1, SCARD_SPECIFIC, SCARD_PROTOCOL_T1},
    {"specific mode T=0 while both are offered", WithTck({0x3B, 0x80, 0x90, 0x00, 0x01}),
     STATUS_SUCCESS, SCARD_PROTOCOL_T0, SCARD_SPECIFIC, SCARD_PROTOCOL_T0},
    {"inverse convention",
     {0x3F, 0x00},
     STATUS_SUCCESS,
     SCARD_PROTOCOL_T0,
     SCARD_NEGOTIABLE,
     0,
     {},
     true},
    {"wrong first byte", {0x3C, 0x00}, kRefused},
    {"inverse-convention TS not decoded", {0x03, 0x00}, kRefused},
    {"one byte only", {0x3B}, kRefused},
    {"interface byte missing", {0x3B, 0x10}, kRefused},
    {"historical bytes missing", {0x3B, 0x12, 0x11, 0x01}, kRefused},
    {"a byte after the end", {0x3B, 0x00, 0x00}, kRefused},
    {"FI reserved", {0x3B, 0x10, 0x71}, kRefused},
    {"DI reserved", {0x3B, 0x10, 0x1A}, kRefused},
    {"DI zero", {0x3B, 0x10, 0x10}, kRefused},
    {"only a protocol other than T=0 and T=1", WithTck({0x3B, 0x80, 0x0E}), kRefused},
    {"33 bytes, the longest ISO 7816-3 allows", LongAtr(16), STATUS_SUCCESS, SCARD_PROTOCOL_T0,
     SCARD_NEGOTIABLE, 0, LongAtrHistory()},
    {"34 bytes", LongAtr(17), kRefused},
};

class AtrTest : public SmclibTest {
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

TEST_F(AtrTest, TableOfAnswersToReset) {
    for (const AtrCase& c : kAtrs) {
        SCOPED_TRACE(c.name);
        SCARD_CARD_CAPABILITIES& card = Ext()->CardCapabilities;
        // What a refusal must leave alone.
        SetState(SCARD_SWALLOWED);
        card.Protocol.Supported = 0x40;
        card.Protocol.Selected = 0;
        card.HistoricalChars.Length = 9;

        EXPECT_EQ(Parse(c.atr), c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(State(), ULONG{SCARD_SWALLOWED});
            EXPECT_EQ(card.Protocol.Supported, 0x40u);
            EXPECT_EQ(card.HistoricalChars.Length, 9);
            // The refused ATR stays where the driver put it.
            EXPECT_EQ(card.ATR.Length, c.atr.size());
            continue;
        }
        EXPECT_EQ(card.Protocol.Supported, c.supported);
        EXPECT_EQ(State(), c.state);
        EXPECT_EQ(card.Protocol.Selected, c.selected);
        EXPECT_EQ(Bytes(card.HistoricalChars.Buffer,
                        card.HistoricalChars.Buffer + card.HistoricalChars.Length),
                  c.historical);
        EXPECT_EQ(card.InversConvention != FALSE, c.inverse);
    }
}

// The interface bytes reach the parameters, with ISO 7816-3's defaults where they are absent,
// and the times follow from the reader's 2000 kHz clock.
TEST_F(AtrTest, ParametersFromTheInterfaceBytes) {
    SCARD_CARD_CAPABILITIES& card = Ext()->CardCapabilities;
    ASSERT_EQ(Parse({0x3B, 0x00}), STATUS_SUCCESS);
    EXPECT_EQ(card.Fl, 1);
    EXPECT_EQ(card.Dl, 1);
    EXPECT_EQ(card.N, 0);
    EXPECT_EQ(card.etu, 186u);  // 372 / 2 MHz
    EXPECT_EQ(card.GT, 12u * 186);
    EXPECT_EQ(card.T0.WI, 10);
    EXPECT_EQ(card.T1.IFSC, 32);
    EXPECT_EQ(card.T1.CWI, 13);
    EXPECT_EQ(card.T1.BWI, 4);
    ASSERT_NE(card.ClockRateConversion, nullptr);
    EXPECT_EQ(card.ClockRateConversion[card.Fl].F, 372u);

    // TA1 = 18 (Fi 372, Di 12), TC1 = 02, TD1 = 81, TD2 = 31 (T=1), TA3 = FE, TB3 = 45.
    ASSERT_EQ(Parse(WithTck({0x3B, 0xD0, 0x18, 0x02, 0x81, 0x31, 0xFE, 0x45})), STATUS_SUCCESS);
    EXPECT_EQ(card.Fl, 1);
    EXPECT_EQ(card.Dl, 8);
    EXPECT_EQ(card.N, 2);
    EXPECT_EQ(card.etu, 15u);  // 372 / (12 * 2 MHz)
    EXPECT_EQ(card.T1.IFSC, 254);
    EXPECT_EQ(card.T1.BWI, 4);
    EXPECT_EQ(card.T1.CWI, 5);
    EXPECT_EQ(Ext()->T1.IFSC, 254);
    EXPECT_EQ(Ext()->T1.IFSD, 254);

    // TD2 = 81 and TD3 = 71 both name T=1; the first T=1 group holds TD3 only, so IFSC,
    // the waiting integers and the code come from group 4: TA4 = 80, TB4 = 23, TC4 = 01.
    ASSERT_EQ(Parse(WithTck({0x3B, 0x80, 0x81, 0x81, 0x71, 0x80, 0x23, 0x01})), STATUS_SUCCESS);
    EXPECT_EQ(card.T1.IFSC, 0x80);
    EXPECT_EQ(card.T1.BWI, 2);
    EXPECT_EQ(card.T1.CWI, 3);
    EXPECT_EQ(card.T1.EDC, 1);

    // TC2 = 20: the T=0 waiting integer.
    ASSERT_EQ(Parse({0x3B, 0x80, 0x40, 0x20}), STATUS_SUCCESS);
    EXPECT_EQ(card.T0.WI, 0x20);
}

// The parameters a protocol selection would propose: the card's own only when asked for the
// best and the reader runs at the rate they give.
TEST_F(AtrTest, ProtocolSelectionParameters) {
    struct Case {
        UCHAR type;
        UCHAR ta1;
        UCHAR fl;
        UCHAR dl;
        ULONG rate;
    };
    const Case cases[] = {
        {PTS_TYPE_DEFAULT, 0x13, 1, 1, 5376},
        {PTS_TYPE_OPTIMAL, 0x13, 1, 3, 21505},  // D = 4: a rate the reader lists
        {PTS_TYPE_OPTIMAL, 0x18, 1, 1, 5376},   // D = 12: a rate it does not
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "type " << int{c.type} << " TA1 " << std::hex << int{c.ta1});
        PTS_DATA& pts = Ext()->CardCapabilities.PtsData;
        pts.Type = c.type;
        ASSERT_EQ(Parse({0x3B, 0x10, c.ta1}), STATUS_SUCCESS);
        EXPECT_EQ(pts.Fl, c.fl);
        EXPECT_EQ(pts.Dl, c.dl);
        EXPECT_EQ(pts.DataRate, c.rate);
        EXPECT_EQ(pts.CLKFrequency, 2000u);
    }
}

// A warm reset in negotiable mode keeps the protocol selected before it; the driver decides
// what to make of it.
TEST_F(AtrTest, NegotiableModeKeepsTheSelectedProtocol) {
    Ext()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    ASSERT_EQ(Parse({0x3B, 0x80, 0x01, 0x81}), STATUS_SUCCESS);
    EXPECT_EQ(State(), ULONG{SCARD_NEGOTIABLE});
    EXPECT_EQ(Ext()->CardCapabilities.Protocol.Selected, ULONG{SCARD_PROTOCOL_T1});
}

// ----- generated answers to reset ------------------------------------------------------------

namespace {

// One well-formed ATR as ISO 7816-3 builds it, and what the library must make of it.
struct GeneratedAtr {
    Bytes bytes;
    ULONG supported = 0;  // Protocol.Supported expected
    bool specific = false;
    ULONG selected = 0;  // in specific mode
    Bytes historical;
    bool hasTck = false;
};

// TA1 values whose FI and DI ISO 7816-3 assigns.
const UCHAR kValidFi[] = {0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13};
const UCHAR kValidDi[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};

// With `anyProtocol`, every TD names any of the 16 protocol numbers and TA2 is any byte: the
// structure (interface, historical and check bytes) is whole, the protocols may make no sense.
GeneratedAtr Generate(std::mt19937& random, bool anyProtocol = false) {
    auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const size_t groups = 1 + pick(4);     // interface groups; each but the last ends with a TD
    const size_t k = pick(16);             // historical bytes
    std::vector<UCHAR> indicator(groups);  // TA TB TC TD presence: T0's, then each TD's
    std::vector<Bytes> group(groups);
    for (size_t i = 0; i < groups; ++i) {
        UCHAR y = static_cast<UCHAR>(pick(8));
        if (i + 1 < groups) y |= 0x8;
        indicator[i] = y;
        Bytes& bytes = group[i];
        if (y & 0x1) {
            bytes.push_back(i == 0 ? static_cast<UCHAR>(kValidFi[pick(std::size(kValidFi))] << 4 |
                                                        kValidDi[pick(std::size(kValidDi))])
                                   : static_cast<UCHAR>(pick(256)));
        }
        if (y & 0x2) bytes.push_back(static_cast<UCHAR>(pick(256)));
        if (y & 0x4) bytes.push_back(static_cast<UCHAR>(pick(256)));
        // The TD's protocol: TD1 names T=0, T=1 or T=14; a later TD may name T=15 as well.
        static const UCHAR kFirst[] = {0, 1, 14};
        static const UCHAR kLater[] = {0, 1, 14, 15};
        if (y & 0x8) {
            bytes.push_back(anyProtocol ? static_cast<UCHAR>(pick(16))
                            : i == 0    ? kFirst[pick(3)]
                                        : kLater[pick(4)]);
        }
    }
    // What the chain offers; a card must offer T=0 or T=1, so TD1 names T=0 where none does.
    auto offeredBy = [&] {
        ULONG offered = groups == 1 ? 1u : 0u;  // no TD1: T=0 implied
        for (size_t i = 0; i + 1 < groups; ++i) {
            const UCHAR t = group[i].back() & 0x0F;
            if (t != 15) offered |= 1u << t;
        }
        return offered;
    };
    if (!anyProtocol && (offeredBy() & 3u) == 0) group[0].back() = 0;
    const ULONG offered = offeredBy();
    bool tck = false;
    for (size_t i = 0; i + 1 < groups; ++i) {
        if ((group[i].back() & 0x0F) != 0) tck = true;
        group[i].back() = static_cast<UCHAR>(indicator[i + 1] << 4 | group[i].back());
    }

    GeneratedAtr g;
    // TA2, when present, asks for specific mode in T=0 or T=1, one the chain offers.
    g.specific = groups >= 2 && (indicator[1] & 0x1) != 0;
    if (g.specific) {
        const bool t1 = (offered & 2u) != 0 && ((offered & 1u) == 0 || pick(2) == 0);
        group[1][0] = anyProtocol ? static_cast<UCHAR>(pick(256))
                                  : static_cast<UCHAR>((t1 ? 1 : 0) | (pick(2) ? 0x10 : 0));
        g.selected = t1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
        g.supported = g.selected;
    } else {
        g.supported =
            ((offered & 1u) ? SCARD_PROTOCOL_T0 : 0u) | ((offered & 2u) ? SCARD_PROTOCOL_T1 : 0u);
    }
    g.bytes = {static_cast<UCHAR>(pick(4) == 0 ? 0x3F : 0x3B),
               static_cast<UCHAR>(indicator[0] << 4 | k)};
    for (const Bytes& bytes : group) g.bytes.insert(g.bytes.end(), bytes.begin(), bytes.end());
    for (size_t i = 0; i < k; ++i) g.historical.push_back(static_cast<UCHAR>(pick(256)));
    g.bytes.insert(g.bytes.end(), g.historical.begin(), g.historical.end());
    if (tck) g.bytes = WithTck(g.bytes);
    g.hasTck = tck;
    return g;
}

}  // namespace

// Thousands of well-formed ATRs, each accepted with records that agree with it, and each of its
// damaged forms (one byte short, one byte long, a wrong check byte) refused.
TEST_F(AtrTest, GeneratedWellFormedAtrsAndTheirDamagedForms) {
    std::mt19937 random(20261224);
    int generated = 0;
    while (generated < 3000) {
        const GeneratedAtr g = Generate(random);
        if (g.bytes.size() > MAXIMUM_ATR_LENGTH) continue;
        ++generated;
        SCOPED_TRACE(testing::PrintToString(g.bytes));
        SCARD_CARD_CAPABILITIES& card = Ext()->CardCapabilities;
        card.Protocol.Selected = 0;
        ASSERT_EQ(Parse(g.bytes), STATUS_SUCCESS);
        EXPECT_EQ(card.Protocol.Supported, g.supported);
        EXPECT_EQ(State(), g.specific ? ULONG{SCARD_SPECIFIC} : ULONG{SCARD_NEGOTIABLE});
        if (g.specific) {
            EXPECT_EQ(card.Protocol.Selected, g.selected);
        }
        EXPECT_EQ(Bytes(card.HistoricalChars.Buffer,
                        card.HistoricalChars.Buffer + card.HistoricalChars.Length),
                  g.historical);

        const Bytes shorter(g.bytes.begin(), g.bytes.end() - 1);
        EXPECT_EQ(Parse(shorter), kRefused) << "one byte short";
        Bytes longer = g.bytes;
        longer.push_back(0x00);
        if (longer.size() <= MAXIMUM_ATR_LENGTH) {
            EXPECT_EQ(Parse(longer), kRefused) << "one byte long";
        }
        if (g.hasTck) {
            Bytes wrongCheck = g.bytes;
            wrongCheck.back() ^= 0x01;
            EXPECT_EQ(Parse(wrongCheck), kRefused) << "wrong check byte";
        }
    }
}

// Whatever protocols an ATR names, one the library accepts leaves records a driver can rely
// on: some protocol supported, and in specific mode a selected protocol that is supported.
TEST_F(AtrTest, AnyAcceptedAtrLeavesConsistentRecords) {
    std::mt19937 random(7816);
    int accepted = 0;
    int specific = 0;
    for (int i = 0; i < 20000; ++i) {
        const GeneratedAtr g = Generate(random, /*anyProtocol=*/true);
        if (g.bytes.size() > MAXIMUM_ATR_LENGTH) continue;
        SCARD_CARD_CAPABILITIES& card = Ext()->CardCapabilities;
        card.Protocol.Selected = 0;
        SetState(SCARD_SWALLOWED);
        if (Parse(g.bytes) != STATUS_SUCCESS) continue;
        ++accepted;
        SCOPED_TRACE(testing::PrintToString(g.bytes));
        EXPECT_NE(card.Protocol.Supported & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 0u);
        if (State() == SCARD_SPECIFIC) {
            ++specific;
            EXPECT_NE(card.Protocol.Selected & card.Protocol.Supported, 0u);
        } else {
            EXPECT_EQ(State(), ULONG{SCARD_NEGOTIABLE});
        }
    }
    // Both modes were reached often enough to mean something.
    EXPECT_GT(accepted, 1000);
    EXPECT_GT(specific, 100);
}

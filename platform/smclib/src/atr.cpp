// SmartcardUpdateCardCapabilities: the answer to reset, parsed by ISO 7816-3, into the card's
// capabilities.
//
// An ATR is accepted when it starts with TS 0x3B (direct convention) or 0x3F (inverse
// convention), holds every interface byte that T0 and the TDi chain announce, the historical
// bytes that T0 counts and, when any TDi names a protocol other than T=0, a check byte TCK
// that makes the exclusive-or of T0 to TCK zero; when it has no byte beyond those; when FI and
// DI (TA1) are values ISO 7816-3 assigns; and when the card offers T=0 or T=1 (in specific
// mode: when TA2 names one of them, which is then the one protocol it supports); and when TD1
// names no protocol T=15, which ISO 7816-3 reserves for global bytes. Anything else is refused
// with STATUS_UNRECOGNIZED_MEDIA and leaves the extension as it was.
#include <cstdint>

#include "library.hpp"

namespace smc {
namespace {

// Indexed by FI: F and the highest clock frequency (Hz). F = 0 marks values ISO 7816-3
// reserves.
CLOCK_RATE_CONVERSION ClockRateConversion[16] = {
    {372, 4000000},   {372, 5000000},   {558, 6000000},   {744, 8000000},
    {1116, 12000000}, {1488, 16000000}, {1860, 20000000}, {0, 0},
    {0, 0},           {512, 5000000},   {768, 7500000},   {1024, 10000000},
    {1536, 15000000}, {2048, 20000000}, {0, 0},           {0, 0},
};

// Indexed by DI: D as a fraction. A zero divisor marks values ISO 7816-3 reserves.
BIT_RATE_ADJUSTMENT BitRateAdjustment[16] = {
    {0, 0},  {1, 1},  {2, 1}, {4, 1}, {8, 1}, {16, 1}, {32, 1}, {64, 1},
    {12, 1}, {20, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0},  {0, 0},  {0, 0},
};

constexpr UCHAR kDirectConvention = 0x3B;
constexpr UCHAR kInverseConvention = 0x3F;
constexpr UCHAR kProtocolT0 = 0;
constexpr UCHAR kProtocolT1 = 1;
constexpr UCHAR kGlobalQualifier = 15;

// Values a missing interface byte stands for.
constexpr UCHAR kDefaultFI = 1;
constexpr UCHAR kDefaultDI = 1;
constexpr UCHAR kDefaultWI = 10;
constexpr UCHAR kDefaultIFSC = 32;
constexpr UCHAR kDefaultCWI = 13;
constexpr UCHAR kDefaultBWI = 4;
constexpr UCHAR kDefaultIFSD = 32;

struct ParsedAtr {
    bool inverse = false;
    UCHAR fi = kDefaultFI;
    UCHAR di = kDefaultDI;
    UCHAR ii = 0;
    UCHAR p = 0;
    UCHAR n = 0;
    bool specific = false;       // TA2 present
    UCHAR specificProtocol = 0;  // protocol TA2 names
    ULONG offered = 0;           // bit t for each protocol T=t a TDi names
    UCHAR wi = kDefaultWI;
    UCHAR ifsc = kDefaultIFSC;
    UCHAR cwi = kDefaultCWI;
    UCHAR bwi = kDefaultBWI;
    UCHAR edc = 0;
    UCHAR historical[16] = {};
    UCHAR historicalLength = 0;
};

// Reads the ATR; false when it is refused.
bool ParseAtr(const UCHAR* atr, ULONG length, ParsedAtr& out) {
    if (length < 2 || length > MAXIMUM_ATR_LENGTH) return false;
    if (atr[0] == kInverseConvention) {
        out.inverse = true;
    } else if (atr[0] != kDirectConvention) {
        return false;
    }

    const UCHAR t0 = atr[1];
    ULONG pos = 2;
    UCHAR indicator = t0 >> 4;  // which of TAi..TDi follow
    UCHAR groupProtocol = 0;    // protocol the bytes of group i >= 3 belong to (TD(i-1))
    bool tdSeen = false;
    bool checkByteDue = false;
    bool t1TaSeen = false;
    bool t1TbSeen = false;
    bool t1TcSeen = false;
    for (ULONG group = 1;; ++group) {
        UCHAR bytes[4] = {};
        bool present[4] = {};
        for (int k = 0; k < 4; ++k) {
            if ((indicator & (1 << k)) == 0) continue;
            if (pos >= length) return false;
            bytes[k] = atr[pos++];
            present[k] = true;
        }
        const UCHAR ta = bytes[0], tb = bytes[1], tc = bytes[2], td = bytes[3];
        if (group == 1) {
            if (present[0]) {
                out.fi = ta >> 4;
                out.di = ta & 0x0F;
            }
            if (present[1]) {
                out.ii = (tb >> 5) & 0x03;
                out.p = tb & 0x1F;
            }
            if (present[2]) out.n = tc;
        } else if (group == 2) {
            if (present[0]) {
                out.specific = true;
                out.specificProtocol = ta & 0x0F;
            }
            if (present[2]) out.wi = tc;
        } else if (groupProtocol == kProtocolT1) {
            // IFSC is the first TA for T=1, the waiting integers the first TB, the code the
            // first TC: each may come in a later T=1 group than the others.
            if (present[0] && !t1TaSeen) {
                t1TaSeen = true;
                out.ifsc = ta;
            }
            if (present[1] && !t1TbSeen) {
                t1TbSeen = true;
                out.bwi = tb >> 4;
                out.cwi = tb & 0x0F;
            }
            if (present[2] && !t1TcSeen) {
                t1TcSeen = true;
                out.edc = tc & 0x01;
            }
        }
        if (!present[3]) break;
        tdSeen = true;
        groupProtocol = td & 0x0F;
        // ISO 7816-3 reserves T=15 for global interface bytes; TD1 cannot name it.
        if (group == 1 && groupProtocol == kGlobalQualifier) return false;
        if (groupProtocol != kGlobalQualifier) out.offered |= 1u << groupProtocol;
        if (groupProtocol != kProtocolT0) checkByteDue = true;
        indicator = td >> 4;
    }
    // Without TD1 the card offers T=0 alone.
    if (!tdSeen) out.offered = 1u << kProtocolT0;

    const ULONG historicalLength = t0 & 0x0F;
    if (length - pos < historicalLength) return false;
    RtlCopyMemory(out.historical, atr + pos, historicalLength);
    out.historicalLength = static_cast<UCHAR>(historicalLength);
    pos += historicalLength;

    if (checkByteDue) {
        if (pos >= length) return false;
        UCHAR check = 0;
        for (ULONG i = 1; i <= pos; ++i) check ^= atr[i];
        if (check != 0) return false;
        ++pos;
    }
    if (pos != length) return false;

    if (ClockRateConversion[out.fi].F == 0 || BitRateAdjustment[out.di].DDivisor == 0) {
        return false;
    }
    if (out.specific) {
        if (out.specificProtocol != kProtocolT0 && out.specificProtocol != kProtocolT1)
            return false;
    } else if ((out.offered & ((1u << kProtocolT0) | (1u << kProtocolT1))) == 0) {
        return false;
    }
    return true;
}

ULONG ProtocolBit(UCHAR protocol) {
    return protocol == kProtocolT0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
}

// Times are microseconds in 32 bits; the largest waiting integers with a slow clock exceed
// that, and saturate.
ULONG Saturate(uint64_t value) {
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(value);
}

// Microseconds of `units` elementary time units; 0 when the reader gave no clock.
ULONG Etus(uint64_t units, ULONG F, const BIT_RATE_ADJUSTMENT& D, ULONG clockKHz) {
    if (clockKHz == 0) return 0;
    return Saturate(units * F * D.DDivisor * 1000 / (uint64_t{D.DNumerator} * clockKHz));
}

// Data rate (bps) of the card clock with F and D.
ULONG DataRate(ULONG F, const BIT_RATE_ADJUSTMENT& D, ULONG clockKHz) {
    return static_cast<ULONG>(uint64_t{clockKHz} * 1000 * D.DNumerator /
                              (uint64_t{F} * D.DDivisor));
}

bool ReaderSupportsRate(const SCARD_READER_CAPABILITIES& reader, ULONG rate) {
    if (reader.DataRatesSupported.List != nullptr && reader.DataRatesSupported.Entries != 0) {
        for (UCHAR i = 0; i < reader.DataRatesSupported.Entries; ++i) {
            if (reader.DataRatesSupported.List[i] == rate) return true;
        }
        return false;
    }
    return reader.DataRate.Max == 0 || rate <= reader.DataRate.Max;
}

void Commit(PSMARTCARD_EXTENSION SmartcardExtension, const ParsedAtr& atr) {
    SCARD_CARD_CAPABILITIES& card = SmartcardExtension->CardCapabilities;
    const SCARD_READER_CAPABILITIES& reader = SmartcardExtension->ReaderCapabilities;
    const ULONG clock = reader.CLKFrequency.Default;
    const ULONG F = ClockRateConversion[atr.fi].F;
    const BIT_RATE_ADJUSTMENT& D = BitRateAdjustment[atr.di];

    card.InversConvention = atr.inverse ? TRUE : FALSE;
    RtlZeroMemory(card.HistoricalChars.Buffer, sizeof(card.HistoricalChars.Buffer));
    RtlCopyMemory(card.HistoricalChars.Buffer, atr.historical, atr.historicalLength);
    card.HistoricalChars.Length = atr.historicalLength;
    card.ClockRateConversion = ClockRateConversion;
    card.BitRateAdjustment = BitRateAdjustment;
    card.Fl = atr.fi;
    card.Dl = atr.di;
    card.II = atr.ii;
    card.P = atr.p;
    card.N = atr.n;
    card.etu = Etus(1, F, D, clock);
    // N = 255 asks for the minimum guard time: 12 etu.
    card.GT = Etus(atr.n == 255 ? 12 : 12 + uint64_t{atr.n}, F, D, clock);

    // In specific mode the card runs the protocol TA2 names and no other, whatever the TDi
    // chain lists; the records then always agree: the selected protocol is a supported one.
    card.Protocol.Supported = 0;
    if (atr.specific) {
        card.Protocol.Supported = ProtocolBit(atr.specificProtocol);
    } else {
        if (atr.offered & (1u << kProtocolT0)) card.Protocol.Supported |= SCARD_PROTOCOL_T0;
        if (atr.offered & (1u << kProtocolT1)) card.Protocol.Supported |= SCARD_PROTOCOL_T1;
    }

    card.T0.WI = atr.wi;
    card.T0.WT = clock == 0 ? 0 : Saturate(uint64_t{960} * atr.wi * F * 1000 / clock);
    card.T1.IFSC = (atr.ifsc == 0 || atr.ifsc == 0xFF) ? kDefaultIFSC : atr.ifsc;
    card.T1.CWI = atr.cwi;
    card.T1.BWI = atr.bwi;
    card.T1.EDC = atr.edc;
    card.T1.CWT = Etus(11 + (uint64_t{1} << atr.cwi), F, D, clock);
    card.T1.BWT = clock == 0 ? 0
                             : Saturate(uint64_t{Etus(11, F, D, clock)} +
                                        (uint64_t{1} << atr.bwi) * 960 * 372 * 1000 / clock);
    card.T1.BGT = Etus(22, F, D, clock);

    SmartcardExtension->T1.IFSC = card.T1.IFSC;
    SmartcardExtension->T1.IFSD = (reader.MaxIFSD == 0 || reader.MaxIFSD > 254)
                                      ? kDefaultIFSD
                                      : static_cast<UCHAR>(reader.MaxIFSD);

    // The parameters a protocol type selection would propose: the card's own when the caller
    // asks for the best ones and the reader can run at the rate they give, else the defaults.
    // A user-defined selection is the driver's and stays as it is.
    PTS_DATA& pts = card.PtsData;
    if (pts.Type != PTS_TYPE_USER) {
        const ULONG cardRate = DataRate(F, D, clock);
        const bool optimal = pts.Type == PTS_TYPE_OPTIMAL && ReaderSupportsRate(reader, cardRate);
        pts.Fl = optimal ? atr.fi : kDefaultFI;
        pts.Dl = optimal ? atr.di : kDefaultDI;
        pts.CLKFrequency = clock;
        pts.DataRate = DataRate(ClockRateConversion[pts.Fl].F, BitRateAdjustment[pts.Dl], clock);
        pts.StopBits = atr.n == 255 ? 1 : 2;
    }

    // Specific mode (TA2) fixes the protocol; otherwise the card awaits negotiation, and a
    // protocol selected before this reset stays recorded for the driver to keep or drop.
    if (atr.specific) {
        card.Protocol.Selected = ProtocolBit(atr.specificProtocol);
        WriteCardState(SmartcardExtension, SCARD_SPECIFIC);
    } else {
        WriteCardState(SmartcardExtension, SCARD_NEGOTIABLE);
    }
}

}  // namespace
}  // namespace smc

extern "C" NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (SmartcardExtension == nullptr) return STATUS_INVALID_PARAMETER;
    const SCARD_CARD_CAPABILITIES& card = SmartcardExtension->CardCapabilities;
    smc::ParsedAtr atr;
    if (card.ATR.Length > sizeof(card.ATR.Buffer) ||
        !smc::ParseAtr(card.ATR.Buffer, card.ATR.Length, atr)) {
        return STATUS_UNRECOGNIZED_MEDIA;
    }
    smc::Commit(SmartcardExtension, atr);
    return STATUS_SUCCESS;
}

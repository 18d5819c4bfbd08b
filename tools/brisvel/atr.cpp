#include "atr.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "hex.hpp"

namespace brisvel {

namespace {

// ISO/IEC 7816-3, table 7: Fi and f(max) by the high nibble of TA1 (0: reserved).
constexpr uint32_t kFi[16] = {372, 372, 558, 744,  1116, 1488, 1860, 0,
                              0,   512, 768, 1024, 1536, 2048, 0,    0};
constexpr uint32_t kFmaxKhz[16] = {4000, 5000, 6000, 8000,  12000, 16000, 20000, 0,
                                   0,    5000, 7500, 10000, 15000, 20000, 0,     0};
// Table 8: Di by the low nibble of TA1 (0: reserved).
constexpr uint32_t kDi[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

constexpr uint8_t kTsDirect = 0x3B;
constexpr uint8_t kTsInverse = 0x3F;
constexpr size_t kMaxAtrLength = 33;
// ISO/IEC 7816-3: the IFSC of T=1 is 32 unless the first TA for T=1 (i >= 3) gives 1 to 254;
// 00 and FF are reserved, and the library takes 32 for them.
constexpr uint8_t kDefaultIfsc = 32;
constexpr bool IfscReserved(uint8_t b) {
    return b == 0x00 || b == 0xFF;
}

std::string ProtocolName(int t) {
    return fmt::format("T={}", t);
}

// The meaning of interface byte `kind` ('A' to 'D') of group `i`, where `protocol` is the one
// the previous TD named (T=0 for group 1 and 2's TA/TB/TC read as global).
std::string Meaning(char kind, int i, int protocol, uint8_t b) {
    if (kind == 'D') {
        std::string s = fmt::format("protocol {}", ProtocolName(b & 0x0F));
        std::string follow;
        for (char k : {'A', 'B', 'C', 'D'}) {
            if (b & (0x10 << (k - 'A'))) follow += fmt::format(" T{}{}", k, i + 1);
        }
        return follow.empty() ? s : s + ", then" + follow;
    }
    if (i == 1) {
        switch (kind) {
            case 'A': {
                const uint32_t fi = kFi[b >> 4];
                const uint32_t di = kDi[b & 0x0F];
                return fmt::format("Fi={} Di={}", fi != 0 ? fmt::format("{}", fi) : "RFU",
                                   di != 0 ? fmt::format("{}", di) : "RFU");
            }
            case 'B':
                return "programming voltage (deprecated)";
            default:
                return fmt::format("extra guard time {} etu", b);
        }
    }
    if (i == 2) {
        switch (kind) {
            case 'A':
                return fmt::format("specific mode {}, {}{}", ProtocolName(b & 0x0F),
                                   (b & 0x80) ? "cannot change" : "can change",
                                   (b & 0x10) ? ", implicit etu" : "");
            case 'B':
                return "programming voltage (deprecated)";
            default:
                if (protocol == 0) return fmt::format("work waiting integer WI={}", b);
                break;
        }
    }
    if (protocol == 1) {
        switch (kind) {
            case 'A':
                if (IfscReserved(b))
                    return fmt::format("IFSC {} (reserved: {} used)", b, kDefaultIfsc);
                return fmt::format("IFSC {}", b);
            case 'B':
                return fmt::format("BWI={} CWI={}", b >> 4, b & 0x0F);
            default:
                return (b & 0x01) ? "error detection CRC" : "error detection LRC";
        }
    }
    if (protocol == 15) {
        if (kind == 'A') {
            static constexpr const char* kClockStop[4] = {"not supported", "state L", "state H",
                                                          "no preference"};
            return fmt::format("clock stop {}, class indicator {:#04x}", kClockStop[b >> 6],
                               b & 0x3F);
        }
        if (kind == 'B') return fmt::format("standard or proprietary use {:#04x}", b);
    }
    return fmt::format("for {}", ProtocolName(protocol));
}

}  // namespace

Atr ParseAtr(std::span<const uint8_t> bytes) {
    Atr atr;
    atr.bytes.assign(bytes.begin(), bytes.end());
    const size_t n = bytes.size();
    if (n == 0) {
        atr.problems.push_back("empty ATR");
        atr.rateBitsPerSecond = 0;
        return atr;
    }
    if (bytes[0] == kTsDirect) {
        atr.convention = Atr::Convention::Direct;
    } else if (bytes[0] == kTsInverse) {
        atr.convention = Atr::Convention::Inverse;
    } else {
        atr.problems.push_back(fmt::format("TS {:02X} is neither 3B nor 3F", bytes[0]));
    }

    size_t pos = 1;
    bool truncated = n < 2;
    uint8_t t0 = 0;
    if (!truncated) {
        t0 = bytes[1];
        pos = 2;
    }
    const size_t historicalCount = t0 & 0x0F;
    uint8_t indicator = t0;  // T0 or the last TD, whose high nibble says which bytes follow
    int group = 1;
    int protocol = 0;  // the protocol the interface bytes of this group belong to
    bool sawT1Ta = false;
    uint8_t ifscTa = 0;
    while (!truncated) {
        bool hasTd = false;
        for (char kind : {'A', 'B', 'C', 'D'}) {
            if ((indicator & (0x10 << (kind - 'A'))) == 0) continue;
            if (pos >= n) {
                truncated = true;
                break;
            }
            const uint8_t b = bytes[pos++];
            atr.interfaceBytes.push_back(
                {fmt::format("T{}{}", kind, group), b, Meaning(kind, group, protocol, b)});
            if (group == 1 && kind == 'A') {
                atr.fiIndex = static_cast<uint8_t>(b >> 4);
                atr.diIndex = static_cast<uint8_t>(b & 0x0F);
            } else if (group == 1 && kind == 'C') {
                atr.extraGuardTime = b;
            } else if (group >= 3 && kind == 'A' && protocol == 1 && !sawT1Ta) {
                atr.ifscByte = fmt::format("TA{}", group);
                ifscTa = b;
                sawT1Ta = true;
            } else if (kind == 'D') {
                const int t = b & 0x0F;
                // T=15 names global interface bytes, not a protocol the card offers.
                if (t != 15 && std::find(atr.protocols.begin(), atr.protocols.end(), t) ==
                                   atr.protocols.end()) {
                    atr.protocols.push_back(t);
                }
                if (t != 0) atr.tckExpected = true;
                protocol = t;
                indicator = b;
                hasTd = true;
            }
        }
        if (truncated || !hasTd) break;
        ++group;
    }
    if (atr.protocols.empty()) atr.protocols.push_back(0);
    if (std::find(atr.protocols.begin(), atr.protocols.end(), 1) != atr.protocols.end()) {
        atr.ifsc = kDefaultIfsc;
        if (sawT1Ta && IfscReserved(ifscTa)) {
            atr.ifscReserved = ifscTa;
        } else if (sawT1Ta) {
            atr.ifsc = ifscTa;
        }
    }

    atr.fi = kFi[atr.fiIndex];
    atr.fmaxKhz = kFmaxKhz[atr.fiIndex];
    atr.di = kDi[atr.diIndex];
    if (atr.fi == 0) atr.problems.push_back(fmt::format("Fi index {} is reserved", atr.fiIndex));
    if (atr.di == 0) atr.problems.push_back(fmt::format("Di index {} is reserved", atr.diIndex));
    atr.rateBitsPerSecond =
        (atr.fi != 0 && atr.di != 0) ? kReaderClockKhz * 1000 * atr.di / atr.fi : 0;

    if (!truncated) {
        const size_t available = n - pos;
        const size_t take = std::min(available, historicalCount);
        atr.historical.assign(bytes.begin() + static_cast<ptrdiff_t>(pos),
                              bytes.begin() + static_cast<ptrdiff_t>(pos + take));
        pos += take;
        truncated = take < historicalCount;
    }
    if (!truncated && atr.tckExpected) {
        if (pos < n) {
            atr.tck = bytes[pos++];
            uint8_t sum = 0;
            for (size_t i = 1; i < pos; ++i) sum ^= bytes[i];
            atr.tckValid = sum == 0;
            if (!atr.tckValid) {
                atr.problems.push_back(fmt::format("TCK {:02X} is wrong: expected {:02X}", *atr.tck,
                                                   uint8_t(sum ^ *atr.tck)));
            }
        } else {
            truncated = true;
        }
    }
    if (truncated) {
        atr.problems.push_back(fmt::format("truncated: {} bytes end before the ATR does", n));
    } else {
        atr.expectedLength = pos;
        if (pos < n) {
            atr.problems.push_back(
                fmt::format("{} bytes after the end of the ATR ({} bytes)", n - pos, pos));
        }
    }
    if (n > kMaxAtrLength)
        atr.problems.push_back(fmt::format("longer than {} bytes", kMaxAtrLength));
    return atr;
}

std::vector<std::string> DescribeAtr(const Atr& atr) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("ATR: {}", FormatHex(atr.bytes)));
    if (atr.bytes.empty()) {
        lines.push_back("  (no bytes)");
        return lines;
    }
    const char* convention = atr.convention == Atr::Convention::Direct    ? "direct"
                             : atr.convention == Atr::Convention::Inverse ? "inverse"
                                                                          : "invalid";
    lines.push_back(fmt::format("  TS = {:02X}  {} convention", atr.bytes[0], convention));
    if (atr.bytes.size() >= 2) {
        const uint8_t t0 = atr.bytes[1];
        std::string follow;
        for (char k : {'A', 'B', 'C', 'D'}) {
            if (t0 & (0x10 << (k - 'A'))) follow += fmt::format(" T{}1", k);
        }
        lines.push_back(fmt::format("  T0 = {:02X}  {} historical bytes{}", t0, t0 & 0x0F,
                                    follow.empty() ? "" : ", then" + follow));
    }
    for (const AtrInterfaceByte& b : atr.interfaceBytes) {
        lines.push_back(fmt::format("  {} = {:02X}  {}", b.name, b.value, b.meaning));
    }
    std::string protocols;
    for (int t : atr.protocols) protocols += (protocols.empty() ? "" : ", ") + ProtocolName(t);
    lines.push_back(fmt::format("  protocols: {}", protocols));
    lines.push_back(fmt::format("  Fi = {}, Di = {}: {} bits/s at {} kHz (f max {} kHz)",
                                atr.fi != 0 ? fmt::format("{}", atr.fi) : "RFU",
                                atr.di != 0 ? fmt::format("{}", atr.di) : "RFU",
                                atr.rateBitsPerSecond, kReaderClockKhz, atr.fmaxKhz));
    // ISO/IEC 7816-3: N = 255 asks for the least guard time, 12 etu in T=0 and 11 in T=1.
    if (atr.extraGuardTime == 255) {
        lines.push_back("  guard time: minimum (12 etu for T=0, 11 etu for T=1)");
    } else {
        lines.push_back(fmt::format("  guard time: 12 + {} etu", atr.extraGuardTime));
    }
    if (atr.ifsc) {
        std::string why;
        if (atr.ifscReserved) {
            why = fmt::format(" ({} = {:02X} is reserved)", atr.ifscByte, *atr.ifscReserved);
        } else if (atr.ifscByte.empty()) {
            why = " (default)";
        }
        lines.push_back(fmt::format("  IFSC: {} bytes{}", *atr.ifsc, why));
    }
    if (!atr.historical.empty()) {
        lines.push_back(fmt::format("  historical bytes: {}  \"{}\"", FormatHex(atr.historical),
                                    Printable(atr.historical)));
    } else {
        lines.push_back("  historical bytes: none");
    }
    if (atr.tck) {
        lines.push_back(fmt::format("  TCK = {:02X}  {}", *atr.tck,
                                    atr.tckValid ? "correct check byte" : "wrong check byte"));
    } else {
        lines.push_back(atr.tckExpected ? "  TCK: missing" : "  TCK: none (T=0 only)");
    }
    for (const std::string& p : atr.problems) lines.push_back("  problem: " + p);
    return lines;
}

}  // namespace brisvel

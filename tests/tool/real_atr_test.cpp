// The tool's ATR reader on the answers to reset of thousands of real cards: it reads and
// describes each without fault, and agrees with the smart-card library (the one the driver
// uses) on which are well formed, on the protocols, the transmission factors and the
// historical bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "atr.hpp"
#include "emu/ntkernel.h"
#include "smclib.h"
#include "smclib/real_atrs.hpp"

namespace brisvel {
namespace {

struct LibraryView {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG supported = 0;
    ULONG state = 0;
    UCHAR fl = 0;
    UCHAR dl = 0;
    UCHAR ifsc = 0;
    std::vector<uint8_t> historical;
};

// The library's reading of `atr`. An extension with no OS data is enough for the ATR
// translation: it takes no lock and calls no reader function then.
LibraryView AskLibrary(const std::vector<uint8_t>& atr) {
    auto extension = std::make_unique<SMARTCARD_EXTENSION>();
    std::memset(extension.get(), 0, sizeof(SMARTCARD_EXTENSION));
    SCARD_CARD_CAPABILITIES& card = extension->CardCapabilities;
    std::memcpy(card.ATR.Buffer, atr.data(), std::min(atr.size(), sizeof(card.ATR.Buffer)));
    card.ATR.Length = static_cast<UCHAR>(atr.size());
    LibraryView view;
    view.status = SmartcardUpdateCardCapabilities(extension.get());
    view.supported = card.Protocol.Supported;
    view.state = extension->ReaderCapabilities.CurrentState;
    view.fl = card.Fl;
    view.dl = card.Dl;
    view.ifsc = card.T1.IFSC;
    view.historical.assign(card.HistoricalChars.Buffer,
                           card.HistoricalChars.Buffer + card.HistoricalChars.Length);
    return view;
}

std::optional<uint8_t> InterfaceByte(const Atr& atr, const char* name) {
    for (const AtrInterfaceByte& b : atr.interfaceBytes) {
        if (b.name == name) return b.value;
    }
    return std::nullopt;
}

bool Offers(const Atr& atr, int protocol) {
    return std::find(atr.protocols.begin(), atr.protocols.end(), protocol) != atr.protocols.end();
}

TEST(RealAtrs, ToolReadsEachAndAgreesWithTheLibrary) {
    const std::optional<real_atrs::List> list = real_atrs::Read();
    ASSERT_TRUE(list.has_value()) << real_atrs::kListPath
                                  << " cannot be read: scripts/setup.sh installs it (pcsc-tools)";
    ASSERT_GE(list->concrete.size(), real_atrs::kMinimumConcrete)
        << "too few concrete ATRs in " << real_atrs::kListPath;

    size_t valid = 0;
    size_t refusedForProtocols = 0;
    for (const std::vector<uint8_t>& bytes : list->concrete) {
        SCOPED_TRACE(real_atrs::Hex(bytes));
        const Atr atr = ParseAtr(bytes);
        EXPECT_FALSE(DescribeAtr(atr).empty());
        const LibraryView library = AskLibrary(bytes);
        if (atr.Valid()) ++valid;

        if (library.status == STATUS_SUCCESS) {
            // What the library accepts the tool reads without a fault, with the same values.
            EXPECT_TRUE(atr.Valid()) << "tool finds: " << atr.problems.front();
            EXPECT_EQ(atr.historical, library.historical);
            EXPECT_EQ(atr.fiIndex, library.fl);
            EXPECT_EQ(atr.diIndex, library.dl);
            const std::optional<uint8_t> ta2 = InterfaceByte(atr, "TA2");
            ULONG expected = 0;
            if (ta2) {
                expected = (*ta2 & 0x0F) == 0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
                EXPECT_EQ(library.state, ULONG{SCARD_SPECIFIC});
            } else {
                if (Offers(atr, 0)) expected |= SCARD_PROTOCOL_T0;
                if (Offers(atr, 1)) expected |= SCARD_PROTOCOL_T1;
                EXPECT_EQ(library.state, ULONG{SCARD_NEGOTIABLE});
            }
            EXPECT_EQ(library.supported, expected);
            if (Offers(atr, 1)) {
                EXPECT_EQ(atr.ifsc, library.ifsc) << "IFSC";
            } else {
                EXPECT_EQ(atr.ifsc, std::nullopt) << "IFSC without T=1";
            }
            continue;
        }
        EXPECT_EQ(library.status, STATUS_UNRECOGNIZED_MEDIA);
        if (!atr.Valid()) continue;
        // A well-formed ATR the library refuses: only for its protocols, which the tool shows
        // as they are: TD1 naming T=15, a specific mode or an offer without T=0 and T=1.
        ++refusedForProtocols;
        const std::optional<uint8_t> td1 = InterfaceByte(atr, "TD1");
        const std::optional<uint8_t> ta2 = InterfaceByte(atr, "TA2");
        const bool td1Names15 = td1 && (*td1 & 0x0F) == 15;
        const bool specificOther = ta2 && (*ta2 & 0x0F) > 1;
        const bool neither = !ta2 && !Offers(atr, 0) && !Offers(atr, 1);
        EXPECT_TRUE(td1Names15 || specificOther || neither)
            << "library refuses an ATR the tool finds well formed, with protocols "
            << testing::PrintToString(atr.protocols);
    }
    std::printf(
        "real ATRs: %zu concrete, %zu well formed for the tool, %zu of them refused by "
        "the library for their protocols\n",
        list->concrete.size(), valid, refusedForProtocols);
}

}  // namespace
}  // namespace brisvel

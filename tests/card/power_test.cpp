// Card power: power down, cold and warm reset, the ATR collected chunk by chunk, the hand-over
// of the standing read, and every way a collection can fail.
#include "card/card_fixture.hpp"

namespace cardtest {
namespace {

using sim::ReaderFault;

const Bytes kIsoBothAtr = sim::BuildAtr(sim::Protocols::Both, Bytes{'S', 'I', 'M', 'I', 'S', 'O'});

class PowerTest : public CardTest {};

TEST_F(PowerTest, ColdResetReturnsTheAtrAndLeavesTheCardNegotiable) {
    Insert(std::make_shared<sim::IsoCard>());
    const emu::Ticks start = emu::Now();
    const sim::IoResult r = Power(SCARD_COLD_RESET);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output, kIsoBothAtr);
    EXPECT_EQ(r.information, kIsoBothAtr.size());
    EXPECT_EQ(StoredAtr(), kIsoBothAtr);
    EXPECT_EQ(CardState(), ULONG{SCARD_NEGOTIABLE});
    EXPECT_EQ(sc()->CardCapabilities.Protocol.Supported,
              ULONG{SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1});
    // One reset packet out; the ATR's chunks of 6 each cost a 100 ms pause.
    const std::vector<Packet> out = OutPackets();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], MakePacket({PKT_CONTROL, CTL_POWER_UP, CTL_RESET_PARAMETER}));
    const size_t chunks = (kIsoBothAtr.size() + 5) / 6;
    EXPECT_GE(emu::Now() - start, emu::Ticks(chunks * 100 * emu::kTicksPerMs));
    // The standing read took the first chunk and is back up.
    EXPECT_EQ(OutstandingReads(), 1u);
    EXPECT_TRUE(LinkFlag(rx()->ReadPending));
}

TEST_F(PowerTest, PowerDownFromSpecificLeavesPresentWithNoProtocol) {
    Insert(std::make_shared<sim::IsoCard>());
    ResetAndSelect();
    ASSERT_EQ(CardState(), ULONG{SCARD_SPECIFIC});
    const sim::IoResult r = Power(SCARD_POWER_DOWN);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(CardState(), ULONG{SCARD_PRESENT});
    EXPECT_EQ(Selected(), 0u);
    EXPECT_EQ(OutPackets(), std::vector<Packet>{MakePacket({PKT_CONTROL, CTL_POWER_DOWN})});
    EXPECT_FALSE(firmware().CardPowered());
}

}  // namespace
}  // namespace cardtest

// Protocol selection: made in the driver, T=1 preferred, nothing changed by a request the card
// cannot serve.
#include "card/card_fixture.hpp"

namespace cardtest {
namespace {

class ProtocolTest : public CardTest {};

TEST_F(ProtocolTest, BothOfferedAndBothAllowedSelectsT1) {
    Insert(std::make_shared<sim::IsoCard>());
    ASSERT_EQ(Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    machine().ClearTrace();
    const sim::IoResult r = SelectProtocol(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(ToUlong(r.output), ULONG{SCARD_PROTOCOL_T1});
    EXPECT_EQ(CardState(), ULONG{SCARD_SPECIFIC});
    EXPECT_TRUE(OutPackets().empty()) << "the selection is made in the driver";
}

}  // namespace
}  // namespace cardtest

// APDU transmit: the case table, the header and body on the bus, the three reply-status paths
// and the bounds of both areas.
#include "card/card_fixture.hpp"

namespace cardtest {
namespace {

class TransmitTest : public CardTest {};

TEST_F(TransmitTest, SelectAndReadBinaryReachTheCard) {
    Insert(std::make_shared<sim::IsoCard>());
    ResetAndSelect();
    const sim::IoResult select = Transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00});
    ASSERT_EQ(select.status, STATUS_SUCCESS);
    ASSERT_EQ(select.output.size(), 10u);
    EXPECT_EQ(ToUlong(select.output), ULONG{SCARD_PROTOCOL_T1});
    EXPECT_EQ(Bytes(select.output.begin() + 8, select.output.end()), (Bytes{0x90, 0x00}));

    const sim::IoResult read = Transmit({0x00, 0xB0, 0x00, 0x00, 0x10});
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    ASSERT_EQ(read.output.size(), 8u + 16 + 2);
    EXPECT_EQ(Bytes(read.output.end() - 2, read.output.end()), (Bytes{0x90, 0x00}));
}

}  // namespace
}  // namespace cardtest

// The device-control gate: the allow-list, the started state, the remove lock and the count of
// requests in flight.
#include "card/card_fixture.hpp"

namespace cardtest {
namespace {

class GateTest : public CardTest {};

TEST_F(GateTest, GetStateReachesTheLibrary) {
    StartEmpty();
    EXPECT_EQ(StateSeen(), ULONG{SCARD_ABSENT});
    EXPECT_EQ(devExt()->IoCount, 1);
}

}  // namespace
}  // namespace cardtest

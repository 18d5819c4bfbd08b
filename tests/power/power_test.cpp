// System sleep and wake through the machine: the system request, the device request the driver
// asks for, the card state saved and found again, the tracking request and the standing read.
#include "power/power_fixture.hpp"

namespace powertest {
namespace {

TEST_F(PowerTest, SleepAndWakeWithTheCardPresent) {
    Start(true);
    auto tracking = Track(true);
    ASSERT_TRUE(ReadPosted());

    ASSERT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(DevExt()->CurrentPowerState, ULONG{PowerDeviceD3});
    EXPECT_EQ(emu::RecordedDevicePowerState(Fdo()), PowerDeviceD3);
    EXPECT_EQ(Firmware().Power(), sim::DevicePower::D3);
    EXPECT_FALSE(ReadPosted());
    EXPECT_EQ(Reader()->SavedCardState, ULONG{SCARD_PRESENT});
    EXPECT_FALSE(tracking->Done());
    EXPECT_TRUE(Holds().empty());

    Firmware().ClearReceived();
    ASSERT_EQ(machine_->Wake(), STATUS_SUCCESS);
    EXPECT_EQ(StatusQueries(), 1u);
    EXPECT_EQ(DevExt()->CurrentPowerState, ULONG{PowerDeviceD0});
    EXPECT_EQ(emu::RecordedDevicePowerState(Fdo()), PowerDeviceD0);
    // The same card is still there, yet the resource manager is told to look again.
    ASSERT_TRUE(tracking->Done());
    EXPECT_EQ(tracking->Wait()->status, STATUS_SUCCESS);
    EXPECT_EQ(State(), ULONG{SCARD_PRESENT});
    EXPECT_TRUE(Holds().empty());
}

}  // namespace
}  // namespace powertest

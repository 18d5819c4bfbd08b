// DriverEntry as the I/O manager calls it: the one load message, and the driver-wide state it
// leaves for device creation.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "../common/emu_fixture.hpp"
#include "driver/driver.h"

namespace {

// The driver-wide state lives as long as the image; each test starts it as a fresh load does.
class DriverEntryTest : public emu::testing::EmuTest {
 protected:
    void SetUp() override {
        UnitBitmap = 0;
        DeviceCount = 0;
    }
};

TEST_F(DriverEntryTest, LoadPrintsTheLoadMessageOnceWithoutALineBreak) {
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(emu::LoadDriver(DriverEntry, u"brisvel", &driver), STATUS_SUCCESS);
    ASSERT_NE(driver, nullptr);

    std::vector<std::string> log = emu::DebugLog();
    ASSERT_EQ(log.size(), 1u);
    // The build date as "Mmm dd yyyy" (a day below 10 padded with a blank), the build time as
    // "hh:mm:ss".
    EXPECT_TRUE(std::regex_match(
        log[0], std::regex("Loaded Brisvel USB Driver - compilation date: "
                           "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] "
                           "[0-9]{4} - [0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
        << log[0];

    // Without a line break, whatever is printed next continues the same line.
    const std::string message = log[0];
    DbgPrint("|next\n");
    EXPECT_EQ(emu::DebugLog(), std::vector<std::string>{message + "|next"});

    emu::UnloadDriver(driver);
}

TEST_F(DriverEntryTest, LoadClearsTheUnitBitmapAndLeavesTheDeviceCount) {
    // As if an earlier load of the same image had taken units and created devices.
    UnitBitmap = 0xA5;
    DeviceCount = 7;

    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(emu::LoadDriver(DriverEntry, u"brisvel", &driver), STATUS_SUCCESS);
    EXPECT_EQ(UnitBitmap, 0);
    EXPECT_EQ(DeviceCount, 7u);
    emu::UnloadDriver(driver);

    UnitBitmap = 0;
    DeviceCount = 0;
}

}  // namespace

// The PIN pad through the whole driver as the system loads it: DriverEntry, AddDevice (which
// installs VendorIoctl), the start, card power and protocol selection, then the PIN features.
#include <gtest/gtest.h>

#include <memory>

#include "common/emu_fixture.hpp"
#include "driver/driver.h"
#include "pinpad/pinpad_fixture.hpp"
#include "sim/machine.hpp"

namespace pinpadtest {
namespace {

class DriverStack : public emu::testing::EmuTest {
 protected:
    void SetUp() override {
        machine_ = std::make_unique<sim::Machine>();
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
        reader_ = &machine_->Plug();
        card_ = std::make_shared<sim::IsoCard>();
        reader_->InsertCard(card_);
        ASSERT_EQ(machine_->AddAndStart(*reader_), STATUS_SUCCESS);
        file_ = machine_->Open(*reader_);
        ASSERT_EQ(file_->OpenStatus(), STATUS_SUCCESS);
    }
    void TearDown() override {
        file_.reset();
        machine_.reset();
        EmuTest::TearDown();
    }
    static std::span<const uint8_t> AsBytes(const ULONG& value) {
        return {reinterpret_cast<const uint8_t*>(&value), sizeof(value)};
    }

    std::unique_ptr<sim::Machine> machine_;
    sim::PluggedReader* reader_ = nullptr;
    std::shared_ptr<sim::IsoCard> card_;
    std::unique_ptr<sim::FileHandle> file_;
};

TEST_F(DriverStack, FeaturesAndADirectVerification) {
    const sim::IoResult features = file_->Control(IOCTL_SMARTCARD_GET_FEATURE_REQUEST, {}, 64);
    EXPECT_EQ(features.status, STATUS_SUCCESS);
    EXPECT_EQ(features.information, 36u);

    const ULONG coldReset = SCARD_COLD_RESET;
    ASSERT_EQ(file_->Control(IOCTL_SMARTCARD_POWER, AsBytes(coldReset), 64).status, STATUS_SUCCESS);
    const ULONG protocols = SCARD_PROTOCOL_Tx;
    ASSERT_EQ(file_->Control(IOCTL_SMARTCARD_SET_PROTOCOL, AsBytes(protocols), 4).status,
              STATUS_SUCCESS);

    reader_->keypad().TypeAfterMs(100, "1234#", 50);
    const Bytes pvs = PinVerify{}.Encode();
    const sim::IoResult direct = file_->Control(IOCTL_FEATURE_VERIFY_PIN_DIRECT, pvs, 2);
    EXPECT_EQ(direct.status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(direct.output), Hex(kSwSuccess));
    EXPECT_TRUE(card_->PinVerified());
}

}  // namespace
}  // namespace pinpadtest

// The PIN pad through the whole driver as the system loads it: DriverEntry, AddDevice (which
// installs VendorIoctl), the start, card power and protocol selection, then the PIN features.
#include <gtest/gtest.h>
#include "common/link_state.hpp"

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
        // The shutdown notice is driver-wide, and the other fixtures of this program build
        // their devices without a new driver load, which would clear it.
        NotePinEntryShutdown(FALSE);
        EmuTest::TearDown();
    }
    static std::span<const uint8_t> AsBytes(const ULONG& value) {
        return {reinterpret_cast<const uint8_t*>(&value), sizeof(value)};
    }
    PSMARTCARD_EXTENSION Smartcard() const {
        return &static_cast<PDEVICE_EXTENSION>(reader_->Top()->DeviceExtension)->SmartcardExtension;
    }
    // Powers the card and selects its protocol, the state a direct verification needs.
    void MakeSpecific() {
        const ULONG coldReset = SCARD_COLD_RESET;
        ASSERT_EQ(file_->Control(IOCTL_SMARTCARD_POWER, AsBytes(coldReset), 64).status,
                  STATUS_SUCCESS);
        const ULONG protocols = SCARD_PROTOCOL_Tx;
        ASSERT_EQ(file_->Control(IOCTL_SMARTCARD_SET_PROTOCOL, AsBytes(protocols), 4).status,
                  STATUS_SUCCESS);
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

    MakeSpecific();

    reader_->keypad().TypeAfterMs(100, "1234#", 50);
    const Bytes pvs = PinVerify{}.Encode();
    const sim::IoResult direct = file_->Control(IOCTL_FEATURE_VERIFY_PIN_DIRECT, pvs, 2);
    EXPECT_EQ(direct.status, STATUS_SUCCESS);
    EXPECT_EQ(Hex(direct.output), Hex(kSwSuccess));
    EXPECT_TRUE(card_->PinVerified());
}

// The system's shutdown notice ends a direct verification even when it arrives while no
// command of the entry waits for the reader (between two key polls), where it wakes nobody.
TEST_F(DriverStack, ShutdownNoticeBetweenKeyPollsEndsADirectVerification) {
    MakeSpecific();
    const Bytes pvs = PinVerify{}.Encode();
    auto direct = file_->SubmitOnThread(IOCTL_FEATURE_VERIFY_PIN_DIRECT, pvs, 2);
    for (int i = 0;
         i < 1000 && reader_->firmware().PinEntry().phase != sim::PinEntryView::Phase::Active;
         ++i) {
        emu::SleepMs(1);
    }
    ASSERT_EQ(reader_->firmware().PinEntry().phase, sim::PinEntryView::Phase::Active);
    emu::SleepMs(50);

    // Stops the polling thread where it lets go of the card lock with no waiter registered:
    // a key poll's reply has arrived and the next poll has not begun to wait.
    PSMARTCARD_EXTENSION smartcard = Smartcard();
    std::unique_ptr<emu::hooks::Hold> hold;
    for (int i = 0; i < 100; ++i) {
        hold = std::make_unique<emu::hooks::Hold>(
            emu::hooks::Match{.point = emu::hooks::Point::SpinLockReleased,
                              .object = &smartcard->OsData->SpinLock,
                              .thread = "application"});
        ASSERT_TRUE(hold->WaitReached());
        if (!linkstate::Now(smartcard).Waiting) break;
        hold->Release();
        hold.reset();
    }
    ASSERT_NE(hold, nullptr) << "the polling thread never stood between two waits";

    machine_->Shutdown();
    EXPECT_FALSE(linkstate::Now(Smartcard()).ShutdownSeen) << "no command was waiting to be woken";
    const emu::Ticks noticed = machine_->Now();
    hold->Release();
    const auto r = direct->Wait(60000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, STATUS_CANCELLED);
    EXPECT_EQ(r->information, 0u);
    EXPECT_LT(machine_->Now() - noticed, 1000 * emu::kTicksPerMs)
        << "ended by the notice, not by the entry's own bound";
    EXPECT_EQ(reader_->firmware().PinEntry().phase, sim::PinEntryView::Phase::None)
        << "the entry is aborted on the reader";
}

}  // namespace
}  // namespace pinpadtest

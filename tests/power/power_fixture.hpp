// The fixture of the power tests: a machine with the real driver loaded through DriverEntry, a
// reader plugged, its device created and started, an application's handle open on it, and
// helpers that read like the system's and the application's story (sleep, wake, track the
// card, transmit).
#pragma once

#include <cstring>
#include <memory>
#include <vector>
#include "common/link_state.hpp"

#include "card/card.h"
#include "common/emu_fixture.hpp"
#include "driver/driver.h"
#include "emu/smclib_host.hpp"
#include "sim/machine.hpp"

namespace powertest {

using Bytes = std::vector<uint8_t>;

inline Bytes Ulong(ULONG value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(bytes, bytes + sizeof(value));
}

inline ULONG ToUlong(const Bytes& bytes) {
    ULONG value = 0;
    if (bytes.size() >= sizeof(value)) std::memcpy(&value, bytes.data(), sizeof(value));
    return value;
}

class PowerTest : public emu::testing::EmuTest {
 protected:
    explicit PowerTest(emu::KernelConfig config = {}) : EmuTest(std::move(config)) {}

    void SetUp() override {
        UnitBitmap = 0;
        DeviceCount = 0;
        machine_ = std::make_unique<sim::Machine>();
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
        reader_ = &machine_->Plug();
    }

    void TearDown() override {
        file_.reset();
        machine_.reset();  // removes the device and unloads the driver
        EmuTest::TearDown();
    }

    // Starts the device (with a card in the slot when `card`) and opens a handle on it.
    void Start(bool card) {
        if (card) reader_->InsertCard(std::make_shared<sim::IsoCard>());
        ASSERT_EQ(machine_->AddAndStart(*reader_), STATUS_SUCCESS);
        file_ = machine_->Open(*reader_);
        ASSERT_EQ(file_->OpenStatus(), STATUS_SUCCESS);
    }

    PDEVICE_OBJECT Fdo() const { return reader_->Top(); }
    PDEVICE_EXTENSION DevExt() const {
        return static_cast<PDEVICE_EXTENSION>(Fdo()->DeviceExtension);
    }
    PSMARTCARD_EXTENSION Smartcard() const { return &DevExt()->SmartcardExtension; }
    READER_EXTENSION* Reader() const { return Smartcard()->ReaderExtension; }
    sim::Reader& Firmware() { return reader_->firmware(); }

    // The card state as an application reads it.
    ULONG State() { return ToUlong(file_->Control(IOCTL_SMARTCARD_GET_STATE, {}, 4).output); }
    // The remove-lock acquisitions still held once every thread has run as far as it can: a
    // power request gives its acquisition back just after it completes.
    std::vector<ULONG> Holds() const {
        Settle();
        return emu::smclib::RemoveLockHolds(Smartcard());
    }
    // Whether the standing read is with the lower driver.
    PIRP ReadIrp() const { return linkstate::Now(Smartcard()).PendingReadIrp; }
    bool ReadPosted() const { return ReadIrp() != nullptr; }
    // CTL_GET_STATUS packets the reader took since the last ClearReceived.
    size_t StatusQueries() {
        size_t n = 0;
        for (const sim::ReceivedRequest& r : Firmware().Received()) {
            n += r.control && r.code == CTL_GET_STATUS ? 1 : 0;
        }
        return n;
    }

    // A tracking request that waits for the card to change: IS_ABSENT with a card in the
    // reader, IS_PRESENT without one.
    std::unique_ptr<sim::PendingIo> Track(bool cardPresent) {
        auto tracking = file_->Submit(
            cardPresent ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        Settle();
        EXPECT_FALSE(tracking->Done());
        return tracking;
    }

    sim::IoResult ColdReset() {
        return file_->Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
    }
    sim::IoResult Transmit(const Bytes& apdu) {
        Bytes input = Ulong(SCARD_PROTOCOL_T1);
        const Bytes pci = Ulong(8);
        input.insert(input.end(), pci.begin(), pci.end());
        input.insert(input.end(), apdu.begin(), apdu.end());
        return file_->Control(IOCTL_SMARTCARD_TRANSMIT, input, 288);
    }
    // A cold reset and T=1: the card is ready for APDUs.
    void MakeSpecific() {
        ASSERT_EQ(ColdReset().status, STATUS_SUCCESS);
        ASSERT_EQ(file_->Control(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status,
                  STATUS_SUCCESS);
        ASSERT_EQ(State(), ULONG{SCARD_SPECIFIC});
    }
    // SELECT of the master file, which every ISO card answers with 90 00.
    Bytes SelectMasterFile() {
        return Response(Transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00}));
    }
    static Bytes Response(const sim::IoResult& r) {
        return r.output.size() < 8 ? Bytes{} : Bytes(r.output.begin() + 8, r.output.end());
    }

    // Lets every thread run until all wait (and the clock then moves by 1 ms).
    static void Settle() { emu::SleepMs(1); }

    std::unique_ptr<sim::Machine> machine_;
    sim::PluggedReader* reader_ = nullptr;
    std::unique_ptr<sim::FileHandle> file_;
};

}  // namespace powertest

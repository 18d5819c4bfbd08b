// The card services inside the whole driver: loaded through its entry point, the device created
// and started by the driver frame, and an application's card session on it.
#include <memory>

#include "card/card_fixture.hpp"
#include "driver/driver.h"

namespace cardtest {
namespace {

// Walks one card session from insertion to removal through a driver loaded in a simulated machine,
// checking the card state after each step. SetUp loads the driver and plugs a reader in, but the
// test itself starts the device and opens file_, which must happen before Control, Transmit or
// State is used. The steps build on each other: the reset comes before the protocol choice, and
// that choice before the first APDU.
class DriverStory : public emu::testing::EmuTest {
 protected:
    void SetUp() override {
        // Neither variable belongs to the fixture, so a value left by an earlier test in the same
        // process would carry over into this load.
        UnitBitmap = 0;
        DeviceCount = 0;
        machine_ = std::make_unique<sim::Machine>();
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
        reader_ = &machine_->Plug();
    }
    void TearDown() override {
        // The handle was opened on a device that the next line removes, so it goes first.
        file_.reset();
        machine_.reset();  // removes the device and unloads the driver
        EmuTest::TearDown();
    }

    sim::IoResult Control(ULONG code, const Bytes& input, ULONG outputLength) {
        return file_->Control(code, input, outputLength);
    }
    // Puts an 8-byte header, the protocol and the header's own length, before the APDU: a 5-byte
    // READ BINARY becomes 13 bytes of input. T=1 is fixed here, so that protocol must have been
    // selected.
    sim::IoResult Transmit(const Bytes& apdu) {
        Bytes input = Ulong(SCARD_PROTOCOL_T1);
        const Bytes pci = Ulong(8);
        input.insert(input.end(), pci.begin(), pci.end());
        input.insert(input.end(), apdu.begin(), apdu.end());
        return Control(IOCTL_SMARTCARD_TRANSMIT, input, 288);
    }
    // Drops the 8-byte header of the reply. Output shorter than that gives an empty result, which
    // keeps begin() + 8 within the buffer.
    static Bytes Response(const sim::IoResult& r) {
        return r.output.size() < 8 ? Bytes{} : Bytes(r.output.begin() + 8, r.output.end());
    }
    ULONG State() { return ToUlong(Control(IOCTL_SMARTCARD_GET_STATE, {}, 4).output); }

    std::unique_ptr<sim::Machine> machine_;
    sim::PluggedReader* reader_ = nullptr;
    std::unique_ptr<sim::FileHandle> file_;
};

TEST_F(DriverStory, InsertResetSelectReadResetPowerDownRemove) {
    ASSERT_EQ(machine_->AddAndStart(*reader_), STATUS_SUCCESS);
    file_ = machine_->Open(*reader_);
    ASSERT_EQ(file_->OpenStatus(), STATUS_SUCCESS);
    EXPECT_EQ(State(), ULONG{SCARD_ABSENT});

    // Submitted while the slot is still empty, so that it is the insertion that completes it.
    auto arrival = file_->Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    reader_->InsertCard(std::make_shared<sim::IsoCard>());
    ASSERT_EQ(arrival->Wait(1000)->status, STATUS_SUCCESS);
    EXPECT_EQ(State(), ULONG{SCARD_PRESENT});

    const Bytes atr = sim::BuildAtr(sim::Protocols::Both, Bytes{'S', 'I', 'M', 'I', 'S', 'O'});
    const sim::IoResult cold = Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
    ASSERT_EQ(cold.status, STATUS_SUCCESS);
    EXPECT_EQ(cold.output, atr);
    const sim::IoResult protocol =
        Control(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4);
    ASSERT_EQ(protocol.status, STATUS_SUCCESS);
    EXPECT_EQ(ToUlong(protocol.output), ULONG{SCARD_PROTOCOL_T1});
    EXPECT_EQ(State(), ULONG{SCARD_SPECIFIC});

    // SELECT the dedicated file by name, then its first file, then READ BINARY.
    EXPECT_EQ(
        Response(Transmit({0x00, 0xA4, 0x04, 0x0C, 0x06, 0xA0, 0x00, 0x00, 0x00, 0x99, 0x01})),
        (Bytes{0x90, 0x00}));
    EXPECT_EQ(Response(Transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x50, 0x01})), (Bytes{0x90, 0x00}));
    // Reads from the file that the second SELECT made current: four data bytes and the status
    // word, so 14 bytes of output with the header.
    const sim::IoResult read = Transmit({0x00, 0xB0, 0x00, 0x00, 0x04});
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(Response(read), (Bytes{0x00, 0x01, 0x02, 0x03, 0x90, 0x00}));

    const sim::IoResult warm = Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_WARM_RESET), 64);
    ASSERT_EQ(warm.status, STATUS_SUCCESS);
    EXPECT_EQ(warm.output, atr);
    // The protocol chosen before the warm reset still holds, with no second SET_PROTOCOL.
    EXPECT_EQ(State(), ULONG{SCARD_SPECIFIC});

    ASSERT_EQ(Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_POWER_DOWN), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(State(), ULONG{SCARD_PRESENT});
    // Asks the simulated reader itself, since the state above is only the driver's view.
    EXPECT_FALSE(reader_->firmware().CardPowered());

    auto departure = file_->Submit(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    reader_->RemoveCard();
    ASSERT_EQ(departure->Wait(1000)->status, STATUS_SUCCESS);
    EXPECT_EQ(State(), ULONG{SCARD_ABSENT});
    EXPECT_EQ(Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status, STATUS_NO_MEDIA);
}

}  // namespace
}  // namespace cardtest

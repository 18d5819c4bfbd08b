// Faults the sweeps found, each pinned by the smallest story that shows it, through the whole
// driver as the system loads it.
#include <gtest/gtest.h>

#include <memory>

#include "common/emu_fixture.hpp"
#include "driver/driver.h"
#include "emu/bus.hpp"
#include "pinpad/pinpad.h"
#include "sim/machine.hpp"

namespace reliability {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Ulong(ULONG value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

class Regression : public emu::testing::EmuTest {
 protected:
    void SetUp() override {
        UnitBitmap = 0;
        DeviceCount = 0;
        machine_ = std::make_unique<sim::Machine>();
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
        reader_ = &machine_->Plug();
        reader_->InsertCard(std::make_shared<sim::IsoCard>());
        ASSERT_EQ(machine_->AddAndStart(*reader_), STATUS_SUCCESS);
        file_ = machine_->Open(*reader_);
        ASSERT_EQ(file_->OpenStatus(), STATUS_SUCCESS);
        ASSERT_EQ(file_->Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status,
                  STATUS_SUCCESS);
        ASSERT_EQ(file_->Control(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_Tx), 4).status,
                  STATUS_SUCCESS);
    }
    void TearDown() override {
        file_.reset();
        machine_.reset();
        EmuTest::TearDown();
    }

    // IOCTL_SMARTCARD_TRANSMIT of a command with data (SELECT by name), waited for no longer
    // than a request of the driver may take.
    std::optional<sim::IoResult> TransmitWithData() {
        Bytes input = Ulong(SCARD_PROTOCOL_T1);
        const Bytes pci = Ulong(8);
        input.insert(input.end(), pci.begin(), pci.end());
        const Bytes apdu = {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xA0, 0x00, 0x00, 0x00, 0x99, 0x01};
        input.insert(input.end(), apdu.begin(), apdu.end());
        std::unique_ptr<sim::PendingIo> io =
            file_->SubmitOnThread(IOCTL_SMARTCARD_TRANSMIT, input, 288);
        return io->Wait(60000);
    }

    std::unique_ptr<sim::Machine> machine_;
    sim::PluggedReader* reader_ = nullptr;
    std::unique_ptr<sim::FileHandle> file_;
};

// The bus loses a packet of a transmit's command (a failed allocation of its transfer does the
// same): the reader never has the whole command, so the exchange must not wait for an answer to
// its last data chunk. The request fails, and the next one is served.
struct LostPacketCase {
    const char* name;
    emu::usb::Fault::Kind kind;
    uint32_t skip;  // OUT transfers of the transmit that go through first
};

void PrintTo(const LostPacketCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr uint32_t kHeader = 0, kFirstChunk = 1, kLastChunk = 2;
const LostPacketCase kLostPackets[] = {
    {.name = "HeaderRefused", .kind = emu::usb::Fault::Kind::RefuseAtOnce, .skip = kHeader},
    {.name = "HeaderFailedAfterPending",
     .kind = emu::usb::Fault::Kind::FailAfterPending,
     .skip = kHeader},
    {.name = "ChunkFailedAfterPending",
     .kind = emu::usb::Fault::Kind::FailAfterPending,
     .skip = kFirstChunk},
    {.name = "LastChunkFailedAfterPending",
     .kind = emu::usb::Fault::Kind::FailAfterPending,
     .skip = kLastChunk},
};

class LostCommandPacket : public Regression,
                          public ::testing::WithParamInterface<LostPacketCase> {};

TEST_P(LostCommandPacket, FailsTheTransmitAndTheNextIsServed) {
    reader_->port().Arm(emu::usb::Fault{.kind = GetParam().kind,
                                        .direction = 0,
                                        .status = STATUS_UNSUCCESSFUL,
                                        .count = 1,
                                        .skip = GetParam().skip});
    const std::optional<sim::IoResult> lost = TransmitWithData();
    ASSERT_TRUE(lost.has_value()) << "the transmit waits for an answer that cannot come";
    EXPECT_FALSE(NT_SUCCESS(lost->status));

    const std::optional<sim::IoResult> next = TransmitWithData();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, STATUS_SUCCESS);
    ASSERT_GE(next->output.size(), 10u);
    EXPECT_EQ(Bytes(next->output.end() - 2, next->output.end()), (Bytes{0x90, 0x00}));
}

INSTANTIATE_TEST_SUITE_P(Packets, LostCommandPacket, ::testing::ValuesIn(kLostPackets),
                         [](const auto& info) { return std::string(info.param.name); });

// A request admitted between the query-stop and the stop (the query waited only for those
// before it) is still at work when the stop comes: the stop waits for it before it releases the
// pipes (a request that reached them after their release used freed pipe records). The device
// then starts again and serves.
TEST_F(Regression, StopWaitsForARequestAdmittedAfterTheQueryStop) {
    ASSERT_EQ(machine_->SendPnp(*reader_, IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    const Bytes apdu = {0x00, 0x20, 0x00, 0x80, 0x08, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes pvs = {0x00, 0x00, 0x82, 0x08, 0x00, 8, 4, 0x02, 0x01, 0x09, 0x04, 0x00, 0, 0, 0};
    const Bytes length = Ulong(ULONG(apdu.size()));
    pvs.insert(pvs.end(), length.begin(), length.end());
    pvs.insert(pvs.end(), apdu.begin(), apdu.end());
    reader_->keypad().TypeAfterMs(200, "1234#", 50);
    std::unique_ptr<sim::PendingIo> direct =
        file_->SubmitOnThread(IOCTL_FEATURE_VERIFY_PIN_DIRECT, pvs, 2);
    emu::SleepMs(50);  // the verification is in the driver, polling the pad
    ASSERT_FALSE(direct->Done());

    EXPECT_EQ(machine_->SendPnp(*reader_, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    const std::optional<sim::IoResult> verified = direct->Wait(0);
    ASSERT_TRUE(verified.has_value()) << "the stop did not wait for the request in flight";
    // The verification saw the stop coming and ended the entry while the reader could still
    // be told.
    EXPECT_EQ(verified->status, STATUS_CANCELLED);

    // Stopped, the device refuses requests; started again, it serves them.
    EXPECT_FALSE(NT_SUCCESS(file_->Control(IOCTL_VENDOR_GET_VERSION, {}, 64).status));
    ASSERT_EQ(machine_->Start(*reader_), STATUS_SUCCESS);
    EXPECT_EQ(file_->Control(IOCTL_VENDOR_GET_VERSION, {}, 64).status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace reliability

// A reader on the emulated bus with the driver's records built above it as device creation
// builds them (tools::LinkDevice, with the device-control gate as the dispatch routine and
// VendorIoctl in the RDF_IOCTL_VENDOR slot), and an application's handle that issues the
// vendor and PIN requests through the gate and the library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/emu_fixture.hpp"
#include "link/link.h"
#include "link_device.hpp"
#include "pinpad/pinpad.h"
#include "sim/machine.hpp"
#include "sim/packets.hpp"

namespace pinpadtest {

using Bytes = std::vector<uint8_t>;

// Reply and status bytes of the application's view.
inline constexpr uint8_t START_REJECTED = 0x57;
inline const Bytes kSwSuccess = {0x90, 0x00};
inline const Bytes kSwTimedOut = {0x64, 0x00};
inline const Bytes kSwCancelled = {0x64, 0x01};
inline const Bytes kSwTooShort = {0x64, 0x03};
inline const Bytes kSwAborted = {0x64, 0x80};
inline const Bytes kSwInvalidParameter = {0x6B, 0x80};

// The PIN the default ISO card holds, and a VERIFY template for it: ASCII digits left in an
// 8-byte block padded with FF.
inline constexpr const char* kCardPin = "1234";
Bytes VerifyApdu();

// A PIN_VERIFY_STRUCTURE, field by field.
struct PinVerify {
    uint8_t timerOut = 0;
    uint8_t timerOut2 = 0;
    uint8_t formatString = 0x82;  // bytes, position 0, left justified, ASCII
    uint8_t pinBlockString = 0x08;
    uint8_t pinLengthFormat = 0x00;
    uint8_t maxDigits = 8;
    uint8_t minDigits = 4;
    uint8_t entryValidation = 0x02;  // the validation key ends the entry
    uint8_t numberMessage = 0x01;
    uint8_t langId[2] = {0x09, 0x04};
    uint8_t msgIndex = 0;
    uint8_t teoPrologue[3] = {0, 0, 0};
    Bytes apdu = VerifyApdu();
    // ulDataLength when it is not the APDU's length.
    int64_t dataLength = -1;

    Bytes Encode() const;
};

class PinpadTest : public emu::testing::EmuTest {
 public:
    void SetUp() override;
    void TearDown() override;

    // Lets every thread run until all wait (and the clock then moves by 1 ms).
    static void Settle() { emu::SleepMs(1); }

    PSMARTCARD_EXTENSION sc() { return device_.Smartcard(); }
    READER_EXTENSION* rx() { return device_.Reader(); }
    PDEVICE_EXTENSION devExt() { return device_.DevExt(); }
    sim::Reader& firmware() { return reader_->firmware(); }
    sim::Keypad& keypad() { return reader_->keypad(); }
    sim::Machine& machine() { return *machine_; }
    sim::PluggedReader& reader() { return *reader_; }
    sim::FileHandle& file() { return *file_; }

    // A card in the slot, powered by the reader and reported to the driver as present, with a
    // protocol in force (the state card power and protocol selection leave); the standing read
    // is posted.
    void InsertPoweredCard(std::shared_ptr<sim::Card> card);
    std::shared_ptr<sim::IsoCard> InsertIsoCard();

    // The application's requests.
    sim::IoResult Control(ULONG code, std::span<const uint8_t> input = {}, ULONG outputLength = 0);
    std::unique_ptr<sim::PendingIo> SubmitOnThread(ULONG code, std::span<const uint8_t> input,
                                                   ULONG outputLength);
    sim::IoResult Start(const PinVerify& pvs, ULONG outputLength = 16) {
        const Bytes in = pvs.Encode();
        return Control(IOCTL_FEATURE_VERIFY_PIN_START, in, outputLength);
    }
    sim::IoResult Poll(ULONG outputLength = 1) {
        return Control(IOCTL_FEATURE_GET_KEY_PRESSED, {}, outputLength);
    }
    sim::IoResult Finish(ULONG outputLength = 3) {
        return Control(IOCTL_FEATURE_VERIFY_PIN_FINISH, {}, outputLength);
    }
    // Polls until a poll replies one of `until` (or fails, or 10000 polls went by); returns
    // every reply byte other than KEY_NONE, in order.
    std::vector<uint8_t> PollUntil(std::initializer_list<uint8_t> until);

    // Reader commands the firmware took since the last ClearTraffic, by code.
    std::vector<uint8_t> Commands() const;
    void ClearTraffic();
    // The packets sent to the reader since the last ClearTraffic.
    std::vector<sim::proto::Packet> OutPackets() const;
    // Every byte that crossed the bus since the last ClearTraffic, both directions, in order.
    Bytes BusBytes() const;

 protected:
    // The reader's configuration; a fixture changes it before SetUp.
    sim::ReaderConfig config_;
    std::unique_ptr<sim::Machine> machine_;
    sim::PluggedReader* reader_ = nullptr;
    tools::LinkDevice device_;
    std::unique_ptr<sim::FileHandle> file_;
};

std::string Hex(std::span<const uint8_t> bytes);

}  // namespace pinpadtest

// No PIN digit reaches the host. PIN entries of every outcome run through the whole driver,
// and afterwards the digits the pad typed are looked for, in each encoding a PIN block may use
// (ASCII, one binary byte per digit, BCD), in every byte the host held: what each request
// returned to the application, the driver's device and reader records, every transfer on the
// bus in both directions, the capture file of the bus, and the debugger output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/emu_fixture.hpp"
#include "driver/driver.h"
#include "pinpad/pinpad.h"
#include "sim/card.hpp"
#include "sim/machine.hpp"

namespace reliability {
namespace {

using Bytes = std::vector<uint8_t>;

// Digits unlike any run of bytes the protocol carries, so that a match means the PIN.
constexpr const char* kPin = "739182";

Bytes Ulong(ULONG value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// The encodings of the PIN's digits a PIN block may use, each long enough to be the PIN's.
std::vector<Bytes> Encodings(const std::string& pin) {
    Bytes ascii(pin.begin(), pin.end());
    Bytes binary;
    for (char c : pin) binary.push_back(uint8_t(c - '0'));
    Bytes bcd;
    for (size_t i = 0; i + 1 < pin.size(); i += 2) {
        bcd.push_back(uint8_t((pin[i] - '0') << 4 | (pin[i + 1] - '0')));
    }
    return {ascii, binary, bcd};
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// A PIN_VERIFY_STRUCTURE for the card's block: ASCII digits left in 8 bytes of FF.
Bytes PinVerifyInput(uint8_t format, uint8_t timerOut = 0) {
    const Bytes apdu = {0x00, 0x20, 0x00, 0x80, 0x08, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes b = {timerOut, 0x00, format, 0x08, 0x00, 8, 4, 0x02, 0x01, 0x09, 0x04, 0x00, 0, 0, 0};
    const Bytes length = Ulong(ULONG(apdu.size()));
    b.insert(b.end(), length.begin(), length.end());
    b.insert(b.end(), apdu.begin(), apdu.end());
    return b;
}

constexpr uint8_t kAscii = 0x82, kBinary = 0x80, kBcd = 0x81;

struct EntryCase {
    const char* name;
    const char* keys;  // '#' enter, '<' backspace, 'X' cancel; none: the entry times out
    uint8_t format;
    bool direct;  // VERIFY_PIN_DIRECT, else start, polls and finish
};

void PrintTo(const EntryCase& c, std::ostream* os) {
    *os << c.name;
}

const EntryCase kEntries[] = {
    {.name = "StartPollFinishRight", .keys = "739182#", .format = kAscii, .direct = false},
    {.name = "DirectRight", .keys = "739182#", .format = kAscii, .direct = true},
    {.name = "DirectWithCorrection", .keys = "7394<182#", .format = kAscii, .direct = true},
    {.name = "DirectWrongBinary", .keys = "739182#", .format = kBinary, .direct = true},
    {.name = "DirectWrongBcd", .keys = "739182#", .format = kBcd, .direct = true},
    {.name = "StartPollFinishCancelled", .keys = "739182X", .format = kAscii, .direct = false},
    {.name = "DirectTimedOut", .keys = "739182", .format = kAscii, .direct = true},
};

class PinSecrecy : public emu::testing::EmuTest, public ::testing::WithParamInterface<EntryCase> {
 protected:
    void SetUp() override {
        UnitBitmap = 0;
        DeviceCount = 0;
        machine_ = std::make_unique<sim::Machine>();
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
        reader_ = &machine_->Plug();
        sim::IsoCardConfig card;
        card.pinBlock = {'7', '3', '9', '1', '8', '2', 0xFF, 0xFF};
        card_ = std::make_shared<sim::IsoCard>(card);
        reader_->InsertCard(card_);
        ASSERT_EQ(machine_->AddAndStart(*reader_), STATUS_SUCCESS);
        file_ = machine_->Open(*reader_);
        ASSERT_EQ(file_->OpenStatus(), STATUS_SUCCESS);
        ASSERT_EQ(Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status,
                  STATUS_SUCCESS);
        ASSERT_EQ(Control(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_Tx), 4).status,
                  STATUS_SUCCESS);
        machine_->ClearTrace();
        emu::ClearDebugLog();
    }
    void TearDown() override {
        file_.reset();
        machine_.reset();
        EmuTest::TearDown();
    }

    sim::IoResult Control(ULONG code, const Bytes& input, ULONG outputLength) {
        sim::IoResult r = file_->Control(code, input, outputLength);
        seen_.insert(seen_.end(), r.output.begin(), r.output.end());
        return r;
    }

    // Every byte of the driver's records of the reader.
    Bytes DriverRecords() const {
        PDEVICE_OBJECT fdo = reader_->Top();
        if (fdo == nullptr || fdo->DriverObject != machine_->driver()) return {};
        const auto* devExt = static_cast<const DEVICE_EXTENSION*>(fdo->DeviceExtension);
        Bytes records(sizeof(DEVICE_EXTENSION));
        std::memcpy(records.data(), devExt, records.size());
        const READER_EXTENSION* reader = devExt->SmartcardExtension.ReaderExtension;
        if (reader != nullptr) {
            const size_t at = records.size();
            records.resize(at + sizeof(READER_EXTENSION));
            std::memcpy(records.data() + at, reader, sizeof(READER_EXTENSION));
        }
        return records;
    }

    Bytes BusBytes() const {
        Bytes bytes;
        for (const emu::usb::TraceRecord& t : machine_->bus().Trace()) {
            bytes.insert(bytes.end(), t.data.begin(), t.data.end());
            bytes.insert(bytes.end(), t.submittedData.begin(), t.submittedData.end());
        }
        return bytes;
    }

    Bytes CaptureBytes() const {
        const std::string path = (std::filesystem::temp_directory_path() /
                                  ("brisvel-pin-secrecy-" + std::to_string(::getpid()) + ".pcapng"))
                                     .string();
        std::string error;
        EXPECT_TRUE(machine_->bus().WriteCapture(path, &error)) << error;
        std::ifstream in(path, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::remove(path);
        return bytes;
    }

    Bytes DebugBytes() const {
        Bytes bytes;
        for (const std::string& line : emu::DebugLog())
            bytes.insert(bytes.end(), line.begin(), line.end());
        return bytes;
    }

    std::unique_ptr<sim::Machine> machine_;
    sim::PluggedReader* reader_ = nullptr;
    std::shared_ptr<sim::IsoCard> card_;
    std::unique_ptr<sim::FileHandle> file_;
    Bytes seen_;  // every byte the application was given
};

TEST_P(PinSecrecy, NoDigitReachesTheHost) {
    const EntryCase& c = GetParam();
    reader_->keypad().TypeAfterMs(100, c.keys, 60);
    if (c.direct) {
        (void)Control(IOCTL_FEATURE_VERIFY_PIN_DIRECT, PinVerifyInput(c.format, 2), 2);
    } else {
        ASSERT_EQ(Control(IOCTL_FEATURE_VERIFY_PIN_START, PinVerifyInput(c.format), 16).status,
                  STATUS_SUCCESS);
        for (int i = 0; i < 100; ++i) {
            const sim::IoResult key = Control(IOCTL_FEATURE_GET_KEY_PRESSED, {}, 1);
            if (key.status != STATUS_SUCCESS || key.output.size() != 1) break;
            if (key.output[0] == sim::proto::KEY_ENTER || key.output[0] == sim::proto::KEY_CANCEL)
                break;
            emu::SleepMs(30);
        }
        (void)Control(IOCTL_FEATURE_VERIFY_PIN_FINISH, {}, 3);
    }
    // The right entries reached the card: the digits went to it, only through the reader.
    if (std::string(c.name).find("Right") != std::string::npos) {
        EXPECT_TRUE(card_->PinVerified());
    }
    ASSERT_FALSE(BusBytes().empty());

    const struct {
        const char* where;
        Bytes bytes;
    } places[] = {{"the application's buffers", seen_},
                  {"the driver's records", DriverRecords()},
                  {"the bus trace", BusBytes()},
                  {"the capture file", CaptureBytes()},
                  {"the debugger output", DebugBytes()}};
    for (const auto& place : places) {
        for (const Bytes& pin : Encodings(kPin)) {
            EXPECT_FALSE(Contains(place.bytes, pin)) << "a PIN encoding is in " << place.where;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, PinSecrecy, ::testing::ValuesIn(kEntries),
                         [](const auto& info) { return std::string(info.param.name); });

// The check sees digits that do cross the host: a VERIFY that the application sends itself,
// with the PIN in its data, is found on the bus and in the capture.
using PinSecrecyProbe = PinSecrecy;

TEST_F(PinSecrecyProbe, FindsDigitsThatTheHostSends) {
    Bytes transmit = Ulong(SCARD_PROTOCOL_T1);
    const Bytes pci = Ulong(8);
    transmit.insert(transmit.end(), pci.begin(), pci.end());
    const Bytes verify = {0x00, 0x20, 0x00, 0x80, 0x08, '7', '3', '9', '1', '8', '2', 0xFF, 0xFF};
    transmit.insert(transmit.end(), verify.begin(), verify.end());
    ASSERT_EQ(Control(IOCTL_SMARTCARD_TRANSMIT, transmit, 288).status, STATUS_SUCCESS);
    EXPECT_TRUE(card_->PinVerified());
    EXPECT_TRUE(Contains(BusBytes(), Encodings(kPin)[0]));
    EXPECT_TRUE(Contains(CaptureBytes(), Encodings(kPin)[0]));
}

}  // namespace
}  // namespace reliability

/*
 * Stands up an emulated machine with one reader, links the driver's records to it and opens an
 * application handle through which tests issue requests. SetUp must finish before other members
 * are used, because reader_ points into machine_ and file_ is opened on that reader; TearDown
 * releases them in the opposite order. Tests judge the result from two records, the firmware's
 * list of received requests and the bus trace, which ClearTraffic empties together.
 */
#include "pinpad/pinpad_fixture.hpp"
#include <iostream>
#include "common/link_state.hpp"

#include <algorithm>
#include <cstdio>

#include "card/card.h"

namespace pinpadtest {

Bytes VerifyApdu() {
    return {0x00, 0x20, 0x00, 0x80, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
}

Bytes PinVerify::Encode() const {
    // A negative dataLength means the APDU's real size. Zero or more is sent as given, so a test
    // can make the field disagree with the bytes that follow.
    const uint32_t length = dataLength >= 0 ? uint32_t(dataLength) : uint32_t(apdu.size());
    // The fixed part is 19 bytes and ends with the length, low byte first: the default 13-byte
    // APDU gives 0D 00 00 00 and 32 bytes in all.
    Bytes b = {timerOut,
               timerOut2,
               formatString,
               pinBlockString,
               pinLengthFormat,
               maxDigits,
               minDigits,
               entryValidation,
               numberMessage,
               langId[0],
               langId[1],
               msgIndex,
               teoPrologue[0],
               teoPrologue[1],
               teoPrologue[2],
               uint8_t(length),
               uint8_t(length >> 8),
               uint8_t(length >> 16),
               uint8_t(length >> 24)};
    b.insert(b.end(), apdu.begin(), apdu.end());
    return b;
}

void PinpadTest::SetUp() {
    machine_ = std::make_unique<sim::Machine>();
    reader_ = &machine_->Plug(config_);
    std::string error;
    ASSERT_EQ(device_.Create(*reader_, &error), STATUS_SUCCESS) << error;
    // As driver entry and device creation fill the dispatch table and the library's slots.
    device_.Fdo()->DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    sc()->ReaderFunction[RDF_IOCTL_VENDOR] = VendorIoctl;
    file_ = machine_->Open(*reader_);
    ASSERT_EQ(file_->OpenStatus(), STATUS_SUCCESS);
    ClearTraffic();
}

void PinpadTest::TearDown() {
    // A failing test shows how the IN pipe changed hands last.
    if (HasFailure() && devExt() != nullptr) {
        std::cerr << linkstate::HistoryText(sc()) << '\n';
    }
    if (devExt() != nullptr) CompleteTrackingIrp(sc());
    file_.reset();
    // EXPECT rather than ASSERT, so that the machine and the base fixture are still torn down
    // after a failure here.
    EXPECT_EQ(device_.Destroy(), 0u) << "transfers still outstanding at removal";
    machine_.reset();
    EmuTest::TearDown();
}

void PinpadTest::InsertPoweredCard(std::shared_ptr<sim::Card> card) {
    // The card is powered as a cold reset does it, before the standing read is posted, so
    // that the insertion event and the ATR are collected here.
    reader_->InsertCard(std::move(card));
    const UCHAR powerUp[PACKET_SIZE] = {PKT_CONTROL, CTL_POWER_UP, CTL_RESET_PARAMETER};
    ASSERT_EQ(WritePacket(sc(), powerUp, 1000), STATUS_SUCCESS);
    // Reads until one fails, at most 16 packets. Their contents are dropped, so the firmware check
    // below is what proves the power-up.
    for (int i = 0; i < 16; ++i) {
        UCHAR packet[PACKET_SIZE] = {};
        if (ReadPacket(sc(), packet, 50) != STATUS_SUCCESS) break;
    }
    ASSERT_TRUE(firmware().CardPowered());
    // The driver's card state is set by hand, since nothing here acts on the packets just read.
    linkstate::Force(sc(), [&](auto& l) { l.CardPresent = TRUE; });
    SetCardState(sc(), SCARD_SPECIFIC);
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Settle();
    ClearTraffic();
}

std::shared_ptr<sim::IsoCard> PinpadTest::InsertIsoCard() {
    auto card = std::make_shared<sim::IsoCard>();
    // A failed ASSERT leaves only InsertPoweredCard; the card is still returned and the test runs
    // on.
    InsertPoweredCard(card);
    return card;
}

sim::IoResult PinpadTest::Control(ULONG code, std::span<const uint8_t> input, ULONG outputLength) {
    return file_->Control(code, input, outputLength);
}

std::unique_ptr<sim::PendingIo> PinpadTest::SubmitOnThread(ULONG code,
                                                           std::span<const uint8_t> input,
                                                           ULONG outputLength) {
    return file_->SubmitOnThread(code, input, outputLength);
}

std::vector<uint8_t> PinpadTest::PollUntil(std::initializer_list<uint8_t> until) {
    std::vector<uint8_t> keys;
    for (int i = 0; i < 10000; ++i) {
        const sim::IoResult r = Poll();
        if (r.status != STATUS_SUCCESS || r.output.size() != 1) break;
        // Empty polls count towards the 10000, and KEY_NONE in `until` can never match.
        if (r.output[0] == sim::proto::KEY_NONE) continue;
        keys.push_back(r.output[0]);
        for (uint8_t end : until) {
            if (r.output[0] == end) return keys;
        }
    }
    return keys;
}

std::vector<uint8_t> PinpadTest::Commands() const {
    std::vector<uint8_t> codes;
    for (const sim::ReceivedRequest& r : reader_->firmware().Received()) {
        if (!r.control) codes.push_back(r.code);
    }
    return codes;
}

void PinpadTest::ClearTraffic() {
    machine_->ClearTrace();
    reader_->firmware().ClearReceived();
}

std::vector<sim::proto::Packet> PinpadTest::OutPackets() const {
    std::vector<sim::proto::Packet> packets;
    for (const emu::usb::TraceRecord& record : machine_->bus().Trace()) {
        if (record.in || record.data.empty()) continue;
        sim::proto::Packet p{};
        // A shorter transfer stays zero-padded and a longer one is cut to the packet size.
        std::copy_n(record.data.begin(), std::min(record.data.size(), p.size()), p.begin());
        packets.push_back(p);
    }
    return packets;
}

Bytes PinpadTest::BusBytes() const {
    Bytes bytes;
    for (const emu::usb::TraceRecord& record : machine_->bus().Trace()) {
        bytes.insert(bytes.end(), record.data.begin(), record.data.end());
    }
    return bytes;
}

std::string Hex(std::span<const uint8_t> bytes) {
    std::string text;
    // Two digits, a space and the terminator.
    char item[4];
    for (uint8_t b : bytes) {
        std::snprintf(item, sizeof(item), "%02X ", b);
        text += item;
    }
    // Drops the last space, so 90 00 has none at its end; pop_back on an empty string is
    // undefined.
    if (!text.empty()) text.pop_back();
    return text;
}

}  // namespace pinpadtest

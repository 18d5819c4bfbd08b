/*
 * Sets up a simulated reader and card stack for each test, sends smart card requests through an
 * open file handle, and turns bus traffic into packets that tests can compare. SetUp builds from
 * the machine outward to the handle, and TearDown takes it down in reverse. A test normally calls
 * Insert or StartEmpty next, then resets the card and selects a protocol before it transmits.
 * SetUp, Insert and ResetAndSelect each end by clearing the shared bus trace, so OutPackets,
 * InPackets and PoweredDown see only what came afterwards.
 */
#include "card/card_fixture.hpp"

#include <algorithm>

namespace cardtest {

// The list must not be longer than a packet, because the copy checks no bound.
Packet MakePacket(std::initializer_list<uint8_t> bytes) {
    Packet p{};
    std::copy(bytes.begin(), bytes.end(), p.begin());
    return p;
}

std::vector<Packet> Chunks(const Bytes& bytes, const std::vector<size_t>& sizes) {
    std::vector<Packet> chunks;
    size_t at = 0;
    size_t next = 0;
    while (at < bytes.size()) {
        // Ten bytes with sizes {2} give chunks of 2, 6 and 2: the list runs out after the first,
        // and the last is cut to what remains. A listed size must fit in the packet behind its two
        // header bytes.
        const size_t n = std::min(next < sizes.size() ? sizes[next] : size_t{6}, bytes.size() - at);
        ++next;
        Packet p{};
        p[0] = sim::proto::PKT_DATA;
        p[1] = static_cast<uint8_t>(n);
        std::copy_n(bytes.begin() + static_cast<long>(at), n, p.begin() + 2);
        chunks.push_back(p);
        at += n;
    }
    return chunks;
}

Bytes WithTck(Bytes atr) {
    uint8_t check = 0;
    // Starts at 1 to leave out TS. For 3B 80 11 01 the check byte is 80 ^ 11 ^ 01 = 90 (hex).
    for (size_t i = 1; i < atr.size(); ++i) check ^= atr[i];
    atr.push_back(check);
    return atr;
}

Bytes Ulong(ULONG value) {
    Bytes bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

ULONG ToUlong(const Bytes& bytes) {
    ULONG value = 0;
    // Short input leaves the remaining bytes zero, so an empty reply reads as 0; bytes beyond a
    // ULONG are ignored.
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof(value)));
    return value;
}

namespace {

// The reader's three data rates at its 2000 kHz clock (F 372; D 1, 2 and 4, rounded down).
ULONG kDataRates[] = {5376, 10752, 21505};

// A template because the name fields need only share Buffer and Length, not a type. The text and
// its zero byte must fit in Buffer.
template <typename Counted>
void SetCounted(Counted& field, const char* text) {
    const size_t length = std::strlen(text) + 1;  // the count includes the zero byte
    std::memcpy(field.Buffer, text, length);
    field.Length = static_cast<USHORT>(length);
}

}  // namespace

void CardTest::SetUp() {
    machine_ = std::make_unique<sim::Machine>();
    reader_ = &machine_->Plug();
    std::string error;
    ASSERT_EQ(device_.Create(*reader_, &error), STATUS_SUCCESS) << error;

    // As device creation installs the card services and describes the reader.
    device_.Fdo()->DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    PSMARTCARD_EXTENSION card = sc();
    card->ReaderFunction[RDF_CARD_POWER] = CardPower;
    card->ReaderFunction[RDF_TRANSMIT] = TransmitApdu;
    card->ReaderFunction[RDF_SET_PROTOCOL] = SetProtocol;
    card->ReaderFunction[RDF_CARD_TRACKING] = CardTracking;
    SetCounted(card->VendorAttr.VendorName, "Kalvo");
    SetCounted(card->VendorAttr.IfdType, "Ralvio Keypad Reader");
    SCARD_READER_CAPABILITIES& caps = card->ReaderCapabilities;
    caps.SupportedProtocols = SCARD_PROTOCOL_RAW | SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_T0;
    caps.ReaderType = SCARD_READER_TYPE_USB;
    caps.CLKFrequency.Default = 2000;
    caps.CLKFrequency.Max = 2000;
    caps.DataRate.Default = kDataRates[0];
    caps.DataRate.Max = kDataRates[2];
    caps.DataRatesSupported.List = kDataRates;
    caps.DataRatesSupported.Entries = 3;
    caps.MaxIFSD = 254;

    file_ = machine_->Open(*reader_);
    ASSERT_EQ(file_->OpenStatus(), STATUS_SUCCESS);
    machine_->ClearTrace();
}

void CardTest::TearDown() {
    // Ends a tracking request still waiting before its handle closes. The extension can be null
    // here because TearDown also runs after a failed SetUp.
    if (devExt() != nullptr) CompleteTrackingIrp(sc());
    file_.reset();
    EXPECT_EQ(device_.Destroy(), 0u) << "transfers still outstanding at removal";
    // Goes last, since reader_ points into the machine and the device was created on that reader.
    machine_.reset();
    EmuTest::TearDown();
}

void CardTest::Insert(std::shared_ptr<sim::Card> card, bool postRead) {
    reader_->InsertCard(std::move(card));
    // STATUS_PENDING is required, so no standing read may be up when Insert is called.
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Settle();
    ASSERT_EQ(CardState(), ULONG{SCARD_PRESENT});
    if (postRead) {
        ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
        Settle();
    } else {
        // Nobody waited for the event, so the read went up again; it is taken down as a stop
        // takes it, and the card noted present as the start's status query notes it.
        ASSERT_EQ(CancelEventRead(sc(), 2000), STATUS_SUCCESS);
        AllowEventRead(sc());
        NoteCardStatus(sc(), TRUE);
    }
    machine_->ClearTrace();
    firmware().ClearReceived();
}

void CardTest::StartEmpty() {
    SetCardState(sc(), SCARD_ABSENT);
}

sim::IoResult CardTest::Power(ULONG action, ULONG outputLength) {
    return file_->Control(IOCTL_SMARTCARD_POWER, Ulong(action), outputLength);
}

sim::IoResult CardTest::SelectProtocol(ULONG protocols, ULONG outputLength) {
    return file_->Control(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(protocols), outputLength);
}

sim::IoResult CardTest::Transmit(const Bytes& apdu, ULONG outputLength) {
    return TransmitWith(Selected(), apdu, outputLength);
}

// Input is the protocol, the header length 8, then the APDU: a 5-byte APDU makes 13 bytes.
sim::IoResult CardTest::TransmitWith(ULONG protocol, const Bytes& apdu, ULONG outputLength) {
    Bytes input = Ulong(protocol);
    const Bytes pci = Ulong(sizeof(SCARD_IO_REQUEST));
    input.insert(input.end(), pci.begin(), pci.end());
    input.insert(input.end(), apdu.begin(), apdu.end());
    return file_->Control(IOCTL_SMARTCARD_TRANSMIT, input, outputLength);
}

ULONG CardTest::StateSeen() {
    const sim::IoResult r = file_->Control(IOCTL_SMARTCARD_GET_STATE, {}, sizeof(ULONG));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    return ToUlong(r.output);
}

// A failed assertion leaves only this helper, so the calling test carries on.
void CardTest::ResetAndSelect(ULONG protocols) {
    ASSERT_EQ(Power(SCARD_COLD_RESET).status, STATUS_SUCCESS);
    ASSERT_EQ(SelectProtocol(protocols).status, STATUS_SUCCESS);
    machine_->ClearTrace();
    firmware().ClearReceived();
}

static std::vector<Packet> Packets(const emu::usb::Bus& bus, bool in) {
    std::vector<Packet> packets;
    for (const emu::usb::TraceRecord& record : bus.Trace()) {
        if (record.in != in || record.data.empty()) continue;
        Packet p{};
        // Longer transfers are cut to packet size and shorter ones padded with zeros, so they
        // compare equal to MakePacket results.
        std::copy_n(record.data.begin(), std::min(record.data.size(), p.size()), p.begin());
        packets.push_back(p);
    }
    return packets;
}

std::vector<Packet> CardTest::OutPackets() const {
    return Packets(machine_->bus(), false);
}

std::vector<Packet> CardTest::InPackets() const {
    return Packets(machine_->bus(), true);
}

bool CardTest::PoweredDown() const {
    const Packet powerDown = MakePacket({PKT_CONTROL, CTL_POWER_DOWN});
    // The whole packet must match, including the zeros after the command byte.
    for (const Packet& p : OutPackets()) {
        if (p == powerDown) return true;
    }
    return false;
}

}  // namespace cardtest

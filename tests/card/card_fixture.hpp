// A reader on the emulated bus with the driver's device built above it as device creation
// builds it for the card services: the device-control gate in the driver object, the library's
// reader functions and reader description, and an application's handle open on the device.
// Requests go the way an application's go: the I/O manager, the gate, the library, the reader
// function, the link, the bus, the simulated reader and its card.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "card/card.h"
#include "common/emu_fixture.hpp"
#include "link/link.h"
#include "link_device.hpp"
#include "sim/machine.hpp"
#include "sim/packets.hpp"

namespace cardtest {

using Bytes = std::vector<uint8_t>;
using Packet = sim::proto::Packet;

// A packet from its leading bytes; the rest are zero.
Packet MakePacket(std::initializer_list<uint8_t> bytes);
// Data chunks carrying `bytes`, cut after each of `sizes` bytes (the rest, if any, in chunks
// of 6).
std::vector<Packet> Chunks(const Bytes& bytes, const std::vector<size_t>& sizes);
// The ATR with its check byte appended: the exclusive-or of T0 to the last byte.
Bytes WithTck(Bytes atr);

Bytes Ulong(ULONG value);
ULONG ToUlong(const Bytes& bytes);

class CardTest : public emu::testing::EmuTest {
 public:
    void SetUp() override;
    void TearDown() override;

    // Lets every thread run until all wait (and the clock then moves by 1 ms).
    static void Settle() { emu::SleepMs(1); }

    PSMARTCARD_EXTENSION sc() { return device_.Smartcard(); }
    READER_EXTENSION* rx() { return device_.Reader(); }
    PDEVICE_EXTENSION devExt() { return device_.DevExt(); }
    sim::Reader& firmware() { return reader_->firmware(); }
    sim::Machine& machine() { return *machine_; }
    sim::PluggedReader& reader() { return *reader_; }
    sim::FileHandle& file() { return *file_; }

    // The card goes into the slot; the reader's event reaches the driver through the
    // standing read, which is then posted again (as the next tracking request posts it)
    // unless `postRead` is false; the bus trace starts afresh.
    void Insert(std::shared_ptr<sim::Card> card, bool postRead = true);
    // The slot is empty, as the status query at start finds it.
    void StartEmpty();

    // An application's requests.
    sim::IoResult Power(ULONG action, ULONG outputLength = 64);
    sim::IoResult SelectProtocol(ULONG protocols, ULONG outputLength = 4);
    // SCARD_IO_REQUEST {protocol, 8} and the APDU; the protocol in force by default.
    sim::IoResult Transmit(const Bytes& apdu, ULONG outputLength = 288);
    sim::IoResult TransmitWith(ULONG protocol, const Bytes& apdu, ULONG outputLength = 288);
    ULONG StateSeen();  // IOCTL_SMARTCARD_GET_STATE, which must succeed

    // A cold reset that succeeds, then the best protocol.
    void ResetAndSelect(ULONG protocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);

    ULONG CardState() { return GetCardState(sc()); }
    ULONG Selected() { return sc()->CardCapabilities.Protocol.Selected; }
    Bytes StoredAtr() {
        const auto& atr = sc()->CardCapabilities.ATR;
        return Bytes(atr.Buffer, atr.Buffer + atr.Length);
    }

    // Packets on the bus since the last ClearTrace, host to reader (OUT) and reader to host.
    std::vector<Packet> OutPackets() const;
    std::vector<Packet> InPackets() const;
    // Whether a power-down packet went to the reader since the last ClearTrace.
    bool PoweredDown() const;
    size_t OutstandingReads() const {
        return reader_->port().OutstandingTransfers(devExt_const()->InPipe->EndpointAddress);
    }

 protected:
    PDEVICE_EXTENSION devExt_const() const { return device_.DevExt(); }

    std::unique_ptr<sim::Machine> machine_;
    sim::PluggedReader* reader_ = nullptr;
    tools::LinkDevice device_;
    std::unique_ptr<sim::FileHandle> file_;
};

}  // namespace cardtest

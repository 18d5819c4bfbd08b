// A reader on the emulated bus with the driver's records built above it (tools::LinkDevice) and
// an application's handle open on it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "common/emu_fixture.hpp"
#include "link/link.h"
#include "link_device.hpp"
#include "sim/machine.hpp"
#include "sim/packets.hpp"

namespace linktest {

using Packet = sim::proto::Packet;

// A packet from its leading bytes; the rest are zero.
inline Packet Bytes(std::initializer_list<uint8_t> bytes) {
    Packet p{};
    std::copy(bytes.begin(), bytes.end(), p.begin());
    return p;
}

// An 8-byte host packet as a driver buffer.
struct HostPacket {
    UCHAR bytes[PACKET_SIZE] = {};
    HostPacket() = default;
    explicit HostPacket(const Packet& p) { std::copy(p.begin(), p.end(), bytes); }
};

// Whether the standing read is outstanding, before or after an operation.
enum class StandingRead { NotPosted, Posted };
// Whether an exchange collects a reply (Status, Reply and ReplyLength given) or not (null).
enum class Reply { None, Wanted };

struct ExchangeResult {
    NTSTATUS status = STATUS_PENDING;
    UCHAR replyStatus = 0xEE;  // 0xEE: not written
    ULONG replyLength = 0xEEEE;
    std::vector<UCHAR> reply;
};

class LinkTest : public emu::testing::EmuTest {
 public:
    void SetUp() override;
    void TearDown() override;

    // Lets every thread run until all wait (and the clock then moves by 1 ms).
    static void Settle() { emu::SleepMs(1); }

    PSMARTCARD_EXTENSION sc() { return device_.Smartcard(); }
    READER_EXTENSION* rx() { return device_.Reader(); }
    PDEVICE_EXTENSION devExt() { return device_.DevExt(); }
    sim::Reader& firmware() { return reader_->firmware(); }
    emu::usb::Port& port() { return reader_->port(); }
    sim::Machine& machine() { return *machine_; }
    sim::PluggedReader& reader() { return *reader_; }
    uint8_t inEndpoint() const { return inEndpoint_; }
    uint8_t outEndpoint() const { return outEndpoint_; }

    // A card in the slot, reported to the driver as present.
    void InsertEchoCard();

    // Bytes moved on the bus since the last ClearTrace, OUT (host to reader) or IN.
    std::vector<Packet> OutPackets() const;
    std::vector<Packet> InPackets() const;
    // Transfers on the IN endpoint that are queued and not yet completed.
    size_t OutstandingReads() const { return reader_->port().OutstandingTransfers(inEndpoint_); }

    // Runs ExchangeCommand for a command header with the given code.
    ExchangeResult Exchange(UCHAR code, std::span<const UCHAR> data, Reply reply,
                            ULONG capacity = SMARTCARD_BUFFER_SIZE);

    // An application's tracking request (IS_ABSENT or IS_PRESENT) through the library.
    std::unique_ptr<sim::PendingIo> Track(ULONG ioctl);

 protected:
    std::unique_ptr<sim::Machine> machine_;
    sim::PluggedReader* reader_ = nullptr;
    tools::LinkDevice device_;
    std::unique_ptr<sim::FileHandle> file_;
    uint8_t inEndpoint_ = 0x81;
    uint8_t outEndpoint_ = 0x02;
};

}  // namespace linktest

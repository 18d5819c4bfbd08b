/*
 * Builds and dismantles the emulated reader that the link tests share, and gives them short ways
 * to drive it. SetUp plugs a reader into a fresh machine, creates the driver's records on it and
 * opens a handle; TearDown undoes this in reverse. Exchange runs one command and packs what came
 * back into a single result, while the packet helpers turn the bus trace, cleared after setup,
 * into packets a test can compare.
 */
#include "link/link_fixture.hpp"
#include <iostream>
#include "common/link_state.hpp"

#include <algorithm>
#include <cstring>

namespace linktest {

void LinkTest::SetUp() {
    machine_ = std::make_unique<sim::Machine>();
    reader_ = &machine_->Plug();
    std::string error;
    ASSERT_EQ(device_.Create(*reader_, &error), STATUS_SUCCESS) << error;
    inEndpoint_ = devExt()->InPipe->EndpointAddress;
    outEndpoint_ = devExt()->OutPipe->EndpointAddress;
    file_ = machine_->Open(*reader_);
    ASSERT_EQ(file_->OpenStatus(), STATUS_SUCCESS);
    machine_->ClearTrace();
}

void LinkTest::TearDown() {
    // A failing test shows how the IN pipe changed hands last.
    if (HasFailure() && devExt() != nullptr) {
        std::cerr << linkstate::HistoryText(sc()) << '\n';
    }
    // A failed assertion in SetUp still leads here, possibly with no device extension, hence the
    // null check.
    if (devExt() != nullptr) CompleteTrackingIrp(sc());
    file_.reset();
    EXPECT_EQ(device_.Destroy(), 0u) << "transfers still outstanding at removal";
    machine_.reset();
    EmuTest::TearDown();
}

void LinkTest::InsertEchoCard() {
    reader_->InsertCard(std::make_shared<sim::EchoCard>());
    // The standing read must be posted before Settle, as it carries the card event to the driver.
    ASSERT_EQ(StartEventRead(sc()), STATUS_PENDING);
    Settle();
    ASSERT_TRUE(linkstate::Now(sc()).CardPresent);
    machine_->ClearTrace();
}

enum class Direction { Out, In };

static std::vector<Packet> Packets(const emu::usb::Bus& bus, Direction direction) {
    std::vector<Packet> packets;
    for (const emu::usb::TraceRecord& record : bus.Trace()) {
        if (record.in != (direction == Direction::In) || record.data.empty()) continue;
        Packet p{};
        // A 3-byte record becomes those bytes followed by zeros, so it compares equal to a packet
        // made by Bytes.
        std::copy_n(record.data.begin(), std::min(record.data.size(), p.size()), p.begin());
        packets.push_back(p);
    }
    return packets;
}

std::vector<Packet> LinkTest::OutPackets() const {
    return Packets(machine_->bus(), Direction::Out);
}
std::vector<Packet> LinkTest::InPackets() const {
    return Packets(machine_->bus(), Direction::In);
}

ExchangeResult LinkTest::Exchange(UCHAR code, std::span<const UCHAR> data, Reply reply,
                                  ULONG capacity) {
    const bool wantReply = reply == Reply::Wanted;
    ExchangeResult result;
    const UCHAR headerBytes =
        code == CMD_TRANSMIT_APDU ? CMD_HEADER_BYTES_TRANSMIT : CMD_HEADER_BYTES;
    UCHAR header[PACKET_SIZE] = {PKT_COMMAND, headerBytes, code, 0, 0, 0, 0, 0};
    result.reply.assign(capacity + 16, 0xCC);  // 16 guard bytes past the capacity
    result.status = ExchangeCommand(
        sc(), header, data.empty() ? nullptr : data.data(), static_cast<ULONG>(data.size()),
        wantReply ? &result.replyStatus : nullptr, wantReply ? result.reply.data() : nullptr,
        capacity, wantReply ? &result.replyLength : nullptr);
    for (size_t i = capacity; i < result.reply.size(); ++i) {
        EXPECT_EQ(result.reply[i], 0xCC) << "reply written past its capacity at " << i;
    }
    // A reported length above the capacity gives an empty reply, so guard bytes never pass for
    // data.
    result.reply.resize(result.replyLength <= capacity ? result.replyLength : 0);
    return result;
}

std::unique_ptr<sim::PendingIo> LinkTest::Track(ULONG ioctl) {
    return file_->Submit(ioctl, {}, 0);
}

}  // namespace linktest

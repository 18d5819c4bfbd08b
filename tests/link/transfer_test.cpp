// Single-packet transfers: limits, immediate refusals, failed allocations, the pairing of a
// wait with its own transfer, and packet buffers that the caller takes back at once.
#include <algorithm>
#include <memory>
#include <vector>

#include "link/link_fixture.hpp"

namespace linktest {
namespace {

using emu::usb::Fault;

class TransferTest : public LinkTest {};

const HostPacket kControl(sim::proto::Control(0x7E));  // a control code the reader ignores

TEST_F(TransferTest, WriteWithoutLimitWaitsForTheTransferHoweverLongItTakes) {
    port().Arm({.kind = Fault::Kind::Delay, .direction = 0, .delayMs = 100000});
    const emu::Ticks start = emu::Now();
    EXPECT_EQ(WritePacket(sc(), kControl.bytes, TIMEOUT_NONE), STATUS_SUCCESS);
    EXPECT_GE(emu::Now() - start, 100000 * emu::kTicksPerMs);
    ASSERT_EQ(OutPackets().size(), 1u);
    EXPECT_EQ(OutPackets()[0], sim::proto::Control(0x7E));
}

TEST_F(TransferTest, WriteThatTheDeviceDoesNotTakeTimesOutAndTheNextWriteStartsAtOnce) {
    port().Arm({.kind = Fault::Kind::NeverCompleteOut, .direction = 0});
    const emu::Ticks start = emu::Now();
    EXPECT_EQ(WritePacket(sc(), kControl.bytes, 1000), STATUS_TIMEOUT);
    EXPECT_EQ(emu::Now() - start, 1000 * emu::kTicksPerMs);
    // The mutex is free again: the next write starts at once and waits its own limit behind
    // the first, which is still queued.
    EXPECT_EQ(WritePacket(sc(), kControl.bytes, 500), STATUS_TIMEOUT);
    EXPECT_EQ(emu::Now() - start, 1500 * emu::kTicksPerMs);
    EXPECT_EQ(port().OutstandingTransfers(outEndpoint()), 2u);
}

TEST_F(TransferTest, ReadFailedAfterPendingReturnsSuccessAndLeavesTheBufferAlone) {
    port().Arm({.kind = Fault::Kind::FailAfterPending, .direction = 1});
    UCHAR packet[PACKET_SIZE];
    std::fill(std::begin(packet), std::end(packet), 0xAA);
    EXPECT_EQ(ReadPacket(sc(), packet, 5000), STATUS_SUCCESS);
    for (UCHAR b : packet) EXPECT_EQ(b, 0xAA);
}

TEST_F(TransferTest, ReadDeliversThePacketTheReaderSends) {
    firmware().SendRaw(sim::proto::ReplyHeader(5, 0x1234));
    UCHAR packet[PACKET_SIZE] = {};
    EXPECT_EQ(ReadPacket(sc(), packet, 5000), STATUS_SUCCESS);
    EXPECT_EQ(Packet(std::to_array(packet)), sim::proto::ReplyHeader(5, 0x1234));
}

TEST_F(TransferTest, RefusedWriteReturnsTheErrorWithoutWaitingAndFreesTheMutex) {
    port().Arm(
        {.kind = Fault::Kind::RefuseAtOnce, .direction = 0, .status = STATUS_DEVICE_DATA_ERROR});
    const emu::Ticks start = emu::Now();
    EXPECT_EQ(WritePacket(sc(), kControl.bytes, 50000), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(emu::Now(), start);
    EXPECT_EQ(WritePacket(sc(), kControl.bytes, 50000), STATUS_SUCCESS);
    EXPECT_EQ(OutPackets().size(), 1u);
}

struct AllocationCase {
    const char* name;
    emu::FaultSite site;
    uint64_t nth;
};

void PrintTo(const AllocationCase& c, std::ostream* os) {
    *os << c.name;
}

class TransferAllocationTest : public LinkTest,
                               public ::testing::WithParamInterface<AllocationCase> {};

// The URB, the request and the transfer record are allocated in this order.
TEST_P(TransferAllocationTest, FailedAllocationSendsNothingAndLeavesNothingBehind) {
    const uint64_t poolBefore = emu::Pool().outstanding;
    enum class Operation { Write, Read };
    for (Operation operation : {Operation::Write, Operation::Read}) {
        const bool write = operation == Operation::Write;
        SCOPED_TRACE(write ? "WritePacket" : "ReadPacket");
        emu::faults::FailNth(GetParam().site, GetParam().nth);
        UCHAR packet[PACKET_SIZE] = {};
        NTSTATUS status =
            write ? WritePacket(sc(), kControl.bytes, 1000) : ReadPacket(sc(), packet, 1000);
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(emu::faults::Failures(GetParam().site), 1u);
        emu::faults::Reset();
        EXPECT_TRUE(machine().bus().Trace().empty());
        EXPECT_EQ(emu::Pool().outstanding, poolBefore);
        EXPECT_EQ(emu::OutstandingIrps(), 0u);
    }
    // The mutex was given back on every failure path.
    EXPECT_EQ(WritePacket(sc(), kControl.bytes, 1000), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    EachAllocation, TransferAllocationTest,
    ::testing::Values(AllocationCase{.name = "Urb", .site = emu::FaultSite::Pool, .nth = 1},
                      AllocationCase{.name = "Request", .site = emu::FaultSite::Irp, .nth = 1},
                      AllocationCase{.name = "Context", .site = emu::FaultSite::Pool, .nth = 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A write that times out stays queued. When the device finally takes it, its completion must
// not end the wait of the write that came after it: that one waits for its own transfer.
TEST_F(TransferTest, WaitEndsOnlyWithItsOwnTransferNotAnEarlierOne) {
    port().Arm({.kind = Fault::Kind::Delay, .direction = 0, .delayMs = 3000});
    const emu::Ticks start = emu::Now();
    EXPECT_EQ(WritePacket(sc(), kControl.bytes, 1000), STATUS_TIMEOUT);
    port().Arm({.kind = Fault::Kind::NeverCompleteOut, .direction = 0});  // the next write
    EXPECT_EQ(WritePacket(sc(), kControl.bytes, 5000), STATUS_TIMEOUT);
    EXPECT_EQ(emu::Now() - start, 6000 * emu::kTicksPerMs);
    EXPECT_EQ(OutPackets().size(), 1u);  // the first write went out at 3 s, the second never
}

// A read that times out is cancelled and gives the pipe back: the reader's next packet goes
// to the next read.
TEST_F(TransferTest, TimedOutReadIsCancelledAndTheNextReadGetsTheNextPacket) {
    UCHAR first[PACKET_SIZE] = {};
    EXPECT_EQ(ReadPacket(sc(), first, 1000), STATUS_TIMEOUT);
    EXPECT_EQ(OutstandingReads(), 0u);
    firmware().SendRaw(sim::proto::ReplyHeader(5, 3));
    UCHAR second[PACKET_SIZE] = {};
    EXPECT_EQ(ReadPacket(sc(), second, 1000), STATUS_SUCCESS);
    EXPECT_EQ(Packet(std::to_array(second)), sim::proto::ReplyHeader(5, 3));
    for (UCHAR b : first) EXPECT_EQ(b, 0);
}

// The caller owns its packet only for the duration of the call: a timed-out write sends the
// bytes it was given even when the caller has reused and released the buffer.
TEST_F(TransferTest, TimedOutWriteSendsWhatItWasGivenAfterTheCallerLetGo) {
    port().Arm({.kind = Fault::Kind::Delay, .direction = 0, .delayMs = 3000});
    auto out = std::make_unique<HostPacket>(sim::proto::Control(0x7E, 0x11));
    EXPECT_EQ(WritePacket(sc(), out->bytes, 1000), STATUS_TIMEOUT);
    std::fill(std::begin(out->bytes), std::end(out->bytes), 0xFF);
    out.reset();

    emu::SleepMs(3000);
    ASSERT_EQ(OutPackets().size(), 1u);
    EXPECT_EQ(OutPackets()[0], sim::proto::Control(0x7E, 0x11));
    EXPECT_EQ(emu::OutstandingIrps(), 0u);
}

TEST(RequestCount, IdleEventFollowsTheCount) {
    emu::Kernel kernel;
    DEVICE_EXTENSION devExt{};
    KeInitializeEvent(&devExt.IdleEvent, SynchronizationEvent, TRUE);
    KeInitializeSpinLock(&devExt.IoCountLock);
    devExt.IoCount = 1;
    EXPECT_EQ(IoIncrement(&devExt), 2);
    EXPECT_EQ(KeReadStateEvent(&devExt.IdleEvent), 0);
    EXPECT_EQ(IoIncrement(&devExt), 3);
    EXPECT_EQ(IoDecrement(&devExt), 2);
    EXPECT_EQ(KeReadStateEvent(&devExt.IdleEvent), 0);
    EXPECT_EQ(IoDecrement(&devExt), 1);
    EXPECT_EQ(KeReadStateEvent(&devExt.IdleEvent), 1);
    EXPECT_TRUE(emu::verifier::Clean()) << emu::verifier::Describe();
}

// Reads may overlap (the power manager's wake-up status query runs beside the library's one
// reader function): each one is woken by its own completion, whichever completes first, and
// one that is cancelled at its limit still ends.
TEST_F(TransferTest, OverlappingReadsEachEndWithTheirOwnTransfer) {
    struct Reader {
        LONG limitMs;
        NTSTATUS status = STATUS_PENDING;
        emu::Ticks ended = 0;
        UCHAR packet[PACKET_SIZE] = {};
    };
    Reader early{.limitMs = 1000}, late{.limitMs = 5000};
    const emu::Ticks start = emu::Now();
    {
        emu::Thread a("early", [&] {
            early.status = ReadPacket(sc(), early.packet, early.limitMs);
            early.ended = emu::Now();
        });
        emu::Thread b("late", [&] {
            late.status = ReadPacket(sc(), late.packet, late.limitMs);
            late.ended = emu::Now();
        });
    }
    EXPECT_EQ(early.status, STATUS_TIMEOUT);
    EXPECT_EQ(early.ended - start, 1000 * emu::kTicksPerMs);
    EXPECT_EQ(late.status, STATUS_TIMEOUT);
    EXPECT_EQ(late.ended - start, 5000 * emu::kTicksPerMs);

    // With packets, each read returns the packet its own transfer carried.
    Reader first{.limitMs = 5000}, second{.limitMs = 5000};
    {
        emu::Thread a("first", [&] { first.status = ReadPacket(sc(), first.packet, 5000); });
        emu::Thread b("second", [&] { second.status = ReadPacket(sc(), second.packet, 5000); });
        Settle();
        firmware().SendRaw(Bytes({0, 1, 0xA1}));
        firmware().SendRaw(Bytes({0, 1, 0xB2}));
    }
    EXPECT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(second.status, STATUS_SUCCESS);
    std::vector<UCHAR> got = {first.packet[2], second.packet[2]};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<UCHAR>{0xA1, 0xB2}));
    Settle();  // the last completion may still be letting go of its request
    EXPECT_EQ(emu::OutstandingIrps(), 0u);
}

}  // namespace
}  // namespace linktest

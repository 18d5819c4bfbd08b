// The wire model: a low-speed interrupt endpoint carries one transaction per polling period (the
// one Windows derives from bInterval), polled at fixed times from its configuration; an IN
// transaction NAKs until the device has data; each packet takes its time at 1.5 Mbit/s. Off,
// transfers take no time. Every case runs in both settings, and the times are those of the virtual
// clock.
#include "usb_fixture.hpp"

namespace usbtest {
namespace {

using emu::kTicksPerMs;
using emu::Ticks;
using emu::usb::BusOptions;
using emu::usb::LowSpeedTransactionTicks;

constexpr Ticks kPacketTime = LowSpeedTransactionTicks(8);

TEST(WireTime, EightBytePacketTakesItsLowSpeedTime) {
    // 35 + 99 + 19 bits at 1.5 Mbit/s.
    EXPECT_EQ(kPacketTime, 1020);
    EXPECT_EQ(LowSpeedTransactionTicks(0), 594);
}

// Windows polls a low-speed interrupt endpoint at a period derived from its bInterval, in 8 ms
// frames at least; the reader's 10 gives 8 ms.
TEST(WireTime, LowSpeedPollingPeriodFollowsTheDocumentedTable) {
    const struct {
        uint8_t bInterval;
        int64_t periodMs;
    } rows[] = {{1, 8}, {10, 8}, {15, 8}, {16, 16}, {35, 16}, {36, 32}, {255, 32}};
    for (const auto& row : rows)
        EXPECT_EQ(emu::usb::LowSpeedPollingPeriod(row.bInterval), row.periodMs * kTicksPerMs)
            << "bInterval " << int(row.bInterval);
}

struct WireCase {
    const char* name;
    bool wireModel;
    uint8_t inIntervalMs;
    uint8_t outIntervalMs;
};

void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

class Wire : public UsbTest, public ::testing::WithParamInterface<WireCase> {
 protected:
    void SetUp() override {
        UsbTest::SetUp();
        bus_->SetOptions(BusOptions{.wireModel = GetParam().wireModel});
        port_ = &Plug(emu::usb::descriptors::PollIntervals(GetParam().inIntervalMs,
                                                           GetParam().outIntervalMs));
        const Configuration config = Configure(*port_);
        ASSERT_EQ(config.status, STATUS_SUCCESS);
        configuredAt_ = emu::Now();
        in_ = config.Pipe(kIn);
        out_ = config.Pipe(kOut);
        bus_->ClearTrace();
    }

    // The first poll of an endpoint at or after `t`, with the wire model; `t` itself without.
    Ticks Poll(Ticks t, uint8_t intervalMs) const {
        if (!GetParam().wireModel) return t;
        const Ticks interval = emu::usb::LowSpeedPollingPeriod(intervalMs);
        return configuredAt_ + (t - configuredAt_ + interval - 1) / interval * interval;
    }
    Ticks PacketTime() const { return GetParam().wireModel ? kPacketTime : 0; }

    Port* port_ = nullptr;
    USBD_PIPE_HANDLE in_ = nullptr;
    USBD_PIPE_HANDLE out_ = nullptr;
    Ticks configuredAt_ = 0;
};

// Writes one after the other, each submitted as the previous one completes (as the driver's
// WritePacket does): one a poll of the OUT endpoint.
TEST_P(Wire, OutPacketsTakeOnePollEach) {
    const WireCase& c = GetParam();
    emu::SleepMs(3);  // between two polls
    Ticks expectedWire = Poll(emu::Now(), c.outIntervalMs);
    for (uint8_t i = 0; i < 3; ++i) {
        const Ticks submitted = emu::Now();
        Submission& w = Transfer(*port_, out_, 8, false, Bytes(8, i));
        ASSERT_EQ(Completed(w), STATUS_SUCCESS);
        const auto trace = bus_->Trace();
        ASSERT_EQ(trace.size(), i + 1u);
        EXPECT_EQ(trace.back().submitted, submitted);
        EXPECT_EQ(trace.back().wire, expectedWire) << "packet " << int(i);
        EXPECT_EQ(w.when, expectedWire + PacketTime()) << "packet " << int(i);
        expectedWire = Poll(w.when, c.outIntervalMs);
    }
}

// A read posted long before the device has data is answered at the first poll after the data
// is ready, not before; the device's data may be ready at a time it names.
TEST_P(Wire, InTransactionNaksUntilTheDeviceHasData) {
    const WireCase& c = GetParam();
    Submission& r = Transfer(*port_, in_, 8, true);
    const Ticks ready = emu::Now() + 25 * kTicksPerMs + 7;
    port_->SendInAt(kIn, Bytes(8, 0x5A), ready);
    ASSERT_TRUE(Wait(r, 1000));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.buffer[0], 0x5A);
    const Ticks wire = Poll(ready, c.inIntervalMs);
    EXPECT_EQ(bus_->Trace().back().wire, wire);
    EXPECT_EQ(r.when, wire + PacketTime());
}

// Packets the device has queued go to back-to-back reads at one poll each, so a reply of n
// packets costs n intervals; the OUT pipe's schedule is its own.
TEST_P(Wire, QueuedPacketsGoOnePollEach) {
    const WireCase& c = GetParam();
    for (uint8_t i = 0; i < 4; ++i) port_->SendIn(kIn, Bytes(8, i));
    std::vector<Ticks> wires;
    for (uint8_t i = 0; i < 4; ++i) {
        Submission& r = Transfer(*port_, in_, 8, true);
        ASSERT_EQ(Completed(r), STATUS_SUCCESS);
        EXPECT_EQ(r.buffer[0], i);
        wires.push_back(bus_->Trace().back().wire);
    }
    const Ticks step = c.wireModel ? emu::usb::LowSpeedPollingPeriod(c.inIntervalMs) : 0;
    for (size_t i = 1; i < wires.size(); ++i) EXPECT_EQ(wires[i] - wires[i - 1], step) << i;
}

// A device that answers an OUT packet at once (an echo): the answer crosses the wire after the
// packet it answers, never within the same transaction time, and the device's clock says so.
TEST_P(Wire, AnswerToAnOutPacketFollowsIt) {
    function_.SetMode(ScriptedFunction::Mode::Echo);
    Submission& r = Transfer(*port_, in_, 8, true);
    Submission& w = Transfer(*port_, out_, 8, false, Bytes(8, 0x77));
    ASSERT_EQ(Completed(w), STATUS_SUCCESS);
    ASSERT_EQ(Completed(r), STATUS_SUCCESS);
    EXPECT_EQ(r.buffer[0], 0x77);
    const auto trace = bus_->Trace();
    ASSERT_EQ(trace.size(), 2u);
    const emu::usb::TraceRecord& out = trace[0].in ? trace[1] : trace[0];
    const emu::usb::TraceRecord& in = trace[0].in ? trace[0] : trace[1];
    EXPECT_GE(in.wire, out.when);
    EXPECT_EQ(in.wire, Poll(out.when, GetParam().inIntervalMs));
    EXPECT_LE(w.sequence, r.sequence) << "the answer completed before the packet it answers";
}

INSTANTIATE_TEST_SUITE_P(
    Bus, Wire,
    ::testing::Values(
        WireCase{.name = "Off", .wireModel = false, .inIntervalMs = 10, .outIntervalMs = 10},
        WireCase{.name = "OnReaderIntervals",
                 .wireModel = true,
                 .inIntervalMs = 10,
                 .outIntervalMs = 10},
        WireCase{
            .name = "OnOtherIntervals", .wireModel = true, .inIntervalMs = 4, .outIntervalMs = 24}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace usbtest

namespace usbtest {
namespace {

// The wire model on the wall clock: the bus thread's deadlines are wall times that pass while
// it works, so every transfer must still complete, in the order the device sent its packets.
class RealTimeWire : public UsbTest {
 protected:
    RealTimeWire() : UsbTest(emu::KernelConfig{.clock = emu::ClockMode::Real}) {}
};

TEST_F(RealTimeWire, TransfersCompleteInOrder) {
    bus_->SetOptions(emu::usb::BusOptions{.wireModel = true});
    Port& port = Plug(emu::usb::descriptors::PollIntervals(1, 1));
    const Configuration config = Configure(port);
    ASSERT_EQ(config.status, STATUS_SUCCESS);
    bus_->ClearTrace();
    function_.SetMode(ScriptedFunction::Mode::Echo);
    constexpr uint8_t kPackets = 8;
    for (uint8_t i = 0; i < kPackets; ++i) {
        Submission& r = Transfer(port, config.Pipe(kIn), 8, true);
        Submission& w = Transfer(port, config.Pipe(kOut), 8, false, Bytes(8, i));
        ASSERT_TRUE(Wait(w, 2000)) << "write " << int(i) << " did not complete";
        ASSERT_EQ(w.status, STATUS_SUCCESS);
        ASSERT_TRUE(Wait(r, 2000)) << "read " << int(i) << " did not complete";
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.buffer[0], i);
    }
    // Each transfer went on the wire after its submission and completed after that.
    const auto trace = bus_->Trace();
    ASSERT_EQ(trace.size(), 2u * kPackets);
    for (const emu::usb::TraceRecord& t : trace) {
        EXPECT_LE(t.submitted, t.wire) << "request " << t.irpId;
        EXPECT_LE(t.wire, t.when) << "request " << t.irpId;
    }
}

}  // namespace
}  // namespace usbtest

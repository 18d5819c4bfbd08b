// A hostile or broken reader through the real driver: floods of unasked packets and storms of
// card events, and what they leave behind in the bus trace of a long session.
#include "driver_fixture.hpp"
#include "link/link.h"
#include "sim/packets.hpp"

namespace drivertest {
namespace {

using sim::proto::Packet;

constexpr uint8_t kInEndpoint = 0x81;

// A long session holds a bounded trace: the last records, with the ones let go counted. The
// whole trace is kept only on request.
TEST_F(DriverTest, TraceOfALongSessionKeepsItsLastRecords) {
    sim::PluggedReader& reader = PlugAndStart();
    auto app = machine_->Open(reader);
    auto tracking = app->Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_EQ(tracking->DispatchStatus(), STATUS_PENDING);
    // Data chunks nobody asked for: the standing read takes each one and is posted again.
    constexpr size_t kFlood = 2 * sim::Machine::kTraceRecordsDefault;
    reader.firmware().Flood({Packet{PKT_DATA, 1, 0xAB, 0, 0, 0, 0, 0}}, kFlood);
    machine_->AdvanceMs(100);
    EXPECT_EQ(reader.port().PendingIn(kInEndpoint), 0u);
    EXPECT_EQ(machine_->bus().Trace(emu::usb::Bus::TraceScope::All).size(),
              sim::Machine::kTraceRecordsDefault);
    EXPECT_GE(machine_->bus().TraceDropped(), kFlood - sim::Machine::kTraceRecordsDefault);
    EXPECT_NE(machine_->TraceText().find("earlier records not kept"), std::string::npos);

    machine_->ClearTrace();
    machine_->SetTraceRecords(0);
    reader.firmware().Flood({Packet{PKT_DATA, 1, 0xAB, 0, 0, 0, 0, 0}}, kFlood);
    machine_->AdvanceMs(100);
    EXPECT_GE(machine_->bus().Trace().size(), kFlood);
    EXPECT_EQ(machine_->bus().TraceDropped(), 0u);
    EXPECT_EQ(app->Cleanup(), STATUS_SUCCESS);
    EXPECT_EQ(tracking->Wait()->status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace drivertest

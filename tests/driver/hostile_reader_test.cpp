// A hostile or broken reader through the real driver: floods of unasked packets and storms of
// card events, and what they leave behind in the bus trace of a long session.
#include "hostile_reader.hpp"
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

// ---------------------------------------------------------------------------------------------
// Every exchange ends within a limit derived from what its command can take
// ---------------------------------------------------------------------------------------------
using hostage::DripFedTransmit;
using hostage::HostageTest;
using hostage::TransmitInput;
using sim::ReaderFault;

// The transmit's whole reply: the card's 50 s, one reply packet's 5 s, then the 257-byte reply
// area's 43 chunks at 100 ms each; the drain after CMD_ABORT ends after 50 ms of quiet.
constexpr int64_t kTransmitReplyBudgetMs = 50000 + 5000 + 43 * 100;
constexpr int64_t kDrainQuietMs = 50;

class HostileReader : public HostageTest {
 protected:
    // The next transmit gets the card's own answer: a reply belongs to its command.
    void ExpectTheNextTransmitServed(sim::PluggedReader& reader) {
        reader.firmware().DisarmAll();
        const sim::IoResult next = Control(*app_, IOCTL_SMARTCARD_TRANSMIT, TransmitInput(), 288);
        EXPECT_EQ(next.status, STATUS_SUCCESS);
        ASSERT_GE(next.output.size(), 2u);
        EXPECT_EQ(next.output[next.output.size() - 2], 0x90);
        EXPECT_EQ(next.output.back(), 0x00);
    }
    static bool AbortSent(sim::PluggedReader& reader) {
        for (const sim::ReceivedRequest& r : reader.firmware().Received()) {
            if (!r.control && r.code == sim::proto::CMD_ABORT) return true;
        }
        return false;
    }
    int64_t ElapsedMs(emu::Ticks since) const {
        return (machine_->Now() - since) / emu::kTicksPerMs;
    }
};

// A reply header announcing 65535 bytes, then a chunk every 4.9 s: far more than the reply
// area holds, so the reply is abandoned at its header instead of read for 14.9 hours.
TEST_F(HostileReader, ReplyAnnouncedLongerThanTheAreaIsAbandonedAtOnce) {
    sim::PluggedReader& reader = ReadyReader();
    for (ReaderFault& f : DripFedTransmit(0xFFFF, 100)) reader.firmware().Arm(std::move(f));
    const emu::Ticks begin = machine_->Now();
    const sim::IoResult r = Control(*app_, IOCTL_SMARTCARD_TRANSMIT, TransmitInput(), 288);
    EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(r.information, 0u);
    EXPECT_LT(ElapsedMs(begin), 2 * kDrainQuietMs);
    EXPECT_TRUE(AbortSent(reader));
    ExpectTheNextTransmitServed(reader);
}

// A reply within the area, drip-fed a chunk every 4.9 s (it would take 3.4 minutes): the
// exchange ends at its reply limit, aborts the command and drains.
TEST_F(HostileReader, DripFedReplyEndsAtTheReplyLimit) {
    sim::PluggedReader& reader = ReadyReader();
    for (ReaderFault& f : DripFedTransmit(250, 42)) reader.firmware().Arm(std::move(f));
    const emu::Ticks begin = machine_->Now();
    const sim::IoResult r = Control(*app_, IOCTL_SMARTCARD_TRANSMIT, TransmitInput(), 288);
    EXPECT_EQ(r.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(r.information, 0u);
    const int64_t elapsed = ElapsedMs(begin);
    EXPECT_GE(elapsed, kTransmitReplyBudgetMs);
    EXPECT_LE(elapsed, kTransmitReplyBudgetMs + kDrainQuietMs + 10);
    EXPECT_TRUE(AbortSent(reader));
    ExpectTheNextTransmitServed(reader);
}

struct CancelCase {
    const char* name;
    bool drip;           // a drip-fed reply; otherwise a reader that stays silent
    int64_t promptlyMs;  // how soon after the cancel the request ends
};
void PrintTo(const CancelCase& c, std::ostream* out) {
    *out << c.name;
}
const CancelCase kCancelCases[] = {
    // Waiting for the first reply packet: at once.
    {.name = "SilentReader", .drip = false, .promptlyMs = 100},
    // Collecting the data: once the packet under way has come (4.9 s) or its limit passed.
    {.name = "DripFedReply", .drip = true, .promptlyMs = hostage::kDripMs + 100},
};

class CancelledTransmit : public HostileReader, public ::testing::WithParamInterface<CancelCase> {};

// The application cancels the transmit (CancelIo, or its thread ends): the request ends with
// STATUS_CANCELLED, the reader is sent CMD_ABORT, and the next transmit is served.
TEST_P(CancelledTransmit, EndsPromptlyAndAbortsTheCommand) {
    const CancelCase& c = GetParam();
    sim::PluggedReader& reader = ReadyReader();
    if (c.drip) {
        for (ReaderFault& f : DripFedTransmit(250, 42)) reader.firmware().Arm(std::move(f));
    } else {
        reader.firmware().Arm(
            {.kind = ReaderFault::Kind::Silence, .code = sim::proto::CMD_TRANSMIT_APDU});
    }
    auto transmit = app_->SubmitOnThread(IOCTL_SMARTCARD_TRANSMIT, TransmitInput(), 288);
    machine_->AdvanceMs(1000);
    ASSERT_FALSE(transmit->Done());
    const emu::Ticks cancelled = machine_->Now();
    (void)transmit->Cancel();
    const auto r = transmit->Wait(60000);
    ASSERT_TRUE(r.has_value());
    EXPECT_LT(ElapsedMs(cancelled), c.promptlyMs);
    EXPECT_EQ(r->status, STATUS_CANCELLED);
    EXPECT_EQ(r->information, 0u);
    EXPECT_TRUE(AbortSent(reader));
    ExpectTheNextTransmitServed(reader);
}

INSTANTIATE_TEST_SUITE_P(Hostile, CancelledTransmit, ::testing::ValuesIn(kCancelCases),
                         [](const ::testing::TestParamInfo<CancelCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Floods drain: after a card event nobody waited for, the standing read goes up again
// ---------------------------------------------------------------------------------------------
struct FloodCase {
    const char* name;
    std::vector<Packet> cycle;
    size_t count;
    int64_t intervalMs;
};
void PrintTo(const FloodCase& c, std::ostream* out) {
    *out << c.name;
}
const FloodCase kFloods[] = {
    // A card that seems to bounce in its slot: 2000 card events, one a millisecond.
    {.name = "CardEventStorm",
     .cycle = {Packet{PKT_EVENT, EVT_CARD_STATUS, 0, 0, 0, 0, 0, 0},
               Packet{PKT_EVENT, EVT_CARD_STATUS, 1, 0, 0, 0, 0, 0}},
     .count = 2000,
     .intervalMs = 1},
    // 100,000 unasked packets of every kind at once, card events among them.
    {.name = "UnaskedPackets",
     .cycle = {Packet{PKT_DATA, 6, 1, 2, 3, 4, 5, 6}, Packet{PKT_REPLY, 3, 5, 2, 0, 0, 0, 0},
               Packet{PKT_EVENT, 0x55, 1, 0, 0, 0, 0, 0}, Packet{7, 1, 2, 3, 4, 5, 6, 7},
               Packet{PKT_EVENT, EVT_CARD_STATUS, 1, 0, 0, 0, 0, 0}},
     .count = 100000,
     .intervalMs = 0},
};

class Floods : public HostileReader, public ::testing::WithParamInterface<FloodCase> {};

// The reader's backlog drains as it comes, with a tracking request waiting as a resource
// manager keeps one, and the first cold reset after the flood gets the card's ATR.
TEST_P(Floods, DrainAndTheFirstResetSucceeds) {
    const FloodCase& c = GetParam();
    sim::PluggedReader& reader = ReadyReader();
    auto tracking = app_->Submit(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    ASSERT_EQ(tracking->DispatchStatus(), STATUS_PENDING);
    reader.firmware().Flood(c.cycle, c.count, c.intervalMs);
    machine_->AdvanceMs(int64_t(c.count) * c.intervalMs + 100);
    EXPECT_EQ(reader.port().PendingIn(kInEndpoint), 0u) << "the backlog stayed in the reader";
    EXPECT_TRUE(tracking->Done());

    const sim::IoResult reset = Control(*app_, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
    EXPECT_EQ(reset.status, STATUS_SUCCESS);
    EXPECT_FALSE(reset.output.empty()) << "the ATR";
    EXPECT_EQ(Control(*app_, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status,
              STATUS_SUCCESS);
    ExpectTheNextTransmitServed(reader);
}

INSTANTIATE_TEST_SUITE_P(Hostile, Floods, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<FloodCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace drivertest

// The capture of a whole scenario, decoded by the reader protocol's Wireshark dissector under
// tshark: the driver's link above the simulated reader configures the device, takes a card
// event, exchanges commands with their data chunks and sees the card go. Every reader packet is
// decoded by kind, with its command, control code, event, reply status and chunk data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../common/emu_fixture.hpp"
#include "../common/run_command.hpp"
#include "emu/bus.hpp"
#include "link_device.hpp"
#include "sim/machine.hpp"

namespace {

using emu::testing::RunCommand;

NTSTATUS Exchange(PSMARTCARD_EXTENSION sc, UCHAR code, const std::vector<UCHAR>& data,
                  bool wantReply, UCHAR apduCase = 0) {
    const UCHAR headerBytes =
        code == CMD_TRANSMIT_APDU ? CMD_HEADER_BYTES_TRANSMIT : CMD_HEADER_BYTES;
    UCHAR header[PACKET_SIZE] = {PKT_COMMAND, headerBytes, code, 0, 0, apduCase, 0, 0};
    UCHAR status = 0;
    UCHAR reply[288] = {};
    ULONG length = 0;
    return ExchangeCommand(sc, header, data.empty() ? nullptr : data.data(),
                           static_cast<ULONG>(data.size()), wantReply ? &status : nullptr,
                           wantReply ? reply : nullptr, sizeof reply,
                           wantReply ? &length : nullptr);
}

// Every reader packet of the scenario, as the dissector shows it: direction, kind, summary.
const std::vector<std::string> kDecoded = {
    "reader to host,2,EVENT EVT_CARD_STATUS card present",
    "host to reader,1,COMMAND CMD_GET_VERSION data=0",
    "reader to host,1,REPLY status=5 (success) total=8",
    "reader to host,0,DATA n=6 524B5220322E [1-6 of 8]",
    "reader to host,0,DATA n=2 3130 [7-8 of 8]",
    "host to reader,1,COMMAND CMD_VENDOR_WRITE data=13",
    "host to reader,0,DATA n=6 6B616C766F2D [1-6 of 13]",
    "host to reader,0,DATA n=6 72616C76696F [7-12 of 13]",
    "host to reader,0,DATA n=1 21 [13-13 of 13]",
    "host to reader,1,COMMAND CMD_VENDOR_READ data=0",
    "reader to host,1,REPLY status=5 (success) total=13",
    "reader to host,0,DATA n=6 6B616C766F2D [1-6 of 13]",
    "reader to host,0,DATA n=6 72616C76696F [7-12 of 13]",
    "reader to host,0,DATA n=1 21 [13-13 of 13]",
    "host to reader,1,COMMAND CMD_TRANSMIT_APDU data=5 case=2",
    "host to reader,0,DATA n=5 00B0000004 [1-5 of 5]",
    "reader to host,1,REPLY status=15 (card error) total=1",
    "reader to host,0,DATA n=1 11 [1-1 of 1]",
    "host to reader,2,CONTROL CTL_GET_STATUS param=0x00",
    "reader to host,2,EVENT EVT_CARD_STATUS card present",
    "reader to host,2,EVENT EVT_CARD_STATUS no card",
};

// The scenario runs with the wire model off and on: the same packets, decoded the same way;
// with the model on they are spread over the endpoints' polls.
class Dissector : public emu::testing::EmuTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Dissector, DecodesEveryReaderPacketOfAScenario) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
    const bool wireModel = GetParam();
    const std::string path = ::testing::TempDir() + "reader_scenario_" +
                             std::to_string(::getpid()) + (wireModel ? "_wire" : "") + ".pcap";
    std::vector<emu::usb::TraceRecord> trace;
    {
        sim::Machine machine;
        machine.bus().SetOptions(emu::usb::BusOptions{.wireModel = wireModel});
        sim::PluggedReader& reader = machine.Plug();
        tools::LinkDevice device;
        std::string error;
        ASSERT_EQ(device.Create(reader, &error), STATUS_SUCCESS) << error;
        PSMARTCARD_EXTENSION sc = device.Smartcard();

        reader.InsertCard(std::make_shared<sim::EchoCard>());
        (void)StartEventRead(sc);  // pending until the reader sends a packet
        machine.AdvanceMs(1);
        EXPECT_EQ(Exchange(sc, CMD_GET_VERSION, {}, true), STATUS_SUCCESS);
        const std::vector<UCHAR> vendor = {'k', 'a', 'l', 'v', 'o', '-', 'r',
                                           'a', 'l', 'v', 'i', 'o', '!'};
        EXPECT_EQ(Exchange(sc, CMD_VENDOR_WRITE, vendor, false), STATUS_SUCCESS);
        EXPECT_EQ(Exchange(sc, CMD_VENDOR_READ, {}, true), STATUS_SUCCESS);
        // An APDU to a card that was never powered: the reader answers with an error status.
        (void)Exchange(sc, CMD_TRANSMIT_APDU, {0x00, 0xB0, 0x00, 0x00, 0x04}, true, 2);
        const UCHAR status[PACKET_SIZE] = {PKT_CONTROL, CTL_GET_STATUS, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(WriteAndAwaitEvent(sc, status, 1000), STATUS_SUCCESS);
        (void)StartEventRead(sc);
        reader.RemoveCard();
        machine.AdvanceMs(50);  // several polls of the IN endpoint with the wire model
        ASSERT_TRUE(machine.bus().WriteCapture(path));
        trace = machine.bus().Trace();
        EXPECT_EQ(device.Destroy(), 0u);
    }

    const auto lines = RunCommand(
        "tshark -X lua_script:" BRISVEL_SOURCE_DIR "/dissector/reader_packets.lua -r '" + path +
        "' -Y kpreader -T fields -E separator=, -e kpreader.direction "
        "-e kpreader.kind -e _ws.col.Info 2>/dev/null");
    std::remove(path.c_str());
    std::ostringstream all;
    for (const auto& l : lines) all << l << "\n";
    EXPECT_EQ(lines, kDecoded) << all.str();
    // Off, the packets take no time: only the scenario's own pause of 1 ms passes. On, each
    // endpoint carries one packet per poll (every 8 ms for the reader's bInterval of 10), and
    // each packet takes its wire time.
    ASSERT_FALSE(trace.empty());
    if (!wireModel) {
        EXPECT_EQ(trace.back().when, 1 * emu::kTicksPerMs);
        return;
    }
    std::map<uint8_t, emu::Ticks> previous;
    for (const emu::usb::TraceRecord& r : trace) {
        if (r.data.empty()) continue;  // cancelled standing reads moved nothing
        EXPECT_EQ(r.when, r.wire + emu::usb::LowSpeedTransactionTicks(r.data.size()));
        auto before = previous.find(r.endpointAddress);
        if (before != previous.end()) {
            EXPECT_GE(r.wire - before->second, emu::usb::LowSpeedPollingPeriod(10))
                << "two packets within one poll interval of endpoint " << int(r.endpointAddress);
        }
        previous[r.endpointAddress] = r.wire;
    }
}

INSTANTIATE_TEST_SUITE_P(Capture, Dissector, ::testing::Values(false, true), [](const auto& info) {
    return std::string(info.param ? "WireModelOn" : "WireModelOff");
});

}  // namespace

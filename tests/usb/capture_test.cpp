// The bus trace as a capture file: tshark must open it and decode every record as USB traffic
// of the USBPcap link type.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "../common/run_command.hpp"
#include "usb_fixture.hpp"

namespace usbtest {
namespace {

using emu::testing::RunCommand;

TEST_F(UsbTest, CaptureOpensInTsharkAsUsbTraffic) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
    Port& port = Plug();
    const Configuration config = Configure(port);
    ASSERT_EQ(config.status, STATUS_SUCCESS);
    bus_->ClearTrace();

    const Bytes command = {0x01, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
    Submission& w = Transfer(port, config.Pipe(kOut), 8, false, command);
    ASSERT_EQ(Completed(w), STATUS_SUCCESS);
    emu::SleepMs(5);
    Submission& r = Transfer(port, config.Pipe(kIn), 8, true);
    emu::SleepMs(2);
    port.SendIn(kIn, {0x01, 0x03, 0x05, 0x02, 0x00, 0, 0, 0});
    ASSERT_EQ(Completed(r), STATUS_SUCCESS);
    Submission& cancelled = Transfer(port, config.Pipe(kIn), 8, true);
    emu::SleepMs(1);
    IoCancelIrp(cancelled.irp);
    ASSERT_EQ(Completed(cancelled), STATUS_CANCELLED);

    const std::string path =
        testing::TempDir() + "usb_capture_" + std::to_string(::getpid()) + ".pcap";
    std::string error;
    ASSERT_TRUE(bus_->WriteCapture(path, &error)) << error;

    const auto lines = RunCommand(
        "tshark -r '" + path +
        "' -T fields -E separator=, -e frame.time_relative -e usb.irp_info.direction "
        "-e usb.device_address -e usb.endpoint_address -e usb.transfer_type -e usb.data_len "
        "-e usb.usbd_status -e usb.capdata -e _ws.col.Protocol 2>/dev/null");
    std::remove(path.c_str());
    std::ostringstream all;
    for (const auto& l : lines) all << l << "\n";
    // time, direction (0: submission, 1: completion), device, endpoint, transfer type
    // (interrupt), data length, USBD status, data, protocol.
    const std::vector<std::string> expected = {
        "0.000000000,0x00,1,0x02,0x01,8,0x00000000,0103020000000000,USB",
        "0.000000000,0x01,1,0x02,0x01,0,0x00000000,,USB",
        "0.005000000,0x00,1,0x81,0x01,0,0x00000000,,USB",
        "0.007000000,0x01,1,0x81,0x01,8,0x00000000,0103050200000000,USB",
        "0.007000000,0x00,1,0x81,0x01,0,0x00000000,,USB",
        "0.008000000,0x01,1,0x81,0x01,0,0xc0010000,,USB",
    };
    EXPECT_EQ(lines, expected) << all.str();
}

// Control requests appear in the capture as the host sent them (descriptor requests, the
// configuration, a pipe abort), so Wireshark learns the interface class of the reader's
// endpoints from the configuration descriptor and shows it on every interrupt transfer.
TEST_F(UsbTest, CaptureShowsControlRequestsAndTheInterfaceClass) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
    Port& port = Plug();
    const Configuration config = Configure(port);
    ASSERT_EQ(config.status, STATUS_SUCCESS);
    Submission& r = Transfer(port, config.Pipe(kIn), 8, true);
    port.SendIn(kIn, {0x02, 0x81, 0x01, 0, 0, 0, 0, 0});
    ASSERT_EQ(Completed(r), STATUS_SUCCESS);
    Submission& abort = PipeRequest(port, URB_FUNCTION_ABORT_PIPE, config.Pipe(kIn));
    ASSERT_EQ(Completed(abort), STATUS_SUCCESS);
    EXPECT_EQ(bus_->Trace().size(), 1u) << "Trace() holds the transfers only";

    const std::string path =
        testing::TempDir() + "usb_control_" + std::to_string(::getpid()) + ".pcap";
    ASSERT_TRUE(bus_->WriteCapture(path));
    const auto lines = RunCommand(
        "tshark -r '" + path +
        "' -T fields -E separator=, -E aggregator=+ -e usb.function -e usb.endpoint_address -e "
        "usb.transfer_type "
        "-e usb.control_stage -e usb.bDescriptorType -e usb.bInterfaceClass -e _ws.col.Info "
        "2>/dev/null");
    std::remove(path.c_str());
    std::ostringstream all;
    for (const auto& l : lines) all << l << "\n";
    // function, endpoint, transfer type, control stage, descriptor types (the whole
    // configuration holds the interface and its two endpoints), interface class, info.
    const std::vector<std::string> expected = {
        "0x000b,0x00,0x02,0,0x02,,GET DESCRIPTOR Request CONFIGURATION",
        "0x000b,0x80,0x02,3,0x02,,GET DESCRIPTOR Response CONFIGURATION",
        "0x000b,0x00,0x02,0,0x02,,GET DESCRIPTOR Request CONFIGURATION",
        "0x000b,0x80,0x02,3,0x02+0x04+0x05+0x05,0xff,GET DESCRIPTOR Response CONFIGURATION",
        "0x0000,0x00,0x02,0,,,SET CONFIGURATION Request",
        "0x0000,0x00,0x02,3,,,SET CONFIGURATION Response",
        "0x0009,0x81,0x01,,,0xff,URB_INTERRUPT in",
        "0x0009,0x81,0x01,,,0xff,URB_INTERRUPT in",
        "0x0002,0x81,0xfe,,,,URB_FUNCTION_ABORT_PIPE",
        "0x0002,0x81,0xfe,,,,URB_FUNCTION_ABORT_PIPE",
    };
    EXPECT_EQ(lines, expected) << all.str();
}

// With the wire model on, a completion's time stamp (to the clock's 100 ns) is when the packet
// had crossed the wire, and its comment gives the submission, wire and completion times.
TEST_F(UsbTest, CaptureCarriesSubmissionWireAndCompletionTimes) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
    bus_->SetOptions(emu::usb::BusOptions{.wireModel = true});
    Port& port = Plug();
    const Configuration config = Configure(port);
    ASSERT_EQ(config.status, STATUS_SUCCESS);
    bus_->ClearTrace();
    const emu::Ticks start = emu::Now();
    Submission& r = Transfer(port, config.Pipe(kIn), 8, true);
    port.SendInAt(kIn, Bytes(8, 0x42), start + 25 * emu::kTicksPerMs);
    ASSERT_EQ(Completed(r), STATUS_SUCCESS);
    ASSERT_EQ(start, 0) << "the times below count from the configuration at 0";

    const std::string path =
        testing::TempDir() + "usb_times_" + std::to_string(::getpid()) + ".pcapng";
    ASSERT_TRUE(bus_->WriteCapture(path));
    const auto lines = RunCommand("tshark -r '" + path +
                                  "' -T fields -E separator=, -e frame.time_relative "
                                  "-e usb.irp_info.direction -e frame.comment 2>/dev/null");
    std::remove(path.c_str());
    const std::vector<std::string> expected = {
        "0.000000000,0x00,",
        // Polled every 8 ms: the packet ready at 25 ms crosses at the poll at 32 ms.
        "0.032102000,0x01,submitted 0.0000 ms, wire 32.0000 ms, completed 32.1020 ms",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace usbtest

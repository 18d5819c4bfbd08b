// Hostile readers for the driver frame's tests: a reader that answers every key poll with a
// key, a reply drip-fed just inside the per-packet limit, and a started reader with a powered
// card in T=1 with an application's handle on it.
#pragma once

#include <memory>
#include <vector>

#include "driver_fixture.hpp"
#include "link/link.h"
#include "pinpad/pinpad.h"
#include "sim/packets.hpp"

namespace drivertest {
namespace hostage {

using sim::ReaderFault;
using sim::proto::Packet;

using sim::proto::CMD_GET_KEY;
using sim::proto::CMD_TRANSMIT_APDU;

constexpr int64_t kQueryIdleMs = 10000;  // the query's wait before it ends the requests
// An ended request gives up at its next step: at once between key polls, or once the reply
// packet it waits for has come or its 5 s have passed, then the abort's write.
constexpr int64_t kEndingMs = 5000 + 1000;

// A reader whose every key poll is answered with a correction, which the entry takes, so the
// direct verification's own bound is minutes away.
inline ReaderFault KeyStream() {
    ReaderFault f;
    f.kind = ReaderFault::Kind::Script;
    f.code = CMD_GET_KEY;
    f.count = 0;
    f.packets = {Packet{PKT_REPLY, 3, REPLY_STATUS_KEY, 1, 0, 0, 0, 0},
                 Packet{PKT_DATA, 1, sim::proto::KEY_BACKSPACE, 0, 0, 0, 0, 0}};
    return f;
}

// A transmit answered with a reply header announcing `announced` bytes, then `chunks` chunks
// of 6, one every 4.9 s, each just inside the 5 s a reply packet may take.
constexpr int kDripMs = 4900;
inline std::vector<ReaderFault> DripFedTransmit(uint16_t announced, size_t chunks) {
    ReaderFault script;
    script.kind = ReaderFault::Kind::Script;
    script.code = CMD_TRANSMIT_APDU;
    script.packets.push_back(Packet{PKT_REPLY, 3, REPLY_STATUS_SUCCESS, uint8_t(announced & 0xFF),
                                    uint8_t(announced >> 8), 0, 0, 0});
    for (size_t i = 0; i < chunks; ++i) {
        script.packets.push_back(Packet{PKT_DATA, 6, 1, 2, 3, 4, 5, 6});
    }
    ReaderFault paced{
        .kind = ReaderFault::Kind::Paced, .code = CMD_TRANSMIT_APDU, .value = kDripMs};
    return {script, paced};
}

inline std::vector<uint8_t> PinVerifyStructure() {
    const std::vector<uint8_t> apdu = {0x00, 0x20, 0x00, 0x80, 0x08, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<uint8_t> b = {0x00, 0x00, 0x82, 0x08, 0x00, 8, 4, 0x02,
                              0x01, 0x09, 0x04, 0x00, 0,    0, 0};
    const std::vector<uint8_t> length = Ulong(ULONG(apdu.size()));
    b.insert(b.end(), length.begin(), length.end());
    b.insert(b.end(), apdu.begin(), apdu.end());
    return b;
}

inline std::vector<uint8_t> TransmitInput() {
    std::vector<uint8_t> input = Ulong(SCARD_PROTOCOL_T1);
    const std::vector<uint8_t> pci = Ulong(8);
    input.insert(input.end(), pci.begin(), pci.end());
    for (uint8_t b : {0x00, 0x84, 0x00, 0x00, 0x08}) input.push_back(b);
    return input;
}

class HostageTest : public DriverTest {
 protected:
    // A started reader with a powered card in T=1, and an application's handle on it.
    sim::PluggedReader& ReadyReader() {
        sim::PluggedReader& reader = PlugCardAndStart();
        app_ = machine_->Open(reader);
        EXPECT_EQ(Control(*app_, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64).status,
                  STATUS_SUCCESS);
        EXPECT_EQ(Control(*app_, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4).status,
                  STATUS_SUCCESS);
        return reader;
    }
    std::unique_ptr<sim::PendingIo> HostileRequest(sim::PluggedReader& reader, bool pin) {
        if (pin) {
            reader.firmware().Arm(KeyStream());
            return app_->SubmitOnThread(IOCTL_FEATURE_VERIFY_PIN_DIRECT, PinVerifyStructure(), 2);
        }
        for (ReaderFault& f : DripFedTransmit(250, 42)) reader.firmware().Arm(std::move(f));
        return app_->SubmitOnThread(IOCTL_SMARTCARD_TRANSMIT, TransmitInput(), 288);
    }
    void TearDown() override {
        app_.reset();
        DriverTest::TearDown();
    }
    std::unique_ptr<sim::FileHandle> app_;
};

}  // namespace hostage
}  // namespace drivertest

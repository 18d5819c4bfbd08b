// The reader-link scenario: a reader is plugged, the driver's records are built above it, a
// card is inserted, commands travel to the reader and back, the card is removed while an
// application waits for that, and a silent reader runs a command into its time-out; then the
// bus trace and the verifier's verdict.
#include "link_demo.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "emu/bus.hpp"
#include "emu/kernel.hpp"
#include "link_device.hpp"
#include "sim/machine.hpp"
#include "sim/packets.hpp"

namespace {

// The status names of the bus trace; the temporary lives to the end of the printing call.
std::string Name(NTSTATUS status) {
    return emu::usb::NtStatusName(status);
}

const char* CardStateName(ULONG state) {
    static const char* const kNames[] = {"SCARD_UNKNOWN",   "SCARD_ABSENT",  "SCARD_PRESENT",
                                         "SCARD_SWALLOWED", "SCARD_POWERED", "SCARD_NEGOTIABLE",
                                         "SCARD_SPECIFIC"};
    return state < 7 ? kNames[state] : "?";
}

struct Reply {
    NTSTATUS status = STATUS_PENDING;
    UCHAR replyStatus = 0;
    std::vector<UCHAR> data;
};

Reply Command(PSMARTCARD_EXTENSION sc, UCHAR code, const std::vector<UCHAR>& data, bool wantReply) {
    Reply r;
    UCHAR header[PACKET_SIZE] = {PKT_COMMAND, CMD_HEADER_BYTES, code, 0, 0, 0, 0, 0};
    UCHAR reply[288] = {};
    ULONG length = 0;
    r.status =
        ExchangeCommand(sc, header, data.empty() ? nullptr : data.data(),
                        static_cast<ULONG>(data.size()), wantReply ? &r.replyStatus : nullptr,
                        wantReply ? reply : nullptr, sizeof(reply), wantReply ? &length : nullptr);
    r.data.assign(reply, reply + (length <= sizeof(reply) ? length : 0));
    return r;
}

std::string Text(const std::vector<UCHAR>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

int RunLinkDemo(std::FILE* out) {
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
        std::fprintf(out, "  [%s] %s\n", ok ? "ok" : "UNEXPECTED", what);
        if (!ok) ++failures;
    };
    const auto wallStart = std::chrono::steady_clock::now();
    emu::Kernel kernel;
    {
        sim::Machine machine;
        sim::PluggedReader& reader = machine.Plug();
        tools::LinkDevice device;
        std::string error;
        NTSTATUS status = device.Create(reader, &error);
        std::fprintf(out, "reader plugged, configured and its records built: %s%s%s\n",
                     Name(status).c_str(), error.empty() ? "" : " at ", error.c_str());
        if (!NT_SUCCESS(status)) return 1;
        PSMARTCARD_EXTENSION sc = device.Smartcard();
        auto app = machine.Open(reader);

        std::fprintf(out,
                     "\n-- a card is inserted; the standing read catches the reader's event\n");
        reader.InsertCard(std::make_shared<sim::EchoCard>());
        (void)StartEventRead(sc);
        machine.AdvanceMs(1);
        std::fprintf(out, "  card state %s, card present %d\n", CardStateName(GetCardState(sc)),
                     LinkFlag(device.Reader()->CardPresent));
        check(GetCardState(sc) == SCARD_PRESENT, "the card is reported present");

        std::fprintf(out,
                     "\n-- an application waits for the card to go (IOCTL_SMARTCARD_IS_ABSENT)\n");
        auto tracking = app->Submit(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
        machine.AdvanceMs(1);
        std::fprintf(out, "  the request is %s\n", tracking->Done() ? "complete" : "pending");
        check(!tracking->Done(), "the tracking request waits");

        std::fprintf(out, "\n-- command exchange: CMD_GET_VERSION through the standing read\n");
        Reply version = Command(sc, CMD_GET_VERSION, {}, true);
        std::fprintf(out, "  %s, reply status %u, %zu bytes: \"%s\"\n",
                     Name(version.status).c_str(), version.replyStatus, version.data.size(),
                     Text(version.data).c_str());
        check(version.status == STATUS_SUCCESS && version.replyStatus == REPLY_STATUS_SUCCESS,
              "the version came back");

        std::fprintf(out, "\n-- command exchange: 13 bytes in chunks of 6, 6 and 1, read back\n");
        const std::vector<UCHAR> vendor = {'k', 'a', 'l', 'v', 'o', '-', 'r',
                                           'a', 'l', 'v', 'i', 'o', '!'};
        Reply written = Command(sc, CMD_VENDOR_WRITE, vendor, false);
        Reply readBack = Command(sc, CMD_VENDOR_READ, {}, true);
        std::fprintf(out, "  write %s; read %s, %zu bytes: \"%s\"\n", Name(written.status).c_str(),
                     Name(readBack.status).c_str(), readBack.data.size(),
                     Text(readBack.data).c_str());
        check(readBack.data == vendor, "the reader gave back what was written");

        std::fprintf(out, "\n-- the card is removed while the application waits\n");
        reader.RemoveCard();
        machine.AdvanceMs(1);
        auto tracked = tracking->Wait(0);
        std::fprintf(out, "  card state %s; the tracking request completed with %s\n",
                     CardStateName(GetCardState(sc)),
                     tracked ? Name(tracked->status).c_str() : "nothing yet");
        check(tracked && tracked->status == STATUS_SUCCESS, "the application was told");

        std::fprintf(out, "\n-- the reader falls silent: a command runs into its time-out\n");
        sim::ReaderFault silence;
        silence.kind = sim::ReaderFault::Kind::Silence;
        reader.firmware().Arm(silence);
        (void)CancelEventRead(sc, 2000);
        const emu::Ticks before = emu::Now();
        Reply silent = Command(sc, CMD_GET_VERSION, {}, true);
        std::fprintf(out, "  %s after %lld ms of clock time\n", Name(silent.status).c_str(),
                     static_cast<long long>((emu::Now() - before) / emu::kTicksPerMs));
        check(silent.status == STATUS_INVALID_DEVICE_REQUEST, "the silent reader was given up");

        std::fprintf(out, "\n-- the bus trace\n");
        machine.PrintTrace(out);

        app.reset();
        tracking.reset();
        const uint64_t left = device.Destroy();
        check(left == 0, "every transfer ended when the device went away");
    }
    const bool clean = emu::verifier::Clean();
    std::fprintf(out, "\nverifier: %s\n", clean ? "no breach" : emu::verifier::Describe().c_str());
    check(clean, "the verifier saw no breach");
    const auto wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - wallStart)
                            .count();
    std::fprintf(out, "clock time %lld ms, wall time %lld ms\n",
                 static_cast<long long>(emu::NowMs()), static_cast<long long>(wallMs));
    return failures == 0 ? 0 : 1;
}

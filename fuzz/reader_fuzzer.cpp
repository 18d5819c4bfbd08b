// The reader side: the simulated reader's answers are rewritten from the input, request by
// request, while a fixed session of application requests runs: the status query at start,
// tracking, power and ATR, protocol, transmits, vendor requests, features, a PIN entry with its
// polls and finish, a direct verification, abort, GET_STATE. Before each request the input
// chooses how the reader answers it: exactly the packets it gives, silence, an unasked packet
// or card event inside the reply, wrong chunk counts or header bytes, a status in the data, a
// card removed halfway, a reply drip-fed at a pace, a flood of unasked packets; and how the bus
// carries it: short or zero-length packets, delays, failures, stalls; and unasked packets of 0 to
// 12 bytes queued on the IN pipe.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "harness.hpp"
#include "pinpad/pinpad.h"
#include "sim/card.hpp"
#include "sim/packets.hpp"
#include "sim/reader.hpp"

namespace {

using fuzzing::Bytes;
using fuzzing::Ulong;

constexpr uint8_t kInEndpoint = 0x81;

sim::proto::Packet TakePacket(FuzzedDataProvider& in) {
    sim::proto::Packet p{};
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(p.size());
    std::copy(bytes.begin(), bytes.end(), p.begin());
    return p;
}

// How the reader and the bus treat the next request, as the input says.
void ArmAnswer(FuzzedDataProvider& in, sim::PluggedReader& reader) {
    if (in.remaining_bytes() == 0) return;
    const uint8_t plan = in.ConsumeIntegral<uint8_t>();
    if (plan & 0x01) {
        sim::ReaderFault fault;
        fault.kind = static_cast<sim::ReaderFault::Kind>(
            in.ConsumeIntegralInRange<int>(0, static_cast<int>(sim::ReaderFault::Kind::Paced)));
        fault.count = in.ConsumeIntegralInRange<uint32_t>(1, 3);
        fault.index = in.ConsumeIntegralInRange<size_t>(0, 6);
        fault.value = in.ConsumeIntegral<uint8_t>();
        const size_t packets = in.ConsumeIntegralInRange<size_t>(0, 6);
        for (size_t i = 0; i < packets; ++i) fault.packets.push_back(TakePacket(in));
        if (fault.packets.empty()) fault.packets.push_back(sim::proto::Packet{});
        fault.data = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 40));
        reader.firmware().Arm(std::move(fault));
    }
    if (plan & 0x02) {
        using Kind = emu::usb::Fault::Kind;
        constexpr Kind kKinds[] = {Kind::ShortIn, Kind::Delay, Kind::FailAfterPending, Kind::Stall,
                                   Kind::RefuseAtOnce};
        emu::usb::Fault fault{.kind = in.PickValueInArray(kKinds)};
        fault.direction = in.ConsumeIntegralInRange<int>(-1, 1);
        fault.length = in.ConsumeIntegralInRange<uint32_t>(0, 7);
        fault.delayMs = in.ConsumeIntegralInRange<int64_t>(0, 8000);
        fault.count = in.ConsumeIntegralInRange<uint32_t>(1, 3);
        fault.skip = in.ConsumeIntegralInRange<uint32_t>(0, 4);
        reader.port().Arm(fault);
    }
    if (plan & 0x04) {
        const size_t unasked = in.ConsumeIntegralInRange<size_t>(1, 3);
        for (size_t i = 0; i < unasked; ++i) {
            reader.port().SendIn(
                kInEndpoint, in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 12)));
        }
    }
    if (plan & 0x08) reader.RemoveCard();
    if (plan & 0x10) reader.InsertCard(std::make_shared<sim::IsoCard>());
    if (plan & 0x20) {
        // A flood of unasked packets, or a storm of card events, at once or paced.
        std::vector<sim::proto::Packet> cycle;
        const size_t kinds = in.ConsumeIntegralInRange<size_t>(1, 2);
        for (size_t i = 0; i < kinds; ++i) cycle.push_back(TakePacket(in));
        reader.firmware().Flood(std::move(cycle), in.ConsumeIntegralInRange<size_t>(1, 2000),
                                in.ConsumeIntegralInRange<int64_t>(0, 5));
    }
}

void Disarm(sim::PluggedReader& reader) {
    reader.firmware().DisarmAll();
    if (reader.Plugged()) reader.port().DisarmAll();
}

Bytes TransmitInput(const Bytes& apdu) {
    Bytes input = Ulong(SCARD_PROTOCOL_T1);
    const Bytes pci = Ulong(8);
    input.insert(input.end(), pci.begin(), pci.end());
    input.insert(input.end(), apdu.begin(), apdu.end());
    return input;
}

Bytes PinVerifyInput() {
    const Bytes apdu = {0x00, 0x20, 0x00, 0x80, 0x08, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // A reader timer of 1 s: the keys come within 120 ms, and an entry the input breaks ends
    // by the timer rather than after the default 30 s of polls.
    Bytes b = {0x01, 0x00, 0x82, 0x08, 0x00, 8, 4, 0x02, 0x01, 0x09, 0x04, 0x00, 0, 0, 0};
    const Bytes length = Ulong(ULONG(apdu.size()));
    b.insert(b.end(), length.begin(), length.end());
    b.insert(b.end(), apdu.begin(), apdu.end());
    return b;
}

struct Step {
    ULONG code;
    Bytes input;
    ULONG outputLength;
    const char* keys = nullptr;  // typed on the pad as the request starts
};

}  // namespace

// Requests run after the input has armed its last answer: they show that the link recovered
// from it. The session stops there; the rest would meet the well-behaved reader and repeat what
// longer inputs cover.
constexpr int kRequestsAfterTheInput = 2;
constexpr int64_t kDirectEntryOpenMs = 500;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The pace comes from the input too: packets at the wire's pace, or all at once.
    const bool wireModel = in.remaining_bytes() > 0 && (in.ConsumeIntegral<uint8_t>() & 1) != 0;
    fuzzing::Session session(wireModel);
    sim::PluggedReader& reader = session.Plug();
    ArmAnswer(in, reader);  // the status query at start
    const bool started = session.StartAndOpen(reader);
    Disarm(reader);
    if (!started) return 0;

    const Bytes pvs = PinVerifyInput();
    const Step steps[] = {
        {IOCTL_SMARTCARD_GET_STATE, {}, 4},
        {IOCTL_SMARTCARD_IS_PRESENT, {}, 0},
        {IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64},
        {IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_Tx), 4},
        {IOCTL_SMARTCARD_TRANSMIT, TransmitInput({0x00, 0x84, 0x00, 0x00, 0x08}), 288},
        {IOCTL_SMARTCARD_TRANSMIT,
         TransmitInput({0x00, 0xA4, 0x04, 0x00, 0x06, 0xA0, 0x00, 0x00, 0x00, 0x99, 0x01, 0x00}),
         288},
        {IOCTL_VENDOR_GET_VERSION, {}, 64},
        {IOCTL_VENDOR_WRITE, {1, 2, 3, 4, 5, 6, 7}, 16},
        {IOCTL_VENDOR_READ, {}, 16},
        {IOCTL_VENDOR_SIGNAL, {}, 0},
        {IOCTL_SMARTCARD_GET_FEATURE_REQUEST, {}, 64},
        {IOCTL_FEATURE_IFD_PIN_PROPERTIES, {}, 8},
        {IOCTL_FEATURE_VERIFY_PIN_START, pvs, 16, "1234#"},
        {IOCTL_FEATURE_GET_KEY_PRESSED, {}, 1},
        {IOCTL_FEATURE_GET_KEY_PRESSED, {}, 1},
        {IOCTL_FEATURE_GET_KEY_PRESSED, {}, 1},
        {IOCTL_FEATURE_VERIFY_PIN_FINISH, {}, 3},
        {IOCTL_FEATURE_VERIFY_PIN_DIRECT, pvs, 2, "1234#"},
        {IOCTL_FEATURE_ABORT, {}, 3},
        {IOCTL_SMARTCARD_IS_ABSENT, {}, 0},
        {IOCTL_SMARTCARD_POWER, Ulong(SCARD_WARM_RESET), 64},
        {IOCTL_SMARTCARD_GET_STATE, {}, 4},
    };
    int after = 0;
    for (const Step& step : steps) {
        if (in.remaining_bytes() == 0 && ++after > kRequestsAfterTheInput) break;
        ArmAnswer(in, reader);
        if (step.keys != nullptr) reader.keypad().TypeAfterMs(20, step.keys, 20);
        if (wireModel || step.code != IOCTL_FEATURE_VERIFY_PIN_DIRECT) {
            (void)session.Request(step.code, step.input, step.outputLength);
        } else {
            // Without the wire's pace the driver polls the keypad a thousand times a second;
            // the keys are in by 120 ms. An entry the input broke is cancelled on the pad, and
            // one the pad cannot end (the reader no longer in the entry) by the system's
            // shutdown notice, rather than polled until the driver's bound (the reader's timer
            // plus 5 s) ends it. A stop would not do: its query waits for the request.
            (void)session.RequestBoundingEntry(step.code, step.input, step.outputLength,
                                               kDirectEntryOpenMs, true);
        }
        Disarm(reader);
    }
    return 0;
}

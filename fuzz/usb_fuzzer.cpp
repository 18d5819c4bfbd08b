// The USB side: any device and configuration descriptors at start. The device descriptor keeps
// its length and type bytes most of the time so that the configuration is reached; the
// configuration descriptor is any bytes, often built from interface and endpoint descriptors
// with fuzzed fields. When the start succeeds, the reader is used for a status query, a cold
// reset and a transmit before it is removed.
#include <fuzzer/FuzzedDataProvider.h>

#include "harness.hpp"
#include "smclib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    emu::usb::Descriptors d = emu::usb::descriptors::Reader();
    // The device descriptor: the reader's own with some bytes overwritten, or any bytes.
    if (in.ConsumeBool()) {
        d.device = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 24));
    } else {
        const size_t edits = in.ConsumeIntegralInRange<size_t>(0, 4);
        for (size_t i = 0; i < edits && !d.device.empty(); ++i) {
            d.device[in.ConsumeIntegralInRange<size_t>(0, d.device.size() - 1)] =
                in.ConsumeIntegral<uint8_t>();
        }
    }
    // The configuration: the reader's own with bytes overwritten and its length changed, or any
    // bytes.
    if (in.ConsumeBool()) {
        d.configuration = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
    } else {
        const size_t edits = in.ConsumeIntegralInRange<size_t>(0, 8);
        for (size_t i = 0; i < edits && !d.configuration.empty(); ++i) {
            d.configuration[in.ConsumeIntegralInRange<size_t>(0, d.configuration.size() - 1)] =
                in.ConsumeIntegral<uint8_t>();
        }
        const std::vector<uint8_t> tail = in.ConsumeRemainingBytes<uint8_t>();
        d.configuration.insert(d.configuration.end(), tail.begin(), tail.end());
    }

    fuzzing::Session session;
    sim::PluggedReader& reader = session.Plug(std::move(d));
    if (!session.StartAndOpen(reader)) return 0;
    (void)session.Request(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    (void)session.Request(IOCTL_SMARTCARD_POWER, fuzzing::Ulong(SCARD_COLD_RESET), 64);
    const fuzzing::Bytes transmit = {1, 0, 0, 0, 8, 0, 0, 0, 0x00, 0x84, 0x00, 0x00, 0x08};
    (void)session.Request(IOCTL_SMARTCARD_TRANSMIT, transmit, 288);
    return 0;
}

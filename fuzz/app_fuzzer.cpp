// The application side: any control code, with any input and output buffer sizes and contents,
// through the device-control gate of a started reader with an ISO card, against the well-behaved
// simulated reader. Between requests the input may also move the card or type on the pad, so
// that the card and PIN states the requests meet vary too.
//
// Input: a sequence of steps. Each starts with a selector byte: below kCodeCount, a known
// control code; 0xF0-0xF3 card and pad actions; anything else, a raw 32-bit code that follows.
// A request step then carries its output length (16 bits) and its input (a length byte or
// 16 bits, then the bytes).
#include <fuzzer/FuzzedDataProvider.h>

#include "harness.hpp"
#include "pinpad/pinpad.h"
#include "sim/card.hpp"

namespace {

// The known codes: the driver's table of admitted codes in its order, then one the gate refuses.
constexpr size_t kCodeCount = CONTROL_CODE_COUNT + 1;
constexpr ULONG KnownCode(size_t selector) {
    return selector < CONTROL_CODE_COUNT ? kControlCodes[selector].Code
                                         : IOCTL_SMARTCARD_GET_LAST_ERROR;
}
constexpr uint8_t kRemoveCard = 0xF0, kInsertCard = 0xF1, kTypeKeys = 0xF2, kWait = 0xF3;
constexpr size_t kMaxSteps = 24;
// The keys an input types arrive within 2.4 s of the request (the first at most 2000 ms after
// it, at most 8 keys 50 ms apart). A direct verification still open after that waits out the
// structure's timer, up to 255 s of key polls that cover nothing new: the pad cancels it then.
constexpr int64_t kDirectEntryOpenMs = 2500;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    fuzzing::Session session;
    sim::PluggedReader& reader = session.Plug();
    if (!session.StartAndOpen(reader)) fuzzing::Fail("the well-behaved reader did not start");

    for (size_t step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
        const uint8_t selector = in.ConsumeIntegral<uint8_t>();
        switch (selector) {
            case kRemoveCard:
                reader.RemoveCard();
                continue;
            case kInsertCard:
                reader.InsertCard(std::make_shared<sim::IsoCard>());
                continue;
            case kTypeKeys: {
                const std::string keys = in.ConsumeRandomLengthString(8);
                reader.keypad().TypeAfterMs(in.ConsumeIntegralInRange<int64_t>(0, 2000), keys, 50);
                continue;
            }
            case kWait:
                emu::SleepMs(in.ConsumeIntegralInRange<int64_t>(0, 60000));
                continue;
            default:
                break;
        }
        const ULONG code =
            selector < kCodeCount ? KnownCode(selector) : in.ConsumeIntegral<uint32_t>();
        const ULONG outputLength = in.ConsumeIntegral<uint16_t>();
        const size_t inputLength =
            in.ConsumeBool() ? in.ConsumeIntegral<uint8_t>() : in.ConsumeIntegral<uint16_t>();
        const std::vector<uint8_t> input = in.ConsumeBytes<uint8_t>(inputLength);
        if (code == IOCTL_FEATURE_VERIFY_PIN_DIRECT) {
            (void)session.RequestBoundingEntry(code, input, outputLength, kDirectEntryOpenMs,
                                               false);
        } else {
            (void)session.Request(code, input, outputLength);
        }
    }
    return 0;
}

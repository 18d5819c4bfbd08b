// What every fuzz target shares: one emulated system per input, with the real driver loaded
// through its entry point, and the checks every input must pass.
//
// Each request is sent as an application sends it and watched in virtual time: a request
// still pending after kLimitMs of clock time (longer than any limit the driver has, the PIN
// entry's longest timer included) is cancelled; one still pending after that is ended by a
// surprise removal of its reader, as any wait of the driver must end by removal; one that
// outlives even that is a hang, and the input fails. At the end every request has completed
// exactly once (the verifier), every returned count fits its buffer, and nothing is left in
// pool or outstanding once the driver is unloaded.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "emu/kernel.hpp"
#include "sim/machine.hpp"

namespace fuzzing {

inline constexpr int64_t kLimitMs = 300000;

// Prints the reason and aborts, so that libFuzzer keeps the input that led here.
[[noreturn]] void Fail(const std::string& reason);

class Session {
 public:
    // With `wireModel` the bus carries each packet at the low-speed wire's pace and the card
    // takes its time on the contacts, as the hardware would: a PIN entry then polls its reader
    // at the pace a real one is polled, not a thousand times a second of virtual time.
    explicit Session(bool wireModel = true);
    // Closes the handle, removes every device, unloads the driver and checks what is left.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    sim::Machine& machine() { return *machine_; }

    // Plugs a reader (with `descriptors`) holding an ISO card.
    sim::PluggedReader& Plug(emu::usb::Descriptors descriptors = emu::usb::descriptors::Reader());
    // Creates and starts the reader's device and opens a handle on it; false when any of it
    // failed (which a fuzzed reader or descriptor set may cause).
    bool StartAndOpen(sim::PluggedReader& reader);

    // One device-control request through the open handle, watched as described above.
    sim::IoResult Request(ULONG code, std::span<const uint8_t> input, ULONG outputLength);
    // The same, submitted now and collected by Collect (for requests that wait for a card).
    std::unique_ptr<sim::PendingIo> Submit(ULONG code, std::span<const uint8_t> input,
                                           ULONG outputLength);
    sim::IoResult Collect(sim::PendingIo& io, ULONG outputLength);
    // A request that holds a PIN entry open (direct verification), bounded for the fuzz session:
    // still open after `openMs`, the entry is cancelled on the pad; with `thenShutdown`, still
    // open `openMs` after that, it is ended by the system's shutdown notice.
    sim::IoResult RequestBoundingEntry(ULONG code, std::span<const uint8_t> input,
                                       ULONG outputLength, int64_t openMs, bool thenShutdown);

    sim::FileHandle* file() { return file_.get(); }
    sim::PluggedReader* reader() { return reader_; }

 private:
    void Removal();

    emu::Kernel kernel_;
    std::unique_ptr<sim::Machine> machine_;
    sim::PluggedReader* reader_ = nullptr;
    std::unique_ptr<sim::FileHandle> file_;
    bool removed_ = false;
};

using Bytes = std::vector<uint8_t>;
Bytes Ulong(ULONG value);

}  // namespace fuzzing

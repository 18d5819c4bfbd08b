// The full-lifecycle script of the reliability sweeps: one reader's life from plugging to the
// driver's unload, with every kind of request an application and the system send, run as an
// application and the system would run it. Every request is waited for with a virtual-time
// limit, so a request the driver never completes is reported, not waited for forever.
//
// A run records what each request gave and checks, whatever faults were armed, the properties
// that must hold after any fault: every request ended with a status other than STATUS_PENDING
// within its limit, no returned count beyond the caller's buffer, the verifier silent, no pool
// or request left outstanding, every unit number given back and every device object deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emu/kernel.hpp"
#include "sim/machine.hpp"

namespace reliability {

using Bytes = std::vector<uint8_t>;

// The longest any request of the script may take in clock time: the longest wait a request
// of the driver has (the PIN entry's inactivity timer, 30 s by default) with room to spare.
inline constexpr int64_t kRequestLimitMs = 120000;

// What one request of the script gave.
struct Outcome {
    std::string step;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    ULONG outputLength = 0;
    Bytes output;
};

struct RunResult {
    std::vector<Outcome> outcomes;
    // Every property that did not hold, in words; empty for a sound run.
    std::vector<std::string> faults;
    // Transfers the bus completed (every request of the bus, control requests included).
    size_t busRequests = 0;
    bool started = false;  // the first reader's start succeeded

    const Outcome* Find(const std::string& step) const;
    std::string Describe() const;
};

// Hooks a sweep uses to arm its fault at the right moment.
struct RunOptions {
    // Called once the machine exists and before the driver is loaded.
    std::function<void(sim::Machine&)> beforeLoad;
    // Called once the first reader is plugged, before its device is created.
    std::function<void(sim::Machine&, sim::PluggedReader&)> afterPlug;
    // Asked between the script's steps: true once the first reader has left the bus (a
    // removal sweep unplugs it at any moment); the script then sends the surprise removal.
    std::function<bool()> deviceGone;
    // Called once the script is done, before the machine (and its bus) is destroyed: a sweep
    // stops whatever of its own still acts on the bus.
    std::function<void(sim::Machine&)> beforeTeardown;
};

// Runs the script in the emulated kernel that the caller has booted, and checks the properties
// above once the machine is gone. The verifier's breaches are left for the caller to clear.
RunResult RunLifecycle(const RunOptions& options = {});

}  // namespace reliability

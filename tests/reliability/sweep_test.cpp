// The allocation, bus and removal sweeps: the full-lifecycle script is run once to count its
// allocation points, bus transfers and bus completions, then once for every point with a fault
// there. Each run must end with defined statuses, every request completed within its limit, no
// leak and no breach (RunLifecycle's checks).
//
// BRISVEL_SWEEP_STRIDE=n runs every n-th point only (scripts/sweep.sh runs the whole sweep).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "emu/bus.hpp"
#include "emu/kernel.hpp"
#include "reliability/lifecycle.hpp"

namespace reliability {
namespace {

// BRISVEL_SWEEP_TRACE=1 names each point on stderr before its run, so that a run the emulation
// aborts (a deadlock report) shows which point it was.
void TracePoint(const char* sweep, uint64_t k) {
    if (std::getenv("BRISVEL_SWEEP_TRACE") != nullptr)
        std::fprintf(stderr, "%s %llu\n", sweep, (unsigned long long)k);
}

// BRISVEL_SWEEP_FROM=k starts each sweep at point k (to rerun one point).
uint64_t From(uint64_t first) {
    const char* text = std::getenv("BRISVEL_SWEEP_FROM");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : first;
}

uint64_t Stride() {
    const char* text = std::getenv("BRISVEL_SWEEP_STRIDE");
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
    return value > 0 ? uint64_t(value) : 1;
}

// One run of the script in a kernel of its own.
RunResult RunBooted(const RunOptions& options = {}) {
    emu::Kernel kernel;
    RunResult result = RunLifecycle(options);
    emu::verifier::Clear();
    return result;
}

struct Baseline {
    RunResult result;
    uint64_t attempts[3] = {};
};

// The script without faults: what every sweep counts its points from.
const Baseline& Clean() {
    static const Baseline baseline = [] {
        Baseline b;
        emu::Kernel kernel;
        RunOptions options;
        options.beforeLoad = [](sim::Machine&) { emu::faults::Reset(); };
        b.result = RunLifecycle(options);
        for (emu::FaultSite site :
             {emu::FaultSite::Pool, emu::FaultSite::Irp, emu::FaultSite::WorkItem}) {
            b.attempts[static_cast<int>(site)] = emu::faults::Attempts(site);
        }
        if (!emu::verifier::Clean()) b.result.faults.push_back(emu::verifier::Describe());
        emu::verifier::Clear();
        return b;
    }();
    return baseline;
}

// Without faults the script is the story an application expects: each request succeeds.
TEST(Lifecycle, RunsCleanWithoutFaults) {
    const RunResult& r = Clean().result;
    ASSERT_TRUE(r.faults.empty()) << r.Describe();
    ASSERT_TRUE(r.started) << r.Describe();
    for (const char* step : {"start",
                             "open",
                             "state",
                             "tracking present",
                             "cold reset",
                             "protocol",
                             "transmit case 1",
                             "transmit case 2",
                             "transmit case 3",
                             "transmit case 4",
                             "vendor version",
                             "vendor write",
                             "vendor read",
                             "vendor signal",
                             "features",
                             "PIN properties",
                             "PIN start",
                             "PIN finish",
                             "PIN direct",
                             "tracking absent",
                             "tracking present again",
                             "warm reset",
                             "sleep",
                             "wake",
                             "state after wake",
                             "cold reset after wake",
                             "stop and start",
                             "cold reset after restart",
                             "transmit after restart",
                             "surprise removal",
                             "second start",
                             "orderly removal"}) {
        const Outcome* o = r.Find(step);
        ASSERT_NE(o, nullptr) << step << "\n" << r.Describe();
        EXPECT_EQ(o->status, STATUS_SUCCESS) << step << "\n" << r.Describe();
    }
    // The PIN entries reached the card: both end with the card's 90 00.
    EXPECT_EQ(r.Find("PIN finish")->output, (Bytes{0x90, 0x00}));
    EXPECT_EQ(r.Find("PIN direct")->output, (Bytes{0x90, 0x00}));
    // Requests after the surprise removal fail.
    EXPECT_FALSE(NT_SUCCESS(r.Find("transmit after removal")->status));
    EXPECT_GT(Clean().attempts[static_cast<int>(emu::FaultSite::Pool)], 0u);
    EXPECT_GT(r.busRequests, 0u);
}

struct SiteCase {
    const char* name;
    emu::FaultSite site;
};

void PrintTo(const SiteCase& c, std::ostream* os) {
    *os << c.name;
}

class AllocationSweep : public ::testing::TestWithParam<SiteCase> {};

// Fails the k-th allocation at the site, for every k the clean run reached.
TEST_P(AllocationSweep, EveryFailedAllocationEndsSoundly) {
    const emu::FaultSite site = GetParam().site;
    const uint64_t points = Clean().attempts[static_cast<int>(site)];
    ASSERT_TRUE(Clean().result.faults.empty());
    if (site == emu::FaultSite::Pool) {
        ASSERT_GT(points, 0u);
    }
    uint64_t failed = 0;
    for (uint64_t k = From(1); k <= points; k += Stride()) {
        TracePoint(GetParam().name, k);
        RunOptions options;
        options.beforeLoad = [&](sim::Machine&) {
            emu::faults::Reset();
            emu::faults::FailNth(site, k);
        };
        const RunResult r = RunBooted(options);
        EXPECT_TRUE(r.faults.empty())
            << GetParam().name << " allocation " << k << " of " << points << " failed:\n"
            << r.Describe();
        failed += r.faults.empty() ? 0 : 1;
        if (failed >= 3) break;
    }
    std::printf("%s: %llu allocation points swept\n", GetParam().name,
                static_cast<unsigned long long>(points));
}

INSTANTIATE_TEST_SUITE_P(Sites, AllocationSweep,
                         ::testing::Values(SiteCase{.name = "Pool", .site = emu::FaultSite::Pool},
                                           SiteCase{.name = "Irp", .site = emu::FaultSite::Irp},
                                           SiteCase{.name = "WorkItem",
                                                    .site = emu::FaultSite::WorkItem}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BusCase {
    const char* name;
    emu::usb::Fault::Kind kind;
};

void PrintTo(const BusCase& c, std::ostream* os) {
    *os << c.name;
}

class BusSweep : public ::testing::TestWithParam<BusCase> {};

// The k-th request on the first reader's port is refused at once, or fails once pending.
TEST_P(BusSweep, EveryFailedTransferEndsSoundly) {
    const uint64_t points = Clean().result.busRequests;
    ASSERT_GT(points, 0u);
    uint64_t failed = 0;
    for (uint64_t k = From(0); k < points; k += Stride()) {
        TracePoint(GetParam().name, k);
        RunOptions options;
        options.afterPlug = [&](sim::Machine&, sim::PluggedReader& reader) {
            reader.port().Arm(emu::usb::Fault{.kind = GetParam().kind,
                                              .status = STATUS_UNSUCCESSFUL,
                                              .usbdStatus = USBD_STATUS_DEV_NOT_RESPONDING,
                                              .count = 1,
                                              .skip = uint32_t(k)});
        };
        const RunResult r = RunBooted(options);
        EXPECT_TRUE(r.faults.empty())
            << GetParam().name << " request " << k << " of " << points << ":\n"
            << r.Describe();
        failed += r.faults.empty() ? 0 : 1;
        if (failed >= 3) break;
    }
    std::printf("%s: %llu bus requests swept\n", GetParam().name,
                static_cast<unsigned long long>(points));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BusSweep,
    ::testing::Values(BusCase{.name = "Refused", .kind = emu::usb::Fault::Kind::RefuseAtOnce},
                      BusCase{.name = "FailedAfterPending",
                              .kind = emu::usb::Fault::Kind::FailAfterPending}),
    [](const auto& info) { return std::string(info.param.name); });

// The reader leaves the bus right after the bus completed its k-th request, and Plug and Play
// then sends the surprise removal and, once the handle is closed, the removal.
TEST(RemovalSweep, RemovalAfterEveryCompletionEndsSoundly) {
    const uint64_t points = Clean().result.busRequests;
    ASSERT_GT(points, 0u);
    uint64_t failed = 0;
    uint64_t reached = 0;
    for (uint64_t k = From(0); k < points; k += Stride()) {
        TracePoint("removal", k);
        emu::Kernel kernel;
        std::atomic<bool> gone{false};
        std::unique_ptr<emu::hooks::Hold> hold;
        std::unique_ptr<emu::Thread> remover;
        RunOptions options;
        options.afterPlug = [&](sim::Machine& machine, sim::PluggedReader& reader) {
            hold = std::make_unique<emu::hooks::Hold>(
                emu::hooks::Match{.point = emu::hooks::Point::CompletionRoutine,
                                  .thread = "usb-bus",
                                  .skip = uint32_t(k)});
            emu::hooks::Hold* h = hold.get();
            emu::usb::Bus* bus = &machine.bus();
            emu::usb::Port* port = &reader.port();
            remover = std::make_unique<emu::Thread>("remover", [h, bus, port, &gone] {
                if (!h->WaitReached(10 * kRequestLimitMs)) return;
                h->Release();
                bus->Unplug(*port);
                gone = true;
            });
        };
        // The script sees the device gone between its steps (and while it waits for a
        // request) and then sends the surprise removal, as Plug and Play does.
        options.deviceGone = [&] { return gone.load(); };
        // A hold caught only at the end must not unplug into a bus that is being destroyed.
        options.beforeTeardown = [&](sim::Machine&) {
            if (hold) hold->Release();
            if (remover && remover->Joinable()) remover->Join();
        };
        const RunResult r = RunLifecycle(options);
        if (hold) hold->Release();
        if (remover && remover->Joinable()) remover->Join();
        reached += gone ? 1 : 0;
        emu::verifier::Clear();
        EXPECT_TRUE(r.faults.empty())
            << "removal after completion " << k << " of " << points << ":\n"
            << r.Describe();
        failed += r.faults.empty() ? 0 : 1;
        if (failed >= 3) break;
    }
    EXPECT_GT(reached, 0u);
    std::printf("removal: %llu points swept, %llu reached\n",
                static_cast<unsigned long long>(points), static_cast<unsigned long long>(reached));
}

}  // namespace
}  // namespace reliability

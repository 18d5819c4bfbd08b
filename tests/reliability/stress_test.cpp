// Many readers at once: 8 readers, 4 application threads each sending a mix of card, vendor
// and tracking requests on handles of their own, while a storm thread per reader inserts and
// removes the card, stops and restarts the device, and puts the reader to sleep and wakes it
// (the card may change while it sleeps). Every request must end within its limit with a
// defined status and a count within its buffer; a wake must succeed; the emulation reports any
// deadlock. Once the storms are over, every reader must still stop and start and power a newly
// inserted card, the verifier stays silent and nothing is left once the driver is unloaded.
//
// The seeded perturbation of the emulated kernel widens the race windows; the seed is printed
// and BRISVEL_STRESS_SEED reruns one. BRISVEL_STRESS_REQUESTS sets the requests per thread
// (scripts/sweep.sh runs 10000).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/emu_fixture.hpp"
#include "driver/driver.h"
#include "emu/bus.hpp"
#include "pinpad/pinpad.h"
#include "sim/card.hpp"
#include "sim/machine.hpp"

namespace reliability {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::proto::Packet;

constexpr size_t kReaders = 8;
constexpr size_t kThreadsPerReader = 4;
constexpr int64_t kLimitMs = 120000;

uint64_t EnvOr(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

Bytes Ulong(ULONG value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

struct Mix {
    ULONG code;
    Bytes input;
    ULONG outputLength;
    bool tracking = false;  // waits for a card event: cancelled when none came
};

std::vector<Mix> RequestMix() {
    Bytes transmit = Ulong(SCARD_PROTOCOL_T1);
    const Bytes pci = Ulong(8);
    transmit.insert(transmit.end(), pci.begin(), pci.end());
    const Bytes apdu = {0x00, 0x84, 0x00, 0x00, 0x08};
    transmit.insert(transmit.end(), apdu.begin(), apdu.end());
    return {
        {.code = IOCTL_SMARTCARD_GET_STATE, .input = {}, .outputLength = 4},
        {.code = IOCTL_SMARTCARD_POWER, .input = Ulong(SCARD_COLD_RESET), .outputLength = 64},
        {.code = IOCTL_SMARTCARD_SET_PROTOCOL,
         .input = Ulong(SCARD_PROTOCOL_Tx),
         .outputLength = 4},
        {.code = IOCTL_SMARTCARD_TRANSMIT, .input = transmit, .outputLength = 288},
        {.code = IOCTL_SMARTCARD_TRANSMIT, .input = transmit, .outputLength = 288},
        {.code = IOCTL_VENDOR_GET_VERSION, .input = {}, .outputLength = 64},
        {.code = IOCTL_VENDOR_SIGNAL, .input = {}, .outputLength = 0},
        {.code = IOCTL_SMARTCARD_GET_FEATURE_REQUEST, .input = {}, .outputLength = 64},
        {.code = IOCTL_FEATURE_GET_KEY_PRESSED, .input = {}, .outputLength = 1},
        {.code = IOCTL_SMARTCARD_IS_PRESENT, .input = {}, .outputLength = 0, .tracking = true},
        {.code = IOCTL_SMARTCARD_IS_ABSENT, .input = {}, .outputLength = 0, .tracking = true},
    };
}

struct Tally {
    std::atomic<uint64_t> completed{0};
    std::atomic<uint64_t> succeeded{0};
    std::atomic<uint64_t> cancelled{0};
    std::atomic<uint64_t> faults{0};
    std::mutex mutex;
    std::vector<std::string> firstFaults;
    std::map<NTSTATUS, uint64_t> byStatus;  // how the requests ended

    void Fault(std::string text) {
        ++faults;
        std::lock_guard lock(mutex);
        if (firstFaults.size() < 5) firstFaults.push_back(std::move(text));
    }
    void Merge(const std::map<NTSTATUS, uint64_t>& statuses) {
        std::lock_guard lock(mutex);
        for (const auto& [status, count] : statuses) byStatus[status] += count;
    }
};

// One reader's system sleep and wake, as the power manager sends them: QUERY_POWER for S3, and
// only when the driver agrees SET_POWER to S3, a pause in which the card may change, then
// SET_POWER to S0. A refused query means the system stays up, which is the driver's right; a
// failed set-power is not, and neither is a failed wake.
bool SleepAndWake(sim::Machine& machine, sim::PluggedReader& reader, std::mt19937_64& rng,
                  Tally& tally) {
    if (machine.SendSystemPower(reader, IRP_MN_QUERY_POWER, PowerSystemSleeping3,
                                PowerActionSleep) != STATUS_SUCCESS) {
        return false;
    }
    const NTSTATUS down =
        machine.SendSystemPower(reader, IRP_MN_SET_POWER, PowerSystemSleeping3, PowerActionSleep);
    if (down != STATUS_SUCCESS) {
        tally.Fault(reader.name() + ": sleep failed with " + emu::usb::NtStatusName(down));
    }
    emu::SleepMs(int64_t(rng() % 40));
    switch (rng() % 4) {
        case 0:
            reader.RemoveCard();
            break;
        case 1:
            reader.InsertCard(std::make_shared<sim::IsoCard>());
            break;
        default:
            break;
    }
    const NTSTATUS up =
        machine.SendSystemPower(reader, IRP_MN_SET_POWER, PowerSystemWorking, PowerActionNone);
    if (up != STATUS_SUCCESS) {
        tally.Fault(reader.name() + ": wake failed with " + emu::usb::NtStatusName(up));
    }
    return down == STATUS_SUCCESS;
}

class Stress : public emu::testing::EmuTest {
 protected:
    explicit Stress(emu::KernelConfig config = {}) : EmuTest(std::move(config)) {}

    // At least one request in `successDivisor` must succeed.
    void Run(uint64_t seed, uint64_t requestsPerThread, uint64_t successDivisor) {
        UnitBitmap = 0;
        DeviceCount = 0;
        std::printf("stress seed %llu (BRISVEL_STRESS_SEED reruns it)\n",
                    static_cast<unsigned long long>(seed));
        const auto wallStart = std::chrono::steady_clock::now();
        const emu::Ticks clockStart = emu::Now();
        emu::hooks::Perturb(seed, 0.05);
        auto machine = std::make_unique<sim::Machine>();
        machine->bus().SetTraceOptions({.enabled = false});
        ASSERT_EQ(machine->LoadDriver(DriverEntry), STATUS_SUCCESS);
        std::vector<sim::PluggedReader*> readers;
        for (size_t r = 0; r < kReaders; ++r) {
            sim::PluggedReader& reader =
                machine->Plug({}, emu::usb::descriptors::Reader(), "reader " + std::to_string(r));
            reader.InsertCard(std::make_shared<sim::IsoCard>());
            ASSERT_EQ(machine->AddAndStart(reader), STATUS_SUCCESS);
            readers.push_back(&reader);
        }
        std::vector<std::unique_ptr<sim::FileHandle>> handles;
        for (sim::PluggedReader* reader : readers) {
            for (size_t t = 0; t < kThreadsPerReader; ++t) {
                handles.push_back(machine->Open(*reader));
                ASSERT_EQ(handles.back()->OpenStatus(), STATUS_SUCCESS);
            }
        }

        const std::vector<Mix> mix = RequestMix();
        Tally tally;
        std::atomic<size_t> running{handles.size()};
        std::vector<std::unique_ptr<emu::Thread>> threads;
        for (size_t h = 0; h < handles.size(); ++h) {
            sim::FileHandle* file = handles[h].get();
            threads.push_back(
                std::make_unique<emu::Thread>("application " + std::to_string(h), [&, file, h] {
                    std::mt19937_64 rng(seed * 1000 + h);
                    std::map<NTSTATUS, uint64_t> statuses;
                    for (uint64_t i = 0; i < requestsPerThread; ++i) {
                        const Mix& m = mix[rng() % mix.size()];
                        auto io = file->Submit(m.code, m.input, m.outputLength);
                        std::optional<sim::IoResult> r = io->Wait(m.tracking ? 20 : kLimitMs);
                        if (!r && m.tracking) {
                            (void)io->Cancel();
                            r = io->Wait(kLimitMs);
                            if (r) ++tally.cancelled;
                        }
                        if (!r) {
                            tally.Fault("request " + std::to_string(m.code) + " never ended");
                            break;
                        }
                        ++tally.completed;
                        ++statuses[r->status];
                        if (r->status == STATUS_SUCCESS) ++tally.succeeded;
                        if (r->status == STATUS_PENDING)
                            tally.Fault("completed with STATUS_PENDING");
                        if (r->information > m.outputLength || r->output.size() > m.outputLength) {
                            tally.Fault("returned count beyond the buffer");
                        }
                    }
                    tally.Merge(statuses);
                    --running;
                }));
        }
        // The storms: the card comes and goes, and now and then the device is stopped and
        // started again or the reader sleeps and wakes, while the application threads run.
        std::vector<std::unique_ptr<emu::Thread>> storms;
        std::atomic<uint64_t> stops{0};
        std::atomic<uint64_t> sleeps{0};
        for (size_t r = 0; r < readers.size(); ++r) {
            sim::PluggedReader* reader = readers[r];
            storms.push_back(
                std::make_unique<emu::Thread>("storm " + std::to_string(r), [&, reader, r] {
                    std::mt19937_64 rng(seed * 7919 + r);
                    while (running.load() > 0) {
                        emu::SleepMs(int64_t(rng() % 40));
                        switch (rng() % 8) {
                            case 0:
                                reader->RemoveCard();
                                break;
                            case 1:
                            case 2:
                                reader->InsertCard(std::make_shared<sim::IsoCard>());
                                break;
                            case 3:
                                if (machine->Rebalance(*reader) == STATUS_SUCCESS) ++stops;
                                break;
                            case 4:
                                if (SleepAndWake(*machine, *reader, rng, tally)) ++sleeps;
                                break;
                            case 5:
                                // A hostile reader: a storm of card events, or a flood of
                                // unasked packets, at once or one a millisecond.
                                reader->firmware().Flood(
                                    {Packet{2, 0x81, 0, 0, 0, 0, 0, 0},
                                     rng() % 2 == 0 ? Packet{2, 0x81, 1, 0, 0, 0, 0, 0}
                                                    : Packet{0, 6, 1, 2, 3, 4, 5, 6}},
                                    50 + size_t(rng() % 500), int64_t(rng() % 2));
                                break;
                            case 6: {
                                // A drip-fed answer to the next command, or key polls that a
                                // key answers every time.
                                sim::ReaderFault fault;
                                if (rng() % 2 == 0) {
                                    fault.kind = sim::ReaderFault::Kind::Paced;
                                    fault.value = int(rng() % 300);
                                } else {
                                    fault.kind = sim::ReaderFault::Kind::Reply;
                                    fault.code = 0x44;  // CMD_GET_KEY
                                    fault.count = 1 + uint32_t(rng() % 8);
                                    fault.value = 3;
                                    fault.data = {uint8_t(rng() % 2 == 0 ? 0x08 : 0x77)};
                                }
                                reader->firmware().Arm(std::move(fault));
                                break;
                            }
                            default:
                                break;
                        }
                    }
                }));
        }
        for (auto& t : threads) t->Join();
        for (auto& t : storms) t->Join();
        emu::hooks::StopPerturbing();

        // After the storms every reader still stops and starts, and powers a new card. Card
        // events the storm left drain through the standing read as they come; the restart
        // asks the reader for the card status, so the old card leaves before it. The new card
        // comes after it and is announced, as to the resource manager, by a tracking request
        // that posts the read: without it the driver still holds the reader empty.
        for (size_t r = 0; r < readers.size(); ++r) {
            sim::PluggedReader& reader = *readers[r];
            sim::FileHandle& file = *handles[r * kThreadsPerReader];
            reader.RemoveCard();
            EXPECT_EQ(machine->Rebalance(reader), STATUS_SUCCESS) << reader.name();
            reader.InsertCard(std::make_shared<sim::IsoCard>());
            auto present = file.Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
            std::optional<sim::IoResult> seen = present->Wait(kLimitMs);
            ASSERT_TRUE(seen.has_value()) << reader.name() << ": the new card was not seen";
            EXPECT_EQ(seen->status, STATUS_SUCCESS)
                << reader.name() << ": " << emu::usb::NtStatusName(seen->status);
            const sim::IoResult power =
                file.Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
            EXPECT_EQ(power.status, STATUS_SUCCESS)
                << reader.name() << ": " << emu::usb::NtStatusName(power.status);
            EXPECT_FALSE(power.output.empty()) << reader.name() << ": no ATR";
        }

        const double wallSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        std::printf(
            "stress: %llu requests completed (%llu succeeded, %llu tracking cancelled), "
            "%llu stops, %llu sleeps, over %zu readers x %zu threads; %.1f s wall time, "
            "%lld ms on the clock\n",
            static_cast<unsigned long long>(tally.completed.load()),
            static_cast<unsigned long long>(tally.succeeded.load()),
            static_cast<unsigned long long>(tally.cancelled.load()),
            static_cast<unsigned long long>(stops.load()),
            static_cast<unsigned long long>(sleeps.load()), kReaders, kThreadsPerReader,
            wallSeconds, static_cast<long long>((emu::Now() - clockStart) / emu::kTicksPerMs));
        std::printf("stress: requests by status:\n");
        for (const auto& [status, count] : tally.byStatus) {
            std::printf("  %-36s %llu\n", emu::usb::NtStatusName(status).c_str(),
                        static_cast<unsigned long long>(count));
        }
        std::string faults;
        for (const std::string& fault : tally.firstFaults) faults += fault + "\n";
        EXPECT_EQ(tally.faults.load(), 0u) << faults;
        EXPECT_EQ(tally.completed.load(), requestsPerThread * handles.size());
        // The mix was served, not merely failed: transmits and state queries succeed between
        // the storms. In virtual time the clock waits for the threads, and one request in four
        // succeeds at least.
        EXPECT_GT(tally.succeeded.load(), tally.completed.load() / successDivisor);

        handles.clear();
        machine.reset();
        EXPECT_EQ(emu::Pool().outstanding, 0u);
        EXPECT_EQ(emu::OutstandingIrps(), 0u);
        EXPECT_EQ(UnitBitmap, 0);
    }
};

TEST_F(Stress, ManyReadersThreadsAndStorms) {
    Run(EnvOr("BRISVEL_STRESS_SEED", 20261224), EnvOr("BRISVEL_STRESS_REQUESTS", 200), 4);
}

// The same in wall time, where the clock does not wait for the threads: fewer requests, and a
// lower floor of successes. A stop and start or a sleep and wake keeps its wall time here, and
// on a loaded machine it lasts longer still, while the application threads go on and are
// refused at once for as long as the device is stopped; in a long run those refusals outnumber
// the successes. One success in 20 still shows that the mix was served.
class StressRealTime : public Stress {
 protected:
    StressRealTime() : Stress(emu::KernelConfig{.clock = emu::ClockMode::Real}) {}
};

TEST_F(StressRealTime, ManyReadersThreadsAndStorms) {
    Run(EnvOr("BRISVEL_STRESS_SEED", 20261225), EnvOr("BRISVEL_STRESS_REAL_REQUESTS", 25), 20);
}

}  // namespace
}  // namespace reliability

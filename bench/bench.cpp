// brisvel_bench: what the emulation costs per reader packet, and how it scales over readers.
//
// Every case runs through the real driver as Windows loads it (DriverEntry, AddDevice, the
// start of each reader) on the simulated machine, and acts as an application with the
// smart-card device-control requests. For each case the program measures:
//   - the packets one operation moves on the bus (successful transfers, IN and OUT);
//   - with one reader, the wall time per operation and per packet, and packets per second;
//   - with N readers in one machine, each driven by its own application thread, the packets
//     per second of all of them and the ratio to N times one reader's;
//   - with the wire model and card time on, the virtual (wire) time per operation against its
//     wall time, and the ratio of that virtual time to the least wire time the operation's
//     packets allow: every packet takes one poll of its interrupt endpoint, and in the reader's
//     strictly sequential exchange (each packet waits for the one before) every packet waits
//     for a poll of its own, so no run takes less than IN packets x IN polling period plus OUT
//     packets x OUT polling period (the period Windows derives from each endpoint's bInterval:
//     8 ms for the reader's 10); a ratio above 1 is polls the run left unused.
// The figures are printed as tables, and as JSON with --json. The program asserts no figure;
// it fails (exit 1) when an operation does not give its expected answer, and with exit 3 when
// the emulation's verifier caught the driver breaking a kernel rule.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client.hpp"
#include "codes.hpp"
#include "driver/driver.h"
#include "emu/bus.hpp"
#include "emu/kernel.hpp"
#include "session.hpp"
#include "sim/card.hpp"

namespace {

using brisvel::Reply;
using brisvel::Session;
using WallClock = std::chrono::steady_clock;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

// Room for a vendor reply: the reader's data and the driver's version string behind it.
constexpr ULONG kVendorReplyRoom = 256 + 6;
// The bulk case: a case 4 APDU of 255 bytes in all (header, Lc, 249 data bytes, Le 00) whose
// response is 256 bytes in all (254 data bytes and 90 00), the largest exchange both of whose
// halves fit the driver's transmit areas.
constexpr size_t kBulkApduLength = 255;
constexpr size_t kBulkResponseData = 254;
constexpr uint8_t kSw1Ok = 0x90;
constexpr uint8_t kSw2Ok = 0x00;
// Direct PIN verification: the ISO card's PIN typed on the pad. The first key comes once the
// reader has begun the entry even with the wire model on; keys land half a millisecond off the
// millisecond grid so that no key is due at the same instant as a driver's poll.
constexpr const char* kPinKeys = "1234#";
constexpr int64_t kFirstKeyMs = 300;
constexpr int64_t kKeyIntervalMs = 20;
constexpr emu::Ticks kKeyOffsetTicks = emu::kTicksPerMs / 2;

// Answers every reset with a T=1 ATR and every command with kBulkResponseData bytes and 90 00.
class BulkCard : public sim::Card {
 protected:
    std::vector<uint8_t> OnReset(bool) override {
        return sim::BuildAtr(sim::Protocols::T1, std::vector<uint8_t>{'B', 'E', 'N', 'C', 'H'});
    }
    std::optional<std::vector<uint8_t>> OnCommand(const sim::Apdu&, sim::Protocol) override {
        std::vector<uint8_t> response(kBulkResponseData);
        for (size_t i = 0; i < response.size(); ++i) response[i] = static_cast<uint8_t>(i);
        response.push_back(kSw1Ok);
        response.push_back(kSw2Ok);
        return response;
    }
};

// The mute card answers resets, with a T=1 ATR, but no command.
const std::vector<uint8_t> kMuteCardAtr = sim::EchoCard::DefaultAtr();

std::vector<uint8_t> BulkApdu() {
    std::vector<uint8_t> apdu = {0x00, 0xD6, 0x00, 0x00, static_cast<uint8_t>(kBulkApduLength - 6)};
    for (size_t i = 0; i < kBulkApduLength - 6; ++i) apdu.push_back(static_cast<uint8_t>(i));
    apdu.push_back(0x00);  // Le 00: up to 256 bytes
    return apdu;
}

bool EndsOk(const std::vector<uint8_t>& data) {
    return data.size() >= 2 && data[data.size() - 2] == kSw1Ok && data.back() == kSw2Ok;
}

// One operation of a case on one reader; false when it did not give the expected answer.
using Operation = bool (*)(Session&, size_t reader);

bool PowerAndSelect(Session& session, size_t reader) {
    const Reply atr = brisvel::PowerCard(session, reader, SCARD_COLD_RESET);
    if (!atr.Ok() || atr.data.empty()) return false;
    return brisvel::SelectProtocol(session, reader, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1).Ok();
}

bool GetVersion(Session& session, size_t reader) {
    const Reply reply =
        session.Control(reader, brisvel::IOCTL_VENDOR_GET_VERSION, {}, kVendorReplyRoom);
    return reply.Ok() && !reply.data.empty();
}

bool TransmitBulk(Session& session, size_t reader) {
    static const std::vector<uint8_t> apdu = BulkApdu();
    const Reply reply = brisvel::Transmit(session, reader, SCARD_PROTOCOL_T1, apdu);
    return reply.Ok() && reply.data.size() == kBulkResponseData + 2 && EndsOk(reply.data);
}

bool CollectAtr(Session& session, size_t reader) {
    const Reply reply = brisvel::PowerCard(session, reader, SCARD_COLD_RESET);
    return reply.Ok() && !reply.data.empty();
}

bool VerifyPinDirect(Session& session, size_t reader) {
    static const std::vector<uint8_t> structure =
        brisvel::BuildPinVerifyStructure(brisvel::PinVerifyParams{});
    session.Reader(reader).keypad().TypeAt(
        emu::Now() + kFirstKeyMs * emu::kTicksPerMs + kKeyOffsetTicks, kPinKeys, kKeyIntervalMs);
    const Reply reply =
        session.Control(reader, brisvel::IOCTL_FEATURE_VERIFY_PIN_DIRECT, structure, 2);
    return reply.Ok() && reply.data == std::vector<uint8_t>{kSw1Ok, kSw2Ok};
}

// The card never answers, so the reader's card time-out runs out (cardTimeoutMs of virtual
// time) and it reports the card mute; the driver's wait for that reply is a virtual wait too.
bool TransmitToMuteCard(Session& session, size_t reader) {
    static const std::vector<uint8_t> apdu = {0x00, 0xB0, 0x00, 0x00, 0x10};
    const Reply reply = brisvel::Transmit(session, reader, SCARD_PROTOCOL_T1, apdu);
    return reply.status == STATUS_IO_TIMEOUT;
}

enum class CardKind { Iso, Bulk, Mute };

struct Case {
    const char* name;
    const char* summary;
    CardKind card;
    Operation prepare;  // once per reader before the measurement; may be null
    Operation run;
    // A time-out's cost is its wall time alone: no scaling or wire figures.
    bool timeOut = false;
};

constexpr Case kCases[] = {
    {.name = "get_version",
     .summary = "vendor GET_VERSION request",
     .card = CardKind::Iso,
     .prepare = nullptr,
     .run = GetVersion},
    {.name = "apdu_255",
     .summary = "255-byte APDU, 256-byte response (T=1)",
     .card = CardKind::Bulk,
     .prepare = PowerAndSelect,
     .run = TransmitBulk},
    {.name = "atr",
     .summary = "cold reset and ATR collection",
     .card = CardKind::Iso,
     .prepare = nullptr,
     .run = CollectAtr},
    {.name = "pin_direct",
     .summary = "direct PIN verification on the pad",
     .card = CardKind::Iso,
     .prepare = PowerAndSelect,
     .run = VerifyPinDirect},
    {.name = "timeout",
     .summary = "APDU to a card that never answers",
     .card = CardKind::Mute,
     .prepare = PowerAndSelect,
     .run = TransmitToMuteCard,
     .timeOut = true},
};

struct Intervals {
    emu::Ticks in = 0;
    emu::Ticks out = 0;
};

// The polling periods of the reader's interrupt endpoints, from its configuration descriptor.
Intervals ReaderIntervals() {
    constexpr uint8_t kEndpointType = 5;
    constexpr uint8_t kDirectionIn = 0x80;
    const std::vector<uint8_t> config = emu::usb::descriptors::Reader().configuration;
    Intervals intervals;
    for (size_t at = 0; at + 1 < config.size() && config[at] != 0; at += config[at]) {
        if (config[at + 1] != kEndpointType || at + 6 >= config.size()) continue;
        // The host polls at the period Windows derives from bInterval, not at bInterval.
        const emu::Ticks interval = emu::usb::LowSpeedPollingPeriod(config[at + 6]);
        ((config[at + 2] & kDirectionIn) != 0 ? intervals.in : intervals.out) = interval;
    }
    return intervals;
}

struct PacketCount {
    uint64_t in = 0;
    uint64_t out = 0;
    uint64_t Total() const { return in + out; }
};

class BenchError {
 public:
    int exitCode;
    std::string message;
};

// A machine with `readers` readers and the driver started on each, every reader prepared for
// the case. With `wire`, the bus models wire time and the readers model card time (the
// session turns both on together).
class Rig {
 public:
    Rig(const Case& c, size_t readers, bool wire) : case_(c) {
        brisvel::SessionOptions options;
        options.wire = wire;
        std::vector<brisvel::ReaderSetup> choices(readers);
        for (brisvel::ReaderSetup& choice : choices) {
            choice.card.kind = c.card == CardKind::Iso ? brisvel::CardChoice::Kind::Iso
                                                       : brisvel::CardChoice::Kind::None;
        }
        session_ = std::make_unique<Session>(options, std::move(choices), DriverEntry);
        Check(session_->Boot());
        for (size_t i = 0; i < readers && c.card != CardKind::Iso; ++i) {
            std::shared_ptr<sim::Card> card;
            if (c.card == CardKind::Bulk) {
                card = std::make_shared<BulkCard>();
            } else {
                card = std::make_shared<sim::MuteCard>(kMuteCardAtr);
            }
            session_->Reader(i).InsertCard(std::move(card));
        }
        Check(session_->LoadDriver());
        for (size_t i = 0; i < readers; ++i) {
            Check(session_->StartReader(i));
            if (c.prepare != nullptr && !c.prepare(*session_, i)) {
                throw BenchError{kExitFailed,
                                 fmt::format("{}: preparing reader {} failed", c.name, i)};
            }
        }
        Trace(false);
    }
    ~Rig() {
        if (session_ != nullptr) (void)session_->Finish(stderr);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    Session& session() { return *session_; }

    // One operation on reader 0 with the trace on, and the packets it moved.
    PacketCount CountOne() {
        emu::usb::Bus& bus = session_->machine().bus();
        bus.ClearTrace();
        Trace(true);
        Run(0);
        Trace(false);
        PacketCount count;
        for (const emu::usb::TraceRecord& r : bus.Trace()) {
            if (r.status != STATUS_SUCCESS) continue;
            ++(r.in ? count.in : count.out);
        }
        bus.ClearTrace();
        return count;
    }

    void Run(size_t reader) {
        if (!case_.run(*session_, reader)) {
            throw BenchError{kExitFailed,
                             fmt::format("{}: an operation on reader {} did not give its answer",
                                         case_.name, reader)};
        }
    }

    // Ends the run as the system would, and reports a breach of the verifier.
    void Finish() {
        std::optional<brisvel::Failure> failure = session_->Finish(stderr);
        session_.reset();
        if (failure) throw BenchError{failure->exitCode, failure->message};
    }

 private:
    void Check(const std::optional<brisvel::Failure>& failure) {
        if (failure) throw BenchError{failure->exitCode, failure->message};
    }
    void Trace(bool on) {
        session_->machine().bus().SetTraceOptions(emu::usb::TraceOptions{.enabled = on});
    }

    const Case& case_;
    std::unique_ptr<Session> session_;
};

double Seconds(WallClock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Throughput {
    size_t readers = 0;
    double wallSeconds = 0;
    double packetsPerSecond = 0;
};

// `iterations` operations on each of `readers` readers, each reader driven by its own
// application thread, all in one machine.
Throughput MeasureThroughput(const Case& c, size_t readers, int iterations) {
    Rig rig(c, readers, false);
    const PacketCount count = rig.CountOne();
    std::atomic<bool> failed{false};
    const auto start = WallClock::now();
    {
        std::vector<emu::Thread> threads;
        threads.reserve(readers);
        for (size_t r = 0; r < readers; ++r) {
            threads.emplace_back(fmt::format("bench app {}", r), [&, r] {
                for (int i = 0; i < iterations && !failed; ++i) {
                    if (!c.run(rig.session(), r)) failed = true;
                }
            });
        }
        for (emu::Thread& t : threads) t.Join();
    }
    const double wall = Seconds(WallClock::now() - start);
    if (failed) {
        throw BenchError{kExitFailed,
                         fmt::format("{}: an operation with {} readers did not give its answer",
                                     c.name, readers)};
    }
    rig.Finish();
    const double packets = static_cast<double>(count.Total()) * static_cast<double>(readers) *
                           static_cast<double>(iterations);
    return Throughput{
        .readers = readers, .wallSeconds = wall, .packetsPerSecond = wall > 0 ? packets / wall : 0};
}

struct WireFigures {
    int iterations = 0;
    PacketCount perOp;
    double virtualMsPerOp = 0;
    double wallUsPerOp = 0;
    double leastWireMsPerOp = 0;
};

WireFigures MeasureWire(const Case& c, int iterations) {
    Rig rig(c, 1, true);
    WireFigures w;
    w.iterations = iterations;
    w.perOp = rig.CountOne();
    const Intervals intervals = ReaderIntervals();
    const emu::Ticks least = static_cast<emu::Ticks>(w.perOp.in) * intervals.in +
                             static_cast<emu::Ticks>(w.perOp.out) * intervals.out;
    const emu::Ticks virtualStart = emu::Now();
    const auto wallStart = WallClock::now();
    for (int i = 0; i < iterations; ++i) rig.Run(0);
    const double wall = Seconds(WallClock::now() - wallStart);
    const emu::Ticks elapsed = emu::Now() - virtualStart;
    rig.Finish();
    const double n = static_cast<double>(iterations);
    w.virtualMsPerOp = static_cast<double>(elapsed) / static_cast<double>(emu::kTicksPerMs) / n;
    w.wallUsPerOp = wall * 1e6 / n;
    w.leastWireMsPerOp = static_cast<double>(least) / static_cast<double>(emu::kTicksPerMs);
    return w;
}

struct CaseResult {
    const Case* c = nullptr;
    int iterations = 0;
    PacketCount perOp;
    Throughput single;
    double virtualMsPerOp = 0;  // of the single-reader run (a time-out's limit)
    std::vector<Throughput> scaling;
    std::optional<WireFigures> wire;
};

struct Options {
    std::vector<std::string> cases;
    // Operations per reader and measurement; 0: as many as move about `packetBudget` packets
    // on one reader (at least kMinIterations), so that cases of very different sizes take
    // comparable time.
    int iterations = 0;
    int packetBudget = 20000;
    int wireIterations = 20;
    std::vector<size_t> readers = {1, 2, 4, 8};
    bool scaling = true;
    bool wire = true;
    std::string json;
};

constexpr int kMinIterations = 3;

CaseResult RunCase(const Case& c, Options options) {
    CaseResult result;
    result.c = &c;
    {
        // The single-reader figures, with the virtual time it took (each Rig boots its own
        // kernel, so the clock starts at zero).
        Rig rig(c, 1, false);
        result.perOp = rig.CountOne();
        if (options.iterations == 0) {
            const auto perOp = static_cast<int>(std::max<uint64_t>(result.perOp.Total(), 1));
            options.iterations = std::max(kMinIterations, options.packetBudget / perOp);
        }
        result.iterations = options.iterations;
        const emu::Ticks virtualStart = emu::Now();
        const auto start = WallClock::now();
        for (int i = 0; i < options.iterations; ++i) rig.Run(0);
        const double wall = Seconds(WallClock::now() - start);
        const double n = static_cast<double>(options.iterations);
        result.virtualMsPerOp = static_cast<double>(emu::Now() - virtualStart) /
                                static_cast<double>(emu::kTicksPerMs) / n;
        rig.Finish();
        const double packets = static_cast<double>(result.perOp.Total()) * n;
        result.single = Throughput{
            .readers = 1, .wallSeconds = wall, .packetsPerSecond = wall > 0 ? packets / wall : 0};
    }
    if (options.scaling && !c.timeOut) {
        for (size_t n : options.readers) {
            result.scaling.push_back(MeasureThroughput(c, n, options.iterations));
        }
    }
    if (options.wire && !c.timeOut) result.wire = MeasureWire(c, options.wireIterations);
    return result;
}

double Ratio(const CaseResult& r, const Throughput& t) {
    // The reference is the one-reader figure of the same (threaded) measurement when there is
    // one, so that both sides of the ratio pay for the application thread alike.
    double one = r.single.packetsPerSecond;
    for (const Throughput& s : r.scaling) {
        if (s.readers == 1) one = s.packetsPerSecond;
    }
    return one > 0 ? t.packetsPerSecond / (static_cast<double>(t.readers) * one) : 0;
}

double WallUsPerOp(const CaseResult& r) {
    return r.single.wallSeconds * 1e6 / static_cast<double>(r.iterations);
}

double WallUsPerPacket(const CaseResult& r) {
    const uint64_t packets = r.perOp.Total();
    return packets == 0 ? 0 : WallUsPerOp(r) / static_cast<double>(packets);
}

void PrintTables(std::FILE* out, const std::vector<CaseResult>& results, const Options& options) {
    std::fputs("one reader, wire model off\n", out);
    std::fputs(fmt::format("  {:<12} {:>6} {:>8} {:>8} {:>12} {:>12} {:>12} {:>14}\n", "case",
                           "ops", "pkts in", "pkts out", "wall us/op", "wall us/pkt", "packets/s",
                           "virtual ms/op")
                   .c_str(),
               out);
    for (const CaseResult& r : results) {
        std::fputs(
            fmt::format("  {:<12} {:>6} {:>8} {:>8} {:>12.2f} {:>12.3f} {:>12.0f} {:>14.3f}\n",
                        r.c->name, r.iterations, r.perOp.in, r.perOp.out, WallUsPerOp(r),
                        WallUsPerPacket(r), r.single.packetsPerSecond, r.virtualMsPerOp)
                .c_str(),
            out);
    }
    bool anyScaling = false;
    for (const CaseResult& r : results) anyScaling = anyScaling || !r.scaling.empty();
    if (anyScaling) {
        std::fputs(
            "\nN readers in one machine: packets/s of all readers (ratio to N x one reader)\n",
            out);
        std::string header = fmt::format("  {:<12}", "case");
        for (size_t n : options.readers) header += fmt::format(" {:>20}", fmt::format("N={}", n));
        std::fputs((header + "\n").c_str(), out);
        for (const CaseResult& r : results) {
            if (r.scaling.empty()) continue;
            std::string line = fmt::format("  {:<12}", r.c->name);
            for (const Throughput& t : r.scaling) {
                line += fmt::format(
                    " {:>20}", fmt::format("{:.0f} ({:.2f})", t.packetsPerSecond, Ratio(r, t)));
            }
            std::fputs((line + "\n").c_str(), out);
        }
    }
    bool anyWire = false;
    for (const CaseResult& r : results) anyWire = anyWire || r.wire.has_value();
    if (anyWire) {
        std::fputs(fmt::format("\nwire model and card time on ({} operations a case)\n",
                               options.wireIterations)
                       .c_str(),
                   out);
        std::fputs(
            fmt::format("  {:<12} {:>14} {:>12} {:>16} {:>14} {:>14}\n", "case", "virtual ms/op",
                        "wall us/op", "least wire ms/op", "virtual/least", "wall/virtual")
                .c_str(),
            out);
        for (const CaseResult& r : results) {
            if (!r.wire) continue;
            const WireFigures& w = *r.wire;
            const double overLeast =
                w.leastWireMsPerOp > 0 ? w.virtualMsPerOp / w.leastWireMsPerOp : 0;
            const double wallOverVirtual =
                w.virtualMsPerOp > 0 ? (w.wallUsPerOp / 1000.0) / w.virtualMsPerOp : 0;
            std::fputs(fmt::format("  {:<12} {:>14.2f} {:>12.1f} {:>16.2f} {:>14.3f} {:>13.4f}%\n",
                                   r.c->name, w.virtualMsPerOp, w.wallUsPerOp, w.leastWireMsPerOp,
                                   overLeast, wallOverVirtual * 100)
                           .c_str(),
                       out);
        }
    }
}

nlohmann::json ToJson(const std::vector<CaseResult>& results, const Options& options) {
    nlohmann::json cases = nlohmann::json::array();
    for (const CaseResult& r : results) {
        nlohmann::json j;
        j["name"] = r.c->name;
        j["summary"] = r.c->summary;
        j["iterations"] = r.iterations;
        j["packetsPerOp"] = {{"in", r.perOp.in}, {"out", r.perOp.out}, {"total", r.perOp.Total()}};
        j["single"] = {{"wallUsPerOp", WallUsPerOp(r)},
                       {"wallUsPerPacket", WallUsPerPacket(r)},
                       {"packetsPerSecond", r.single.packetsPerSecond},
                       {"virtualMsPerOp", r.virtualMsPerOp}};
        nlohmann::json scaling = nlohmann::json::array();
        for (const Throughput& t : r.scaling) {
            scaling.push_back({{"readers", t.readers},
                               {"packetsPerSecond", t.packetsPerSecond},
                               {"ratioToNTimesOne", Ratio(r, t)}});
        }
        j["scaling"] = scaling;
        if (r.wire) {
            const WireFigures& w = *r.wire;
            j["wire"] = {{"iterations", w.iterations},
                         {"packetsPerOp", {{"in", w.perOp.in}, {"out", w.perOp.out}}},
                         {"virtualMsPerOp", w.virtualMsPerOp},
                         {"wallUsPerOp", w.wallUsPerOp},
                         {"leastWireMsPerOp", w.leastWireMsPerOp}};
        }
        cases.push_back(std::move(j));
    }
    return nlohmann::json{{"wireIterations", options.wireIterations}, {"cases", cases}};
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"brisvel_bench: the emulation's cost per reader packet and its scaling"};
    std::vector<std::string> names;
    for (const Case& c : kCases) names.emplace_back(c.name);
    app.add_option("--case", options.cases, "cases to run (default: all)")
        ->check(CLI::IsMember(names));
    app.add_option("--iterations", options.iterations,
                   "operations per reader and measurement (default: from --packets)")
        ->check(CLI::PositiveNumber);
    app.add_option("--packets", options.packetBudget,
                   "packets per reader and measurement, when --iterations is not given")
        ->check(CLI::PositiveNumber);
    app.add_option("--wire-iterations", options.wireIterations, "operations with the wire model on")
        ->check(CLI::PositiveNumber);
    app.add_option("--readers", options.readers, "reader counts for the scaling figures")
        ->delimiter(',')
        ->check(CLI::Range(1, 8));
    app.add_flag("!--no-scaling", options.scaling, "skip the N-reader figures");
    app.add_flag("!--no-wire", options.wire, "skip the wire-model figures");
    app.add_option("--json", options.json, "also write the figures as JSON to FILE (- stdout)");
    app.footer(
        "Examples:\n"
        "  brisvel_bench                                  every case, full counts\n"
        "  brisvel_bench --case apdu_255 --readers 1,8    one case\n"
        "  brisvel_bench --case get_version --iterations 200 --no-scaling --no-wire\n"
        "                                                 (what the callgrind script runs)");
    CLI11_PARSE(app, argc, argv);
    if (options.cases.empty()) options.cases = names;

    std::vector<CaseResult> results;
    try {
        for (const Case& c : kCases) {
            if (std::find(options.cases.begin(), options.cases.end(), c.name) ==
                options.cases.end()) {
                continue;
            }
            results.push_back(RunCase(c, options));
        }
    } catch (const BenchError& error) {
        std::fprintf(stderr, "brisvel_bench: %s\n", error.message.c_str());
        return error.exitCode == kExitOk ? kExitFailed : error.exitCode;
    }
    // With the JSON on standard output, the tables go to standard error.
    std::FILE* tables = options.json == "-" ? stderr : stdout;
    PrintTables(tables, results, options);
    if (!options.json.empty()) {
        const std::string text = ToJson(results, options).dump(2) + "\n";
        if (options.json == "-") {
            std::fputs(text.c_str(), stdout);
        } else {
            std::FILE* f = std::fopen(options.json.c_str(), "w");
            if (f == nullptr || std::fputs(text.c_str(), f) < 0) {
                std::fprintf(stderr, "brisvel_bench: cannot write %s\n", options.json.c_str());
                if (f != nullptr) std::fclose(f);
                return kExitFailed;
            }
            std::fclose(f);
        }
    }
    return kExitOk;
}

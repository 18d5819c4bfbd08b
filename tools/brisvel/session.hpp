// One run of the tool: an emulated kernel, the simulated machine with its readers and cards,
// and the driver loaded through its entry point and handed every reader as the Plug and Play
// manager hands it devices. The tool then acts as an application: it opens the reader and
// sends the smart-card device-control requests an application sends.
//
// Every step that the driver cannot serve yet is reported as such ("the driver does not
// install AddDevice yet"), so the tool never pretends that a part works.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu/kernel.hpp"
#include "sim/data_card.hpp"
#include "sim/machine.hpp"

namespace brisvel {

// Exit codes of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a request failed or an expectation did not hold
inline constexpr int kExitUsage = 2;
inline constexpr int kExitBreach = 3;  // the verifier caught the driver breaking a kernel rule

struct Failure {
    int exitCode = kExitFailed;
    std::string message;
    // The failure is a part of the driver that is not built yet, said so in `message`.
    bool notBuilt = false;
};

// A failure that names a part of the driver that is not built yet.
inline Failure NotBuilt(std::string message) {
    return Failure{kExitFailed, std::move(message), true};
}

// A card for the slot: "iso" (optionally "iso:PIN", the PIN in digits), "echo" (optionally
// "echo:ATR" in hex), "mute", "none", or a card file ("FILE.yaml", a card defined by data).
struct CardChoice {
    enum class Kind { None, Iso, Echo, Mute, Data };
    Kind kind = Kind::Iso;
    std::string pin = "1234";
    std::vector<uint8_t> atr;  // echo: the ATR it answers; empty for the default
    uint8_t retries = 3;       // iso: the PIN's retry counter
    std::shared_ptr<const sim::CardDescription> data;  // data: what the card answers
};
std::optional<CardChoice> ParseCardChoice(std::string_view text, std::string* error);
std::shared_ptr<sim::Card> MakeCard(const CardChoice& choice);

// The descriptor sets a reader can be plugged with ("reader", "two-in-endpoints", ...).
std::optional<emu::usb::Descriptors> DescriptorVariant(std::string_view name);
std::vector<std::string> DescriptorVariantNames();

struct ReaderSetup {
    std::string descriptors = "reader";
    CardChoice card;
    sim::ReaderConfig config;
};

struct SessionOptions {
    bool realTime = false;
    std::optional<bool> wire;  // the wire model; unset: on
    bool trace = false;
    std::string pcap;
    // Bus records kept for --trace and --pcap: the last ones, 0 for the whole trace.
    size_t traceRecords = sim::Machine::kTraceRecordsDefault;
    int verbose = 0;
};

// NTSTATUS names, the smart-card ones and the PC/SC-coded results of the reader's vendor
// requests among them.
std::string StatusName(NTSTATUS status);
// The status given by name ("STATUS_NO_MEDIA") or in hex ("0xC0000178").
std::optional<NTSTATUS> ParseStatus(std::string_view text);

// What a device-control request gave.
struct Reply {
    NTSTATUS status = STATUS_PENDING;
    std::vector<uint8_t> data;
    bool Ok() const { return status == STATUS_SUCCESS; }
};

// The card states of IOCTL_SMARTCARD_GET_STATE by name ("absent", "specific").
std::string CardStateName(ULONG state);
std::optional<ULONG> ParseCardState(std::string_view name);

class Session {
 public:
    Session(SessionOptions options, std::vector<ReaderSetup> readers, PDRIVER_INITIALIZE entry);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Boots, plugs the readers, loads the driver and adds and starts every reader. On failure
    // the message says which step failed or what the driver does not provide yet.
    std::optional<Failure> Start();
    // The same, but a reader that fails to start is recorded (StartFailure) and the others go
    // on; only a breach, a part not built yet or a failure before the readers ends it.
    std::optional<Failure> StartEach();
    // Why reader `index` did not start; nothing when it did.
    const std::optional<Failure>& StartFailure(size_t index) const {
        return startFailures_.at(index);
    }
    // The same in three steps, for scenarios that act between them.
    std::optional<Failure> Boot();
    std::optional<Failure> LoadDriver();
    std::optional<Failure> StartReader(size_t index);
    // Whether the driver fills the dispatch slot of `major`; a failure naming it otherwise.
    std::optional<Failure> Serves(UCHAR major, const char* what) const;
    // Closes the application's handle on the reader (before an unplug or a removal).
    void CloseHandle(size_t reader);

    size_t ReaderCount() const { return readers_.size(); }
    sim::PluggedReader& Reader(size_t index) { return *readers_.at(index); }

    // A device-control request from the application's handle on the reader (opened on first
    // use); the reply holds at most `outputLength` bytes.
    Reply Control(size_t reader, ULONG code, std::span<const uint8_t> input, ULONG outputLength);
    // The same, returned once the driver has it (for requests that stay pending).
    std::unique_ptr<sim::PendingIo> Submit(size_t reader, ULONG code,
                                           std::span<const uint8_t> input, ULONG outputLength);
    // The same, dispatched on an emulated thread of its own, for a request whose dispatch
    // routine blocks while the caller goes on (a direct PIN verification fed with keys).
    std::unique_ptr<sim::PendingIo> SubmitOnThread(size_t reader, ULONG code,
                                                   std::span<const uint8_t> input,
                                                   ULONG outputLength);
    // Why a failed open or request failed, when it is because the driver does not serve it
    // yet; empty otherwise.
    std::string NotBuiltYet(ULONG code, NTSTATUS status) const;
    std::optional<Failure> OpenFailure(size_t reader);

    // Milliseconds since the session started, on the clock in use.
    int64_t NowMs() const;
    // "[   1200 ms]" on the virtual clock; wall time only with --real-time.
    std::string Stamp() const;
    void AdvanceMs(int64_t ms) { emu::SleepMs(ms); }

    // The verifier's breaches as a failure with exit code 3, or nothing while it is clean.
    // Object addresses are replaced by a placeholder unless the output is verbose, so that two
    // runs print the same.
    std::optional<Failure> Breach() const;
    // Ends the run as the system would (removal of every device, driver unload) and returns
    // the verifier's verdict on it; writes the capture and prints the trace when asked.
    std::optional<Failure> Finish(std::FILE* out);

    sim::Machine& machine() { return *machine_; }
    const SessionOptions& options() const { return options_; }

 private:
    SessionOptions options_;
    std::vector<ReaderSetup> setups_;
    PDRIVER_INITIALIZE entry_;
    std::unique_ptr<emu::Kernel> kernel_;
    std::unique_ptr<sim::Machine> machine_;
    std::vector<sim::PluggedReader*> readers_;
    std::vector<std::unique_ptr<sim::FileHandle>> handles_;
    std::vector<std::optional<Failure>> startFailures_;
    int64_t startMs_ = 0;
    bool finished_ = false;
};

// Replaces every "0x" followed by eight or more hex digits (a heap address) by "0x…".
std::string HideAddresses(std::string text);

}  // namespace brisvel

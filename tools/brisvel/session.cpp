/*
 * Runs one session of the tool: it creates an emulated kernel and a simulated machine, loads the
 * driver through its entry point, starts the plugged readers and passes device-control requests to
 * them. The calls go in that order, and the setup steps return a failure to stop at or nothing.
 * Loading and starting look at the verifier before the driver's own status, so a broken kernel
 * rule outranks a plain error. Pointers, handles and recorded start failures sit in vectors that
 * share the reader's index. The free functions turn command-line text into cards, descriptor sets
 * and statuses, and statuses back into text.
 */
#include "session.hpp"

#include <fmt/format.h>

#include <regex>

#include "card_file.hpp"
#include "codes.hpp"
#include "emu/bus.hpp"
#include "hex.hpp"
#include "smclib.h"

#ifndef BRISVEL_DISSECTOR
// The build can define another path; this default is relative, so it resolves against the
// directory where the printed command is run.
#define BRISVEL_DISSECTOR "dissector/reader_packets.lua"
#endif

namespace brisvel {

namespace {

// The Lua dissector shipped for the reader's packets, and the protocol name it registers.
constexpr const char* kDissectorPath = BRISVEL_DISSECTOR;
// Used only as the display filter in the tshark command that Finish prints.
constexpr const char* kDissectorProtocol = "kpreader";

// The reader's results in PC/SC codes (customer bit, facility 0x10): the low word is the
// PC/SC result's.
struct NamedScard {
    uint16_t low;
    const char* name;
};
// StatusName searches this table by the low word alone, so the severity bits don't matter here. A
// code missing from it is still shown as a reader result, just without a name.
constexpr NamedScard kScardResults[] = {
    {0x0000, "SCARD_S_SUCCESS"},       {0x0001, "SCARD_F_INTERNAL_ERROR"},
    {0x0002, "SCARD_E_CANCELLED"},     {0x0003, "SCARD_E_INVALID_HANDLE"},
    {0x000A, "SCARD_E_TIMEOUT"},       {0x0013, "SCARD_F_COMM_ERROR"},
    {0x0014, "SCARD_F_UNKNOWN_ERROR"}, {0x001C, "SCARD_E_CARD_UNSUPPORTED"},
    {0x006C, "SCARD_W_CHV_BLOCKED"},   {0x006E, "SCARD_W_CANCELLED_BY_USER"},
};
constexpr uint32_t kCustomerBit = 0x20000000;
constexpr uint32_t kFacilityScard = 0x10;

struct NamedState {
    ULONG state;
    const char* name;
};
// Read in both directions, by CardStateName and ParseCardState, so states and names must both stay
// unique.
constexpr NamedState kCardStates[] = {
    {SCARD_UNKNOWN, "unknown"},     {SCARD_ABSENT, "absent"},   {SCARD_PRESENT, "present"},
    {SCARD_SWALLOWED, "swallowed"}, {SCARD_POWERED, "powered"}, {SCARD_NEGOTIABLE, "negotiable"},
    {SCARD_SPECIFIC, "specific"},
};

struct NamedDescriptors {
    const char* name;
    emu::usb::Descriptors (*make)();
};
// The names are the values ReaderSetup::descriptors may take. LargePackets needs an argument, so a
// lambda without captures wraps it to fit the plain function pointer.
const NamedDescriptors kDescriptorVariants[] = {
    {"reader", emu::usb::descriptors::Reader},
    {"two-in-endpoints", emu::usb::descriptors::TwoInEndpoints},
    {"interface-number-gap", emu::usb::descriptors::InterfaceNumberGap},
    {"two-interfaces", emu::usb::descriptors::TwoInterfaces},
    {"large-packets", [] { return emu::usb::descriptors::LargePackets(64); }},
    {"missing-out-endpoint", emu::usb::descriptors::MissingOutEndpoint},
    {"missing-in-endpoint", emu::usb::descriptors::MissingInEndpoint},
    {"no-interfaces", emu::usb::descriptors::NoInterfaces},
};

// The slot of a major function that the driver never fills keeps the platform's default
// handler; a slot equal to it is one the driver has not installed.
bool Installed(PDRIVER_OBJECT driver, UCHAR major) {
    // IRP_MJ_READ serves as the sample of an unfilled slot. If the driver ever installed a read
    // handler, this comparison would no longer tell filled slots from empty ones.
    return driver->MajorFunction[major] != driver->MajorFunction[IRP_MJ_READ];
}

const char* MajorName(UCHAR major) {
    switch (major) {
        case IRP_MJ_CREATE:
            return "IRP_MJ_CREATE";
        case IRP_MJ_DEVICE_CONTROL:
            return "IRP_MJ_DEVICE_CONTROL";
        case IRP_MJ_PNP:
            return "IRP_MJ_PNP";
        default:
            return "a major function";
    }
}

}  // namespace

// Recognises a reader result by the customer bit and the facility field, then looks up its low
// word. For example 0xA010000A has the customer bit set, facility 0x010 and low word 0x000A, and
// its top two bits are 2, so it prints "0xA010000A (reader: SCARD_E_TIMEOUT, warning)". With
// 0xE010000A the top bits are 3 and the suffix is dropped. Everything else goes to the emulator's
// own name table.
std::string StatusName(NTSTATUS status) {
    // NTSTATUS is signed; the unsigned copy makes the shifts below bring in zeros, so the severity
    // compares equal to 2 and not to a negative number.
    const auto value = static_cast<uint32_t>(status);
    if ((value & kCustomerBit) != 0 && ((value >> 16) & 0x0FFF) == kFacilityScard) {
        const auto low = static_cast<uint16_t>(value & 0xFFFF);
        for (const NamedScard& s : kScardResults) {
            if (s.low == low) {
                return fmt::format("0x{:08X} (reader: {}{})", value, s.name,
                                   (value >> 30) == 2 ? ", warning" : "");
            }
        }
        return fmt::format("0x{:08X} (reader result)", value);
    }
    return emu::usb::NtStatusName(status);
}

// Text with a 0x prefix is only ever read as hex and never looked up as a name; other text is only
// looked up as a name.
std::optional<NTSTATUS> ParseStatus(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) {
        uint32_t value = 0;
        // Allows one to eight digits after the prefix. This rejects a bare "0x" and guarantees
        // that the shifts below can't push digits out of 32 bits.
        if (text.size() < 3 || text.size() > 10) return std::nullopt;
        for (char c : text.substr(2)) {
            const int d = (c >= '0' && c <= '9')   ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
            if (d < 0) return std::nullopt;
            value = value << 4 | static_cast<uint32_t>(d);
        }
        return static_cast<NTSTATUS>(value);
    }
    return emu::usb::NtStatusFromName(text);
}

// A state outside the table prints as its number, such as "state 9", a form that ParseCardState
// does not read back.
std::string CardStateName(ULONG state) {
    for (const NamedState& s : kCardStates) {
        if (s.state == state) return s.name;
    }
    return fmt::format("state {}", state);
}

std::optional<ULONG> ParseCardState(std::string_view name) {
    for (const NamedState& s : kCardStates) {
        if (name == s.name) return s.state;
    }
    return std::nullopt;
}

// Splits the text at its first colon and picks the card by the part before it. The branches are
// tried in order, so "iso:" and "echo:" prefixes win over a .yaml ending. On failure the result is
// empty and the reason goes to `error`, which may be null.
std::optional<CardChoice> ParseCardChoice(std::string_view text, std::string* error) {
    CardChoice choice;
    const size_t colon = text.find(':');
    // Without a colon `colon` is npos, and substr then yields the whole text, so "iso" and
    // "iso:1234" both give the kind "iso".
    const std::string_view kind = text.substr(0, colon);
    const std::string_view argument =
        colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    auto fail = [error](std::string message) -> std::optional<CardChoice> {
        if (error != nullptr) *error = std::move(message);
        return std::nullopt;
    };
    if (kind == "iso") {
        choice.kind = CardChoice::Kind::Iso;
        if (colon != std::string_view::npos) {
            // A colon with nothing after it is an error and does not fall back to the default PIN.
            // The limit of 8 digits matches the 8-byte block MakeCard copies the PIN into.
            if (argument.empty() || argument.size() > 8 ||
                argument.find_first_not_of("0123456789") != std::string_view::npos) {
                return fail(
                    fmt::format("the ISO card's PIN \"{}\" is not 1 to 8 digits", argument));
            }
            choice.pin = std::string(argument);
        }
    } else if (kind == "echo") {
        choice.kind = CardChoice::Kind::Echo;
        if (colon != std::string_view::npos) {
            HexError hexError;
            auto atr = ParseHex(argument, &hexError);
            if (!atr) return fail("the echo card's ATR: " + hexError.message);
            choice.atr = std::move(*atr);
        }
    } else if (text.ends_with(".yaml") || text.ends_with(".yml")) {
        // The whole text is the file name, colon included, so a path such as "C:\cards\a.yaml"
        // arrives here intact with the kind "C".
        std::string fileError;
        auto description = LoadCardFile(std::string(text), &fileError);
        if (!description) return fail(fileError);
        choice.kind = CardChoice::Kind::Data;
        // Held through a shared pointer to const, so copies of the choice refer to one description
        // that none of them can change.
        choice.data = std::make_shared<const sim::CardDescription>(std::move(*description));
    } else if (kind == "mute" && colon == std::string_view::npos) {
        // These two kinds take no argument: "mute:1" fails the colon test and ends as an unknown
        // card.
        choice.kind = CardChoice::Kind::Mute;
    } else if (kind == "none" && colon == std::string_view::npos) {
        choice.kind = CardChoice::Kind::None;
    } else {
        return fail(fmt::format(
            "unknown card \"{}\" (iso, iso:PIN, echo, echo:ATR, mute, none, FILE.yaml)", text));
    }
    return choice;
}

// Builds a new card on each call. A null result stands for an empty slot, and Boot then inserts
// nothing.
std::shared_ptr<sim::Card> MakeCard(const CardChoice& choice) {
    switch (choice.kind) {
        case CardChoice::Kind::None:
            return nullptr;
        case CardChoice::Kind::Iso: {
            sim::IsoCardConfig config;
            // The reference data the card compares VERIFY's data with: the PIN in ASCII,
            // padded with FF to 8 bytes, the block the tool's verification structure builds.
            config.pinBlock.assign(8, 0xFF);
            // PIN "1234" gives 31 32 33 34 FF FF FF FF. The copy does not check its length: `pin`
            // must hold at most 8 characters, which ParseCardChoice ensures for PINs it reads but
            // a caller filling CardChoice by hand must ensure itself.
            std::copy(choice.pin.begin(), choice.pin.end(), config.pinBlock.begin());
            config.maxRetries = choice.retries;
            return std::make_shared<sim::IsoCard>(std::move(config));
        }
        case CardChoice::Kind::Echo:
            return choice.atr.empty() ? std::make_shared<sim::EchoCard>()
                                      : std::make_shared<sim::EchoCard>(choice.atr);
        case CardChoice::Kind::Mute:
            return std::make_shared<sim::MuteCard>();
        case CardChoice::Kind::Data:
            // Kind::Data requires `data` to be set, as ParseCardChoice does; it is dereferenced
            // without a check.
            return std::make_shared<sim::DataCard>(*choice.data);
    }
    return nullptr;
}

std::optional<emu::usb::Descriptors> DescriptorVariant(std::string_view name) {
    for (const NamedDescriptors& d : kDescriptorVariants) {
        if (name == d.name) return d.make();
    }
    return std::nullopt;
}

std::vector<std::string> DescriptorVariantNames() {
    std::vector<std::string> names;
    for (const NamedDescriptors& d : kDescriptorVariants) names.emplace_back(d.name);
    return names;
}

// Matches 9 to 16 hex digits, so a 32-bit status printed with eight digits, such as 0xC0000178,
// stays readable while longer values are masked. The regex is static to be compiled only once.
std::string HideAddresses(std::string text) {
    static const std::regex kAddress("0x[0-9a-fA-F]{9,16}");
    return std::regex_replace(text, kAddress, "0x…");
}

// Only stores its arguments; nothing is emulated until Boot.
Session::Session(SessionOptions options, std::vector<ReaderSetup> readers, PDRIVER_INITIALIZE entry)
    : options_(std::move(options)), setups_(std::move(readers)), entry_(entry) {}

// Tears down in the reverse order of Boot: handles opened through the machine go first, then the
// machine, and last the kernel beneath both. After Finish the first two are already gone and the
// calls do nothing.
Session::~Session() {
    handles_.clear();
    machine_.reset();
    kernel_.reset();
}

// Meant to be called once per session, since readers_ is appended to and not cleared. An unknown
// descriptor set returns early, before the per-reader vectors have their size, so the session
// can't be used after such a failure.
std::optional<Failure> Session::Boot() {
    emu::KernelConfig config;
    config.clock = options_.realTime ? emu::ClockMode::Real : emu::ClockMode::Virtual;
    kernel_ = std::make_unique<emu::Kernel>(config);
    // Must come before the driver runs: rule breaches are to be gathered by Breach() and reported
    // with their own exit code.
    emu::verifier::SetFatal(false);
    // Taken once the kernel exists with its clock mode chosen, so that NowMs() counts from the
    // start of the session on that same clock.
    startMs_ = emu::NowMs();
    machine_ = std::make_unique<sim::Machine>();
    machine_->SetTraceRecords(options_.traceRecords);
    // The wire model gives each transfer its low-speed USB time, and the card its time on the
    // contacts, so that a run's clock shows what the hardware would take; on unless asked off.
    machine_->SetWireModel(options_.wire.value_or(true));
    for (size_t i = 0; i < setups_.size(); ++i) {
        std::optional<emu::usb::Descriptors> descriptors =
            DescriptorVariant(setups_[i].descriptors);
        if (!descriptors) {
            return Failure{kExitUsage,
                           fmt::format("unknown descriptor set \"{}\"", setups_[i].descriptors)};
        }
        sim::PluggedReader& reader =
            machine_->Plug(setups_[i].config, std::move(*descriptors), fmt::format("reader{}", i));
        if (auto card = MakeCard(setups_[i].card)) reader.InsertCard(std::move(card));
        // The pointers refer to readers obtained from the machine, so they must not be used once
        // machine_ is reset.
        readers_.push_back(&reader);
    }
    handles_.resize(readers_.size());
    startFailures_.assign(readers_.size(), std::nullopt);
    return std::nullopt;
}

std::optional<Failure> Session::LoadDriver() {
    const NTSTATUS loaded = machine_->LoadDriver(entry_);
    // Checked before the status, because a driver can return success and still have broken a rule;
    // the breach then decides the exit code.
    if (auto breach = Breach()) return breach;
    if (loaded != STATUS_SUCCESS) {
        return Failure{kExitFailed, fmt::format("DriverEntry failed: {}", StatusName(loaded))};
    }
    return std::nullopt;
}

// Takes one reader through AddDevice and then the start request. Each part the driver must provide
// is checked just before it is needed, so a driver with AddDevice but no Plug and Play handler
// gets through the first step and is reported at the second. Only STATUS_SUCCESS counts; other
// success codes and STATUS_PENDING are failures here.
std::optional<Failure> Session::StartReader(size_t index) {
    if (index >= readers_.size()) {
        return Failure{kExitUsage,
                       fmt::format("there is no reader {} ({} plugged)", index, readers_.size())};
    }
    PDRIVER_OBJECT driver = machine_->driver();
    if (driver == nullptr) return Failure{kExitFailed, "the driver is not loaded"};
    if (driver->DriverExtension->AddDevice == nullptr) {
        return NotBuilt("the driver does not install AddDevice yet");
    }
    const NTSTATUS added = machine_->AddDevice(*readers_[index]);
    if (auto breach = Breach()) return breach;
    if (added != STATUS_SUCCESS) {
        return Failure{kExitFailed,
                       fmt::format("AddDevice for reader {} failed: {}", index, StatusName(added))};
    }
    if (!Installed(driver, IRP_MJ_PNP)) {
        return NotBuilt("the driver does not serve Plug and Play requests yet");
    }
    const NTSTATUS started = machine_->Start(*readers_[index]);
    if (auto breach = Breach()) return breach;
    if (started != STATUS_SUCCESS) {
        return Failure{kExitFailed, fmt::format("IRP_MN_START_DEVICE for reader {} failed: {}",
                                                index, StatusName(started))};
    }
    return std::nullopt;
}

// Stops at the first failure, leaving later readers unstarted; StartEach is the variant that
// carries on.
std::optional<Failure> Session::Start() {
    if (auto failure = Boot()) return failure;
    if (auto failure = LoadDriver()) return failure;
    for (size_t i = 0; i < readers_.size(); ++i) {
        if (auto failure = StartReader(i)) return failure;
    }
    return std::nullopt;
}

// Can be called before Boot or LoadDriver, in which case it reports that the driver is not loaded.
// `what` is only used in the message.
std::optional<Failure> Session::Serves(UCHAR major, const char* what) const {
    if (machine_ == nullptr || machine_->driver() == nullptr) {
        return Failure{kExitFailed, "the driver is not loaded"};
    }
    if (!Installed(machine_->driver(), major)) {
        return NotBuilt(fmt::format("the driver does not serve {} yet", what));
    }
    return std::nullopt;
}

std::optional<Failure> Session::StartEach() {
    if (auto failure = Boot()) return failure;
    if (auto failure = LoadDriver()) return failure;
    startFailures_.assign(readers_.size(), std::nullopt);
    for (size_t i = 0; i < readers_.size(); ++i) {
        std::optional<Failure> failure = StartReader(i);
        // A breach or an unbuilt part concerns the driver as a whole, so it ends the loop and is
        // returned without being recorded. With three readers, an ordinary failure of reader 1 is
        // stored at index 1 and reader 2 is still tried.
        if (failure && (failure->exitCode == kExitBreach || failure->notBuilt)) return failure;
        startFailures_[i] = std::move(failure);
    }
    return std::nullopt;
}

// Dropping the handle also makes the next request open the reader afresh. An index out of range is
// ignored.
void Session::CloseHandle(size_t reader) {
    if (reader < handles_.size()) handles_[reader].reset();
}

// Opens the reader on first use and says why that failed, or returns nothing when the handle is
// usable. Control and both submit methods go through it, so callers need no separate open. The
// driver must be loaded, since its dispatch table is read without a null check.
std::optional<Failure> Session::OpenFailure(size_t reader) {
    if (reader >= readers_.size()) {
        return Failure{kExitUsage,
                       fmt::format("there is no reader {} ({} plugged)", reader, readers_.size())};
    }
    if (handles_[reader] == nullptr) {
        PDRIVER_OBJECT driver = machine_->driver();
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL}) {
            if (!Installed(driver, major)) {
                return NotBuilt(fmt::format("the driver does not serve {} yet", MajorName(major)));
            }
        }
        // The handle is kept even when the open failed, so later calls report the same status
        // without trying again until CloseHandle drops it.
        handles_[reader] = machine_->Open(*readers_[reader]);
    }
    const NTSTATUS opened = handles_[reader]->OpenStatus();
    if (opened != STATUS_SUCCESS) {
        // Asked only after a failed open, to add a likely cause to the message.
        const bool noInterface = !machine_->ReaderInterfaceEnabled(*readers_[reader]);
        return Failure{
            kExitFailed,
            fmt::format("opening reader {} failed: {}{}", reader, StatusName(opened),
                        noInterface ? " (its smart-card reader interface is not enabled)" : "")};
    }
    return std::nullopt;
}

Reply Session::Control(size_t reader, ULONG code, std::span<const uint8_t> input,
                       ULONG outputLength) {
    // Whatever the reason, a failed open becomes this one status with no data; a caller that wants
    // the explanation calls OpenFailure itself.
    if (OpenFailure(reader)) return Reply{STATUS_INVALID_DEVICE_REQUEST, {}};
    sim::IoResult result = handles_[reader]->Control(code, input, outputLength);
    return Reply{result.status, std::move(result.output)};
}

std::unique_ptr<sim::PendingIo> Session::Submit(size_t reader, ULONG code,
                                                std::span<const uint8_t> input,
                                                ULONG outputLength) {
    // Null means that the reader could not be opened, so the result must be tested before use.
    if (OpenFailure(reader)) return nullptr;
    return handles_[reader]->Submit(code, input, outputLength);
}

std::unique_ptr<sim::PendingIo> Session::SubmitOnThread(size_t reader, ULONG code,
                                                        std::span<const uint8_t> input,
                                                        ULONG outputLength) {
    if (OpenFailure(reader)) return nullptr;
    return handles_[reader]->SubmitOnThread(code, input, outputLength);
}

// Judges by the status alone; `code` only supplies the name for the message.
std::string Session::NotBuiltYet(ULONG code, NTSTATUS status) const {
    // The library answers STATUS_NOT_SUPPORTED for a request whose reader function the driver
    // did not install.
    if (status != STATUS_NOT_SUPPORTED) return {};
    return fmt::format("the driver does not serve {} yet", ControlCodeName(code));
}

int64_t Session::NowMs() const {
    return emu::NowMs() - startMs_;
}

// Pads the number to seven places so that output lines align; longer times simply widen the field.
std::string Session::Stamp() const {
    return fmt::format("[{:>7} ms]", NowMs());
}

// Lists every breach recorded so far, one a line, and does not clear them, so a later call reports
// the earlier ones again.
std::optional<Failure> Session::Breach() const {
    if (emu::verifier::Clean()) return std::nullopt;
    std::string text = "the verifier caught the driver breaking a kernel rule:";
    for (const emu::Breach& b : emu::verifier::Breaches()) {
        text += fmt::format("\n  {}: {}{}{}", emu::RuleName(b.rule), b.object,
                            b.detail.empty() ? "" : ": ", b.detail);
    }
    if (options_.verbose == 0) text = HideAddresses(std::move(text));
    return Failure{kExitBreach, std::move(text)};
}

// Safe to repeat: a second call, or one before Boot, only returns the verifier's verdict.
// Afterwards the handles and the machine are gone, so no request may follow.
std::optional<Failure> Session::Finish(std::FILE* out) {
    if (finished_ || machine_ == nullptr) return Breach();
    finished_ = true;
    // The trace and the capture come from the machine, so both have to be written before it is
    // reset below.
    if (options_.trace) {
        std::fputs("bus trace:\n", out);
        machine_->PrintTrace(out);
    }
    std::optional<Failure> failure;
    if (!options_.pcap.empty()) {
        std::string error;
        if (machine_->bus().WriteCapture(options_.pcap, &error)) {
            std::fprintf(
                out, "capture written to %s; open it with: tshark -X lua_script:%s -r %s -Y %s\n",
                options_.pcap.c_str(), kDissectorPath, options_.pcap.c_str(), kDissectorProtocol);
        } else {
            // Remembered and not returned at once, so that the teardown and its checks still take
            // place.
            failure = Failure{kExitFailed,
                              fmt::format("cannot write the capture {}: {}", options_.pcap, error)};
        }
    }
    // Handles are closed before the machine goes, as an application would close them before
    // removal. The kernel stays until the destructor.
    handles_.clear();
    machine_.reset();
    // Looked at after the teardown so that breaches made during removal and unload count too; a
    // breach takes precedence over a capture that could not be written.
    if (auto breach = Breach()) return breach;
    return failure;
}

}  // namespace brisvel

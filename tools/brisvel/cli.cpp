#include "cli.hpp"

#include <fmt/format.h>

#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "commands.hpp"
#include "scenario.hpp"

#ifndef BRISVEL_VERSION
#define BRISVEL_VERSION "1.10"
#endif
#ifndef BRISVEL_SCENARIO_DIR
#define BRISVEL_SCENARIO_DIR "tools/scenarios"
#endif

namespace brisvel {

namespace {

constexpr const char* kVersion = BRISVEL_VERSION;

const char* const kDescription =
    "Runs the Brisvel driver inside the emulated kernel against simulated readers, cards and a\n"
    "PIN pad, and acts as an application through the smart-card device-control requests.\n"
    "Time is virtual unless --real-time is given. Exit codes: 0 success, 1 a request failed or\n"
    "an expectation did not hold, 2 usage error, 3 the emulation's verifier caught the driver\n"
    "breaking a kernel rule.";

std::string Examples(std::initializer_list<const char*> lines) {
    std::string text = "\nExamples:\n";
    for (const char* line : lines) text += fmt::format("  {}\n", line);
    return text;
}

std::string CommonOptions(const CLI::App& app) {
    std::string text = "\nCommon options (before or after the subcommand):\n";
    for (const CLI::Option* option : app.get_options()) {
        const std::string names = option->get_name(false, true);
        if (names.find("help") != std::string::npos || names.find("version") != std::string::npos) {
            continue;
        }
        const std::string value = option->get_type_size() != 0 ? " " + option->get_type_name() : "";
        const std::string fallback = option->get_default_str();
        text += fmt::format("  {:<28} {}{}\n", names + value, option->get_description(),
                            fallback.empty() ? "" : " (default " + fallback + ")");
    }
    return text;
}

}  // namespace

int Main(int argc, char** argv, PDRIVER_INITIALIZE entry) {
    CLI::App app(kDescription, "brisvel");
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(Examples({"brisvel list", "brisvel atr --card echo:3B00",
                         "brisvel send 00A4040C06A00000009901 00A4000C025001 \"00 B0 00 00 10\"",
                         "brisvel run tools/scenarios/demo.yaml --pcap demo.pcap"}));

    Context context;
    context.entry = entry;
    std::string card = "iso";
    bool wire = false;
    bool noWire = false;
    app.set_version_flag("-V,--version", std::string("brisvel ") + kVersion);
    app.add_option("-r,--reader", context.reader, "the reader the request goes to (from 0)")
        ->type_name("N")
        ->capture_default_str();
    app.add_option("-n,--readers", context.readers, "how many readers to plug (1 to 8)")
        ->check(CLI::Range(1, 8).description(""))
        ->type_name("N")
        ->capture_default_str();
    app.add_option("-c,--card", card,
                   "the card in the slot: iso, iso:PIN, echo, echo:ATR, mute, none, or a card file "
                   "FILE.yaml")
        ->type_name("CARD")
        ->default_val("iso");
    app.add_option("--descriptors", context.descriptors, "the reader's USB descriptor set")
        ->type_name("NAME")
        ->default_val("reader");
    app.add_option("-p,--pcap", context.session.pcap,
                   "write the bus capture (for Wireshark) to FILE")
        ->type_name("FILE");
    app.add_flag("-t,--trace", context.session.trace, "print the decoded packets on the bus");
    app.add_flag("-j,--json", context.json, "print one machine-readable JSON document");
    app.add_option("--trace-records", context.session.traceRecords,
                   "bus records kept for --trace and --pcap: the last N (0: the whole trace)")
        ->type_name("N")
        ->default_val(sim::Machine::kTraceRecordsDefault);
    app.add_flag("--real-time", context.session.realTime, "run on the wall clock");
    auto* wireFlag =
        app.add_flag("--wire", wire,
                     "apply the USB wire model: low-speed transfer and card times (the default)");
    app.add_flag("--no-wire", noWire, "serve every transfer the moment it can be")
        ->excludes(wireFlag);
    app.add_flag("-v,--verbose", context.session.verbose, "more detail (object addresses)");

    auto* list = app.add_subcommand("list",
                                    "the readers with unit number, state, card state and "
                                    "whether the PIN pad features are offered");
    list->footer(Examples({"brisvel list --readers 2"}));

    bool warm = false;
    auto* atr = app.add_subcommand("atr", "reset the card and print its ATR, parsed");
    atr->add_flag("--warm", warm, "warm reset instead of a cold one");
    atr->footer(Examples({"brisvel atr", "brisvel atr --warm --card echo:3B800181"}));

    std::vector<std::string> apdus;
    std::string protocol = "any";
    auto* send = app.add_subcommand("send", "send APDUs in hex and print each response");
    send->add_option("APDU", apdus, "an APDU in hex, with or without blanks or colons")->required();
    auto addProtocol = [&](CLI::App* sub) {
        sub->add_option("--protocol", protocol, "the protocol to select: t0, t1 or any")
            ->check(CLI::IsMember({"t0", "t1", "any"}))
            ->default_val("any");
    };
    addProtocol(send);
    send->footer(Examples({"brisvel send 00A4040C06A00000009901 00A4000C025001 00B0000010",
                           "brisvel send \"00:84:00:00:08\" --protocol t0"}));

    std::string scriptFile;
    auto* script = app.add_subcommand(
        "script", "run a command script: one APDU a line, reset, exit, # comments");
    script->add_option("FILE", scriptFile, "the script, or - for standard input")
        ->required()
        ->check(CLI::ExistingFile | CLI::IsMember({"-"}));
    addProtocol(script);
    bool keepGoing = false;
    script->add_flag("-k,--keep-going", keepGoing,
                     "run every line even after one fails (exit code 1 if any did)");
    script->footer(Examples({"brisvel script tools/scenarios/read_file.script",
                             "echo '00 84 00 00 08' | brisvel script -"}));

    auto* features = app.add_subcommand("features", "the PC/SC feature list and PIN properties");
    features->footer(Examples({"brisvel features --json"}));
    auto* version = app.add_subcommand("version", "the reader's version reply");
    version->footer(Examples({"brisvel version"}));

    VerifyPinOptions pin;
    int timeoutS = pin.params.timeoutS;
    auto* verify = app.add_subcommand("verify-pin", "verify a PIN on the reader's pad");
    verify->add_flag("--direct", pin.direct,
                     "one direct verification instead of start, polls, finish");
    verify->add_option("--keys", pin.keys,
                       "keys in order: 0-9 digits, < backspace, C clear, # enter, X cancel, "
                       ". pause, ~ let the entry timer run out");
    verify->add_flag("--interactive", pin.interactive, "read the keys from the terminal");
    verify->add_option("--interval", pin.timing.intervalMs, "milliseconds between keys")
        ->check(CLI::Range(1, 60000));
    verify->add_option("--timeout", timeoutS, "the reader's entry timer, in seconds")
        ->check(CLI::Range(1, 255));
    verify->footer(Examples({"brisvel verify-pin --keys 1234#",
                             "brisvel verify-pin --direct --keys \"12<34#\"",
                             "brisvel verify-pin --keys 12~ --timeout 5"}));

    MonitorOptions monitorOptions;
    auto* monitor = app.add_subcommand("monitor", "print card events as they come");
    monitor
        ->add_option("--events", monitorOptions.events,
                     "card events to play: insert@MS, remove@MS (comma-separated)")
        ->delimiter(',');
    int64_t durationMs = 0;
    auto* duration =
        monitor
            ->add_option("--duration", durationMs,
                         "how long to watch, in ms (default: 10000 in virtual time; with "
                         "--real-time until interrupted)")
            ->check(CLI::Range(int64_t{1}, int64_t{86400000}).description(""))
            ->type_name("MS");
    monitor->footer(Examples({"brisvel monitor --events remove@1000,insert@2500 --duration 4000",
                              "brisvel monitor --real-time --duration 1500"}));

    std::string scenarioFile;
    auto* run = app.add_subcommand("run", "run a scenario file and check its expectations");
    run->add_option("SCENARIO", scenarioFile, "the scenario (YAML)")
        ->required()
        ->check(CLI::ExistingFile);
    run->footer(Examples({"brisvel run tools/scenarios/demo.yaml"}));

    auto* demo =
        app.add_subcommand("demo",
                           "run the shipped demo scenario and write its capture (by default to the "
                           "system's temporary folder)");
    demo->footer(Examples({"brisvel demo --pcap demo.pcap"}));

    auto* actions = app.add_subcommand(
        "actions",
        "the fields of scenario files and card files: every action of a step, its "
        "argument and what it can expect");
    actions->footer(Examples({"brisvel actions"}));

    PcscdOptions pcscdOptions;
    auto* pcscd = AddPcscdCommand(app, pcscdOptions);

    // Every subcommand's help lists the common options too, with their defaults: they may be
    // given before or after the subcommand.
    const std::string common = CommonOptions(app);
    for (CLI::App* sub : app.get_subcommands({})) {
        if (sub != pcscd && sub != actions) sub->footer(common + sub->get_footer());
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version are answers, not errors.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::string where = "brisvel";
        for (const CLI::App* sub : app.get_subcommands()) where += " " + sub->get_name();
        std::fprintf(stderr, "brisvel: %s\nRun '%s --help' for the options and examples.\n",
                     e.what(), where.c_str());
        return kExitUsage;
    }

    if (*pcscd) return CommandPcscd(context, pcscdOptions);
    if (*actions) {
        if (context.json) {
            Printer printer(context, "actions");
            printer.doc().update(ActionTables());
            return printer.Finish(std::nullopt);
        }
        for (const std::string& line : ActionListing()) std::printf("%s\n", line.c_str());
        return kExitOk;
    }

    std::string cardError;
    auto cardChoice = ParseCardChoice(card, &cardError);
    if (!cardChoice) {
        std::fprintf(stderr, "brisvel: %s\n", cardError.c_str());
        return kExitUsage;
    }
    context.card = *cardChoice;
    if (wire) context.session.wire = true;
    if (noWire) context.session.wire = false;
    if (!DescriptorVariant(context.descriptors)) {
        std::string names;
        for (const std::string& n : DescriptorVariantNames()) names += " " + n;
        std::fprintf(stderr, "brisvel: unknown descriptor set \"%s\" (one of:%s)\n",
                     context.descriptors.c_str(), names.c_str());
        return kExitUsage;
    }
    pin.params.timeoutS = static_cast<uint8_t>(timeoutS);
    SendOptions sendOptions;
    sendOptions.protocol = protocol == "t0"   ? ProtocolChoice::T0
                           : protocol == "t1" ? ProtocolChoice::T1
                                              : ProtocolChoice::Any;
    sendOptions.keepGoing = keepGoing;

    if (*list) return CommandList(context);
    if (*atr) return CommandAtr(context, warm);
    if (*send) return CommandSend(context, apdus, sendOptions);
    if (*script) return CommandScript(context, scriptFile, sendOptions);
    if (*features) return CommandFeatures(context);
    if (*version) return CommandVersion(context);
    if (*verify) {
        // A person types in real time; the wall clock runs the reader's entry timer.
        if (pin.interactive) context.session.realTime = true;
        if (pin.interactive && !pin.keys.empty()) {
            std::fprintf(stderr, "brisvel: verify-pin takes --keys or --interactive, not both\n");
            return kExitUsage;
        }
        if (!pin.interactive && pin.keys.empty()) {
            std::fprintf(stderr, "brisvel: verify-pin needs --keys or --interactive\n");
            return kExitUsage;
        }
        return CommandVerifyPin(context, pin);
    }
    if (*monitor) {
        if (duration->count() != 0) monitorOptions.durationMs = durationMs;
        return CommandMonitor(context, monitorOptions);
    }
    if (*run) return CommandRun(context, scenarioFile);
    if (*demo) {
        // The demo always leaves its capture behind, outside the source tree unless asked: in
        // a file of its own, made fresh for this run (never one another user put in its place).
        if (context.session.pcap.empty()) {
            std::string path =
                (std::filesystem::temp_directory_path() / "brisvel-demo-XXXXXX.pcap").string();
            const int fd = mkstemps(path.data(), static_cast<int>(std::strlen(".pcap")));
            if (fd < 0) {
                std::fprintf(stderr, "brisvel: cannot make a capture file in %s: %s\n",
                             std::filesystem::temp_directory_path().c_str(), std::strerror(errno));
                return kExitFailed;
            }
            ::close(fd);
            context.session.pcap = path;
        }
        context.skipNotBuilt = true;
        return CommandRun(context, std::string(BRISVEL_SCENARIO_DIR) + "/demo.yaml", "demo");
    }
    return kExitUsage;
}

}  // namespace brisvel

#include "cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <filesystem>

#include "commands.hpp"

#ifndef BRISVEL_SCENARIO_DIR
#define BRISVEL_SCENARIO_DIR "tools/scenarios"
#endif

namespace brisvel {

namespace {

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

}  // namespace

int Main(int argc, char** argv, PDRIVER_INITIALIZE entry) {
    CLI::App app(kDescription, "brisvel");
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(Examples({"brisvel list", "brisvel atr --card echo:3B00",
                         "brisvel send 00A4040006A00000009901 \"00 B0 00 00 10\"",
                         "brisvel run tools/scenarios/demo.yaml --pcap demo.pcap"}));

    Context context;
    context.entry = entry;
    std::string card = "iso";
    bool wire = false;
    bool noWire = false;
    app.add_option("--reader", context.reader, "the reader the request goes to (from 0)");
    app.add_option("--readers", context.readers, "how many readers to plug (1 to 8)")
        ->check(CLI::Range(1, 8));
    app.add_option("--card", card,
                   "the card in the slot: iso, iso:PIN, echo, echo:ATR, mute, none, or a card file "
                   "FILE.yaml")
        ->default_val("iso");
    app.add_option("--descriptors", context.descriptors, "the reader's USB descriptor set")
        ->default_val("reader");
    app.add_option("--pcap", context.session.pcap, "write the bus capture (for Wireshark) to FILE");
    app.add_flag("--trace", context.session.trace, "print the decoded packets on the bus");
    app.add_option("--trace-records", context.session.traceRecords,
                   "bus records kept for --trace and --pcap: the last N (0: the whole trace)")
        ->default_val(sim::Machine::kTraceRecordsDefault);
    app.add_flag("--json", context.json, "print one machine-readable JSON document");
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
    atr->footer(Examples({"brisvel atr", "brisvel atr --warm --card echo:3B8001818180"}));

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
    send->footer(Examples({"brisvel send 00A4040006A00000009901 00B0000010",
                           "brisvel send \"00:84:00:00:08\" --protocol t0"}));

    std::string scriptFile;
    auto* script = app.add_subcommand(
        "script", "run a command script: one APDU a line, reset, exit, # comments");
    script->add_option("FILE", scriptFile, "the script, or - for standard input")
        ->required()
        ->check(CLI::ExistingFile | CLI::IsMember({"-"}));
    addProtocol(script);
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
    verify->footer(
        Examples({"brisvel verify-pin --keys 1234#", "brisvel verify-pin --direct --keys 12<34#",
                  "brisvel verify-pin --keys 12~ --timeout 5"}));

    MonitorOptions monitorOptions;
    auto* monitor = app.add_subcommand("monitor", "print card events as they come");
    monitor
        ->add_option("--events", monitorOptions.events,
                     "card events to play: insert@MS, remove@MS (comma-separated)")
        ->delimiter(',');
    monitor->add_option("--duration", monitorOptions.durationMs, "how long to watch, in ms")
        ->check(CLI::Range(int64_t{1}, int64_t{86400000}));
    monitor->footer(Examples({"brisvel monitor --events remove@1000,insert@2500 --duration 4000"}));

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

    PcscdOptions pcscdOptions;
    auto* pcscd = AddPcscdCommand(app, pcscdOptions);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        (void)app.exit(e);
        return kExitUsage;
    }

    if (*pcscd) return CommandPcscd(pcscdOptions);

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
    if (*monitor) return CommandMonitor(context, monitorOptions);
    if (*run) return CommandRun(context, scenarioFile);
    if (*demo) {
        // The demo always leaves its capture behind, outside the source tree unless asked.
        if (context.session.pcap.empty()) {
            context.session.pcap =
                (std::filesystem::temp_directory_path() / "brisvel-demo.pcap").string();
        }
        context.skipNotBuilt = true;
        return CommandRun(context, std::string(BRISVEL_SCENARIO_DIR) + "/demo.yaml");
    }
    return kExitUsage;
}

}  // namespace brisvel

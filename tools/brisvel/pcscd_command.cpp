// `brisvel pcscd`: commands to a reader of the private pcscd through its control socket.
#include <unistd.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.hpp"
#include "control_socket.hpp"

namespace brisvel {

namespace {

// The private pcscd's state folder when $BRISVEL_PCSCD_DIR does not name one: the same rule as
// scripts/pcscd-private.sh, one folder per user under $TMPDIR (default /tmp).
std::string DefaultStateFolder() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brisvel-pcscd-" +
           std::to_string(::geteuid());
}

}  // namespace

CLI::App* AddPcscdCommand(CLI::App& app, PcscdOptions& options) {
    auto* command = app.add_subcommand(
        "pcscd",
        "act on a reader of the private pcscd: status, insert, remove, keys KEYS, timeout, "
        "unplug, replug, sleep, wake");
    command->add_option("COMMAND", options.words, "the command and its argument")->required();
    command->add_option("--socket", options.socket,
                        "the reader's control socket (default: $BRISVEL_PCSCD_DIR/reader0.ctl, "
                        "$BRISVEL_PCSCD_DIR defaulting to $TMPDIR/brisvel-pcscd-UID, $TMPDIR "
                        "to /tmp)");
    command
        ->add_option("--timeout", options.timeoutSeconds,
                     "seconds to wait for the reader's answer before giving up (exit code 1)")
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();
    command->footer(
        "\nExamples:\n  brisvel pcscd keys 1234#\n  brisvel pcscd remove\n  brisvel pcscd "
        "--timeout 2 status\n");
    return command;
}

namespace {

// The control socket's commands, and whether each takes an argument; anything else is a
// usage error found before the socket is reached.
struct PcscdWord {
    const char* name;
    bool argument;
};
constexpr PcscdWord kPcscdWords[] = {
    {"status", false}, {"insert", false}, {"remove", false}, {"keys", true},  {"timeout", false},
    {"unplug", false}, {"replug", false}, {"sleep", false},  {"wake", false},
};

bool KnownPcscdCommand(const std::vector<std::string>& words) {
    for (const PcscdWord& w : kPcscdWords) {
        if (words.front() == w.name) return words.size() == (w.argument ? 2u : 1u);
    }
    return false;
}

}  // namespace

int CommandPcscd(const Context& context, const PcscdOptions& options) {
    Printer printer(context, "pcscd");
    std::string line;
    for (const std::string& word : options.words) line += (line.empty() ? "" : " ") + word;
    printer.doc()["request"] = line;
    if (!KnownPcscdCommand(options.words)) {
        return printer.Finish(Failure{
            kExitUsage,
            fmt::format("unknown pcscd command \"{}\" (status, insert, remove, keys KEYS, timeout, "
                        "unplug, replug, sleep, wake)\nRun 'brisvel pcscd --help' for the options "
                        "and examples.",
                        line)});
    }
    std::string socket = options.socket;
    if (socket.empty()) {
        const char* dir = std::getenv("BRISVEL_PCSCD_DIR");
        socket = (dir != nullptr && *dir != '\0' ? std::string(dir) : DefaultStateFolder()) +
                 "/reader0.ctl";
    }
    printer.doc()["socket"] = socket;
    std::string error;
    const auto answer = bridge::SendControlCommand(socket, line, &error,
                                                   static_cast<int>(options.timeoutSeconds * 1000));
    if (!answer) {
        const bool unreachable = error.rfind("cannot reach", 0) == 0;
        return printer.Finish(
            Failure{kExitFailed,
                    error + (unreachable ? " (is the private pcscd running?)" : ": giving up")});
    }
    printer.doc()["answer"] = *answer;
    printer.Line("{}", *answer);
    if (answer->rfind("ok", 0) == 0) return printer.Finish(std::nullopt);
    // The answer line says what went wrong: as text it is on stdout already, and the document
    // carries it as its error.
    if (!context.json) return kExitFailed;
    return printer.Finish(Failure{kExitFailed, *answer});
}

}  // namespace brisvel

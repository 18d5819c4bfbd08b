// `brisvel pcscd`: commands to a reader of the private pcscd through its control socket.
#include <unistd.h>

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

int CommandPcscd(const PcscdOptions& options) {
    if (!KnownPcscdCommand(options.words)) {
        std::string line;
        for (const std::string& word : options.words) line += (line.empty() ? "" : " ") + word;
        std::fprintf(stderr,
                     "brisvel: unknown pcscd command \"%s\" (status, insert, remove, keys KEYS, "
                     "timeout, unplug, replug, sleep, wake)\nRun 'brisvel pcscd --help' for the "
                     "options and examples.\n",
                     line.c_str());
        return kExitUsage;
    }
    std::string socket = options.socket;
    if (socket.empty()) {
        const char* dir = std::getenv("BRISVEL_PCSCD_DIR");
        socket = (dir != nullptr && *dir != '\0' ? std::string(dir) : DefaultStateFolder()) +
                 "/reader0.ctl";
    }
    std::string line;
    for (const std::string& word : options.words) line += (line.empty() ? "" : " ") + word;
    std::string error;
    const auto answer = bridge::SendControlCommand(socket, line, &error,
                                                   static_cast<int>(options.timeoutSeconds * 1000));
    if (!answer) {
        const bool unreachable = error.rfind("cannot reach", 0) == 0;
        std::fprintf(stderr, "brisvel: %s%s\n", error.c_str(),
                     unreachable ? " (is the private pcscd running?)" : ": giving up");
        return kExitFailed;
    }
    std::printf("%s\n", answer->c_str());
    return answer->rfind("ok", 0) == 0 ? kExitOk : kExitFailed;
}

}  // namespace brisvel

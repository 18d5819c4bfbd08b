// `brisvel pcscd`: commands to a reader of the private pcscd through its control socket.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.hpp"
#include "control_socket.hpp"

namespace brisvel {

namespace {
constexpr const char* kDefaultDir = "/tmp/brisvel-pcscd";
}

CLI::App* AddPcscdCommand(CLI::App& app, PcscdOptions& options) {
    auto* command = app.add_subcommand(
        "pcscd",
        "act on a reader of the private pcscd: status, insert, remove, keys KEYS, timeout, "
        "unplug, replug, sleep, wake");
    command->add_option("COMMAND", options.words, "the command and its argument")->required();
    command->add_option("--socket", options.socket,
                        "the reader's control socket (default: $BRISVEL_PCSCD_DIR/reader0.ctl, "
                        "$BRISVEL_PCSCD_DIR defaulting to /tmp/brisvel-pcscd)");
    command->footer(
        "\nExamples:\n  brisvel pcscd keys 1234#\n  brisvel pcscd remove\n  brisvel pcscd "
        "timeout\n");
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
        socket = std::string(dir != nullptr && *dir != '\0' ? dir : kDefaultDir) + "/reader0.ctl";
    }
    std::string line;
    for (const std::string& word : options.words) line += (line.empty() ? "" : " ") + word;
    std::string error;
    const auto answer = bridge::SendControlCommand(socket, line, &error);
    if (!answer) {
        std::fprintf(stderr, "brisvel: %s (is the private pcscd running?)\n", error.c_str());
        return kExitFailed;
    }
    std::printf("%s\n", answer->c_str());
    return answer->rfind("ok", 0) == 0 ? kExitOk : kExitFailed;
}

}  // namespace brisvel

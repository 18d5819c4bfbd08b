// The subcommands of brisvel. Each runs a session (the machine with the driver loaded and its
// readers started), acts as an application through device-control requests, and prints what
// the application saw, as text or as one JSON document.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client.hpp"
#include "keys.hpp"
#include "session.hpp"

namespace CLI {
class App;
}

namespace brisvel {

// What every subcommand shares: how the machine is built and how output is printed.
struct Context {
    SessionOptions session;
    size_t reader = 0;
    size_t readers = 1;
    CardChoice card;
    std::string descriptors = "reader";
    bool json = false;
    // Scenario steps that need a part of the driver that is not built yet are reported as
    // skipped instead of failing the run (the demo, while the driver grows).
    bool skipNotBuilt = false;
    PDRIVER_INITIALIZE entry = nullptr;
    std::FILE* out = stdout;
    std::FILE* err = stderr;

    std::vector<ReaderSetup> ReaderSetups() const;
};

// Text for a person goes to `out` unless the output is JSON; the JSON document collects the
// same facts and is printed once at the end.
class Printer {
 public:
    // The document starts with every key the subcommand's output has (null or empty until
    // known), so that a failure carries the same keys as a success.
    Printer(const Context& context, const char* command);
    template <typename... Args>
    void Line(fmt::format_string<Args...> format, Args&&... args) {
        if (!context_.json) {
            std::fputs(fmt::format(format, std::forward<Args>(args)...).c_str(), context_.out);
            std::fputc('\n', context_.out);
            // Each line is out before the next step runs, so a run that the emulation stops
            // (a deadlock report) still shows how far it came.
            std::fflush(context_.out);
        }
    }
    nlohmann::json& doc() { return doc_; }
    // Where prompts and echoes for a person go: stderr while stdout carries the JSON document.
    std::FILE* terminal() const { return context_.json ? context_.err : context_.out; }
    // Prints the failure (stderr, and into the document) and returns the exit code.
    int Finish(const std::optional<Failure>& failure);

 private:
    const Context& context_;
    nlohmann::json doc_ = nlohmann::json::object();
};

// Runs `body` in a started session and ends it. The exit code puts the verifier's verdict
// first, then the body's failure, then a failure to end (the capture not written).
// With `eachReader`, a reader that fails to start does not end the run (see StartEach).
int WithSession(const Context& context, Printer& printer,
                const std::function<std::optional<Failure>(Session&)>& body,
                bool eachReader = false);

enum class ProtocolChoice { Any, T0, T1 };
ULONG ProtocolMask(ProtocolChoice choice);

struct SendOptions {
    ProtocolChoice protocol = ProtocolChoice::Any;
    bool keepGoing = false;  // script: run every line whatever fails
};

struct VerifyPinOptions {
    bool direct = false;
    bool interactive = false;
    std::string keys;
    KeyTiming timing;
    PinVerifyParams params;
    int64_t pollIntervalMs = 20;
};

struct MonitorOptions {
    // "insert@MS" and "remove@MS", times after the start.
    std::vector<std::string> events;
    // How long to watch; unset: 10 s in virtual time, until interrupted in real time.
    std::optional<int64_t> durationMs;
};

int CommandList(const Context& context);
int CommandAtr(const Context& context, bool warm);
int CommandSend(const Context& context, const std::vector<std::string>& apdus,
                const SendOptions& options);
int CommandScript(const Context& context, const std::string& file, const SendOptions& options);
int CommandFeatures(const Context& context);
int CommandVersion(const Context& context);
int CommandVerifyPin(const Context& context, const VerifyPinOptions& options);
int CommandMonitor(const Context& context, const MonitorOptions& options);
// `command` names the subcommand in the output: run, or demo for the shipped scenario.
int CommandRun(const Context& context, const std::string& file, const char* command = "run");

// `pcscd`: one command to a reader's control socket in the private pcscd (pcscd_command.cpp).
struct PcscdOptions {
    std::vector<std::string> words;
    std::string socket;
    double timeoutSeconds = 10;
};
CLI::App* AddPcscdCommand(CLI::App& app, PcscdOptions& options);
int CommandPcscd(const Context& context, const PcscdOptions& options);

// The steps shared by the subcommands and the scenario runner. Each returns a failure for a
// request that did not succeed, naming the request and its status.
// The message names the cause in a user's words when one is known (`cause`, else the table of
// known causes), then the request and its status.
std::optional<Failure> RequestFailure(const Session& session, ULONG code, const Reply& reply,
                                      const std::string& what = {}, const std::string& cause = {});
// The longest short APDU: CLA INS P1 P2, Lc, 255 data bytes, Le.
inline constexpr size_t kShortApduMax = 4 + 1 + 255 + 1;
// Cold or warm reset, then protocol selection; the ATR and the selected protocol are printed.
std::optional<Failure> ResetAndSelect(Session& session, Printer& printer, size_t reader, bool warm,
                                      ProtocolChoice protocol, ULONG* selected);
// One APDU: "> APDU" then "< response : meaning".
std::optional<Failure> SendOne(Session& session, Printer& printer, size_t reader, ULONG protocol,
                               const std::vector<uint8_t>& apdu, nlohmann::json* record);
struct PinOutcome {
    std::vector<uint8_t> sw;
    std::vector<std::string> feedback;  // the key names reported by the polls, in order
};
std::optional<Failure> VerifyPin(Session& session, Printer& printer, size_t reader,
                                 const VerifyPinOptions& options, PinOutcome* outcome);

std::string ProtocolName(ULONG protocol);

// An ATR in the JSON output: the same object wherever an ATR appears.
struct Atr;
nlohmann::json AtrJson(const Atr& atr);
nlohmann::json AtrJson(std::span<const uint8_t> bytes);

// The kebab-case names of scenario files as the JSON output writes keys ("pin-properties" is
// "pinProperties").
std::string JsonKey(std::string_view name);

}  // namespace brisvel

// The scenario runner: runs each step as the tool's subcommands run their requests, prints a
// timeline, and checks every expectation.
#include <fmt/format.h>

#include <algorithm>

#include "atr.hpp"
#include "codes.hpp"
#include "commands.hpp"
#include "hex.hpp"
#include "scenario.hpp"
#include "status_words.hpp"

namespace brisvel {

namespace {

constexpr int64_t kTrackingSlackMs = 10000;  // how long past a card event a tracking wait lasts
// Upper bound for the output length of a control step. A larger number is cut down to this one,
// not refused, so asking for 100000 bytes gives room for 65536.
constexpr ULONG kControlRoomLimit = 65536;
constexpr ULONG kFeatureListRoom = 256;
constexpr ULONG kPinPropertiesRoom = 4;
constexpr ULONG kVendorReplyRoom = 256 + 6;
// The driver's part sits at the end of a version reply, so the reply is split from the back; what
// comes before it is the reader's text, of whatever length.
constexpr size_t kDriverVersionLength = 6;

// What Run hands back for one step. The keys of `observed` are the same names that a step's
// `expect` uses, so renaming one here breaks the scenarios that compare it. CommandRun looks at
// `fatal` first and compares no expectation when it is set; `requestFailure` can be overruled by
// an expected status.
struct StepOutcome {
    nlohmann::json observed = nlohmann::json::object();
    // The request's status was not success; fails the step unless `expect` names a status.
    std::optional<Failure> requestFailure;
    // The step could not be carried out at all (a breach, a usage error in its argument).
    std::optional<Failure> fatal;
};

// A missing node, a null, a map and a sequence all give the empty string, so a caller can treat an
// optional argument that was left out like one written as empty text.
std::string Text(const YAML::Node& node) {
    if (!node || node.IsNull() || !node.IsScalar()) return {};
    return node.Scalar();
}

// The step's argument `key`, as written or by the action table's default. The scenario was
// checked against the same table before it ran, so the conversion cannot fail.
template <typename T>
T Arg(const ScenarioStep& step, const char* key) {
    // If a conversion does throw, the YAML exception passes through Run and is caught in
    // CommandRun, which turns it into a usage error for this step.
    return Argument(step, key).as<T>();
}

// Sets both the observed status and the request failure, overwriting what an earlier call in the
// same step left. A step that sends a second request and records it is therefore judged by the
// second request alone.
void Record(StepOutcome& outcome, const Session& session, ULONG code, const Reply& reply,
            const std::string& what = {}) {
    outcome.observed["status"] = StatusName(reply.status);
    outcome.requestFailure = RequestFailure(session, code, reply, what);
}

// Carries out single steps against one session. It must live for the whole scenario, because the
// protocol chosen by one step is what a later `send` on the same reader transmits with.
class Runner {
 public:
    // One protocol entry is made per configured reader, so a step's reader index must be below the
    // number of readers in the scenario.
    Runner(Session& session, Printer& printer, const Scenario& scenario)
        : session_(session),
          printer_(printer),
          scenario_(scenario),
          protocols_(scenario.readers.size(), SCARD_PROTOCOL_UNDEFINED) {}

    // Picks the branch by the action's name and fills in what was observed; judging it against
    // `expect` is left to CommandRun. An action that matches no branch would return an empty
    // outcome and so pass, which is why a new entry in the action table also needs a branch here.
    StepOutcome Run(const ScenarioStep& step) {
        StepOutcome o;
        const size_t r = step.reader;
        const std::string& a = step.action;
        // The application's requests go through its handle on the reader; a reader that
        // cannot be opened fails the step with the reason, not with a request's status.
        static constexpr const char* kThroughHandle[] = {
            "atr",     "power-down", "protocol",     "send",           "state",  "features",
            "version", "verify-pin", "wait-removal", "wait-insertion", "control"};
        // Actions outside the list work on the machine, the simulated reader, the clock or the
        // fault settings and must run without an open handle: `start-reader`, for one, comes
        // before there is anything to open. A new action that sends requests to the reader belongs
        // in the list.
        if (std::find(std::begin(kThroughHandle), std::end(kThroughHandle), a) !=
            std::end(kThroughHandle)) {
            // The assignment inside the condition is intended: when the reader opens, it stores an
            // empty optional and the step goes on with `fatal` still unset.
            if ((o.fatal = session_.OpenFailure(r))) return o;
        }
        if (a == "load-driver") {
            o.fatal = session_.LoadDriver();
        } else if (a == "start-reader") {
            o.fatal = session_.StartReader(r);
        } else if (a == "log-contains") {
            const std::string want = Arg<std::string>(step, "text");
            bool found = false;
            // Each line is searched by itself, so a text that runs over a line break is not found.
            for (const std::string& line : emu::DebugLog())
                found = found || line.find(want) != std::string::npos;
            o.observed["log"] = found ? "found" : "not found";
            if (!found) {
                // Missing text is fatal in itself, so the step needs no `expect` to fail.
                o.fatal = Failure{
                    kExitFailed,
                    fmt::format("expectation failed: the debugger output holds no \"{}\"", want)};
            }
        } else if (a == "atr") {
            const bool warm = Arg<std::string>(step, "reset") == "warm";
            Reply reply = PowerCard(session_, r, warm ? SCARD_WARM_RESET : SCARD_COLD_RESET);
            Record(o, session_, IOCTL_SMARTCARD_POWER, reply, warm ? "warm reset" : "cold reset");
            if (reply.Ok()) {
                const Atr atr = ParseAtr(reply.data);
                o.observed["atr"] = FormatHex(atr.bytes);
                nlohmann::json protocols = nlohmann::json::array();
                for (int t : atr.protocols) protocols.push_back(fmt::format("T={}", t));
                o.observed["protocols"] = protocols;
            }
        } else if (a == "power-down") {
            Record(o, session_, IOCTL_SMARTCARD_POWER, PowerCard(session_, r, SCARD_POWER_DOWN),
                   "power down");
        } else if (a == "protocol") {
            const std::string choice = Arg<std::string>(step, "protocol");
            // Whatever is neither t0 nor t1 offers both protocols, and the driver's reply then
            // tells which one it took.
            const ULONG mask = choice == "t0"   ? SCARD_PROTOCOL_T0
                               : choice == "t1" ? SCARD_PROTOCOL_T1
                                                : SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
            Reply reply = SelectProtocol(session_, r, mask);
            Record(o, session_, IOCTL_SMARTCARD_SET_PROTOCOL, reply);
            if (reply.Ok()) {
                // The protocol is remembered from the reply and not from the mask, since the mask
                // may hold two bits while a transmit needs the one that was selected. A reply too
                // short to hold the number leaves the entry undefined. Only a successful
                // `protocol` step changes it.
                protocols_[r] = ReadUlong(reply.data).value_or(SCARD_PROTOCOL_UNDEFINED);
                o.observed["protocol"] = ProtocolName(protocols_[r]);
            }
        } else if (a == "send") {
            const std::vector<uint8_t> apdu = *ParseHex(Arg<std::string>(step, "apdu"));
            Reply reply = Transmit(session_, r, protocols_[r], apdu);
            Record(o, session_, IOCTL_SMARTCARD_TRANSMIT, reply);
            o.observed["apdu"] = FormatHex(apdu);
            if (reply.Ok()) {
                const std::span<const uint8_t> response(reply.data);
                // The last two bytes are the status word and the rest is the response data. For a
                // reply of 6F 10 90 00, n is 2: the data is 6F 10 and the status word 90 00. For
                // 90 00 alone n is 0 and the data is empty. Below two bytes, no `sw` or `meaning`
                // is recorded.
                const size_t n = response.size() >= 2 ? response.size() - 2 : 0;
                o.observed["response"] = FormatHex(response.first(n));
                if (response.size() >= 2) {
                    o.observed["sw"] = FormatHex(response.subspan(n));
                    o.observed["meaning"] = StatusWordMeaning(response[n], response[n + 1]);
                }
            }
        } else if (a == "state") {
            ULONG state = SCARD_UNKNOWN;
            Reply reply = GetCardState(session_, r, &state);
            Record(o, session_, IOCTL_SMARTCARD_GET_STATE, reply);
            if (reply.Ok()) o.observed["state"] = CardStateName(state);
        } else if (a == "features") {
            Reply reply =
                session_.Control(r, IOCTL_SMARTCARD_GET_FEATURE_REQUEST, {}, kFeatureListRoom);
            Record(o, session_, IOCTL_SMARTCARD_GET_FEATURE_REQUEST, reply);
            // Stays an empty array when the reply cannot be parsed as a feature list, so the
            // `features` key is there to compare in either case.
            nlohmann::json names = nlohmann::json::array();
            if (auto list = ParseFeatures(reply.data)) {
                for (const Feature& f : *list) names.push_back(FeatureName(f.tag));
            }
            o.observed["features"] = names;
            // The PIN properties, when the list offers them, as one line of their three fields.
            if (reply.Ok() && std::find(names.begin(), names.end(), "FEATURE_IFD_PIN_PROPERTIES") !=
                                  names.end()) {
                Reply properties =
                    session_.Control(r, IOCTL_FEATURE_IFD_PIN_PROPERTIES, {}, kPinPropertiesRoom);
                if (auto pin =
                        properties.Ok() ? ParsePinProperties(properties.data) : std::nullopt) {
                    o.observed["pin-properties"] = fmt::format(
                        "wLcdLayout 0x{:04X}, bEntryValidationCondition 0x{:02X}, bTimeOut2 {}",
                        pin->lcdLayout, pin->entryValidationCondition, pin->timeOut2);
                } else {
                    // Replaces the status of the feature request, which had succeeded, with that
                    // of the properties request, so a reader that lists the feature but fails to
                    // answer it fails the step.
                    Record(o, session_, IOCTL_FEATURE_IFD_PIN_PROPERTIES, properties);
                }
            }
        } else if (a == "version") {
            Reply reply = session_.Control(r, IOCTL_VENDOR_GET_VERSION, {}, kVendorReplyRoom);
            Record(o, session_, IOCTL_VENDOR_GET_VERSION, reply);
            const std::span<const uint8_t> data(reply.data);
            if (reply.Ok() && data.size() >= kDriverVersionLength) {
                // A reply of 16 bytes gives 10 bytes of reader text and 5 of driver version; the
                // very last byte is left out of both. A reply of exactly 6 bytes gives an empty
                // reader text, and a shorter one records neither key.
                o.observed["reader"] = Printable(data.first(data.size() - kDriverVersionLength));
                o.observed["driver"] = Printable(
                    data.subspan(data.size() - kDriverVersionLength, kDriverVersionLength - 1));
            }
        } else if (a == "verify-pin") {
            VerifyPinOptions options;
            options.keys = Arg<std::string>(step, "keys");
            options.direct = Arg<bool>(step, "direct");
            options.params.timeoutS = static_cast<uint8_t>(Arg<int>(step, "timeout"));
            options.timing.intervalMs = Arg<int64_t>(step, "interval");
            options.params.minDigits = static_cast<uint8_t>(Arg<int>(step, "min"));
            options.params.maxDigits = static_cast<uint8_t>(Arg<int>(step, "max"));
            PinOutcome pin;
            std::optional<Failure> failure = VerifyPin(session_, printer_, r, options, &pin);
            // A usage error is fatal, so that an expected status cannot hide a wrongly written
            // step. Other failures count as the request's own.
            if (failure && failure->exitCode == kExitUsage) {
                o.fatal = failure;
            } else {
                o.requestFailure = failure;
                // The failure carries no status name here, so a scenario that wants the PIN entry
                // to fail has to expect the word `failed`, not an NTSTATUS name.
                o.observed["status"] = failure ? "failed" : "STATUS_SUCCESS";
                o.observed["sw"] = FormatHex(pin.sw);
                o.observed["keys"] = pin.feedback;
            }
        } else if (a == "insert-card") {
            session_.Reader(r).InsertCard(MakeCard(step.card));
        } else if (a == "remove-card") {
            session_.Reader(r).RemoveCard();
        } else if (a == "wait-removal" || a == "wait-insertion") {
            const bool removal = a == "wait-removal";
            const int64_t afterMs =
                Arg<int64_t>(step, removal ? "remove-after-ms" : "insert-after-ms");
            const ULONG code = removal ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT;
            const int64_t sent = session_.NowMs();
            // The request is submitted before the card event is scheduled, so it is already with
            // the driver when the card moves. The event's delay counts from this point too.
            auto pending = session_.Submit(r, code, {}, 0);
            if (pending == nullptr) {
                o.fatal = session_.OpenFailure(r);
                return o;
            }
            sim::PluggedReader& reader = session_.Reader(r);
            // The callback keeps its own copy of the card choice but only a reference to the
            // reader. Cancelling the timer after the wait matters when the request ends early:
            // otherwise the card would still move during some later step.
            const emu::TimerId timer = emu::ScheduleAfterMs(
                afterMs,
                [&reader, removal, card = step.card] {
                    if (removal) {
                        reader.RemoveCard();
                    } else {
                        reader.InsertCard(MakeCard(card));
                    }
                },
                "scenario card event");
            // The limit is the event's delay plus the slack: with a delay of 500 ms the wait gives
            // up after 10500 ms.
            std::optional<sim::IoResult> result = pending->Wait(afterMs + kTrackingSlackMs);
            (void)emu::CancelTimer(timer);
            if (!result) {
                // A request that is still waiting is shown as pending, so a scenario can name that
                // status in `expect` to state that the driver must not complete it.
                o.observed["status"] = "STATUS_PENDING";
                o.requestFailure = Failure{
                    kExitFailed, fmt::format("{} did not end within {} ms of the card event",
                                             ControlCodeName(code), kTrackingSlackMs)};
            } else {
                Record(o, session_, code, Reply{result->status, {}});
                // Counted from the submission and not from the card event, so the event's own
                // delay is included in the number.
                o.observed["after-ms"] = session_.NowMs() - sent;
                // The new card is reset at once, as a resource manager does, to show its ATR.
                if (!removal && result->status == STATUS_SUCCESS) {
                    Reply power = PowerCard(session_, r, SCARD_COLD_RESET);
                    if (power.Ok()) {
                        o.observed["atr"] = FormatHex(power.data);
                    } else {
                        // The wait itself succeeded, but a failed reset takes over the step's
                        // status and failure.
                        Record(o, session_, IOCTL_SMARTCARD_POWER, power, "cold reset");
                    }
                }
            }
        } else if (a == "sleep" || a == "wake") {
            // Checked before the machine changes its power state, so a failure here leaves the
            // machine as it was.
            if ((o.fatal = session_.Serves(IRP_MJ_POWER, "power requests (IRP_MJ_POWER)"))) {
                return o;
            }
            // Sleep and wake apply to the whole machine; the step's reader index plays no part.
            const NTSTATUS status =
                a == "sleep" ? session_.machine().Sleep() : session_.machine().Wake();
            o.observed["status"] = StatusName(status);
            if (status != STATUS_SUCCESS) {
                o.requestFailure =
                    Failure{kExitFailed, fmt::format("{}: {}", a, StatusName(status))};
            }
        } else if (a == "unplug") {
            // The handle goes first, so the removal runs with the session's handle on this reader
            // already closed.
            session_.CloseHandle(r);
            const NTSTATUS status = session_.machine().SurpriseRemove(session_.Reader(r));
            o.observed["status"] = StatusName(status);
            if (status != STATUS_SUCCESS) {
                o.requestFailure =
                    Failure{kExitFailed, fmt::format("unplug: {}", StatusName(status))};
            }
        } else if (a == "replug") {
            // The device has to be back on the machine before it can be started, and a failed
            // start is fatal to the step.
            session_.machine().Replug(session_.Reader(r));
            o.fatal = session_.StartReader(r);
        } else if (a == "advance-ms") {
            session_.AdvanceMs(Arg<int64_t>(step, "ms"));
        } else if (a == "reader-fault") {
            // The fault steps only arm a fault and observe nothing themselves. Its effect shows in
            // a later step that makes the reader, the bus or the pool do work, and that is where
            // the expectation belongs.
            sim::ReaderFault fault;
            const std::string kind = Arg<std::string>(step, "kind");
            if (kind == "silence") {
                fault.kind = sim::ReaderFault::Kind::Silence;
            } else if (kind == "reply-header") {
                fault.kind = sim::ReaderFault::Kind::ReplyHeaderBytes;
            } else if (kind == "chunk-length") {
                fault.kind = sim::ReaderFault::Kind::ChunkLength;
            } else if (kind == "remove-card-in-command") {
                fault.kind = sim::ReaderFault::Kind::RemoveCardInCommand;
            } else if (kind == "longer-than-announced") {
                fault.kind = sim::ReaderFault::Kind::LongerThanAnnounced;
            } else {
                o.fatal = Failure{kExitUsage,
                                  fmt::format("unknown reader fault \"{}\" (silence, reply-header, "
                                              "chunk-length, remove-card-in-command, "
                                              "longer-than-announced)",
                                              kind)};
                return o;
            }
            // All four numbers are read whatever the kind, so the action table must hold a default
            // for each that a step may leave out.
            fault.code = Arg<int>(step, "code");
            fault.count = Arg<uint32_t>(step, "count");
            fault.index = Arg<size_t>(step, "index");
            fault.value = Arg<int>(step, "value");
            session_.Reader(r).firmware().Arm(fault);
        } else if (a == "bus-fault") {
            struct NamedKind {
                const char* name;
                emu::usb::Fault::Kind kind;
            };
            // The names a scenario may use for each kind. The error message below lists them a
            // second time by hand, so a new kind has to be added in both places.
            static constexpr NamedKind kKinds[] = {
                {"refuse", emu::usb::Fault::Kind::RefuseAtOnce},
                {"fail", emu::usb::Fault::Kind::FailAfterPending},
                {"never-complete-out", emu::usb::Fault::Kind::NeverCompleteOut},
                {"short-in", emu::usb::Fault::Kind::ShortIn},
                {"delay", emu::usb::Fault::Kind::Delay},
                {"stall", emu::usb::Fault::Kind::Stall},
            };
            const std::string kind = Arg<std::string>(step, "kind");
            const NamedKind* found = nullptr;
            for (const NamedKind& k : kKinds) {
                if (kind == k.name) found = &k;
            }
            const std::string direction = Arg<std::string>(step, "direction");
            if (found == nullptr ||
                (direction != "any" && direction != "in" && direction != "out")) {
                o.fatal = Failure{
                    kExitUsage, fmt::format("bad bus fault \"{}\" direction \"{}\" (kinds: refuse, "
                                            "fail, never-complete-out, short-in, delay, stall; "
                                            "directions: any, in, out)",
                                            kind, direction)};
                return o;
            }
            emu::usb::Fault fault{.kind = found->kind};
            // 1 stands for in, 0 for out and -1 for either. Other words were turned away above, so
            // -1 can only come from `any`.
            fault.direction = direction == "in" ? 1 : direction == "out" ? 0 : -1;
            fault.length = Arg<uint32_t>(step, "length");
            fault.delayMs = Arg<int64_t>(step, "delay-ms");
            fault.count = Arg<uint32_t>(step, "count");
            fault.skip = Arg<uint32_t>(step, "skip");
            // A status text that cannot be read falls back to STATUS_UNSUCCESSFUL and does not
            // stop the step.
            fault.status =
                ParseStatus(Arg<std::string>(step, "status")).value_or(STATUS_UNSUCCESSFUL);
            session_.Reader(r).port().Arm(fault);
        } else if (a == "pool-fault") {
            emu::faults::FailNth(emu::FaultSite::Pool, Arg<uint64_t>(step, "nth"));
        } else if (a == "control") {
            const ULONG code = Arg<ULONG>(step, "code");
            std::vector<uint8_t> input;
            // Input that is left out, or that holds nothing but spaces, colons and tabs, means a
            // request without input and never reaches the hex parser.
            if (const std::string hex = Text(Argument(step, "input"));
                hex.find_first_not_of(" :\t") != std::string::npos) {
                HexError error;
                auto bytes = ParseHex(hex, &error);
                if (!bytes) {
                    o.fatal = Failure{kExitUsage, "control input: " + error.message};
                    return o;
                }
                input = std::move(*bytes);
            }
            const ULONG output = std::min(Arg<ULONG>(step, "output"), kControlRoomLimit);
            Reply reply = session_.Control(r, code, input, output);
            Record(o, session_, code, reply);
            // Recorded for failed requests as well, so a scenario can check which bytes came back
            // along with an error status.
            o.observed["data"] = FormatHex(reply.data);
        }
        return o;
    }

 private:
    Session& session_;
    Printer& printer_;
    const Scenario& scenario_;
    // The protocol last selected on each reader, indexed like the scenario's readers.
    std::vector<ULONG> protocols_;
};

// One line of what a step observed. A successful status is left out where the other values
// already say the request went through; it stays where it is all there is to say.
std::string Summary(const nlohmann::json& observed) {
    std::string text;
    // With only a successful status the line reads status=STATUS_SUCCESS; once there is a second
    // key, such as `state`, only that one is printed. A status other than success is printed in
    // both cases.
    const bool successOnly = observed.size() == 1 && observed.contains("status");
    for (const auto& [key, value] : observed.items()) {
        // Held back for the end of the line, where it follows in brackets as the explanation of
        // the status word.
        if (key == "meaning") continue;
        if (key == "status" && value == "STATUS_SUCCESS" && !successOnly) continue;
        const std::string v = value.is_string() ? value.get<std::string>() : value.dump();
        // Empty text is dropped, so a card that answers with a bare status word prints no
        // `response` at all.
        if (v.empty()) continue;
        // Values with a space in them are put in quotes, so it stays clear where one value ends
        // and the next key begins.
        text += fmt::format(" {}={}", key, v.find(' ') != std::string::npos ? "\"" + v + "\"" : v);
    }
    if (observed.contains("meaning"))
        text += fmt::format(" ({})", observed["meaning"].get<std::string>());
    return text;
}

}  // namespace

// What a step observed, as the JSON output writes it: keys in the output's style, and an ATR
// as the object it is everywhere else.
nlohmann::json ObservedJson(const nlohmann::json& observed) {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [key, value] : observed.items()) {
        // Steps keep the ATR as hex text so that it can be compared with an expectation; here it
        // is turned back into bytes to build the object.
        if (key == "atr" && value.is_string()) {
            j["atr"] = AtrJson(*ParseHex(value.get<std::string>()));
        } else {
            j[JsonKey(key)] = value;
        }
    }
    return j;
}

// Loads the scenario, brings up the session, runs the steps until one fails, then shuts the
// session down and returns the exit code. A scenario that does not load ends as a usage error
// before any session exists.
int CommandRun(const Context& context, const std::string& file, const char* command) {
    Printer printer(context, command);
    std::string error;
    std::optional<Scenario> scenario = LoadScenario(file, &error);
    if (!scenario) return printer.Finish(Failure{kExitUsage, error});
    printer.doc()["scenario"] = scenario->name;
    if (!scenario->description.empty()) printer.doc()["description"] = scenario->description;
    printer.Line("scenario {}{}{}", scenario->name, scenario->description.empty() ? "" : ": ",
                 scenario->description);

    Session session(context.session, scenario->readers, context.entry);
    // Without autoStart the driver is not loaded here, and the scenario has to do it with its own
    // `load-driver` and `start-reader` steps. If this stage fails, no step runs.
    std::optional<Failure> failure = scenario->autoStart ? session.Start() : session.Boot();
    nlohmann::json steps = nlohmann::json::array();
    size_t ran = 0;
    std::vector<std::string> skipped;
    if (!failure) {
        Runner runner(session, printer, *scenario);
        for (size_t i = 0; i < scenario->steps.size() && !failure; ++i) {
            const ScenarioStep& step = scenario->steps[i];
            // Only an argument written as a single value is repeated in the timeline; a map is not
            // shown.
            const std::string argument =
                step.argument.IsScalar() ? " " + step.argument.as<std::string>() : "";
            if (!step.description.empty())
                printer.Line("{} # {}", session.Stamp(), step.description);
            printer.Line(
                "{} step {} (line {}): {}{}{}", session.Stamp(), i + 1, step.line, step.action,
                argument,
                scenario->readers.size() > 1 ? fmt::format(" [reader {}]", step.reader) : "");
            StepOutcome outcome;
            try {
                outcome = runner.Run(step);
            } catch (const YAML::Exception& e) {
                // A value of the wrong kind that the scenario's check let through ends the run
                // as a usage error naming the step, never as a crash.
                outcome.fatal =
                    Failure{kExitUsage, fmt::format("bad argument for {}: {}", step.action, e.msg)};
            }
            // Asked after every step, also after one that threw. A breach replaces any other fatal
            // failure, because it says more than the error that came with it.
            if (auto breach = session.Breach()) outcome.fatal = breach;
            // Counts skipped steps too, so the total in the closing line includes them.
            ++ran;
            // Built before the step is judged; `skipped` may be overwritten and
            // `expectationsFailed` is added further down. The time is that of the step's end,
            // while its timeline line carries the time of its start.
            nlohmann::json record = {
                {"step", i + 1},
                {"line", step.line},
                {"action", step.action},
                {"description", step.description.empty() ? nlohmann::json(nullptr)
                                                         : nlohmann::json(step.description)},
                {"ms", session.NowMs()},
                {"observed", ObservedJson(outcome.observed)},
                {"skipped", nullptr}};
            if (!outcome.observed.empty())
                printer.Line("{}   →{}", session.Stamp(), Summary(outcome.observed));
            std::vector<std::string> broken;
            if (outcome.fatal) {
                failure = outcome.fatal;
            } else {
                // Naming a status in `expect` hands the verdict to the comparison: a request that
                // fails with exactly the expected status passes, and one that succeeds against
                // expectation fails.
                const bool expectsStatus = step.expect.IsMap() && step.expect["status"];
                if (outcome.requestFailure && !expectsStatus) failure = outcome.requestFailure;
                if (step.expect.IsMap()) {
                    // Every expectation is compared even after one has failed, so that the
                    // timeline shows all differences at once. The failure message carries only the
                    // first.
                    for (const auto& e : step.expect) {
                        std::string why =
                            CheckExpectation(e.first.as<std::string>(), e.second, outcome.observed);
                        if (!why.empty()) broken.push_back(std::move(why));
                    }
                }
                for (const std::string& why : broken) printer.Line("  expectation failed: {}", why);
                // A request failure found above keeps its place, as it is the likelier cause of
                // the missing values.
                if (!broken.empty() && !failure) {
                    failure = Failure{kExitFailed, "expectation failed: " + broken.front()};
                }
            }
            if (failure && failure->notBuilt && context.skipNotBuilt) {
                printer.Line("{}   skipped: {}", session.Stamp(), failure->message);
                record["skipped"] = failure->message;
                skipped.push_back(fmt::format("step {} ({})", i + 1, step.action));
                // Clearing the failure lets the loop go on to the next step; without it the loop
                // condition would end the run here.
                failure.reset();
            }
            // A breach speaks for itself; every other failure names the step it stopped at.
            if (failure && failure->exitCode != kExitBreach) {
                failure->message =
                    fmt::format("step {} (line {}): {}", i + 1, step.line, failure->message);
            }
            record["expectationsFailed"] = broken;
            // The failing step is recorded as well, so it is the last entry in `steps`.
            steps.push_back(record);
        }
    }
    printer.doc()["steps"] = steps;
    std::optional<Failure> breach = session.Breach();
    // In JSON mode the session's closing output goes to the error stream, which keeps the standard
    // output to the one document.
    std::optional<Failure> end = session.Finish(context.json ? context.err : context.out);
    // The closing line needs a run without a failed step and without a breach, including one that
    // only shows at shutdown.
    if (!failure && !breach && !(end && end->exitCode == kExitBreach)) {
        if (skipped.empty()) {
            printer.Line("scenario {}: {} steps, every expectation held", scenario->name, ran);
        } else {
            std::string list;
            for (const std::string& s : skipped) list += (list.empty() ? "" : ", ") + s;
            printer.Line(
                "scenario {}: {} steps, every expectation held; skipped, not built yet: {}",
                scenario->name, ran, list);
        }
        printer.doc()["skipped"] = skipped;
    }
    // The order sets which failure gives the exit code: a breach found while running, then one
    // found at shutdown, then the failed step, then any other shutdown failure. A breach at
    // shutdown thus outranks a step that failed earlier.
    if (breach) return printer.Finish(breach);
    if (end && end->exitCode == kExitBreach) return printer.Finish(end);
    return printer.Finish(failure ? failure : end);
}

}  // namespace brisvel

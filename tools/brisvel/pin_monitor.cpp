// verify-pin and monitor: the subcommands that run against the clock, pressing keys on the pad
// and inserting and removing cards at chosen times while the application's requests wait.
#include <fmt/format.h>

#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <limits>

#include "atr.hpp"
#include "codes.hpp"
#include "commands.hpp"
#include "hex.hpp"
#include "status_words.hpp"

namespace brisvel {

namespace {

// Past the last key and the entry timer, polling stops: the entry cannot end later than that.
constexpr int64_t kPollSlackMs = 5000;
// The finish and abort features demand 3 bytes of reply room although they write 2; the start
// answers at most one byte, a direct verification two.
constexpr ULONG kPinStatusRoom = 3;
constexpr ULONG kKeyRoom = 1;
constexpr emu::Ticks kKeyOffsetTicks = emu::kTicksPerMs / 2;

struct MonitorEvent {
    bool insert = false;
    int64_t atMs = 0;
};

std::optional<MonitorEvent> ParseEvent(const std::string& text, std::string* error) {
    const size_t at = text.find('@');
    const std::string what = text.substr(0, at);
    if (at == std::string::npos || (what != "insert" && what != "remove")) {
        *error = fmt::format("bad event \"{}\" (insert@MS or remove@MS)", text);
        return std::nullopt;
    }
    const std::string ms = text.substr(at + 1);
    if (ms.empty() || ms.size() > 9 || ms.find_first_not_of("0123456789") != std::string::npos) {
        *error = fmt::format("bad time in event \"{}\" (milliseconds)", text);
        return std::nullopt;
    }
    return MonitorEvent{what == "insert", std::stoll(ms)};
}

// The keys after which an application finishes: the validation key, the entry timer, the
// cancel key and the end of the entry. The driver no longer polls once the entry has ended, and
// it accepts a finish while the entry is still open (the validation key with too few digits).
bool EndsEntry(uint8_t key) {
    return key == KEY_ENTER || key == KEY_TIMEOUT || key == KEY_CANCEL || key == KEY_ENTRY_DONE;
}

// The terminal in non-canonical mode without echo while a person types on the virtual pad;
// restored when the entry ends. A standard input that is no terminal is read as it is.
class RawTerminal {
 public:
    RawTerminal() {
        if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    ~RawTerminal() {
        if (active_) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    // The characters typed since the last call, without waiting; nothing after the end of input.
    std::string Typed() {
        std::string typed;
        while (!ended_) {
            pollfd fd{STDIN_FILENO, POLLIN, 0};
            if (::poll(&fd, 1, 0) <= 0 || (fd.revents & (POLLIN | POLLHUP)) == 0) break;
            char c = 0;
            const ssize_t n = ::read(STDIN_FILENO, &c, 1);
            if (n <= 0) {
                ended_ = true;
                break;
            }
            typed += c;
        }
        return typed;
    }

 private:
    termios saved_{};
    bool active_ = false;
    bool ended_ = false;
};

// The pad key a character typed on the terminal stands for: the tool's key characters, and
// the terminal's own Enter and Backspace keys.
char TerminalKey(char c) {
    switch (c) {
        case 'c':
            return 'C';
        case 'x':
            return 'X';
        case '\n':
        case '\r':
            return '#';
        case '\x7f':
        case '\b':
            return '<';
        default:
            return c;
    }
}

// Presses on the pad the keys among `typed` (see ParseKeys; Enter validates too), one
// millisecond apart so that their order is kept; other characters are ignored.
class KeyFeeder {
 public:
    explicit KeyFeeder(sim::PluggedReader& reader) : reader_(reader) {}
    void Press(const std::string& typed) {
        for (char c : typed) {
            const char symbol = TerminalKey(c);
            const sim::Key key = sim::Key::FromChar(symbol);
            if (key.type == sim::Key::Type::Raw) continue;
            next_ = std::max(next_, emu::Now() + kKeyOffsetTicks);
            reader_.keypad().PressAt(next_, key);
            next_ += emu::kTicksPerMs;
        }
    }

 private:
    sim::PluggedReader& reader_;
    emu::Ticks next_ = 0;
};

// What a person sees of a key the pad reported: a star for each digit, taken back by
// backspace and clear.
void Show(std::FILE* out, uint8_t key, int* stars) {
    if (key == KEY_DIGIT) {
        ++*stars;
        std::fputc('*', out);
    } else if (key == KEY_BACKSPACE && *stars > 0) {
        --*stars;
        std::fputs("\b \b", out);
    } else if (key == KEY_CLEAR) {
        for (; *stars > 0; --*stars) std::fputs("\b \b", out);
    }
    std::fflush(out);
}

std::string SwLine(std::span<const uint8_t> sw) {
    if (sw.size() != 2)
        return fmt::format("no status word ({} bytes: {})", sw.size(), FormatHex(sw));
    return fmt::format("{:02X} {:02X} : {}", sw[0], sw[1],
                       StatusWordMeaning(sw[0], sw[1], SwContext::PinEntry));
}

}  // namespace

std::optional<Failure> VerifyPin(Session& session, Printer& printer, size_t reader,
                                 const VerifyPinOptions& options, PinOutcome* outcome) {
    KeyTiming timing = options.timing;
    timing.entryTimeoutMs = int64_t{options.params.timeoutS} * 1000;
    std::string keyError;
    auto keys = ParseKeys(options.keys, timing, &keyError);
    if (!keys) return Failure{kExitUsage, keyError};
    if (auto open = session.OpenFailure(reader)) return open;
    const std::vector<uint8_t> structure = BuildPinVerifyStructure(options.params);
    sim::PluggedReader& plugged = session.Reader(reader);
    // Keys land half a millisecond off the millisecond grid on which the driver's key polls and
    // the tool's own pauses wake, so that no key press is due at the same instant as a poll:
    // which of two events due together comes first is not defined, and the output would
    // differ from run to run.
    auto schedule = [&] {
        const emu::Ticks base = emu::Now() + kKeyOffsetTicks;
        for (const TimedKey& k : *keys) {
            plugged.keypad().PressAt(base + k.atMs * emu::kTicksPerMs, k.key);
        }
    };
    PinOutcome result;

    if (options.interactive) {
        RawTerminal terminal;
        std::FILE* out = printer.terminal();
        std::fputs(
            "type the PIN on the pad (digits, < backspace, C clear, # or Enter to "
            "validate, X cancel): ",
            out);
        std::fflush(out);
        int stars = 0;
        if (options.direct) {
            auto pending =
                session.SubmitOnThread(reader, IOCTL_FEATURE_VERIFY_PIN_DIRECT, structure, 2);
            if (pending == nullptr) return session.OpenFailure(reader);
            // Keys typed before the reader has begun the entry wait for it: the pad ignores
            // keys while no entry is in progress.
            KeyFeeder feeder(plugged);
            std::string waiting;
            while (!pending->Done()) {
                waiting += terminal.Typed();
                if (!waiting.empty() &&
                    plugged.firmware().PinEntry().phase == sim::PinEntryView::Phase::Active) {
                    for (char c : waiting) {
                        if (c >= '0' && c <= '9') Show(out, KEY_DIGIT, &stars);
                        if (TerminalKey(c) == '<') Show(out, KEY_BACKSPACE, &stars);
                    }
                    feeder.Press(waiting);
                    waiting.clear();
                }
                session.AdvanceMs(options.pollIntervalMs);
            }
            std::fputc('\n', out);
            std::optional<sim::IoResult> done = pending->Wait();
            Reply reply{done ? done->status : STATUS_PENDING,
                        done ? done->output : std::vector<uint8_t>{}};
            if (auto failure = RequestFailure(session, IOCTL_FEATURE_VERIFY_PIN_DIRECT, reply)) {
                return failure;
            }
            result.sw = reply.data;
        } else {
            Reply start = session.Control(reader, IOCTL_FEATURE_VERIFY_PIN_START, structure, 2);
            if (auto failure = RequestFailure(session, IOCTL_FEATURE_VERIFY_PIN_START, start)) {
                return failure;
            }
            if (!start.data.empty()) {
                return Failure{kExitFailed,
                               fmt::format("the PIN verification start was refused ({})",
                                           FormatHex(start.data))};
            }
            // The reader's entry timer ends an entry that nobody finishes.
            KeyFeeder feeder(plugged);
            bool done = false;
            while (!done) {
                feeder.Press(terminal.Typed());
                session.AdvanceMs(options.pollIntervalMs);
                Reply poll = session.Control(reader, IOCTL_FEATURE_GET_KEY_PRESSED, {}, kKeyRoom);
                if (auto failure = RequestFailure(session, IOCTL_FEATURE_GET_KEY_PRESSED, poll)) {
                    std::fputc('\n', out);
                    return failure;
                }
                if (poll.data.empty() || poll.data[0] == 0x00) continue;
                Show(out, poll.data[0], &stars);
                result.feedback.push_back(KeyCodeName(poll.data[0]));
                done = EndsEntry(poll.data[0]);
            }
            std::fputc('\n', out);
            Reply finish =
                session.Control(reader, IOCTL_FEATURE_VERIFY_PIN_FINISH, {}, kPinStatusRoom);
            if (auto failure = RequestFailure(session, IOCTL_FEATURE_VERIFY_PIN_FINISH, finish)) {
                return failure;
            }
            result.sw = finish.data;
        }
        plugged.keypad().CancelPending();
    } else if (options.direct) {
        schedule();
        printer.Line("{} verify PIN on the pad (direct), keys \"{}\"", session.Stamp(),
                     options.keys);
        Reply reply = session.Control(reader, IOCTL_FEATURE_VERIFY_PIN_DIRECT, structure, 2);
        if (auto failure = RequestFailure(session, IOCTL_FEATURE_VERIFY_PIN_DIRECT, reply)) {
            plugged.keypad().CancelPending();
            return failure;
        }
        result.sw = reply.data;
        // One request carries the whole entry, with no key polls: the keys shown are those the
        // pad was given, as the polls would have named them.
        std::string typed;
        for (const TimedKey& k : *keys) {
            result.feedback.push_back(TypedKeyName(k.symbol));
            typed += (typed.empty() ? "" : ", ") + result.feedback.back();
        }
        printer.Line("{} keys typed on the pad: {}", session.Stamp(),
                     typed.empty() ? "none" : typed);
    } else {
        printer.Line("{} verify PIN on the pad, keys \"{}\"", session.Stamp(), options.keys);
        Reply start = session.Control(reader, IOCTL_FEATURE_VERIFY_PIN_START, structure, 2);
        if (auto failure = RequestFailure(session, IOCTL_FEATURE_VERIFY_PIN_START, start)) {
            return failure;
        }
        if (!start.data.empty()) {
            return Failure{kExitFailed, fmt::format("the PIN verification start was refused ({})",
                                                    FormatHex(start.data))};
        }
        schedule();
        const int64_t lastKeyMs = keys->empty() ? 0 : keys->back().atMs;
        const int64_t deadline = session.NowMs() + lastKeyMs + timing.entryTimeoutMs + kPollSlackMs;
        bool done = false;
        while (!done && session.NowMs() < deadline) {
            session.AdvanceMs(options.pollIntervalMs);
            Reply poll = session.Control(reader, IOCTL_FEATURE_GET_KEY_PRESSED, {}, kKeyRoom);
            if (auto failure = RequestFailure(session, IOCTL_FEATURE_GET_KEY_PRESSED, poll)) {
                plugged.keypad().CancelPending();
                return failure;
            }
            if (poll.data.empty()) continue;
            const uint8_t key = poll.data[0];
            if (key == 0x00) continue;  // no key since the last poll
            printer.Line("{} key: {} ({:02X}): {}", session.Stamp(), KeyCodeName(key), key,
                         KeyMeaning(key));
            result.feedback.push_back(KeyCodeName(key));
            done = EndsEntry(key);
        }
        plugged.keypad().CancelPending();
        if (!done) {
            Reply abort = session.Control(reader, IOCTL_FEATURE_ABORT, {}, kPinStatusRoom);
            (void)abort;
            return Failure{kExitFailed, "the PIN entry did not end; it was aborted"};
        }
        Reply finish = session.Control(reader, IOCTL_FEATURE_VERIFY_PIN_FINISH, {}, kPinStatusRoom);
        if (auto failure = RequestFailure(session, IOCTL_FEATURE_VERIFY_PIN_FINISH, finish)) {
            return failure;
        }
        result.sw = finish.data;
    }
    printer.Line("{} SW: {}", session.Stamp(), SwLine(result.sw));
    if (outcome != nullptr) *outcome = result;
    return std::nullopt;
}

int CommandVerifyPin(const Context& context, const VerifyPinOptions& options) {
    Printer printer(context, "verify-pin");
    KeyTiming timing = options.timing;
    timing.entryTimeoutMs = int64_t{options.params.timeoutS} * 1000;
    std::string keyError;
    if (!ParseKeys(options.keys, timing, &keyError)) {
        return printer.Finish(Failure{kExitUsage, keyError});
    }
    return WithSession(context, printer, [&](Session& session) -> std::optional<Failure> {
        if (auto failure = ResetAndSelect(session, printer, context.reader, false,
                                          ProtocolChoice::Any, nullptr)) {
            return failure;
        }
        PinOutcome outcome;
        if (auto failure = VerifyPin(session, printer, context.reader, options, &outcome)) {
            return failure;
        }
        printer.doc()["keys"] = outcome.feedback;
        printer.doc()["sw"] = FormatHex(outcome.sw);
        if (outcome.sw.size() == 2) {
            printer.doc()["meaning"] =
                StatusWordMeaning(outcome.sw[0], outcome.sw[1], SwContext::PinEntry);
        }
        return std::nullopt;
    });
}

namespace {

constexpr int64_t kDefaultMonitorMs = 10000;
constexpr int64_t kInterruptCheckMs = 200;

volatile std::sig_atomic_t gInterrupted = 0;

void OnInterrupt(int) {
    gInterrupted = 1;
}

bool Interrupted() {
    return gInterrupted != 0;
}

// Ctrl-C ends a watch as its time running out would: the pending request is cancelled, the
// session ends cleanly and the capture is written. The previous handler comes back after.
class InterruptWatch {
 public:
    InterruptWatch() { previous_ = std::signal(SIGINT, OnInterrupt); }
    ~InterruptWatch() { std::signal(SIGINT, previous_); }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
    void (*previous_)(int) = SIG_DFL;
};

}  // namespace

int CommandMonitor(const Context& context, const MonitorOptions& options) {
    Printer printer(context, "monitor");
    std::vector<MonitorEvent> events;
    for (const std::string& text : options.events) {
        std::string error;
        auto event = ParseEvent(text, &error);
        if (!event) return printer.Finish(Failure{kExitUsage, error});
        events.push_back(*event);
    }
    return WithSession(context, printer, [&](Session& session) -> std::optional<Failure> {
        const size_t reader = context.reader;
        if (auto open = session.OpenFailure(reader)) return open;
        CardChoice card = context.card;
        if (card.kind == CardChoice::Kind::None) card.kind = CardChoice::Kind::Iso;
        sim::PluggedReader& plugged = session.Reader(reader);
        std::vector<emu::TimerId> timers;
        for (const MonitorEvent& e : events) {
            timers.push_back(emu::ScheduleAfterMs(
                e.atMs,
                [&plugged, card, insert = e.insert] {
                    if (insert) {
                        plugged.InsertCard(MakeCard(card));
                    } else {
                        plugged.RemoveCard();
                    }
                },
                "monitor card event"));
        }
        nlohmann::json log = nlohmann::json::array();
        std::optional<Failure> failure;
        // Without a duration a real-time watch lasts until interrupted, as a person watches a
        // reader; in virtual time it lasts the default duration.
        const bool untilInterrupted = !options.durationMs && session.options().realTime;
        const int64_t end = untilInterrupted
                                ? std::numeric_limits<int64_t>::max()
                                : session.NowMs() + options.durationMs.value_or(kDefaultMonitorMs);
        InterruptWatch interrupt;
        ULONG state = SCARD_UNKNOWN;
        Reply first = GetCardState(session, reader, &state);
        if (auto f = RequestFailure(session, IOCTL_SMARTCARD_GET_STATE, first)) {
            failure = f;
        } else {
            bool present = state > SCARD_ABSENT;
            printer.Line("{} card {}", session.Stamp(), present ? "present" : "absent");
            log.push_back({{"ms", session.NowMs()},
                           {"event", present ? "present" : "absent"},
                           {"atr", nullptr},
                           {"reset", nullptr}});
            while (!failure && session.NowMs() < end) {
                const ULONG code = present ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT;
                auto pending = session.Submit(reader, code, {}, 0);
                if (pending == nullptr) {
                    failure = session.OpenFailure(reader);
                    break;
                }
                std::optional<sim::IoResult> result;
                while (!result && !Interrupted() && session.NowMs() < end) {
                    result = pending->Wait(std::min(end - session.NowMs(), kInterruptCheckMs));
                }
                if (!result) break;  // the time is over or interrupted; the request is cancelled
                if (result->status != STATUS_SUCCESS) {
                    failure = RequestFailure(session, code, Reply{result->status, {}});
                    break;
                }
                present = !present;
                printer.Line("{} card {}", session.Stamp(), present ? "inserted" : "removed");
                nlohmann::json entry = {{"ms", session.NowMs()},
                                        {"event", present ? "inserted" : "removed"},
                                        {"atr", nullptr},
                                        {"reset", nullptr}};
                if (present) {
                    Reply power = PowerCard(session, reader, SCARD_COLD_RESET);
                    if (power.Ok()) {
                        const Atr atr = ParseAtr(power.data);
                        printer.Line("{} ATR: {}", session.Stamp(), FormatHex(atr.bytes));
                        entry["atr"] = AtrJson(atr);
                    } else {
                        printer.Line("{} reset: {}", session.Stamp(), StatusName(power.status));
                        entry["reset"] = StatusName(power.status);
                    }
                }
                log.push_back(entry);
            }
        }
        for (emu::TimerId id : timers) emu::CancelTimer(id);
        printer.doc()["events"] = log;
        return failure;
    });
}

}  // namespace brisvel

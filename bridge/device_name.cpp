/*
 * Turns text into values: a reader's device name into a DeviceChoice, and the text of a card
 * description into a sim::CardDescription. Both parsers stop at the first mistake, return nothing
 * and leave the reason in the caller's error string when one was given. A device name is split by
 * position, the socket off its end first and then the scheme off its front. Card text goes line by
 * line into a CardBuilder, whose own error is checked after each statement, and processing times
 * are filled in only after Build has produced the rules.
 */
#include "device_name.hpp"

#include <charconv>
#include <sstream>
#include <utility>
#include <vector>

namespace bridge {

namespace {

std::optional<DeviceChoice> Fail(std::string* error, std::string message) {
    if (error != nullptr) *error = std::move(message);
    return std::nullopt;
}

// Accepts the text only when from_chars consumes all of it and the value fits T, so "12x", an
// empty text and "70000" for a uint16_t all give nothing. In base 16 a "0x" prefix is refused too,
// because parsing stops at the x.
template <typename T>
std::optional<T> Number(std::string_view text, int base = 10) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

constexpr std::string_view kDelayOption = "delay-ms";
constexpr std::string_view kAnyUserOption = "any-user";
// A card that thinks longer than this would outlast the driver's wait for the reader's reply.
constexpr int64_t kDelayMsMax = 30000;

// Carriage return counts as blank, so a description file with CRLF line ends parses like one with
// LF. Text that is all blank gives an empty view.
std::string_view Trim(std::string_view s) {
    const size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const size_t last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

}  // namespace

std::optional<DeviceChoice> ParseDeviceName(std::string_view name, std::string* error) {
    DeviceChoice choice;
    std::string_view card = name;
    // The last '@' splits off the socket, so a description path may hold one itself if a socket
    // follows: file:/a@b@/run/s gives the card file:/a@b and the socket /run/s.
    const size_t at = name.rfind('@');
    if (at != std::string_view::npos) {
        choice.controlSocket = std::string(name.substr(at + 1));
        card = name.substr(0, at);
        if (choice.controlSocket.empty())
            return Fail(error, "an empty control socket path after '@'");
    }
    const size_t colon = card.find(':');
    if (colon == std::string_view::npos) {
        return Fail(error, "\"" + std::string(card) + "\" names no card (sim:, file: or vicc:)");
    }
    const std::string_view scheme = card.substr(0, colon);
    const std::string_view rest = card.substr(colon + 1);
    if (scheme == "sim") {
        const size_t second = rest.find(':');
        const std::string_view kind = rest.substr(0, second);
        if (kind == "iso") {
            choice.kind = DeviceChoice::Kind::Iso;
            if (second != std::string_view::npos) {
                const std::string_view pin = rest.substr(second + 1);
                if (pin.empty() || pin.size() > 8 ||
                    pin.find_first_not_of("0123456789") != std::string_view::npos) {
                    return Fail(error, "the ISO card's PIN is not 1 to 8 digits");
                }
                choice.pin = std::string(pin);
            }
        } else if (kind == "echo" && second == std::string_view::npos) {
            choice.kind = DeviceChoice::Kind::Echo;
        } else if (kind == "none" && second == std::string_view::npos) {
            choice.kind = DeviceChoice::Kind::None;
        } else {
            return Fail(error, "unknown simulated card \"" + std::string(rest) +
                                   "\" (iso, iso:PIN, echo, none)");
        }
    } else if (scheme == "file") {
        if (rest.empty()) return Fail(error, "file: names no description file");
        choice.kind = DeviceChoice::Kind::File;
        choice.path = std::string(rest);
    } else if (scheme == "vicc") {
        std::string_view portText = rest;
        if (const size_t second = rest.find(':'); second != std::string_view::npos) {
            if (rest.substr(second + 1) != kAnyUserOption) {
                return Fail(error,
                            "vicc:PORT takes only the option :" + std::string(kAnyUserOption));
            }
            choice.anyUser = true;
            portText = rest.substr(0, second);
        }
        // Number already refuses what does not fit 16 bits; zero fits, so it needs its own test.
        const auto port = Number<uint16_t>(portText);
        if (!port || *port == 0) return Fail(error, "vicc: needs a TCP port from 1 to 65535");
        choice.kind = DeviceChoice::Kind::Remote;
        choice.port = *port;
    } else {
        return Fail(error, "unknown card source \"" + std::string(scheme) + "\"");
    }
    return choice;
}

// Works on the raw text rather than on a DeviceChoice, since Create also logs names that failed to
// parse.
std::string LoggableDeviceName(std::string_view name) {
    constexpr std::string_view kIsoWithPin = "sim:iso:";
    if (!name.starts_with(kIsoWithPin)) return std::string(name);
    const size_t at = name.find('@');
    return std::string(kIsoWithPin) + "<pin>" +
           (at == std::string_view::npos ? "" : std::string(name.substr(at)));
}

std::optional<sim::CardDescription> ParseCardFile(std::string_view text, std::string* error) {
    sim::CardBuilder builder;
    std::istringstream in{std::string(text)};
    std::string line;
    int number = 0;
    int statements = 0;
    size_t answers = 0;                              // the rules the builder holds
    std::vector<std::pair<size_t, int64_t>> delays;  // rule, processing time in ms
    auto fail = [&](const std::string& message) -> std::optional<sim::CardDescription> {
        if (error != nullptr) *error = "line " + std::to_string(number) + ": " + message;
        return std::nullopt;
    };
    while (std::getline(in, line)) {
        ++number;
        std::string_view s = line;
        if (const size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
        s = Trim(s);
        if (s.empty()) continue;
        const size_t space = s.find_first_of(" \t");
        const std::string_view word = s.substr(0, space);
        // A statement without arguments needs its own case: substr with npos as its start would
        // throw.
        const std::string_view args =
            space == std::string_view::npos ? std::string_view{} : Trim(s.substr(space));
        if (word == "name") {
            // The builder starts from the name: statements before it would be lost.
            if (statements > 0) return fail("name comes before every other statement");
            builder = sim::CardBuilder(std::string(args));
        } else if (word == "atr") {
            builder.Atr(args);
        } else if (word == "answer") {
            const size_t arrow = args.find("=>");
            if (arrow == std::string_view::npos) return fail("answer needs PATTERN => RESPONSE");
            std::string_view response = Trim(args.substr(arrow + 2));
            auto access = sim::CardBuilder::Access::Always;
            std::optional<int64_t> delayMs;
            // The options follow the response's bytes, in either order, each at most once.
            for (;;) {
                // Options are peeled off the end. For "9000 delay-ms 500 pin" the first pass takes
                // pin, the second finds 500 after delay-ms and leaves 9000, and the third finds no
                // blank and stops. A repeated option is not taken off again and stays in the
                // response handed to the builder.
                if (access == sim::CardBuilder::Access::Always && response.ends_with(" pin")) {
                    access = sim::CardBuilder::Access::AfterPin;
                    response = Trim(response.substr(0, response.size() - 4));
                    continue;
                }
                const size_t last = response.find_last_of(" \t");
                if (delayMs || last == std::string_view::npos) break;
                const std::string_view head = Trim(response.substr(0, last));
                if (!head.ends_with(kDelayOption)) break;
                delayMs = Number<int64_t>(response.substr(last + 1));
                if (!delayMs || *delayMs < 1 || *delayMs > kDelayMsMax) {
                    return fail("delay-ms needs a time from 1 to " + std::to_string(kDelayMsMax) +
                                " ms");
                }
                response = Trim(head.substr(0, head.size() - kDelayOption.size()));
            }
            // Rules are numbered in the order of the Answer calls, so the third answer's time is
            // kept as rule 2. Answers without a delay are counted as well, or later times would
            // land on the wrong rule.
            if (delayMs) delays.emplace_back(answers, *delayMs);
            builder.Answer(Trim(args.substr(0, arrow)), response, access);
            ++answers;
        } else if (word == "pin") {
            std::istringstream parts{std::string(args)};
            std::string block, reference = "80", retries = "3";
            // Extraction from an exhausted stream leaves the string untouched, which is how the
            // defaults 80 (hex) and 3 survive when the words are missing.
            parts >> block >> reference >> retries;
            const auto ref = Number<uint8_t>(reference, 16);
            const auto tries = Number<uint8_t>(retries);
            if (block.empty() || !ref || !tries) return fail("pin needs BLOCK [REF [RETRIES]]");
            builder.Pin(block, *ref, *tries);
        } else if (word == "unknown") {
            const auto sw = Number<uint16_t>(args, 16);
            // The length test refuses shorter text that would still parse, such as "90", which
            // would become 0x0090.
            if (!sw || args.size() != 4) return fail("unknown needs a status word of 4 hex digits");
            builder.UnknownSw(*sw);
        } else {
            return fail("unknown statement \"" + std::string(word) + "\"");
        }
        // Checked at each statement so that the builder's complaint is reported with the line that
        // caused it.
        if (!builder.error().empty()) return fail(builder.error());
        ++statements;
    }
    auto description = builder.Build();
    // From here on the line number is that of the last line read, so faults of the whole card are
    // reported there.
    if (!description) return fail(builder.error().empty() ? "no card" : builder.error());
    if (description->atr.empty()) return fail("the card has no ATR");
    // These indexes fit only if Build keeps one rule per Answer call, in call order; at() throws
    // on an index past the end. The longest time, 30000 ms, becomes 30000000 us.
    for (const auto& [rule, ms] : delays) description->rules.at(rule).processingUs = ms * 1000;
    return description;
}

}  // namespace bridge

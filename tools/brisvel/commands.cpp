#include "commands.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iostream>

#include "atr.hpp"
#include "codes.hpp"
#include "hex.hpp"
#include "script.hpp"
#include "status_words.hpp"

namespace brisvel {

namespace {

// Room for a vendor reply: the reader's data and the driver's version behind it.
constexpr ULONG kVendorReplyRoom = 256 + 6;
constexpr ULONG kFeatureListRoom = 256;
constexpr ULONG kPinPropertiesLength = 4;
constexpr ULONG kAttributeRoom = 64;
// The driver's version string that ends a version reply ("01.10" and a zero byte).
constexpr size_t kDriverVersionLength = 6;

std::string SwText(std::span<const uint8_t> sw, SwContext context) {
    if (sw.size() < 2) return "(no status word)";
    return fmt::format("{:02X} {:02X} : {}", sw[0], sw[1],
                       StatusWordMeaning(sw[0], sw[1], context));
}

// The keys of each subcommand's document besides command, exit, error and capture.
nlohmann::json Skeleton(std::string_view command) {
    using nlohmann::json;
    const json none = nullptr;
    const json list = json::array();
    if (command == "list") return {{"readers", list}};
    if (command == "atr") return {{"atr", none}};
    if (command == "send") return {{"atr", none}, {"protocol", none}, {"exchanges", list}};
    if (command == "script") {
        return {{"atr", none}, {"protocol", none}, {"exchanges", list}, {"notRun", list}};
    }
    if (command == "features") return {{"features", list}, {"pinProperties", none}};
    if (command == "version") return {{"reader", none}, {"driver", none}, {"reply", none}};
    if (command == "verify-pin") {
        return {{"atr", none}, {"protocol", none}, {"keys", list}, {"sw", none}, {"meaning", none}};
    }
    if (command == "monitor") return {{"events", list}};
    if (command == "pcscd") return {{"request", none}, {"socket", none}, {"answer", none}};
    if (command == "actions") {
        return {{"scenarioFields", list},
                {"stepFields", list},
                {"actions", list},
                {"cardFields", list}};
    }
    if (command == "run" || command == "demo") {
        return {{"scenario", none}, {"description", none}, {"steps", list}, {"skipped", list}};
    }
    return json::object();
}

// The causes of failed requests in a user's words, by request and status; the request and
// its status follow the cause in the message. A row with code 0 is for any request.
struct FailureCauseRow {
    ULONG code;
    NTSTATUS status;
    bool reset;  // IOCTL_SMARTCARD_POWER: the row is for a cold or warm reset
    const char* cause;
};
constexpr FailureCauseRow kFailureCauses[] = {
    {.code = IOCTL_SMARTCARD_POWER,
     .status = STATUS_UNRECOGNIZED_MEDIA,
     .reset = true,
     .cause = "the card gave no usable answer to reset: it is mute, or its ATR was refused"},
    {.code = IOCTL_SMARTCARD_POWER,
     .status = STATUS_IO_TIMEOUT,
     .reset = true,
     .cause = "the card's answer to reset stopped before the end its interface bytes announce, "
              "so it cannot be a complete ATR, or the reader did not take the reset"},
    {.code = IOCTL_SMARTCARD_TRANSMIT,
     .status = STATUS_INVALID_DEVICE_STATE,
     .reset = false,
     .cause = "the card is not ready for APDUs: reset it (atr) and select a protocol (protocol) "
              "first"},
    {.code = IOCTL_SMARTCARD_SET_PROTOCOL,
     .status = STATUS_INVALID_DEVICE_STATE,
     .reset = false,
     .cause = "the card is not reset: reset it (atr) before selecting a protocol"},
    {.code = IOCTL_SMARTCARD_TRANSMIT,
     .status = STATUS_IO_TIMEOUT,
     .reset = false,
     .cause = "the card did not answer in time"},
    {.code = 0, .status = STATUS_NO_MEDIA, .reset = false, .cause = "no card in the reader"},
};

std::string FailureCause(ULONG code, NTSTATUS status, bool reset) {
    for (const FailureCauseRow& row : kFailureCauses) {
        const bool request = row.code == 0 || (row.code == code && row.reset == reset);
        if (request && row.status == status) return row.cause;
    }
    return {};
}

}  // namespace

std::string JsonKey(std::string_view name) {
    std::string key;
    bool upper = false;
    for (char c : name) {
        if (c == '-') {
            upper = true;
            continue;
        }
        key += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return key;
}

nlohmann::json AtrJson(const Atr& atr) {
    nlohmann::json j;
    j["hex"] = FormatHex(atr.bytes);
    j["convention"] = atr.convention == Atr::Convention::Direct    ? "direct"
                      : atr.convention == Atr::Convention::Inverse ? "inverse"
                                                                   : "invalid";
    nlohmann::json protocols = nlohmann::json::array();
    for (int t : atr.protocols) protocols.push_back(fmt::format("T={}", t));
    j["protocols"] = protocols;
    j["fi"] = atr.fi;
    j["di"] = atr.di;
    j["rate"] = atr.rateBitsPerSecond;
    j["extraGuardTime"] = atr.extraGuardTime;
    j["ifsc"] = atr.ifsc ? nlohmann::json(*atr.ifsc) : nlohmann::json(nullptr);
    j["historical"] = FormatHex(atr.historical);
    j["tck"] = atr.tck ? nlohmann::json(fmt::format("{:02X}", *atr.tck)) : nlohmann::json(nullptr);
    j["problems"] = atr.problems;
    return j;
}

nlohmann::json AtrJson(std::span<const uint8_t> bytes) {
    return AtrJson(ParseAtr(bytes));
}

Printer::Printer(const Context& context, const char* command) : context_(context) {
    doc_ = {{"command", command}, {"exit", 0}, {"error", nullptr}, {"capture", nullptr}};
    doc_.update(Skeleton(command));
}

int WithSession(const Context& context, Printer& printer,
                const std::function<std::optional<Failure>(Session&)>& body, bool eachReader) {
    Session session(context.session, context.ReaderSetups(), context.entry);
    std::optional<Failure> failure = eachReader ? session.StartEach() : session.Start();
    if (!failure) {
        if (context.reader >= session.ReaderCount()) {
            failure = Failure{kExitUsage, fmt::format("there is no reader {} ({} plugged)",
                                                      context.reader, session.ReaderCount())};
        } else {
            failure = body(session);
        }
    }
    std::optional<Failure> breach = session.Breach();
    std::optional<Failure> end = session.Finish(context.json ? context.err : context.out);
    if (breach) return printer.Finish(breach);
    if (end && end->exitCode == kExitBreach) return printer.Finish(end);
    return printer.Finish(failure ? failure : end);
}

std::vector<ReaderSetup> Context::ReaderSetups() const {
    std::vector<ReaderSetup> choices(readers);
    for (ReaderSetup& s : choices) {
        s.card = card;
        s.descriptors = descriptors;
    }
    return choices;
}

int Printer::Finish(const std::optional<Failure>& failure) {
    const int code = failure ? failure->exitCode : kExitOk;
    if (failure) std::fprintf(context_.err, "brisvel: %s\n", failure->message.c_str());
    if (context_.json) {
        doc_["exit"] = code;
        if (failure) doc_["error"] = failure->message;
        if (!context_.session.pcap.empty()) doc_["capture"] = context_.session.pcap;
        std::fputs(doc_.dump(2).c_str(), context_.out);
        std::fputc('\n', context_.out);
    }
    return code;
}

ULONG ProtocolMask(ProtocolChoice choice) {
    switch (choice) {
        case ProtocolChoice::T0:
            return SCARD_PROTOCOL_T0;
        case ProtocolChoice::T1:
            return SCARD_PROTOCOL_T1;
        case ProtocolChoice::Any:
            break;
    }
    return SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
}

std::string ProtocolName(ULONG protocol) {
    switch (protocol) {
        case SCARD_PROTOCOL_UNDEFINED:
            return "none";
        case SCARD_PROTOCOL_T0:
            return "T=0";
        case SCARD_PROTOCOL_T1:
            return "T=1";
        case SCARD_PROTOCOL_RAW:
            return "raw";
        default:
            return fmt::format("0x{:X}", protocol);
    }
}

std::optional<Failure> RequestFailure(const Session& session, ULONG code, const Reply& reply,
                                      const std::string& what, const std::string& cause) {
    if (reply.Ok()) return std::nullopt;
    std::string message =
        fmt::format("{}{}: {}", ControlCodeName(code), what.empty() ? "" : " (" + what + ")",
                    StatusName(reply.status));
    const bool reset = code == IOCTL_SMARTCARD_POWER && what.ends_with("reset");
    const std::string why = cause.empty() ? FailureCause(code, reply.status, reset) : cause;
    if (!why.empty()) message = fmt::format("{} ({})", why, message);
    if (std::string missing = session.NotBuiltYet(code, reply.status); !missing.empty()) {
        return NotBuilt(message + " - " + missing);
    }
    return Failure{kExitFailed, std::move(message)};
}

std::optional<Failure> ResetAndSelect(Session& session, Printer& printer, size_t reader, bool warm,
                                      ProtocolChoice protocol, ULONG* selected) {
    if (auto failure = session.OpenFailure(reader)) return failure;
    Reply power = PowerCard(session, reader, warm ? SCARD_WARM_RESET : SCARD_COLD_RESET);
    if (auto failure = RequestFailure(session, IOCTL_SMARTCARD_POWER, power,
                                      warm ? "warm reset" : "cold reset")) {
        return failure;
    }
    printer.Line("{} ATR: {}", session.Stamp(), FormatHex(power.data));
    printer.doc()["atr"] = AtrJson(power.data);
    Reply chosen = SelectProtocol(session, reader, ProtocolMask(protocol));
    if (chosen.status == STATUS_INVALID_DEVICE_REQUEST && protocol != ProtocolChoice::Any) {
        std::string offered;
        for (int t : ParseAtr(power.data).protocols) {
            offered += fmt::format("{}T={}", offered.empty() ? "" : ", ", t);
        }
        return RequestFailure(session, IOCTL_SMARTCARD_SET_PROTOCOL, chosen, {},
                              fmt::format("the card does not offer {}; its ATR offers {}",
                                          protocol == ProtocolChoice::T0 ? "T=0" : "T=1", offered));
    }
    if (auto failure = RequestFailure(session, IOCTL_SMARTCARD_SET_PROTOCOL, chosen))
        return failure;
    const ULONG value = ReadUlong(chosen.data).value_or(SCARD_PROTOCOL_UNDEFINED);
    printer.Line("{} protocol: {}", session.Stamp(), ProtocolName(value));
    printer.doc()["protocol"] = ProtocolName(value);
    if (selected != nullptr) *selected = value;
    return std::nullopt;
}

std::optional<Failure> SendOne(Session& session, Printer& printer, size_t reader, ULONG protocol,
                               const std::vector<uint8_t>& apdu, nlohmann::json* record) {
    printer.Line("> {}", FormatHex(apdu));
    Reply reply = Transmit(session, reader, protocol, apdu);
    if (record != nullptr) {
        (*record)["kind"] = "apdu";
        (*record)["apdu"] = FormatHex(apdu);
        (*record)["status"] = StatusName(reply.status);
        (*record)["response"] = nullptr;
        (*record)["sw"] = nullptr;
        (*record)["meaning"] = nullptr;
    }
    // A refused APDU says why on stderr, once; the timeline only marks the missing response.
    const std::string tooLong =
        apdu.size() > kShortApduMax
            ? fmt::format(
                  "the APDU is {} bytes, longer than a short APDU can be (at most {}: "
                  "4 header bytes, Lc, 255 data bytes, Le)",
                  apdu.size(), kShortApduMax)
            : std::string();
    if (auto failure = RequestFailure(session, IOCTL_SMARTCARD_TRANSMIT, reply, {}, tooLong)) {
        printer.Line("< no response");
        return failure;
    }
    const std::span<const uint8_t> response(reply.data);
    const size_t dataLength = response.size() >= 2 ? response.size() - 2 : 0;
    const std::string data = FormatHex(response.first(dataLength));
    const std::span<const uint8_t> sw = response.subspan(dataLength);
    printer.Line("< {}{}{}", data, data.empty() ? "" : " ", SwText(sw, SwContext::Card));
    if (record != nullptr) {
        (*record)["response"] = data;
        if (sw.size() == 2) {
            (*record)["sw"] = fmt::format("{:02X} {:02X}", sw[0], sw[1]);
            (*record)["meaning"] = StatusWordMeaning(sw[0], sw[1]);
        }
    }
    return std::nullopt;
}

int CommandList(const Context& context) {
    Printer printer(context, "list");
    return WithSession(
        context, printer,
        [&](Session& session) -> std::optional<Failure> {
            std::optional<Failure> failure;
            printer.Line("{:<3} {:<5} {:<27} {:<8} {:<10} {}", "#", "unit", "reader", "state",
                         "card", "PIN pad");
            nlohmann::json readers = nlohmann::json::array();
            for (size_t i = 0; i < session.ReaderCount(); ++i) {
                if (const std::optional<Failure>& notStarted = session.StartFailure(i)) {
                    printer.Line("{:<3} {:<5} {:<27} {:<8} {:<10} {}", i, "-", "-", "failed", "-",
                                 "-");
                    printer.Line("    {}", notStarted->message);
                    readers.push_back({{"index", i},
                                       {"unit", nullptr},
                                       {"name", nullptr},
                                       {"state", "failed"},
                                       {"card", nullptr},
                                       {"pinPad", nullptr},
                                       {"error", notStarted->message}});
                    if (!failure) failure = notStarted;
                    continue;
                }
                if (auto open = session.OpenFailure(i)) return open;
                auto attribute = [&](ULONG id) -> std::string {
                    Reply reply = GetAttribute(session, i, id, kAttributeRoom);
                    if (auto f = RequestFailure(session, IOCTL_SMARTCARD_GET_ATTRIBUTE, reply)) {
                        if (!failure) failure = f;
                        return "?";
                    }
                    std::string text(reply.data.begin(), reply.data.end());
                    if (const size_t nul = text.find('\0'); nul != std::string::npos)
                        text.erase(nul);
                    return text;
                };
                const std::string vendor = attribute(SCARD_ATTR_VENDOR_NAME);
                const std::string type = attribute(SCARD_ATTR_VENDOR_IFD_TYPE);
                Reply unitReply = GetAttribute(session, i, SCARD_ATTR_DEVICE_UNIT, sizeof(ULONG));
                std::string unit = "?";
                nlohmann::json unitNumber = nullptr;
                if (auto value = ReadUlong(unitReply.data); unitReply.Ok() && value) {
                    unit = fmt::format("{}", *value);
                    unitNumber = *value;
                } else if (!failure) {
                    failure = RequestFailure(session, IOCTL_SMARTCARD_GET_ATTRIBUTE, unitReply,
                                             "SCARD_ATTR_DEVICE_UNIT");
                }
                ULONG state = SCARD_UNKNOWN;
                Reply stateReply = GetCardState(session, i, &state);
                const std::string card = stateReply.Ok() ? CardStateName(state) : "?";
                if (!failure)
                    failure = RequestFailure(session, IOCTL_SMARTCARD_GET_STATE, stateReply);
                Reply features =
                    session.Control(i, IOCTL_SMARTCARD_GET_FEATURE_REQUEST, {}, kFeatureListRoom);
                bool pinPad = false;
                if (auto list = ParseFeatures(features.data); features.Ok() && list) {
                    for (const Feature& f : *list) {
                        pinPad = pinPad || f.tag == FEATURE_VERIFY_PIN_DIRECT ||
                                 f.tag == FEATURE_VERIFY_PIN_START;
                    }
                } else if (!failure) {
                    failure =
                        RequestFailure(session, IOCTL_SMARTCARD_GET_FEATURE_REQUEST, features);
                }
                const std::string name = vendor + " " + type;
                printer.Line("{:<3} {:<5} {:<27} {:<8} {:<10} {}", i, unit, name, "started", card,
                             features.Ok() ? (pinPad ? "yes" : "no") : "?");
                readers.push_back(
                    {{"index", i},
                     {"unit", unitNumber},
                     {"name", name},
                     {"state", "started"},
                     {"card", card},
                     {"pinPad", features.Ok() ? nlohmann::json(pinPad) : nlohmann::json(nullptr)},
                     {"error", nullptr}});
            }
            printer.doc()["readers"] = readers;
            return failure;
        },
        true);
}

int CommandAtr(const Context& context, bool warm) {
    Printer printer(context, "atr");
    return WithSession(context, printer, [&](Session& session) -> std::optional<Failure> {
        if (auto open = session.OpenFailure(context.reader)) return open;
        Reply power =
            PowerCard(session, context.reader, warm ? SCARD_WARM_RESET : SCARD_COLD_RESET);
        if (auto failure = RequestFailure(session, IOCTL_SMARTCARD_POWER, power,
                                          warm ? "warm reset" : "cold reset")) {
            return failure;
        }
        const Atr atr = ParseAtr(power.data);
        for (const std::string& line : DescribeAtr(atr)) printer.Line("{}", line);
        printer.doc()["atr"] = AtrJson(atr);
        return std::nullopt;
    });
}

int CommandSend(const Context& context, const std::vector<std::string>& apdus,
                const SendOptions& options) {
    Printer printer(context, "send");
    // Every APDU is checked before the machine is built: a typing error sends nothing.
    std::vector<std::vector<uint8_t>> commands;
    for (const std::string& text : apdus) {
        HexError error;
        auto bytes = ParseHex(text, &error);
        if (!bytes) {
            return printer.Finish(
                Failure{kExitUsage, fmt::format("bad APDU \"{}\": {}", text, error.message)});
        }
        commands.push_back(std::move(*bytes));
    }
    return WithSession(context, printer, [&](Session& session) -> std::optional<Failure> {
        ULONG protocol = SCARD_PROTOCOL_UNDEFINED;
        if (auto failure = ResetAndSelect(session, printer, context.reader, false, options.protocol,
                                          &protocol)) {
            return failure;
        }
        nlohmann::json exchanges = nlohmann::json::array();
        for (const auto& apdu : commands) {
            nlohmann::json record;
            auto failure = SendOne(session, printer, context.reader, protocol, apdu, &record);
            exchanges.push_back(record);
            if (failure) {
                printer.doc()["exchanges"] = exchanges;
                return failure;
            }
        }
        printer.doc()["exchanges"] = exchanges;
        return std::nullopt;
    });
}

int CommandScript(const Context& context, const std::string& file, const SendOptions& options) {
    Printer printer(context, "script");
    std::ifstream stream;
    std::istream* in = &std::cin;
    if (file != "-") {
        stream.open(file);
        if (!stream) {
            return printer.Finish(Failure{kExitUsage, fmt::format("cannot open {}", file)});
        }
        in = &stream;
    }
    ScriptError error;
    auto script = ParseScript(*in, &error);
    if (!script) {
        return printer.Finish(
            Failure{kExitUsage, fmt::format("{}:{}: {}", file == "-" ? "stdin" : file,
                                            error.lineNumber, error.message)});
    }
    return WithSession(context, printer, [&](Session& session) -> std::optional<Failure> {
        ULONG protocol = SCARD_PROTOCOL_UNDEFINED;
        if (auto failure = ResetAndSelect(session, printer, context.reader, false, options.protocol,
                                          &protocol)) {
            return failure;
        }
        nlohmann::json exchanges = nlohmann::json::array();
        // The first failure ends the script unless asked to keep going; the lines it leaves
        // are named, so that nobody takes the script for done.
        std::optional<Failure> first;
        std::vector<size_t> failed;  // with --keep-going
        for (size_t i = 0; i < script->size(); ++i) {
            const ScriptLine& line = (*script)[i];
            std::optional<Failure> failure;
            nlohmann::json record;
            if (line.kind == ScriptLine::Kind::Reset) {
                printer.Line("> RESET");
                failure = ResetAndSelect(session, printer, context.reader, false, options.protocol,
                                         &protocol);
                record = {{"kind", "reset"},
                          {"apdu", nullptr},
                          {"status", failure ? "failed" : "STATUS_SUCCESS"},
                          {"response", nullptr},
                          {"sw", nullptr},
                          {"meaning", nullptr}};
            } else {
                failure = SendOne(session, printer, context.reader, protocol, line.apdu, &record);
            }
            record["line"] = line.lineNumber;
            exchanges.push_back(record);
            if (!failure) continue;
            failure->message = fmt::format("{}:{}: {}", file == "-" ? "stdin" : file,
                                           line.lineNumber, failure->message);
            if (options.keepGoing) {
                std::fprintf(context.err, "brisvel: %s\n", failure->message.c_str());
                failed.push_back(line.lineNumber);
                if (!first) first = failure;
                continue;
            }
            std::vector<size_t> notRun;
            for (size_t j = i + 1; j < script->size(); ++j)
                notRun.push_back((*script)[j].lineNumber);
            if (!notRun.empty()) {
                std::string list;
                for (size_t n : notRun) list += fmt::format("{}{}", list.empty() ? "" : ", ", n);
                failure->message +=
                    fmt::format("; not run: line{} {} (--keep-going runs every line)",
                                notRun.size() > 1 ? "s" : "", list);
            }
            printer.doc()["notRun"] = notRun;
            first = failure;
            break;
        }
        printer.doc()["exchanges"] = exchanges;
        if (first && options.keepGoing) {
            std::string list;
            for (size_t n : failed) list += fmt::format("{}{}", list.empty() ? "" : ", ", n);
            first->message = fmt::format("{} of {} lines failed ({}), each said above",
                                         failed.size(), script->size(), list);
        }
        return first;
    });
}

int CommandFeatures(const Context& context) {
    Printer printer(context, "features");
    return WithSession(context, printer, [&](Session& session) -> std::optional<Failure> {
        if (auto open = session.OpenFailure(context.reader)) return open;
        Reply reply = session.Control(context.reader, IOCTL_SMARTCARD_GET_FEATURE_REQUEST, {},
                                      kFeatureListRoom);
        if (auto failure = RequestFailure(session, IOCTL_SMARTCARD_GET_FEATURE_REQUEST, reply)) {
            return failure;
        }
        auto features = ParseFeatures(reply.data);
        if (!features) {
            return Failure{kExitFailed,
                           fmt::format("the feature list is malformed: {}", FormatHex(reply.data))};
        }
        printer.Line("features:");
        nlohmann::json list = nlohmann::json::array();
        for (const Feature& f : *features) {
            printer.Line("  {:02X} {:<28} 0x{:08X} {}", f.tag, FeatureName(f.tag), f.code,
                         ControlCodeName(f.code));
            list.push_back({{"tag", f.tag}, {"name", FeatureName(f.tag)}, {"code", f.code}});
        }
        printer.doc()["features"] = list;
        Reply properties = session.Control(context.reader, IOCTL_FEATURE_IFD_PIN_PROPERTIES, {},
                                           kPinPropertiesLength);
        if (auto failure = RequestFailure(session, IOCTL_FEATURE_IFD_PIN_PROPERTIES, properties)) {
            return failure;
        }
        auto pin = ParsePinProperties(properties.data);
        if (!pin) {
            return Failure{kExitFailed, fmt::format("the PIN properties are {} bytes, not 4",
                                                    properties.data.size())};
        }
        std::string conditions;
        constexpr const char* kConditions[] = {"maximum digits", "validation key", "timeout"};
        for (int bit = 0; bit < 3; ++bit) {
            if (pin->entryValidationCondition & (1 << bit)) {
                conditions += (conditions.empty() ? "" : ", ") + std::string(kConditions[bit]);
            }
        }
        printer.Line("PIN properties:");
        printer.Line("  wLcdLayout 0x{:04X}{}", pin->lcdLayout,
                     pin->lcdLayout == 0 ? " (no display)" : "");
        printer.Line("  bEntryValidationCondition 0x{:02X} ({})", pin->entryValidationCondition,
                     conditions.empty() ? "none" : conditions);
        printer.Line("  bTimeOut2 {}", pin->timeOut2);
        printer.doc()["pinProperties"] = {
            {"lcdLayout", pin->lcdLayout},
            {"entryValidationCondition", pin->entryValidationCondition},
            {"timeOut2", pin->timeOut2}};
        return std::nullopt;
    });
}

int CommandVersion(const Context& context) {
    Printer printer(context, "version");
    return WithSession(context, printer, [&](Session& session) -> std::optional<Failure> {
        if (auto open = session.OpenFailure(context.reader)) return open;
        Reply reply =
            session.Control(context.reader, IOCTL_VENDOR_GET_VERSION, {}, kVendorReplyRoom);
        if (auto failure = RequestFailure(session, IOCTL_VENDOR_GET_VERSION, reply)) {
            return failure;
        }
        printer.Line("version reply: {}", FormatHex(reply.data));
        const std::span<const uint8_t> data(reply.data);
        if (data.size() >= kDriverVersionLength) {
            const auto reader = data.first(data.size() - kDriverVersionLength);
            const auto driver = data.subspan(reader.size(), kDriverVersionLength - 1);
            printer.Line("  reader: \"{}\"", Printable(reader));
            printer.Line("  driver: \"{}\"", Printable(driver));
            printer.doc()["reader"] = Printable(reader);
            printer.doc()["driver"] = Printable(driver);
        }
        printer.doc()["reply"] = FormatHex(reply.data);
        return std::nullopt;
    });
}

}  // namespace brisvel

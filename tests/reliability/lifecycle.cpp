#include "reliability/lifecycle.hpp"

#include <cstdio>
#include <memory>
#include <string_view>

#include "driver/driver.h"
#include "pinpad/pinpad.h"
#include "sim/card.hpp"
#include "sim/packets.hpp"

namespace reliability {
namespace {

Bytes Ulong(ULONG value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

// SCARD_IO_REQUEST {protocol, 8} followed by the APDU.
Bytes TransmitInput(const Bytes& apdu) {
    Bytes input = Ulong(SCARD_PROTOCOL_T1);
    const Bytes pci = Ulong(8);
    input.insert(input.end(), pci.begin(), pci.end());
    input.insert(input.end(), apdu.begin(), apdu.end());
    return input;
}

// A PIN_VERIFY_STRUCTURE for the default ISO card: ASCII digits left in an 8-byte block of
// FF, 4 to 8 digits, the validation key ends the entry, default timers.
Bytes PinVerifyInput() {
    const Bytes apdu = {0x00, 0x20, 0x00, 0x80, 0x08, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes b = {0x00, 0x00, 0x82, 0x08, 0x00, 8, 4, 0x02, 0x01, 0x09, 0x04, 0x00, 0, 0, 0};
    const Bytes length = Ulong(ULONG(apdu.size()));
    b.insert(b.end(), length.begin(), length.end());
    b.insert(b.end(), apdu.begin(), apdu.end());
    return b;
}

// The transmits of each APDU case the ISO card serves.
struct TransmitStep {
    const char* name;
    Bytes apdu;
};
const TransmitStep kTransmits[] = {
    {.name = "transmit case 1", .apdu = {0x00, 0xA4, 0x00, 0x0C}},
    {.name = "transmit case 2", .apdu = {0x00, 0x84, 0x00, 0x00, 0x08}},
    {.name = "transmit case 3",
     .apdu = {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xA0, 0x00, 0x00, 0x00, 0x99, 0x01}},
    {.name = "transmit case 4",
     .apdu = {0x00, 0xA4, 0x04, 0x00, 0x06, 0xA0, 0x00, 0x00, 0x00, 0x99, 0x01, 0x00}},
};

bool IsEndKey(uint8_t key) {
    return key == sim::proto::KEY_ENTER || key == sim::proto::KEY_CANCEL ||
           key == sim::proto::KEY_TIMEOUT || key == sim::proto::KEY_ENTRY_DONE;
}

class Script {
 public:
    Script(const RunOptions& options, RunResult& result) : options_(options), result_(result) {}

    void Run();

 private:
    enum class Wait { ForCompletion, UntilCardEventOrCancel };
    void Fault(std::string text) { result_.faults.push_back(std::move(text)); }
    // Sends one device-control request on its own thread and waits for it within the limit.
    const Outcome& Request(sim::FileHandle& file, std::string step, ULONG code, const Bytes& input,
                           ULONG outputLength, Wait wait = Wait::ForCompletion);
    // Waits for a request submitted earlier and records it.
    const Outcome& Collect(sim::PendingIo& io, std::string step, ULONG outputLength,
                           Wait wait = Wait::ForCompletion, int64_t limitMs = kRequestLimitMs);
    void Record(std::string step, NTSTATUS status) {
        result_.outcomes.push_back(Outcome{.step = std::move(step), .status = status});
    }
    // Once the device is gone from the bus (a removal sweep unplugs it at any moment), the
    // system sends the surprise removal before anything else, as Plug and Play does.
    bool NoticeRemoval(sim::PluggedReader& reader);

    void ApplicationSession(sim::FileHandle& file, sim::PluggedReader& reader);
    void PinEntries(sim::FileHandle& file, sim::PluggedReader& reader);

    const RunOptions& options_;
    RunResult& result_;
    sim::Machine* machine_ = nullptr;
    sim::PluggedReader* reader_ = nullptr;  // the first reader, once plugged
    bool surprised_ = false;
};

const Outcome& Script::Collect(sim::PendingIo& io, std::string step, ULONG outputLength, Wait wait,
                               int64_t limitMs) {
    // Waits in slices so that a removal during the wait is noticed and sent. A tracking
    // request ends with the card event it waits for, or with its cancel or the handle's
    // cleanup once the device is gone; an application cancels it then, as it does when the
    // reader's interface goes away.
    //
    // A standing read that failed is not posted again until the next request (so that a
    // failing pipe cannot loop), and a card event in that gap is not seen: a tracking request
    // not ended by the card's event within kCardEventMs is cancelled as well, and must then end.
    constexpr int64_t kSliceMs = 100;
    constexpr int64_t kCardEventMs = 10000;
    std::optional<sim::IoResult> r;
    for (int64_t waited = 0; !r && waited < limitMs; waited += kSliceMs) {
        r = io.Wait(kSliceMs);
        if (r || wait != Wait::UntilCardEventOrCancel) {
            if (!r && reader_ != nullptr) NoticeRemoval(*reader_);
            continue;
        }
        const bool gone = reader_ != nullptr && NoticeRemoval(*reader_);
        if (gone || waited >= kCardEventMs) {
            (void)io.Cancel();
            r = io.Wait(limitMs);
            break;
        }
    }
    if (!r) {
        Fault(step + ": not completed within " + std::to_string(limitMs) + " ms");
        (void)io.Cancel();
        r = io.Wait(limitMs);
        if (!r) r = sim::IoResult{};
    }
    if (r->status == STATUS_PENDING) Fault(step + ": completed with STATUS_PENDING");
    if (r->information > outputLength || r->output.size() > outputLength) {
        Fault(step + ": returned " + std::to_string(r->information) + " bytes for a buffer of " +
              std::to_string(outputLength));
    }
    result_.outcomes.push_back(Outcome{.step = std::move(step),
                                       .status = r->status,
                                       .information = r->information,
                                       .outputLength = outputLength,
                                       .output = std::move(r->output)});
    return result_.outcomes.back();
}

const Outcome& Script::Request(sim::FileHandle& file, std::string step, ULONG code,
                               const Bytes& input, ULONG outputLength, Wait wait) {
    std::unique_ptr<sim::PendingIo> io = file.SubmitOnThread(code, input, outputLength);
    return Collect(*io, std::move(step), outputLength, wait);
}

bool Script::NoticeRemoval(sim::PluggedReader& reader) {
    if (surprised_) return true;
    if (!options_.deviceGone || !options_.deviceGone()) return false;
    surprised_ = true;
    Record("surprise removal (unplugged)", machine_->SurpriseRemove(reader, true));
    return true;
}

void Script::PinEntries(sim::FileHandle& file, sim::PluggedReader& reader) {
    const Bytes pvs = PinVerifyInput();
    // Start, poll and finish, as an application that shows the keys does it.
    const Outcome& start = Request(file, "PIN start", IOCTL_FEATURE_VERIFY_PIN_START, pvs, 16);
    if (NT_SUCCESS(start.status)) {
        reader.keypad().TypeAfterMs(100, "12<234#", 50);
        for (int i = 0; i < 200; ++i) {
            const Outcome& poll = Request(file, "PIN poll", IOCTL_FEATURE_GET_KEY_PRESSED, {}, 1);
            if (!NT_SUCCESS(poll.status) || poll.output.size() != 1 || IsEndKey(poll.output[0])) {
                break;
            }
            emu::SleepMs(20);
        }
        (void)Request(file, "PIN finish", IOCTL_FEATURE_VERIFY_PIN_FINISH, {}, 3);
    }
    NoticeRemoval(reader);
    // The direct verification, with the keys typed while the request waits.
    reader.keypad().TypeAfterMs(100, "1234#", 50);
    (void)Request(file, "PIN direct", IOCTL_FEATURE_VERIFY_PIN_DIRECT, pvs, 2);
    reader.keypad().CancelPending();
    (void)Request(file, "abort", IOCTL_FEATURE_ABORT, {}, 3);
}

void Script::ApplicationSession(sim::FileHandle& file, sim::PluggedReader& reader) {
    (void)Request(file, "state", IOCTL_SMARTCARD_GET_STATE, {}, 4);
    (void)Request(file, "tracking present", IOCTL_SMARTCARD_IS_PRESENT, {}, 0,
                  Wait::UntilCardEventOrCancel);
    NoticeRemoval(reader);
    (void)Request(file, "cold reset", IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
    (void)Request(file, "protocol", IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_Tx), 4);
    for (const TransmitStep& t : kTransmits) {
        NoticeRemoval(reader);
        (void)Request(file, t.name, IOCTL_SMARTCARD_TRANSMIT, TransmitInput(t.apdu), 288);
    }
    NoticeRemoval(reader);
    // A hostile reader: an answer drip-fed a packet every 30 ms, a reply announced longer than
    // the reply area, then a flood of unasked packets (card events would change the card's
    // state for the steps that follow; the storms of card events are the stress test's).
    reader.firmware().Arm({.kind = sim::ReaderFault::Kind::Paced,
                           .code = sim::proto::CMD_TRANSMIT_APDU,
                           .value = 30});
    (void)Request(file, "drip-fed transmit", IOCTL_SMARTCARD_TRANSMIT,
                  TransmitInput(kTransmits[1].apdu), 288);
    reader.firmware().Arm({.kind = sim::ReaderFault::Kind::LongerThanAnnounced,
                           .code = sim::proto::CMD_TRANSMIT_APDU,
                           .value = -300});
    (void)Request(file, "over-long reply", IOCTL_SMARTCARD_TRANSMIT,
                  TransmitInput(kTransmits[1].apdu), 288);
    reader.firmware().DisarmAll();
    reader.firmware().Flood(
        {sim::proto::Packet{0, 6, 1, 2, 3, 4, 5, 6}, sim::proto::Packet{2, 0x55, 1, 0, 0, 0, 0, 0}},
        40);
    emu::SleepMs(100);  // the flood drains through the standing read as it comes
    (void)Request(file, "state after a flood", IOCTL_SMARTCARD_GET_STATE, {}, 4);
    (void)Request(file, "transmit after a flood", IOCTL_SMARTCARD_TRANSMIT,
                  TransmitInput(kTransmits[1].apdu), 288);
    NoticeRemoval(reader);
    (void)Request(file, "vendor version", IOCTL_VENDOR_GET_VERSION, {}, 64);
    (void)Request(file, "vendor write", IOCTL_VENDOR_WRITE, Bytes{1, 2, 3, 4, 5, 6, 7}, 16);
    (void)Request(file, "vendor read", IOCTL_VENDOR_READ, {}, 16);
    (void)Request(file, "vendor signal", IOCTL_VENDOR_SIGNAL, {}, 0);
    NoticeRemoval(reader);
    (void)Request(file, "features", IOCTL_SMARTCARD_GET_FEATURE_REQUEST, {}, 64);
    (void)Request(file, "PIN properties", IOCTL_FEATURE_IFD_PIN_PROPERTIES, {}, 8);
    NoticeRemoval(reader);
    PinEntries(file, reader);
    NoticeRemoval(reader);
    // The card leaves while an application waits for that, and comes back.
    std::unique_ptr<sim::PendingIo> absent = file.SubmitOnThread(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    emu::SleepMs(200);
    reader.RemoveCard();
    (void)Collect(*absent, "tracking absent", 0, Wait::UntilCardEventOrCancel);
    reader.InsertCard(std::make_shared<sim::IsoCard>());
    (void)Request(file, "tracking present again", IOCTL_SMARTCARD_IS_PRESENT, {}, 0,
                  Wait::UntilCardEventOrCancel);
    (void)Request(file, "warm reset", IOCTL_SMARTCARD_POWER, Ulong(SCARD_WARM_RESET), 64);
    // The system sleeps and wakes with the handle open; the card is used again after it.
    if (NoticeRemoval(reader)) return;
    Record("sleep", machine_->Sleep());
    Record("wake", machine_->Wake());
    (void)Request(file, "state after wake", IOCTL_SMARTCARD_GET_STATE, {}, 4);
    (void)Request(file, "cold reset after wake", IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET),
                  64);
}

void Script::Run() {
    auto machine = std::make_unique<sim::Machine>();
    machine_ = machine.get();
    if (options_.beforeLoad) options_.beforeLoad(*machine);
    Record("load", machine->LoadDriver(DriverEntry));
    if (machine->driver() == nullptr) {
        Fault("the driver did not load");
        return;
    }
    sim::PluggedReader& reader = machine->Plug();
    reader_ = &reader;
    reader.InsertCard(std::make_shared<sim::IsoCard>());
    if (options_.afterPlug) options_.afterPlug(*machine, reader);
    const NTSTATUS start = machine->AddAndStart(reader);
    Record("start", start);
    result_.started = NT_SUCCESS(start);
    if (result_.started) {
        std::unique_ptr<sim::FileHandle> file = machine->Open(reader);
        Record("open", file->OpenStatus());
        if (NT_SUCCESS(file->OpenStatus())) {
            ApplicationSession(*file, reader);
            // A resource rebalance with the handle open, then the card is used again.
            if (!NoticeRemoval(reader)) Record("stop and start", machine->Rebalance(reader));
            (void)Request(*file, "cold reset after restart", IOCTL_SMARTCARD_POWER,
                          Ulong(SCARD_COLD_RESET), 64);
            (void)Request(*file, "protocol after restart", IOCTL_SMARTCARD_SET_PROTOCOL,
                          Ulong(SCARD_PROTOCOL_Tx), 4);
            (void)Request(*file, "transmit after restart", IOCTL_SMARTCARD_TRANSMIT,
                          TransmitInput(kTransmits[1].apdu), 288);
            // A tracking request waits while the reader is pulled out; it ends at the latest
            // with the handle's cleanup, which the removal waits for.
            std::unique_ptr<sim::PendingIo> waiting =
                file->SubmitOnThread(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
            emu::SleepMs(10);
            if (!surprised_) {
                surprised_ = true;
                Record("surprise removal", machine->SurpriseRemove(reader, true));
            }
            (void)Request(*file, "transmit after removal", IOCTL_SMARTCARD_TRANSMIT,
                          TransmitInput(kTransmits[1].apdu), 288);
            Record("cleanup", file->Cleanup());
            (void)Collect(*waiting, "tracking at removal", 0);
            Record("close", file->Close());
        }
        file.reset();
        if (!surprised_) Record("surprise removal", machine->SurpriseRemove(reader, true));
    }
    if (!reader.Plugged() && reader.Top() != nullptr &&
        reader.Top()->DriverObject == machine->driver()) {
        Fault("the device object is still attached after the removal");
    }

    // A second reader gets a unit number again and leaves by an orderly removal.
    reader_ = nullptr;
    sim::PluggedReader& second = machine->Plug({}, emu::usb::descriptors::Reader(), "second");
    const NTSTATUS secondStart = machine->AddAndStart(second);
    Record("second start", secondStart);
    if (NT_SUCCESS(secondStart)) Record("orderly removal", machine->OrderlyRemove(second));
    result_.busRequests = machine->bus().Trace(emu::usb::Bus::TraceScope::All).size();
    if (options_.beforeTeardown) options_.beforeTeardown(*machine);
    machine.reset();
}

}  // namespace

const Outcome* RunResult::Find(const std::string& step) const {
    for (const Outcome& o : outcomes) {
        if (o.step == step) return &o;
    }
    return nullptr;
}

std::string RunResult::Describe() const {
    std::string text;
    for (const std::string& f : faults) text += "  " + f + "\n";
    text += "  steps:";
    for (const Outcome& o : outcomes) {
        char status[16];
        std::snprintf(status, sizeof(status), "%08X", static_cast<unsigned>(o.status));
        text += " [" + o.step + " " + status + "]";
    }
    if (!emu::verifier::Clean()) text += "\n" + emu::verifier::Describe();
    return text;
}

RunResult RunLifecycle(const RunOptions& options) {
    RunResult result;
    UnitBitmap = 0;
    DeviceCount = 0;
    Script(options, result).Run();
    if (!emu::verifier::Clean())
        result.faults.push_back("verifier breach:\n" + emu::verifier::Describe());
    const emu::PoolStats pool = emu::Pool();
    if (pool.outstanding != 0) {
        result.faults.push_back(std::to_string(pool.outstanding) + " pool blocks outstanding");
    }
    if (emu::OutstandingIrps() != 0) {
        result.faults.push_back(std::to_string(emu::OutstandingIrps()) + " requests outstanding");
    }
    if (UnitBitmap != 0) result.faults.push_back("a unit number was not given back");
    return result;
}

}  // namespace reliability

/*
 * Gives pcscd's threads a reader that is really the driver running on an emulated Windows machine.
 * Channel::Open builds the chosen card, has the shared Host boot the kernel if this is the first
 * channel, then plugs and starts a reader and opens its interface. Each request then registers the
 * calling thread through Call and goes through State::Send to the file handle, and the driver's
 * status and output come back as a Reply. Beside the requests, a tracking thread keeps a
 * card-event request pending, and text commands from the control socket reach Command. Where both
 * locks are needed, the host's mutex is taken before a channel's handleMutex.
 */
#include "channel.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "card/card.h"
#include "control_socket.hpp"
#include "driver/driver.h"
#include "emu/bus.hpp"
#include "emu/kernel.hpp"
#include "pinpad/pinpad.h"
#include "remote_card.hpp"
#include "sim/data_card.hpp"
#include "sim/machine.hpp"
#include "smclib.h"

namespace bridge {

namespace {

// Transmit puts this header before the APDU and strips it from the response, so the output buffer
// needs this much room on top of the caller's.
constexpr ULONG kIoHeader = sizeof(SCARD_IO_REQUEST);
// The pad's key code for an entry whose timer ran out.
constexpr uint8_t kKeyTimeout = 0x0E;
// Between two keys typed through the control socket.
constexpr int64_t kKeyIntervalMs = 40;
// PIN_PROPERTIES_STRUCTURE's size.
constexpr size_t kPinPropertiesSize = 4;
// Where idVendor and idProduct lie in a USB device descriptor.
constexpr size_t kIdVendor = 8;
constexpr size_t kIdProduct = 10;

// The sink, never destroyed (see Host::Get).
struct Sink {
    // Guards both functions and is held while one of them runs.
    std::mutex mutex;
    std::function<void(const std::string&)> sink;
    std::function<void(const std::string&)> warning;
};
Sink& TheSink() {
    static Sink* sink = new Sink;
    return *sink;
}

// The sink runs under the mutex, so it must not report a breach, warn or set a sink itself: the
// mutex is not recursive and the thread would block on itself.
void Emit(const std::string& text) {
    std::lock_guard<std::mutex> lock(TheSink().mutex);
    if (TheSink().sink) TheSink().sink(text);
}

void Warn(const std::string& text) {
    std::lock_guard<std::mutex> lock(TheSink().mutex);
    if (TheSink().warning) TheSink().warning(text);
}

// Spells the value out low byte first, as the driver reads a ULONG from its input buffer:
// 0x00010003 becomes 03 00 01 00.
std::vector<uint8_t> Ulong(ULONG value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// The reverse of Ulong: 02 00 00 00 gives 2. Fewer than four bytes give nullopt, and bytes after
// the fourth are ignored.
std::optional<ULONG> ReadUlong(std::span<const uint8_t> data) {
    if (data.size() < 4) return std::nullopt;
    return static_cast<ULONG>(data[0]) | static_cast<ULONG>(data[1]) << 8 |
           static_cast<ULONG>(data[2]) << 16 | static_cast<ULONG>(data[3]) << 24;
}

// The process's one emulated system. Booted by the first channel and shut down by the last;
// the kernel lives on a thread of its own, which boots it and shuts it down, so that pcscd's
// threads only ever register with it for the length of a call.
class Host {
 public:
    // Never destroyed: a process that exits (pcscd leaves at once on SIGTERM when it has no
    // client) must not run the emulation's teardown from its exit handlers.
    static Host& Get() {
        static Host* host = new Host;
        return *host;
    }

    // Under mutex(): boots when no channel holds the host.
    bool Acquire(std::string* error) {
        // Counts the user before booting, so a failed boot must be undone through Release, which
        // brings the count back to 0 and joins the owner thread.
        if (users_++ > 0) return true;
        std::unique_lock<std::mutex> lock(stateMutex_);
        // Cleared for each boot, because the host can be shut down by its last channel and booted
        // again by a later one.
        ready_ = stop_ = false;
        owner_ = std::thread([this] { Own(); });
        // The wait gives up stateMutex_, which Own needs in order to set ready_. By then loaded_
        // holds DriverEntry's result, whether it succeeded or not.
        cv_.wait(lock, [this] { return ready_; });
        if (loaded_ != STATUS_SUCCESS) {
            // Release locks stateMutex_ itself, so holding it here would deadlock.
            lock.unlock();
            *error = "DriverEntry failed";
            Release();
            return false;
        }
        return true;
    }

    // Under mutex().
    void Release() {
        // With two channels open the first Release takes the count from 2 to 1 and leaves the
        // kernel running; the second reaches 0 and waits until Own has torn everything down.
        if (--users_ > 0) return;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            stop_ = true;
        }
        cv_.notify_all();
        owner_.join();
    }

    std::mutex& mutex() { return mutex_; }
    // Valid only between a successful Acquire and the matching Release: Own destroys the machine
    // once the last user has gone.
    sim::Machine& machine() { return *machine_; }

    // Hands every breach not yet reported to the sink.
    void ReportBreaches() {
        // Runs at the end of every Call, so the usual case of no breach returns before taking the
        // lock.
        if (emu::verifier::Clean()) return;
        // Calls ending at the same time on several threads would otherwise read the same reported_
        // and emit a breach twice.
        std::lock_guard<std::mutex> lock(breachMutex_);
        const std::vector<emu::Breach> breaches = emu::verifier::Breaches();
        // reported_ is the index of the first breach not yet handed on: with reported_ at 2 and
        // three breaches listed, only the third is emitted and reported_ becomes 3.
        for (size_t i = reported_; i < breaches.size(); ++i) {
            const emu::Breach& b = breaches[i];
            Emit("verifier breach: " + std::string(emu::RuleName(b.rule)) + ": " + b.object +
                 (b.detail.empty() ? "" : ": " + b.detail));
        }
        reported_ = breaches.size();
    }

 private:
    // The body of the owner thread, which spans one whole life of the kernel: boot, load the
    // driver, signal Acquire, sleep until Release sets stop_, tear down.
    void Own() {
        emu::KernelConfig config;
        config.clock = emu::ClockMode::Real;
        {
            // Declared before the machine is made and destroyed at the end of this block, so the
            // kernel outlives the machine and the last breach report.
            emu::Kernel kernel(config);
            emu::verifier::SetFatal(false);
            reported_ = 0;
            machine_ = std::make_unique<sim::Machine>();
            loaded_ = machine_->LoadDriver(DriverEntry);
            std::unique_lock<std::mutex> lock(stateMutex_);
            // Set even when the driver failed to load; otherwise Acquire would wait forever
            // instead of returning the failure.
            ready_ = true;
            cv_.notify_all();
            cv_.wait(lock, [this] { return stop_; });
            lock.unlock();
            machine_.reset();
            // Picks up breaches that show only while the machine is torn down, when no Call is
            // left to report them.
            ReportBreaches();
        }
    }

    std::mutex mutex_;  // channel opening and closing, and machine-wide operations
    int users_ = 0;
    std::thread owner_;
    std::mutex stateMutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool stop_ = false;
    NTSTATUS loaded_ = STATUS_UNSUCCESSFUL;
    std::unique_ptr<sim::Machine> machine_;
    std::mutex breachMutex_;
    size_t reported_ = 0;
};

// Registers the calling thread with the emulated kernel for one call.
struct Call {
    // A member rather than a step in the destructor: the destructor's body runs before its members
    // are destroyed, so breaches are reported while the thread is still registered.
    emu::ThreadRegistration registration{"pcscd"};
    ~Call() { Host::Get().ReportBreaches(); }
};

std::shared_ptr<sim::Card> IsoCardWithPin(const std::string& pin) {
    sim::IsoCardConfig config;
    // VERIFY's data as the PIN pad writes it: the digits in ASCII, padded with FF to 8 bytes.
    config.pinBlock.assign(8, 0xFF);
    // The PIN "1234" gives the block 31 32 33 34 FF FF FF FF.
    std::copy(pin.begin(), pin.end(), config.pinBlock.begin());
    return std::make_shared<sim::IsoCard>(std::move(config));
}

}  // namespace

// Waits for a sink call in progress, so once this returns the former function is no longer
// running. An empty function turns the reports off.
void SetBreachSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(TheSink().mutex);
    TheSink().sink = std::move(sink);
}

void SetWarningSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(TheSink().mutex);
    TheSink().warning = std::move(sink);
}

// What one channel owns. The handle is replaced only under the host's mutex together with
// handleMutex held exclusively, apart from Open, which sets it before anyone else can see the
// channel.
struct Channel::State {
    DeviceChoice choice;
    // Owned by the host's machine. Null means that Open did not get a reader going, and tells the
    // destructor that there is nothing to remove and no host to release.
    sim::PluggedReader* reader = nullptr;
    std::shared_ptr<sim::Card> card;  // what `insert` puts in the slot (null for a remote card)
    sim::ReaderConfig readerConfig;
    // Requests hold it shared; unplugging and replugging exclusively, to swap the handle.
    std::shared_mutex handleMutex;
    std::unique_ptr<sim::FileHandle> handle;
    bool plugged = true;
    std::unique_ptr<RemoteCardLink> link;
    std::shared_ptr<RemoteCard> remoteCard;
    std::unique_ptr<ControlSocket> control;
    // The tracking request that stays pending while the handle is open, as the resource
    // manager keeps one: IS_ABSENT while a card is in, IS_PRESENT while the slot is empty. It
    // is what keeps the driver's standing read posted between commands, so card events reach
    // the state that IFDHICCPresence reads.
    std::unique_ptr<emu::Thread> tracker;
    std::mutex trackMutex;
    sim::PendingIo* tracking = nullptr;  // guarded by trackMutex
    bool stopTracking = false;           // guarded by trackMutex
    bool removed = false;                // guarded by trackMutex: IS_ABSENT completed

    // The tracker's loop: ask for the state, post the request that waits for the opposite state,
    // wait for it, start over. It uses the handle without handleMutex, which holds because
    // StartTracking runs after the handle is set and StopTracking joins this thread before the
    // handle is closed.
    void Track() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(trackMutex);
                if (stopTracking) return;
            }
            sim::IoResult state = handle->Control(IOCTL_SMARTCARD_GET_STATE, {}, sizeof(ULONG));
            // A failed request or a reply too short for a ULONG counts as an empty slot, so the
            // loop then waits for a card to arrive.
            const bool present = state.status == STATUS_SUCCESS &&
                                 ReadUlong(state.output).value_or(SCARD_ABSENT) > SCARD_ABSENT;
            auto pending = handle->Submit(
                present ? IOCTL_SMARTCARD_IS_ABSENT : IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
            {
                std::lock_guard<std::mutex> lock(trackMutex);
                // Closes the gap between the check at the top of the loop and this point. If
                // StopTracking ran in between, it found tracking null and cancelled nothing, so
                // the request must be cancelled here or the wait below might not end.
                if (stopTracking) (void)pending->Cancel();
                tracking = pending.get();
            }
            const auto result = pending->Wait();
            {
                std::lock_guard<std::mutex> lock(trackMutex);
                // Cleared under the mutex before pending is destroyed at the end of the iteration,
                // so StopTracking cannot cancel a request that no longer exists.
                tracking = nullptr;
                if (stopTracking) return;
                // Reached only when no stop was asked for, so a request that ends because tracking
                // stops is not taken for a card removal.
                if (present && result && result->status == STATUS_SUCCESS) removed = true;
            }
            // A request that failed (the device is going away) is not repeated at once.
            if (!result || result->status != STATUS_SUCCESS) emu::SleepMs(100);
        }
    }
    void StartTracking() {
        // Written without trackMutex, which is sound only while no tracker runs: call this at
        // first start or after StopTracking.
        stopTracking = false;
        tracker = std::make_unique<emu::Thread>("tracking", [this] { Track(); });
    }
    // Does nothing harmful when no tracker was started, as after a failed replug. The mutex must
    // be released before the join, because Track takes it on its way out.
    void StopTracking() {
        {
            std::lock_guard<std::mutex> lock(trackMutex);
            stopTracking = true;
            if (tracking != nullptr) (void)tracking->Cancel();
        }
        if (tracker != nullptr && tracker->Joinable()) tracker->Join();
        tracker.reset();
    }

    // The shared lock is held until the driver answers, so requests can run side by side while a
    // swap of the handle waits for them all. With the reader unplugged there is no handle, and the
    // caller gets kStatusNoSuchDevice without reaching the driver.
    Reply Send(ULONG code, std::span<const uint8_t> input, size_t outputLength) {
        std::shared_lock<std::shared_mutex> lock(handleMutex);
        if (handle == nullptr) return Reply{kStatusNoSuchDevice, {}};
        sim::IoResult result = handle->Control(code, input, static_cast<ULONG>(outputLength));
        return Reply{static_cast<uint32_t>(result.status), std::move(result.output)};
    }
};

Channel::Channel(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<Channel> Channel::Open(const DeviceChoice& choice, std::string* error) {
    auto state = std::make_unique<State>();
    state->choice = choice;
    switch (choice.kind) {
        case DeviceChoice::Kind::Iso:
            state->card = IsoCardWithPin(choice.pin);
            break;
        case DeviceChoice::Kind::Echo:
            state->card = std::make_shared<sim::EchoCard>();
            break;
        case DeviceChoice::Kind::None:
            // Made but not inserted below: the slot starts empty, and the control socket's
            // `insert` puts this card in.
            state->card = IsoCardWithPin(choice.pin);
            break;
        case DeviceChoice::Kind::File: {
            std::ifstream in(choice.path);
            if (!in) {
                *error = "cannot read the card description " + choice.path;
                return nullptr;
            }
            std::stringstream text;
            text << in.rdbuf();
            std::string why;
            auto description = ParseCardFile(text.str(), &why);
            if (!description) {
                *error = choice.path + ": " + why;
                return nullptr;
            }
            // A card that takes its time answers only when the reader models card time.
            for (const sim::ApduRule& rule : description->rules) {
                if (rule.processingUs) {
                    state->readerConfig.cardTime = sim::ReaderConfig::CardTime::Modelled;
                }
            }
            state->card = std::make_shared<sim::DataCard>(std::move(*description));
            break;
        }
        case DeviceChoice::Kind::Remote:
            break;
    }

    Host& host = Host::Get();
    // From here the channel owns the state, so each early return below cleans up through the
    // destructor.
    std::unique_ptr<Channel> channel(new Channel(std::move(state)));
    State& s = *channel->state_;
    {
        std::lock_guard<std::mutex> lock(host.mutex());
        if (!host.Acquire(error)) {
            s.reader = nullptr;
            return nullptr;
        }
        bool started = false;
        {
            // This scope ends the thread's registration before Release can shut the kernel down.
            Call call;
            s.reader = &host.machine().Plug(s.readerConfig);
            if (choice.kind != DeviceChoice::Kind::Remote &&
                choice.kind != DeviceChoice::Kind::None) {
                s.reader->InsertCard(s.card);
            }
            if (host.machine().AddAndStart(*s.reader) == STATUS_SUCCESS) {
                s.handle = host.machine().Open(*s.reader);
            }
            started = s.handle != nullptr && s.handle->OpenStatus() == STATUS_SUCCESS;
            if (!started) {
                s.handle.reset();
                (void)host.machine().SurpriseRemove(*s.reader);
                // Keeps the destructor from removing the reader and releasing the host a second
                // time, since this path does both itself.
                s.reader = nullptr;
            }
        }
        if (started) s.StartTracking();
        if (!started) {
            *error = "the driver did not start the reader or open its interface";
            host.Release();
            return nullptr;
        }
    }
    if (choice.kind == DeviceChoice::Kind::Remote) {
        State* raw = &s;
        RemoteCardLink::Options options;
        options.anyUser = choice.anyUser;
        options.onWarning = Warn;
        s.link = std::make_unique<RemoteCardLink>(
            choice.port,
            [raw](bool present) {
                // The link calls this outside any Channel method, so it has to register its thread
                // with the kernel itself.
                Call call;
                if (present) {
                    raw->reader->InsertCard(raw->remoteCard);
                } else {
                    raw->reader->RemoveCard();
                }
            },
            std::move(options));
        if (!s.link->error().empty()) {
            *error = s.link->error();
            return nullptr;  // the destructor removes the reader
        }
        if (choice.anyUser) {
            Warn("WARNING: the remote card on 127.0.0.1:" + std::to_string(s.link->port()) +
                 " takes any local user's connection (:any-user): whoever connects first acts "
                 "as the card and receives every APDU, PIN verifications included");
        }
        s.remoteCard = std::make_shared<RemoteCard>(*s.link);
        // Started only once remoteCard is set, because the presence callback inserts that card as
        // soon as a connection arrives.
        s.link->Start();
    }
    if (!choice.controlSocket.empty()) {
        Channel* raw = channel.get();
        // Created last, because its commands use the reader, the handle and the link. The raw
        // pointer stays good since the destructor drops the socket before anything else.
        s.control = std::make_unique<ControlSocket>(
            choice.controlSocket, [raw](std::string_view line) { return raw->Command(line); },
            Warn);
        if (!s.control->error().empty()) {
            *error = s.control->error();
            return nullptr;
        }
    }
    return channel;
}

Channel::~Channel() {
    State& s = *state_;
    // Goes first and before the host's mutex is taken: its callback runs Command, which uses the
    // rest of the state and locks that mutex for unplug, replug, sleep and wake.
    s.control.reset();
    s.link.reset();  // no presence callback after this
    if (s.reader == nullptr) return;
    Host& host = Host::Get();
    std::lock_guard<std::mutex> lock(host.mutex());
    {
        Call call;
        // Must come before the handle is closed, since the tracker uses the handle without a lock.
        s.StopTracking();
        std::unique_lock<std::shared_mutex> handleLock(s.handleMutex);
        s.handle.reset();
        // After `unplug` the reader has already been removed from the machine, so only the host's
        // use count is left to give back.
        if (s.plugged) (void)host.machine().SurpriseRemove(*s.reader);
    }
    host.Release();
}

Reply Channel::Power(PowerAction action) {
    Call call;
    const ULONG code = action == PowerAction::Down   ? SCARD_POWER_DOWN
                       : action == PowerAction::Cold ? SCARD_COLD_RESET
                                                     : SCARD_WARM_RESET;
    // Room for the longest ATR.
    return state_->Send(IOCTL_SMARTCARD_POWER, Ulong(code), 33);
}

Reply Channel::SetProtocol(uint32_t mask) {
    Call call;
    return state_->Send(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(mask), sizeof(ULONG));
}

// The input is the protocol, the header's length and the APDU. For T=1 and the APDU 00 B0 00 00 10
// that is 02 00 00 00 08 00 00 00 00 B0 00 00 10.
Reply Channel::Transmit(uint32_t protocol, std::span<const uint8_t> apdu, size_t room) {
    Call call;
    std::vector<uint8_t> input = Ulong(protocol);
    const std::vector<uint8_t> length = Ulong(kIoHeader);
    input.insert(input.end(), length.begin(), length.end());
    input.insert(input.end(), apdu.begin(), apdu.end());
    Reply reply = state_->Send(IOCTL_SMARTCARD_TRANSMIT, input, kIoHeader + room);
    // The caller gets the card's response alone. A reply without a full header, such as a failed
    // request's, becomes empty data with the status kept.
    if (reply.data.size() >= kIoHeader) {
        reply.data.erase(reply.data.begin(), reply.data.begin() + kIoHeader);
    } else {
        reply.data.clear();
    }
    return reply;
}

Reply Channel::Control(uint32_t code, std::span<const uint8_t> input, size_t outputLength) {
    Call call;
    return state_->Send(code, input, outputLength);
}

// Gives nullopt both when the request fails, for example while unplugged, and when the output is
// shorter than a ULONG.
std::optional<uint32_t> Channel::CardState() {
    Call call;
    Reply reply = state_->Send(IOCTL_SMARTCARD_GET_STATE, {}, sizeof(ULONG));
    if (!reply.Ok()) return std::nullopt;
    return ReadUlong(reply.data);
}

// Reads and clears the flag in one step, so each removal is reported once. Because the tracker
// latches it, a card taken out and put back between two calls still shows.
bool Channel::TakeRemoval() {
    std::lock_guard<std::mutex> lock(state_->trackMutex);
    return std::exchange(state_->removed, false);
}

Reply Channel::Attribute(uint32_t attribute, size_t length) {
    Call call;
    return state_->Send(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(attribute), length);
}

// Takes no Call of its own because Control does. Only a missing device gives nullopt; if the
// driver refuses the PIN request, pinProperties keeps its default and the rest is still filled in.
std::optional<ReaderProperties> Channel::Properties() {
    ReaderProperties properties;
    Reply pin = Control(IOCTL_FEATURE_IFD_PIN_PROPERTIES, {}, kPinPropertiesSize);
    if (pin.status == kStatusNoSuchDevice) return std::nullopt;
    if (pin.Ok() && pin.data.size() == kPinPropertiesSize) properties.pinProperties = pin.data;
    properties.minPinSize = PIN_MAX_LENGTH_LOWEST;
    properties.maxPinSize = PIN_MAX_LENGTH_HIGHEST;
    properties.maxApduDataSize = 0;  // short APDUs only
    // The bridge plugs every reader with the reader's own descriptors.
    const std::vector<uint8_t> device = emu::usb::descriptors::Reader().device;
    if (device.size() >= kIdProduct + 2) {
        // Descriptor fields are little-endian: bytes 34 12 give 0x1234. The size check above
        // covers both fields, as the product's second byte is the last one read.
        properties.vendorId = static_cast<uint16_t>(device[kIdVendor] | device[kIdVendor + 1] << 8);
        properties.productId =
            static_cast<uint16_t>(device[kIdProduct] | device[kIdProduct + 1] << 8);
    }
    return properties;
}

uint32_t Channel::MaxApduSize() {
    return TRANSMIT_APDU_MAX_SIZE;
}

uint16_t Channel::RemotePort() const {
    return state_->link ? state_->link->port() : 0;
}

// Runs one line from the control socket and returns its answer, beginning with "ok" or "error".
// The first word is the command and the rest, without leading blanks, its argument; an empty line
// ends up as an unknown command.
std::string Channel::Command(std::string_view line) {
    State& s = *state_;
    Host& host = Host::Get();
    std::istringstream in{std::string(line)};
    std::string word, argument;
    in >> word;
    std::getline(in >> std::ws, argument);
    Call call;
    if (word == "status") {
        const char* phases[] = {"none", "active", "timed-out", "cancelled"};
        if (!s.plugged) return "ok unplugged";
        sim::Reader& firmware = s.reader->firmware();
        return std::string("ok plugged card=") + (firmware.CardPresent() ? "present" : "absent") +
               " powered=" + (firmware.CardPowered() ? "yes" : "no") +
               " pin-entry=" + phases[static_cast<int>(firmware.PinEntry().phase)];
    }
    if (word == "insert" || word == "remove") {
        if (s.link) return "error a remote card comes and goes with its connection";
        if (word == "insert") {
            s.reader->InsertCard(s.card);
        } else {
            s.reader->RemoveCard();
        }
        return "ok";
    }
    if (word == "keys" || word == "timeout") {
        if (!s.plugged) return "error the reader is unplugged";
        // Keys and the time-out mean something only to an entry the reader has begun, so a script
        // has to wait until `status` shows pin-entry=active.
        if (s.reader->firmware().PinEntry().phase != sim::PinEntryView::Phase::Active) {
            return "error no PIN entry is in progress";
        }
        if (word == "timeout") {
            s.reader->keypad().PressAfterMs(0, sim::Key::Raw(kKeyTimeout));
            return "ok";
        }
        if (argument.empty()) return "error keys needs keys: 0-9 < C # X";
        // Checks the whole argument before typing, so a bad character halfway leaves no partial
        // PIN on the pad.
        for (char c : argument) {
            if (sim::Key::FromChar(c).type == sim::Key::Type::Raw) {
                return std::string("error '") + c + "' is no key (0-9 < C # X)";
            }
        }
        // The keys are spaced by kKeyIntervalMs: the five of "1234#" span 160 ms. The answer does
        // not wait for them to be typed.
        s.reader->keypad().TypeAfterMs(0, argument, kKeyIntervalMs);
        return "ok";
    }
    if (word == "unplug") {
        std::lock_guard<std::mutex> lock(host.mutex());
        if (!s.plugged) return "error the reader is unplugged";
        // The surprise removal ends what is pending; the removal follows the handle's close.
        s.StopTracking();
        (void)host.machine().SurpriseRemove(*s.reader);
        // Waits for the requests still inside Send. Taking it before the surprise removal could
        // block for as long as one of them, such as a PIN entry, stays pending.
        std::unique_lock<std::shared_mutex> handleLock(s.handleMutex);
        s.handle.reset();
        s.plugged = false;
        return "ok";
    }
    if (word == "replug") {
        std::lock_guard<std::mutex> lock(host.mutex());
        if (s.plugged) return "error the reader is plugged";
        // Held until the new handle is open, so a request arriving during the restart waits for it
        // instead of finding no handle.
        std::unique_lock<std::shared_mutex> handleLock(s.handleMutex);
        host.machine().Replug(*s.reader);
        // Set before the start, so after a failed start the reader counts as plugged but has no
        // handle: requests get kStatusNoSuchDevice, and `unplug` has to come before another
        // `replug`.
        s.plugged = true;
        const NTSTATUS started = host.machine().AddAndStart(*s.reader);
        if (started != STATUS_SUCCESS) return "error the driver did not start the reader";
        s.handle = host.machine().Open(*s.reader);
        if (s.handle->OpenStatus() != STATUS_SUCCESS) {
            s.handle.reset();
            return "error the reader's interface did not open";
        }
        s.StartTracking();
        return "ok";
    }
    if (word == "sleep" || word == "wake") {
        // The power state belongs to the whole machine, so this affects the readers of every open
        // channel, and the mutex keeps it apart from their opening and closing.
        std::lock_guard<std::mutex> lock(host.mutex());
        const NTSTATUS status = word == "sleep" ? host.machine().Sleep() : host.machine().Wake();
        if (status != STATUS_SUCCESS) {
            std::ostringstream text;
            text << "error the power request ended with 0x" << std::hex
                 << static_cast<uint32_t>(status);
            return text.str();
        }
        return "ok";
    }
    return "error unknown command \"" + word +
           "\" (status, insert, remove, keys, timeout, unplug, replug, sleep, wake)";
}

}  // namespace bridge

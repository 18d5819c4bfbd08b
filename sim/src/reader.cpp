#include "sim/reader.hpp"

#include <algorithm>

#include "card_time.hpp"
#include "pin_layout.hpp"
#include "reader_core.hpp"

namespace sim {

using namespace proto;

namespace {

// The answer to a request that the reader cannot serve: detail 00 and a status word.
std::vector<uint8_t> ErrorData(uint8_t sw1, uint8_t sw2) {
    return {0x00, sw1, sw2};
}

// The control codes; the command codes do not overlap them.
bool IsControlCode(uint8_t code) {
    return code == CTL_POWER_UP || code == CTL_GET_STATUS || code == CTL_POWER_DOWN ||
           code == CTL_WARM_RESET;
}

// Decides two things: whether Complete holds the command back for the reply delay, and whether
// RemoveCardLocked owes the host a reply for a half-received command.
bool HasAnswer(uint8_t code) {
    return code != CMD_VENDOR_WRITE && code != CMD_VENDOR_SIGNAL && code != CMD_ABORT;
}

// The bytes are zeroed first because clear() alone just sets the size to zero and leaves PIN
// digits in the buffer.
void Wipe(std::vector<uint8_t>& bytes) {
    std::fill(bytes.begin(), bytes.end(), uint8_t(0));
    bytes.clear();
}

constexpr emu::Ticks Ms(int64_t ms) {
    return ms * emu::kTicksPerMs;
}

// Key codes beyond this many unread ones are dropped by QueueKey.
constexpr size_t kKeyQueueMax = 64;
// Bounds the follow-up exchanges in CardExchange, so a card that keeps answering 61 xx cannot hold
// the reader in a loop.
constexpr int kT0ExchangesMax = 32;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The transmit body
// ---------------------------------------------------------------------------------------------
std::optional<Apdu> ApduFromTransmitBody(uint8_t apduCase, std::span<const uint8_t> body) {
    // The body holds the four header bytes, a length byte at 4, the expected length at 5 and the
    // command data from 6 on. Bodies too short for their case give nullopt, which Transmit turns
    // into an error reply.
    if (body.size() < 5) return std::nullopt;
    Apdu a{body[0], body[1], body[2], body[3], {}, 0};
    // An expected length byte of 0 stands for 256, so the result needs 16 bits.
    const auto le = [](uint8_t b) { return uint16_t(b == 0 ? 256 : b); };
    switch (apduCase) {
        case 1:
            return a;
        case 2:
            if (body.size() < 6) return std::nullopt;
            a.ne = le(body[5]);
            return a;
        case 3:
            // Case 3 takes its data length from the body size, not from body[4]: a 10-byte body
            // carries 4 data bytes. Zero data bytes or more than 255 are refused.
            if (body.size() <= 6 || body.size() - 6 > 255) return std::nullopt;
            a.data.assign(body.begin() + 6, body.end());
            return a;
        case 4:
            // Here body[4] does set the data length: a value of 3 needs at least 9 bytes, and
            // bytes past the ninth are ignored. The check also guarantees that body[5] exists.
            if (body.size() < 6 + size_t(body[4])) return std::nullopt;
            a.data.assign(body.begin() + 6, body.begin() + 6 + body[4]);
            a.ne = le(body[5]);
            return a;
        // Case 0 leaves the case to Apdu::Parse. Byte 5 is left out to get a plain APDU: 00 A4 00
        // 00 02 xx 3F 00 becomes 00 A4 00 00 02 3F 00.
        case 0: {
            std::vector<uint8_t> raw(body.begin(), body.begin() + 5);
            if (body.size() > 6) raw.insert(raw.end(), body.begin() + 6, body.end());
            return Apdu::Parse(raw);
        }
        default:
            return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------
// Faults
// ---------------------------------------------------------------------------------------------
namespace {

// Common base of the four factories below. ApplyFaults later discards the real answer and builds a
// reply from value as the status and data as the payload. A negative code matches every request,
// and a count of 0 keeps the fault armed until DisarmAll.
ReaderFault ReplyFault(int code, uint32_t count, uint8_t status, std::vector<uint8_t> data) {
    ReaderFault f;
    f.kind = ReaderFault::Kind::Reply;
    f.code = code;
    f.count = count;
    f.value = status;
    f.data = std::move(data);
    return f;
}

}  // namespace

ReaderFault ReaderFault::Timeout(int code, uint32_t count) {
    return ReplyFault(code, count, REPLY_TIMEOUT, {});
}

ReaderFault ReaderFault::Cancelled(int code, uint32_t count) {
    return ReplyFault(code, count, REPLY_CANCELLED, {});
}

// The status word is sent high byte first, so 0x6982 follows the detail byte as 69 82.
ReaderFault ReaderFault::Refused(int code, uint8_t detail, uint16_t sw, uint32_t count) {
    return ReplyFault(code, count, REPLY_ERROR, {detail, uint8_t(sw >> 8), uint8_t(sw)});
}

ReaderFault ReaderFault::CardError(int code, uint8_t error, uint32_t count) {
    return ReplyFault(code, count, REPLY_CARD_ERROR, {error});
}

// ---------------------------------------------------------------------------------------------
// Lock, timers, sending
// ---------------------------------------------------------------------------------------------
ReaderCore::ReaderCore(Clock& clock, ReaderConfig config)
    : clock_(clock),
      config_(std::move(config)),
      cardTime_(config_.cardTime),
      vendorData_(config_.vendorData) {}

// Runs body with the mutex held and applies its effects after the unlock, so clock calls and port
// sends happen without the lock. After Shutdown the body is skipped. Code already inside a body
// must use helpers such as RemoveCardLocked, not the public methods, which would lock again.
template <class F>
void ReaderCore::Locked(F&& body) {
    Effects fx;
    {
        std::lock_guard lock(mutex_);
        if (shutdown_) return;
        body(fx);
    }
    Apply(fx);
}

void ReaderCore::Apply(Effects& fx) {
    // Timers hold a weak pointer, so a pending one neither keeps the core alive nor touches it
    // after destruction.
    std::weak_ptr<ReaderCore> weak = weak_from_this();
    work_.Apply(fx, [weak](int slot, uint64_t generation) {
        if (auto core = weak.lock()) core->Fire(slot, generation);
    });
    if (fx.flush) Flush();
}

// The slot and generation identify the work the timer was set for. When Take hands back no action,
// the firing has no effect. The action runs under the lock with its own Effects, so it can send
// packets or schedule more work.
void ReaderCore::Fire(int slot, uint64_t generation) {
    Locked([&](Effects& fx) {
        if (DelayedWork::Action action = work_.Take(slot, generation)) action(fx);
    });
}

void ReaderCore::Flush() {
    std::unique_lock lock(mutex_);
    // One thread sends at a time, so packets leave in the order they were queued; a thread
    // that finds another one sending leaves its packets to that one.
    if (flushing_) return;
    // Detach and Shutdown wait on this flag, so it must stay set for as long as the port may be in
    // use.
    flushing_ = true;
    // The conditions are tested again after each send, because the lock was released and the port
    // may be gone by then. Packets left without a port stay queued until Attach asks for a flush.
    while (!outbox_.empty() && port_ != nullptr && !shutdown_) {
        const Packet packet = outbox_.front();
        outbox_.pop_front();
        // Port and endpoint are copied while locked, since port_ may be cleared during the send.
        emu::usb::Port* port = port_;
        const uint8_t endpoint = inEndpoint_;
        ++sent_;
        // SendIn runs unlocked so that other threads, or the port itself, can hand in packets
        // meanwhile.
        lock.unlock();
        port->SendIn(endpoint, std::vector<uint8_t>(packet.begin(), packet.end()));
        lock.lock();
    }
    flushing_ = false;
    idle_.notify_all();
}

void ReaderCore::Push(Effects& fx, const Packet& packet) {
    // A sleeping reader sends nothing at all.
    if (power_ != DevicePower::D0) return;
    outbox_.push_back(packet);
    fx.flush = true;
}

// Cancels the pending work, makes later Locked calls do nothing and waits for a send in progress.
// The timers are cancelled on the clock here rather than through Apply, after the lock is
// released. As with Detach, a call from inside SendIn would wait for itself.
void ReaderCore::Shutdown() {
    Effects fx;
    {
        std::unique_lock lock(mutex_);
        work_.CancelAll(fx);
        shutdown_ = true;
        port_ = nullptr;
        idle_.wait(lock, [this] { return !flushing_; });
    }
    for (uint64_t id : fx.cancels) clock_.Cancel(id);
}

// ---------------------------------------------------------------------------------------------
// Answers and faults
// ---------------------------------------------------------------------------------------------
void ReaderCore::Answer(Effects& fx, uint8_t code, std::vector<Packet> packets) {
    const int64_t paceMs = ApplyFaults(code, packets);
    if (paceMs <= 0 || packets.size() < 2) {
        for (const Packet& p : packets) Push(fx, p);
        return;
    }
    std::vector<emu::Ticks> due(packets.size());
    for (size_t i = 0; i < due.size(); ++i) due[i] = clock_.Now() + emu::Ticks(i) * Ms(paceMs);
    SendTimed(fx, IsControlCode(code) ? kControlSlot : kCommandSlot, std::move(packets),
              std::move(due));
}

void ReaderCore::AnswerReply(Effects& fx, uint8_t code, uint8_t status, std::vector<uint8_t> data) {
    Answer(fx, code, Reply(status, data));
}

int64_t ReaderCore::ApplyFaults(uint8_t code, std::vector<Packet>& packets) {
    int64_t paceMs = 0;
    for (auto it = faults_.begin(); it != faults_.end();) {
        const ReaderFault& f = it->fault;
        if (f.kind == ReaderFault::Kind::RemoveCardInCommand || (f.code >= 0 && f.code != code)) {
            ++it;
            continue;
        }
        switch (f.kind) {
            case ReaderFault::Kind::Silence:
                packets.clear();
                break;
            case ReaderFault::Kind::ReplyHeaderBytes:
                if (!packets.empty() && packets[0][0] == PKT_REPLY) {
                    packets[0][1] = uint8_t(f.value);
                }
                break;
            case ReaderFault::Kind::ChunkLength: {
                size_t chunk = 0;
                for (Packet& p : packets) {
                    if (p[0] != PKT_DATA) continue;
                    if (chunk++ == f.index) {
                        p[1] = uint8_t(f.value);
                        break;
                    }
                }
                break;
            }
            case ReaderFault::Kind::InsertPacket:
                if (!f.packets.empty()) {
                    packets.insert(packets.begin() + long(std::min(f.index, packets.size())),
                                   f.packets[0]);
                }
                break;
            case ReaderFault::Kind::CardEventInReply:
                packets.insert(packets.begin() + long(std::min(f.index, packets.size())),
                               CardEvent(EVT_CARD_STATUS, uint8_t(f.value)));
                break;
            case ReaderFault::Kind::LongerThanAnnounced:
                if (!packets.empty() && packets[0][0] == PKT_REPLY) {
                    const int total = packets[0][3] | packets[0][4] << 8;
                    const int announced = std::max(0, total - f.value);
                    packets[0][3] = uint8_t(announced & 0xFF);
                    packets[0][4] = uint8_t(announced >> 8);
                }
                break;
            case ReaderFault::Kind::StatusInData: {
                size_t chunks = 0;
                size_t cut = packets.size();
                for (size_t i = 0; i < packets.size(); ++i) {
                    if (packets[i][0] != PKT_DATA) continue;
                    if (chunks == f.index) {
                        cut = i;
                        break;
                    }
                    ++chunks;
                }
                packets.resize(cut);
                packets.push_back(ReplyHeader(uint8_t(f.value), 0));
                break;
            }
            case ReaderFault::Kind::Script:
                packets = f.packets;
                break;
            case ReaderFault::Kind::Reply:
                packets = Reply(uint8_t(f.value), f.data);
                break;
            case ReaderFault::Kind::Paced:
                paceMs = f.value;
                break;
            case ReaderFault::Kind::RemoveCardInCommand:
                break;
        }
        if (it->left != 0 && --it->left == 0) {
            it = faults_.erase(it);
        } else {
            ++it;
        }
    }
    return paceMs;
}

// Called after each command or data packet to pull the card part-way through a command. The
// command packet counts as the first, so an index of 3 fires on the second data packet, and 0 acts
// like 1. If a card was removed, incoming_ is empty afterwards and callers must test it again.
void ReaderCore::CheckRemovalFault(Effects& fx) {
    if (!incoming_) return;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        const ReaderFault& f = it->fault;
        if (f.kind != ReaderFault::Kind::RemoveCardInCommand) continue;
        if (f.code >= 0 && f.code != incoming_->code) continue;
        if (incoming_->packets < std::max<size_t>(f.index, 1)) continue;
        // Erasing invalidates both the iterator and f, so the loop must not go on after this. The
        // count is used even when the slot is empty.
        if (it->left != 0 && --it->left == 0) faults_.erase(it);
        RemoveCardLocked(fx);
        return;
    }
}

// The armed entry counts down its own copy of the count, and new faults go behind those already
// armed.
void ReaderCore::Arm(ReaderFault fault) {
    Locked([&](Effects&) {
        const uint32_t left = fault.count;
        faults_.push_back(ArmedFault{std::move(fault), left});
    });
}

void ReaderCore::DisarmAll() {
    Locked([&](Effects&) { faults_.clear(); });
}

// Skips the faults, but a reader that is not in D0 still drops the packet.
void ReaderCore::SendRaw(const Packet& packet) {
    Locked([&](Effects& fx) { Push(fx, packet); });
}

void ReaderCore::Flood(std::vector<Packet> cycle, size_t count, int64_t intervalMs) {
    if (cycle.empty() || count == 0) return;
    Locked([&](Effects& fx) {
        work_.Cancel(fx, kFloodSlot);
        FloodStep(fx, std::move(cycle), 0, count, Ms(std::max<int64_t>(intervalMs, 0)));
    });
}

void ReaderCore::FloodStep(Effects& fx, std::vector<Packet> cycle, size_t next, size_t count,
                           emu::Ticks interval) {
    // All at once without an interval; otherwise one packet now and the next one later.
    do {
        Push(fx, cycle[next % cycle.size()]);
        ++next;
    } while (interval == 0 && next < count);
    if (next >= count) return;
    work_.Defer(fx, kFloodSlot, interval,
                [this, cycle = std::move(cycle), next, count, interval](Effects& inner) {
                    FloodStep(inner, cycle, next, count, interval);
                });
}

// ---------------------------------------------------------------------------------------------
// The port
// ---------------------------------------------------------------------------------------------
void ReaderCore::Attach(emu::usb::Port& port, uint8_t inEndpoint) {
    Locked([&](Effects& fx) {
        port_ = &port;
        inEndpoint_ = inEndpoint;
        // Sends what was queued while no port was attached.
        fx.flush = true;
    });
}

// Once this returns, no send is using the port, so its owner may destroy it. It must not be called
// from inside SendIn, because it would wait for that very call to end.
void ReaderCore::Detach() {
    std::unique_lock lock(mutex_);
    port_ = nullptr;
    idle_.wait(lock, [this] { return !flushing_; });
}

// Losing the configuration drops the open command, the pending work and the PIN entry, but leaves
// the card powered and the queued packets in place.
void ReaderCore::Configured(bool configured) {
    Locked([&](Effects& fx) {
        configured_ = configured;
        if (!configured) {
            incoming_.reset();
            work_.Cancel(fx, kCommandSlot);
            work_.Cancel(fx, kControlSlot);
            EndEntry(fx);
        }
    });
}

// Unlike Detach, this clears the queue and powers the card down, and it does not wait for a send
// in progress. The card stays in the slot.
void ReaderCore::Unplugged() {
    Locked([&](Effects& fx) {
        configured_ = false;
        port_ = nullptr;
        outbox_.clear();
        incoming_.reset();
        work_.CancelAll(fx);
        EndEntry(fx);
        if (card_ && powered_) card_->PowerDown();
        powered_ = false;
    });
}

void ReaderCore::SetDevicePower(DevicePower power) {
    Locked([&](Effects& fx) {
        if (power == power_) return;
        power_ = power;
        // Waking up restores nothing: the card stays unpowered until the host asks for power
        // again. The lines below run when the reader leaves D0 or moves between two sleep states.
        if (power == DevicePower::D0) return;
        incoming_.reset();
        work_.CancelAll(fx);
        EndEntry(fx);
        outbox_.clear();
        if (card_ && powered_) card_->PowerDown();
        powered_ = false;
    });
}

void ReaderCore::SetCardTime(ReaderConfig::CardTime cardTime) {
    Locked([&](Effects&) { cardTime_ = cardTime; });
}

DevicePower ReaderCore::Power() const {
    std::lock_guard lock(mutex_);
    return power_;
}

// Entry point for host packets. A command packet opens incoming_, data packets fill it, and
// Complete takes over once the announced number of bytes is there. Control packets are handled at
// once and leave an open command alone.
void ReaderCore::TakeOut(const uint8_t* data, size_t length) {
    if (length == 0) return;
    // A short packet reads as if zero-filled to 8 bytes.
    Packet p{};
    std::copy_n(data, std::min(length, PACKET_SIZE), p.begin());
    Locked([&](Effects& fx) {
        if (power_ != DevicePower::D0) return;
        switch (p[0]) {
            case PKT_COMMAND: {
                // A new command abandons one that is open or not yet answered.
                incoming_.reset();
                work_.Cancel(fx, kCommandSlot);
                Incoming in;
                in.code = p[2];
                // Byte 5 is used as the APDU case when p[1] is at least 4. Otherwise the case is 0
                // and the APDU parser works it out.
                in.apduCase = p[1] >= 4 ? p[5] : 0;
                // The length arrives low byte first: 2C 01 announces 300 bytes.
                in.expected = size_t(p[3]) | size_t(p[4]) << 8;
                in.packets = 1;
                incoming_ = std::move(in);
                CheckRemovalFault(fx);
                // A command without data has no data packet to wait for. The removal check just
                // above may already have closed it.
                if (incoming_ && incoming_->expected == 0) Complete(fx);
                break;
            }
            case PKT_DATA: {
                if (!incoming_) break;
                const size_t n = p[1];
                ++incoming_->packets;
                // A data packet with a length of 0 or above the chunk maximum adds no bytes, yet
                // it has been counted for the removal fault.
                if (n >= 1 && n <= CHUNK_DATA_MAX) {
                    // Stored data never exceeds the announced size, so the subtraction cannot
                    // wrap. With 8 bytes announced and 6 stored, a chunk of 5 adds 2 and the rest
                    // is ignored.
                    const size_t room = incoming_->expected - incoming_->data.size();
                    const size_t take = std::min(n, room);
                    incoming_->data.insert(incoming_->data.end(), p.begin() + 2,
                                           p.begin() + 2 + long(take));
                }
                CheckRemovalFault(fx);
                if (incoming_ && incoming_->data.size() == incoming_->expected) Complete(fx);
                break;
            }
            case PKT_CONTROL:
                received_.push_back(ReceivedRequest{true, p[1], p[2], 0, {}, clock_.Now()});
                Control(fx, p[1], p[2]);
                break;
            default:
                break;
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------
void ReaderCore::Complete(Effects& fx) {
    // The command is moved out and incoming_ closed before anything runs, so a card removal from
    // here on looks at the command slot instead.
    Incoming in = std::move(*incoming_);
    incoming_.reset();
    received_.push_back(ReceivedRequest{false, in.code, 0, in.apduCase, in.data, clock_.Now()});
    // TakeOut has already cancelled the earlier command when the abort's first packet came in. The
    // abort itself gets no reply.
    if (in.code == CMD_ABORT) {
        work_.Cancel(fx, kCommandSlot);
        return;
    }
    if (!HasAnswer(in.code)) {
        Execute(fx, in.code, in.apduCase, in.data);
        return;
    }
    const uint8_t code = in.code;
    const uint8_t apduCase = in.apduCase;
    // The data moves into the pending action because in ends with this method. Until the delay is
    // over, a new command or a card removal can still cancel the work.
    work_.Later(
        fx, kCommandSlot, Ms(config_.replyDelayMs),
        [this, code, apduCase, data = std::move(in.data)](Effects& inner) {
            Execute(inner, code, apduCase, data);
        },
        true);
}

// Runs one completed command with the lock held, either straight from Complete or from its timer.
void ReaderCore::Execute(Effects& fx, uint8_t code, uint8_t apduCase,
                         const std::vector<uint8_t>& data) {
    switch (code) {
        case CMD_GET_VERSION:
            AnswerReply(fx, code, REPLY_SUCCESS, config_.version);
            break;
        case CMD_VENDOR_READ:
            AnswerReply(fx, code, REPLY_SUCCESS, vendorData_);
            break;
        case CMD_VENDOR_WRITE:
            vendorData_ = data;
            // A write that carries data is stored without a reply, while an empty one clears the
            // stored data and is confirmed.
            if (data.empty()) AnswerReply(fx, code, REPLY_SUCCESS, {});
            break;
        case CMD_VENDOR_SIGNAL:
            ++vendorSignals_;
            AnswerReply(fx, code, REPLY_SUCCESS, {});
            break;
        case CMD_GET_PIN_INFO:
            AnswerReply(fx, code, REPLY_SUCCESS, config_.pinInfo);
            break;
        case CMD_TRANSMIT_APDU:
            Transmit(fx, apduCase, data);
            break;
        case CMD_VERIFY_PIN_START:
            PinStart(fx, data);
            break;
        case CMD_GET_KEY:
            PinGetKey(fx);
            break;
        case CMD_VERIFY_PIN_FINISH:
            PinFinish(fx);
            break;
        // Gives the same reply whether or not an entry was running.
        case CMD_PIN_ABORT:
            EndEntry(fx);
            AnswerReply(fx, code, REPLY_PIN_ABORTED, {});
            break;
        default:
            AnswerReply(fx, code, REPLY_ERROR, ErrorData(0x6D, 0x00));
            break;
    }
}

// A false result means the error reply has already been issued, so the caller must return without
// answering again. An empty slot is reported ahead of an unpowered card.
bool ReaderCore::CardReadyOrAnswer(Effects& fx, uint8_t code) {
    if (!card_) {
        AnswerReply(fx, code, REPLY_CARD_ERROR, {CARD_ERROR_NO_CARD});
        return false;
    }
    if (!powered_) {
        AnswerReply(fx, code, REPLY_CARD_ERROR, {CARD_ERROR_NOT_POWERED});
        return false;
    }
    return true;
}

// A silent card shows itself only by the wait running out, so the error is held back for the card
// timeout. It waits in the command slot, where a new command or a removal cancels it.
void ReaderCore::AnswerMuteLater(Effects& fx, uint8_t code) {
    work_.Defer(
        fx, kCommandSlot, Ms(config_.cardTimeoutMs),
        [this, code](Effects& inner) {
            AnswerReply(inner, code, REPLY_CARD_ERROR, {CARD_ERROR_MUTE});
        },
        true);
}

// Runs a command on the card and adds the modelled duration of each exchange to spent. Under T=0
// it also does the follow-up steps itself, so the caller gets one complete response. Needs a card
// in the slot, which callers ensure through CardReadyOrAnswer. Returns nullopt if the card falls
// silent at any step.
std::optional<std::vector<uint8_t>> ReaderCore::CardExchange(const Apdu& apdu, emu::Ticks& spent) {
    const auto exchange = [&](const Apdu& command) {
        std::optional<std::vector<uint8_t>> r = card_->Process(command, protocol_);
        if (r && ModelsCardTime()) {
            spent += cardtime::ExchangeTicks(command, r->size(), protocol_, atrParameters_,
                                             config_.cardClockKHz, card_->ProcessingUs(command));
        }
        return r;
    };
    std::optional<std::vector<uint8_t>> response = exchange(apdu);
    if (protocol_ != Protocol::T0) return response;
    std::vector<uint8_t> collected;
    Apdu command = apdu;
    bool repeated = false;
    for (int i = 0; i < kT0ExchangesMax && response && response->size() >= 2; ++i) {
        const uint8_t sw1 = (*response)[response->size() - 2];
        const uint8_t sw2 = (*response)[response->size() - 1];
        // 6C xx names the right expected length, so 6C 08 repeats the command with ne 8. This is
        // done once, and a further 6C goes back to the host as the result.
        if (sw1 == 0x6C && !repeated) {
            repeated = true;
            command.ne = sw2 == 0 ? 256 : sw2;
            response = exchange(command);
        } else if (sw1 == 0x61) {
            // 61 xx means more data is waiting. The two status bytes are cut off before the data
            // is kept, then GET RESPONSE fetches the rest: after 61 10 it asks for 16 bytes, and
            // 16 bytes plus 90 00 come back as 18.
            collected.insert(collected.end(), response->begin(), response->end() - 2);
            const Apdu getResponse{0x00, 0xC0, 0x00, 0x00, {}, uint16_t(sw2 == 0 ? 256 : sw2)};
            response = exchange(getResponse);
        } else {
            break;
        }
    }
    // Data collected before the card went silent is discarded.
    if (!response) return std::nullopt;
    collected.insert(collected.end(), response->begin(), response->end());
    return collected;
}

// The card has already done its work by now, and what waits is the reply. Faults are therefore
// applied when the reply goes out, and a removal during the wait replaces it with a card error.
void ReaderCore::AnswerAfterCard(Effects& fx, uint8_t code, emu::Ticks cardTime, uint8_t status,
                                 std::vector<uint8_t> data) {
    if (cardTime <= 0) {
        AnswerReply(fx, code, status, std::move(data));
        return;
    }
    work_.Defer(
        fx, kCommandSlot, cardTime,
        [this, code, status, data = std::move(data)](Effects& inner) {
            AnswerReply(inner, code, status, data);
        },
        true);
}

void ReaderCore::SendTimed(Effects& fx, Slot slot, std::vector<Packet> packets,
                           std::vector<emu::Ticks> due) {
    // Needs one due time per packet, in ascending order. With due times 5, 9 and 14 at time 9, the
    // first two packets go out and a timer is set for 5 ticks to send the third. Faults are not
    // applied here, so the caller must have done that.
    size_t sent = 0;
    while (sent < packets.size() && due[sent] <= clock_.Now()) Push(fx, packets[sent++]);
    if (sent == packets.size()) return;
    packets.erase(packets.begin(), packets.begin() + long(sent));
    due.erase(due.begin(), due.begin() + long(sent));
    const emu::Ticks wait = due.front() - clock_.Now();
    work_.Defer(fx, slot, wait,
                [this, slot, packets = std::move(packets), due = std::move(due)](Effects& inner) {
                    SendTimed(inner, slot, packets, due);
                });
}

void ReaderCore::Transmit(Effects& fx, uint8_t apduCase, const std::vector<uint8_t>& body) {
    const uint8_t code = CMD_TRANSMIT_APDU;
    // The card is checked before the body, so a malformed request to an empty slot reports the
    // missing card.
    if (!CardReadyOrAnswer(fx, code)) return;
    const std::optional<Apdu> apdu = ApduFromTransmitBody(apduCase, body);
    if (!apdu) {
        AnswerReply(fx, code, REPLY_ERROR, ErrorData(0x67, 0x00));
        return;
    }
    emu::Ticks spent = 0;
    std::optional<std::vector<uint8_t>> response = CardExchange(*apdu, spent);
    if (!response) {
        AnswerMuteLater(fx, code);
        return;
    }
    // Success here means that the card answered. Its own status word, good or bad, is in the data.
    AnswerAfterCard(fx, code, spent, REPLY_SUCCESS, std::move(*response));
}

// ---------------------------------------------------------------------------------------------
// Card control
// ---------------------------------------------------------------------------------------------
void ReaderCore::Control(Effects& fx, uint8_t code, uint8_t) {
    switch (code) {
        case CTL_POWER_UP:
        case CTL_WARM_RESET: {
            const bool warm = code == CTL_WARM_RESET;
            work_.Later(fx, kControlSlot, Ms(config_.replyDelayMs),
                        [this, code, warm](Effects& inner) { ResetCard(inner, code, warm); });
            break;
        }
        case CTL_POWER_DOWN:
            // Without this cancel, a reset still waiting would power the card up again after the
            // host had switched it off. Power-down gets no reply.
            work_.Cancel(fx, kControlSlot);
            EndEntry(fx);
            if (card_ && powered_) card_->PowerDown();
            powered_ = false;
            break;
        case CTL_GET_STATUS:
            work_.Later(fx, kControlSlot, Ms(config_.replyDelayMs), [this, code](Effects& inner) {
                Answer(inner, code, {CardStatusEvent(card_ != nullptr)});
            });
            break;
        default:
            break;
    }
}

void ReaderCore::ResetCard(Effects& fx, uint8_t code, bool warm) {
    if (!card_) {
        Answer(fx, code, {CardStatusEvent(false)});
        return;
    }
    EndEntry(fx);
    const std::vector<uint8_t> atr = card_->Reset(warm && powered_);
    if (atr.empty()) {
        // No answer to reset: the contacts are released and, once the reader has given up
        // waiting, it reports an ATR of no bytes.
        card_->PowerDown();
        powered_ = false;
        work_.Defer(fx, kControlSlot, Ms(config_.atrTimeoutMs), [this, code](Effects& inner) {
            Answer(inner, code, {Packet{PKT_DATA, 0}});
        });
        return;
    }
    powered_ = true;
    protocol_ = ProtocolAfterReset(atr, card_->Policy());
    atrParameters_ = ReadAtrParameters(atr);
    atrProtocols_ = ReadAtrProtocols(atr);
    if (!ModelsCardTime()) {
        Answer(fx, code, DataChunks(atr));
        return;
    }
    // The chunks leave as the card's bytes arrive. Faults rewrite the whole answer first; a
    // packet a fault added goes out with the packet whose place it took, and packets beyond
    // the ATR's chunks with the last one.
    std::vector<Packet> packets = DataChunks(atr);
    const std::vector<emu::Ticks> offsets =
        cardtime::AtrChunkTimes(atr.size(), card_->Timing().atrStartClocks, config_.cardClockKHz);
    ApplyFaults(code, packets);
    std::vector<emu::Ticks> due;
    for (size_t i = 0; i < packets.size(); ++i) {
        due.push_back(clock_.Now() +
                      (offsets.empty() ? 0 : offsets[std::min(i, offsets.size() - 1)]));
    }
    SendTimed(fx, kControlSlot, std::move(packets), std::move(due));
}

// ---------------------------------------------------------------------------------------------
// Card slot
// ---------------------------------------------------------------------------------------------
void ReaderCore::InsertCard(std::shared_ptr<Card> card) {
    Locked([&](Effects& fx) {
        // Replacing a card goes through a full removal, so a configured host sees the removal
        // event before the insertion event.
        if (card_) RemoveCardLocked(fx);
        card_ = std::move(card);
        powered_ = false;
        // A null card leaves the slot empty and raises no event.
        if (card_ && configured_) Push(fx, CardStatusEvent(true));
    });
}

void ReaderCore::RemoveCard() {
    Locked([&](Effects& fx) { RemoveCardLocked(fx); });
}

// Takes the card out with the lock already held and settles what the host was waiting for. Does
// nothing if the slot is empty.
void ReaderCore::RemoveCardLocked(Effects& fx) {
    if (!card_) return;
    if (powered_) card_->PowerDown();
    card_.reset();
    powered_ = false;
    EndEntry(fx);
    work_.Cancel(fx, kControlSlot);
    bool owed = false;
    // A command still being received counts as interrupted too, if it is one that gets an answer.
    if (incoming_) {
        owed = HasAnswer(incoming_->code);
        incoming_.reset();
    }
    if (work_.Armed(kCommandSlot)) {
        owed = owed || work_.ReplyOwed(kCommandSlot);
        work_.Cancel(fx, kCommandSlot);
    }
    if (configured_) {
        Push(fx, CardStatusEvent(false));
        // The command the removal interrupted is answered, without data, after the event.
        if (owed) Push(fx, ReplyHeader(REPLY_CARD_ERROR, 0));
    }
}

// ---------------------------------------------------------------------------------------------
// PIN entry
// ---------------------------------------------------------------------------------------------
void ReaderCore::PinStart(Effects& fx, const std::vector<uint8_t>& block) {
    const uint8_t code = CMD_VERIFY_PIN_START;
    constexpr size_t kFixed = 13;
    const bool framed = block.size() >= kFixed && block.size() >= kFixed + block[12] &&
                        block[5] == 0x81 && block[6] == 0x82 && block[3] >= 1 && block[12] >= 5;
    // The entry takes as many digits as the structure asks for, but never more than the pad
    // takes or the template's PIN block holds: clients give the largest PIN their card allows
    // (up to 32 digits, more than any pad), not the pad's limit, and a reader that refused
    // them would leave the pad unusable. Only a structure that cannot work at all is refused.
    size_t capacity = 0;
    if (framed) {
        const std::span<const uint8_t> apdu(block.data() + kFixed, block[12]);
        capacity = pin::Capacity(pin::Decode(block[9], block[10], block[11]), apdu);
    }
    if (capacity == 0) {
        AnswerReply(fx, code, REPLY_ERROR, ErrorData(0x6B, 0x80));
        return;
    }
    if (!CardReadyOrAnswer(fx, code)) return;
    EndEntry(fx);
    entry_.phase = PinEntryView::Phase::Active;
    entry_.apdu.assign(block.begin() + kFixed, block.begin() + kFixed + block[12]);
    entry_.formatString = block[9];
    entry_.blockString = block[10];
    entry_.lengthFormat = block[11];
    entry_.maxDigits = std::min<size_t>(block[3], capacity);
    const int64_t seconds = block[0] != 0 ? block[0] : config_.defaultEntryTimeoutS;
    entry_.timeoutMs = seconds * 1000;
    StartEntryTimer(fx);
    AnswerReply(fx, code, REPLY_SUCCESS, {});
}

// Hands out one queued key per request, oldest first. KEY_NONE tells the host to keep polling.
// After a cancel or timeout, the remaining keys are delivered before KEY_ENTRY_DONE.
void ReaderCore::PinGetKey(Effects& fx) {
    const uint8_t code = CMD_GET_KEY;
    if (entry_.phase == PinEntryView::Phase::None) {
        // A removal ends the entry, so a host that is still polling learns from this reply that
        // the card has gone.
        if (!card_) {
            AnswerReply(fx, code, REPLY_CARD_ERROR, {});
        } else {
            AnswerReply(fx, code, REPLY_ERROR, ErrorData(0x69, 0x85));
        }
        return;
    }
    uint8_t key = KEY_NONE;
    if (!entry_.keys.empty()) {
        key = entry_.keys.front();
        entry_.keys.pop_front();
    } else if (entry_.phase != PinEntryView::Phase::Active) {
        key = KEY_ENTRY_DONE;
    }
    AnswerReply(fx, code, REPLY_KEY, {key});
}

void ReaderCore::PinFinish(Effects& fx) {
    const uint8_t code = CMD_VERIFY_PIN_FINISH;
    if (entry_.phase == PinEntryView::Phase::None ||
        entry_.phase == PinEntryView::Phase::Cancelled) {
        AnswerReply(fx, code, REPLY_ERROR, ErrorData(0x69, 0x85));
        return;
    }
    if (!CardReadyOrAnswer(fx, code)) return;
    // Works on a copy because EndEntry wipes the stored APDU. The entry ends before the card is
    // asked, so the digits are not kept during the exchange.
    std::vector<uint8_t> command = entry_.apdu;
    const bool placed =
        pin::Place(pin::Decode(entry_.formatString, entry_.blockString, entry_.lengthFormat),
                   command, entry_.digits);
    EndEntry(fx);
    std::optional<Apdu> apdu = placed ? Apdu::Parse(command) : std::nullopt;
    // The parsed APDU holds its own data, so the PIN has to be wiped here and again in apdu->data
    // after the exchange.
    Wipe(command);
    if (!apdu) {
        AnswerReply(fx, code, REPLY_ERROR, ErrorData(0x67, 0x00));
        return;
    }
    emu::Ticks spent = 0;
    std::optional<std::vector<uint8_t>> response = CardExchange(*apdu, spent);
    Wipe(apdu->data);
    if (!response) {
        AnswerMuteLater(fx, code);
        return;
    }
    // The host gets just the card's last two bytes, for example 63 C2. A response shorter than two
    // bytes is reported as 00 00.
    std::vector<uint8_t> sw(2, 0);
    if (response->size() >= 2) sw.assign(response->end() - 2, response->end());
    AnswerAfterCard(fx, code, spent, REPLY_SUCCESS, sw);
}

// OnKey calls this after accepted keys, so the timeout runs from the latest key and not from the
// start of the entry.
void ReaderCore::StartEntryTimer(Effects& fx) {
    entry_.deadline = clock_.Now() + entry_.timeoutMs * emu::kTicksPerMs;
    work_.Defer(fx, kEntrySlot, Ms(entry_.timeoutMs), [this](Effects&) {
        if (entry_.phase != PinEntryView::Phase::Active) return;
        // Queued so that the host reads the timeout key before KEY_ENTRY_DONE. The deadline of 0
        // means that no timer is running.
        QueueKey(KEY_TIMEOUT);
        entry_.phase = PinEntryView::Phase::TimedOut;
        entry_.deadline = 0;
    });
}

// Returns the entry to the idle phase from whatever phase it is in, wiping digits and APDU and
// dropping keys the host has not read. With no entry running it has no effect.
void ReaderCore::EndEntry(Effects& fx) {
    work_.Cancel(fx, kEntrySlot);
    Wipe(entry_.digits);
    Wipe(entry_.apdu);
    entry_.keys.clear();
    entry_.phase = PinEntryView::Phase::None;
    entry_.deadline = 0;
}

// When the queue is full the new code is lost, though a digit already stored in the entry stays
// there.
void ReaderCore::QueueKey(uint8_t code) {
    if (entry_.keys.size() < kKeyQueueMax) entry_.keys.push_back(code);
}

void ReaderCore::OnKey(Key key) {
    Locked([&](Effects& fx) {
        // Counts key presses even when no PIN entry is active.
        ++keysPressed_;
        if (entry_.phase != PinEntryView::Phase::Active) return;
        switch (key.type) {
            case Key::Type::Digit:
                if (entry_.digits.size() >= entry_.maxDigits) {
                    // The digit is not kept; a pad that reports it still counts as activity.
                    if (config_.digitsPastMaximum == ReaderConfig::DigitsPastMaximum::Ignored) {
                        // Leaves before the timer restart, so under this setting surplus digits do
                        // not extend the entry.
                        return;
                    }
                    QueueKey(KEY_DIGIT);
                    break;
                }
                entry_.digits.push_back(key.value);
                QueueKey(KEY_DIGIT);
                break;
            case Key::Type::Backspace:
                if (!entry_.digits.empty()) {
                    // pop_back does not overwrite the value, so the digit is zeroed first.
                    entry_.digits.back() = 0;
                    entry_.digits.pop_back();
                }
                // Reported to the host even if there was no digit to delete.
                QueueKey(KEY_BACKSPACE);
                break;
            case Key::Type::Clear:
                Wipe(entry_.digits);
                QueueKey(KEY_CLEAR);
                break;
            case Key::Type::Enter:
                // Enter does not end the entry. It stays active until the host sends the finish
                // command or another event ends it.
                QueueKey(KEY_ENTER);
                break;
            case Key::Type::Cancel:
                Wipe(entry_.digits);
                QueueKey(KEY_CANCEL);
                entry_.phase = PinEntryView::Phase::Cancelled;
                work_.Cancel(fx, kEntrySlot);
                entry_.deadline = 0;
                // Returns early because the timer restart below would set a new deadline for a
                // cancelled entry.
                return;
            case Key::Type::Raw:
                // Passes the code on unchanged and leaves the digits alone.
                QueueKey(key.value);
                break;
        }
        StartEntryTimer(fx);
    });
}

// ---------------------------------------------------------------------------------------------
// Observation
// ---------------------------------------------------------------------------------------------
std::shared_ptr<Card> ReaderCore::card() const {
    // The getters from here on take the lock themselves instead of using Locked, so they still
    // work after Shutdown, and they return copies.
    std::lock_guard lock(mutex_);
    return card_;
}

bool ReaderCore::CardPowered() const {
    std::lock_guard lock(mutex_);
    return powered_;
}

std::optional<Protocol> ReaderCore::ActiveProtocol() const {
    std::lock_guard lock(mutex_);
    // protocol_ keeps its last value when power is lost, so it counts only while the card is
    // powered.
    if (!powered_) return std::nullopt;
    return protocol_;
}

void ReaderCore::RunProtocol(Protocol protocol) {
    std::lock_guard lock(mutex_);
    if (!powered_) return;
    if (atrParameters_.specific && *atrParameters_.specific != protocol) return;
    const bool offered = protocol == Protocol::T0 ? atrProtocols_.t0 : atrProtocols_.t1;
    if (offered) protocol_ = protocol;
}

std::vector<ReceivedRequest> ReaderCore::Received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void ReaderCore::ClearReceived() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

std::vector<uint8_t> ReaderCore::VendorData() const {
    std::lock_guard lock(mutex_);
    return vendorData_;
}

uint32_t ReaderCore::VendorSignals() const {
    std::lock_guard lock(mutex_);
    return vendorSignals_;
}

PinEntryView ReaderCore::PinEntry() const {
    std::lock_guard lock(mutex_);
    // Exposes how many digits were entered, not the digits themselves.
    return PinEntryView{entry_.phase, entry_.digits.size(), entry_.maxDigits, entry_.keys.size(),
                        entry_.deadline};
}

uint32_t ReaderCore::KeysPressed() const {
    std::lock_guard lock(mutex_);
    return keysPressed_;
}

uint64_t ReaderCore::PacketsSent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

// ---------------------------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------------------------
Reader::Reader(Clock& clock, ReaderConfig config)
    : core_(std::make_shared<ReaderCore>(clock, std::move(config))),
      keypad_(std::make_unique<Keypad>(clock, core_)) {}

// Pending key presses are cancelled before the core they feed is shut down. The keypad was given
// the same shared core.
Reader::~Reader() {
    keypad_->CancelPending();
    core_->Shutdown();
}

void Reader::Attach(emu::usb::Port& port, uint8_t inEndpoint) {
    core_->Attach(port, inEndpoint);
}
void Reader::Detach() {
    core_->Detach();
}

// Walks the USB descriptors by their length bytes and returns the address of the first interrupt
// IN endpoint.
uint8_t Reader::FindInEndpoint(const std::vector<uint8_t>& configuration) {
    for (size_t at = 0; at + 1 < configuration.size();) {
        const size_t length = configuration[at];
        // A length below 2 is malformed, and 0 would keep the loop in place. A descriptor that
        // runs past the end stops the search as well.
        if (length < 2 || at + length > configuration.size()) break;
        if (configuration[at + 1] == 0x05 && length >= 7) {
            const uint8_t address = configuration[at + 2];
            const uint8_t type = configuration[at + 3] & 0x03;
            // Bit 7 of the address marks the IN direction, and 3 in the low two attribute bits
            // means interrupt. Address 0x83 with attributes 0x03 therefore returns 0x83.
            if ((address & 0x80) && type == 0x03) return address;
        }
        at += length;
    }
    // Fallback when no endpoint matches or the walk stops early.
    return 0x81;
}

// The endpoint number is ignored, and the result is true even for packets the core drops, such as
// empty ones.
bool Reader::TakeOut(uint8_t, const uint8_t* data, size_t length) {
    core_->TakeOut(data, length);
    return true;
}

void Reader::SetDevicePower(DevicePower power) {
    core_->SetDevicePower(power);
}
DevicePower Reader::Power() const {
    return core_->Power();
}
void Reader::SetCardTime(ReaderConfig::CardTime cardTime) {
    core_->SetCardTime(cardTime);
}

void Reader::Configured(bool configured) {
    core_->Configured(configured);
}
void Reader::Unplugged() {
    core_->Unplugged();
}
void Reader::InsertCard(std::shared_ptr<Card> card) {
    core_->InsertCard(std::move(card));
}
void Reader::RemoveCard() {
    core_->RemoveCard();
}
std::shared_ptr<Card> Reader::card() const {
    return core_->card();
}
bool Reader::CardPresent() const {
    return core_->card() != nullptr;
}
bool Reader::CardPowered() const {
    return core_->CardPowered();
}
std::optional<Protocol> Reader::ActiveProtocol() const {
    return core_->ActiveProtocol();
}

void Reader::RunProtocol(Protocol protocol) {
    core_->RunProtocol(protocol);
}
void Reader::Arm(ReaderFault fault) {
    core_->Arm(std::move(fault));
}
void Reader::DisarmAll() {
    core_->DisarmAll();
}
void Reader::SendRaw(const Packet& packet) {
    core_->SendRaw(packet);
}
void Reader::Flood(std::vector<Packet> cycle, size_t count, int64_t intervalMs) {
    core_->Flood(std::move(cycle), count, intervalMs);
}
std::vector<ReceivedRequest> Reader::Received() const {
    return core_->Received();
}
void Reader::ClearReceived() {
    core_->ClearReceived();
}
std::vector<uint8_t> Reader::VendorData() const {
    return core_->VendorData();
}
uint32_t Reader::VendorSignals() const {
    return core_->VendorSignals();
}
PinEntryView Reader::PinEntry() const {
    return core_->PinEntry();
}
uint32_t Reader::KeysPressed() const {
    return core_->KeysPressed();
}
uint64_t Reader::PacketsSent() const {
    return core_->PacketsSent();
}

}  // namespace sim

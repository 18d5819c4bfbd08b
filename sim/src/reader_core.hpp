// The reader's firmware state behind sim::Reader and sim::Keypad. Timer callbacks hold it
// through weak pointers, so a callback that fires after the reader is gone does nothing.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "delayed_work.hpp"
#include "sim/reader.hpp"

namespace sim {

class ReaderCore : public std::enable_shared_from_this<ReaderCore> {
 public:
    ReaderCore(Clock& clock, ReaderConfig config);

    void Attach(emu::usb::Port& port, uint8_t inEndpoint);
    void Detach();
    void TakeOut(const uint8_t* data, size_t length);
    void Configured(bool configured);
    void SetDevicePower(DevicePower power);
    DevicePower Power() const;
    void SetCardTime(ReaderConfig::CardTime cardTime);
    void Unplugged();
    // Stops every timer and waits until no packet is on its way to the port.
    void Shutdown();

    void InsertCard(std::shared_ptr<Card> card);
    void RemoveCard();
    void OnKey(Key key);

    void Arm(ReaderFault fault);
    void DisarmAll();
    void SendRaw(const proto::Packet& packet);
    void Flood(std::vector<proto::Packet> cycle, size_t count, int64_t intervalMs);

    std::shared_ptr<Card> card() const;
    bool CardPowered() const;
    std::optional<Protocol> ActiveProtocol() const;
    void RunProtocol(Protocol protocol);
    std::vector<ReceivedRequest> Received() const;
    void ClearReceived();
    std::vector<uint8_t> VendorData() const;
    uint32_t VendorSignals() const;
    PinEntryView PinEntry() const;
    uint32_t KeysPressed() const;
    uint64_t PacketsSent() const;

 private:
    // One pending piece of delayed work per slot; arming a slot replaces what it held.
    enum Slot { kCommandSlot, kControlSlot, kEntrySlot, kFloodSlot, kSlotCount };
    struct Incoming {
        uint8_t code = 0;
        uint8_t apduCase = 0;
        size_t expected = 0;
        size_t packets = 0;
        std::vector<uint8_t> data;
    };
    struct Entry {
        PinEntryView::Phase phase = PinEntryView::Phase::None;
        std::vector<uint8_t> apdu;  // the template
        uint8_t formatString = 0;
        uint8_t blockString = 0;
        uint8_t lengthFormat = 0;
        size_t maxDigits = 0;
        int64_t timeoutMs = 0;
        emu::Ticks deadline = 0;
        std::vector<uint8_t> digits;
        std::deque<uint8_t> keys;
    };
    struct ArmedFault {
        ReaderFault fault;
        uint32_t left;  // 0: until disarmed
    };

    template <class F>
    void Locked(F&& body);
    void Apply(Effects& fx);
    void Fire(int slot, uint64_t generation);
    void Flush();

    void Push(Effects& fx, const proto::Packet& packet);
    void Answer(Effects& fx, uint8_t code, std::vector<proto::Packet> packets);
    void AnswerReply(Effects& fx, uint8_t code, uint8_t status, std::vector<uint8_t> data);
    // Rewrites an answer by the armed faults; returns the pace in ms its packets must keep
    // (0: all at once).
    int64_t ApplyFaults(uint8_t code, std::vector<proto::Packet>& packets);
    void FloodStep(Effects& fx, std::vector<proto::Packet> cycle, size_t next, size_t count,
                   emu::Ticks interval);
    void CheckRemovalFault(Effects& fx);

    void Complete(Effects& fx);
    void Execute(Effects& fx, uint8_t code, uint8_t apduCase, const std::vector<uint8_t>& data);
    void Control(Effects& fx, uint8_t code, uint8_t parameter);
    void ResetCard(Effects& fx, uint8_t code, bool warm);
    void Transmit(Effects& fx, uint8_t apduCase, const std::vector<uint8_t>& body);
    void PinStart(Effects& fx, const std::vector<uint8_t>& block);
    void PinGetKey(Effects& fx);
    void PinFinish(Effects& fx);
    // Sends one command to the card, with the T=0 fetches and repeats; nothing when it stays
    // mute.
    // `spent` grows by the time the exchanges take on the contacts while card time is
    // modelled.
    std::optional<std::vector<uint8_t>> CardExchange(const Apdu& apdu, emu::Ticks& spent);
    // Answers `code` once `cardTime` has passed (at once when it is 0); the answer is owed.
    void AnswerAfterCard(Effects& fx, uint8_t code, emu::Ticks cardTime, uint8_t status,
                         std::vector<uint8_t> data);
    // Sends `packets` on the slot's work, each once the clock reaches its due time.
    void SendTimed(Effects& fx, Slot slot, std::vector<proto::Packet> packets,
                   std::vector<emu::Ticks> due);
    bool ModelsCardTime() const { return cardTime_ == ReaderConfig::CardTime::Modelled; }
    // Answers `code` with the card's mute error once cardTimeoutMs has passed.
    void AnswerMuteLater(Effects& fx, uint8_t code);
    bool CardReadyOrAnswer(Effects& fx, uint8_t code);

    void RemoveCardLocked(Effects& fx);
    void StartEntryTimer(Effects& fx);
    void EndEntry(Effects& fx);
    void QueueKey(uint8_t code);

    Clock& clock_;
    const ReaderConfig config_;

    mutable std::mutex mutex_;
    DelayedWork work_{clock_, mutex_, kSlotCount};
    std::condition_variable idle_;
    bool shutdown_ = false;
    bool flushing_ = false;
    bool configured_ = false;
    DevicePower power_ = DevicePower::D0;
    ReaderConfig::CardTime cardTime_;
    emu::usb::Port* port_ = nullptr;
    uint8_t inEndpoint_ = 0x81;
    std::deque<proto::Packet> outbox_;
    uint64_t sent_ = 0;

    std::optional<Incoming> incoming_;
    std::vector<ArmedFault> faults_;

    std::shared_ptr<Card> card_;
    bool powered_ = false;
    Protocol protocol_ = Protocol::T0;
    AtrParameters atrParameters_;  // of the card's last ATR
    AtrProtocols atrProtocols_;    // the protocols the card's last ATR offers
    Entry entry_;

    std::vector<uint8_t> vendorData_;
    uint32_t vendorSignals_ = 0;
    uint32_t keysPressed_ = 0;
    std::vector<ReceivedRequest> received_;
};

}  // namespace sim

// Test doubles for the reader's firmware on its own: a clock that moves only when the test
// says so, a bus port that records what the reader sends, and a host that plays the driver's
// side of the packet protocol.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/clock.hpp"
#include "sim/packets.hpp"
#include "sim/reader.hpp"

namespace simtest {

// Timers fire in due order (then in the order they were scheduled) while the test advances
// the clock, on the test's thread.
class ManualClock final : public sim::Clock {
 public:
    emu::Ticks Now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    uint64_t ScheduleAt(emu::Ticks due, std::function<void()> callback, std::string) override {
        std::lock_guard lock(mutex_);
        const uint64_t id = ++next_;
        timers_[{due, id}] = std::move(callback);
        return id;
    }
    void Cancel(uint64_t id) override {
        std::lock_guard lock(mutex_);
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->first.second == id) {
                timers_.erase(it);
                return;
            }
        }
    }
    void AdvanceMs(int64_t ms) { AdvanceTo(Now() + ms * emu::kTicksPerMs); }
    void AdvanceTo(emu::Ticks until) {
        for (;;) {
            std::function<void()> callback;
            {
                std::lock_guard lock(mutex_);
                if (timers_.empty() || timers_.begin()->first.first > until) break;
                auto it = timers_.begin();
                now_ = std::max(now_, it->first.first);
                callback = std::move(it->second);
                timers_.erase(it);
            }
            callback();
        }
        std::lock_guard lock(mutex_);
        now_ = std::max(now_, until);
    }
    size_t PendingTimers() const {
        std::lock_guard lock(mutex_);
        return timers_.size();
    }

 private:
    mutable std::mutex mutex_;
    emu::Ticks now_ = 0;
    uint64_t next_ = 0;
    std::map<std::pair<emu::Ticks, uint64_t>, std::function<void()>> timers_;
};

class FakePort final : public emu::usb::Port {
 public:
    PDEVICE_OBJECT Pdo() const override { return nullptr; }
    void SendIn(uint8_t endpointAddress, std::vector<uint8_t> packet) override {
        std::lock_guard lock(mutex_);
        endpoints_.push_back(endpointAddress);
        in_.push_back(std::move(packet));
    }
    size_t PendingIn(uint8_t) const override {
        std::lock_guard lock(mutex_);
        return in_.size();
    }
    void Kick() override {}
    void Arm(const emu::usb::Fault&) override {}
    void DisarmAll() override {}
    void SetCapabilities(const DEVICE_CAPABILITIES&) override {}
    bool IsConfigured() const override { return true; }
    size_t OutstandingTransfers(uint8_t) const override { return 0; }

    // Takes every IN packet sent so far.
    std::vector<sim::proto::Packet> Take() {
        std::lock_guard lock(mutex_);
        std::vector<sim::proto::Packet> packets;
        for (const auto& bytes : in_) {
            sim::proto::Packet p{};
            EXPECT_EQ(bytes.size(), sim::proto::PACKET_SIZE);
            std::copy_n(bytes.begin(), std::min(bytes.size(), p.size()), p.begin());
            packets.push_back(p);
        }
        in_.clear();
        return packets;
    }
    std::vector<uint8_t> Endpoints() const {
        std::lock_guard lock(mutex_);
        return endpoints_;
    }

 private:
    mutable std::mutex mutex_;
    std::vector<std::vector<uint8_t>> in_;
    std::vector<uint8_t> endpoints_;
};

// A reply as the host reads it: the header, then data chunks up to the announced total.
struct ParsedReply {
    bool ok = false;
    uint8_t status = 0;
    size_t total = 0;
    std::vector<uint8_t> data;
    size_t chunks = 0;
};

inline ParsedReply ParseReply(const std::vector<sim::proto::Packet>& packets) {
    ParsedReply r;
    if (packets.empty() || packets[0][0] != sim::proto::PKT_REPLY || packets[0][1] != 3) return r;
    r.status = packets[0][2];
    r.total = packets[0][3] | packets[0][4] << 8;
    for (size_t i = 1; i < packets.size(); ++i) {
        if (packets[i][0] != sim::proto::PKT_DATA || packets[i][1] > 6) return r;
        r.data.insert(r.data.end(), packets[i].begin() + 2, packets[i].begin() + 2 + packets[i][1]);
        ++r.chunks;
    }
    r.ok = r.data.size() == r.total;
    return r;
}

// A reader on a fake port and a manual clock, configured, with the host's side of the
// protocol.
class ReaderBench : public ::testing::Test {
 protected:
    explicit ReaderBench(sim::ReaderConfig config = {}) : reader_(clock_, std::move(config)) {
        reader_.Attach(port_, 0x81);
        reader_.Configured(true);
    }

    void Send(const sim::proto::Packet& p) { reader_.TakeOut(0x02, p.data(), p.size()); }
    void Send(const std::vector<sim::proto::Packet>& packets) {
        for (const auto& p : packets) Send(p);
    }
    void SendCommand(uint8_t code, const std::vector<uint8_t>& data = {}, uint8_t apduCase = 0) {
        Send(sim::proto::Command(code, data, apduCase));
    }
    void SendControl(uint8_t code, uint8_t parameter = 0) {
        Send(sim::proto::Control(code, parameter));
    }
    std::vector<sim::proto::Packet> In() { return port_.Take(); }
    ParsedReply Exchange(uint8_t code, const std::vector<uint8_t>& data = {},
                         uint8_t apduCase = 0) {
        SendCommand(code, data, apduCase);
        return ParseReply(In());
    }
    // Inserts a card and powers it up, dropping the insertion event and the ATR.
    void InsertPowered(std::shared_ptr<sim::Card> card) {
        reader_.InsertCard(std::move(card));
        SendControl(sim::proto::CTL_POWER_UP, sim::proto::CTL_RESET_PARAMETER);
        In();
    }

    ManualClock clock_;
    FakePort port_;
    sim::Reader reader_;
};

inline std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> bytes;
    for (int v : values) bytes.push_back(uint8_t(v));
    return bytes;
}

inline std::string HexByte(uint8_t b) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[b >> 4], digits[b & 0x0F]};
}

inline std::vector<uint8_t> Concat(std::vector<sim::proto::Packet> packets) {
    std::vector<uint8_t> bytes;
    for (const auto& p : packets) bytes.insert(bytes.end(), p.begin(), p.end());
    return bytes;
}

}  // namespace simtest

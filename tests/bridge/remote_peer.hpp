// A virtual card peer for the tests: it connects to the reader's port on the loopback, as
// vicc does, and answers in vicc's framing with the ATR and the responses a test gives it; it
// can stay silent or hang up.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bridge_test {

// A thread of its own reads and answers while the test thread calls the public methods. received_
// is guarded by mutex_ and silent_ is atomic; atr_ and responder_ are const, so the thread reads
// them without a lock. The responder runs on that thread.
class CardPeer {
 public:
    using Responder = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& apdu)>;

    CardPeer(uint16_t port, std::vector<uint8_t> atr, Responder responder)
        : atr_(std::move(atr)), responder_(std::move(responder)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Started last, when the members it uses are set; without a connection there is no thread,
        // and the destructor's joinable check covers that.
        if (connected_) thread_ = std::thread([this] { Run(); });
    }
    ~CardPeer() {
        // The shutdown wakes a thread blocked in recv, so the join can finish. The descriptor is
        // closed only after that, so the thread never reads from a number that has been reused.
        HangUp();
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }

    bool connected() const { return connected_; }
    // Every message the reader sent, in order.
    std::vector<std::vector<uint8_t>> Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    void GoSilent() { silent_ = true; }
    void HangUp() { ::shutdown(fd_, SHUT_RDWR); }

 private:
    bool ReadFull(uint8_t* data, size_t length) {
        while (length > 0) {
            const ssize_t n = ::recv(fd_, data, length, 0);
            // Zero means the connection ended and a negative value an error; either one ends Run.
            // A short read is normal on a stream and just continues the loop.
            if (n <= 0) return false;
            data += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }
    // The length goes first, high byte before low: an 11-byte ATR is sent as 00 0B and then its
    // bytes. MSG_NOSIGNAL keeps a write to a closed connection from raising SIGPIPE and ending the
    // test process.
    void Send(const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> frame = {static_cast<uint8_t>(payload.size() >> 8),
                                      static_cast<uint8_t>(payload.size())};
        frame.insert(frame.end(), payload.begin(), payload.end());
        (void)::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    void Run() {
        for (;;) {
            uint8_t header[2];
            if (!ReadFull(header, 2)) return;
            // The same length order as in Send: 01 2C gives 1 * 256 + 44 = 300 bytes.
            std::vector<uint8_t> message(static_cast<size_t>(header[0]) << 8 | header[1]);
            if (!ReadFull(message.data(), message.size())) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(message);
            }
            // Comes after the recording, so a silent peer still shows what it was sent.
            if (silent_) continue;
            // One-byte messages are controls, and only 4, the request for the ATR, gets an answer.
            // Anything else goes to the responder.
            if (message.size() == 1) {
                if (message[0] == 4) Send(atr_);
            } else {
                Send(responder_(message));
            }
        }
    }

    const std::vector<uint8_t> atr_;
    const Responder responder_;
    int fd_ = -1;
    bool connected_ = false;
    std::atomic<bool> silent_{false};
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> received_;
    std::thread thread_;
};

}  // namespace bridge_test

// A card in another process: the simulated reader's card slot holds a RemoteCard whose
// resets, commands and power-downs travel over TCP to a virtual card, in the framing of the
// virtual smart-card emulator: every message is a 16-bit big-endian length and its payload;
// a one-byte payload from the reader is a control message (0 power off, 1 power on, 2 reset,
// 4 send the ATR); anything longer is a command APDU. The card answers the ATR request and
// every APDU with one message and nothing else.
//
// The reader side listens (127.0.0.1 only, TCP_NODELAY on the connection, or the card would
// wait for a delayed acknowledgement on every APDU) and takes one card at a time; the
// connection is the card's presence. A peer that closes, fails or stays silent for
// `answerTimeoutMs` is dropped: the call that was waiting gets no answer (a mute card to the
// reader), and the presence callback reports the card gone.
//
// Who can be the card: the card's side of the protocol carries no credential, so the link asks
// the kernel who owns each connecting socket (the namespace's TCP table) and keeps only a peer
// of root or of the reader's own user; any other is closed at once, before it hears anything,
// and reported to the warning callback (at most once in 10 seconds). `anyUser` accepts every
// local user instead: whoever connects first then acts as the card and receives every APDU,
// PIN verifications included.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/card.hpp"

namespace bridge {

class RemoteCardLink {
 public:
    // Called on the link's own thread, never while a card call is in progress.
    using PresenceCallback = std::function<void(bool present)>;
    using WarningCallback = std::function<void(const std::string& text)>;

    struct Options {
        int answerTimeoutMs = 3000;
        bool anyUser = false;
        WarningCallback onWarning;
    };

    // Listens on 127.0.0.1:port (0: a free port, see port()); takes connections once started.
    RemoteCardLink(uint16_t port, PresenceCallback onPresence, Options options);
    RemoteCardLink(uint16_t port, PresenceCallback onPresence)
        : RemoteCardLink(port, std::move(onPresence), Options{}) {}
    void Start();
    ~RemoteCardLink();  // closes the connection and stops the thread; no callback afterwards
    RemoteCardLink(const RemoteCardLink&) = delete;
    RemoteCardLink& operator=(const RemoteCardLink&) = delete;

    // Empty when the listening socket could not be set up; the reason otherwise.
    const std::string& error() const { return error_; }
    uint16_t port() const { return port_; }
    bool Connected() const;

    // One message to the card and, when `answer`, its one reply; nothing when there is no
    // card, the exchange failed or timed out (the connection is then dropped).
    std::optional<std::vector<uint8_t>> Exchange(const std::vector<uint8_t>& message, bool answer);

 private:
    void Run();
    void DropLocked();
    // Whether the peer on `fd` may be the card.
    bool Admitted(int fd);

    PresenceCallback onPresence_;
    const Options options_;
    std::chrono::steady_clock::time_point lastWarning_{};  // listener thread only
    std::string error_;
    uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    mutable std::mutex mutex_;
    int peerFd_ = -1;        // guarded by mutex_
    bool reported_ = false;  // presence last reported (listener thread only)
    bool stopping_ = false;  // guarded by mutex_
    std::thread thread_;
};

// The card the reader holds while a remote card is connected.
class RemoteCard : public sim::Card {
 public:
    explicit RemoteCard(RemoteCardLink& link);

 protected:
    std::vector<uint8_t> OnReset(bool warm) override;
    std::optional<std::vector<uint8_t>> OnCommand(const sim::Apdu& command,
                                                  sim::Protocol protocol) override;
    void OnPowerDown() override;

 private:
    RemoteCardLink& link_;
};

}  // namespace bridge

#include "remote_card.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bridge {

namespace {

constexpr uint8_t kPowerOff = 0;
constexpr uint8_t kPowerOn = 1;
constexpr uint8_t kReset = 2;
constexpr uint8_t kGetAtr = 4;
constexpr size_t kMaxMessage = 0xFFFF;

// Waits until `fd` is ready for `events`, at most until `deadline`.
bool WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        return (p.revents & events) != 0;
    }
}

bool SendAll(int fd, const uint8_t* data, size_t length,
             std::chrono::steady_clock::time_point deadline) {
    while (length > 0) {
        if (!WaitReady(fd, POLLOUT, deadline)) return false;
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ReceiveAll(int fd, uint8_t* data, size_t length,
                std::chrono::steady_clock::time_point deadline) {
    while (length > 0) {
        if (!WaitReady(fd, POLLIN, deadline)) return false;
        const ssize_t n = ::recv(fd, data, length, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

constexpr auto kWarningInterval = std::chrono::seconds(10);

// The user owning the loopback socket `peer` that is connected to `self`, as the namespace's
// TCP table lists it; nothing when it is not listed (the peer has gone already).
std::optional<uid_t> LoopbackPeerUser(const sockaddr_in& peer, const sockaddr_in& self) {
    std::FILE* table = std::fopen("/proc/net/tcp", "re");
    if (table == nullptr) return std::nullopt;
    std::optional<uid_t> owner;
    char line[512];
    // Each row: slot, local address:port, remote address:port, state, queues, timer,
    // retransmits, uid, ...; an address is the raw 32-bit value in hex, a port in host order.
    while (std::fgets(line, sizeof line, table) != nullptr) {
        unsigned localAddress, localPort, remoteAddress, remotePort, uid;
        if (std::sscanf(line, " %*u: %x:%x %x:%x %*x %*x:%*x %*x:%*x %*x %u", &localAddress,
                        &localPort, &remoteAddress, &remotePort, &uid) != 5) {
            continue;  // the heading
        }
        if (localAddress == peer.sin_addr.s_addr && localPort == ntohs(peer.sin_port) &&
            remoteAddress == self.sin_addr.s_addr && remotePort == ntohs(self.sin_port)) {
            owner = static_cast<uid_t>(uid);
            break;
        }
    }
    std::fclose(table);
    return owner;
}

}  // namespace

bool RemoteCardLink::Admitted(int fd) {
    if (options_.anyUser) return true;
    sockaddr_in peer{}, self{};
    socklen_t peerLength = sizeof peer, selfLength = sizeof self;
    std::optional<uid_t> user;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength) == 0) {
        user = LoopbackPeerUser(peer, self);
    }
    if (user && (*user == 0 || *user == ::geteuid())) return true;
    const auto now = std::chrono::steady_clock::now();
    if (options_.onWarning && now - lastWarning_ >= kWarningInterval) {
        lastWarning_ = now;
        options_.onWarning("remote card on 127.0.0.1:" + std::to_string(port_) +
                           ": refused a connection of " +
                           (user ? "user " + std::to_string(*user) : "an unknown user") +
                           " (only root and the reader's own user may be the card; further "
                           "refusals within 10 s are not logged)");
    }
    return false;
}

RemoteCardLink::RemoteCardLink(uint16_t port, PresenceCallback onPresence, Options options)
    : onPresence_(std::move(onPresence)), options_(std::move(options)) {
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        error_ = std::string("socket: ") + std::strerror(errno);
        return;
    }
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 1) != 0) {
        error_ = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(listenFd_);
        listenFd_ = -1;
        return;
    }
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

void RemoteCardLink::Start() {
    if (listenFd_ >= 0 && !thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

RemoteCardLink::~RemoteCardLink() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        DropLocked();
    }
    if (wakeFds_[1] >= 0) {
        const uint8_t byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wakeFds_[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int fd : wakeFds_) {
        if (fd >= 0) ::close(fd);
    }
}

bool RemoteCardLink::Connected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peerFd_ >= 0;
}

void RemoteCardLink::DropLocked() {
    if (peerFd_ < 0) return;
    ::shutdown(peerFd_, SHUT_RDWR);
    ::close(peerFd_);
    peerFd_ = -1;
    if (wakeFds_[1] >= 0) {
        const uint8_t byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wakeFds_[1], &byte, 1);
    }
}

std::optional<std::vector<uint8_t>> RemoteCardLink::Exchange(const std::vector<uint8_t>& message,
                                                             bool answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (peerFd_ < 0 || message.empty() || message.size() > kMaxMessage) return std::nullopt;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.answerTimeoutMs);
    std::vector<uint8_t> frame = {static_cast<uint8_t>(message.size() >> 8),
                                  static_cast<uint8_t>(message.size())};
    frame.insert(frame.end(), message.begin(), message.end());
    if (!SendAll(peerFd_, frame.data(), frame.size(), deadline)) {
        DropLocked();
        return std::nullopt;
    }
    if (!answer) return std::vector<uint8_t>{};
    uint8_t header[2];
    if (!ReceiveAll(peerFd_, header, sizeof header, deadline)) {
        DropLocked();
        return std::nullopt;
    }
    std::vector<uint8_t> reply(static_cast<size_t>(header[0]) << 8 | header[1]);
    if (!ReceiveAll(peerFd_, reply.data(), reply.size(), deadline)) {
        DropLocked();
        return std::nullopt;
    }
    return reply;
}

void RemoteCardLink::Run() {
    for (;;) {
        int peer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            peer = peerFd_;
        }
        if (reported_ != (peer >= 0)) {
            reported_ = peer >= 0;
            onPresence_(reported_);
            continue;
        }
        pollfd fds[3] = {{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}, {peer, POLLRDHUP, 0}};
        const int n = ::poll(fds, peer >= 0 ? 3 : 2, -1);
        if (n < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) {
            uint8_t drain[64];
            while (::read(wakeFds_[0], drain, sizeof drain) > 0) {
            }
        }
        if (peer >= 0 && fds[2].revents != 0) {
            // The peer closed or failed while no call was using the connection.
            std::lock_guard<std::mutex> lock(mutex_);
            if (peerFd_ == peer) DropLocked();
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (!Admitted(fd)) {
                ::close(fd);
                continue;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard<std::mutex> lock(mutex_);
            if (peerFd_ >= 0 || stopping_) {
                ::close(fd);  // one card at a time
            } else {
                peerFd_ = fd;
            }
        }
    }
}

RemoteCard::RemoteCard(RemoteCardLink& link) : link_(link) {
    policy_ = sim::ProtocolPolicy::PreferT1;
}

std::vector<uint8_t> RemoteCard::OnReset(bool warm) {
    if (!warm && !link_.Exchange({kPowerOn}, false)) return {};
    if (warm && !link_.Exchange({kReset}, false)) return {};
    auto atr = link_.Exchange({kGetAtr}, true);
    return atr ? std::move(*atr) : std::vector<uint8_t>{};
}

std::optional<std::vector<uint8_t>> RemoteCard::OnCommand(const sim::Apdu& command, sim::Protocol) {
    auto response = link_.Exchange(command.Bytes(), true);
    // A status word is the least a card answers; anything shorter is no answer.
    if (!response || response->size() < 2) return std::nullopt;
    return response;
}

void RemoteCard::OnPowerDown() {
    (void)link_.Exchange({kPowerOff}, false);
}

}  // namespace bridge

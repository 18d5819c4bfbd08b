#include "remote_card.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

RemoteCardLink::RemoteCardLink(uint16_t port, PresenceCallback onPresence, int answerTimeoutMs)
    : onPresence_(std::move(onPresence)), answerTimeoutMs_(answerTimeoutMs) {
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
        std::chrono::steady_clock::now() + std::chrono::milliseconds(answerTimeoutMs_);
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

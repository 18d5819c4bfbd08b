/*
 * Serves line commands on a Unix stream socket from one background thread, and holds the matching
 * client call. The constructor binds the path and starts the thread, which waits for a connection,
 * then for its data, and passes each full line to the handler. Both waits also watch a pipe, so
 * one byte from the destructor ends either of them. A failed setup leaves a message in error_ and
 * no thread.
 */
#include "control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bridge {

namespace {

constexpr size_t kMaxLine = 4096;

bool FillAddress(const std::string& path, sockaddr_un* address) {
    *address = {};
    address->sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the terminating zero copied below needs a
    // byte.
    if (path.empty() || path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE would by
        // default end the whole process. A partial send is finished by the next round.
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

ControlSocket::ControlSocket(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler)) {
    sockaddr_un address;
    if (!FillAddress(path_, &address)) {
        error_ = "the control socket path \"" + path_ + "\" is empty or too long";
        return;
    }
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path_.c_str());
    if (listenFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 4) != 0) {
        error_ = "cannot listen at " + path_ + ": " + std::strerror(errno);
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        return;
    }
    // Started last, since Run reads both descriptors without a lock. The handler runs on this
    // thread, so what it uses must stay valid until the destructor has joined.
    thread_ = std::thread([this] { Run(); });
}

ControlSocket::~ControlSocket() {
    if (wakeFds_[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wakeFds_[1], &byte, 1);
    }
    // The join precedes the closes because the thread may still be polling these descriptors.
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
    }
    for (int fd : wakeFds_) {
        if (fd >= 0) ::close(fd);
    }
}

void ControlSocket::Run() {
    for (;;) {
        // revents starts at zero, so a poll interrupted by a signal falls through both tests below
        // and polls again.
        pollfd fds[2] = {{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;
        if ((fds[1].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Serve(fd);
        ::close(fd);
    }
}

void ControlSocket::Serve(int fd) {
    std::string buffer;
    for (;;) {
        pollfd fds[2] = {{wakeFds_[0], POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) {
            // Leave the byte for Run, which stops on it.
            return;
        }
        char chunk[512];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
        size_t end;
        // One read may bring several commands or only part of one; an unfinished tail stays in the
        // buffer for the next read.
        while ((end = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!WriteAll(fd, handler_(line) + "\n")) return;
        }
        // Only the unfinished tail is measured, which bounds what a client that sends no newline
        // can make the buffer hold.
        if (buffer.size() > kMaxLine) {
            (void)WriteAll(fd, "error line too long\n");
            return;
        }
    }
}

std::optional<std::string> SendControlCommand(const std::string& path, std::string_view command,
                                              std::string* error) {
    sockaddr_un address;
    if (!FillAddress(path, &address)) {
        if (error != nullptr) *error = "the control socket path is empty or too long";
        return std::nullopt;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (error != nullptr) *error = "cannot reach " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    std::string answer;
    // The command must contain no newline: the server would run each piece as its own command, and
    // only the first answer is read here.
    if (WriteAll(fd, std::string(command) + "\n")) {
        char c;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
    }
    ::close(fd);
    if (answer.empty()) {
        if (error != nullptr) *error = "no answer from " + path;
        return std::nullopt;
    }
    return answer;
}

}  // namespace bridge

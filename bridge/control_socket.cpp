#include "control_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bridge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxLine = 4096;
constexpr mode_t kSocketMode = 0600;
constexpr int kBacklog = 8;
constexpr auto kConnectRetry = std::chrono::milliseconds(20);
constexpr auto kNoticeInterval = std::chrono::seconds(10);

bool FillAddress(const std::string& path, sockaddr_un* address) {
    *address = {};
    address->sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the terminating zero copied below needs a
    // byte.
    if (path.empty() || path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string Errno() {
    return std::strerror(errno);
}

// Whether a file owned by `uid` may take part in the socket's path: root's or our own.
bool TrustedOwner(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

// The folder that holds `path` must stay as it was checked: every folder on the way to it
// belongs to root or to us, and none can be written by another user, except a sticky folder
// above the last one (others cannot rename or remove what we own there). The last folder
// must be writable by no one else at all, sticky or not: there another user could create the
// socket's name whenever the reader is not there.
std::string CheckFolder(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr) {
        return "the control socket's folder " + folder + ": " + Errno();
    }
    const std::string real = resolved;
    std::vector<std::string> folders = {"/"};
    for (size_t at = real.find('/', 1);; at = real.find('/', at + 1)) {
        if (at == std::string::npos) {
            if (real != "/") folders.push_back(real);
            break;
        }
        folders.push_back(real.substr(0, at));
    }
    for (size_t i = 0; i < folders.size(); ++i) {
        struct stat st;
        if (::lstat(folders[i].c_str(), &st) != 0) return folders[i] + ": " + Errno();
        const bool last = i + 1 == folders.size();
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (!S_ISDIR(st.st_mode) || !TrustedOwner(st.st_uid) ||
            (othersWrite && (last || (st.st_mode & S_ISVTX) == 0))) {
            return "the control socket's folder " + folders[i] +
                   " is not private: another user owns it or may write in it (use a folder "
                   "of your own with mode 0700)";
        }
    }
    return {};
}

// Whether a process listens on the socket at `address` now.
bool Served(const sockaddr_un& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const bool served = rc == 0 || errno == EAGAIN;
    ::close(fd);
    return served;
}

// Best effort on a non-blocking socket: what does not fit now is dropped.
void SendNow(int fd, std::string_view text) {
    [[maybe_unused]] const ssize_t n =
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::string Seconds(int ms) {
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) text += "." + std::to_string(ms % 1000 / 100);
    return text + " s";
}

// Milliseconds left until `deadline`, at least 0.
int LeftMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

struct ControlSocket::Connection {
    int fd = -1;
    std::string in;
    std::string out;
    Clock::time_point deadline;
    bool closing = false;  // closed once `out` is sent
};

ControlSocket::ControlSocket(std::string path, Handler handler, Notice notice,
                             ControlSocketLimits limits)
    : path_(std::move(path)),
      handler_(std::move(handler)),
      notice_(std::move(notice)),
      limits_(limits) {
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error_ = "pipe: " + Errno();
        return;
    }
    if (!Listen()) {
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        return;
    }
    thread_ = std::thread([this] { Run(); });
}

bool ControlSocket::Listen() {
    sockaddr_un address;
    if (!FillAddress(path_, &address)) {
        error_ = "the control socket path \"" + path_ + "\" is empty or too long";
        return false;
    }
    error_ = CheckFolder(path_);
    if (!error_.empty()) return false;
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error_ = path_ + " exists and is not a socket";
            return false;
        }
        if (Served(address)) {
            error_ = "another process already serves the control socket " + path_;
            return false;
        }
        ::unlink(path_.c_str());  // a stale socket of an earlier run
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        error_ = "socket: " + Errno();
        return false;
    }
    // On Linux the socket file takes its mode from the socket's own inode, less the umask: set
    // before bind(), the file is never more open than 0600, not even for a moment. The chmod()
    // after it restores bits that a strict umask took away.
    if (::fchmod(listenFd_, kSocketMode) != 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error_ = "cannot listen at " + path_ + ": " + Errno();
        return false;
    }
    if (::chmod(path_.c_str(), kSocketMode) != 0 || ::lstat(path_.c_str(), &st) != 0 ||
        !S_ISSOCK(st.st_mode) || (st.st_mode & 07777) != kSocketMode || st.st_uid != ::geteuid()) {
        error_ = "cannot give " + path_ + " mode 0600";
        ::unlink(path_.c_str());
        return false;
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    if (::listen(listenFd_, kBacklog) != 0) {
        error_ = "cannot listen at " + path_ + ": " + Errno();
        ::unlink(path_.c_str());
        return false;
    }
    return true;
}

ControlSocket::~ControlSocket() {
    if (wakeFds_[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wakeFds_[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        // Only the file this object made: a later reader may already have replaced it.
        struct stat st;
        if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
            ::unlink(path_.c_str());
        }
    }
    for (int fd : wakeFds_) {
        if (fd >= 0) ::close(fd);
    }
}

void ControlSocket::Run() {
    std::vector<Connection> connections;
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign({{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}});
        int timeoutMs = -1;
        for (const Connection& c : connections) {
            const short events = !c.out.empty() ? POLLOUT : (c.closing ? 0 : POLLIN);
            fds.push_back({c.fd, events, 0});
            const int left = LeftMs(c.deadline);
            if (timeoutMs < 0 || left < timeoutMs) timeoutMs = left;
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) break;
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            const short revents = fds[i + 2].revents;
            bool keep = true;
            if ((revents & POLLOUT) != 0) {
                const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINTR) keep = false;
                if (n > 0) c.out.erase(0, static_cast<size_t>(n));
            } else if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
                keep = ReadAndAnswer(c);
            }
            if (c.closing && c.out.empty()) keep = false;
            if (Clock::now() >= c.deadline) keep = false;
            if (!keep) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
        if ((fds[1].revents & POLLIN) != 0) (void)Accept(connections);
    }
    for (const Connection& c : connections) ::close(c.fd);
}

bool ControlSocket::Accept(std::vector<Connection>& connections) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return false;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || !TrustedOwner(peer.uid)) {
        // Logged before the peer hears of it, so the log holds every refusal a peer has seen
        // but those held back by the interval.
        const auto now = Clock::now();
        if (notice_ && now - lastNotice_ >= kNoticeInterval) {
            lastNotice_ = now;
            notice_("control socket " + path_ + ": refused a connection of user " +
                    std::to_string(peer.uid) + " (process " + std::to_string(peer.pid) +
                    "; further refusals within 10 s are not logged)");
        }
        SendNow(fd, "error refused: only root and the socket's owner may use it\n");
        ::close(fd);
        return false;
    }
    if (connections.size() >= limits_.maxConnections) {
        SendNow(fd, "error busy: too many connections\n");
        ::close(fd);
        return false;
    }
    Connection c;
    c.fd = fd;
    c.deadline = Clock::now() + std::chrono::milliseconds(limits_.readLimitMs);
    connections.push_back(std::move(c));
    return true;
}

bool ControlSocket::ReadAndAnswer(Connection& c) {
    char chunk[512];
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) {
        // The peer sent all it will; what is answered already still goes out.
        c.closing = true;
        return true;
    }
    c.in.append(chunk, static_cast<size_t>(n));
    size_t end;
    while ((end = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, end);
        c.in.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        c.out += handler_(line) + "\n";
        c.deadline = Clock::now() + std::chrono::milliseconds(limits_.readLimitMs);
    }
    if (c.in.size() > kMaxLine) {
        c.out += "error line too long\n";
        c.in.clear();
        c.closing = true;
    }
    // Most answers fit the socket's buffer at once; the rest waits for POLLOUT.
    const ssize_t sent = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (sent > 0) c.out.erase(0, static_cast<size_t>(sent));
    return sent >= 0 || errno == EAGAIN || errno == EINTR;
}

std::optional<std::string> SendControlCommand(const std::string& path, std::string_view command,
                                              std::string* error, int timeoutMs) {
    auto fail = [&](std::string message) -> std::optional<std::string> {
        if (error != nullptr) *error = std::move(message);
        return std::nullopt;
    };
    sockaddr_un address;
    if (!FillAddress(path, &address)) return fail("the control socket path is empty or too long");
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string noAnswer = "no answer from " + path + " within " + Seconds(timeoutMs);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("socket: " + Errno());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // A Unix socket connects at once or, while the server's backlog is full, not yet.
    while (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return fail("cannot reach " + path + ": " + Errno());
        if (Clock::now() >= deadline) return fail(noAnswer);
        std::this_thread::sleep_for(kConnectRetry);
    }
    ucred server{};
    socklen_t length = sizeof server;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &length) != 0) {
        return fail("cannot tell who serves " + path + ": " + Errno());
    }
    if (!TrustedOwner(server.uid)) {
        return fail(path + " is served by user " + std::to_string(server.uid) +
                    ", neither root nor you: nothing is sent to it");
    }
    std::string out = std::string(command) + "\n";
    while (!out.empty()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, LeftMs(deadline)) == 0) return fail(noAnswer);
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;  // the server closed: it may have said why before it did
        out.erase(0, static_cast<size_t>(n));
    }
    std::string answer;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, LeftMs(deadline)) == 0) return fail(noAnswer);
        char chunk[256];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        answer.append(chunk, static_cast<size_t>(n));
        if (const size_t end = answer.find('\n'); end != std::string::npos) {
            answer.resize(end);
            return answer;
        }
        if (answer.size() > kMaxLine) return fail("the answer from " + path + " is too long");
    }
    if (answer.empty()) return fail("no answer from " + path);
    return answer;
}

}  // namespace bridge

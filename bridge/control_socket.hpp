// A reader's control socket: a Unix stream socket on the file system (so that a client
// outside pcscd's network namespace reaches it) that takes one command a line and answers
// each with one line.
//
// Who may use it: the socket is created with mode 0600 whatever the umask, in a folder that
// no other user can write (its owner is root or this process's user, and it is writable by
// neither group nor others), and every connection's peer is checked (SO_PEERCRED): only root
// and the socket's owner are served. A folder another user could write is refused, because
// that user could otherwise bind a socket of their own at the path while the reader is not
// there and take the keys a client types.
//
// How it serves: one thread polls every connection, so an idle or slow client holds up no
// other. A connection that does not send a complete line within the read limit (counted from
// its acceptance or from its previous answer) is closed, as is one that sends a line longer
// than 4096 bytes; at most `maxConnections` are open at once. Commands run one at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace bridge {

struct ControlSocketLimits {
    int readLimitMs = 5000;
    size_t maxConnections = 16;
};

class ControlSocket {
 public:
    using Handler = std::function<std::string(std::string_view line)>;
    // What a reader's administrator should know: refused peers, at most one report in 10
    // seconds. Called on the socket's thread.
    using Notice = std::function<void(const std::string& text)>;

    // Listens at `path`, replacing a stale socket there (not a live one, nor anything but a
    // socket). error() says why it does not listen.
    ControlSocket(std::string path, Handler handler, Notice notice = {},
                  ControlSocketLimits limits = {});
    ~ControlSocket();  // stops serving and removes the socket file it created
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    const std::string& error() const { return error_; }

 private:
    struct Connection;
    bool Listen();
    void Run();
    bool Accept(std::vector<Connection>& connections);
    // Reads what the peer sent and answers its complete lines; false when it is to be closed.
    bool ReadAndAnswer(Connection& connection);

    std::string path_;
    Handler handler_;
    Notice notice_;
    ControlSocketLimits limits_;
    std::string error_;
    int listenFd_ = -1;
    dev_t device_ = 0;  // the socket file this object created (removed only if still there)
    ino_t inode_ = 0;
    int wakeFds_[2] = {-1, -1};
    std::chrono::steady_clock::time_point lastNotice_{};  // the socket's thread only
    std::thread thread_;
};

// How long `brisvel pcscd` waits for an answer unless told otherwise.
inline constexpr int kControlClientTimeoutMs = 10000;

// Sends one command to the control socket at `path` and returns its answer line; nothing
// (and `error` says why) when the socket cannot be reached, when it is served by a user who
// is neither root nor the caller (who would otherwise receive the command, PIN keys
// included), or when no whole answer arrives within `timeoutMs`.
std::optional<std::string> SendControlCommand(const std::string& path, std::string_view command,
                                              std::string* error,
                                              int timeoutMs = kControlClientTimeoutMs);

}  // namespace bridge

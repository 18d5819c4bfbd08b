// A reader's control socket: a Unix stream socket on the file system (so that a client
// outside pcscd's network namespace reaches it) that takes one command a line and answers
// each with one line. Connections are served one at a time, in order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace bridge {

class ControlSocket {
 public:
    using Handler = std::function<std::string(std::string_view line)>;

    // Listens at `path`, replacing a stale socket there.
    ControlSocket(std::string path, Handler handler);
    ~ControlSocket();  // stops serving and removes the socket file
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    const std::string& error() const { return error_; }

 private:
    void Run();
    void Serve(int fd);

    std::string path_;
    Handler handler_;
    std::string error_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::thread thread_;
};

// Sends one command to the control socket at `path` and returns its answer line; nothing
// (and `error` says why) when the socket cannot be reached.
std::optional<std::string> SendControlCommand(const std::string& path, std::string_view command,
                                              std::string* error);

}  // namespace bridge

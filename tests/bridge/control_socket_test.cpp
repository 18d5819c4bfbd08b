// The control socket as its clients and other local users meet it: the file's mode whatever
// the umask, the folders it refuses, a client that stays idle, the read limit, and the
// credentials both ends check. Cases that act as another user run only as root.
#include "control_socket.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The user the child processes turn into. The messages expected further down spell the number
// 65534 out, so they have to change with it.
constexpr uid_t kNobody = 65534;

// A folder of the test's own (mode 0700), removed with what it holds.
class Folder {
 public:
    Folder() {
        // mkdtemp replaces the six X's in place, so the template has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/brisvel-control-test-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    // Locals are destroyed in reverse order, so a test that declares its folder before its socket
    // has the socket shut down while the folder still exists.
    ~Folder() { (void)std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
    std::string path_;
};

// The command handler of most tests. The prefix shows that the answer came through the handler:
// the line "status" comes back as "ok status".
std::string Echo(std::string_view line) {
    return "ok " + std::string(line);
}

// Returns a connected descriptor that the caller closes, or -1 when the connection fails. It does
// without SendControlCommand, so a test can stay silent or send half a line.
int Connect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the array and the zeroed structure supplies the terminating
    // null.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the server sends until it closes the connection, and how long that took.
std::string ReadUntilClosed(int fd, Clock::duration* took = nullptr) {
    const auto start = Clock::now();
    // Keeps a server that holds the connection open from hanging the test. The limit applies to
    // each recv; when it runs out, recv returns -1 and the loop ends just as it does at the end of
    // the stream, so a caller that must tell the two apart looks at the time taken.
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) text.append(chunk, n);
    if (took != nullptr) *took = Clock::now() - start;
    return text;
}

// lstat looks at the path itself and not at what a link points to. The mask drops the file type,
// so a socket's 0140600 compares as 0600.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

struct UmaskCase {
    const char* label;
    mode_t umask;
};
// On Linux a bound socket's file gets 0777 less the umask: 0755 under 0022, and no bits at all
// under 0777. Getting 0600 in all four rows therefore means that the mode does not depend on the
// umask.
constexpr UmaskCase kUmasks[] = {
    {.label = "open", .umask = 0000},
    {.label = "usual", .umask = 0022},
    {.label = "strict", .umask = 0077},
    {.label = "everything_masked", .umask = 0777},
};
void PrintTo(const UmaskCase& c, std::ostream* out) {
    *out << c.label;
}

class SocketModes : public ::testing::TestWithParam<UmaskCase> {};

TEST_P(SocketModes, TheSocketIsTheOwnersAloneAndServesThem) {
    Folder folder;
    // The umask belongs to the whole process, so it is put back right after the constructor. The
    // folder is made before the change, because under 0777 it would be left without permissions.
    const mode_t saved = ::umask(GetParam().umask);
    bridge::ControlSocket socket(folder.File("r.ctl"), Echo);
    ::umask(saved);
    ASSERT_TRUE(socket.error().empty()) << socket.error();
    EXPECT_EQ(ModeOf(folder.File("r.ctl")), 0600u);
    std::string error;
    EXPECT_EQ(bridge::SendControlCommand(folder.File("r.ctl"), "status", &error), "ok status")
        << error;
}
INSTANTIATE_TEST_SUITE_P(Umasks, SocketModes, ::testing::ValuesIn(kUmasks),
                         [](const auto& info) { return std::string(info.param.label); });

struct FolderCase {
    const char* label;
    mode_t mode;
    bool accepted;
};
// What decides is whether group or others may write: 0755 lets them read and passes, 0770 does not
// pass. The sticky bit of 01777 limits who may delete a file but still lets anyone create one, so
// that folder is refused too.
constexpr FolderCase kFolders[] = {
    {.label = "private", .mode = 0700, .accepted = true},
    {.label = "readable_by_all", .mode = 0755, .accepted = true},
    {.label = "group_writable", .mode = 0770, .accepted = false},
    {.label = "world_writable", .mode = 0777, .accepted = false},
    {.label = "sticky_like_tmp", .mode = 01777, .accepted = false},
};
void PrintTo(const FolderCase& c, std::ostream* out) {
    *out << c.label;
}

class SocketFolders : public ::testing::TestWithParam<FolderCase> {};

TEST_P(SocketFolders, AFolderOthersCanWriteIsRefused) {
    Folder folder;
    // chmod ignores the umask, so the folder has exactly the mode of the case.
    ASSERT_EQ(::chmod(folder.path().c_str(), GetParam().mode), 0);
    bridge::ControlSocket socket(folder.File("r.ctl"), Echo);
    if (GetParam().accepted) {
        EXPECT_TRUE(socket.error().empty()) << socket.error();
    } else {
        // The text is checked so that a failure for some other reason does not pass for the
        // refusal.
        EXPECT_NE(socket.error().find("is not private"), std::string::npos) << socket.error();
        EXPECT_NE(::access(folder.File("r.ctl").c_str(), F_OK), 0);  // nothing was made
    }
}
INSTANTIATE_TEST_SUITE_P(Folders, SocketFolders, ::testing::ValuesIn(kFolders),
                         [](const auto& info) { return std::string(info.param.label); });

// Takes one path through three states: served by a live socket, occupied by a leftover socket, and
// occupied by an ordinary file. The inner scopes end one server before the next state is set up.
TEST(ControlSocket, ReplacesAStaleSocketButNeitherALiveOneNorAFile) {
    Folder folder;
    const std::string path = folder.File("r.ctl");
    {
        bridge::ControlSocket first(path, Echo);
        ASSERT_TRUE(first.error().empty()) << first.error();
        bridge::ControlSocket second(path, Echo);
        EXPECT_NE(second.error().find("already serves"), std::string::npos) << second.error();
        std::string error;
        // The first server must still answer here, which shows that the refused second one did not
        // take over or delete its file.
        EXPECT_EQ(bridge::SendControlCommand(path, "a", &error), "ok a") << error;
    }
    // A socket left behind by a process that died.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // bind fails when the path exists, so this also shows that the servers of the scope above left
    // nothing behind. Closing the descriptor does not delete the file, which leaves a socket that
    // nobody serves.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    {
        bridge::ControlSocket again(path, Echo);
        EXPECT_TRUE(again.error().empty()) << again.error();
    }
    // fopen cannot open a socket file, so this succeeds because the scope above has removed its
    // own.
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    bridge::ControlSocket onAFile(path, Echo);
    EXPECT_NE(onAFile.error().find("is not a socket"), std::string::npos) << onAFile.error();
}

TEST(ControlSocket, AnIdleClientHoldsUpNoOther) {
    Folder folder;
    bridge::ControlSocket socket(folder.File("r.ctl"), Echo);
    ASSERT_TRUE(socket.error().empty()) << socket.error();
    const int idle = Connect(folder.File("r.ctl"));
    ASSERT_GE(idle, 0);
    // A second kind of slow client: one that has begun a line and not finished it.
    const int halfLine = Connect(folder.File("r.ctl"));
    ASSERT_GE(halfLine, 0);
    ASSERT_EQ(::send(halfLine, "sta", 3, 0), 3);
    const auto start = Clock::now();
    std::string error;
    EXPECT_EQ(bridge::SendControlCommand(folder.File("r.ctl"), "keys 1#", &error, 2000),
              "ok keys 1#")
        << error;
    // The client itself would wait up to 2000 ms. The tighter bound tells an answer given at once
    // from one that had to wait for the other connections.
    EXPECT_LT(Clock::now() - start, 1s);
    // The half line is still answered once it is whole.
    ASSERT_EQ(::send(halfLine, "tus\n", 4, 0), 4);
    ::shutdown(halfLine, SHUT_WR);
    // "sta" and "tus" arrive in separate sends and must be joined into one line. Shutting down the
    // sending side tells the server that no more lines follow, so it can close and end this read
    // before its 10 s limit.
    EXPECT_EQ(ReadUntilClosed(halfLine), "ok status\n");
    ::close(halfLine);
    ::close(idle);
}

TEST(ControlSocket, AConnectionIsClosedAfterTheReadLimitAndAfterAnOverlongLine) {
    Folder folder;
    constexpr int kReadLimitMs = 300;
    // The empty third argument leaves out the warning callback.
    bridge::ControlSocket socket(folder.File("r.ctl"), Echo, {},
                                 {.readLimitMs = kReadLimitMs, .maxConnections = 16});
    ASSERT_TRUE(socket.error().empty()) << socket.error();
    const int idle = Connect(folder.File("r.ctl"));
    ASSERT_GE(idle, 0);
    // One answer, then silence: the limit counts again from the answer.
    ASSERT_EQ(::send(idle, "a\n", 2, 0), 2);
    Clock::duration took{};
    EXPECT_EQ(ReadUntilClosed(idle, &took), "ok a\n");
    // The server may have answered, and begun to count, shortly before the client's clock starts,
    // so 250 ms is accepted for a limit of 300. The upper bound of 3 s lies well below the 10 s of
    // ReadUntilClosed, so passing it means that the server closed the connection.
    EXPECT_GE(took, std::chrono::milliseconds(kReadLimitMs - 50));
    EXPECT_LT(took, 3s);
    ::close(idle);

    const int flood = Connect(folder.File("r.ctl"));
    ASSERT_GE(flood, 0);
    // There is no newline in it, so the server has to reject the line by its length without
    // waiting for its end.
    const std::string line(5000, 'k');
    ASSERT_EQ(::send(flood, line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(ReadUntilClosed(flood), "error line too long\n");
    ::close(flood);
}

TEST(ControlSocket, ConnectionsBeyondTheLimitAreTurnedAway) {
    Folder folder;
    // The long read limit keeps the two silent connections alive, and counted, while the third one
    // is tried.
    bridge::ControlSocket socket(folder.File("r.ctl"), Echo, {},
                                 {.readLimitMs = 5000, .maxConnections = 2});
    ASSERT_TRUE(socket.error().empty()) << socket.error();
    const int first = Connect(folder.File("r.ctl"));
    const int second = Connect(folder.File("r.ctl"));
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // connect returns once the connection is queued. The queue is served in order, so this is the
    // connection that exceeds the limit of two.
    const int third = Connect(folder.File("r.ctl"));
    ASSERT_GE(third, 0);
    EXPECT_EQ(ReadUntilClosed(third), "error busy: too many connections\n");
    ::close(third);
    ::close(first);
    ::close(second);
}

TEST(ControlClient, GivesUpOnASocketThatNeverAnswers) {
    Folder folder;
    const std::string path = folder.File("silent.ctl");
    // Listens but never accepts: the connection waits in the backlog.
    const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 1), 0);
    const auto start = Clock::now();
    std::string error;
    // The limit is 300 ms, which the message gives as 0.3 s. The time is bounded on both sides: an
    // earlier return would mean that the client gave up for another reason, a much later one that
    // it ignored the limit.
    EXPECT_EQ(bridge::SendControlCommand(path, "keys 1#", &error, 300), std::nullopt);
    const auto took = Clock::now() - start;
    EXPECT_EQ(error, "no answer from " + path + " within 0.3 s");
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 2s);
    ::close(silent);
}

// Runs `body` in a child process as user `uid` (root only) and returns its exit status.
template <typename Body>
int AsUser(uid_t uid, Body body) {
    const pid_t child = ::fork();
    // The child leaves through _exit, which skips destructors and exit handlers; otherwise it
    // would delete the parent's folder and go on with the test run.
    if (child == 0) {
        // The groups are given up before the user, because after the change of user the process
        // may no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            ::_exit(100);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The body's own codes stay below 100, which stands for a failed change of user. A child
    // killed by a signal gives 200 plus its number, for example 211 for signal 11.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

TEST(ControlSocket, AnotherUserIsRefusedEvenWhenTheFileWouldLetThemIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Folder folder;
    const std::string path = folder.File("r.ctl");
    // Written on the socket's thread: the refusal reaches the peer before the warning is made.
    std::mutex mutex;
    std::condition_variable warned;
    std::string seen;
    std::string warning;
    bridge::ControlSocket socket(
        path,
        [&](std::string_view line) {
            // The handler runs on the socket's thread, so seen and warning are written and read
            // under the mutex.
            std::lock_guard<std::mutex> lock(mutex);
            seen = line;
            return std::string("ok");
        },
        [&](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            warning = text;
            warned.notify_all();
        });
    ASSERT_TRUE(socket.error().empty()) << socket.error();
    // An administrator's mistake opens the folder and the file; the peer check still holds.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0711), 0);
    // Connecting needs search permission on the folder, which 0711 gives, and write permission on
    // the socket, which 0666 gives. With both granted, the refusal has to come from the server.
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const int status = AsUser(kNobody, [&] {
        const int fd = Connect(path);
        if (fd < 0) return 2;
        // The server may have refused, and closed, already: no SIGPIPE for that.
        (void)!::send(fd, "remove\n", 7, MSG_NOSIGNAL);
        char answer[128] = {};
        timeval limit{.tv_sec = 5, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // MSG_WAITALL collects the answer until the server closes, so one that arrives in pieces
        // is still compared over its first 13 characters, the length of "error refused".
        const ssize_t n = ::recv(fd, answer, sizeof answer - 1, MSG_WAITALL);
        return n > 0 && std::strncmp(answer, "error refused", 13) == 0 ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << "2: could not connect, 3: not refused, above 100: see AsUser";
    // The predicate covers a warning that came before the wait began. The lock is declared after
    // the socket and so is released before the socket is destroyed.
    std::unique_lock<std::mutex> lock(mutex);
    warned.wait_for(lock, 5s, [&] { return !warning.empty(); });
    EXPECT_EQ(seen, "");  // the command never ran
    EXPECT_NE(warning.find("refused a connection of user 65534"), std::string::npos) << warning;
}

TEST(ControlClient, SendsNothingToASocketServedByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Folder folder;
    // The child acts as another user and needs write permission here to create its socket.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
    const std::string path = folder.File("impostor.ctl");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Another user's socket at the path a client was told: it would take the keys.
        if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(100);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(101);
        ::chmod(path.c_str(), 0666);
        ::listen(fd, 1);
        (void)!::write(ready[1], "r", 1);
        const int peer = ::accept(fd, nullptr, nullptr);
        char got[64] = {};
        timeval limit{.tv_sec = 3, .tv_usec = 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // A client that closes without sending makes this return 0, and 3 s of silence make it
        // return -1; both lead to exit status 0. The wait is longer than the client's 2000 ms.
        const ssize_t n = ::recv(peer, got, sizeof got, 0);
        (void)!::send(peer, "ok\n", 3, MSG_NOSIGNAL);
        ::_exit(n > 0 ? 1 : 0);  // 1: it received the command
    }
    char byte;
    // The byte is written after listen, so the client does not try the path before the other
    // user's socket is ready.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    std::string error;
    EXPECT_EQ(bridge::SendControlCommand(path, "keys 1234#", &error, 2000), std::nullopt);
    EXPECT_NE(error.find("is served by user 65534, neither root nor you"), std::string::npos)
        << error;
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the impostor got the keys: status " << status;
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace

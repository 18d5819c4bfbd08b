// The remote card's framing and its presence, against a peer on the loopback.
#include "remote_card.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "remote_peer.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
const Bytes kAtr = {0x3B, 0x95, 0x13, 0x81, 0x01, 0x80, 0x73, 0xFF, 0x01, 0x00, 0x0B};
// Given to the link as its answer timeout; the silent-peer test waits this long in full, so it is
// kept short.
constexpr int kAnswerTimeoutMs = 300;

// The presence reports of a link, in order.
class Presence {
 public:
    // Keeps every report instead of the latest alone, so a test can still ask for the first after
    // the second has come.
    void operator()(bool present) {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(present);
        cv_.notify_all();
    }
    // Waits for the n-th report (from 1) and returns it.
    std::optional<bool> Wait(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition looks at the count, so a report that came before the call returns at once.
        // After 5 s without it the result is nullopt, which equals neither true nor false and
        // fails either comparison.
        if (!cv_.wait_for(lock, 5s, [&] { return reports_.size() >= n; })) return std::nullopt;
        return reports_[n - 1];
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_.size();
    }

 private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<bool> reports_;
};

// Answers every APDU with its first two bytes and 90 00.
Bytes EchoHeader(const Bytes& apdu) {
    return {apdu[0], apdu[1], 0x90, 0x00};
}

class RemoteCardTest : public ::testing::Test {
 protected:
    Presence presence_;
    bridge::RemoteCardLink link_{
        0, [this](bool present) { presence_(present); }, {.answerTimeoutMs = kAnswerTimeoutMs}};
    void SetUp() override { link_.Start(); }
};

TEST_F(RemoteCardTest, ResetsCommandsAndPowerTravelInTheCardsFraming) {
    ASSERT_TRUE(link_.error().empty()) << link_.error();
    bridge_test::CardPeer peer(link_.port(), kAtr, EchoHeader);
    ASSERT_TRUE(peer.connected());
    ASSERT_EQ(presence_.Wait(1), true);
    bridge::RemoteCard card(link_);
    EXPECT_EQ(card.Reset(false), kAtr);
    EXPECT_EQ(card.Reset(true), kAtr);
    const sim::Apdu select{.cla = 0x00, .ins = 0xA4, .p1 = 0x00, .p2 = 0x0C, .data = {0x3F, 0x00}};
    EXPECT_EQ(card.Process(select, sim::Protocol::T1), (Bytes{0x00, 0xA4, 0x90, 0x00}));
    // The peer sends nothing back for a power-off, so the call can return before the peer has
    // recorded it. The loop below allows up to 50 * 10 ms for the sixth message.
    card.PowerDown();
    // Power on and ATR, reset and ATR, the APDU as its short encoding, power off.
    for (int i = 0; i < 50 && peer.Received().size() < 6; ++i) std::this_thread::sleep_for(10ms);
    // Reset(false) accounts for {1}, {4} and Reset(true) for {2}, {4}: the ATR is asked for
    // separately each time.
    EXPECT_EQ(peer.Received(), (std::vector<Bytes>{{1}, {4}, {2}, {4}, select.Bytes(), {0}}));
    peer.HangUp();
    EXPECT_EQ(presence_.Wait(2), false);
    EXPECT_FALSE(link_.Connected());
}

TEST_F(RemoteCardTest, SilentPeerEndsTheCallAndCountsAsRemoved) {
    bridge_test::CardPeer peer(link_.port(), kAtr, EchoHeader);
    ASSERT_EQ(presence_.Wait(1), true);
    peer.GoSilent();
    bridge::RemoteCard card(link_);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(card.Process(sim::Apdu{.ins = 0xB0, .ne = 16}, sim::Protocol::T1));
    const auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound of 280 ms leaves 20 ms for timer differences; the upper bound of 2.3 s
    // leaves room for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(kAnswerTimeoutMs - 20));
    EXPECT_LT(waited, std::chrono::milliseconds(kAnswerTimeoutMs) + 2s);
    // The peer's socket is still open here, so the removal comes from the missed answer and not
    // from a hang-up.
    EXPECT_EQ(presence_.Wait(2), false);
    // Without a connection the card answers nothing at once.
    EXPECT_TRUE(card.Reset(false).empty());
}

TEST_F(RemoteCardTest, OneCardAtATimeAndANewOneAfterTheFirstLeft) {
    bridge_test::CardPeer first(link_.port(), kAtr, EchoHeader);
    ASSERT_EQ(presence_.Wait(1), true);
    bridge::RemoteCard card(link_);
    {
        bridge_test::CardPeer second(link_.port(), {0x3B, 0x00}, EchoHeader);
        // Gives the link time to react to the second peer, so that a wrong switch would show in
        // the checks that follow.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(card.Reset(false), kAtr);  // still the first card
    }
    // The second peer came and went without a report: its destructor hung up at the end of the
    // block.
    EXPECT_EQ(presence_.Count(), 1u);
    first.HangUp();
    // The third peer connects only once the link has noticed that the first left; otherwise it
    // could be turned away like the second.
    ASSERT_EQ(presence_.Wait(2), false);
    bridge_test::CardPeer third(link_.port(), {0x3B, 0x00}, EchoHeader);
    ASSERT_EQ(presence_.Wait(3), true);
    EXPECT_EQ(card.Reset(false), (Bytes{0x3B, 0x00}));
}

// A peer that connects as another user (root only, in a child process) and reports what it
// saw: 0 the link closed the connection without a word, 1 the link sent it something, 2 it
// could not connect, 3 the connection stayed open and silent.
int ConnectAsAnotherUser(uint16_t port) {
    constexpr uid_t kNobody = 65534;
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0)
            ::_exit(100);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
        timeval limit{.tv_sec = 2, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        ::_exit(n == 0 ? 0 : n > 0 ? 1 : 3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST(RemoteCardPeers, AnotherUsersProcessCannotBeTheCardUnlessAnyUserIsAccepted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Presence presence;
    std::vector<std::string> warnings;
    std::mutex mutex;
    auto warn = [&](const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        warnings.push_back(text);
    };
    {
        bridge::RemoteCardLink link(0, [&](bool present) { presence(present); },
                                    {.answerTimeoutMs = kAnswerTimeoutMs, .onWarning = warn});
        link.Start();
        EXPECT_EQ(ConnectAsAnotherUser(link.port()), 0);
        EXPECT_EQ(ConnectAsAnotherUser(link.port()), 0);
        EXPECT_EQ(presence.Count(), 0u);
        {
            std::lock_guard<std::mutex> lock(mutex);
            ASSERT_EQ(warnings.size(), 1u);  // the second refusal comes too soon to be logged
            EXPECT_NE(warnings[0].find("refused a connection of user 65534"), std::string::npos)
                << warnings[0];
        }
        // The reader's own user still is the card.
        bridge_test::CardPeer own(link.port(), kAtr, EchoHeader);
        ASSERT_EQ(presence.Wait(1), true);
        bridge::RemoteCard card(link);
        EXPECT_EQ(card.Reset(false), kAtr);
    }
    bridge::RemoteCardLink open(0, [&](bool present) { presence(present); },
                                {.answerTimeoutMs = kAnswerTimeoutMs, .anyUser = true});
    open.Start();
    EXPECT_EQ(ConnectAsAnotherUser(open.port()), 3);  // taken as the card, and left waiting
}

}  // namespace

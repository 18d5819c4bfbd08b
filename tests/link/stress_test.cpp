// A seeded stress of the link from the device side: random packet streams (byte counts 0 to
// 12 in headers and chunks), unasked replies and events, events inside replies, bus faults,
// card insertion and removal, cancels, shutdown wake-ups and restarts, with scheduling
// perturbed at the kernel's interleaving points. Every exchange must end within the limits of
// its waits, write nothing outside the caller's buffer, and leave at most one read on the IN
// pipe; the verifier must stay silent. The seeds and round counts are fixed, so a failing run
// is repeated by its name.
#include <atomic>
#include <random>
#include "common/link_state.hpp"

#include "link/link_fixture.hpp"

namespace linktest {
namespace {

using emu::usb::Fault;
using sim::ReaderFault;
namespace proto = sim::proto;

constexpr int kRounds = 200;
constexpr size_t kGuardBytes = 16;
constexpr UCHAR kGuard = 0xCC;
// The longest an exchange may take once nothing stops it any more: its header (50 s), four
// chunks (10 s each), the last packet's write (10 s), the first reply packet and one more
// data read (5 s each), with room for delayed transfers.
constexpr int64_t kExchangeBoundMs = 50000 + 4 * 10000 + 10000 + 2 * 5000 + 10000;
// When the test stops a waiting exchange (as the system would: a card event, a stop, the
// shutdown notice), at the latest.
constexpr int64_t kDisruptionLatestMs = 8000;

enum class Disruption { None, CardRemoved, CardInserted, Stop, Shutdown };

struct StressSeed {
    const char* name;
    uint64_t seed;
};

const StressSeed kSeeds[] = {
    {.name = "Seed1", .seed = 1},
    {.name = "Seed17", .seed = 17},
    {.name = "Seed4242", .seed = 4242},
};

void PrintTo(const StressSeed& s, std::ostream* os) {
    *os << s.name;
}

class LinkStress : public LinkTest, public ::testing::WithParamInterface<StressSeed> {
 protected:
    void TearDown() override {
        emu::hooks::StopPerturbing();
        firmware().DisarmAll();
        port().DisarmAll();
        LinkTest::TearDown();
    }

    int Roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    Packet RandomPacket() {
        Packet p{};
        p[0] = static_cast<uint8_t>(Roll(4));   // kinds 0 to 3
        p[1] = static_cast<uint8_t>(Roll(13));  // counts 0 to 12
        for (size_t i = 2; i < p.size(); ++i) p[i] = static_cast<uint8_t>(Roll(256));
        if (p[0] == PKT_EVENT && Roll(2) == 0) p[1] = EVT_CARD_STATUS;
        return p;
    }

    void ArmReaderFault() {
        ReaderFault f;
        switch (Roll(9)) {
            case 0:
                f.kind = ReaderFault::Kind::Silence;
                break;
            case 1:
                f.kind = ReaderFault::Kind::ReplyHeaderBytes;
                f.value = Roll(13);
                break;
            case 2:
                f.kind = ReaderFault::Kind::ChunkLength;
                f.index = static_cast<size_t>(Roll(3));
                f.value = Roll(13);
                break;
            case 3:
                f.kind = ReaderFault::Kind::InsertPacket;
                f.index = static_cast<size_t>(Roll(4));
                f.packets = {RandomPacket()};
                break;
            case 4:
                f.kind = ReaderFault::Kind::CardEventInReply;
                f.index = static_cast<size_t>(Roll(3));
                f.value = Roll(2);
                break;
            case 5:
                f.kind = ReaderFault::Kind::LongerThanAnnounced;
                f.value = 1 + Roll(5);
                break;
            case 6:
                f.kind = ReaderFault::Kind::StatusInData;
                f.index = static_cast<size_t>(Roll(3));
                f.value = Roll(2) == 0 ? proto::REPLY_CANCELLED : proto::REPLY_CARD_ERROR;
                break;
            default:
                return;  // a well-behaved answer
        }
        firmware().Arm(f);
    }

    void ArmBusFault() {
        switch (Roll(7)) {
            case 0:
                port().Arm({.kind = Fault::Kind::FailAfterPending, .direction = 1});
                break;
            case 1:
                port().Arm({.kind = Fault::Kind::ShortIn,
                            .direction = 1,
                            .length = static_cast<uint32_t>(Roll(8))});
                break;
            case 2:
                port().Arm({.kind = Fault::Kind::Delay,
                            .direction = Roll(2),
                            .delayMs = static_cast<int64_t>(Roll(3000))});
                break;
            case 3:
                port().Arm({.kind = Fault::Kind::RefuseAtOnce,
                            .direction = 1,
                            .status = STATUS_DEVICE_DATA_ERROR});
                break;
            default:
                break;
        }
    }

    void Disrupt(Disruption d) {
        switch (d) {
            case Disruption::None:
                break;
            case Disruption::CardRemoved:
                reader().RemoveCard();
                break;
            case Disruption::CardInserted:
                reader().InsertCard(std::make_shared<sim::EchoCard>());
                break;
            case Disruption::Stop:
                (void)CancelEventRead(sc(), 2000);
                stopped_ = true;
                break;
            case Disruption::Shutdown:
                (void)WakeWaiterForShutdown(sc());
                break;
        }
    }

    std::mt19937_64 rng_;
    bool stopped_ = false;
};

TEST_P(LinkStress, EveryExchangeEndsInBoundsAndLeavesTheLinkSound) {
    rng_.seed(GetParam().seed);
    emu::hooks::Perturb(GetParam().seed, 0.05);
    reader().InsertCard(std::make_shared<sim::EchoCard>());
    const UCHAR codes[] = {CMD_GET_VERSION,   CMD_GET_PIN_INFO, CMD_VENDOR_READ,
                           CMD_TRANSMIT_APDU, CMD_VENDOR_WRITE, CMD_VENDOR_SIGNAL};
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        // A restart after a stop, or now and then a stop and start of its own.
        if (stopped_ || Roll(10) == 0) {
            (void)CancelEventRead(sc(), 2000);
            AllowEventRead(sc());
            stopped_ = false;
        }
        // The library's next tracking request posts the standing read.
        if (Roll(4) != 0) (void)StartEventRead(sc());
        for (int i = Roll(3); i > 0; --i) firmware().SendRaw(RandomPacket());
        Settle();
        ArmReaderFault();
        ArmBusFault();

        const UCHAR code = codes[Roll(6)];
        const bool wantsReply = code != CMD_VENDOR_WRITE && code != CMD_VENDOR_SIGNAL;
        size_t dataLength = 0;
        if (code == CMD_TRANSMIT_APDU) dataLength = 4 + static_cast<size_t>(Roll(17));
        if (code == CMD_VENDOR_WRITE) dataLength = static_cast<size_t>(Roll(14));
        std::vector<UCHAR> data(dataLength);
        for (UCHAR& b : data) b = static_cast<UCHAR>(Roll(256));
        const ULONG capacity = static_cast<ULONG>(Roll(300));
        std::vector<UCHAR> area(kGuardBytes + capacity + kGuardBytes, kGuard);
        UCHAR* reply = area.data() + kGuardBytes;
        UCHAR replyStatus = 0xEE;
        ULONG replyLength = 0xEEEE;
        std::atomic<NTSTATUS> status = STATUS_PENDING;
        emu::Ticks ended = 0;

        const emu::Ticks start = emu::Now();
        {
            emu::Thread worker("exchange", [&] {
                UCHAR header[PACKET_SIZE] = {
                    PKT_COMMAND,
                    code == CMD_TRANSMIT_APDU ? CMD_HEADER_BYTES_TRANSMIT : CMD_HEADER_BYTES, code};
                status = ExchangeCommand(
                    sc(), header, data.empty() ? nullptr : data.data(),
                    static_cast<ULONG>(data.size()), wantsReply ? &replyStatus : nullptr,
                    wantsReply ? reply : nullptr, capacity, wantsReply ? &replyLength : nullptr);
                ended = emu::Now();
            });
            emu::SleepMs(Roll(static_cast<int>(kDisruptionLatestMs)));
            Disrupt(static_cast<Disruption>(Roll(5)));
            // A command waiting without a limit for a reader that stays silent is ended as
            // the system would end it: by the shutdown notice, then a stop.
            for (int i = 0; i < 2 && status == STATUS_PENDING; ++i) {
                emu::SleepMs(kExchangeBoundMs);
                if (status == STATUS_PENDING)
                    Disrupt(i == 0 ? Disruption::Shutdown : Disruption::Stop);
            }
        }
        ASSERT_NE(status.load(), STATUS_PENDING);
        EXPECT_LE(ended - start, (kDisruptionLatestMs + 3 * kExchangeBoundMs) * emu::kTicksPerMs);
        for (size_t i = 0; i < kGuardBytes; ++i) {
            ASSERT_EQ(area[i], kGuard) << "written before the reply area at " << i;
            ASSERT_EQ(area[kGuardBytes + capacity + i], kGuard)
                << "written past the reply area at " << i;
        }
        if (wantsReply) {
            if (replyLength != 0xEEEE) {
                EXPECT_LE(replyLength, capacity);
            }
        } else {
            EXPECT_EQ(replyLength, 0xEEEEu);
        }
        Settle();
        EXPECT_LE(OutstandingReads(), 1u);
        EXPECT_EQ(OutstandingReads() == 1, linkstate::Now(sc()).PendingReadIrp != nullptr)
            << "a read on the IN pipe that is not the standing read";
        EXPECT_FALSE(linkstate::Now(sc()).Waiting);
        firmware().DisarmAll();
        port().DisarmAll();
        linkstate::Force(sc(), [&](auto& l) { l.ShutdownSeen = FALSE; });
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, LinkStress, ::testing::ValuesIn(kSeeds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linktest

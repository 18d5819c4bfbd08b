// Every concrete ATR of the list of real cards that scripts/setup.sh installs, as the reader
// sends it after a cold reset, cut into chunks in several ways: the driver's collection gives
// each the same verdict under every chunking, and decides it as soon as the chunks that carry
// the ATR have arrived. An ATR that ends where its structure says is judged by the library as
// it is; bytes after its structural end are dropped and the library judges the rest. Only an
// ATR that stops before its structure ends (a byte announced but never sent) keeps the
// collection waiting for that byte, and then no longer than the one limit of a packet read.
#include <cstdio>
#include <string>

#include "card/card_fixture.hpp"
#include "smclib/atr_reference.hpp"
#include "smclib/real_atrs.hpp"

namespace cardtest {
namespace {

using real_atrs::Verdict;
using sim::ReaderFault;

constexpr emu::Ticks kMs = emu::kTicksPerMs;
// The collection's pause after each chunk, and the limit of one packet read.
constexpr emu::Ticks kChunkPause = 100 * kMs;
constexpr emu::Ticks kPacketLimit = 5000 * kMs;
// What a reset costs on top of its pauses without the wire model: the reader's reply delay
// and the packets' own travel.
constexpr emu::Ticks kSlack = 50 * kMs;

struct Chunking {
    const char* name;
    std::vector<size_t> sizes;  // then chunks of 6
};

std::vector<size_t> Repeat(std::vector<size_t> first, size_t size, size_t count) {
    first.insert(first.end(), count, size);
    return first;
}

// The reader's own chunks of 6, and others; each first chunk carries TS and T0.
const Chunking kChunkings[] = {
    {.name = "sixes", .sizes = {}},
    {.name = "two then ones", .sizes = Repeat({2}, 1, 40)},
    {.name = "twos", .sizes = Repeat({}, 2, 20)},
    {.name = "fives", .sizes = Repeat({}, 5, 8)},
    {.name = "two then sixes", .sizes = {2}},
    {.name = "uneven", .sizes = {3, 5, 1, 4, 2, 6, 1, 3, 5, 2}},
};

struct Seen {
    NTSTATUS status = STATUS_SUCCESS;
    Bytes output;
    Bytes stored;
    ULONG state = SCARD_UNKNOWN;
    bool poweredDown = false;
    emu::Ticks waited = 0;  // beyond the pauses of the chunks sent

    bool SameVerdict(const Seen& other) const {
        return status == other.status && output == other.output && stored == other.stored &&
               state == other.state && poweredDown == other.poweredDown;
    }
};

std::string Describe(const Seen& s) {
    char status[16];
    std::snprintf(status, sizeof(status), "0x%08X", static_cast<unsigned>(s.status));
    return std::string("status ") + status + ", ATR " + real_atrs::Hex(s.output) + ", stored " +
           real_atrs::Hex(s.stored) + ", state " + std::to_string(s.state) +
           (s.poweredDown ? ", powered down" : "");
}

// The status the library's verdict on an ATR of the right length gives the reset.
NTSTATUS StatusFor(Verdict verdict) {
    if (verdict == Verdict::Accepted) return STATUS_SUCCESS;
    if (verdict == Verdict::TooLong) return STATUS_IO_TIMEOUT;
    return STATUS_UNRECOGNIZED_MEDIA;
}

class RealAtrCollection : public CardTest {
 protected:
    Seen Reset(const Bytes& atr, const Chunking& chunking) {
        const std::vector<Packet> chunks = Chunks(atr, chunking.sizes);
        machine().ClearTrace();
        firmware().Arm(ReaderFault{
            .kind = ReaderFault::Kind::Script, .code = CTL_POWER_UP, .packets = chunks});
        const emu::Ticks start = emu::Now();
        const sim::IoResult r = Power(SCARD_COLD_RESET);
        Seen seen;
        const emu::Ticks elapsed = emu::Now() - start;
        const emu::Ticks pauses = emu::Ticks(chunks.size()) * kChunkPause;
        seen.waited = elapsed > pauses ? elapsed - pauses : 0;
        seen.status = r.status;
        seen.output = r.status == STATUS_SUCCESS ? r.output : Bytes{};
        seen.state = CardState();
        seen.poweredDown = PoweredDown();
        Settle();  // chunks after the ATR's end reach the standing read
        if (r.status == STATUS_SUCCESS || r.status == STATUS_UNRECOGNIZED_MEDIA) {
            seen.stored = StoredAtr();
        }
        return seen;
    }
};

TEST_F(RealAtrCollection, EveryRealAtrIsDecidedAlikeUnderEveryChunking) {
    const std::optional<real_atrs::List> list = real_atrs::Read();
    ASSERT_TRUE(list.has_value()) << real_atrs::kListPath
                                  << " cannot be read: scripts/setup.sh installs it (pcsc-tools)";
    ASSERT_GE(list->concrete.size(), real_atrs::kMinimumConcrete);
    Insert(std::make_shared<sim::EchoCard>());

    size_t accepted = 0, refused = 0, cut = 0, incomplete = 0, waitedOut = 0;
    for (const Bytes& atr : list->concrete) {
        const std::string hex = real_atrs::Hex(atr);
        SCOPED_TRACE(hex);
        const real_atrs::Reference judged = real_atrs::Judge(atr);
        const bool stopsEarly = atr.size() >= 2 && (judged.verdict == Verdict::Truncated ||
                                                    judged.verdict == Verdict::TckMissing);
        // The ATR the library is to judge: the list's, up to its structural end.
        const bool bytesAfter = judged.length != 0 && judged.length < atr.size();
        const Bytes own = bytesAfter ? Bytes(atr.begin(), atr.begin() + long(judged.length)) : atr;
        const Verdict verdict = bytesAfter ? real_atrs::Judge(own).verdict : judged.verdict;

        const Seen first = Reset(atr, kChunkings[0]);
        if (stopsEarly) {
            // Nothing says that the card has finished: the byte it still owes is awaited, for
            // one packet limit at most, and the card is then given up.
            ++incomplete;
            EXPECT_EQ(first.status, STATUS_IO_TIMEOUT);
            EXPECT_TRUE(first.poweredDown);
        } else if (atr.size() < 2) {
            EXPECT_EQ(first.status, STATUS_UNRECOGNIZED_MEDIA) << "no T0";
        } else {
            if (bytesAfter) ++cut;
            EXPECT_EQ(first.status, StatusFor(verdict)) << Name(verdict);
            if (first.status == STATUS_SUCCESS) {
                ++accepted;
                EXPECT_EQ(real_atrs::Hex(first.output), real_atrs::Hex(own));
            } else {
                ++refused;
            }
            if (first.status != STATUS_IO_TIMEOUT) {
                EXPECT_EQ(real_atrs::Hex(first.stored), real_atrs::Hex(own));
            }
        }
        for (const Chunking& chunking : kChunkings) {
            const Seen seen = &chunking == &kChunkings[0] ? first : Reset(atr, chunking);
            EXPECT_TRUE(seen.SameVerdict(first))
                << "in " << chunking.name << ": " << Describe(seen) << "; in " << kChunkings[0].name
                << ": " << Describe(first);
            if (seen.waited >= kPacketLimit) ++waitedOut;
            if (stopsEarly) {
                EXPECT_LT(seen.waited, kPacketLimit + kSlack) << "in " << chunking.name;
            } else {
                EXPECT_LT(seen.waited, kSlack) << "in " << chunking.name << ": waited out a limit";
            }
        }
    }
    std::printf(
        "real ATRs collected: %zu concrete of %zu entries (%zu patterns skipped), each in %zu "
        "chunkings: %zu accepted, %zu refused at once, %zu of these with bytes after their "
        "structural end; %zu stopping before it (%zu resets waited one packet limit)\n",
        list->concrete.size(), list->entries, list->patterns, std::size(kChunkings), accepted,
        refused, cut, incomplete, waitedOut);
}

}  // namespace
}  // namespace cardtest

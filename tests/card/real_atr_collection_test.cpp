// Every concrete ATR of the list of real cards that scripts/setup.sh installs, as the reader
// sends it after a cold reset, cut into chunks in several ways: the driver's collection gives
// each the same verdict under every chunking, and decides it as soon as the chunks that carry
// the ATR have arrived. An ATR that ends where its structure says is judged by the library as
// it is; bytes after its structural end are dropped and the library judges the rest. Only an
// ATR that stops before its structure ends (a byte announced but never sent) keeps the
// collection waiting for that byte, and then no longer than the one limit of a packet read.
#include <cstdio>
#include <optional>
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
    {.name = "Sixes", .sizes = {}},
    {.name = "TwoThenOnes", .sizes = Repeat({2}, 1, 40)},
    {.name = "Twos", .sizes = Repeat({}, 2, 20)},
    {.name = "Fives", .sizes = Repeat({}, 5, 8)},
    {.name = "TwoThenSixes", .sizes = {2}},
    {.name = "Uneven", .sizes = {3, 5, 1, 4, 2, 6, 1, 3, 5, 2}},
};

struct Seen {
    NTSTATUS status = STATUS_SUCCESS;
    Bytes output;
    Bytes stored;
    ULONG state = SCARD_UNKNOWN;
    bool poweredDown = false;
    emu::Ticks waited = 0;  // beyond the pauses of the chunks sent
};

// What a reset must give for an ATR, whatever the chunking.
struct Expected {
    NTSTATUS status = STATUS_SUCCESS;
    Bytes output;                 // the ATR returned
    std::optional<Bytes> stored;  // the ATR the library judged, when it was asked
    ULONG state = SCARD_PRESENT;  // from SCARD_PRESENT with no protocol selected
    bool poweredDown = false;
    bool stopsEarly = false;  // ends before its structure does, so the owed byte is awaited
    bool bytesAfter = false;
};

Expected Expect(const Bytes& atr) {
    const real_atrs::Reference judged = real_atrs::Judge(atr);
    Expected e;
    if (atr.size() < 2) {
        // A first chunk without T0 is no answer to reset.
        e.status = STATUS_UNRECOGNIZED_MEDIA;
        e.poweredDown = true;
        e.state = SCARD_SWALLOWED;
        return e;
    }
    if (judged.verdict == Verdict::Truncated || judged.verdict == Verdict::TckMissing) {
        // Nothing says that the card has finished: the byte it still owes is awaited, for one
        // packet limit at most, and the card is then given up.
        e.status = STATUS_IO_TIMEOUT;
        e.poweredDown = true;
        e.state = SCARD_SWALLOWED;
        e.stopsEarly = true;
        return e;
    }
    // The library judges the ATR up to its structural end.
    e.bytesAfter = judged.length != 0 && judged.length < atr.size();
    const Bytes own = e.bytesAfter ? Bytes(atr.begin(), atr.begin() + long(judged.length)) : atr;
    const real_atrs::Reference r = real_atrs::Judge(own);
    switch (r.verdict) {
        case Verdict::Accepted:
            e.output = own;
            e.stored = own;
            e.state = r.specific ? SCARD_SPECIFIC : SCARD_NEGOTIABLE;
            return e;
        case Verdict::TooLong:
            e.status = STATUS_IO_TIMEOUT;
            e.poweredDown = true;
            e.state = SCARD_SWALLOWED;
            return e;
        default:
            e.status = STATUS_UNRECOGNIZED_MEDIA;
            e.stored = own;
            return e;
    }
}

class RealAtrCollection : public CardTest, public ::testing::WithParamInterface<Chunking> {
 protected:
    Seen Reset(const Bytes& atr, const Chunking& chunking) {
        // Every ATR starts from the same records: a card present, no protocol selected.
        SetCardState(sc(), SCARD_PRESENT);
        sc()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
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
        seen.stored = StoredAtr();
        Settle();  // chunks after the ATR's end reach the standing read
        return seen;
    }
};

// Each chunking gives every ATR the verdict its structure and the library call for, so all
// chunkings give it the same one.
TEST_P(RealAtrCollection, EveryRealAtrIsDecidedAsItsStructureSays) {
    const Chunking& chunking = GetParam();
    const std::optional<real_atrs::List> list = real_atrs::Read();
    ASSERT_TRUE(list.has_value()) << real_atrs::kListPath
                                  << " cannot be read: scripts/setup.sh installs it (pcsc-tools)";
    ASSERT_GE(list->concrete.size(), real_atrs::kMinimumConcrete);
    Insert(std::make_shared<sim::EchoCard>());

    size_t accepted = 0, refused = 0, cut = 0, incomplete = 0, waitedOut = 0;
    for (const Bytes& atr : list->concrete) {
        SCOPED_TRACE(real_atrs::Hex(atr));
        const Expected e = Expect(atr);
        const Seen seen = Reset(atr, chunking);
        EXPECT_EQ(seen.status, e.status);
        EXPECT_EQ(real_atrs::Hex(seen.output), real_atrs::Hex(e.output));
        if (e.stored) {
            EXPECT_EQ(real_atrs::Hex(seen.stored), real_atrs::Hex(*e.stored));
        }
        EXPECT_EQ(seen.state, e.state);
        EXPECT_EQ(seen.poweredDown, e.poweredDown);
        if (e.stopsEarly) {
            EXPECT_LT(seen.waited, kPacketLimit + kSlack);
        } else {
            EXPECT_LT(seen.waited, kSlack) << "waited out a limit";
        }
        if (seen.waited >= kPacketLimit) ++waitedOut;
        if (e.bytesAfter) ++cut;
        if (e.stopsEarly) {
            ++incomplete;
        } else if (seen.status == STATUS_SUCCESS) {
            ++accepted;
        } else {
            ++refused;
        }
    }
    std::printf(
        "real ATRs collected in %s: %zu concrete of %zu entries (%zu patterns skipped): %zu "
        "accepted, %zu refused at once, %zu of these with bytes after their structural end "
        "(dropped); %zu stopping before it (%zu waited one packet limit)\n",
        chunking.name, list->concrete.size(), list->entries, list->patterns, accepted, refused, cut,
        incomplete, waitedOut);
}

void PrintTo(const Chunking& c, std::ostream* os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Chunkings, RealAtrCollection, ::testing::ValuesIn(kChunkings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cardtest

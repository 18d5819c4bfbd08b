// Non-paged pool. Every block is known by a side table keyed by its address, so that a free of
// an unknown or already freed pointer is reported without reading the memory it names. A freed
// block keeps its entry, marked as freed, until the host reuses the address for a new block:
// the entry is then rewritten in place, so a steady allocate-and-free cycle adds no entries.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

#include "internal.hpp"

namespace emu {
namespace detail {
namespace {

// Fresh pool is filled with this byte so that code that forgets to zero it sees garbage, and
// freed pool with the other so that a use after the free is visible in a dump.
constexpr int kFreshPattern = 0xA5;
constexpr int kFreedPattern = 0xDF;
// Larger requests fail like an exhausted pool instead of exhausting the host.
constexpr SIZE_T kLargestBlock = SIZE_T{256} << 20;

struct Block {
    SIZE_T size;
    ULONG tag;
    PDEVICE_OBJECT device;
    PDRIVER_OBJECT driver;
    bool reported;
    bool live;  // false: freed, and the address not handed out again since
};

struct PoolState {
    std::mutex mu;
    std::unordered_map<void*, Block> blocks;
    PoolStats stats;
};
PoolState& P() {
    static auto* p = new PoolState;
    return *p;
}

std::string TagText(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        if (c == 0) break;
        s.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return "'" + s + "'";
}

void* Allocate(SIZE_T bytes, ULONG tag, bool byDriver) {
    if (ShouldFail(FaultSite::Pool, tag)) return nullptr;
    if (bytes > kLargestBlock) return nullptr;
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) return nullptr;
    std::memset(p, kFreshPattern, bytes);
    PDEVICE_OBJECT device = Self()->device;
    PDRIVER_OBJECT driver = AttributionDriver();
    if (driver == nullptr && byDriver) driver = LastLoadedDriver();
    std::lock_guard<std::mutex> lock(P().mu);
    P().blocks.insert_or_assign(p, Block{bytes, tag, device, driver, false, true});
    P().stats.allocations++;
    P().stats.outstanding++;
    P().stats.outstandingBytes += bytes;
    return p;
}

// `tag` 0 means the free names no tag.
void Free(void* p, ULONG tag, const char* call) {
    if (p == nullptr) {
        ReportOn(Rule::PoolUnknownPointer, nullptr, "pool block",
                 std::string(call) + " of a null pointer");
        return;
    }
    SIZE_T size = 0;
    {
        std::lock_guard<std::mutex> lock(P().mu);
        auto it = P().blocks.find(p);
        if (it == P().blocks.end() || !it->second.live) {
            bool twice = it != P().blocks.end();
            // Reported after the lock is dropped would race with a reuse of the address; the
            // verifier's own lock nests inside this one.
            ReportOn(
                twice ? Rule::PoolFreedTwice : Rule::PoolUnknownPointer, p, "pool block",
                std::string(call) + (twice ? " of a block that was already freed"
                                           : " of a pointer that no pool allocation returned"));
            return;
        }
        if (tag != 0 && tag != it->second.tag)
            ReportOn(Rule::PoolWrongTag, p, "pool block",
                     std::string(call) + " with tag " + TagText(tag) +
                         " of a block allocated with tag " + TagText(it->second.tag));
        size = it->second.size;
        it->second.live = false;
        P().stats.frees++;
        P().stats.outstanding--;
        P().stats.outstandingBytes -= size;
    }
    ForgetName(p);
    std::memset(p, kFreedPattern, size);
    std::free(p);
}

template <typename Match>
LeakSummary TakeLeaks(Match match) {
    LeakSummary s;
    std::map<ULONG, uint64_t> perTag;
    std::lock_guard<std::mutex> lock(P().mu);
    for (auto& [p, b] : P().blocks) {
        if (!b.live || b.reported || !match(b)) continue;
        b.reported = true;
        b.device = nullptr;
        ++s.count;
        s.bytes += b.size;
        ++perTag[b.tag];
    }
    for (auto& [tag, n] : perTag)
        s.detail += (s.detail.empty() ? "" : ", ") + std::to_string(n) + " under " + TagText(tag);
    return s;
}

}  // namespace

LeakSummary TakePoolLeaksOfDevice(PDEVICE_OBJECT device) {
    return TakeLeaks([device](const Block& b) { return b.device == device; });
}

LeakSummary TakePoolLeaksOfDriver(PDRIVER_OBJECT driver) {
    return TakeLeaks([driver](const Block& b) { return b.driver == driver; });
}

void ForgetDeviceInPool(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(P().mu);
    for (auto& [p, b] : P().blocks)
        if (b.device == device) b.device = nullptr;
}

void ResetPoolAtBoot() {
    std::lock_guard<std::mutex> lock(P().mu);
    P().blocks.clear();
    P().stats = PoolStats{};
}

void ReleasePoolAtShutdown() {
    std::lock_guard<std::mutex> lock(P().mu);
    for (auto& [p, b] : P().blocks) {
        if (b.live) std::free(p);
    }
    P().blocks.clear();
    P().stats.outstanding = 0;
    P().stats.outstandingBytes = 0;
}

}  // namespace detail

PoolStats Pool() {
    std::lock_guard<std::mutex> lock(detail::P().mu);
    return detail::P().stats;
}

void* AllocateSystemPool(SIZE_T bytes, ULONG tag) {
    return detail::Allocate(bytes, tag, false);
}

void FreeSystemPool(void* p) {
    detail::Free(p, 0, "FreeSystemPool");
}

}  // namespace emu

using namespace emu::detail;

namespace {

// Pool calls above DISPATCH_LEVEL (or paged pool at DISPATCH_LEVEL) touch pages or locks that
// the processor may not wait for there.
void CheckPoolIrql(const char* call, void* block, bool free) {
    const KIRQL irql = Self()->irql;
    if (irql > DISPATCH_LEVEL)
        ReportOn(emu::Rule::IrqlTooHigh, block, "pool block",
                 std::string(call) + " at IRQL " + std::to_string(irql) +
                     ", above DISPATCH_LEVEL (rule " +
                     (free ? "IrqlExFreePool" : "IrqlExAllocatePool") +
                     ", bug check 0xC4 DRIVER_VERIFIER_DETECTED_VIOLATION, parameter " +
                     (free ? "0x12" : "0x02") + ")");
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    CheckPoolIrql("ExAllocatePoolWithTag", nullptr, false);
    if (NumberOfBytes == 0)
        ReportOn(emu::Rule::PoolZeroBytes, nullptr, "pool allocation",
                 "ExAllocatePoolWithTag of zero bytes (bug check 0xC4 "
                 "DRIVER_VERIFIER_DETECTED_VIOLATION, parameter 0x00)");
    if (PoolType == PagedPool && Self()->irql >= DISPATCH_LEVEL)
        ReportOn(emu::Rule::PagedPoolAtDispatch, nullptr, "pool allocation",
                 "ExAllocatePoolWithTag of paged pool at IRQL " + std::to_string(Self()->irql) +
                     ", above APC_LEVEL (bug check 0xC4 DRIVER_VERIFIER_DETECTED_VIOLATION, "
                     "parameter 0x01)");
    if (Tag != DriverPoolTag()) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "0x%08X", Tag);
        char expected[16];
        std::snprintf(expected, sizeof expected, "0x%08X", DriverPoolTag());
        ReportOn(emu::Rule::PoolWrongTag, nullptr, "pool allocation",
                 std::string("ExAllocatePoolWithTag with tag ") + tag +
                     "; the driver's only tag is " + expected);
    }
    return Allocate(NumberOfBytes, Tag, true);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    CheckPoolIrql("ExFreePoolWithTag", P, true);
    Free(P, Tag, "ExFreePoolWithTag");
}

VOID ExFreePool(PVOID P) {
    CheckPoolIrql("ExFreePool", P, true);
    Free(P, 0, "ExFreePool");
}

// The verifier's record of breaches, object names, fault injection and the debugger output.
// None of these locks is ever held while another part of the kernel is entered, so they can
// be taken from anywhere, the scheduler's lock included.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <unordered_map>

#include "internal.hpp"

namespace emu {
namespace detail {
namespace {

// One mutex guards both fields, so a report reads `fatal` and appends its breach as one step.
struct VerifierState {
    std::mutex mu;
    std::vector<Breach> breaches;
    bool fatal = false;
};
VerifierState& V() {
    // Allocated once on first use and not deleted, so code that runs during static destruction can
    // still report. N(), F() and D() below do the same.
    static auto* v = new VerifierState;
    return *v;
}

// Keyed by address alone. An entry has to be removed with ForgetName when its object goes away, or
// a later object at the same address would be reported under the old name.
struct Names {
    std::mutex mu;
    std::unordered_map<const void*, std::string> names;
};
Names& N() {
    static auto* n = new Names;
    return *n;
}

// Faults::mu guards the plain fields. Only `armed` and `attempts` are atomic, because ShouldFail
// touches them before it takes that lock.
struct Site {
    enum class Mode { None, Nth, Random } mode = Mode::None;
    // One-based: the matching attempt on which `counted` reaches this number is the one that
    // fails.
    uint64_t n = 0;
    // Matching attempts since FailNth last armed the site. Unlike `attempts`, it skips allocations
    // with another tag and does not move while nothing is armed.
    uint64_t counted = 0;
    // Zero matches every tag; another value limits the injected failures to allocations carrying
    // exactly that tag.
    ULONG tag = 0;
    double probability = 0;
    std::mt19937_64 rng;
    // Whether `mode` is not None, readable without the lock: an allocation while nothing is
    // armed only counts itself, which takes no lock.
    std::atomic<bool> armed{false};
    std::atomic<uint64_t> attempts{0};
    uint64_t failures = 0;
};
struct Faults {
    std::mutex mu;
    // Indexed by the integer value of FaultSite, so those values must stay within 0 to 2; a new
    // site needs a larger array.
    Site sites[3];
};
Faults& F() {
    static auto* f = new Faults;
    return *f;
}
// Takes no lock itself. A caller that goes on to use the non-atomic fields must hold Faults::mu.
Site& SiteOf(FaultSite site) {
    return F().sites[static_cast<int>(site)];
}

// `partial` holds the text printed since the last newline, because one debugger line may be built
// up by several DbgPrint calls.
struct DebugState {
    std::mutex mu;
    std::vector<std::string> lines;
    std::string partial;
};
DebugState& D() {
    static auto* d = new DebugState;
    return *d;
}

std::string FormatBreach(const Breach& b) {
    char when[48];
    // The fraction is the remainder in ticks divided by 10, which fits three digits when a
    // millisecond has 10,000 ticks: 12,345 ticks then print as 1.234 ms.
    std::snprintf(when, sizeof when, "%" PRId64 ".%03" PRId64 " ms", b.when / kTicksPerMs,
                  (b.when % kTicksPerMs) / 10);
    return std::string("[") + when + "] " + RuleName(b.rule) + " on " + b.object + " (thread '" +
           b.thread + "'): " + b.detail;
}

}  // namespace

std::string Hex(const void* p) {
    char buf[32];
    // The 0x prefix and hex digits are spelled out because the look of %p is left to the C library
    // and would differ between hosts.
    std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
    return buf;
}

// `n` counts 16-bit units, not bytes, and the input needs no terminator. Units from 0x80 up become
// '?', so a surrogate pair gives two of them. A null pointer gives an empty string.
std::string Narrow(const char16_t* s, size_t n) {
    std::string out;
    if (s == nullptr) return out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(s[i] < 0x80 ? static_cast<char>(s[i]) : '?');
    return out;
}

// Gives "kind 'name' (0x...)" for a named object, "kind 0x..." for an unnamed one and just the
// kind for null. The text is a copy, so it outlives a later ForgetName.
std::string ObjectName(const void* object, const char* kind) {
    if (object == nullptr) return std::string(kind);
    std::lock_guard<std::mutex> lock(N().mu);
    auto it = N().names.find(object);
    if (it != N().names.end())
        return std::string(kind) + " '" + it->second + "' (" + Hex(object) + ")";
    return std::string(kind) + " " + Hex(object);
}

// Erasing an address that has no name does nothing, so callers need not know whether the object
// was ever named.
void ForgetName(const void* object) {
    std::lock_guard<std::mutex> lock(N().mu);
    N().names.erase(object);
}

// ObjectName has released the names lock by the time Report takes the verifier lock, so the two
// are not nested and impose no lock order.
void ReportOn(Rule rule, const void* object, const char* kind, std::string detail) {
    verifier::Report(rule, ObjectName(object, kind), std::move(detail));
}

// A depth rather than a flag, so that the end of an inner Exempt scope does not end the outer one.
// Being per thread, it leaves allocations on other threads open to injection.
thread_local int tExempt = 0;

bool ShouldFail(FaultSite site, ULONG tag) {
    // Tested before the counter, so exempt allocations neither show up in Attempts nor use up a
    // place in the FailNth count.
    if (tExempt > 0) return false;
    Site& s = SiteOf(site);
    // Relaxed is enough because the count stands alone: no other data is published through it.
    s.attempts.fetch_add(1, std::memory_order_relaxed);
    // The fast path out. A true value is only a hint, since another thread may disarm the site
    // before the lock is taken, which is why `mode` is tested again below.
    if (!s.armed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(F().mu);
    bool fail = false;
    bool matches = s.tag == 0 || s.tag == tag;
    if (s.mode == Site::Mode::Nth && matches) {
        // With FailNth(site, 3, 0), `counted` goes 1, 2, 3 and only the third attempt fails. The
        // site then disarms itself, so the fourth succeeds and later calls are back on the
        // lock-free path.
        if (++s.counted == s.n) {
            fail = true;
            s.mode = Site::Mode::None;
            s.armed.store(false, std::memory_order_release);
        }
    } else if (s.mode == Site::Mode::Random && matches) {
        // 53 random bits give a uniform double in [0, 1) that is the same on every platform.
        double draw = static_cast<double>(s.rng() >> 11) * (1.0 / 9007199254740992.0);
        // The draw stays below 1, so a probability of 1 fails every matching attempt and 0 fails
        // none. Attempts with another tag take no draw, so they do not shift the seeded sequence.
        fail = draw < s.probability;
    }
    if (fail) ++s.failures;
    return fail;
}

// Each table is cleared under its own lock, and that lock is dropped before the next is taken.
// Fault settings and the fatal flag are cleared too, so a test has to set them after boot.
void ResetVerifierAtBoot() {
    {
        std::lock_guard<std::mutex> lock(V().mu);
        V().breaches.clear();
        V().fatal = false;
    }
    {
        std::lock_guard<std::mutex> lock(N().mu);
        N().names.clear();
    }
    faults::Reset();
    ClearDebugLog();
}

}  // namespace detail

using namespace detail;

// There is no default case, so compilers that check switches over enums can warn when a new rule
// has no name here. The results are string literals and need no freeing.
const char* RuleName(Rule rule) {
    switch (rule) {
        case Rule::IrpCompletedTwice:
            return "IrpCompletedTwice";
        case Rule::IrpCompletedWithPending:
            return "IrpCompletedWithPending";
        case Rule::IrpCompletedWithCancelRoutine:
            return "IrpCompletedWithCancelRoutine";
        case Rule::IrpCompletedWhileLowerOwns:
            return "IrpCompletedWhileLowerOwns";
        case Rule::IrpFreedWhileLowerOwns:
            return "IrpFreedWhileLowerOwns";
        case Rule::IrpFreedTwice:
            return "IrpFreedTwice";
        case Rule::PendingNotMarked:
            return "PendingNotMarked";
        case Rule::MarkedPendingNotReturned:
            return "MarkedPendingNotReturned";
        case Rule::IrqlChangedAcrossCall:
            return "IrqlChangedAcrossCall";
        case Rule::SpinLockWrongIrql:
            return "SpinLockWrongIrql";
        case Rule::SpinLockReleasedTwice:
            return "SpinLockReleasedTwice";
        case Rule::SpinLockHeldAtExit:
            return "SpinLockHeldAtExit";
        case Rule::SpinLockOrder:
            return "SpinLockOrder";
        case Rule::SpinLockAcquiredTwice:
            return "SpinLockAcquiredTwice";
        case Rule::WaitAtDispatch:
            return "WaitAtDispatch";
        case Rule::MutexNotOwner:
            return "MutexNotOwner";
        case Rule::OutOfStackLocations:
            return "OutOfStackLocations";
        case Rule::PoolFreedTwice:
            return "PoolFreedTwice";
        case Rule::PoolUnknownPointer:
            return "PoolUnknownPointer";
        case Rule::PoolWrongTag:
            return "PoolWrongTag";
        case Rule::PoolLeakedAtDelete:
            return "PoolLeakedAtDelete";
        case Rule::PoolLeakedAtUnload:
            return "PoolLeakedAtUnload";
        case Rule::IrpLeakedAtDelete:
            return "IrpLeakedAtDelete";
        case Rule::IrpLeakedAtUnload:
            return "IrpLeakedAtUnload";
        case Rule::WorkItemLeaked:
            return "WorkItemLeaked";
        case Rule::RemoveLockReleasedNotAcquired:
            return "RemoveLockReleasedNotAcquired";
        case Rule::RemoveLockTagMismatch:
            return "RemoveLockTagMismatch";
        case Rule::RemoveLockHeldAtWait:
            return "RemoveLockHeldAtWait";
        case Rule::DriverIrpCompletedToTop:
            return "DriverIrpCompletedToTop";
        case Rule::BadObject:
            return "BadObject";
        case Rule::AssertionFailed:
            return "AssertionFailed";
        case Rule::IrqlTooHigh:
            return "IrqlTooHigh";
        case Rule::PoolZeroBytes:
            return "PoolZeroBytes";
        case Rule::PagedPoolAtDispatch:
            return "PagedPoolAtDispatch";
        case Rule::IrpCalledWithCancelRoutine:
            return "IrpCalledWithCancelRoutine";
        case Rule::DispatchStatusMismatch:
            return "DispatchStatusMismatch";
        case Rule::DispatchLostRequest:
            return "DispatchLostRequest";
        case Rule::WorkItemHeldMutex:
            return "WorkItemHeldMutex";
        case Rule::DetachNothingAttached:
            return "DetachNothingAttached";
        case Rule::ThreadIoNotCancelled:
            return "ThreadIoNotCancelled";
        case Rule::PnpMustNotFail:
            return "PnpMustNotFail";
        case Rule::PnpCompletedNotPassedDown:
            return "PnpCompletedNotPassedDown";
        case Rule::PnpInitialStatus:
            return "PnpInitialStatus";
        case Rule::PnpForwardedAtWrongIrql:
            return "PnpForwardedAtWrongIrql";
        case Rule::PnpFailurePassedDown:
            return "PnpFailurePassedDown";
        case Rule::RemoveLeftDevice:
            return "RemoveLeftDevice";
        case Rule::SurpriseRemovalDetached:
            return "SurpriseRemovalDetached";
        case Rule::DeviceStillInitializing:
            return "DeviceStillInitializing";
        case Rule::BufferedAndDirectIo:
            return "BufferedAndDirectIo";
        case Rule::PowerPagableNotInherited:
            return "PowerPagableNotInherited";
        case Rule::CapabilitiesNotInitialised:
            return "CapabilitiesNotInitialised";
        case Rule::NotAPdo:
            return "NotAPdo";
        case Rule::PowerIrpWithoutPoCallDriver:
            return "PowerIrpWithoutPoCallDriver";
        case Rule::StartNextPowerIrpMissing:
            return "StartNextPowerIrpMissing";
        case Rule::StartNextPowerIrpCompleted:
            return "StartNextPowerIrpCompleted";
        case Rule::PowerIrpPointerKept:
            return "PowerIrpPointerKept";
        case Rule::CancelRoutineWhileLowerOwns:
            return "CancelRoutineWhileLowerOwns";
        case Rule::StackLocationCopiedByHand:
            return "StackLocationCopiedByHand";
        case Rule::InformationExceedsBuffer:
            return "InformationExceedsBuffer";
        case Rule::PendingWithSignalledEvent:
            return "PendingWithSignalledEvent";
        case Rule::CallDriverNestedTooDeep:
            return "CallDriverNestedTooDeep";
        case Rule::MdlWrongFlags:
            return "MdlWrongFlags";
        case Rule::MdlBugCheckOnFailure:
            return "MdlBugCheckOnFailure";
        case Rule::Other:
            return "Other";
    }
    // Reached only by a value that matches none of the cases, such as an integer cast to Rule.
    return "UnknownRule";
}

// Naming an address again replaces the earlier name. Null is ignored, which matches ObjectName
// giving null no name.
void NameObject(const void* object, std::string name) {
    if (object == nullptr) return;
    std::lock_guard<std::mutex> lock(N().mu);
    N().names[object] = std::move(name);
}

namespace verifier {

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// reporting.
std::vector<Breach> Breaches() {
    std::lock_guard<std::mutex> lock(V().mu);
    return V().breaches;
}

bool Clean() {
    std::lock_guard<std::mutex> lock(V().mu);
    return V().breaches.empty();
}

// Drops the recorded breaches but leaves the fatal setting as it was; ResetVerifierAtBoot resets
// both.
void Clear() {
    std::lock_guard<std::mutex> lock(V().mu);
    V().breaches.clear();
}

// Affects later reports only: breaches already recorded stay in the list and do not abort the
// process.
void SetFatal(bool fatal) {
    std::lock_guard<std::mutex> lock(V().mu);
    V().fatal = fatal;
}

void Report(Rule rule, std::string object, std::string detail) {
    // Built before the lock is taken, so CurrentThreadName and Now, which belong to other parts of
    // the kernel, are not called with the verifier lock held.
    Breach b{rule, std::move(object), std::move(detail), CurrentThreadName(), Now()};
    std::lock_guard<std::mutex> lock(V().mu);
    // In fatal mode the breach is printed at the point of failure and not recorded. The explicit
    // flush matters because abort need not flush open streams.
    if (V().fatal) {
        std::fprintf(stderr, "emulated kernel: VERIFIER BREACH: %s\n", FormatBreach(b).c_str());
        std::fflush(stderr);
        std::abort();
    }
    V().breaches.push_back(std::move(b));
}

// Reads the list directly under one lock. Calling Breaches() or Clean() from here would lock the
// same non-recursive mutex twice. One entry gives "1 verifier breach:", two give "2 verifier
// breaches:".
std::string Describe() {
    std::lock_guard<std::mutex> lock(V().mu);
    if (V().breaches.empty()) return "no verifier breach\n";
    std::string out = std::to_string(V().breaches.size()) + " verifier breach" +
                      (V().breaches.size() == 1 ? "" : "es") + ":\n";
    for (const Breach& b : V().breaches) out += "  " + FormatBreach(b) + "\n";
    return out;
}

}  // namespace verifier

namespace faults {

// Works as a scope guard: it must be destroyed on the thread that created it, since the depth it
// changes is thread-local.
Exempt::Exempt() {
    ++detail::tExempt;
}

Exempt::~Exempt() {
    --detail::tExempt;
}

// Arms a single failure, counted from this call: n = 1 fails the next matching attempt and n = 0
// disarms the site. It replaces an earlier setting for the site but leaves the attempt and failure
// totals alone.
void FailNth(FaultSite site, uint64_t n, ULONG tag) {
    std::lock_guard<std::mutex> lock(F().mu);
    Site& s = SiteOf(site);
    s.mode = n == 0 ? Site::Mode::None : Site::Mode::Nth;
    s.n = n;
    s.counted = 0;
    s.tag = tag;
    // Set while the mutex is still held. A thread that sees true must then wait for the mutex, so
    // it finds all the new settings in place.
    s.armed.store(n != 0, std::memory_order_release);
}

// Stays armed until Reset or a FailNth call replaces it. Reseeding restarts the sequence, so the
// same seed and the same order of matching attempts fail at the same places.
void FailRandomly(FaultSite site, double probability, uint64_t seed, ULONG tag) {
    std::lock_guard<std::mutex> lock(F().mu);
    Site& s = SiteOf(site);
    s.mode = Site::Mode::Random;
    s.probability = probability;
    s.rng.seed(seed);
    s.tag = tag;
    s.armed.store(true, std::memory_order_release);
}

// `n`, `probability` and the generator keep old values, which does no harm because they are read
// only in a mode whose arming call sets them again.
void Reset() {
    std::lock_guard<std::mutex> lock(F().mu);
    for (Site& s : F().sites) {
        s.mode = Site::Mode::None;
        s.armed.store(false, std::memory_order_release);
        s.attempts.store(0, std::memory_order_relaxed);
        s.failures = 0;
        s.counted = 0;
        s.tag = 0;
    }
}

// Counts attempts under every tag, armed or not, since the last Reset; only those made inside an
// Exempt scope are left out.
uint64_t Attempts(FaultSite site) {
    std::lock_guard<std::mutex> lock(F().mu);
    return SiteOf(site).attempts.load(std::memory_order_relaxed);
}

// A running total across successive FailNth and FailRandomly settings, cleared only by Reset.
uint64_t Failures(FaultSite site) {
    std::lock_guard<std::mutex> lock(F().mu);
    return SiteOf(site).failures;
}

}  // namespace faults

std::vector<std::string> DebugLog() {
    std::lock_guard<std::mutex> lock(D().mu);
    std::vector<std::string> lines = D().lines;
    // An unfinished line is shown as the last entry but stays in `partial`, so a later call may
    // return the same line with more text on it.
    if (!D().partial.empty()) lines.push_back(D().partial);
    return lines;
}

void ClearDebugLog() {
    std::lock_guard<std::mutex> lock(D().mu);
    D().lines.clear();
    D().partial.clear();
}

}  // namespace emu

// ---------------------------------------------------------------------------------------------
// DbgPrint: the kernel debugger's format, which reads `l` as 32 bits (LLP64) and knows %wZ
// (a PUNICODE_STRING) and %ws / %S (a wide string).
// ---------------------------------------------------------------------------------------------
namespace {

// Each conversion is parsed into flags, width and precision, and its length modifier is dropped.
// Integers are widened to 64 bits and printed with the host's ll, so the result does not depend on
// the size of the host's long. "%08lX" reads 32 bits and is printed as "%08llX".
std::string FormatDebug(const char* format, va_list args) {
    std::string out;
    if (format == nullptr) return "(null format)";
    for (const char* p = format; *p != '\0';) {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        // Remembers the percent sign so that an incomplete or unknown conversion can be copied out
        // as written.
        const char* start = p++;
        std::string conversion = "%";
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) conversion.push_back(*p++);
        if (*p == '*') {
            // The width is taken from the arguments here, ahead of the value, and written in as
            // digits: "%*d" with 8 becomes "%8lld". A negative width gives a minus sign, which
            // printf reads as left-justify.
            conversion += std::to_string(va_arg(args, int));
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') conversion.push_back(*p++);
        }
        if (*p == '.') {
            conversion.push_back(*p++);
            if (*p == '*') {
                conversion += std::to_string(va_arg(args, int));
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') conversion.push_back(*p++);
            }
        }
        enum { kInt, kLong64, kPtrSize, kShort, kChar, kWide } length = kInt;
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            length = kLong64;
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            // `length` keeps its default here, since I32 is the same 32-bit read as no modifier at
            // all.
            p += 3;
        } else if (p[0] == 'I' || p[0] == 'z') {
            length = kPtrSize;
            ++p;
        } else if (p[0] == 'l' && p[1] == 'l') {
            length = kLong64;
            p += 2;
        } else if (p[0] == 'l' || p[0] == 'w') {
            length = kWide;  // 32 bits for integers; wide for characters and strings
            ++p;
        } else if (p[0] == 'h' && p[1] == 'h') {
            length = kChar;
            p += 2;
        } else if (p[0] == 'h') {
            length = kShort;
            ++p;
        }
        char conv = *p;
        // The format ended inside a conversion, so its raw text is kept and parsing stops: "50%"
        // prints as "50%". This test must precede the ++p below, which would otherwise step past
        // the terminator.
        if (conv == '\0') {
            out.append(start);
            break;
        }
        ++p;
        // Conversions formatted through this buffer are cut at 511 characters. Literal text and %Z
        // go straight to `out` and have no such limit.
        char buf[512];
        switch (conv) {
            case '%':
                out.push_back('%');
                break;
            case 'd':
            case 'i': {
                // Read at the width the caller passed, as a wrong size would put later arguments
                // out of step. Short and char arrive promoted to int and are cut down afterwards,
                // so %hd with 65535 prints -1.
                long long v = length == kLong64    ? va_arg(args, long long)
                              : length == kPtrSize ? static_cast<long long>(va_arg(args, intptr_t))
                                                   : static_cast<long long>(va_arg(args, int));
                if (length == kShort) v = static_cast<short>(v);
                if (length == kChar) v = static_cast<signed char>(v);
                std::snprintf(buf, sizeof buf, (conversion + "lld").c_str(), v);
                out += buf;
                break;
            }
            case 'u':
            case 'x':
            case 'X':
            case 'o': {
                unsigned long long v =
                    length == kLong64    ? va_arg(args, unsigned long long)
                    : length == kPtrSize ? static_cast<unsigned long long>(va_arg(args, uintptr_t))
                                         : static_cast<unsigned long long>(va_arg(args, unsigned));
                // Narrowing drops the sign bits that promotion added: a signed char of -1 arrives
                // as 0xffffffff and %hhx prints ff.
                if (length == kShort) v = static_cast<unsigned short>(v);
                if (length == kChar) v = static_cast<unsigned char>(v);
                std::snprintf(buf, sizeof buf, (conversion + "ll" + conv).c_str(), v);
                out += buf;
                break;
            }
            case 'c':
            case 'C': {
                int c = va_arg(args, int);
                // Codes from 0x80 up print as '?', in line with what Narrow does to strings.
                std::snprintf(buf, sizeof buf, (conversion + "c").c_str(), c < 0x80 ? c : '?');
                out += buf;
                break;
            }
            case 'p':
                // Flags, width and precision are parsed but not applied to pointers.
                std::snprintf(buf, sizeof buf, "%p", va_arg(args, void*));
                out += buf;
                break;
            case 's':
            case 'S': {
                std::string text;
                // %S, %ls and %ws all take 16-bit characters. The length is counted by hand
                // because the host's wchar_t may be 32 bits wide, which rules out wcslen.
                if (conv == 'S' || length == kWide) {
                    const char16_t* w = va_arg(args, const char16_t*);
                    if (w == nullptr) {
                        text = "(null)";
                    } else {
                        size_t n = 0;
                        while (w[n] != 0) ++n;
                        text = emu::detail::Narrow(w, n);
                    }
                } else {
                    const char* s = va_arg(args, const char*);
                    text = s != nullptr ? s : "(null)";
                }
                // Width and precision are applied after narrowing, so they count characters of the
                // converted text, and "(null)" is padded like other text.
                std::snprintf(buf, sizeof buf, (conversion + "s").c_str(), text.c_str());
                out += buf;
                break;
            }
            case 'Z': {
                const UNICODE_STRING* u = va_arg(args, const UNICODE_STRING*);
                if (u == nullptr || u->Buffer == nullptr)
                    out += "(null)";
                else
                    out += emu::detail::Narrow(u->Buffer, u->Length / sizeof(WCHAR));
                break;
            }
            // The pointer is consumed so that later arguments stay in step, but nothing is written
            // through it.
            case 'n':
                (void)va_arg(args, void*);
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'g':
            case 'G':
                std::snprintf(buf, sizeof buf, (conversion + conv).c_str(), va_arg(args, double));
                out += buf;
                break;
            // An unknown conversion is echoed from its percent sign up to and including its
            // letter, and takes no value from the argument list.
            default:
                out.append(start, p);
                break;
        }
    }
    return out;
}

}  // namespace

// Formats first, then splits the text into lines under the lock. "a\nb" stores "a" and leaves "b"
// pending; a following "c\n" completes the line "bc".
ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    std::string text = FormatDebug(Format, args);
    va_end(args);
    emu::detail::DebugState& d = emu::detail::D();
    std::vector<std::string> complete;
    {
        std::lock_guard<std::mutex> lock(d.mu);
        for (char c : text) {
            if (c == '\n') {
                // Copied into the log first and only then moved into `complete`; the other order
                // would log a moved-from string. The clear that follows is needed because a move
                // leaves the string's content unspecified.
                d.lines.push_back(d.partial);
                complete.push_back(std::move(d.partial));
                d.partial.clear();
            } else {
                d.partial.push_back(c);
            }
        }
    }
    // Echoing runs after the lock is released, so slow output does not hold up other threads that
    // print. Only finished lines are echoed.
    if (emu::detail::EchoDebugPrint())
        for (const std::string& line : complete)
            std::fprintf(stderr, "DbgPrint: %s\n", line.c_str());
    return STATUS_SUCCESS;
}

// Both strings must be non-null, since std::string is built from them. The "file:line" text stands
// in for the object. Control returns to the caller unless fatal mode is on, in which case Report
// aborts.
VOID EmuAssertionFailure(PCSTR Expression, PCSTR File, ULONG Line) {
    emu::verifier::Report(emu::Rule::AssertionFailed,
                          std::string(File) + ":" + std::to_string(Line),
                          std::string("driver assertion failed: ") + Expression);
}

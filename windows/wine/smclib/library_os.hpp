// What the smart-card library takes from the system it runs on, in its Windows kernel build
// (smclib.sys for the Wine stage): the pool and the debugger output of the Windows kernel, a
// spin lock as the short guard, and the kernel's thread pointer as the thread's identity. The
// host build's counterpart is platform/smclib/src/host/library_os.hpp; the library's sources
// use the same names from either.
//
// Breaches that the host's verifier would fail a run for are printed to the kernel debugger
// as "smclib: breach: <rule>: <object>: <detail>", so that the stage that runs the library
// can fail on them.
#pragma once

// The same two mingw-w64 header faults as the driver's seam (src/seam.h) works around.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#define __INTRINSIC_DEFINED___faststorefence
#include <ddk/wdm.h>
#include <stdarg.h>
#include <stddef.h>

extern "C" int __cdecl _vsnprintf(char* buffer, size_t count, const char* format, va_list args);

// Wine's kernel exports KeReadStateMutex as a stub that ends the process. The state of a
// mutex is the signal state of its dispatcher header: 1 while no thread owns it.
inline LONG BrisvelReadStateMutex(PRKMUTEX Mutex) {
    return Mutex->Header.SignalState;
}
#define KeReadStateMutex BrisvelReadStateMutex

namespace smc {

// Text of a breach report: a bounded buffer that keeps what fits.
class Text {
 public:
    Text() { text_[0] = '\0'; }
    Text(const char* text) : Text() { Append(text); }  // NOLINT: converts like a string
    const char* c_str() const { return text_; }
    bool empty() const { return length_ == 0; }
    Text& operator+=(const char* text) { return Append(text); }
    Text& operator+=(const Text& text) { return Append(text.text_); }
    friend Text operator+(Text left, const char* right) { return left.Append(right); }
    friend Text operator+(Text left, const Text& right) { return left.Append(right.text_); }
    friend Text operator+(const char* left, const Text& right) { return Text(left) + right; }

 private:
    Text& Append(const char* text) {
        while (text != nullptr && *text != '\0' && length_ + 1 < sizeof(text_)) {
            text_[length_++] = *text++;
        }
        text_[length_] = '\0';
        return *this;
    }
    char text_[256];
    size_t length_ = 0;
};

inline void Format(char* buffer, size_t size, const char* format, ...) {
    if (size == 0) return;
    va_list args;
    va_start(args, format);
    _vsnprintf(buffer, size - 1, format, args);
    va_end(args);
    buffer[size - 1] = '\0';
}

inline Text Decimal(unsigned long long value) {
    char digits[24];
    Format(digits, sizeof(digits), "%llu", value);
    return Text(digits);
}

// A spin lock: the guard is held for a few instructions at any IRQL.
class Guard {
 public:
    Guard() { KeInitializeSpinLock(&lock_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

 private:
    friend class GuardLock;
    KSPIN_LOCK lock_;
};

class [[nodiscard]] GuardLock {
 public:
    explicit GuardLock(Guard& guard) : guard_(guard) { KeAcquireSpinLock(&guard_.lock_, &irql_); }
    ~GuardLock() { KeReleaseSpinLock(&guard_.lock_, irql_); }
    GuardLock(const GuardLock&) = delete;
    GuardLock& operator=(const GuardLock&) = delete;

 private:
    Guard& guard_;
    KIRQL irql_;
};

using ThreadId = PKTHREAD;
inline ThreadId CurrentThread() {
    return KeGetCurrentThread();
}

}  // namespace smc

namespace emu {

constexpr LONGLONG kTicksPerMs = 10000;

enum class Rule {
    Other,
    RemoveLockReleasedNotAcquired,
    RemoveLockTagMismatch,
    RemoveLockHeldAtWait
};

inline const char* RuleName(Rule rule) {
    switch (rule) {
        case Rule::RemoveLockReleasedNotAcquired:
            return "remove lock released, not acquired";
        case Rule::RemoveLockTagMismatch:
            return "remove lock tag mismatch";
        case Rule::RemoveLockHeldAtWait:
            return "remove lock held at release-and-wait";
        case Rule::Other:
            break;
    }
    return "library contract";
}

namespace verifier {
inline void Report(Rule rule, const smc::Text& object, const smc::Text& detail) {
    DbgPrint("smclib: breach: %s: %s: %s\n", RuleName(rule), object.c_str(), detail.c_str());
}
}  // namespace verifier

inline void* AllocateSystemPool(SIZE_T bytes, ULONG tag) {
    return ExAllocatePoolWithTag(NonPagedPool, bytes, tag);
}
inline void FreeSystemPool(void* p) {
    ExFreePool(p);
}
inline void NameObject(const void*, const char*) {}
// Whether the request a reader function kept pending is still with the driver. The kernel
// keeps no record the library could ask, so the library's own record decides: a request it
// holds as the current one is taken as in progress until the driver ends it and the record is
// cleared. (The driver keeps no request pending but the tracking request, which the library
// holds apart from the current one.)
inline bool RequestInProgress(PIRP) {
    return true;
}

namespace smclib {
// Pool tag of everything the library allocates ("SCLB" in memory).
constexpr ULONG kPoolTag = 0x424C4353;
// How long SmartcardReleaseRemoveLockAndWait waits for the other holders before it reports
// the breach and returns.
constexpr LONGLONG kReleaseAndWaitLimitMs = 60000;
}  // namespace smclib

}  // namespace emu

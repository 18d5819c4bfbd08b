// Scoped holds on the kernel's locks. Each guard carries the IRQL to return to, cannot be
// copied or moved, and releases exactly once when it goes out of scope.
#pragma once

#include "seam.h"

class [[nodiscard]] SpinLockGuard {
 public:
    explicit SpinLockGuard(KSPIN_LOCK& lock) : lock_(lock) { KeAcquireSpinLock(&lock_, &irql_); }
    ~SpinLockGuard() { KeReleaseSpinLock(&lock_, irql_); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
    KSPIN_LOCK& lock_;
    KIRQL irql_;
};

class [[nodiscard]] CancelSpinLockGuard {
 public:
    CancelSpinLockGuard() { IoAcquireCancelSpinLock(&irql_); }
    ~CancelSpinLockGuard() {
        if (held_) IoReleaseCancelSpinLock(irql_);
    }
    // Gives the lock back before the end of the scope.
    void Release() {
        if (held_) IoReleaseCancelSpinLock(irql_);
        held_ = false;
    }
    CancelSpinLockGuard(const CancelSpinLockGuard&) = delete;
    CancelSpinLockGuard& operator=(const CancelSpinLockGuard&) = delete;

 private:
    KIRQL irql_;
    bool held_ = true;
};

class [[nodiscard]] MutexGuard {
 public:
    explicit MutexGuard(KMUTEX& mutex) : mutex_(mutex) {
        (void)KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
    }
    ~MutexGuard() { KeReleaseMutex(&mutex_, FALSE); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

 private:
    KMUTEX& mutex_;
};

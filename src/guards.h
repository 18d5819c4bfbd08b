// Scoped holds on the kernel's locks. Each guard carries the IRQL to return to, cannot be
// copied or moved, and releases exactly once when it goes out of scope.
#pragma once

#include "seam.h"

class [[nodiscard]] BRISVEL_SCOPED_LOCK SpinLockGuard {
 public:
    _IRQL_requires_max_(DISPATCH_LEVEL)
        _IRQL_raises_(DISPATCH_LEVEL) explicit SpinLockGuard(KSPIN_LOCK& lock)
            _Acquires_lock_(lock) BRISVEL_LOCK_PRIMITIVE : lock_(lock) {
        KeAcquireSpinLock(&lock_, &irql_);
    }
    _IRQL_requires_(DISPATCH_LEVEL) BRISVEL_RELEASES_SCOPE BRISVEL_LOCK_PRIMITIVE ~SpinLockGuard() {
        KeReleaseSpinLock(&lock_, irql_);
    }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
    KSPIN_LOCK& lock_;
    KIRQL irql_;  // the IRQL to return to
};

class [[nodiscard]] CancelSpinLockGuard {
 public:
    _IRQL_requires_max_(DISPATCH_LEVEL) _IRQL_raises_(DISPATCH_LEVEL) CancelSpinLockGuard() {
        IoAcquireCancelSpinLock(&irql_);
    }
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
    KIRQL irql_;  // the IRQL to return to
    bool held_ = true;
};

class [[nodiscard]] BRISVEL_SCOPED_LOCK MutexGuard {
 public:
    _IRQL_requires_max_(APC_LEVEL) explicit MutexGuard(KMUTEX& mutex)
        _Acquires_lock_(mutex) BRISVEL_LOCK_PRIMITIVE : mutex_(mutex) {
        (void)KeWaitForSingleObject(&mutex_, Executive, KernelMode, FALSE, nullptr);
    }
    BRISVEL_RELEASES_SCOPE BRISVEL_LOCK_PRIMITIVE ~MutexGuard() { KeReleaseMutex(&mutex_, FALSE); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

 private:
    KMUTEX& mutex_;
};

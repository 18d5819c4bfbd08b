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

// Owners of what the driver allocates: each frees what it holds when it goes out of scope, so
// that every exit path of a routine frees by construction. An owner can be moved, never
// copied; Release hands the resource on (to a record, or to a routine that frees it later).
template <typename T, VOID (*Free)(T*)>
class [[nodiscard]] UniqueResource {
 public:
    UniqueResource() = default;
    explicit UniqueResource(T* resource) : resource_(resource) {}
    ~UniqueResource() { Reset(); }
    UniqueResource(UniqueResource&& other) : resource_(other.Release()) {}
    UniqueResource& operator=(UniqueResource&& other) {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;

    T* Get() const { return resource_; }
    T* operator->() const { return resource_; }
    explicit operator bool() const { return resource_ != nullptr; }
    [[nodiscard]] T* Release() {
        T* resource = resource_;
        resource_ = nullptr;
        return resource;
    }
    void Reset(T* resource = nullptr) {
        T* old = resource_;
        resource_ = resource;
        if (old != nullptr) Free(old);
    }

 private:
    T* resource_ = nullptr;
};

// Every block of the driver's own pool carries the driver's tag, and is freed under it.
inline VOID FreeDriverPool(PVOID Block) {
    ExFreePoolWithTag(Block, BRISVEL_POOL_TAG);
}
template <typename T>
VOID FreeDriverPoolOf(T* Block) {
    FreeDriverPool(Block);
}
template <typename T>
using UniquePool = UniqueResource<T, FreeDriverPoolOf<T>>;

// Bytes (sizeof(T) unless given) of non-paged pool under the driver's tag; empty on failure.
template <typename T>
_IRQL_requires_max_(DISPATCH_LEVEL) UniquePool<T> AllocateDriverPool(SIZE_T Bytes = sizeof(T)) {
    return UniquePool<T>(
        static_cast<T*>(ExAllocatePoolWithTag(BRISVEL_NONPAGED_POOL, Bytes, BRISVEL_POOL_TAG)));
}

// A request from IoAllocateIrp.
inline VOID FreeIrp(PIRP Irp) {
    IoFreeIrp(Irp);
}
using UniqueIrp = UniqueResource<IRP, FreeIrp>;

// A work item from IoAllocateWorkItem.
inline VOID FreeWorkItem(PIO_WORKITEM Item) {
    IoFreeWorkItem(Item);
}
using UniqueWorkItem = UniqueResource<struct _IO_WORKITEM, FreeWorkItem>;

// The one header through which the driver sees its platform: the Windows kernel, the USB driver
// interface and the smart-card driver library. On the host it brings in the project's
// emulation of those interfaces; in the Windows kernel build, the mingw-w64 DDK headers. Nothing
// else in the driver knows which side it is built for.
#pragma once

#if defined(_WIN32)
// Windows kernel image (mingw-w64 DDK headers).
//
// mingw-w64 header faults worked around here:
// - <ddk/wdm.h> defines InterlockedBitTestAndSet and InterlockedBitTestAndReset as static
//   inline routines after <intrin.h> has already defined them with external linkage, which
//   C++ rejects as a redefinition. Marking the intrinsic versions as present keeps only the
//   wdm.h ones.
// - <intrin.h> defines __faststorefence with an SSE builtin, which does not exist when the
//   kernel is built without floating-point and vector registers. The driver never uses it, so
//   the definition is skipped.
// - <ddk/usbdlib.h> declares the USBD routines without C linkage, so C++ callers would import
//   mangled names that usbd.sys does not export. It is read inside extern "C".
// - <ddk/wdm.h> renames RtlIsNtDdiVersionAvailable to a static-library version that mingw-w64
//   does not ship, so every call fails to link. The rename is undone below and the routine
//   declared as the kernel exports it.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#define __INTRINSIC_DEFINED___faststorefence
#include <ddk/wdm.h>
#include <usb.h>
#include <usbdi.h>
#include <usbioctl.h>
extern "C" {
#include <ddk/usbdlib.h>
}

#undef RtlIsNtDdiVersionAvailable
extern "C" NTKERNELAPI BOOLEAN NTAPI RtlIsNtDdiVersionAvailable(ULONG Version);

// GUIDs that the headers below declare with DEFINE_GUID are defined, as one shared (selectany)
// object, in every translation unit that uses them, as on the host.
#include <initguid.h>

// The USB request layouts that the driver fills and sizes itself, as the 64-bit USB driver
// stack reads them. The host emulation asserts the same sizes.
static_assert(sizeof(struct _URB_HEADER) == 24, "URB header layout");
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "pipe information layout");
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48, "interface information layout");
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136, "descriptor request");
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 88, "select-configuration request");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40, "pipe request");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128, "transfer request");
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "device descriptor is 18 bytes");
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "configuration descriptor is 9 bytes");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "interface descriptor is 9 bytes");
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "endpoint descriptor is 7 bytes");
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003, "submit-URB control code");
#else
// Host emulation.
#include "emu/ntkernel.h"
#include "emu/usb.h"
#endif

#include "smclib.h"

// ---------------------------------------------------------------------------------------------
// Annotations. The driver carries the SAL and IRQL annotations that the Windows analysis tools
// read; neither compiler here checks them, so each one the headers lack is defined empty. New
// code uses these and no others without adding them here.
// ---------------------------------------------------------------------------------------------
#define BRISVEL_EMPTY_ANNOTATION(...)
#ifndef _In_
#define _In_
#endif
#ifndef _In_opt_
#define _In_opt_
#endif
#ifndef _Out_
#define _Out_
#endif
#ifndef _Out_opt_
#define _Out_opt_
#endif
#ifndef _Inout_
#define _Inout_
#endif
#ifndef _Inout_opt_
#define _Inout_opt_
#endif
#ifndef _In_reads_bytes_
#define _In_reads_bytes_(size) BRISVEL_EMPTY_ANNOTATION(size)
#endif
#ifndef _In_reads_bytes_opt_
#define _In_reads_bytes_opt_(size) BRISVEL_EMPTY_ANNOTATION(size)
#endif
#ifndef _Out_writes_bytes_
#define _Out_writes_bytes_(size) BRISVEL_EMPTY_ANNOTATION(size)
#endif
#ifndef _Out_writes_bytes_opt_
#define _Out_writes_bytes_opt_(size) BRISVEL_EMPTY_ANNOTATION(size)
#endif
#ifndef _Out_writes_bytes_to_
#define _Out_writes_bytes_to_(size, count) BRISVEL_EMPTY_ANNOTATION(size, count)
#endif
#ifndef _Out_writes_bytes_to_opt_
#define _Out_writes_bytes_to_opt_(size, count) BRISVEL_EMPTY_ANNOTATION(size, count)
#endif
#ifndef _Inout_updates_bytes_
#define _Inout_updates_bytes_(size) BRISVEL_EMPTY_ANNOTATION(size)
#endif
#ifndef _Use_decl_annotations_
#define _Use_decl_annotations_
#endif
#ifndef _Must_inspect_result_
#define _Must_inspect_result_
#endif
#ifndef _IRQL_requires_max_
#define _IRQL_requires_max_(irql) BRISVEL_EMPTY_ANNOTATION(irql)
#endif
#ifndef _IRQL_requires_
#define _IRQL_requires_(irql) BRISVEL_EMPTY_ANNOTATION(irql)
#endif
#ifndef _IRQL_requires_same_
#define _IRQL_requires_same_
#endif
#ifndef _IRQL_saves_
#define _IRQL_saves_
#endif
#ifndef _IRQL_restores_
#define _IRQL_restores_
#endif
#ifndef _IRQL_raises_
#define _IRQL_raises_(irql) BRISVEL_EMPTY_ANNOTATION(irql)
#endif
#ifndef _IRQL_saves_global_
#define _IRQL_saves_global_(kind, param) BRISVEL_EMPTY_ANNOTATION(kind, param)
#endif
#ifndef _IRQL_restores_global_
#define _IRQL_restores_global_(kind, param) BRISVEL_EMPTY_ANNOTATION(kind, param)
#endif
// The lock annotations. In a clang build of the host emulation they are clang's thread-safety
// attributes, and the emulated spin lock and mutex are capabilities, so that -Wthread-safety
// checks every guarded field and every routine that requires, takes or gives back a lock.
#if defined(__clang__) && !defined(_WIN32)
#define BRISVEL_LOCK_ANNOTATION(...) __attribute__((__VA_ARGS__))
#undef _Requires_lock_held_
#undef _Requires_lock_not_held_
#undef _Acquires_lock_
#undef _Releases_lock_
#undef _Guarded_by_
#define _Requires_lock_held_(lock) BRISVEL_LOCK_ANNOTATION(requires_capability(lock))
#define _Requires_lock_not_held_(lock) BRISVEL_LOCK_ANNOTATION(locks_excluded(lock))
#define _Acquires_lock_(lock) BRISVEL_LOCK_ANNOTATION(acquire_capability(lock))
#define _Releases_lock_(lock) BRISVEL_LOCK_ANNOTATION(release_capability(lock))
#define _Guarded_by_(lock) BRISVEL_LOCK_ANNOTATION(guarded_by(lock))
#else
#define BRISVEL_LOCK_ANNOTATION(...)
#endif
#ifndef _Requires_lock_held_
#define _Requires_lock_held_(lock) BRISVEL_EMPTY_ANNOTATION(lock)
#endif
#ifndef _Requires_lock_not_held_
#define _Requires_lock_not_held_(lock) BRISVEL_EMPTY_ANNOTATION(lock)
#endif
#ifndef _Acquires_lock_
#define _Acquires_lock_(lock) BRISVEL_EMPTY_ANNOTATION(lock)
#endif
#ifndef _Releases_lock_
#define _Releases_lock_(lock) BRISVEL_EMPTY_ANNOTATION(lock)
#endif
#ifndef _Guarded_by_
#define _Guarded_by_(lock) BRISVEL_EMPTY_ANNOTATION(lock)
#endif
// A type that stands for a lock (a capability); a guard that holds one for its scope; the
// guard's release; and a lock primitive's own body, which the analysis cannot see into.
#define BRISVEL_LOCK_TYPE(name) BRISVEL_LOCK_ANNOTATION(capability(name))
#define BRISVEL_SCOPED_LOCK BRISVEL_LOCK_ANNOTATION(scoped_lockable)
#define BRISVEL_RELEASES_SCOPE BRISVEL_LOCK_ANNOTATION(release_capability())
#define BRISVEL_LOCK_PRIMITIVE BRISVEL_LOCK_ANNOTATION(no_thread_safety_analysis)
#ifndef _Interlocked_
#define _Interlocked_
#endif
#ifndef _Dispatch_type_
#define _Dispatch_type_(kind) BRISVEL_EMPTY_ANNOTATION(kind)
#endif
#ifndef _Function_class_
#define _Function_class_(name) BRISVEL_EMPTY_ANNOTATION(name)
#endif

// ---------------------------------------------------------------------------------------------
// Assertions. BRISVEL_ASSERT states an invariant: NT_ASSERT in the Windows build (a breakpoint
// in a checked run), a verifier breach naming the expression in the host build, so a test
// that breaks an invariant fails at once. BRISVEL_ASSERT_PASSIVE guards routines that wait.
// ---------------------------------------------------------------------------------------------
#if defined(_WIN32)
#define BRISVEL_ASSERT(expression) NT_ASSERT(expression)
#else
#define BRISVEL_ASSERT(expression) \
    ((expression) ? (void)0 : EmuAssertionFailure(#expression, __FILE__, __LINE__))
#endif
#define BRISVEL_ASSERT_PASSIVE() BRISVEL_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL)
#define BRISVEL_ASSERT_MAX_DISPATCH() BRISVEL_ASSERT(KeGetCurrentIrql() <= DISPATCH_LEVEL)

// Status-returning routines of the driver: the result must be looked at.
#if defined(_WIN32) && defined(_Must_inspect_result_)
#define BRISVEL_NODISCARD _Must_inspect_result_ [[nodiscard]]
#else
#define BRISVEL_NODISCARD [[nodiscard]]
#endif

// The driver's one pool tag, "QRM".
#define BRISVEL_POOL_TAG 0x51524DUL

// ---------------------------------------------------------------------------------------------
// Atomics. Values that a completion routine on one processor and a waiting command on another
// share without a lock are read with acquire and written with release semantics through these
// helpers, so that no access is torn and none is reordered across the hand-over. The Windows
// build has no ReadUCharAcquire family in the mingw-w64 headers, so it uses the documented
// forms they do have: for bytes, a volatile access kept in place by _ReadWriteBarrier (x64
// orders plain loads as acquires and plain stores as releases, so only the compiler must be
// stopped from moving accesses across it); for 32-bit values, the Interlocked routines. The host
// build uses the compiler's atomic builtins. Driver code uses these and no compiler builtin of its
// own.
// ---------------------------------------------------------------------------------------------
#if defined(_WIN32)
inline UCHAR BrisvelReadUCharAcquire(const UCHAR* Source) {
    const UCHAR value = *static_cast<const volatile UCHAR*>(Source);
    _ReadWriteBarrier();
    return value;
}
inline void BrisvelWriteUCharRelease(UCHAR* Destination, UCHAR Value) {
    _ReadWriteBarrier();
    *static_cast<volatile UCHAR*>(Destination) = Value;
}
inline LONG BrisvelReadLongAcquire(LONG* Source) {
    return InterlockedCompareExchange(Source, 0, 0);
}
inline void BrisvelWriteLongRelease(LONG* Destination, LONG Value) {
    (void)InterlockedExchange(Destination, Value);
}
#else
inline UCHAR BrisvelReadUCharAcquire(const UCHAR* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
inline void BrisvelWriteUCharRelease(UCHAR* Destination, UCHAR Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
inline LONG BrisvelReadLongAcquire(LONG* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
inline void BrisvelWriteLongRelease(LONG* Destination, LONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
#endif

// ---------------------------------------------------------------------------------------------
// Pool. Drivers compatible with memory integrity allocate non-executable non-paged pool. The
// documented opt-in (ExInitializeDriverRuntime with DrvRtPoolNxOptIn, called first thing in
// DriverEntry) makes NonPagedPoolNx the default where the system offers it, from Windows 8 on,
// and leaves plain NonPagedPool on older systems, which would refuse the Nx type. Neither the
// mingw-w64 headers nor the emulation's carry that inline opt-in, so the seam spells it:
// BrisvelInitializeDriverRuntime() is the opt-in and BRISVEL_NONPAGED_POOL the pool type every
// allocation of the driver passes. Before the opt-in has run, the type is plain NonPagedPool.
// ---------------------------------------------------------------------------------------------
inline POOL_TYPE BrisvelNonPagedPoolType = NonPagedPool;
inline void BrisvelInitializeDriverRuntime() {
    BrisvelNonPagedPoolType =
        RtlIsNtDdiVersionAvailable(NTDDI_WIN8) ? NonPagedPoolNx : NonPagedPool;
}
#define BRISVEL_NONPAGED_POOL BrisvelNonPagedPoolType

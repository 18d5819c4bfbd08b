// Pieces shared by the files of the reader link and by nothing else.
#pragma once

#include "../guards.h"
#include "link.h"

// The link's own view of its state: only the files of src/link include this header.
struct LINK_STATE_ACCESS {
    using FIELDS = LINK_STATE::FIELDS;
    static FIELDS& Of(READER_EXTENSION* Reader) { return Reader->Link.Fields; }
};
using LINK_FIELDS = LINK_STATE_ACCESS::FIELDS;

inline LINK_FIELDS& LinkStateOf(PSMARTCARD_EXTENSION SmartcardExtension) {
    return LINK_STATE_ACCESS::Of(SmartcardExtension->ReaderExtension);
}

inline KSPIN_LOCK& LinkLock(PSMARTCARD_EXTENSION SmartcardExtension) {
    return SmartcardExtension->OsData->SpinLock;
}

// Holds OsData->SpinLock for its scope, as the guard of the link's state Link (which is
// LinkStateOf(SmartcardExtension)) and as the card-state lock.
class [[nodiscard]] BRISVEL_SCOPED_LOCK LinkLockGuard {
 public:
    _IRQL_requires_max_(DISPATCH_LEVEL)
        LinkLockGuard(LINK_FIELDS& Link, PSMARTCARD_EXTENSION SmartcardExtension)
            _Acquires_lock_(Link.Lock)
                _Acquires_lock_(LinkLock(SmartcardExtension)) BRISVEL_LOCK_PRIMITIVE
        : hold_(LinkLock(SmartcardExtension)) {
        UNREFERENCED_PARAMETER(Link);
        BRISVEL_ASSERT(&Link == &LinkStateOf(SmartcardExtension));
    }
    BRISVEL_RELEASES_SCOPE BRISVEL_LOCK_PRIMITIVE ~LinkLockGuard() {}
    LinkLockGuard(const LinkLockGuard&) = delete;
    LinkLockGuard& operator=(const LinkLockGuard&) = delete;

 private:
    SpinLockGuard hold_;
};

// Moves the hand-over of the IN pipe by one event of the table in event_read.cpp, and records
// the change in ReadHistory. An event the table does not allow in the current state is a
// broken invariant: asserted, and the state is left as it was.
VOID MoveReadLocked(_Inout_ LINK_FIELDS& Link, _In_ LINK_READ_EVENT Event)
    _Requires_lock_held_(Link.Lock);

// Every transfer moves the pipe's packet size, which USB configuration accepts only up to 8
// bytes; the length is bounded by the packet buffers here as well, so that no pipe can make a
// transfer overrun them.
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG LinkTransferLength(_In_ ULONG pipePacketSize);

// A relative kernel time-out of TimeoutMs milliseconds; TimeoutMs 0 means no limit (null).
inline PLARGE_INTEGER RelativeTimeoutMs(LARGE_INTEGER& storage, LONG TimeoutMs) {
    if (TimeoutMs == 0) return nullptr;
    storage.QuadPart = -static_cast<LONGLONG>(TimeoutMs) * static_cast<LONGLONG>(TICKS_PER_MS);
    return &storage;
}

// The head of every transfer record the link sends down (the packet transfers and the standing
// read): the URB and the request that carry it, and the number of holders. The completion holds
// one reference, and so does every party that may still touch the request after the completion
// has run (a waiter that may cancel it, a canceller); the last one to let go frees the URB, the
// request and the record, all three at once.
struct TRANSFER_RECORD {
    PURB Urb;
    PIRP Irp;
    LONG References;
};

// WritePacket and WriteAndAwaitEvent as the command exchange uses them: a write that the lower
// driver accepted and then completed with an error did not reach the reader, and returns that
// error (no wait for the standing read follows). The public routines keep reporting such a
// write as completed (STATUS_SUCCESS), as their callers expect.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    WritePacketChecked(_In_ PSMARTCARD_EXTENSION SmartcardExtension,
                       _In_reads_bytes_(PACKET_SIZE) const UCHAR* Packet, _In_ LONG TimeoutMs);
// With RemovalsAtStart, a card removal the standing read counted after the command began and
// before the wait was set up (so no waiter was there to be told) ends it at once: nothing is
// written and STATUS_NO_MEDIA returned, since the reader has already abandoned the command.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    WriteAndAwaitEventChecked(_In_ PSMARTCARD_EXTENSION SmartcardExtension,
                              _In_reads_bytes_(PACKET_SIZE) const UCHAR* Packet,
                              _In_ LONG TimeoutMs, _In_opt_ const ULONG* RemovalsAtStart = nullptr);

// Allocates a record of RecordSize bytes (at least a TRANSFER_RECORD, zero-filled) with its
// URB and a request of StackSize locations, holding References references. On a failure
// whatever was allocated is freed again and null is returned.
_IRQL_requires_max_(DISPATCH_LEVEL) TRANSFER_RECORD* AllocateTransfer(_In_ SIZE_T RecordSize,
                                                                      _In_ CCHAR StackSize,
                                                                      _In_ LONG References);
// Gives up one reference; the last one frees the URB, the request and the record.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID ReleaseTransfer(_In_ TRANSFER_RECORD* Record);
// Takes one more reference for a party that must keep the request alive.
inline VOID HoldTransfer(TRANSFER_RECORD* Record) {
    (void)InterlockedIncrement(&Record->References);
}

// Fills the record's URB for one packet on the pipe and its request's next stack location, and
// sets the completion routine for success, error and cancellation.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    PrepareTransfer(_In_ TRANSFER_RECORD* Record, _In_ USBD_PIPE_HANDLE Pipe, _In_ PVOID Buffer,
                    _In_ ULONG Length, _In_ ULONG TransferFlags,
                    _In_ PIO_COMPLETION_ROUTINE Routine);

// Whether the request the library is serving (OsData->CurrentIrp, set while a reader function
// runs) was cancelled (IoCancelIrp sets Cancel whether or not the request has a cancel
// routine) or its handle was cleaned up. False outside a reader function.
inline bool LinkRequestCancelled(PSMARTCARD_EXTENSION SmartcardExtension) {
    PIRP irp = SmartcardExtension->OsData->CurrentIrp;
    return irp != nullptr && (BrisvelReadUCharAcquire(&irp->Cancel) != FALSE ||
                              HandleCleanedUp(DeviceExtensionOf(SmartcardExtension), irp));
}

// How often a wait for the reader looks at its request's cancellation.
constexpr LONG CANCEL_POLL_MS = 50;

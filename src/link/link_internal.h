// Pieces shared by the files of the reader link and by nothing else.
#pragma once

#include "link.h"

// 100-ns units of a kernel time-out per millisecond.
constexpr ULONGLONG TICKS_PER_MS = 10000;

// Every transfer moves the pipe's packet size, which USB configuration accepts only up to 8
// bytes; the length is bounded by the packet buffers here as well, so that no pipe can make a
// transfer overrun them.
ULONG LinkTransferLength(ULONG pipePacketSize);

// A relative kernel time-out of TimeoutMs milliseconds; TimeoutMs 0 means no limit (null).
inline PLARGE_INTEGER RelativeTimeoutMs(LARGE_INTEGER& storage, LONG TimeoutMs) {
    if (TimeoutMs == 0) return nullptr;
    storage.QuadPart = -static_cast<LONGLONG>(TimeoutMs) * static_cast<LONGLONG>(TICKS_PER_MS);
    return &storage;
}

// The three allocations of one packet transfer, in this order: the URB, the request (with
// StackSize locations), the zero-filled record of ContextSize bytes. On a failure whatever was
// allocated is freed again and null is returned.
PVOID AllocateTransfer(SIZE_T ContextSize, CCHAR StackSize, PURB* Urb, PIRP* Irp);

// Fills the URB for one packet on the pipe and the request's next stack location, and sets the
// completion routine for success, error and cancellation.
VOID PrepareTransfer(PIRP Irp, PURB Urb, USBD_PIPE_HANDLE Pipe, PVOID Buffer, ULONG Length,
                     ULONG TransferFlags, PIO_COMPLETION_ROUTINE Routine, PVOID Context);

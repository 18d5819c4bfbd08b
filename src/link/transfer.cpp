// Single-packet transfers on the OUT and IN pipes.
//
// A transfer may outlive the wait for it (its limit passed), so nothing the caller owns is
// handed to the lower driver: the packet travels in the transfer's own record. The record and
// the request are shared by the waiter and the completion and freed by whichever lets go of
// them last; the completion marks the record complete before it signals the direction's done
// event, so a waiter that is woken by a late completion of an earlier transfer sees that its
// own is not yet complete and waits on for the rest of its limit.
//
// A write whose limit passed stays queued, so the reader still receives the packets in the
// order they were written. A read whose limit passed is cancelled and waited for: left
// queued, it would take the reader's next packet away from whoever reads after it.
#include "../guards.h"
#include "link.h"
#include "link_internal.h"

namespace {

struct TransferContext {
    PURB Urb;
    PKEVENT DoneEvent;
    PIRP Irp;         // freed with the record, so the waiter can still cancel it
    LONG References;  // the waiter's and the completion's
    LONG Completed;   // set by the completion before it signals DoneEvent
    NTSTATUS Status;  // the transfer's own status
    ULONG Transferred;
    UCHAR Packet[PACKET_SIZE];
};

void ReleaseContext(TransferContext* context) {
    if (InterlockedDecrement(&context->References) == 0) {
        IoFreeIrp(context->Irp);
        ExFreePool(context);
    }
}

LONGLONG RelativeTimeout(ULONGLONG deadline) {
    ULONGLONG now = KeQueryInterruptTime();
    return now >= deadline ? 0 : -static_cast<LONGLONG>(deadline - now);
}

// Waits until the transfer's own completion, or until TimeoutMs (0: no limit) has passed.
NTSTATUS AwaitTransfer(TransferContext* context, LONG TimeoutMs) {
    const ULONGLONG deadline =
        KeQueryInterruptTime() + static_cast<ULONGLONG>(TimeoutMs) * TICKS_PER_MS;
    for (;;) {
        if (__atomic_load_n(&context->Completed, __ATOMIC_ACQUIRE)) return STATUS_SUCCESS;
        LARGE_INTEGER timeout;
        PLARGE_INTEGER limit = nullptr;
        if (TimeoutMs != 0) {
            timeout.QuadPart = RelativeTimeout(deadline);
            if (timeout.QuadPart == 0) return STATUS_TIMEOUT;
            limit = &timeout;
        }
        NTSTATUS status =
            KeWaitForSingleObject(context->DoneEvent, Executive, KernelMode, FALSE, limit);
        if (status == STATUS_TIMEOUT) {
            return __atomic_load_n(&context->Completed, __ATOMIC_ACQUIRE) ? STATUS_SUCCESS
                                                                          : STATUS_TIMEOUT;
        }
    }
}

enum class Direction { Out, In };

// Builds and sends one transfer and waits for it. For a read, the received bytes are copied
// into Packet only when the transfer completed successfully within the limit.
NTSTATUS Transfer(PSMARTCARD_EXTENSION SmartcardExtension, Direction direction, UCHAR* Packet,
                  LONG TimeoutMs) {
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    PDEVICE_EXTENSION devExt = reader->DevExt;
    const bool out = direction == Direction::Out;
    PUSBD_PIPE_INFORMATION pipe = out ? devExt->OutPipe : devExt->InPipe;
    const ULONG length = LinkTransferLength(out ? reader->OutPacketSize : reader->InPacketSize);

    PURB urb;
    PIRP irp;
    auto* context = static_cast<TransferContext*>(
        AllocateTransfer(sizeof(TransferContext),
                         static_cast<CCHAR>(reader->LowerDevice->StackSize + 1), &urb, &irp));
    if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    context->Urb = urb;
    context->Irp = irp;
    context->DoneEvent = out ? &devExt->WriteDoneEvent : &devExt->ReadDoneEvent;
    context->References = 2;
    if (out) RtlCopyMemory(context->Packet, Packet, length);
    PrepareTransfer(irp, urb, pipe->PipeHandle, context->Packet, length, 0, TransferComplete,
                    context);

    NTSTATUS status = IofCallDriver(devExt->LowerDevice, irp);
    if (NT_SUCCESS(status)) {
        status = AwaitTransfer(context, TimeoutMs);
        if (status == STATUS_TIMEOUT && !out) {
            (void)IoCancelIrp(irp);
            (void)AwaitTransfer(context, TIMEOUT_NONE);
            // A packet that arrived while the cancel was on its way is delivered, not lost.
            if (NT_SUCCESS(context->Status)) status = STATUS_SUCCESS;
        }
        if (status == STATUS_SUCCESS && !out && NT_SUCCESS(context->Status)) {
            RtlCopyMemory(Packet, context->Packet, context->Transferred);
        }
    }
    ReleaseContext(context);
    return status;
}

}  // namespace

PVOID AllocateTransfer(SIZE_T ContextSize, CCHAR StackSize, PURB* Urb, PIRP* Irp) {
    *Urb = static_cast<PURB>(ExAllocatePoolWithTag(
        NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), BRISVEL_POOL_TAG));
    if (*Urb == nullptr) return nullptr;
    *Irp = IoAllocateIrp(StackSize, FALSE);
    if (*Irp == nullptr) {
        ExFreePool(*Urb);
        return nullptr;
    }
    PVOID context = ExAllocatePoolWithTag(NonPagedPool, ContextSize, BRISVEL_POOL_TAG);
    if (context == nullptr) {
        IoFreeIrp(*Irp);
        ExFreePool(*Urb);
        return nullptr;
    }
    RtlZeroMemory(context, ContextSize);
    return context;
}

VOID PrepareTransfer(PIRP Irp, PURB Urb, USBD_PIPE_HANDLE Pipe, PVOID Buffer, ULONG Length,
                     ULONG TransferFlags, PIO_COMPLETION_ROUTINE Routine, PVOID Context) {
    RtlZeroMemory(Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbBuildInterruptOrBulkTransferRequest(Urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           Pipe, Buffer, nullptr, Length, TransferFlags, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(Irp, Routine, Context, TRUE, TRUE, TRUE);
}

ULONG LinkTransferLength(ULONG pipePacketSize) {
    return pipePacketSize < PACKET_SIZE ? pipePacketSize : PACKET_SIZE;
}

NTSTATUS WritePacket(PSMARTCARD_EXTENSION SmartcardExtension, const UCHAR* Packet, LONG TimeoutMs) {
    // The mutex is held across the wait: writes reach the reader strictly one after the other,
    // and a write whose limit passed gives it up while its transfer is still outstanding.
    MutexGuard writer(DeviceExtensionOf(SmartcardExtension)->WriteMutex);
    return Transfer(SmartcardExtension, Direction::Out, const_cast<UCHAR*>(Packet), TimeoutMs);
}

NTSTATUS ReadPacket(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR* Packet, LONG TimeoutMs) {
    return Transfer(SmartcardExtension, Direction::In, Packet, TimeoutMs);
}

NTSTATUS TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* context = static_cast<TransferContext*>(Context);
    context->Status = Irp->IoStatus.Status;
    if (NT_SUCCESS(Irp->IoStatus.Status)) {
        context->Transferred =
            LinkTransferLength(context->Urb->UrbBulkOrInterruptTransfer.TransferBufferLength);
    }
    PKEVENT done = context->DoneEvent;
    ExFreePool(context->Urb);
    __atomic_store_n(&context->Completed, 1, __ATOMIC_RELEASE);
    KeSetEvent(done, IO_NO_INCREMENT, FALSE);
    ReleaseContext(context);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

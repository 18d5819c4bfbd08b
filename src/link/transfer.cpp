// Single-packet transfers on the OUT and IN pipes.
//
// A transfer may outlive the wait for it (its limit passed), so nothing the caller owns is
// handed to the lower driver: the packet travels in the transfer's own record. The record and
// the request are shared by the waiter and the completion and freed by whichever lets go of
// them last. Each record carries its own done event, so a waiter is woken only by the
// completion of its own transfer, however many transfers of the direction are under way and
// whichever of them completes late.
//
// A write whose limit passed stays queued, so the reader still receives the packets in the
// order they were written. A read whose limit passed is cancelled and waited for: left
// queued, it would take the reader's next packet away from whoever reads after it.
#include "../guards.h"
#include "link.h"
#include "link_internal.h"

namespace {

struct TRANSFER_CONTEXT {
    TRANSFER_RECORD Record;  // the waiter's reference and the completion's
    KEVENT Done;             // notification: signalled by this transfer's completion
    NTSTATUS Status;         // the transfer's own status, valid once Done is signalled
    ULONG Transferred;
    UCHAR Packet[PACKET_SIZE];
};

// Waits until the transfer's own completion, or until TimeoutMs (0: no limit) has passed.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    AwaitTransfer(TRANSFER_CONTEXT* context, LONG TimeoutMs) {
    LARGE_INTEGER storage;
    return KeWaitForSingleObject(&context->Done, Executive, KernelMode, FALSE,
                                 RelativeTimeoutMs(storage, TimeoutMs));
}

enum class Direction { Out, In };
// Whether a transfer that completed with an error within the limit reports that error, or, as
// the public routines do, success.
enum class TransferError { Hidden, Reported };

// Builds and sends one transfer and waits for it. For a read, the received bytes are copied
// into Packet only when the transfer completed successfully within the limit.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    Transfer(PSMARTCARD_EXTENSION SmartcardExtension, Direction direction, UCHAR* Packet,
             LONG TimeoutMs, TransferError errors = TransferError::Hidden) {
    BRISVEL_ASSERT_PASSIVE();
    READER_EXTENSION* reader = SmartcardExtension->ReaderExtension;
    PDEVICE_EXTENSION devExt = reader->DevExt;
    const bool out = direction == Direction::Out;
    PUSBD_PIPE_INFORMATION pipe = out ? devExt->OutPipe : devExt->InPipe;
    const ULONG length = LinkTransferLength(out ? reader->OutPacketSize : reader->InPacketSize);

    auto* context = reinterpret_cast<TRANSFER_CONTEXT*>(AllocateTransfer(
        sizeof(TRANSFER_CONTEXT), static_cast<CCHAR>(reader->LowerDevice->StackSize + 1), 2));
    if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeEvent(&context->Done, NotificationEvent, FALSE);
    if (out) RtlCopyMemory(context->Packet, Packet, length);
    // The URB states its direction: the USB stack reads the flag, not the pipe, to learn it.
    PrepareTransfer(&context->Record, pipe->PipeHandle, context->Packet, length,
                    out ? 0 : USBD_TRANSFER_DIRECTION_IN, TransferComplete);

    NTSTATUS status = IofCallDriver(devExt->LowerDevice, context->Record.Irp);
    if (NT_SUCCESS(status)) {
        status = AwaitTransfer(context, TimeoutMs);
        if (status == STATUS_TIMEOUT && !out) {
            (void)IoCancelIrp(context->Record.Irp);
            (void)AwaitTransfer(context, TIMEOUT_NONE);
            // A packet that arrived while the cancel was on its way is delivered, not lost.
            if (NT_SUCCESS(context->Status)) status = STATUS_SUCCESS;
        }
        if (status == STATUS_SUCCESS && !out && NT_SUCCESS(context->Status)) {
            RtlCopyMemory(Packet, context->Packet, context->Transferred);
        }
        if (status == STATUS_SUCCESS && errors == TransferError::Reported &&
            !NT_SUCCESS(context->Status)) {
            status = context->Status;
        }
    }
    ReleaseTransfer(&context->Record);
    return status;
}

}  // namespace

_Use_decl_annotations_ TRANSFER_RECORD* AllocateTransfer(SIZE_T RecordSize, CCHAR StackSize,
                                                         LONG References) {
    BRISVEL_ASSERT(RecordSize >= sizeof(TRANSFER_RECORD));
    UniquePool<URB> urb = AllocateDriverPool<URB>(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    if (!urb) return nullptr;
    UniqueIrp irp(IoAllocateIrp(StackSize, FALSE));
    if (!irp) return nullptr;
    UniquePool<TRANSFER_RECORD> record = AllocateDriverPool<TRANSFER_RECORD>(RecordSize);
    if (!record) return nullptr;
    RtlZeroMemory(record.Get(), RecordSize);
    record->Urb = urb.Release();
    record->Irp = irp.Release();
    record->References = References;
    return record.Release();
}

_Use_decl_annotations_ VOID ReleaseTransfer(TRANSFER_RECORD* Record) {
    const LONG left = InterlockedDecrement(&Record->References);
    BRISVEL_ASSERT(left >= 0);
    if (left != 0) return;
    FreeDriverPool(Record->Urb);
    IoFreeIrp(Record->Irp);
    FreeDriverPool(Record);
}

_Use_decl_annotations_ VOID PrepareTransfer(TRANSFER_RECORD* Record, USBD_PIPE_HANDLE Pipe,
                                            PVOID Buffer, ULONG Length, ULONG TransferFlags,
                                            PIO_COMPLETION_ROUTINE Routine) {
    PURB urb = Record->Urb;
    RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           Pipe, Buffer, nullptr, Length, TransferFlags, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Record->Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(Record->Irp, Routine, Record, TRUE, TRUE, TRUE);
}

_Use_decl_annotations_ ULONG LinkTransferLength(ULONG pipePacketSize) {
    return pipePacketSize < PACKET_SIZE ? pipePacketSize : PACKET_SIZE;
}

_Use_decl_annotations_ NTSTATUS WritePacket(PSMARTCARD_EXTENSION SmartcardExtension,
                                            const UCHAR* Packet, LONG TimeoutMs) {
    // The mutex is held across the wait: writes reach the reader strictly one after the other,
    // and a write whose limit passed gives it up while its transfer is still outstanding.
    MutexGuard writer(DeviceExtensionOf(SmartcardExtension)->WriteMutex);
    return Transfer(SmartcardExtension, Direction::Out, const_cast<UCHAR*>(Packet), TimeoutMs);
}

_Use_decl_annotations_ NTSTATUS WritePacketChecked(PSMARTCARD_EXTENSION SmartcardExtension,
                                                   const UCHAR* Packet, LONG TimeoutMs) {
    MutexGuard writer(DeviceExtensionOf(SmartcardExtension)->WriteMutex);
    return Transfer(SmartcardExtension, Direction::Out, const_cast<UCHAR*>(Packet), TimeoutMs,
                    TransferError::Reported);
}

_Use_decl_annotations_ NTSTATUS ReadPacket(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR* Packet,
                                           LONG TimeoutMs) {
    return Transfer(SmartcardExtension, Direction::In, Packet, TimeoutMs);
}

_Use_decl_annotations_ NTSTATUS TransferComplete(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                 PVOID Context) {
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* context = static_cast<TRANSFER_CONTEXT*>(Context);
    BRISVEL_ASSERT(context->Record.Irp == Irp);
    context->Status = Irp->IoStatus.Status;
    if (NT_SUCCESS(Irp->IoStatus.Status)) {
        context->Transferred = LinkTransferLength(
            context->Record.Urb->UrbBulkOrInterruptTransfer.TransferBufferLength);
    }
    // The waiter reads Status and Transferred only after Done is signalled; the event's
    // signalling orders the writes above before its wake-up.
    KeSetEvent(&context->Done, IO_NO_INCREMENT, FALSE);
    ReleaseTransfer(&context->Record);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

_Use_decl_annotations_ NTSTATUS QueryCardStatus(PSMARTCARD_EXTENSION SmartcardExtension,
                                                LONG TimeoutMs, BOOLEAN* Present) {
    BRISVEL_ASSERT_PASSIVE();
    *Present = FALSE;
    const UCHAR query[PACKET_SIZE] = {PKT_CONTROL, CTL_GET_STATUS, 0, 0, 0, 0, 0, 0};
    const NTSTATUS written = WritePacket(SmartcardExtension, query, TimeoutMs);
    if (written == STATUS_TIMEOUT) return STATUS_IO_TIMEOUT;
    if (written != STATUS_SUCCESS) return written;
    // The transfer receives into a buffer of its own and copies into this one only when it
    // completed within its limit; a read that brings nothing leaves kind 0, which is no answer.
    UCHAR reply[PACKET_SIZE] = {};
    if (ReadPacket(SmartcardExtension, reply, TimeoutMs) != STATUS_SUCCESS) {
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    if (reply[0] != PKT_EVENT || reply[1] != EVT_CARD_STATUS) return STATUS_DEVICE_PROTOCOL_ERROR;
    if (reply[2] != EVT_CARD_STATUS_PRESENT && reply[2] != 0) return STATUS_DEVICE_PROTOCOL_ERROR;
    *Present = reply[2] == EVT_CARD_STATUS_PRESENT ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

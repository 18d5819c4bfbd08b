// SmartcardRawRequest and SmartcardRawReply: the transmit request into the library's request
// buffer, and the reply the driver left in the reply buffer back to the caller.
#include "library.hpp"

extern "C" NTSTATUS SmartcardRawRequest(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (SmartcardExtension == nullptr) return STATUS_INVALID_PARAMETER;
    SMARTCARD_REQUEST& request = SmartcardExtension->SmartcardRequest;
    const ULONG length = SmartcardExtension->IoRequest.RequestBufferLength;
    const PUCHAR source = SmartcardExtension->IoRequest.RequestBuffer;
    if (request.Buffer == nullptr) return STATUS_INVALID_DEVICE_STATE;
    if (length < sizeof(SCARD_IO_REQUEST) || source == nullptr) return STATUS_BUFFER_TOO_SMALL;
    if (length > request.BufferSize) return STATUS_BUFFER_OVERFLOW;
    // The request is taken whole, header included, from the start of the buffer: a length
    // left behind by an earlier request never shifts it.
    RtlCopyMemory(request.Buffer, source, length);
    request.BufferLength = length;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS SmartcardRawReply(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (SmartcardExtension == nullptr) return STATUS_INVALID_PARAMETER;
    const SMARTCARD_REPLY& reply = SmartcardExtension->SmartcardReply;
    PULONG information = SmartcardExtension->IoRequest.Information;
    if (information != nullptr) *information = 0;
    if (reply.Buffer == nullptr) return STATUS_INVALID_DEVICE_STATE;
    // A length beyond the buffer would copy whatever follows it to the caller.
    if (reply.BufferLength > reply.BufferSize) return STATUS_INVALID_BUFFER_SIZE;
    if (reply.BufferLength > SmartcardExtension->IoRequest.ReplyBufferLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (reply.BufferLength != 0) {
        if (SmartcardExtension->IoRequest.ReplyBuffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
        RtlCopyMemory(SmartcardExtension->IoRequest.ReplyBuffer, reply.Buffer, reply.BufferLength);
    }
    if (information != nullptr) *information = reply.BufferLength;
    return STATUS_SUCCESS;
}

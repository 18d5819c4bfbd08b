// SmartcardInitialize and SmartcardExit: the library's per-device record and the two transfer
// buffers, and the helpers every part of the library shares.
#include <new>

#include "library.hpp"

namespace smc {
namespace {

// Larger than any request or reply a reader exchanges (an extended-length APDU and its
// header fit many times over); a larger BufferSize is a fault of the caller.
constexpr ULONG kMaxBufferSize = 0x20000;

bool VersionServed(ULONG version) {
    return version >= SMCLIB_VERSION_REQUIRED && version <= SMCLIB_VERSION;
}

PUCHAR AllocateBuffer(ULONG size) {
    auto* buffer = static_cast<PUCHAR>(emu::AllocateSystemPool(size, emu::smclib::kPoolTag));
    if (buffer != nullptr) RtlZeroMemory(buffer, size);
    return buffer;
}

}  // namespace

ULONG ReadCardState(PSMARTCARD_EXTENSION SmartcardExtension) {
    POS_DEP_DATA os = SmartcardExtension->OsData;
    if (os == nullptr) return SmartcardExtension->ReaderCapabilities.CurrentState;
    KIRQL irql;
    KeAcquireSpinLock(&os->SpinLock, &irql);
    ULONG state = SmartcardExtension->ReaderCapabilities.CurrentState;
    KeReleaseSpinLock(&os->SpinLock, irql);
    return state;
}

void WriteCardState(PSMARTCARD_EXTENSION SmartcardExtension, ULONG State) {
    POS_DEP_DATA os = SmartcardExtension->OsData;
    if (os == nullptr) {
        SmartcardExtension->ReaderCapabilities.CurrentState = State;
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&os->SpinLock, &irql);
    SmartcardExtension->ReaderCapabilities.CurrentState = State;
    KeReleaseSpinLock(&os->SpinLock, irql);
}

Text DescribeTag(ULONG tag) {
    char text[5];
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text[i] = (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    text[4] = '\0';
    char line[40];
    Format(line, sizeof(line), "0x%08X '%s'", static_cast<unsigned>(tag), text);
    return line;
}

Text DescribeExtension(PSMARTCARD_EXTENSION SmartcardExtension) {
    char line[64];
    Format(line, sizeof(line), "SMARTCARD_EXTENSION %p", static_cast<void*>(SmartcardExtension));
    return line;
}

}  // namespace smc

using namespace smc;

extern "C" NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (SmartcardExtension == nullptr) return STATUS_INVALID_PARAMETER;
    if (!VersionServed(SmartcardExtension->Version)) return STATUS_UNSUCCESSFUL;
    if (SmartcardExtension->OsData != nullptr) return STATUS_INVALID_DEVICE_STATE;

    SMARTCARD_REQUEST& request = SmartcardExtension->SmartcardRequest;
    SMARTCARD_REPLY& reply = SmartcardExtension->SmartcardReply;
    if (request.BufferSize > kMaxBufferSize || reply.BufferSize > kMaxBufferSize) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG requestSize =
        request.BufferSize < MIN_BUFFER_SIZE ? MIN_BUFFER_SIZE : request.BufferSize;
    const ULONG replySize = reply.BufferSize < MIN_BUFFER_SIZE ? MIN_BUFFER_SIZE : reply.BufferSize;

    void* memory = emu::AllocateSystemPool(sizeof(LibraryDevice), emu::smclib::kPoolTag);
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    PUCHAR requestBuffer = AllocateBuffer(requestSize);
    PUCHAR replyBuffer = requestBuffer != nullptr ? AllocateBuffer(replySize) : nullptr;
    if (replyBuffer == nullptr) {
        if (requestBuffer != nullptr) emu::FreeSystemPool(requestBuffer);
        emu::FreeSystemPool(memory);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    RtlZeroMemory(memory, sizeof(LibraryDevice));
    auto* device = new (memory) LibraryDevice{};
    KeInitializeMutex(&device->os.Mutex, 0);
    KeInitializeSpinLock(&device->os.SpinLock);
    KeInitializeEvent(&device->os.RemoveLock.RemoveEvent, NotificationEvent, FALSE);
    emu::NameObject(&device->os.Mutex, "smart-card library reader-function mutex");
    emu::NameObject(&device->os.SpinLock, "OsData->SpinLock");
    emu::NameObject(&device->os.RemoveLock.RemoveEvent, "smart-card library remove event");

    request.Buffer = requestBuffer;
    request.BufferSize = requestSize;
    request.BufferLength = 0;
    reply.Buffer = replyBuffer;
    reply.BufferSize = replySize;
    reply.BufferLength = 0;
    SmartcardExtension->OsData = &device->os;
    return STATUS_SUCCESS;
}

extern "C" VOID SmartcardExit(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (SmartcardExtension == nullptr || SmartcardExtension->OsData == nullptr) return;
    POS_DEP_DATA os = SmartcardExtension->OsData;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const bool trackingPending = os->NotificationIrp != nullptr;
    IoReleaseCancelSpinLock(irql);
    if (trackingPending) {
        emu::verifier::Report(emu::Rule::Other, DescribeExtension(SmartcardExtension),
                              "SmartcardExit while a card-tracking request is still pending; "
                              "it would never be completed");
    }
    if (KeReadStateMutex(&os->Mutex) != 1) {
        emu::verifier::Report(emu::Rule::Other, DescribeExtension(SmartcardExtension),
                              "SmartcardExit while a reader function is running");
    }
    SmartcardExtension->OsData = nullptr;

    SMARTCARD_REQUEST& request = SmartcardExtension->SmartcardRequest;
    SMARTCARD_REPLY& reply = SmartcardExtension->SmartcardReply;
    if (request.Buffer != nullptr) emu::FreeSystemPool(request.Buffer);
    if (reply.Buffer != nullptr) emu::FreeSystemPool(reply.Buffer);
    request.Buffer = nullptr;
    request.BufferLength = 0;
    reply.Buffer = nullptr;
    reply.BufferLength = 0;

    LibraryDevice* device = Device(os);
    device->~LibraryDevice();
    emu::FreeSystemPool(device);
}

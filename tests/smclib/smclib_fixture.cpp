#include "smclib_fixture.hpp"

#include <algorithm>

namespace {

PSMARTCARD_EXTENSION ExtensionOf(PDEVICE_OBJECT device) {
    return &static_cast<TestDeviceExtension*>(device->DeviceExtension)->SmartcardExtension;
}

template <LONG Slot>
NTSTATUS RecordingReaderFunction(PSMARTCARD_EXTENSION ext) {
    READER_EXTENSION& reader = *ext->ReaderExtension;
    const int now = ++reader.running;
    int seen = reader.maxRunning.load();
    while (now > seen && !reader.maxRunning.compare_exchange_weak(seen, now)) {
    }
    ++reader.totalCalls;

    ReaderCall call;
    call.slot = Slot;
    call.major = ext->MajorIoControlCode;
    call.minor = ext->MinorIoControlCode;
    if (ext->IoRequest.RequestBuffer != nullptr) {
        call.request.assign(ext->IoRequest.RequestBuffer,
                            ext->IoRequest.RequestBuffer + ext->IoRequest.RequestBufferLength);
    }
    call.replyBufferLength = ext->IoRequest.ReplyBufferLength;
    call.informationSet = ext->IoRequest.Information != nullptr;
    call.irp = ext->OsData->CurrentIrp;
    {
        std::lock_guard<std::mutex> guard(reader.callsGuard);
        reader.calls.push_back(call);
    }

    NTSTATUS status;
    if (reader.behaviour[Slot]) {
        status = reader.behaviour[Slot](ext);
    } else {
        const UCHAR marker = static_cast<UCHAR>(0xA0 + Slot);
        ULONG written = 0;
        for (; written < 4 && written < ext->IoRequest.ReplyBufferLength; ++written) {
            ext->IoRequest.ReplyBuffer[written] = marker;
        }
        *ext->IoRequest.Information = written;
        status = STATUS_SUCCESS;
    }
    --reader.running;
    return status;
}

NTSTATUS(*const kRecorders[MAXIMUM_SMARTCARD_READERS_FUNCTIONS])
(PSMARTCARD_EXTENSION) = {
    RecordingReaderFunction<0>,  RecordingReaderFunction<1>,  RecordingReaderFunction<2>,
    RecordingReaderFunction<3>,  RecordingReaderFunction<4>,  RecordingReaderFunction<5>,
    RecordingReaderFunction<6>,  RecordingReaderFunction<7>,  RecordingReaderFunction<8>,
    RecordingReaderFunction<9>,  RecordingReaderFunction<10>, RecordingReaderFunction<11>,
    RecordingReaderFunction<12>, RecordingReaderFunction<13>, RecordingReaderFunction<14>,
    RecordingReaderFunction<15>,
};

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    return SmartcardDeviceControl(ExtensionOf(device), irp);
}

// Ends the pending tracking request when the application closes its handle.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
    PSMARTCARD_EXTENSION ext = ExtensionOf(device);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP tracking =
        ext->OsData != nullptr
            ? static_cast<PIRP>(InterlockedExchangePointer(
                  reinterpret_cast<PVOID volatile*>(&ext->OsData->NotificationIrp), nullptr))
            : nullptr;
    if (tracking != nullptr) (void)IoSetCancelRoutine(tracking, nullptr);
    IoReleaseCancelSpinLock(irql);
    if (tracking != nullptr) {
        tracking->IoStatus.Status = STATUS_CANCELLED;
        tracking->IoStatus.Information = 0;
        IofCompleteRequest(tracking, IO_NO_INCREMENT);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

VOID TrackingCancel(PDEVICE_OBJECT device, PIRP irp) {
    PSMARTCARD_EXTENSION ext = ExtensionOf(device);
    if (ext->OsData->NotificationIrp == irp) ext->OsData->NotificationIrp = nullptr;
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    IofCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

bool PendingRequest::Wait(int64_t ms) {
    LARGE_INTEGER limit;
    limit.QuadPart = -ms * emu::kTicksPerMs;
    return KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &limit) == STATUS_SUCCESS;
}

void SmclibTest::SetUp() {
    // Some tests provoke breaches on purpose, check them and clear them.
    emu::verifier::SetFatal(false);
    driver_ = emu::CreateHostDriver(u"\\Driver\\SmclibTest");
    driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver_->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    ASSERT_EQ(IoCreateDevice(driver_, sizeof(TestDeviceExtension), nullptr, FILE_DEVICE_SMARTCARD,
                             0, FALSE, &device_),
              STATUS_SUCCESS);
    device_->Flags |= DO_BUFFERED_IO;
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    extension_ = static_cast<TestDeviceExtension*>(device_->DeviceExtension);
    reader_ = std::make_unique<READER_EXTENSION>();
}

void SmclibTest::TearDown() {
    if (device_ != nullptr) {
        SmartcardExit(Ext());
        IoDeleteDevice(device_);
    }
    if (driver_ != nullptr) emu::DeleteHostDriver(driver_);
    EmuTest::TearDown();
}

void SmclibTest::FillExtension(std::initializer_list<LONG> slots) {
    PSMARTCARD_EXTENSION ext = Ext();
    ext->Version = SMCLIB_VERSION;
    ext->SmartcardRequest.BufferSize = MIN_BUFFER_SIZE;
    ext->SmartcardReply.BufferSize = MIN_BUFFER_SIZE;
    for (LONG slot : slots) ext->ReaderFunction[slot] = kRecorders[slot];

    static const char kVendor[] = "Kalvo";
    static const char kType[] = "Ralvio Keypad Reader";
    std::memcpy(ext->VendorAttr.VendorName.Buffer, kVendor, sizeof(kVendor));
    ext->VendorAttr.VendorName.Length = sizeof(kVendor);
    std::memcpy(ext->VendorAttr.IfdType.Buffer, kType, sizeof(kType));
    ext->VendorAttr.IfdType.Length = sizeof(kType);
    ext->VendorAttr.UnitNo = 3;

    SCARD_READER_CAPABILITIES& caps = ext->ReaderCapabilities;
    caps.SupportedProtocols = SCARD_PROTOCOL_RAW | SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_T0;
    caps.ReaderType = SCARD_READER_TYPE_USB;
    caps.MechProperties = 0;
    caps.CurrentState = SCARD_PRESENT;
    caps.CLKFrequency.Default = 2000;
    caps.CLKFrequency.Max = 2000;
    caps.DataRate.Default = dataRates_[0];
    caps.DataRate.Max = dataRates_[2];
    caps.DataRatesSupported.List = dataRates_;
    caps.DataRatesSupported.Entries = 3;
    caps.MaxIFSD = 254;
    ext->ReaderExtension = reader_.get();
}

void SmclibTest::Initialize() {
    FillExtension();
    ASSERT_EQ(SmartcardInitialize(Ext()), STATUS_SUCCESS);
    Ext()->OsData->DeviceObject = device_;
}

void SmclibTest::SetState(ULONG state) {
    KIRQL irql;
    KeAcquireSpinLock(&Ext()->OsData->SpinLock, &irql);
    Ext()->ReaderCapabilities.CurrentState = state;
    KeReleaseSpinLock(&Ext()->OsData->SpinLock, irql);
}

ULONG SmclibTest::State() {
    KIRQL irql;
    KeAcquireSpinLock(&Ext()->OsData->SpinLock, &irql);
    ULONG state = Ext()->ReaderCapabilities.CurrentState;
    KeReleaseSpinLock(&Ext()->OsData->SpinLock, irql);
    return state;
}

std::unique_ptr<PendingRequest> SmclibTest::Start(ULONG code, const Bytes& input,
                                                  ULONG outputLength) {
    auto request = std::make_unique<PendingRequest>();
    KeInitializeEvent(&request->done, NotificationEvent, FALSE);
    request->input = input;
    request->output.assign(outputLength, 0xEE);
    request->irp = IoBuildDeviceIoControlRequest(
        code, device_, request->input.empty() ? nullptr : request->input.data(),
        static_cast<ULONG>(request->input.size()),
        outputLength == 0 ? nullptr : request->output.data(), outputLength, FALSE, &request->done,
        &request->iosb);
    EXPECT_NE(request->irp, nullptr);
    if (request->irp != nullptr) request->returned = IofCallDriver(device_, request->irp);
    return request;
}

Reply SmclibTest::Control(ULONG code, const Bytes& input, ULONG outputLength) {
    auto request = Start(code, input, outputLength);
    EXPECT_TRUE(request->Wait(600000)) << "request 0x" << std::hex << code << " never completed";
    if (request->returned != STATUS_PENDING) {
        EXPECT_EQ(request->returned, request->Status());
    }
    return Reply{request->Status(), request->Reply()};
}

std::unique_ptr<OwnedRequest> SmclibTest::Allocate(ULONG code, const Bytes& input,
                                                   ULONG outputLength) {
    auto request = std::make_unique<OwnedRequest>();
    KeInitializeEvent(&request->done, NotificationEvent, FALSE);
    request->buffer.assign(std::max<size_t>(input.size(), outputLength), 0);
    std::copy(input.begin(), input.end(), request->buffer.begin());
    request->irp = IoAllocateIrp(device_->StackSize, FALSE);
    EXPECT_NE(request->irp, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request->irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(input.size());
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    request->irp->AssociatedIrp.SystemBuffer =
        request->buffer.empty() ? nullptr : request->buffer.data();
    IoSetCompletionRoutine(request->irp, SignalEvent, &request->done, TRUE, TRUE, TRUE);
    return request;
}

NTSTATUS SmclibTest::Dispatch(OwnedRequest& request) {
    request.returned = IofCallDriver(device_, request.irp);
    return request.returned;
}

void SmclibTest::Free(OwnedRequest& request) {
    IoFreeIrp(request.irp);
    request.irp = nullptr;
}

void SmclibTest::Cleanup() {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoAllocateIrp(device_->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_CLEANUP;
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    if (IofCallDriver(device_, irp) == STATUS_PENDING) {
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    IoFreeIrp(irp);
}

void SmclibTest::CardEvent(ULONG state) {
    PSMARTCARD_EXTENSION ext = Ext();
    KIRQL dispatch;
    KeRaiseIrql(DISPATCH_LEVEL, &dispatch);
    KIRQL irql;
    KeAcquireSpinLock(&ext->OsData->SpinLock, &irql);
    ext->ReaderCapabilities.CurrentState = state;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    PIRP tracking = ext->OsData->NotificationIrp;
    ext->OsData->NotificationIrp = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (tracking != nullptr) {
        (void)IoSetCancelRoutine(tracking, nullptr);
        // Cancel is written under the cancel spin lock; it is read under it too.
        if (tracking->Cancel) status = STATUS_CANCELLED;
    }
    IoReleaseCancelSpinLock(cancelIrql);
    KeReleaseSpinLock(&ext->OsData->SpinLock, irql);
    if (tracking != nullptr) {
        tracking->IoStatus.Status = status;
        tracking->IoStatus.Information = 0;
        IofCompleteRequest(tracking, IO_NO_INCREMENT);
    }
    KeLowerIrql(dispatch);
}

NTSTATUS SmclibTest::KeepTrackingRequest(PSMARTCARD_EXTENSION ext) {
    KIRQL irql;
    KeAcquireSpinLock(&ext->OsData->SpinLock, &irql);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    PIRP irp = ext->OsData->NotificationIrp;
    if (irp != nullptr) {
        (void)IoSetCancelRoutine(irp, TrackingCancel);
        IoMarkIrpPending(irp);
    }
    IoReleaseCancelSpinLock(cancelIrql);
    KeReleaseSpinLock(&ext->OsData->SpinLock, irql);
    return STATUS_PENDING;
}

void SmclibTest::RunConcurrently(int count, const std::function<void(int)>& body) {
    // The threads start together, released at once by one event, so that their first steps
    // overlap as much as the scheduler lets them.
    KEVENT go, allDone;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    KeInitializeEvent(&allDone, NotificationEvent, FALSE);
    std::atomic<int> remaining{count};
    std::vector<emu::Thread> threads;
    threads.reserve(count);
    for (int i = 0; i < count; ++i) {
        threads.emplace_back("worker " + std::to_string(i), [&, i] {
            (void)KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
            body(i);
            if (--remaining == 0) KeSetEvent(&allDone, IO_NO_INCREMENT, FALSE);
        });
    }
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    (void)KeWaitForSingleObject(&allDone, Executive, KernelMode, FALSE, nullptr);
    for (emu::Thread& thread : threads) thread.Join();
}

std::vector<emu::Breach> SmclibTest::TakeBreaches(emu::Rule rule) {
    std::vector<emu::Breach> matching;
    for (const emu::Breach& breach : emu::verifier::Breaches()) {
        if (breach.rule == rule) matching.push_back(breach);
    }
    emu::verifier::Clear();
    return matching;
}

#include "link_device.hpp"

#include <cstring>
#include <vector>

namespace tools {

NTSTATUS SubmitUrb(PDEVICE_OBJECT lower, PURB urb) {
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, nullptr, 0,
                                             nullptr, 0, TRUE, &done, &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    NTSTATUS status = IofCallDriver(lower, irp);
    if (status == STATUS_PENDING) {
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

namespace {

NTSTATUS DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
    auto* devExt = static_cast<PDEVICE_EXTENSION>(device->DeviceExtension);
    return SmartcardDeviceControl(&devExt->SmartcardExtension, irp);
}

NTSTATUS DispatchSucceed(PDEVICE_OBJECT device, PIRP irp) {
    UNREFERENCED_PARAMETER(device);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

void AbortPipe(PDEVICE_OBJECT lower, PUSBD_PIPE_INFORMATION pipe) {
    struct _URB_PIPE_REQUEST request {};
    request.Hdr.Length = sizeof(request);
    request.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
    request.PipeHandle = pipe->PipeHandle;
    (void)SubmitUrb(lower, reinterpret_cast<PURB>(&request));
}

// Reads the configuration and selects it; the driver's pool copy of the first interface's
// information, or null.
PUSBD_INTERFACE_INFORMATION Configure(PDEVICE_OBJECT lower, std::string* error) {
    std::vector<uint8_t> config(512);
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config.data(), nullptr,
                                 static_cast<ULONG>(config.size()), nullptr);
    if (SubmitUrb(lower, &urb) != STATUS_SUCCESS) {
        if (error) *error = "configuration descriptor";
        return nullptr;
    }
    auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    PUSB_INTERFACE_DESCRIPTOR interface =
        USBD_ParseConfigurationDescriptorEx(descriptor, descriptor, -1, -1, -1, -1, -1);
    if (interface == nullptr) {
        if (error) *error = "no interface";
        return nullptr;
    }
    USBD_INTERFACE_LIST_ENTRY list[2] = {{interface, nullptr}, {nullptr, nullptr}};
    PURB select = USBD_CreateConfigurationRequestEx(descriptor, list);
    if (select == nullptr) {
        if (error) *error = "configuration request";
        return nullptr;
    }
    PUSBD_INTERFACE_INFORMATION copy = nullptr;
    if (SubmitUrb(lower, select) == STATUS_SUCCESS) {
        copy = static_cast<PUSBD_INTERFACE_INFORMATION>(ExAllocatePoolWithTag(
            BRISVEL_NONPAGED_POOL, list[0].Interface->Length, BRISVEL_POOL_TAG));
        if (copy != nullptr) std::memcpy(copy, list[0].Interface, list[0].Interface->Length);
    } else if (error) {
        *error = "select configuration";
    }
    ExFreePool(select);
    return copy;
}

}  // namespace

NTSTATUS LinkDevice::Create(sim::PluggedReader& plugged, std::string* error) {
    auto fail = [&](const char* step, NTSTATUS status) {
        if (error) *error = step;
        return status;
    };
    // What DriverEntry does first: the opt-in to non-executable pool.
    BrisvelInitializeDriverRuntime();
    driver_ = emu::CreateHostDriver(u"linkdevice");
    driver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver_->MajorFunction[IRP_MJ_CREATE] = DispatchSucceed;
    driver_->MajorFunction[IRP_MJ_CLOSE] = DispatchSucceed;
    driver_->MajorFunction[IRP_MJ_CLEANUP] = DispatchSucceed;
    NTSTATUS status = IoCreateDevice(driver_, sizeof(DEVICE_EXTENSION), nullptr,
                                     FILE_DEVICE_SMARTCARD, 0, FALSE, &fdo_);
    if (!NT_SUCCESS(status)) return fail("IoCreateDevice", status);
    fdo_->Flags |= DO_BUFFERED_IO;
    devExt_ = static_cast<PDEVICE_EXTENSION>(fdo_->DeviceExtension);
    devExt_->CurrentPowerState = PowerDeviceD0;
    KeInitializeEvent(&devExt_->IdleEvent, SynchronizationEvent, TRUE);
    KeInitializeMutex(&devExt_->WriteMutex, 0);
    devExt_->IoCount = 1;
    KeInitializeSpinLock(&devExt_->IoCountLock);
    devExt_->PhysicalDevice = plugged.Pdo();
    devExt_->LowerDevice = IoAttachDeviceToDeviceStack(fdo_, plugged.Pdo());
    if (devExt_->LowerDevice == nullptr) return fail("attach", STATUS_NO_SUCH_DEVICE);

    auto* reader = static_cast<READER_EXTENSION*>(
        ExAllocatePoolWithTag(BRISVEL_NONPAGED_POOL, sizeof(READER_EXTENSION), BRISVEL_POOL_TAG));
    if (reader == nullptr) return fail("reader record", STATUS_INSUFFICIENT_RESOURCES);
    std::memset(reader, 0, sizeof(*reader));
    reader->DevExt = devExt_;
    reader->LowerDevice = devExt_->LowerDevice;

    PSMARTCARD_EXTENSION card = Smartcard();
    card->Version = SMCLIB_VERSION;
    card->SmartcardRequest.BufferSize = SMARTCARD_BUFFER_SIZE;
    card->SmartcardReply.BufferSize = SMARTCARD_BUFFER_SIZE;
    card->ReaderFunction[RDF_CARD_TRACKING] = CardTracking;
    card->ReaderCapabilities.CurrentState = SCARD_PRESENT;
    card->ReaderExtension = reader;
    InitializeLink(card);
    status = SmartcardInitialize(card);
    if (!NT_SUCCESS(status)) {
        ExFreePool(reader);
        card->ReaderExtension = nullptr;
        return fail("SmartcardInitialize", status);
    }
    initialized_ = true;
    card->OsData->DeviceObject = fdo_;
    fdo_->Flags &= ~DO_DEVICE_INITIALIZING;

    devExt_->InterfaceInfo = Configure(devExt_->LowerDevice, error);
    if (devExt_->InterfaceInfo == nullptr) return STATUS_UNSUCCESSFUL;
    for (ULONG i = 0; i < devExt_->InterfaceInfo->NumberOfPipes; ++i) {
        PUSBD_PIPE_INFORMATION pipe = &devExt_->InterfaceInfo->Pipes[i];
        if (USB_ENDPOINT_DIRECTION_IN(pipe->EndpointAddress)) {
            devExt_->InPipe = pipe;
        } else {
            devExt_->OutPipe = pipe;
        }
    }
    if (devExt_->InPipe == nullptr || devExt_->OutPipe == nullptr) {
        return fail("pipes", STATUS_UNSUCCESSFUL);
    }
    reader->InPacketSize = devExt_->InPipe->MaximumPacketSize;
    reader->OutPacketSize = devExt_->OutPipe->MaximumPacketSize;
    // Applications open a reader only through its enabled reader interface.
    status = IoRegisterDeviceInterface(plugged.Pdo(), &GUID_DEVINTERFACE_SMARTCARD_READER, nullptr,
                                       &devExt_->InterfaceName);
    if (!NT_SUCCESS(status)) return fail("reader interface", status);
    (void)IoSetDeviceInterfaceState(&devExt_->InterfaceName, TRUE);
    SetPnpState(devExt_, PNP_STATE_STARTED);
    return STATUS_SUCCESS;
}

uint64_t LinkDevice::Destroy() {
    uint64_t left = 0;
    if (initialized_) {
        CompleteTrackingIrp(Smartcard());
        (void)CancelEventRead(Smartcard(), 2000);
        if (devExt_->InPipe != nullptr) AbortPipe(devExt_->LowerDevice, devExt_->InPipe);
        if (devExt_->OutPipe != nullptr) AbortPipe(devExt_->LowerDevice, devExt_->OutPipe);
        for (int i = 0; i < 100 && emu::OutstandingIrps() != 0; ++i) emu::SleepMs(1);
        left = emu::OutstandingIrps();
        READER_EXTENSION* reader = Reader();
        SmartcardExit(Smartcard());
        ExFreePool(reader);
        initialized_ = false;
    }
    if (devExt_ != nullptr && devExt_->InterfaceName.Buffer != nullptr) {
        (void)IoSetDeviceInterfaceState(&devExt_->InterfaceName, FALSE);
        RtlFreeUnicodeString(&devExt_->InterfaceName);
    }
    if (devExt_ != nullptr && devExt_->InterfaceInfo != nullptr) {
        ExFreePool(devExt_->InterfaceInfo);
        devExt_->InterfaceInfo = nullptr;
    }
    if (fdo_ != nullptr) {
        if (devExt_->LowerDevice != nullptr) IoDetachDevice(devExt_->LowerDevice);
        IoDeleteDevice(fdo_);
        fdo_ = nullptr;
        devExt_ = nullptr;
    }
    if (driver_ != nullptr) {
        emu::DeleteHostDriver(driver_);
        driver_ = nullptr;
    }
    return left;
}

}  // namespace tools

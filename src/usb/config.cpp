// USB configuration and pipes. Every request and buffer allocated here is freed before the
// routine returns, with the one exception of InterfaceInfo, which lives until the device
// stops or is removed.
#include "usb.h"

namespace {

constexpr USHORT CONTROL_DESCRIPTOR_REQUEST_SIZE = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
constexpr USHORT SELECT_CONFIGURATION_REQUEST_SIZE = sizeof(struct _URB_SELECT_CONFIGURATION);
constexpr USHORT PIPE_REQUEST_SIZE = sizeof(struct _URB_PIPE_REQUEST);
static_assert(CONTROL_DESCRIPTOR_REQUEST_SIZE == 136, "descriptor request size");
static_assert(SELECT_CONFIGURATION_REQUEST_SIZE == 88, "select-configuration request size");
static_assert(PIPE_REQUEST_SIZE == 40, "pipe request size");

constexpr ULONG DEVICE_DESCRIPTOR_SIZE = sizeof(USB_DEVICE_DESCRIPTOR);
constexpr ULONG CONFIGURATION_HEADER_SIZE = sizeof(USB_CONFIGURATION_DESCRIPTOR);
// Interface numbers are 8-bit: no interface lies beyond this one.
constexpr LONG INTERFACE_NUMBER_MAX = 255;
constexpr UCHAR ENDPOINT_DIRECTION_IN = 0x80;

PVOID AllocatePool(SIZE_T Bytes) {
    return ExAllocatePoolWithTag(BRISVEL_NONPAGED_POOL, Bytes, BRISVEL_POOL_TAG);
}

// Fills a descriptor request for index 0, language 0, into Buffer of Length bytes.
void FillDescriptorRequest(PURB Urb, UCHAR DescriptorType, PVOID Buffer, ULONG Length) {
    RtlZeroMemory(Urb, CONTROL_DESCRIPTOR_REQUEST_SIZE);
    struct _URB_CONTROL_DESCRIPTOR_REQUEST& request = Urb->UrbControlDescriptorRequest;
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.Hdr.Length = CONTROL_DESCRIPTOR_REQUEST_SIZE;
    request.DescriptorType = DescriptorType;
    request.Index = 0;
    request.LanguageId = 0;
    request.TransferBuffer = Buffer;
    request.TransferBufferMDL = nullptr;
    request.TransferBufferLength = Length;
    request.UrbLink = nullptr;
}

// The pipe of each direction that the rest of the driver uses: the last of its direction in
// the array. The pipe type is not looked at.
void FindPipes(PDEVICE_EXTENSION devExt) {
    READER_EXTENSION* reader = devExt->SmartcardExtension.ReaderExtension;
    PUSBD_INTERFACE_INFORMATION info = devExt->InterfaceInfo;
    for (ULONG j = 0; j < info->NumberOfPipes; ++j) {
        PUSBD_PIPE_INFORMATION pipe = &info->Pipes[j];
        if ((pipe->EndpointAddress & ENDPOINT_DIRECTION_IN) != 0) {
            devExt->InPipe = pipe;
            reader->InPacketSize = pipe->MaximumPacketSize;
        } else {
            devExt->OutPipe = pipe;
            reader->OutPacketSize = pipe->MaximumPacketSize;
        }
    }
}

bool PipesUsable(PDEVICE_EXTENSION devExt) {
    return devExt->InPipe != nullptr && devExt->OutPipe != nullptr &&
           devExt->InPipe->MaximumPacketSize <= USB_PACKET_SIZE_MAX &&
           devExt->OutPipe->MaximumPacketSize <= USB_PACKET_SIZE_MAX;
}

void ForgetInterface(PDEVICE_EXTENSION devExt) {
    if (devExt->InterfaceInfo != nullptr) ExFreePool(devExt->InterfaceInfo);
    devExt->InterfaceInfo = nullptr;
    devExt->InPipe = nullptr;
    devExt->OutPipe = nullptr;
}

// The interface information record as the USB stack returned it is trusted only as far as
// the select request that holds it reaches: its Length must cover its own pipe array.
bool InterfaceRecordPlausible(PUSBD_INTERFACE_INFORMATION info) {
    const ULONG header = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
    if (info->Length < header) return false;
    return info->NumberOfPipes <= (info->Length - header) / sizeof(USBD_PIPE_INFORMATION);
}

}  // namespace

_Use_decl_annotations_ NTSTATUS SubmitUrb(PDEVICE_OBJECT DeviceObject, PURB Urb) {
    BRISVEL_ASSERT_PASSIVE();
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    KEVENT done;
    IO_STATUS_BLOCK ioStatus;
    ioStatus.Status = STATUS_SUCCESS;
    ioStatus.Information = 0;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, devExt->LowerDevice,
                                             nullptr, 0, nullptr, 0, TRUE, &done, &ioStatus);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = Urb;

    (void)IoIncrement(devExt);
    NTSTATUS status = IofCallDriver(devExt->LowerDevice, irp);
    if (status == STATUS_PENDING) {
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    (void)IoDecrement(devExt);
    // The I/O manager releases the request when it completes.
    return status;
}

_Use_decl_annotations_ NTSTATUS ReadDeviceDescriptor(PDEVICE_OBJECT DeviceObject) {
    BRISVEL_ASSERT_PASSIVE();
    auto* urb = static_cast<PURB>(AllocatePool(CONTROL_DESCRIPTOR_REQUEST_SIZE));
    PVOID buffer = AllocatePool(DEVICE_DESCRIPTOR_SIZE);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (urb != nullptr && buffer != nullptr) {
        FillDescriptorRequest(urb, USB_DEVICE_DESCRIPTOR_TYPE, buffer, DEVICE_DESCRIPTOR_SIZE);
        status = SubmitUrb(DeviceObject, urb);
        // The content is neither examined nor kept: the read only has to succeed.
        if (NT_SUCCESS(status)) status = ReadConfigurationDescriptor(DeviceObject);
    }
    if (urb != nullptr) ExFreePool(urb);
    if (buffer != nullptr) ExFreePool(buffer);
    return status;
}

_Use_decl_annotations_ NTSTATUS ReadConfigurationDescriptor(PDEVICE_OBJECT DeviceObject) {
    BRISVEL_ASSERT_PASSIVE();
    auto* urb = static_cast<PURB>(AllocatePool(CONTROL_DESCRIPTOR_REQUEST_SIZE));
    auto* header = static_cast<PUCHAR>(AllocatePool(CONFIGURATION_HEADER_SIZE));
    PUCHAR whole = nullptr;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (urb == nullptr || header == nullptr) goto done;

    FillDescriptorRequest(urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, header,
                          CONFIGURATION_HEADER_SIZE);
    status = SubmitUrb(DeviceObject, urb);
    if (!NT_SUCCESS(status)) goto done;
    {
        // A header that did not arrive whole, is of another type, or announces a total
        // shorter than itself describes no configuration this driver could select.
        const auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(header);
        const ULONG total = descriptor->wTotalLength;
        if (urb->UrbControlDescriptorRequest.TransferBufferLength < CONFIGURATION_HEADER_SIZE ||
            descriptor->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
            total < CONFIGURATION_HEADER_SIZE) {
            status = STATUS_DEVICE_DATA_ERROR;
            goto done;
        }
        ExFreePool(header);
        header = nullptr;

        whole = static_cast<PUCHAR>(AllocatePool(total));
        if (whole == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto done;
        }
        FillDescriptorRequest(urb, USB_CONFIGURATION_DESCRIPTOR_TYPE, whole, total);
        status = SubmitUrb(DeviceObject, urb);
        if (!NT_SUCCESS(status)) goto done;
        // Only bytes the device sent are parsed: a descriptor shorter than it announced, or one
        // that changed its type or length between the two reads, is refused.
        const auto* full = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(whole);
        if (urb->UrbControlDescriptorRequest.TransferBufferLength < total ||
            full->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
            full->wTotalLength != total) {
            status = STATUS_DEVICE_DATA_ERROR;
            goto done;
        }
        status = SelectConfiguration(DeviceObject,
                                     reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(whole), total);
    }

done:
    if (urb != nullptr) ExFreePool(urb);
    if (header != nullptr) ExFreePool(header);
    if (whole != nullptr) ExFreePool(whole);
    return status;
}

_Use_decl_annotations_ NTSTATUS SelectConfiguration(PDEVICE_OBJECT DeviceObject,
                                                    PUSB_CONFIGURATION_DESCRIPTOR Descriptor,
                                                    ULONG DescriptorLength) {
    BRISVEL_ASSERT_PASSIVE();
    BRISVEL_ASSERT(DescriptorLength >= CONFIGURATION_HEADER_SIZE);
    UNREFERENCED_PARAMETER(DescriptorLength);
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    ForgetInterface(devExt);

    const ULONG announced = Descriptor->bNumInterfaces;
    if (announced == 0) return STATUS_DEVICE_DATA_ERROR;
    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
        AllocatePool((announced + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY)));
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    // Interface numbers may have gaps; the search ends when every announced interface has
    // been found or the last possible number has been tried.
    ULONG found = 0;
    for (LONG number = 0; number <= INTERFACE_NUMBER_MAX && found < announced; ++number) {
        PUSB_INTERFACE_DESCRIPTOR interface =
            USBD_ParseConfigurationDescriptorEx(Descriptor, Descriptor, number, 0, -1, -1, -1);
        if (interface == nullptr) continue;
        list[found].InterfaceDescriptor = interface;
        list[found].Interface = nullptr;
        ++found;
    }
    if (found < announced) {
        ExFreePool(list);
        return STATUS_DEVICE_DATA_ERROR;
    }
    list[found].InterfaceDescriptor = nullptr;
    list[found].Interface = nullptr;

    PURB urb = USBD_CreateConfigurationRequestEx(Descriptor, list);
    if (urb == nullptr) {
        ExFreePool(list);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = SubmitUrb(DeviceObject, urb);
    if (NT_SUCCESS(status)) {
        PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectConfiguration.Interface;
        if (!InterfaceRecordPlausible(info)) {
            status = STATUS_DEVICE_DATA_ERROR;
        } else {
            devExt->InterfaceInfo =
                static_cast<PUSBD_INTERFACE_INFORMATION>(AllocatePool(info->Length));
            if (devExt->InterfaceInfo == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                RtlCopyMemory(devExt->InterfaceInfo, info, info->Length);
                FindPipes(devExt);
                // The link moves one reader packet per transfer on both pipes.
                if (!PipesUsable(devExt)) {
                    ForgetInterface(devExt);
                    status = STATUS_DEVICE_DATA_ERROR;
                }
            }
        }
    }
    // The USB library allocated the request from pool; the driver frees it.
    ExFreePool(urb);
    ExFreePool(list);
    return status;
}

_Use_decl_annotations_ NTSTATUS UnconfigureDevice(PDEVICE_OBJECT DeviceObject) {
    BRISVEL_ASSERT_PASSIVE();
    auto* urb = static_cast<PURB>(AllocatePool(SELECT_CONFIGURATION_REQUEST_SIZE));
    if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb, SELECT_CONFIGURATION_REQUEST_SIZE);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = SELECT_CONFIGURATION_REQUEST_SIZE;
    // No configuration descriptor asks the USB stack for the unconfigured state.
    urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
    const NTSTATUS status = SubmitUrb(DeviceObject, urb);
    ExFreePool(urb);
    return status;
}

_Use_decl_annotations_ NTSTATUS AbortPipes(PDEVICE_OBJECT DeviceObject) {
    BRISVEL_ASSERT_PASSIVE();
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    PUSBD_INTERFACE_INFORMATION info = devExt->InterfaceInfo;
    if (info == nullptr) return STATUS_SUCCESS;
    for (ULONG j = 0; j < info->NumberOfPipes; ++j) {
        auto* urb = static_cast<PURB>(AllocatePool(PIPE_REQUEST_SIZE));
        if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(urb, PIPE_REQUEST_SIZE);
        urb->UrbHeader.Length = PIPE_REQUEST_SIZE;
        urb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
        urb->UrbPipeRequest.PipeHandle = info->Pipes[j].PipeHandle;
        // An abort that fails leaves nothing the driver could do better.
        (void)SubmitUrb(DeviceObject, urb);
        ExFreePool(urb);
    }
    return STATUS_SUCCESS;
}

// USB configuration and pipes. Every request and buffer allocated here is freed before the
// routine returns, with the one exception of InterfaceInfo, which lives until the device
// stops or is removed.
#include "../guards.h"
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
    if (devExt->InterfaceInfo != nullptr) FreeDriverPool(devExt->InterfaceInfo);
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
    UniquePool<URB> urb = AllocateDriverPool<URB>(CONTROL_DESCRIPTOR_REQUEST_SIZE);
    UniquePool<UCHAR> buffer = AllocateDriverPool<UCHAR>(DEVICE_DESCRIPTOR_SIZE);
    if (!urb || !buffer) return STATUS_INSUFFICIENT_RESOURCES;
    FillDescriptorRequest(urb.Get(), USB_DEVICE_DESCRIPTOR_TYPE, buffer.Get(),
                          DEVICE_DESCRIPTOR_SIZE);
    const NTSTATUS status = SubmitUrb(DeviceObject, urb.Get());
    // The content is neither examined nor kept: the read only has to succeed.
    if (!NT_SUCCESS(status)) return status;
    return ReadConfigurationDescriptor(DeviceObject);
}

_Use_decl_annotations_ NTSTATUS ReadConfigurationDescriptor(PDEVICE_OBJECT DeviceObject) {
    BRISVEL_ASSERT_PASSIVE();
    UniquePool<URB> urb = AllocateDriverPool<URB>(CONTROL_DESCRIPTOR_REQUEST_SIZE);
    UniquePool<UCHAR> header = AllocateDriverPool<UCHAR>(CONFIGURATION_HEADER_SIZE);
    if (!urb || !header) return STATUS_INSUFFICIENT_RESOURCES;

    FillDescriptorRequest(urb.Get(), USB_CONFIGURATION_DESCRIPTOR_TYPE, header.Get(),
                          CONFIGURATION_HEADER_SIZE);
    NTSTATUS status = SubmitUrb(DeviceObject, urb.Get());
    if (!NT_SUCCESS(status)) return status;
    // A header that did not arrive whole, is of another type, or announces a total shorter
    // than itself describes no configuration this driver could select.
    const auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(header.Get());
    const ULONG total = descriptor->wTotalLength;
    if (urb->UrbControlDescriptorRequest.TransferBufferLength < CONFIGURATION_HEADER_SIZE ||
        descriptor->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        total < CONFIGURATION_HEADER_SIZE) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    header.Reset();

    UniquePool<UCHAR> whole = AllocateDriverPool<UCHAR>(total);
    if (!whole) return STATUS_INSUFFICIENT_RESOURCES;
    FillDescriptorRequest(urb.Get(), USB_CONFIGURATION_DESCRIPTOR_TYPE, whole.Get(), total);
    status = SubmitUrb(DeviceObject, urb.Get());
    if (!NT_SUCCESS(status)) return status;
    // Only bytes the device sent are parsed: a descriptor shorter than it announced, or one
    // that changed its type or length between the two reads, is refused.
    auto* full = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(whole.Get());
    if (urb->UrbControlDescriptorRequest.TransferBufferLength < total ||
        full->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE || full->wTotalLength != total) {
        return STATUS_DEVICE_DATA_ERROR;
    }
    return SelectConfiguration(DeviceObject, full, total);
}

namespace {

// The select request that the USB library allocates on the driver's behalf, from pool under
// the library's own tag: it is freed with ExFreePool, as the library documents.
VOID FreeLibraryUrb(PURB Urb) {
    ExFreePool(Urb);
}
using LibraryUrb = UniqueResource<URB, FreeLibraryUrb>;

}  // namespace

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
    UniquePool<USBD_INTERFACE_LIST_ENTRY> list = AllocateDriverPool<USBD_INTERFACE_LIST_ENTRY>(
        (announced + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY));
    if (!list) return STATUS_INSUFFICIENT_RESOURCES;

    // Interface numbers may have gaps; the search ends when every announced interface has
    // been found or the last possible number has been tried.
    ULONG found = 0;
    for (LONG number = 0; number <= INTERFACE_NUMBER_MAX && found < announced; ++number) {
        PUSB_INTERFACE_DESCRIPTOR interface =
            USBD_ParseConfigurationDescriptorEx(Descriptor, Descriptor, number, 0, -1, -1, -1);
        if (interface == nullptr) continue;
        list.Get()[found].InterfaceDescriptor = interface;
        list.Get()[found].Interface = nullptr;
        ++found;
    }
    if (found < announced) return STATUS_DEVICE_DATA_ERROR;
    list.Get()[found].InterfaceDescriptor = nullptr;
    list.Get()[found].Interface = nullptr;

    LibraryUrb urb(USBD_CreateConfigurationRequestEx(Descriptor, list.Get()));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = SubmitUrb(DeviceObject, urb.Get());
    if (!NT_SUCCESS(status)) return status;
    PUSBD_INTERFACE_INFORMATION info = &urb->UrbSelectConfiguration.Interface;
    if (!InterfaceRecordPlausible(info)) return STATUS_DEVICE_DATA_ERROR;
    UniquePool<USBD_INTERFACE_INFORMATION> copy =
        AllocateDriverPool<USBD_INTERFACE_INFORMATION>(info->Length);
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(copy.Get(), info, info->Length);
    devExt->InterfaceInfo = copy.Release();
    FindPipes(devExt);
    // The link moves one reader packet per transfer on both pipes.
    if (!PipesUsable(devExt)) {
        ForgetInterface(devExt);
        return STATUS_DEVICE_DATA_ERROR;
    }
    return STATUS_SUCCESS;
}

_Use_decl_annotations_ NTSTATUS UnconfigureDevice(PDEVICE_OBJECT DeviceObject) {
    BRISVEL_ASSERT_PASSIVE();
    UniquePool<URB> urb = AllocateDriverPool<URB>(SELECT_CONFIGURATION_REQUEST_SIZE);
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(urb.Get(), SELECT_CONFIGURATION_REQUEST_SIZE);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbHeader.Length = SELECT_CONFIGURATION_REQUEST_SIZE;
    // No configuration descriptor asks the USB stack for the unconfigured state.
    urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
    return SubmitUrb(DeviceObject, urb.Get());
}

_Use_decl_annotations_ NTSTATUS AbortPipes(PDEVICE_OBJECT DeviceObject) {
    BRISVEL_ASSERT_PASSIVE();
    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(DeviceObject);
    PUSBD_INTERFACE_INFORMATION info = devExt->InterfaceInfo;
    if (info == nullptr) return STATUS_SUCCESS;
    for (ULONG j = 0; j < info->NumberOfPipes; ++j) {
        UniquePool<URB> urb = AllocateDriverPool<URB>(PIPE_REQUEST_SIZE);
        if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(urb.Get(), PIPE_REQUEST_SIZE);
        urb->UrbHeader.Length = PIPE_REQUEST_SIZE;
        urb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
        urb->UrbPipeRequest.PipeHandle = info->Pipes[j].PipeHandle;
        // An abort that fails leaves nothing the driver could do better.
        (void)SubmitUrb(DeviceObject, urb.Get());
    }
    return STATUS_SUCCESS;
}

// USB device setup: the reader's descriptors, the configuration and its two pipes, returning
// the device to the unconfigured state, and aborting the pipes. Everything the other
// subsystems may call of it is declared here. Every routine waits for the USB stack, so all
// of them run at PASSIVE_LEVEL, and only the Plug and Play paths call them, one at a time
// for a device.
#pragma once

#include "../link/link.h"

// The largest packet the reader's pipes may carry: one reader packet.
constexpr ULONG USB_PACKET_SIZE_MAX = PACKET_SIZE;

// Sends one URB to the device's LowerDevice and waits for it without a limit. The request
// counts among the requests in flight while it travels. The status of the request (the URB's
// own status is not read), or STATUS_INSUFFICIENT_RESOURCES when it could not be built.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    SubmitUrb(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PURB Urb);

// Reads the device descriptor, then configures the device through ReadConfigurationDescriptor.
// On success InterfaceInfo, InPipe, OutPipe, InPacketSize and OutPacketSize are set; on a
// failure InterfaceInfo, InPipe and OutPipe are null and nothing this call allocated remains.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    ReadDeviceDescriptor(_In_ PDEVICE_OBJECT DeviceObject);

// Reads the configuration descriptor, its header first for its total length, then whole, and
// selects it. A descriptor shorter than its header, of another type, or shorter than it
// announces is STATUS_DEVICE_DATA_ERROR, and no selection is attempted.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    ReadConfigurationDescriptor(_In_ PDEVICE_OBJECT DeviceObject);

// Selects the configuration with every interface it announces (alternate setting 0) and keeps
// the first interface's information with its IN and OUT pipes. DescriptorLength is the
// number of valid bytes at Descriptor (its wTotalLength, checked by the caller).
// STATUS_DEVICE_DATA_ERROR when the configuration announces no interface, when fewer
// interfaces than announced are found among the numbers 0 to 255, or when the first interface
// lacks an IN or an OUT pipe or has a pipe whose packets exceed USB_PACKET_SIZE_MAX; the
// device is then configured on the bus but the driver keeps nothing of it.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    SelectConfiguration(_In_ PDEVICE_OBJECT DeviceObject,
                        _In_reads_bytes_(DescriptorLength) PUSB_CONFIGURATION_DESCRIPTOR Descriptor,
                        _In_ ULONG DescriptorLength);

// Returns the device to the unconfigured state.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    UnconfigureDevice(_In_ PDEVICE_OBJECT DeviceObject);

// Aborts every pipe of InterfaceInfo in order, which ends the transfers outstanding on them.
// STATUS_SUCCESS (also with no InterfaceInfo, when nothing is sent), or
// STATUS_INSUFFICIENT_RESOURCES when a request could not be allocated: the pipes before it
// have been aborted, the rest are left alone.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS AbortPipes(_In_ PDEVICE_OBJECT DeviceObject);

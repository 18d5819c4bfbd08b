// The USBD helpers a function driver calls to find interfaces in a configuration descriptor and
// to build a select-configuration request, and the bus's own parse of a device's configuration.
//
// A configuration descriptor handed to the helpers extends wTotalLength bytes from its start;
// that is the only extent they can know. Inside it every descriptor is checked before it is
// read, so a zero bLength, a descriptor running past wTotalLength or a wTotalLength below the
// configuration descriptor's own size yields null instead of a read outside the buffer.
#include <cstring>

#include "emu/kernel.hpp"
#include "emu/usb.h"
#include "internal.hpp"

namespace {

// Pool tag of the requests USBD allocates on a driver's behalf ("USBD").
constexpr ULONG kUsbdTag = 0x44425355;

uint16_t TotalLength(const USB_CONFIGURATION_DESCRIPTOR* configuration) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(configuration);
    return static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
}

// The end of the configuration's bytes, or null when the descriptor cannot be one.
const uint8_t* ConfigurationEnd(const USB_CONFIGURATION_DESCRIPTOR* configuration) {
    if (configuration == nullptr) return nullptr;
    const uint16_t total = TotalLength(configuration);
    if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return nullptr;
    return reinterpret_cast<const uint8_t*>(configuration) + total;
}

bool Matches(LONG wanted, uint8_t value) {
    return wanted == -1 || wanted == value;
}

}  // namespace

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol) {
    const uint8_t* end = ConfigurationEnd(ConfigurationDescriptor);
    if (end == nullptr) return nullptr;
    const auto* begin = reinterpret_cast<const uint8_t*>(ConfigurationDescriptor);
    const auto* start = static_cast<const uint8_t*>(StartPosition);
    if (start < begin || start >= end) return nullptr;

    // The walk starts at the configuration's first descriptor so that StartPosition is only
    // honoured when it falls on a descriptor boundary: a start inside a descriptor would read
    // its payload as descriptor headers.
    // A malformed descriptor before a match ends the walk with nothing found.
    const uint8_t* found = nullptr;
    bool boundary = false;
    emu::usb::detail::WalkDescriptors(begin, end, [&](const uint8_t* d, uint8_t length) {
        if (d == start) boundary = true;
        if (!boundary) return true;
        if (d[1] != USB_INTERFACE_DESCRIPTOR_TYPE || length < sizeof(USB_INTERFACE_DESCRIPTOR)) {
            return true;
        }
        const auto* i = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
        if (Matches(InterfaceNumber, i->bInterfaceNumber) &&
            Matches(AlternateSetting, i->bAlternateSetting) &&
            Matches(InterfaceClass, i->bInterfaceClass) &&
            Matches(InterfaceSubClass, i->bInterfaceSubClass) &&
            Matches(InterfaceProtocol, i->bInterfaceProtocol)) {
            found = d;
            return false;
        }
        return true;
    });
    return reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<uint8_t*>(found));
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    const uint8_t* end = ConfigurationEnd(ConfigurationDescriptor);
    if (end == nullptr || InterfaceList == nullptr) return nullptr;
    const auto* begin = reinterpret_cast<const uint8_t*>(ConfigurationDescriptor);

    // Every interface of the list must be an interface descriptor of this configuration, at a
    // descriptor boundary, and the whole configuration must be well formed.
    size_t interfaces = 0;
    while (InterfaceList[interfaces].InterfaceDescriptor != nullptr) ++interfaces;
    size_t confirmed = 0;
    const bool wellFormed =
        emu::usb::detail::WalkDescriptors(begin, end, [&](const uint8_t* d, uint8_t length) {
            if (d[1] != USB_INTERFACE_DESCRIPTOR_TYPE ||
                length < sizeof(USB_INTERFACE_DESCRIPTOR)) {
                return true;
            }
            for (size_t i = 0; i < interfaces; ++i) {
                if (reinterpret_cast<const uint8_t*>(InterfaceList[i].InterfaceDescriptor) == d) {
                    ++confirmed;
                }
            }
            return true;
        });
    if (!wellFormed || confirmed != interfaces) return nullptr;

    // The request: the select-configuration header, then one interface record per interface
    // sized by its endpoint count. Hdr.Length is a USHORT, so a larger request cannot exist.
    size_t size = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    for (size_t i = 0; i < interfaces; ++i) {
        size += GET_USBD_INTERFACE_SIZE(InterfaceList[i].InterfaceDescriptor->bNumEndpoints);
    }
    if (size > 0xFFFF) return nullptr;
    const size_t allocation = size < sizeof(struct _URB_SELECT_CONFIGURATION)
                                  ? sizeof(struct _URB_SELECT_CONFIGURATION)
                                  : size;
    auto* urb = static_cast<PURB>(emu::AllocateSystemPool(allocation, kUsbdTag));
    if (urb == nullptr) return nullptr;
    std::memset(urb, 0, allocation);

    UsbBuildSelectConfigurationRequest(urb, size, ConfigurationDescriptor);
    auto* record = reinterpret_cast<uint8_t*>(&urb->UrbSelectConfiguration.Interface);
    for (size_t i = 0; i < interfaces; ++i) {
        const USB_INTERFACE_DESCRIPTOR* d = InterfaceList[i].InterfaceDescriptor;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record);
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(d->bNumEndpoints));
        info->InterfaceNumber = d->bInterfaceNumber;
        info->AlternateSetting = d->bAlternateSetting;
        info->NumberOfPipes = d->bNumEndpoints;
        for (ULONG p = 0; p < d->bNumEndpoints; ++p) {
            info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            info->Pipes[p].PipeFlags = 0;
        }
        InterfaceList[i].Interface = info;
        record += info->Length;
    }
    return urb;
}

namespace emu::usb::detail {

std::optional<ConfigurationInfo> ParseConfiguration(const std::vector<uint8_t>& descriptor) {
    if (descriptor.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return std::nullopt;
    const size_t total = static_cast<size_t>(descriptor[2] | (descriptor[3] << 8));
    if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR) || descriptor[0] < 9) return std::nullopt;
    const uint8_t* begin = descriptor.data();
    const uint8_t* end = begin + (total < descriptor.size() ? total : descriptor.size());

    ConfigurationInfo config{descriptor[5], descriptor[4], {}};
    bool complete = true;
    const bool wellFormed =
        WalkDescriptors(begin + descriptor[0], end, [&](const uint8_t* d, uint8_t length) {
            if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) {
                if (length < sizeof(USB_INTERFACE_DESCRIPTOR)) {
                    complete = false;
                    return false;
                }
                config.interfaces.push_back(InterfaceInfo{d[2], d[3], d[5], d[6], d[7], d[4], {}});
            } else if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && !config.interfaces.empty()) {
                if (length < sizeof(USB_ENDPOINT_DESCRIPTOR)) {
                    complete = false;
                    return false;
                }
                InterfaceInfo& owner = config.interfaces.back();
                if (owner.endpoints.size() < owner.declaredEndpoints) {
                    owner.endpoints.push_back(EndpointInfo{
                        d[2], d[3], static_cast<uint16_t>((d[4] | (d[5] << 8)) & 0x7FF), d[6]});
                }
            }
            return true;
        });
    if (!wellFormed || !complete) return std::nullopt;
    for (const InterfaceInfo& i : config.interfaces) {
        if (i.endpoints.size() != i.declaredEndpoints) return std::nullopt;
    }
    return config;
}

}  // namespace emu::usb::detail

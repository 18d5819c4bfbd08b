// URB checking: what the bus accepts before it queues a request. Every member the bus will
// read or write later is checked here against the URB's own length, so serving a request never
// touches memory outside it.
#include "bus_impl.hpp"

namespace emu::usb::detail {

USBD_STATUS PortImpl::PlanSelect(PURB urb, SelectPlan* plan) const {
    const size_t length = urb->UrbHeader.Length;
    const size_t recordsAt = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    if (length < recordsAt) return USBD_STATUS_INVALID_PARAMETER;
    const USB_CONFIGURATION_DESCRIPTOR* wanted =
        urb->UrbSelectConfiguration.ConfigurationDescriptor;
    if (wanted == nullptr) return USBD_STATUS_SUCCESS;
    if (!config_) return USBD_STATUS_SET_CONFIG_FAILED;
    if (wanted->bConfigurationValue != config_->configurationValue) {
        return USBD_STATUS_INVALID_PARAMETER;
    }

    // Walk the interface records inside Hdr.Length; each must hold its header and the pipe
    // records of the interface it selects, so that filling them stays inside the request.
    const size_t recordHeader = FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
    auto* base = reinterpret_cast<uint8_t*>(urb);
    size_t offset = recordsAt;
    while (length - offset >= recordHeader) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + offset);
        if (info->Length < recordHeader || info->Length > length - offset) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        const detail::InterfaceInfo* match = nullptr;
        for (const detail::InterfaceInfo& i : config_->interfaces) {
            if (i.number == info->InterfaceNumber && i.alternateSetting == info->AlternateSetting) {
                match = &i;
                break;
            }
        }
        if (match == nullptr) return USBD_STATUS_INTERFACE_NOT_FOUND;
        if (info->Length < GET_USBD_INTERFACE_SIZE(match->endpoints.size())) {
            return USBD_STATUS_INVALID_PARAMETER;
        }
        for (const auto& [other, selected] : plan->records) {
            if (selected->number == match->number) return USBD_STATUS_INVALID_PARAMETER;
        }
        plan->records.emplace_back(info, match);
        offset += info->Length;
    }
    // A configuration is selected with every one of its interfaces.
    if (plan->records.size() != config_->declaredInterfaces) return USBD_STATUS_INVALID_PARAMETER;
    // A device has one endpoint per address, so a configuration that declares an address twice
    // cannot be given a pipe for each: it is refused, as no transfer could tell them apart.
    bool seen[256] = {};
    for (const auto& [info, selected] : plan->records) {
        for (const detail::EndpointInfo& e : selected->endpoints) {
            if (seen[e.address]) return USBD_STATUS_INVALID_PARAMETER;
            seen[e.address] = true;
        }
    }
    return USBD_STATUS_SUCCESS;
}

// A transfer's data is at TransferBuffer or, when that is null, in the resident buffer that
// TransferBufferMDL describes: locked, or built for nonpaged pool, and long enough.
bool TransferBufferValid(PVOID buffer, PMDL mdl, ULONG length) {
    if (buffer != nullptr || length == 0) return true;
    if (mdl == nullptr) return false;
    if ((mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) == 0) return false;
    return MmGetMdlByteCount(mdl) >= length;
}

uint8_t* TransferAddress(PVOID buffer, PMDL mdl) {
    if (buffer != nullptr || mdl == nullptr) return static_cast<uint8_t*>(buffer);
    // The host has one address space: the MDL's system address is the buffer itself.
    return static_cast<uint8_t*>(MmGetMdlVirtualAddress(mdl));
}

USBD_STATUS PortImpl::ValidateLocked(PURB urb, Pipe** pipe) const {
    const size_t length = urb->UrbHeader.Length;
    if (length < sizeof(struct _URB_HEADER)) return USBD_STATUS_INVALID_PARAMETER;
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
            const auto& r = urb->UrbControlDescriptorRequest;
            if (length < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)) {
                return USBD_STATUS_INVALID_PARAMETER;
            }
            if (r.UrbLink != nullptr || !TransferBufferValid(r.TransferBuffer, r.TransferBufferMDL,
                                                             r.TransferBufferLength)) {
                return USBD_STATUS_INVALID_PARAMETER;
            }
            return USBD_STATUS_SUCCESS;
        }
        case URB_FUNCTION_SELECT_CONFIGURATION: {
            SelectPlan plan;
            return PlanSelect(urb, &plan);
        }
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: {
            if (length < sizeof(struct _URB_PIPE_REQUEST)) return USBD_STATUS_INVALID_PARAMETER;
            const Pipe* found = FindPipeLocked(urb->UrbPipeRequest.PipeHandle);
            if (found == nullptr) return USBD_STATUS_INVALID_PIPE_HANDLE;
            *pipe = const_cast<Pipe*>(found);
            return USBD_STATUS_SUCCESS;
        }
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
            const auto& r = urb->UrbBulkOrInterruptTransfer;
            if (length < sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)) {
                return USBD_STATUS_INVALID_PARAMETER;
            }
            const Pipe* found = FindPipeLocked(r.PipeHandle);
            if (found == nullptr) return USBD_STATUS_INVALID_PIPE_HANDLE;
            *pipe = const_cast<Pipe*>(found);
            if (found->type != UsbdPipeTypeBulk && found->type != UsbdPipeTypeInterrupt) {
                return USBD_STATUS_INVALID_PARAMETER;
            }
            if (r.UrbLink != nullptr ||
                !TransferBufferValid(r.TransferBuffer, r.TransferBufferMDL,
                                     r.TransferBufferLength) ||
                r.TransferBufferLength > found->maximumTransferSize) {
                return USBD_STATUS_INVALID_PARAMETER;
            }
            // The direction is the caller's to state: USBD_TRANSFER_DIRECTION_IN set for a read,
            // clear for a write. A read that leaves it clear asks to send on an IN pipe.
            const bool askedIn = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
            if (askedIn != (USB_ENDPOINT_DIRECTION_IN(found->endpoint) != 0)) {
                return USBD_STATUS_INVALID_PARAMETER;
            }
            return USBD_STATUS_SUCCESS;
        }
        default:
            return USBD_STATUS_INVALID_URB_FUNCTION;
    }
}

}  // namespace emu::usb::detail

// Submission: a URB arrives at the physical device object, is refused at once or queued for
// the bus thread, and a queued transfer can be cancelled.
#include <cstring>

#include "bus_impl.hpp"

namespace emu::usb::detail {
namespace {

VOID CancelTransfer(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    static_cast<PortImpl*>(irp->Tail.Overlay.DriverContext[0])->CancelQueued(irp);
}

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Fills what the trace shows of a control request: its direction, its data buffer and the
// standard request that carries it on the default pipe (the pipe request's own endpoint for an
// abort, which has no setup packet).
void DescribeControl(Request& request, PURB urb, const Pipe* pipe) {
    request.pipeType = UsbdPipeTypeControl;
    switch (request.function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
            const auto& r = urb->UrbControlDescriptorRequest;
            request.descriptorType = r.DescriptorType;
            request.in = true;
            request.buffer = TransferAddress(r.TransferBuffer, r.TransferBufferMDL);
            request.requested = r.TransferBufferLength;
            request.setup = {USB_ENDPOINT_DIRECTION_MASK,
                             USB_REQUEST_GET_DESCRIPTOR,
                             r.Index,
                             r.DescriptorType,
                             static_cast<uint8_t>(r.LanguageId & 0xFF),
                             static_cast<uint8_t>(r.LanguageId >> 8),
                             static_cast<uint8_t>(r.TransferBufferLength & 0xFF),
                             static_cast<uint8_t>((r.TransferBufferLength >> 8) & 0xFF)};
            break;
        }
        case URB_FUNCTION_SELECT_CONFIGURATION: {
            const USB_CONFIGURATION_DESCRIPTOR* d =
                urb->UrbSelectConfiguration.ConfigurationDescriptor;
            request.setup = {0, USB_REQUEST_SET_CONFIGURATION,
                             d != nullptr ? d->bConfigurationValue : uint8_t{0}};
            break;
        }
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
            request.endpoint = pipe->endpoint;
            // CLEAR_FEATURE(ENDPOINT_HALT) to the endpoint.
            request.setup = {BMREQUEST_TO_ENDPOINT, USB_REQUEST_CLEAR_FEATURE, 0, 0,
                             pipe->endpoint};
            break;
        case URB_FUNCTION_ABORT_PIPE:
            request.endpoint = pipe->endpoint;
            request.in = USB_ENDPOINT_DIRECTION_IN(pipe->endpoint);
            break;
        default:
            break;
    }
}

}  // namespace

NTSTATUS PortImpl::RefuseAtOnce(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd,
                                const Pipe* pipe) {
    if (pipe != nullptr && IsTransfer(urb->UrbHeader.Function)) {
        Request record;
        record.irp = irp;
        record.id = ++bus_.nextId;
        record.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        record.deviceAddress = address_;
        record.pipeType = pipe->type;
        record.endpoint = pipe->endpoint;
        record.in = USB_ENDPOINT_DIRECTION_IN(pipe->endpoint);
        record.requested = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        record.submitted = Now();
        bus_.RecordLocked(record, status, usbd);
    }
    // Members beyond the header are written only when the URB is long enough to hold them.
    urb->UrbHeader.Status = usbd;
    const size_t length = urb->UrbHeader.Length;
    if (IsTransfer(urb->UrbHeader.Function) &&
        length >= sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)) {
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    }
    if (urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE &&
        length >= sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)) {
        urb->UrbControlDescriptorRequest.TransferBufferLength = 0;
    }
    return status;
}

NTSTATUS PortImpl::Submit(PIRP irp, PURB urb) {
    if (urb == nullptr) return CompleteWith(irp, STATUS_INVALID_PARAMETER);

    std::unique_lock lock(bus_.mu);
    NTSTATUS refuse = STATUS_SUCCESS;
    if (state_ != State::Plugged) {
        const Pipe* pipe = nullptr;
        if (IsTransfer(urb->UrbHeader.Function) &&
            urb->UrbHeader.Length >= sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)) {
            pipe = FindPipeLocked(urb->UrbBulkOrInterruptTransfer.PipeHandle);
        }
        refuse = RefuseAtOnce(irp, urb, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, pipe);
        lock.unlock();
        return CompleteWith(irp, refuse);
    }

    Pipe* pipe = nullptr;
    const USBD_STATUS valid = ValidateLocked(urb, &pipe);
    if (!USBD_SUCCESS(valid)) {
        refuse = RefuseAtOnce(irp, urb, detail::NtStatusFromUsbd(valid), valid, pipe);
        lock.unlock();
        return CompleteWith(irp, refuse);
    }

    std::unique_ptr<Request> request = bus_.NewRequestLocked();
    request->lane = lane_;
    request->irp = irp;
    request->urb = urb;
    request->pdo = pdo_;
    request->deviceAddress = address_;
    request->function = urb->UrbHeader.Function;
    request->id = ++bus_.nextId;
    request->submitted = Now();
    // The bus thread may pump at a moment just gone (the deadline it woke for on the wall
    // clock); a request is never served before it was submitted.
    request->notBefore = request->submitted;
    const bool transfer = IsTransfer(request->function);
    if (transfer) {
        const auto& r = urb->UrbBulkOrInterruptTransfer;
        request->endpoint = pipe->endpoint;
        request->in = USB_ENDPOINT_DIRECTION_IN(pipe->endpoint);
        request->pipeType = pipe->type;
        request->buffer = TransferAddress(r.TransferBuffer, r.TransferBufferMDL);
        request->requested = r.TransferBufferLength;
    } else {
        DescribeControl(*request, urb, pipe);
    }

    NTSTATUS refuseStatus;
    USBD_STATUS refuseUsbd;
    if (TakeRefusalLocked(*request, &refuseStatus, &refuseUsbd)) {
        refuse = RefuseAtOnce(irp, urb, refuseStatus, refuseUsbd, pipe);
        lock.unlock();
        return CompleteWith(irp, refuse);
    }
    TakeFaultsLocked(*request);

    if (transfer && ServeInlineLocked(*request, *pipe)) {
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = request->moved;
        *request = Request{};
        if (bus_.spareRequests.size() < Bus::Impl::kSpareRequests) {
            bus_.spareRequests.push_back(std::move(request));
        }
        lock.unlock();
        return CompleteWith(irp, STATUS_SUCCESS);
    }

    IoMarkIrpPending(irp);
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    if (transfer) {
        irp->Tail.Overlay.DriverContext[0] = this;
        IoSetCancelRoutine(irp, CancelTransfer);
        // IoCancelIrp may set Cancel on another processor at any moment: read it as the
        // single access that it is written with.
        if (__atomic_load_n(&irp->Cancel, __ATOMIC_ACQUIRE) &&
            IoSetCancelRoutine(irp, nullptr) != nullptr) {
            bus_.CompleteLocked(std::move(request), STATUS_CANCELLED, USBD_STATUS_CANCELED);
        } else {
            // A cancel routine that is already running finds the request here.
            pipe->queue.push_back(std::move(request));
        }
    } else {
        control_.push_back(std::move(request));
    }
    lock.unlock();
    lane().wake.Notify();
    return STATUS_PENDING;
}

bool PortImpl::ServeInlineLocked(Request& request, const Pipe& pipe) {
    if (!inlineIn_ || !request.in || bus_.wireModel || !pipe.queue.empty() || pipe.halted) {
        return false;
    }
    if (request.fail || request.stall || request.nakForever || request.shortLength ||
        request.notBefore > request.submitted) {
        return false;
    }
    auto queued = inPackets_.find(pipe.endpoint);
    if (queued == inPackets_.end() || queued->second.empty() ||
        queued->second.front().availableAt > request.submitted) {
        return false;
    }
    const std::vector<uint8_t>& packet = queued->second.front().bytes;
    // Only a packet that ends the transfer completes it inline; one that would not fit is left
    // to the pump, which reports the overrun.
    if (packet.size() > request.requested) return false;
    if (packet.size() != request.requested && packet.size() >= pipe.maxPacket) return false;
    if (!packet.empty()) std::memcpy(request.buffer, packet.data(), packet.size());
    request.moved = static_cast<uint32_t>(packet.size());
    request.wireAt = request.submitted;
    queued->second.pop_front();
    bus_.RecordLocked(request, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    return true;
}

void PortImpl::CancelQueued(PIRP irp) {
    {
        std::lock_guard lock(bus_.mu);
        auto take = [&](std::vector<Pipe>& pipes) {
            for (Pipe& pipe : pipes) {
                for (auto it = pipe.queue.begin(); it != pipe.queue.end(); ++it) {
                    if ((*it)->irp != irp) continue;
                    std::unique_ptr<Request> request = std::move(*it);
                    pipe.queue.erase(it);
                    bus_.CompleteLocked(std::move(request), STATUS_CANCELLED, USBD_STATUS_CANCELED);
                    return true;
                }
            }
            return false;
        };
        if (!take(pipes_)) take(closing_);
        std::erase_if(closing_, [](const Pipe& pipe) { return pipe.queue.empty(); });
    }
    lane().wake.Notify();
}

}  // namespace emu::usb::detail

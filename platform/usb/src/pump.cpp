// The pump: the bus thread's work on a port. Control requests are served in order of
// submission; each pipe serves its head transfer, one routine a URB kind.
#include <algorithm>
#include <cstring>

#include "bus_impl.hpp"

namespace emu::usb::detail {

// ---------------------------------------------------------------------------------------------
// Control requests
// ---------------------------------------------------------------------------------------------

std::optional<bool> PortImpl::ServeControlLocked(std::unique_ptr<Request> request) {
    PURB urb = request->urb;
    if (request->fail) {
        const NTSTATUS status = request->failStatus;
        const USBD_STATUS usbd = request->failUsbd;
        if (request->function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
            urb->UrbControlDescriptorRequest.TransferBufferLength = 0;
        }
        bus_.CompleteLocked(std::move(request), status, usbd);
        return std::nullopt;
    }
    switch (request->function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            ServeDescriptorLocked(std::move(request));
            return std::nullopt;
        case URB_FUNCTION_SELECT_CONFIGURATION:
            return ServeSelectLocked(std::move(request));
        case URB_FUNCTION_ABORT_PIPE:
            ServeAbortLocked(std::move(request));
            return std::nullopt;
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
            ServeResetLocked(std::move(request));
            return std::nullopt;
        default:
            // Validation admitted nothing else.
            bus_.CompleteLocked(std::move(request), STATUS_INVALID_PARAMETER,
                                USBD_STATUS_INVALID_URB_FUNCTION);
            return std::nullopt;
    }
}

void PortImpl::ServeDescriptorLocked(std::unique_ptr<Request> request) {
    auto& r = request->urb->UrbControlDescriptorRequest;
    const std::vector<uint8_t>* source = nullptr;
    if (r.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE && r.Index == 0) {
        source = &descriptors_.device;
    } else if (r.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && r.Index == 0) {
        source = &descriptors_.configuration;
    }
    if (source == nullptr) {
        // The device stalls a request for a descriptor it does not have.
        r.TransferBufferLength = 0;
        bus_.CompleteLocked(std::move(request), STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
        return;
    }
    const size_t n = std::min<size_t>(r.TransferBufferLength, source->size());
    if (n != 0) std::memcpy(r.TransferBuffer, source->data(), n);
    r.TransferBufferLength = static_cast<ULONG>(n);
    bus_.CompleteLocked(std::move(request), STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

std::optional<bool> PortImpl::ServeSelectLocked(std::unique_ptr<Request> request) {
    PURB urb = request->urb;
    SelectPlan plan;
    const USBD_STATUS planned = PlanSelect(urb, &plan);
    if (!USBD_SUCCESS(planned)) {
        bus_.CompleteLocked(std::move(request), detail::NtStatusFromUsbd(planned), planned);
        return std::nullopt;
    }
    // Selecting a configuration closes the pipes of the one before: what is still queued
    // on them ends as cancelled, and their handles become stale.
    const bool wasConfigured = configured_;
    EndQueuedLocked(STATUS_CANCELLED, USBD_STATUS_CANCELED);
    DropPipesLocked();
    auto& select = urb->UrbSelectConfiguration;
    if (select.ConfigurationDescriptor == nullptr) {
        select.ConfigurationHandle = nullptr;
        bus_.CompleteLocked(std::move(request), STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        return wasConfigured ? std::optional<bool>(false) : std::nullopt;
    }
    for (auto& [info, interface] : plan.records) {
        info->Class = interface->interfaceClass;
        info->SubClass = interface->interfaceSubClass;
        info->Protocol = interface->interfaceProtocol;
        info->Reserved = 0;
        info->InterfaceHandle = bus_.NewHandleLocked();
        info->NumberOfPipes = static_cast<ULONG>(interface->endpoints.size());
        for (size_t j = 0; j < interface->endpoints.size(); ++j) {
            const detail::EndpointInfo& e = interface->endpoints[j];
            USBD_PIPE_INFORMATION& p = info->Pipes[j];
            p.MaximumPacketSize = e.maxPacketSize;
            p.EndpointAddress = e.address;
            p.Interval = e.interval;
            p.PipeType = static_cast<USBD_PIPE_TYPE>(e.attributes & USB_ENDPOINT_TYPE_MASK);
            p.PipeHandle = bus_.NewHandleLocked();
            if (p.MaximumTransferSize == 0) {
                p.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            }
            pipes_.push_back(Pipe{
                e.address, p.PipeType, e.maxPacketSize, p.PipeHandle, p.MaximumTransferSize, {}});
        }
    }
    select.ConfigurationHandle = bus_.NewHandleLocked();
    configured_ = true;
    bus_.CompleteLocked(std::move(request), STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    return true;
}

void PortImpl::ServeAbortLocked(std::unique_ptr<Request> request) {
    Pipe* pipe = FindPipeLocked(request->urb->UrbPipeRequest.PipeHandle);
    if (pipe == nullptr) {
        bus_.CompleteLocked(std::move(request), STATUS_INVALID_PARAMETER,
                            USBD_STATUS_INVALID_PIPE_HANDLE);
        return;
    }
    EndQueuedLocked(*pipe, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    bus_.CompleteLocked(std::move(request), STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

// Clears the halt of a pipe (the device's endpoint and the host's side); transfers still
// queued on it stay queued and are served again.
void PortImpl::ServeResetLocked(std::unique_ptr<Request> request) {
    Pipe* pipe = FindPipeLocked(request->urb->UrbPipeRequest.PipeHandle);
    if (pipe == nullptr) {
        bus_.CompleteLocked(std::move(request), STATUS_INVALID_PARAMETER,
                            USBD_STATUS_INVALID_PIPE_HANDLE);
        return;
    }
    pipe->halted = false;
    bus_.CompleteLocked(std::move(request), STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// Transfers
// ---------------------------------------------------------------------------------------------

// Serves the head OUT transfer of a pipe: one packet offered to the device.
PortImpl::Step PortImpl::PumpOutHeadLocked(std::unique_lock<std::mutex>& lock, uint8_t endpoint,
                                           Pipe* pipe, bool* progress) {
    Request& head = *pipe->queue.front();
    if (head.nakForever || head.nakWaiting) return Step::Blocked;
    const uint32_t n = std::min<uint32_t>(pipe->maxPacket, head.requested - head.moved);
    // The device reads a copy: a cancel may end the request while it looks.
    std::vector<uint8_t> packet;
    if (n != 0) packet.assign(head.buffer + head.moved, head.buffer + head.moved + n);
    const uint64_t id = head.id;
    lock.unlock();
    const bool taken = function_.TakeOut(endpoint, packet.data(), packet.size());
    lock.lock();
    *progress = true;
    if (state_ != State::Plugged) return Step::Blocked;
    pipe = PipeForEndpointLocked(endpoint);
    if (pipe == nullptr || pipe->queue.empty() || pipe->queue.front()->id != id ||
        pipe->queue.front()->cancelling) {
        return Step::Again;
    }
    Request& same = *pipe->queue.front();
    if (!taken) {
        same.nakWaiting = true;
        return Step::Blocked;
    }
    same.moved += n;
    std::unique_ptr<Request> done;
    if (same.moved == same.requested && DequeueHeadLocked(*pipe, &done)) {
        bus_.CompleteLocked(std::move(done), STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
    return Step::Again;
}

// Serves the head IN transfer of a pipe: the device's next packet, if it has one.
PortImpl::Step PortImpl::PumpInHeadLocked(Pipe* pipe, bool* progress) {
    Request& head = *pipe->queue.front();
    const uint8_t endpoint = pipe->endpoint;
    std::unique_ptr<Request> done;
    // A zero-length packet needs nothing from the device; any other packet does.
    if (head.shortLength && *head.shortLength == 0) {
        if (!DequeueHeadLocked(*pipe, &done)) return Step::Blocked;
        bus_.CompleteLocked(std::move(done), STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        *progress = true;
        return Step::Again;
    }
    auto queued = inPackets_.find(endpoint);
    if (queued == inPackets_.end() || queued->second.empty()) return Step::Blocked;
    std::vector<uint8_t> packet = std::move(queued->second.front());
    queued->second.pop_front();
    *progress = true;
    const bool cut = head.shortLength.has_value();
    if (cut && packet.size() > *head.shortLength) packet.resize(*head.shortLength);
    const uint32_t room = head.requested - head.moved;
    if (packet.size() > room) {
        // More data than the request has room for: the request gets what fits and fails
        // with a data overrun; the rest of the packet is lost.
        if (room != 0) std::memcpy(head.buffer + head.moved, packet.data(), room);
        head.moved += room;
        if (DequeueHeadLocked(*pipe, &done)) {
            bus_.CompleteLocked(std::move(done), STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_OVERRUN);
        }
        return Step::Again;
    }
    if (!packet.empty()) std::memcpy(head.buffer + head.moved, packet.data(), packet.size());
    head.moved += static_cast<uint32_t>(packet.size());
    // A packet shorter than the pipe's maximum ends the transfer, and a full buffer does;
    // the host accepts short transfers whatever USBD_SHORT_TRANSFER_OK says.
    if (cut || packet.size() < pipe->maxPacket || head.moved == head.requested) {
        if (DequeueHeadLocked(*pipe, &done)) {
            bus_.CompleteLocked(std::move(done), STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        }
    }
    return Step::Again;
}

bool PortImpl::PumpPipeLocked(std::unique_lock<std::mutex>& lock, uint8_t endpoint, Ticks now) {
    bool progress = false;
    for (;;) {
        if (state_ != State::Plugged) return progress;
        Pipe* pipe = PipeForEndpointLocked(endpoint);
        if (pipe == nullptr || pipe->queue.empty()) return progress;
        Request& head = *pipe->queue.front();
        if (head.cancelling || head.notBefore > now) return progress;

        Step step;
        if (pipe->halted || head.stall) {
            // A halted endpoint moves nothing: the stalled transfer fails and halts the pipe,
            // and so does every one after it until the pipe is reset.
            const USBD_STATUS usbd =
                pipe->halted ? USBD_STATUS_ENDPOINT_HALTED : USBD_STATUS_STALL_PID;
            std::unique_ptr<Request> done;
            if (!DequeueHeadLocked(*pipe, &done)) return progress;
            pipe->halted = true;
            bus_.CompleteLocked(std::move(done), STATUS_UNSUCCESSFUL, usbd);
            progress = true;
            step = Step::Again;
        } else if (head.fail) {
            const NTSTATUS status = head.failStatus;
            const USBD_STATUS usbd = head.failUsbd;
            std::unique_ptr<Request> done;
            if (!DequeueHeadLocked(*pipe, &done)) return progress;
            bus_.CompleteLocked(std::move(done), status, usbd);
            progress = true;
            step = Step::Again;
        } else if (!head.in) {
            step = PumpOutHeadLocked(lock, endpoint, pipe, &progress);
        } else {
            step = PumpInHeadLocked(pipe, &progress);
        }
        if (step == Step::Blocked) return progress;
    }
}

bool PortImpl::Pump(Ticks now) {
    std::unique_lock lock(bus_.mu);
    if (state_ != State::Plugged) return false;
    bool progress = false;
    while (!control_.empty() && control_.front()->notBefore <= now) {
        std::unique_ptr<Request> request = std::move(control_.front());
        control_.pop_front();
        progress = true;
        const std::optional<bool> configured = ServeControlLocked(std::move(request));
        if (configured) {
            lock.unlock();
            function_.Configured(*configured);
            lock.lock();
            if (state_ != State::Plugged) return true;
        }
    }
    std::vector<uint8_t> endpoints;
    for (const Pipe& pipe : pipes_) endpoints.push_back(pipe.endpoint);
    for (uint8_t endpoint : endpoints) progress |= PumpPipeLocked(lock, endpoint, now);
    return progress;
}

Ticks PortImpl::NextDeadlineLocked(Ticks now) const {
    Ticks next = -1;
    auto consider = [&](const Request& r) {
        if (r.notBefore > now && (next < 0 || r.notBefore < next)) next = r.notBefore;
    };
    if (state_ != State::Plugged) return next;
    if (!control_.empty()) consider(*control_.front());
    for (const Pipe& pipe : pipes_) {
        if (!pipe.queue.empty() && !pipe.queue.front()->cancelling) consider(*pipe.queue.front());
    }
    return next;
}

void PortImpl::UnplugOnBusThread() {
    {
        std::lock_guard lock(bus_.mu);
        if (state_ != State::Plugged) return;
        state_ = State::Unplugged;
        while (!control_.empty()) {
            std::unique_ptr<Request> request = std::move(control_.front());
            control_.pop_front();
            bus_.CompleteLocked(std::move(request), STATUS_DEVICE_NOT_CONNECTED,
                                USBD_STATUS_DEVICE_GONE);
        }
        // The pipes stay as they were, so that URBs refused from now on still show in the
        // trace with their endpoints.
        EndQueuedLocked(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
        inPackets_.clear();
    }
    function_.Unplugged();
}

void PortImpl::UnconfigureOnBusThread() {
    bus_.RunOnBusThread([this] {
        bool wasConfigured;
        {
            std::lock_guard lock(bus_.mu);
            if (state_ != State::Plugged) return;
            wasConfigured = configured_;
            EndQueuedLocked(STATUS_CANCELLED, USBD_STATUS_CANCELED);
            DropPipesLocked();
        }
        if (wasConfigured) function_.Configured(false);
    });
}

}  // namespace emu::usb::detail

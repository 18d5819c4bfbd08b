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
    if (n != 0) std::memcpy(request->buffer, source->data(), n);
    r.TransferBufferLength = static_cast<ULONG>(n);
    request->moved = static_cast<uint32_t>(n);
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
            const bool periodic = p.PipeType == UsbdPipeTypeInterrupt;
            pipes_.push_back(Pipe{.endpoint = e.address,
                                  .type = p.PipeType,
                                  .maxPacket = e.maxPacketSize,
                                  .handle = p.PipeHandle,
                                  .maximumTransferSize = p.MaximumTransferSize,
                                  .origin = Now(),
                                  .interval = periodic ? LowSpeedPollingPeriod(e.interval) : 0});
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
                                           Pipe* pipe, Ticks now, bool* progress) {
    Request& head = *pipe->queue.front();
    if (head.nakForever || head.nakWaiting) return Step::Blocked;
    const uint32_t n = std::min<uint32_t>(pipe->maxPacket, head.requested - head.moved);
    // The device reads a copy: a cancel may end the request while it looks.
    std::vector<uint8_t>& packet = outCopy_;
    packet.assign(head.buffer + head.moved, head.buffer + head.moved + n);
    const uint64_t id = head.id;
    // The transaction uses its poll whether the device takes the packet or NAKs it.
    TakeSlotLocked(*pipe, head, now);
    if (bus_.wireModel) outArrives_ = now + LowSpeedTransactionTicks(n);
    lock.unlock();
    const bool taken = function_.TakeOut(endpoint, packet.data(), packet.size());
    lock.lock();
    outArrives_ = -1;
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
    if (same.moved == same.requested) {
        FinishHeadLocked(*pipe, now, n, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
    return Step::Again;
}

// Serves the head IN transfer of a pipe: the device's next packet, if it has one ready.
PortImpl::Step PortImpl::PumpInHeadLocked(Pipe* pipe, Ticks now, bool* progress) {
    Request& head = *pipe->queue.front();
    const uint8_t endpoint = pipe->endpoint;
    // A zero-length packet needs nothing from the device; any other packet does.
    if (head.shortLength && *head.shortLength == 0) {
        TakeSlotLocked(*pipe, head, now);
        FinishHeadLocked(*pipe, now, 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        *progress = true;
        return Step::Again;
    }
    auto queued = inPackets_.find(endpoint);
    if (queued == inPackets_.end() || queued->second.empty() ||
        queued->second.front().availableAt > now) {
        return Step::Blocked;  // the device NAKs
    }
    std::vector<uint8_t> packet = std::move(queued->second.front().bytes);
    queued->second.pop_front();
    TakeSlotLocked(*pipe, head, now);
    *progress = true;
    const bool cut = head.shortLength.has_value();
    if (cut && packet.size() > *head.shortLength) packet.resize(*head.shortLength);
    const uint32_t room = head.requested - head.moved;
    if (packet.size() > room) {
        // More data than the request has room for: the request gets what fits and fails
        // with a data overrun; the rest of the packet is lost.
        if (room != 0) std::memcpy(head.buffer + head.moved, packet.data(), room);
        head.moved += room;
        FinishHeadLocked(*pipe, now, packet.size(), STATUS_UNSUCCESSFUL, USBD_STATUS_DATA_OVERRUN);
        return Step::Again;
    }
    if (!packet.empty()) std::memcpy(head.buffer + head.moved, packet.data(), packet.size());
    head.moved += static_cast<uint32_t>(packet.size());
    // A packet shorter than the pipe's maximum ends the transfer, and a full buffer does;
    // the host accepts short transfers whatever USBD_SHORT_TRANSFER_OK says.
    if (cut || packet.size() < pipe->maxPacket || head.moved == head.requested) {
        FinishHeadLocked(*pipe, now, packet.size(), STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
    return Step::Again;
}

void PortImpl::FinishHeadLocked(Pipe& pipe, Ticks now, size_t bytes, NTSTATUS status,
                                USBD_STATUS usbd) {
    Request& head = *pipe.queue.front();
    if (bus_.wireModel) {
        // The transfer ends once its last packet has crossed the wire; the pump completes it
        // then (or a cancel routine earlier, as it would on the hardware).
        head.completeAt = now + LowSpeedTransactionTicks(bytes);
        head.outcome = status;
        head.outcomeUsbd = usbd;
        return;
    }
    std::unique_ptr<Request> done;
    if (DequeueHeadLocked(pipe, &done)) bus_.CompleteLocked(std::move(done), status, usbd);
}

Ticks PortImpl::NextSlotLocked(const Pipe& pipe, Ticks t) const {
    if (!bus_.wireModel) return t;
    t = std::max(t, pipe.nextFree);
    if (pipe.interval == 0) return t;
    const Ticks since = t - pipe.origin;
    const Ticks polls = (since + pipe.interval - 1) / pipe.interval;
    return pipe.origin + polls * pipe.interval;
}

void PortImpl::TakeSlotLocked(Pipe& pipe, Request& head, Ticks now) {
    if (head.wireAt < 0) head.wireAt = now;
    if (!bus_.wireModel) return;
    // This poll is used; the next transaction of the pipe waits for the next one. A pipe
    // without an interval (bulk) is busy while the packet is on the wire.
    if (pipe.interval == 0) {
        pipe.nextFree = now + LowSpeedTransactionTicks(pipe.maxPacket);
        return;
    }
    const Ticks poll = pipe.origin + (now - pipe.origin) / pipe.interval * pipe.interval;
    pipe.nextFree = poll + pipe.interval;
}

Ticks PortImpl::HeadDeadlineLocked(const Pipe& pipe, Ticks now) const {
    if (pipe.queue.empty()) return -1;
    const Request& head = *pipe.queue.front();
    if (head.cancelling) return -1;
    if (head.notBefore > now) return head.notBefore;
    if (head.completeAt >= 0) return head.completeAt;
    if (pipe.halted || head.stall || head.fail) return -1;  // served at once
    Ticks ready = now;
    if (!head.in) {
        if (head.nakForever || head.nakWaiting) return -1;  // waits for Kick
    } else if (!(head.shortLength && *head.shortLength == 0)) {
        auto queued = inPackets_.find(pipe.endpoint);
        if (queued == inPackets_.end() || queued->second.empty()) return -1;  // waits for SendIn
        ready = std::max(ready, queued->second.front().availableAt);
    }
    return NextSlotLocked(pipe, ready);
}

bool PortImpl::PumpPipeLocked(std::unique_lock<std::mutex>& lock, uint8_t endpoint, Ticks now) {
    bool progress = false;
    for (;;) {
        if (state_ != State::Plugged) return progress;
        Pipe* pipe = PipeForEndpointLocked(endpoint);
        if (pipe == nullptr || pipe->queue.empty()) return progress;
        Request& head = *pipe->queue.front();
        if (head.cancelling || head.notBefore > now) return progress;
        if (head.completeAt >= 0) {
            // Its last packet is on the wire.
            if (head.completeAt > now) return progress;
            const NTSTATUS status = head.outcome;
            const USBD_STATUS usbd = head.outcomeUsbd;
            std::unique_ptr<Request> done;
            if (!DequeueHeadLocked(*pipe, &done)) return progress;
            bus_.CompleteLocked(std::move(done), status, usbd);
            progress = true;
            continue;
        }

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
        } else if (head.fail || (pipe->maxPacket == 0 && head.moved < head.requested)) {
            // An armed failure; or an endpoint whose maximum packet size is 0, which carries no
            // data: a transfer with data cannot be scheduled on it and fails at once, rather
            // than being offered to the device zero bytes at a time for ever.
            const NTSTATUS status = head.fail ? head.failStatus : STATUS_INVALID_PARAMETER;
            const USBD_STATUS usbd = head.fail ? head.failUsbd : USBD_STATUS_INVALID_PARAMETER;
            std::unique_ptr<Request> done;
            if (!DequeueHeadLocked(*pipe, &done)) return progress;
            bus_.CompleteLocked(std::move(done), status, usbd);
            progress = true;
            step = Step::Again;
        } else if (NextSlotLocked(*pipe, now) > now) {
            step = Step::Blocked;  // the pipe's next poll has not come
        } else if (!head.in) {
            step = PumpOutHeadLocked(lock, endpoint, pipe, now, &progress);
        } else {
            step = PumpInHeadLocked(pipe, now, &progress);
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
    // By endpoint address: a pipe may go while the lock is let go for the device.
    pumpEndpoints_.clear();
    for (const Pipe& pipe : pipes_) pumpEndpoints_.push_back(pipe.endpoint);
    for (size_t i = 0; i < pumpEndpoints_.size(); ++i) {
        progress |= PumpPipeLocked(lock, pumpEndpoints_[i], now);
    }
    return progress;
}

// A head that fell due since the pump last looked (the wall clock moves while the bus thread
// works) yields `now`, so that the bus thread pumps again instead of waiting without a limit.
Ticks PortImpl::NextDeadlineLocked(Ticks now) const {
    Ticks next = -1;
    auto consider = [&](Ticks t) {
        if (t < 0) return;
        t = std::max(t, now);
        if (next < 0 || t < next) next = t;
    };
    if (state_ != State::Plugged) return next;
    if (!control_.empty()) consider(control_.front()->notBefore);
    for (const Pipe& pipe : pipes_) consider(HeadDeadlineLocked(pipe, now));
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
    bus_.RunOnLane(lane(), [this] {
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

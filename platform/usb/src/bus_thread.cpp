// The bus threads, one a port (its lane): each pumps its port, runs the work that callers hand
// it, and completes the requests the pump ended, at DISPATCH_LEVEL and with no lock of the bus
// held.
#include "bus_impl.hpp"

namespace emu::usb {

void Bus::Impl::TrimTraceLocked() {
    const size_t limit = traceOptions.limit;
    while (limit != 0 && trace.size() > limit) {
        trace.pop_front();
        ++traceDropped;
    }
}

void Bus::Impl::RecordLocked(const Request& r, NTSTATUS status, USBD_STATUS usbd) {
    if (!traceOptions.enabled) return;
    TraceRecord record{};
    record.when = Now();
    record.endpointAddress = r.endpoint;
    record.in = r.in;
    record.status = status;
    record.usbdStatus = usbd;
    record.submitted = r.submitted;
    record.requested = r.requested;
    if (r.buffer != nullptr) {
        if (r.in) {
            record.data.assign(r.buffer, r.buffer + r.moved);
        } else {
            record.submittedData.assign(r.buffer, r.buffer + r.requested);
            record.data.assign(r.buffer, r.buffer + r.moved);
        }
    }
    // The bus's own serial number of the request, the same in every run (an address is not).
    record.irpId = r.id;
    record.deviceAddress = r.deviceAddress;
    record.pipeType = static_cast<uint8_t>(r.pipeType);
    // A control request is served the moment its turn comes; a transfer that ended before any
    // of its packets crossed the wire (cancelled, refused, failed) has no wire time.
    record.wire = r.wireAt >= 0 ? r.wireAt : (IsTransfer(r.function) ? -1 : record.when);
    record.urbFunction = r.function;
    record.setup = r.setup;
    trace.push_back(std::move(record));
    TrimTraceLocked();
}

void Bus::Impl::CompleteLocked(std::unique_ptr<Request> request, NTSTATUS status,
                               USBD_STATUS usbd) {
    if (IsTransfer(request->function) || IsTracedControl(request->function)) {
        RecordLocked(*request, status, usbd);
    }
    Lane* lane = request->lane;
    lane->completions.emplace_back(std::move(request), std::make_pair(status, usbd));
}

std::unique_ptr<Request> Bus::Impl::NewRequestLocked() {
    if (spareRequests.empty()) return std::make_unique<Request>();
    std::unique_ptr<Request> request = std::move(spareRequests.back());
    spareRequests.pop_back();
    return request;
}

void Bus::Impl::Flush(Lane& lane) {
    if (lane.inFlush) {
        // A completion routine of the flush under way made the lane flush again.
        std::vector<Completion> ready;
        FlushSet(lane, ready);
        return;
    }
    lane.inFlush = true;
    FlushSet(lane, lane.flushing);
    lane.inFlush = false;
}

void Bus::Impl::FlushSet(Lane& lane, std::vector<Completion>& ready) {
    {
        std::lock_guard lock(mu);
        ready.swap(lane.completions);
    }
    if (ready.empty()) return;
    for (auto& [request, status] : ready) {
        PIRP irp = request->irp;
        request->urb->UrbHeader.Status = status.second;
        if (IsTransfer(request->function)) {
            request->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = request->moved;
        } else if (request->function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE &&
                   !NT_SUCCESS(status.first)) {
            request->urb->UrbControlDescriptorRequest.TransferBufferLength = 0;
        }
        irp->IoStatus.Status = status.first;
        irp->IoStatus.Information = 0;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        {
            DeviceContext context(request->pdo);
            IofCompleteRequest(irp, IO_NO_INCREMENT);
        }
        KeLowerIrql(old);
    }
    std::lock_guard lock(mu);
    for (auto& completion : ready) {
        if (spareRequests.size() >= kSpareRequests) break;
        *completion.first = Request{};
        spareRequests.push_back(std::move(completion.first));
    }
    ready.clear();
}

bool Bus::Impl::CompleteNextPower(Lane& lane) {
    PendingPower next{};
    {
        std::lock_guard lock(mu);
        if (lane.power.empty()) return false;
        next = lane.power.front();
        lane.power.pop_front();
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(next.irp);
    // The new state is recorded while the bus thread is still at PASSIVE_LEVEL: the power
    // manager accepts a lower-powered state only at or below APC_LEVEL. The completion itself
    // runs at DISPATCH_LEVEL, as a bus driver's may.
    if (NT_SUCCESS(next.status) && stack->Parameters.Power.Type == DevicePowerState) {
        DeviceContext context(next.pdo);
        PoSetPowerState(next.pdo, DevicePowerState, stack->Parameters.Power.State);
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    {
        DeviceContext context(next.pdo);
        PoStartNextPowerIrp(next.irp);
        next.irp->IoStatus.Status = next.status;
        next.irp->IoStatus.Information = 0;
        IofCompleteRequest(next.irp, IO_NO_INCREMENT);
    }
    KeLowerIrql(old);
    return true;
}

Ticks Bus::Impl::NextDeadline(Lane& lane) const {
    std::lock_guard lock(mu);
    return lane.port->NextDeadlineLocked(Now());
}

void Bus::Impl::RunOnLane(Lane& lane, std::function<void()> job) {
    if (lane.OnLaneThread()) {
        job();
        Flush(lane);
        return;
    }
    std::unique_lock lock(mu);
    lane.jobs.push_back(std::move(job));
    const uint64_t ticket = ++lane.jobsPosted;
    lock.unlock();
    lane.wake.Notify();
    lock.lock();
    lane.jobsDone.wait(lock, [&] { return lane.jobsServed >= ticket; });
}

void Bus::Impl::WakeAll() {
    std::vector<Lane*> all;
    {
        std::lock_guard lock(mu);
        for (auto& lane : lanes) all.push_back(lane.get());
    }
    for (Lane* lane : all) lane->wake.Notify();
}

void Bus::Impl::Run(Lane& lane) {
    lane.threadId.store(std::this_thread::get_id());
    // The moment the pump serves. A wait that ran out pumps at its deadline: on the wall clock
    // the thread wakes a little after it, and a poll served late must still be that poll, not
    // the next one (which would move every deadline on by an interval, for ever).
    Ticks due = -1;
    for (;;) {
        bool stop;
        bool powerWaiting;
        {
            // One look under the lock for the whole iteration: a job or power request that
            // arrives after it notifies `wake`, so the next iteration sees it.
            std::lock_guard lock(mu);
            lane.running.swap(lane.jobs);
            stop = stopping;
            powerWaiting = !lane.power.empty();
        }
        for (auto& job : lane.running) job();
        bool progress = lane.port->Pump(due >= 0 ? due : Now());
        due = -1;
        Flush(lane);
        if (powerWaiting) progress |= CompleteNextPower(lane);
        if (!lane.running.empty()) {
            {
                std::lock_guard lock(mu);
                lane.jobsServed += lane.running.size();
            }
            lane.running.clear();
            lane.jobsDone.notify_all();
            progress = true;
        }
        if (stop) {
            std::lock_guard lock(mu);
            if (lane.jobs.empty() && lane.completions.empty() && lane.power.empty()) break;
            continue;
        }
        if (progress) continue;
        const Ticks deadline = NextDeadline(lane);
        if (!lane.wake.WaitUntil(deadline)) due = deadline;
    }
}

}  // namespace emu::usb

// The bus thread: it pumps every port, runs the work that callers hand it, and completes the
// requests the pump ended, at DISPATCH_LEVEL and with no lock of the bus held.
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
    completions.emplace_back(std::move(request), std::make_pair(status, usbd));
}

void Bus::Impl::Flush() {
    std::vector<std::pair<std::unique_ptr<Request>, std::pair<NTSTATUS, USBD_STATUS>>> ready;
    {
        std::lock_guard lock(mu);
        ready.swap(completions);
    }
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
}

bool Bus::Impl::CompleteNextPower() {
    PendingPower next{};
    {
        std::lock_guard lock(mu);
        if (power.empty()) return false;
        next = power.front();
        power.pop_front();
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

bool Bus::Impl::PumpAll(Ticks now) {
    std::vector<PortImpl*> live;
    {
        std::lock_guard lock(mu);
        for (auto& port : ports) live.push_back(port.get());
    }
    bool progress = false;
    for (PortImpl* port : live) progress |= port->Pump(now);
    return progress;
}

Ticks Bus::Impl::NextDeadline() const {
    std::lock_guard lock(mu);
    const Ticks now = Now();
    Ticks next = -1;
    for (const auto& port : ports) {
        const Ticks t = port->NextDeadlineLocked(now);
        if (t >= 0 && (next < 0 || t < next)) next = t;
    }
    return next;
}

void Bus::Impl::RunOnBusThread(std::function<void()> job) {
    if (std::this_thread::get_id() == busThread.load()) {
        job();
        Flush();
        return;
    }
    std::unique_lock lock(mu);
    jobs.push_back(std::move(job));
    const uint64_t ticket = ++jobsPosted;
    lock.unlock();
    wake.Notify();
    lock.lock();
    jobsDone.wait(lock, [&] { return jobsServed >= ticket; });
}

void Bus::Impl::Run() {
    busThread.store(std::this_thread::get_id());
    // The moment the pump serves. A wait that ran out pumps at its deadline: on the wall clock
    // the thread wakes a little after it, and a poll served late must still be that poll, not
    // the next one (which would move every deadline on by an interval, for ever).
    Ticks due = -1;
    for (;;) {
        std::deque<std::function<void()>> work;
        bool stop;
        {
            std::lock_guard lock(mu);
            work.swap(jobs);
            stop = stopping;
        }
        for (auto& job : work) job();
        bool progress = PumpAll(due >= 0 ? due : Now());
        due = -1;
        Flush();
        progress |= CompleteNextPower();
        if (!work.empty()) {
            {
                std::lock_guard lock(mu);
                jobsServed += work.size();
            }
            jobsDone.notify_all();
            progress = true;
        }
        if (stop) {
            std::lock_guard lock(mu);
            if (jobs.empty() && completions.empty() && power.empty()) break;
            continue;
        }
        if (progress) continue;
        const Ticks deadline = NextDeadline();
        if (!wake.WaitUntil(deadline)) due = deadline;
    }
}

}  // namespace emu::usb

// The emulated USB bus: a bus driver with one physical device object per plugged device. It
// serves the URBs of IOCTL_INTERNAL_USB_SUBMIT_URB, queues transfers per pipe, and completes
// every request it accepts on the plugged device's own bus thread at DISPATCH_LEVEL. The records
// and the locking rule are in bus_impl.hpp; the physical device's dispatch, URB checking, fault
// arming, the pump and the bus thread each have their own file.
#include "bus_impl.hpp"

namespace emu::usb {

using detail::FormatTrace;
using detail::WriteCaptureFile;

Bus::Bus(BusOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->wireModel = options.wireModel;
    impl_->driver = CreateHostDriver(u"\\Driver\\EmuUsbBus");
    detail::InstallPdoDispatch(impl_->driver);
}

Bus::~Bus() {
    std::vector<PortImpl*> ports;
    {
        std::lock_guard lock(impl_->mu);
        for (auto& port : impl_->ports) ports.push_back(port.get());
    }
    for (PortImpl* port : ports) {
        if (port->Plugged()) Unplug(*port);
    }
    std::vector<Lane*> lanes;
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
        for (auto& lane : impl_->lanes) lanes.push_back(lane.get());
    }
    for (Lane* lane : lanes) {
        lane->wake.Notify();
        lane->thread->Join();
    }
    for (PortImpl* port : ports) port->DeletePdo();
    DeleteHostDriver(impl_->driver);
}

Port& Bus::Plug(Descriptors descriptors, Function& function, std::string name) {
    Lane* lane = nullptr;
    PortImpl* plugged = nullptr;
    {
        // The port's lane only ever sees a port whose device object exists.
        std::lock_guard lock(impl_->mu);
        const auto address = static_cast<uint16_t>(impl_->ports.size() + 1);
        auto port = std::make_unique<PortImpl>(*impl_, address, std::move(name),
                                               std::move(descriptors), function);
        const NTSTATUS status = port->CreatePdo(impl_->driver);
        if (!NT_SUCCESS(status)) {
            verifier::Report(Rule::Other, "usb bus", "IoCreateDevice failed for a plugged device");
        }
        impl_->lanes.push_back(std::make_unique<Lane>(port.get()));
        lane = impl_->lanes.back().get();
        port->AttachLane(lane);
        plugged = port.get();
        impl_->ports.push_back(std::move(port));
    }
    // Started with the bus's lock free: the thread's first look takes it. No request reaches
    // the port before Plug returns.
    lane->thread =
        std::make_unique<Thread>("usb-bus", [impl = impl_.get(), lane] { impl->Run(*lane); });
    return *plugged;
}

void Bus::Unplug(Port& port) {
    auto* p = static_cast<PortImpl*>(&port);
    impl_->RunOnLane(p->lane(), [p] { p->UnplugOnBusThread(); });
}

void Bus::ReleasePdo(Port& port) {
    auto* p = static_cast<PortImpl*>(&port);
    if (p->Plugged()) Unplug(port);
    p->DeletePdo();
}

void Bus::SetOptions(const BusOptions& options) {
    {
        std::lock_guard lock(impl_->mu);
        impl_->wireModel = options.wireModel;
    }
    impl_->WakeAll();
}

std::vector<TraceRecord> Bus::Trace(TraceScope scope) const {
    std::lock_guard lock(impl_->mu);
    std::vector<TraceRecord> records;
    for (const TraceRecord& r : impl_->trace) {
        if (scope == TraceScope::All || detail::IsTransfer(r.urbFunction)) records.push_back(r);
    }
    return records;
}

void Bus::ClearTrace() {
    std::lock_guard lock(impl_->mu);
    impl_->trace.clear();
    impl_->traceDropped = 0;
}

void Bus::SetTraceOptions(const TraceOptions& options) {
    std::lock_guard lock(impl_->mu);
    impl_->traceOptions = options;
    impl_->TrimTraceLocked();
}

uint64_t Bus::TraceDropped() const {
    std::lock_guard lock(impl_->mu);
    return impl_->traceDropped;
}

std::string Bus::TraceText(const std::function<std::string(const TraceRecord&)>& decode) const {
    return FormatTrace(Trace(), decode);
}

bool Bus::WriteCapture(const std::string& path, std::string* error) const {
    return WriteCaptureFile(Trace(TraceScope::All), path, error);
}

}  // namespace emu::usb

// The emulated USB bus: a bus driver with one physical device object per plugged device. It
// serves the URBs of IOCTL_INTERNAL_USB_SUBMIT_URB, queues transfers per pipe, and completes
// every request it accepts on its own thread at DISPATCH_LEVEL.
//
// Locking: one mutex guards every port's state. It is never held while the bus calls out of
// itself: not across IofCompleteRequest (a completion routine may submit the next URB at
// once), and not across a Function's callbacks (the device model has locks of its own and may
// call back into its Port). Every request that the bus accepted is completed by the bus thread
// alone, so the buffers of a queued request stay valid while the bus thread works on them.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "emu/bus.hpp"
#include "emu/kernel.hpp"
#include "internal.hpp"

namespace emu::usb {

using detail::FormatTrace;
using detail::WriteCaptureFile;

namespace {

// Handles are opaque to the driver; each one the bus hands out is new, so a handle of an
// earlier configuration can never name a pipe of a later one.
constexpr uintptr_t kHandleBase = 0x00005B0000000000ull;

// A URB the bus has accepted, from STATUS_PENDING to its completion.
struct Request {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    uint16_t deviceAddress = 0;
    USHORT function = 0;
    uint64_t id = 0;
    Ticks submitted = 0;
    Ticks notBefore = 0;
    bool fail = false;  // FailAfterPending
    NTSTATUS failStatus = STATUS_SUCCESS;
    USBD_STATUS failUsbd = USBD_STATUS_SUCCESS;
    // Transfers only.
    uint8_t endpoint = 0;
    bool in = false;
    USBD_PIPE_TYPE pipeType = UsbdPipeTypeInterrupt;
    uint8_t* buffer = nullptr;
    uint32_t requested = 0;
    uint32_t moved = 0;
    bool nakForever = false;
    bool nakWaiting = false;  // the device NAKed the next packet; retried after Kick
    std::optional<uint32_t> shortLength;
    bool cancelling = false;  // IoCancelIrp has claimed it; its cancel routine completes it
};

struct Pipe {
    uint8_t endpoint;
    USBD_PIPE_TYPE type;
    uint16_t maxPacket;
    USBD_PIPE_HANDLE handle;
    ULONG maximumTransferSize;
    std::list<std::unique_ptr<Request>> queue;  // a list: moving a Pipe must not throw
};

struct ArmedFault {
    Fault fault;
    uint32_t remaining;  // 0: unlimited
};

// The interface records of a select-configuration request, paired with the device's
// interfaces they select.
struct SelectPlan {
    std::vector<std::pair<PUSBD_INTERFACE_INFORMATION, const detail::InterfaceInfo*>> records;
};

USBD_PIPE_HANDLE MakeHandle(uint64_t serial) {
    return reinterpret_cast<USBD_PIPE_HANDLE>(kHandleBase + serial * 0x10);
}

bool IsTransfer(USHORT function) {
    return function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
}

}  // namespace

class PortImpl;

struct Bus::Impl {
    mutable std::mutex mu;
    PDRIVER_OBJECT driver = nullptr;
    std::vector<std::unique_ptr<PortImpl>> ports;
    std::vector<std::pair<std::unique_ptr<Request>, std::pair<NTSTATUS, USBD_STATUS>>> completions;
    std::vector<TraceRecord> trace;
    uint64_t nextId = 0;
    uint64_t nextHandle = 0;

    // Work handed to the bus thread by callers that wait for it (unplug, removal).
    std::deque<std::function<void()>> jobs;
    uint64_t jobsPosted = 0;
    uint64_t jobsServed = 0;
    std::condition_variable jobsDone;
    bool stopping = false;

    WaitPoint wake{"usb-bus"};
    std::atomic<std::thread::id> busThread{};
    std::unique_ptr<Thread> thread;

    void Run();
    bool PumpAll();
    void Flush();
    Ticks NextDeadline() const;
    void RunOnBusThread(std::function<void()> job);

    // Called with `mu` held: ends a request with the given status. The completion itself runs
    // when the bus thread next flushes.
    void CompleteLocked(std::unique_ptr<Request> request, NTSTATUS status, USBD_STATUS usbd);
    void RecordLocked(const Request& request, NTSTATUS status, USBD_STATUS usbd);
    USBD_PIPE_HANDLE NewHandleLocked() { return MakeHandle(++nextHandle); }
};

class PortImpl final : public Port {
 public:
    PortImpl(Bus::Impl& bus, uint16_t address, std::string name, Descriptors descriptors,
             Function& function)
        : bus_(bus),
          address_(address),
          name_(std::move(name)),
          descriptors_(std::move(descriptors)),
          config_(detail::ParseConfiguration(descriptors_.configuration)),
          function_(function) {
        caps_.Size = sizeof(DEVICE_CAPABILITIES);
        caps_.Version = 1;
        caps_.Removable = 1;
        caps_.Address = address;
        caps_.UINumber = address;
        caps_.DeviceState[PowerSystemWorking] = PowerDeviceD0;
        for (int s = PowerSystemSleeping1; s < POWER_SYSTEM_MAXIMUM; ++s) {
            caps_.DeviceState[s] = PowerDeviceD3;
        }
        caps_.SystemWake = PowerSystemUnspecified;
        caps_.DeviceWake = PowerDeviceUnspecified;
    }

    NTSTATUS CreatePdo(PDRIVER_OBJECT driver) {
        NTSTATUS status = IoCreateDevice(driver, sizeof(PortImpl*), nullptr, FILE_DEVICE_UNKNOWN,
                                         FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo_);
        if (!NT_SUCCESS(status)) return status;
        *static_cast<PortImpl**>(pdo_->DeviceExtension) = this;
        pdo_->Flags &= ~DO_DEVICE_INITIALIZING;
        NameObject(pdo_, name_ + " PDO");
        return STATUS_SUCCESS;
    }

    static PortImpl* From(PDEVICE_OBJECT device) {
        return *static_cast<PortImpl**>(device->DeviceExtension);
    }

    // Port
    PDEVICE_OBJECT Pdo() const override { return pdo_; }

    void SendIn(uint8_t endpointAddress, std::vector<uint8_t> packet) override {
        {
            std::lock_guard lock(bus_.mu);
            if (state_ != State::Plugged) return;
            inPackets_[endpointAddress].push_back(std::move(packet));
        }
        bus_.wake.Notify();
    }

    size_t PendingIn(uint8_t endpointAddress) const override {
        std::lock_guard lock(bus_.mu);
        auto it = inPackets_.find(endpointAddress);
        return it == inPackets_.end() ? 0 : it->second.size();
    }

    void Kick() override {
        {
            std::lock_guard lock(bus_.mu);
            for (Pipe& pipe : pipes_) {
                for (auto& request : pipe.queue) request->nakWaiting = false;
            }
        }
        bus_.wake.Notify();
    }

    void Arm(const Fault& fault) override {
        std::lock_guard lock(bus_.mu);
        faults_.push_back(ArmedFault{fault, fault.count});
    }

    void DisarmAll() override {
        std::lock_guard lock(bus_.mu);
        faults_.clear();
    }

    void SetCapabilities(const DEVICE_CAPABILITIES& caps) override {
        std::lock_guard lock(bus_.mu);
        caps_ = caps;
    }

    bool IsConfigured() const override {
        std::lock_guard lock(bus_.mu);
        return state_ == State::Plugged && configured_;
    }

    size_t OutstandingTransfers(uint8_t endpointAddress) const override {
        std::lock_guard lock(bus_.mu);
        if (!configured_) return 0;
        for (const Pipe& pipe : pipes_) {
            if (pipe.endpoint == endpointAddress) return pipe.queue.size();
        }
        return 0;
    }

    // Dispatch of IOCTL_INTERNAL_USB_SUBMIT_URB, at the caller's IRQL.
    NTSTATUS Submit(PIRP irp, PURB urb);
    // The cancel routine's work, after it released the cancel spin lock.
    void CancelQueued(PIRP irp);
    // Bus-thread work.
    bool Pump(Ticks now);
    Ticks NextDeadlineLocked(Ticks now) const;
    void UnplugOnBusThread();
    void UnconfigureOnBusThread();
    // Caller's thread, PASSIVE_LEVEL.
    void DeletePdo() {
        if (pdo_ != nullptr) IoDeleteDevice(pdo_);
        pdo_ = nullptr;
        std::lock_guard lock(bus_.mu);
        state_ = State::Released;
    }
    bool Plugged() const {
        std::lock_guard lock(bus_.mu);
        return state_ == State::Plugged;
    }
    bool HasPdo() const { return pdo_ != nullptr; }
    void FillCapabilities(PDEVICE_CAPABILITIES caps) const {
        std::lock_guard lock(bus_.mu);
        const USHORT size = caps->Size;
        const USHORT version = caps->Version;
        *caps = caps_;
        caps->Size = size;
        caps->Version = version;
    }
    uint16_t Address() const { return address_; }

 private:
    enum class State { Plugged, Unplugged, Released };

    USBD_STATUS ValidateLocked(PURB urb, Pipe** pipe) const;
    USBD_STATUS PlanSelect(PURB urb, SelectPlan* plan) const;
    Pipe* FindPipeLocked(USBD_PIPE_HANDLE handle);
    const Pipe* FindPipeLocked(USBD_PIPE_HANDLE handle) const;
    Pipe* PipeForEndpointLocked(uint8_t endpoint);
    NTSTATUS RefuseAtOnce(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd, const Pipe* pipe);
    // Takes the head request of a pipe away for completion. When IoCancelIrp has already
    // claimed it, it stays queued for its cancel routine and false is returned.
    bool DequeueHeadLocked(Pipe& pipe, std::unique_ptr<Request>* out);
    // Ends every request queued on the current pipes with the given status, except those a
    // cancel routine already owns.
    void EndQueuedLocked(NTSTATUS status, USBD_STATUS usbd);
    // Closes the current pipes: their handles name nothing any more.
    void DropPipesLocked();
    // Serves the head of the control queue; returns whether the configuration changed.
    std::optional<bool> ServeControlLocked(std::unique_ptr<Request> request);
    bool PumpPipeLocked(std::unique_lock<std::mutex>& lock, uint8_t endpoint, Ticks now);

    Bus::Impl& bus_;
    const uint16_t address_;
    const std::string name_;
    const Descriptors descriptors_;
    const std::optional<detail::ConfigurationInfo> config_;
    Function& function_;
    PDEVICE_OBJECT pdo_ = nullptr;

    // Guarded by bus_.mu.
    State state_ = State::Plugged;
    bool configured_ = false;
    std::vector<Pipe> pipes_;    // of the current configuration
    std::vector<Pipe> closing_;  // closed pipes whose requests a cancel routine still owns
    std::deque<std::unique_ptr<Request>> control_;
    std::map<uint8_t, std::deque<std::vector<uint8_t>>> inPackets_;
    std::vector<ArmedFault> faults_;
    DEVICE_CAPABILITIES caps_{};
};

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

NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    return PortImpl::From(device)->Submit(irp,
                                          static_cast<PURB>(stack->Parameters.Others.Argument1));
}

// The bus has no use for a PDO's own state changes beyond removal: every state request
// succeeds, as for a device that is present and healthy.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE:
            // The port is disabled: the configuration and its pipes are gone, and anything
            // still queued on them ends as cancelled before the removal completes.
            PortImpl::From(device)->UnconfigureOnBusThread();
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            if (caps == nullptr || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            PortImpl::From(device)->FillCapabilities(caps);
            status = STATUS_SUCCESS;
            break;
        }
        default:
            break;  // a bus driver leaves requests it does not handle as they came
    }
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MinorFunction) {
        case IRP_MN_SET_POWER:
            if (stack->Parameters.Power.Type == DevicePowerState) {
                PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
            }
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_POWER:
            status = STATUS_SUCCESS;
            break;
        default:
            break;  // no wake support: wait-wake and power sequence stay as they came
    }
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    NTSTATUS status = irp->IoStatus.Status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A USB device's PDO lets a handle be opened and closed on its stack; whatever the function
// driver above serves decides the rest.
NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    return CompleteWith(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
}

bool FaultMatches(const Fault& fault, USHORT function, bool transfer, bool in) {
    if (fault.urbFunction != -1 && fault.urbFunction != function) return false;
    if (fault.direction != -1 && (!transfer || fault.direction != (in ? 1 : 0))) return false;
    switch (fault.kind) {
        case Fault::Kind::NeverCompleteOut:
            return transfer && !in;
        case Fault::Kind::ShortIn:
            return transfer && in;
        default:
            return true;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Submission
// ---------------------------------------------------------------------------------------------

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
    return USBD_STATUS_SUCCESS;
}

const Pipe* PortImpl::FindPipeLocked(USBD_PIPE_HANDLE handle) const {
    if (!configured_ || handle == nullptr) return nullptr;
    for (const Pipe& pipe : pipes_) {
        if (pipe.handle == handle) return &pipe;
    }
    return nullptr;
}

Pipe* PortImpl::FindPipeLocked(USBD_PIPE_HANDLE handle) {
    return const_cast<Pipe*>(std::as_const(*this).FindPipeLocked(handle));
}

Pipe* PortImpl::PipeForEndpointLocked(uint8_t endpoint) {
    if (!configured_) return nullptr;
    for (Pipe& pipe : pipes_) {
        if (pipe.endpoint == endpoint) return &pipe;
    }
    return nullptr;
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
            // The bus maps no MDLs: a transfer needs a buffer address.
            if (r.UrbLink != nullptr || (r.TransferBuffer == nullptr && r.TransferBufferLength)) {
                return USBD_STATUS_INVALID_PARAMETER;
            }
            return USBD_STATUS_SUCCESS;
        }
        case URB_FUNCTION_SELECT_CONFIGURATION: {
            SelectPlan plan;
            return PlanSelect(urb, &plan);
        }
        case URB_FUNCTION_ABORT_PIPE: {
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
            if (r.UrbLink != nullptr || (r.TransferBuffer == nullptr && r.TransferBufferLength) ||
                r.TransferBufferLength > found->maximumTransferSize) {
                return USBD_STATUS_INVALID_PARAMETER;
            }
            return USBD_STATUS_SUCCESS;
        }
        default:
            return USBD_STATUS_INVALID_URB_FUNCTION;
    }
}

NTSTATUS PortImpl::RefuseAtOnce(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd,
                                const Pipe* pipe) {
    if (pipe != nullptr && IsTransfer(urb->UrbHeader.Function)) {
        Request record;
        record.irp = irp;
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

    auto request = std::make_unique<Request>();
    request->irp = irp;
    request->urb = urb;
    request->pdo = pdo_;
    request->deviceAddress = address_;
    request->function = urb->UrbHeader.Function;
    request->id = ++bus_.nextId;
    request->submitted = Now();
    const bool transfer = IsTransfer(request->function);
    if (transfer) {
        const auto& r = urb->UrbBulkOrInterruptTransfer;
        request->endpoint = pipe->endpoint;
        request->in = USB_ENDPOINT_DIRECTION_IN(pipe->endpoint);
        request->pipeType = pipe->type;
        request->buffer = static_cast<uint8_t*>(r.TransferBuffer);
        request->requested = r.TransferBufferLength;
    }

    // Armed faults. A matching RefuseAtOnce wins and consumes nothing else; otherwise the URB
    // takes the first matching fault of each kind.
    auto consume = [&](std::vector<ArmedFault>::iterator it) {
        if (it->remaining != 0 && --it->remaining == 0) return faults_.erase(it);
        return it + 1;
    };
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        const Fault& f = it->fault;
        if (f.kind != Fault::Kind::RefuseAtOnce ||
            !FaultMatches(f, request->function, transfer, request->in)) {
            continue;
        }
        refuse = RefuseAtOnce(irp, urb, f.status, f.usbdStatus, pipe);
        consume(it);
        lock.unlock();
        return CompleteWith(irp, refuse);
    }
    bool taken[static_cast<size_t>(Fault::Kind::Delay) + 1] = {};
    for (auto it = faults_.begin(); it != faults_.end();) {
        const Fault& f = it->fault;
        const auto kind = static_cast<size_t>(f.kind);
        if (taken[kind] || !FaultMatches(f, request->function, transfer, request->in)) {
            ++it;
            continue;
        }
        taken[kind] = true;
        switch (f.kind) {
            case Fault::Kind::RefuseAtOnce:
                break;
            case Fault::Kind::FailAfterPending:
                request->fail = true;
                request->failStatus = f.status;
                request->failUsbd = f.usbdStatus;
                break;
            case Fault::Kind::NeverCompleteOut:
                request->nakForever = true;
                break;
            case Fault::Kind::ShortIn:
                request->shortLength = f.length;
                break;
            case Fault::Kind::Delay:
                request->notBefore = request->submitted + f.delayMs * kTicksPerMs;
                break;
        }
        it = consume(it);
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
    bus_.wake.Notify();
    return STATUS_PENDING;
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
    bus_.wake.Notify();
}

// ---------------------------------------------------------------------------------------------
// The bus thread's work on a port
// ---------------------------------------------------------------------------------------------

bool PortImpl::DequeueHeadLocked(Pipe& pipe, std::unique_ptr<Request>* out) {
    Request& head = *pipe.queue.front();
    if (head.cancelling) return false;
    if (IoSetCancelRoutine(head.irp, nullptr) == nullptr) {
        head.cancelling = true;
        return false;
    }
    *out = std::move(pipe.queue.front());
    pipe.queue.pop_front();
    return true;
}

void PortImpl::DropPipesLocked() {
    for (Pipe& pipe : pipes_) {
        if (pipe.queue.empty()) continue;
        pipe.handle = nullptr;
        closing_.push_back(std::move(pipe));
    }
    pipes_.clear();
    configured_ = false;
}

void PortImpl::EndQueuedLocked(NTSTATUS status, USBD_STATUS usbd) {
    for (Pipe& pipe : pipes_) {
        for (auto it = pipe.queue.begin(); it != pipe.queue.end();) {
            Request& r = **it;
            if (r.cancelling || IoSetCancelRoutine(r.irp, nullptr) == nullptr) {
                r.cancelling = true;  // its cancel routine completes it
                ++it;
                continue;
            }
            std::unique_ptr<Request> request = std::move(*it);
            it = pipe.queue.erase(it);
            bus_.CompleteLocked(std::move(request), status, usbd);
        }
    }
}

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
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
            auto& r = urb->UrbControlDescriptorRequest;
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
                return std::nullopt;
            }
            const size_t n = std::min<size_t>(r.TransferBufferLength, source->size());
            if (n != 0) std::memcpy(r.TransferBuffer, source->data(), n);
            r.TransferBufferLength = static_cast<ULONG>(n);
            bus_.CompleteLocked(std::move(request), STATUS_SUCCESS, USBD_STATUS_SUCCESS);
            return std::nullopt;
        }
        case URB_FUNCTION_SELECT_CONFIGURATION: {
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
                    pipes_.push_back(Pipe{e.address,
                                          p.PipeType,
                                          e.maxPacketSize,
                                          p.PipeHandle,
                                          p.MaximumTransferSize,
                                          {}});
                }
            }
            select.ConfigurationHandle = bus_.NewHandleLocked();
            configured_ = true;
            bus_.CompleteLocked(std::move(request), STATUS_SUCCESS, USBD_STATUS_SUCCESS);
            return true;
        }
        case URB_FUNCTION_ABORT_PIPE: {
            Pipe* pipe = FindPipeLocked(urb->UrbPipeRequest.PipeHandle);
            if (pipe == nullptr) {
                bus_.CompleteLocked(std::move(request), STATUS_INVALID_PARAMETER,
                                    USBD_STATUS_INVALID_PIPE_HANDLE);
                return std::nullopt;
            }
            for (auto it = pipe->queue.begin(); it != pipe->queue.end();) {
                Request& r = **it;
                if (r.cancelling || IoSetCancelRoutine(r.irp, nullptr) == nullptr) {
                    r.cancelling = true;
                    ++it;
                    continue;
                }
                std::unique_ptr<Request> aborted = std::move(*it);
                it = pipe->queue.erase(it);
                bus_.CompleteLocked(std::move(aborted), STATUS_CANCELLED, USBD_STATUS_CANCELED);
            }
            bus_.CompleteLocked(std::move(request), STATUS_SUCCESS, USBD_STATUS_SUCCESS);
            return std::nullopt;
        }
        default:
            // Validation admitted nothing else.
            bus_.CompleteLocked(std::move(request), STATUS_INVALID_PARAMETER,
                                USBD_STATUS_INVALID_URB_FUNCTION);
            return std::nullopt;
    }
}

bool PortImpl::PumpPipeLocked(std::unique_lock<std::mutex>& lock, uint8_t endpoint, Ticks now) {
    bool progress = false;
    for (;;) {
        if (state_ != State::Plugged) return progress;
        Pipe* pipe = PipeForEndpointLocked(endpoint);
        if (pipe == nullptr || pipe->queue.empty()) return progress;
        Request& head = *pipe->queue.front();
        if (head.cancelling || head.notBefore > now) return progress;

        std::unique_ptr<Request> done;
        if (head.fail) {
            const NTSTATUS status = head.failStatus;
            const USBD_STATUS usbd = head.failUsbd;
            if (!DequeueHeadLocked(*pipe, &done)) return progress;
            bus_.CompleteLocked(std::move(done), status, usbd);
            progress = true;
            continue;
        }

        if (!head.in) {
            if (head.nakForever || head.nakWaiting) return progress;
            const uint32_t n = std::min<uint32_t>(pipe->maxPacket, head.requested - head.moved);
            // The device reads a copy: a cancel may end the request while it looks.
            std::vector<uint8_t> packet;
            if (n != 0) packet.assign(head.buffer + head.moved, head.buffer + head.moved + n);
            const uint64_t id = head.id;
            lock.unlock();
            const bool taken = function_.TakeOut(endpoint, packet.data(), packet.size());
            lock.lock();
            progress = true;
            if (state_ != State::Plugged) return progress;
            pipe = PipeForEndpointLocked(endpoint);
            if (pipe == nullptr || pipe->queue.empty() || pipe->queue.front()->id != id ||
                pipe->queue.front()->cancelling) {
                continue;
            }
            Request& same = *pipe->queue.front();
            if (!taken) {
                same.nakWaiting = true;
                return progress;
            }
            same.moved += n;
            if (same.moved == same.requested && DequeueHeadLocked(*pipe, &done)) {
                bus_.CompleteLocked(std::move(done), STATUS_SUCCESS, USBD_STATUS_SUCCESS);
            }
            continue;
        }

        // IN: a zero-length packet needs nothing from the device; any other packet does.
        if (head.shortLength && *head.shortLength == 0) {
            if (!DequeueHeadLocked(*pipe, &done)) return progress;
            bus_.CompleteLocked(std::move(done), STATUS_SUCCESS, USBD_STATUS_SUCCESS);
            progress = true;
            continue;
        }
        auto queued = inPackets_.find(endpoint);
        if (queued == inPackets_.end() || queued->second.empty()) return progress;
        std::vector<uint8_t> packet = std::move(queued->second.front());
        queued->second.pop_front();
        progress = true;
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
            continue;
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

// ---------------------------------------------------------------------------------------------
// The bus thread
// ---------------------------------------------------------------------------------------------

void Bus::Impl::RecordLocked(const Request& r, NTSTATUS status, USBD_STATUS usbd) {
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
    record.irpId = reinterpret_cast<uintptr_t>(r.irp);
    record.deviceAddress = r.deviceAddress;
    record.pipeType = static_cast<uint8_t>(r.pipeType);
    trace.push_back(std::move(record));
}

void Bus::Impl::CompleteLocked(std::unique_ptr<Request> request, NTSTATUS status,
                               USBD_STATUS usbd) {
    if (IsTransfer(request->function)) RecordLocked(*request, status, usbd);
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

bool Bus::Impl::PumpAll() {
    std::vector<PortImpl*> live;
    {
        std::lock_guard lock(mu);
        for (auto& port : ports) live.push_back(port.get());
    }
    bool progress = false;
    const Ticks now = Now();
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
    for (;;) {
        std::deque<std::function<void()>> work;
        bool stop;
        {
            std::lock_guard lock(mu);
            work.swap(jobs);
            stop = stopping;
        }
        for (auto& job : work) job();
        bool progress = PumpAll();
        Flush();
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
            if (jobs.empty() && completions.empty()) break;
            continue;
        }
        if (progress) continue;
        wake.WaitUntil(NextDeadline());
    }
}

// ---------------------------------------------------------------------------------------------
// Bus
// ---------------------------------------------------------------------------------------------

Bus::Bus() : impl_(std::make_unique<Impl>()) {
    impl_->driver = CreateHostDriver(u"\\Driver\\EmuUsbBus");
    for (auto& slot : impl_->driver->MajorFunction) slot = DispatchOther;
    impl_->driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    impl_->driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    impl_->driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    impl_->driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    impl_->driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    impl_->driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
    impl_->thread = std::make_unique<Thread>("usb-bus", [impl = impl_.get()] { impl->Run(); });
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
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->wake.Notify();
    impl_->thread->Join();
    for (PortImpl* port : ports) port->DeletePdo();
    DeleteHostDriver(impl_->driver);
}

Port& Bus::Plug(Descriptors descriptors, Function& function, std::string name) {
    // The bus thread only ever sees a port whose device object exists.
    std::lock_guard lock(impl_->mu);
    const auto address = static_cast<uint16_t>(impl_->ports.size() + 1);
    auto port = std::make_unique<PortImpl>(*impl_, address, std::move(name), std::move(descriptors),
                                           function);
    const NTSTATUS status = port->CreatePdo(impl_->driver);
    if (!NT_SUCCESS(status)) {
        verifier::Report(Rule::Other, "usb bus", "IoCreateDevice failed for a plugged device");
    }
    impl_->ports.push_back(std::move(port));
    return *impl_->ports.back();
}

void Bus::Unplug(Port& port) {
    auto* p = static_cast<PortImpl*>(&port);
    impl_->RunOnBusThread([p] { p->UnplugOnBusThread(); });
}

void Bus::ReleasePdo(Port& port) {
    auto* p = static_cast<PortImpl*>(&port);
    if (p->Plugged()) Unplug(port);
    p->DeletePdo();
}

std::vector<TraceRecord> Bus::Trace() const {
    std::lock_guard lock(impl_->mu);
    return impl_->trace;
}

void Bus::ClearTrace() {
    std::lock_guard lock(impl_->mu);
    impl_->trace.clear();
}

std::string Bus::TraceText(const std::function<std::string(const TraceRecord&)>& decode) const {
    return FormatTrace(Trace(), decode);
}

bool Bus::WriteCapture(const std::string& path, std::string* error) const {
    return WriteCaptureFile(Trace(), path, error);
}

}  // namespace emu::usb

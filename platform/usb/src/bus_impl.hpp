// The emulated bus's records, shared by the files that serve it: a request the bus accepted, the
// pipes of a configuration, the armed faults, the port of a plugged device and the bus itself.
//
// Threads: every port has a lane, a bus thread of its own (named "usb-bus") that pumps the port,
// runs the work handed to it and completes the port's requests, so that readers on one bus are
// served side by side as a host controller serves its ports.
//
// Locking: one mutex (Bus::Impl::mu) guards every port's state. It is never held while the bus
// calls out of itself: not across IofCompleteRequest (a completion routine may submit the next
// URB at once), and not across a Function's callbacks (the device model has locks of its own
// and may call back into its Port). Every request that the bus accepted is completed by its
// port's lane thread alone, so the buffers of a queued request stay valid while that thread
// works on them. Routines named ...Locked expect the mutex held.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emu/bus.hpp"
#include "emu/kernel.hpp"
#include "internal.hpp"

namespace emu::usb::detail {

// Handles are opaque to the driver; each one the bus hands out is new, so a handle of an
// earlier configuration can never name a pipe of a later one.
constexpr uintptr_t kHandleBase = 0x00005B0000000000ull;

struct Lane;

// A URB the bus has accepted, from STATUS_PENDING to its completion.
struct Request {
    Lane* lane = nullptr;  // of the port it was submitted to: the thread that completes it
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
    bool stall = false;  // Stall: the endpoint answers STALL and halts
    // Wire model: when its first transaction went on the wire, and once its last one did, when
    // the transfer ends and with what outcome (the packet takes its time on the wire).
    Ticks wireAt = -1;
    Ticks completeAt = -1;
    NTSTATUS outcome = STATUS_SUCCESS;
    USBD_STATUS outcomeUsbd = USBD_STATUS_SUCCESS;
    // Descriptor requests only.
    int descriptorType = -1;
    // Control requests: the setup packet that carries them on the wire, for the capture.
    std::array<uint8_t, 8> setup{};
    bool cancelling = false;  // IoCancelIrp has claimed it; its cancel routine completes it
};

struct Pipe {
    uint8_t endpoint;
    USBD_PIPE_TYPE type;
    uint16_t maxPacket;
    USBD_PIPE_HANDLE handle;
    ULONG maximumTransferSize;
    bool halted = false;  // a STALL halted it; URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL clears
    // In order of submission. A vector keeps its room when the head leaves, so the steady
    // stream of one-packet transfers allocates nothing; moving a Pipe does not throw.
    std::vector<std::unique_ptr<Request>> queue;
    // Wire model: an interrupt endpoint is polled once every `interval`, at origin + k *
    // interval; `nextFree` is the first poll that has not carried a transaction yet.
    Ticks origin = 0;
    Ticks interval = 0;
    Ticks nextFree = 0;
};

// A packet the device queued for the host, visible to IN transactions from `availableAt`.
struct InPacket {
    std::vector<uint8_t> bytes;
    Ticks availableAt;
};

struct ArmedFault {
    Fault fault;
    uint32_t remaining;  // 0: unlimited
    uint32_t skipping;   // matching URBs still to let go by
};

struct ArmedIrpFault {
    IrpFault fault;
    uint32_t remaining;  // 0: unlimited
};

// The interface records of a select-configuration request, paired with the device's
// interfaces they select.
struct SelectPlan {
    std::vector<std::pair<PUSBD_INTERFACE_INFORMATION, const detail::InterfaceInfo*>> records;
};

inline USBD_PIPE_HANDLE MakeHandle(uint64_t serial) {
    return reinterpret_cast<USBD_PIPE_HANDLE>(kHandleBase + serial * 0x10);
}

inline bool IsTransfer(USHORT function) {
    return function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
}

// Control requests the trace records, so that a capture shows the device's descriptors and
// configuration as the host saw them.
inline bool IsTracedControl(USHORT function) {
    return function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ||
           function == URB_FUNCTION_SELECT_CONFIGURATION || function == URB_FUNCTION_ABORT_PIPE ||
           function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
}

class PortImpl;

using Completion = std::pair<std::unique_ptr<Request>, std::pair<NTSTATUS, USBD_STATUS>>;

// A set-power request the port's lane completes, in order of arrival.
struct PendingPower {
    PIRP irp;
    PDEVICE_OBJECT pdo;
    NTSTATUS status;
};

// A port's bus thread and what is handed to it.
struct Lane {
    explicit Lane(PortImpl* p) : port(p) {}
    PortImpl* const port;

    // Guarded by Bus::Impl::mu: requests ended and not yet completed, set-power requests, and
    // work handed over by callers that wait for it (unplug, removal).
    std::vector<Completion> completions;
    std::deque<PendingPower> power;
    std::vector<std::function<void()>> jobs;
    uint64_t jobsPosted = 0;
    uint64_t jobsServed = 0;
    std::condition_variable jobsDone;

    // The lane thread's own working sets, kept between loop iterations so that an iteration
    // builds no container: the jobs it runs and the completions it runs (and whether a flush
    // is under way: a completion routine that makes the thread flush again gets a set of its
    // own).
    std::vector<std::function<void()>> running;
    std::vector<Completion> flushing;
    bool inFlush = false;

    WaitPoint wake{"usb-bus"};
    std::atomic<std::thread::id> threadId{};
    std::unique_ptr<Thread> thread;

    bool OnLaneThread() const { return std::this_thread::get_id() == threadId.load(); }
};

}  // namespace emu::usb::detail

namespace emu::usb {

using detail::ArmedFault;
using detail::Completion;
using detail::IsTracedControl;
using detail::IsTransfer;
using detail::Lane;
using detail::MakeHandle;
using detail::PendingPower;
using detail::Pipe;
using detail::PortImpl;
using detail::Request;
using detail::SelectPlan;

struct Bus::Impl {
    mutable std::mutex mu;
    PDRIVER_OBJECT driver = nullptr;
    std::vector<std::unique_ptr<PortImpl>> ports;
    std::vector<std::unique_ptr<Lane>> lanes;  // one a port, in the same order
    // Requests whose completion has run, kept for the next submissions so that a steady stream
    // of transfers allocates no request records (at most kSpareRequests of them).
    static constexpr size_t kSpareRequests = 64;
    std::vector<std::unique_ptr<Request>> spareRequests;
    // The trace: the latest records, at most traceOptions.limit of them when that is not 0.
    std::deque<TraceRecord> trace;
    TraceOptions traceOptions;
    uint64_t traceDropped = 0;
    uint64_t nextId = 0;
    uint64_t nextHandle = 0;
    bool wireModel = false;

    bool stopping = false;

    // A lane's loop and its parts.
    void Run(Lane& lane);
    void Flush(Lane& lane);
    bool CompleteNextPower(Lane& lane);
    Ticks NextDeadline(Lane& lane) const;
    void RunOnLane(Lane& lane, std::function<void()> job);
    // Wakes every lane (an option that changes how each serves its port, the stop).
    void WakeAll();

    // Called with `mu` held: ends a request with the given status. The completion itself runs
    // when its lane next flushes.
    void CompleteLocked(std::unique_ptr<Request> request, NTSTATUS status, USBD_STATUS usbd);
    // A cleared request record: a spare one when there is one.
    std::unique_ptr<Request> NewRequestLocked();
    void FlushSet(Lane& lane, std::vector<Completion>& ready);
    void RecordLocked(const Request& request, NTSTATUS status, USBD_STATUS usbd);
    void TrimTraceLocked();
    USBD_PIPE_HANDLE NewHandleLocked() { return MakeHandle(++nextHandle); }
};

}  // namespace emu::usb

namespace emu::usb::detail {

class PortImpl final : public Port {
 public:
    PortImpl(Bus::Impl& bus, uint16_t address, std::string name, Descriptors descriptors,
             Function& function);
    NTSTATUS CreatePdo(PDRIVER_OBJECT driver);
    static PortImpl* From(PDEVICE_OBJECT device) {
        return *static_cast<PortImpl**>(device->DeviceExtension);
    }
    // The port's bus thread; attached once, before the port serves anything.
    void AttachLane(Lane* lane) { lane_ = lane; }
    Lane& lane() const { return *lane_; }

    // Port (port.cpp)
    PDEVICE_OBJECT Pdo() const override { return pdo_; }
    void SendIn(uint8_t endpointAddress, std::vector<uint8_t> packet) override;
    void SendInAt(uint8_t endpointAddress, std::vector<uint8_t> packet, Ticks availableAt) override;
    Ticks BusTime() const override;
    size_t PendingIn(uint8_t endpointAddress) const override;
    void Kick() override;
    void Arm(const Fault& fault) override;
    void ArmIrp(const IrpFault& fault) override;
    void DisarmAll() override;
    void SetCapabilities(const DEVICE_CAPABILITIES& caps) override;
    bool IsConfigured() const override;
    size_t OutstandingTransfers(uint8_t endpointAddress) const override;
    void SetInlineCompletion(bool on) override;

    // The physical device's dispatch of IOCTL_INTERNAL_USB_SUBMIT_URB, at the caller's IRQL
    // (submit.cpp).
    NTSTATUS Submit(PIRP irp, PURB urb);
    // The cancel routine's work, after it released the cancel spin lock.
    void CancelQueued(PIRP irp);

    // Bus-thread work (pump.cpp).
    bool Pump(Ticks now);
    Ticks NextDeadlineLocked(Ticks now) const;
    void UnplugOnBusThread();
    void UnconfigureOnBusThread();

    // Hands a set-power request, marked pending, to the bus thread, which completes it with
    // `status` (and records the device power state when that is a success).
    void QueueSetPower(PIRP irp, NTSTATUS status);

    // Caller's thread, PASSIVE_LEVEL.
    void DeletePdo();
    bool Plugged() const;
    bool HasPdo() const { return pdo_ != nullptr; }
    void FillCapabilities(PDEVICE_CAPABILITIES caps) const;
    // The armed failure a Plug and Play or power request takes, consumed; STATUS_SUCCESS when
    // none matches.
    NTSTATUS TakeIrpFault(IrpFault::Major major, UCHAR minor, int powerType);
    uint16_t Address() const { return address_; }

 private:
    enum class State { Plugged, Unplugged, Released };

    // URB checking (urb_check.cpp): whether the bus accepts the URB, and for a pipe request,
    // the pipe it names.
    USBD_STATUS ValidateLocked(PURB urb, Pipe** pipe) const;
    USBD_STATUS PlanSelect(PURB urb, SelectPlan* plan) const;

    // Port records (port.cpp).
    Pipe* FindPipeLocked(USBD_PIPE_HANDLE handle);
    const Pipe* FindPipeLocked(USBD_PIPE_HANDLE handle) const;
    Pipe* PipeForEndpointLocked(uint8_t endpoint);
    // Takes the head request of a pipe away for completion. When IoCancelIrp has already
    // claimed it, it stays queued for its cancel routine and false is returned.
    bool DequeueHeadLocked(Pipe& pipe, std::unique_ptr<Request>* out);
    // Ends every request queued on the pipe (or on the current pipes) with the given status,
    // except those a cancel routine already owns.
    void EndQueuedLocked(Pipe& pipe, NTSTATUS status, USBD_STATUS usbd);
    void EndQueuedLocked(NTSTATUS status, USBD_STATUS usbd);
    // Closes the current pipes: their handles name nothing any more.
    void DropPipesLocked();

    // Submission (submit.cpp).
    NTSTATUS RefuseAtOnce(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd, const Pipe* pipe);
    // Inline completion: moves the device's ready packet into the transfer and records it when
    // the transfer may complete inline; false leaves it to be queued.
    bool ServeInlineLocked(Request& request, const Pipe& pipe);

    // Fault arming (faults.cpp): a matching RefuseAtOnce fault, consumed, or the faults the
    // request takes, written into it.
    bool TakeRefusalLocked(const Request& request, NTSTATUS* status, USBD_STATUS* usbd);
    void TakeFaultsLocked(Request& request);

    // The pump (pump.cpp): one routine a URB kind. The control routines return whether the
    // configuration changed (and to what).
    std::optional<bool> ServeControlLocked(std::unique_ptr<Request> request);
    void ServeDescriptorLocked(std::unique_ptr<Request> request);
    std::optional<bool> ServeSelectLocked(std::unique_ptr<Request> request);
    void ServeAbortLocked(std::unique_ptr<Request> request);
    void ServeResetLocked(std::unique_ptr<Request> request);
    enum class Step { Blocked, Again };
    Step PumpOutHeadLocked(std::unique_lock<std::mutex>& lock, uint8_t endpoint, Pipe* pipe,
                           Ticks now, bool* progress);
    Step PumpInHeadLocked(Pipe* pipe, Ticks now, bool* progress);
    // Ends the head transfer of a pipe after a transaction at `now` that moved `bytes`: at
    // once, or with the wire model once the packet has crossed the wire.
    void FinishHeadLocked(Pipe& pipe, Ticks now, size_t bytes, NTSTATUS status, USBD_STATUS usbd);
    // Wire model: the first poll of the pipe at or after `t` that may carry a transaction, and
    // the bookkeeping of a transaction at `now`. Without the wire model every moment is one.
    Ticks NextSlotLocked(const Pipe& pipe, Ticks t) const;
    void TakeSlotLocked(Pipe& pipe, Request& head, Ticks now);
    // When the head transfer of a pipe can next make progress, or -1.
    Ticks HeadDeadlineLocked(const Pipe& pipe, Ticks now) const;
    bool PumpPipeLocked(std::unique_lock<std::mutex>& lock, uint8_t endpoint, Ticks now);

    Bus::Impl& bus_;
    Lane* lane_ = nullptr;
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
    std::map<uint8_t, std::deque<InPacket>> inPackets_;
    std::vector<ArmedFault> faults_;
    std::vector<ArmedIrpFault> irpFaults_;
    bool inlineIn_ = false;
    // Bus thread only: the endpoints a pump visits, and the copy of the OUT packet the device
    // reads, kept so that a pump allocates nothing.
    std::vector<uint8_t> pumpEndpoints_;
    std::vector<uint8_t> outCopy_;
    // While the bus thread offers the device an OUT packet with the wire model on: when that
    // packet has crossed the wire. The device's answer cannot leave before then.
    Ticks outArrives_ = -1;
    DEVICE_CAPABILITIES caps_{};
};

// The physical device object's dispatch routines (pdo.cpp).
void InstallPdoDispatch(PDRIVER_OBJECT driver);

}  // namespace emu::usb::detail

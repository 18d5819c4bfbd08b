// The emulated USB bus: a bus driver that owns one physical device object per plugged device,
// serves the URBs that a function driver submits, queues transfers per pipe, completes them on
// the bus thread of their device's port (one a port) at DISPATCH_LEVEL, and lets a test arm
// faults. Device models (the
// simulated reader) plug in through the Function interface.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/kernel.hpp"
#include "emu/usb.h"

namespace emu::usb {

// Descriptor sets: the device descriptor and the whole configuration descriptor (with its
// interface and endpoint descriptors), as the device would return them.
struct Descriptors {
    std::vector<uint8_t> device;
    std::vector<uint8_t> configuration;
};

namespace descriptors {
// The reader's own set: one interface, one interrupt IN and one interrupt OUT endpoint of
// 8 bytes, low speed.
Descriptors Reader();
// Variants for configuration tests.
Descriptors TwoInEndpoints();
Descriptors InterfaceNumberGap();
Descriptors TwoInterfaces();
// The reader's interface and a second one that declares the reader's IN endpoint again.
Descriptors DuplicateEndpointAddress();
Descriptors LargePackets(uint16_t maxPacketSize);
// The reader's endpoints with the IN and the OUT endpoint's maximum packet sizes given apart.
Descriptors LargePackets(uint16_t inMaxPacketSize, uint16_t outMaxPacketSize);
// The reader's endpoints with other bInterval values (milliseconds, low speed).
Descriptors PollIntervals(uint8_t inIntervalMs, uint8_t outIntervalMs);
Descriptors MissingOutEndpoint();
Descriptors MissingInEndpoint();
Descriptors NoInterfaces();
}  // namespace descriptors

// The device side of a plugged device, as the bus sees it. Calls come on its port's bus thread at
// PASSIVE_LEVEL, with no lock of the bus held, so a Function may call back into its Port.
class Function {
 public:
    virtual ~Function() = default;
    // An OUT packet reached the device: one call a packet of at most the endpoint's maximum
    // packet size (a transfer of up to that size, the reader's case, is one packet; a transfer
    // of 0 bytes is one zero-length packet). Return true when the device takes the packet (the
    // transfer completes once its last packet is taken); false when it NAKs for now: the
    // transfer stays queued until the device calls Port::Kick. `data` is valid only during
    // the call.
    virtual bool TakeOut(uint8_t endpointAddress, const uint8_t* data, size_t length) = 0;
    // Configuration selected (true) or cleared (false).
    virtual void Configured(bool configured) { (void)configured; }
    // The device was unplugged; no further calls follow.
    virtual void Unplugged() {}
};

// Low-speed USB (1.5 Mbit/s) time of one transaction that carries `dataBytes`: token, data
// and handshake packets with their sync fields and end-of-packet, without bit stuffing.
constexpr Ticks kLowSpeedBitsPerSecond = 1500000;
constexpr Ticks kTicksPerSecond = 1000 * kTicksPerMs;
constexpr Ticks LowSpeedTransactionTicks(size_t dataBytes) {
    const Ticks bits = 35 + (35 + 8 * static_cast<Ticks>(dataBytes)) + 19;
    return (bits * kTicksPerSecond + kLowSpeedBitsPerSecond - 1) / kLowSpeedBitsPerSecond;
}

// The period at which the host polls a low-speed interrupt endpoint for its descriptor's
// bInterval, as Windows documents it for USBD_PIPE_INFORMATION: 8 ms frames up to 15, 16 ms up
// to 35, 32 ms above (so 8 ms for the reader's 10).
constexpr Ticks LowSpeedPollingPeriod(uint8_t bInterval) {
    const Ticks ms = bInterval <= 15 ? 8 : bInterval <= 35 ? 16 : 32;
    return ms * kTicksPerMs;
}

// The wire model: each transfer takes its low-speed USB time. An interrupt endpoint carries at
// most one transaction per polling period of its bInterval (polled at fixed times from its
// configuration), an IN transaction NAKs until the device has data, and each packet takes
// LowSpeedTransactionTicks on the wire. Off, every transfer is served the moment it can be.
struct BusOptions {
    bool wireModel = false;
};

// One transfer, recorded when it completed (whatever its outcome): a bulk or interrupt
// transfer, or a control request (descriptor, configuration, pipe abort or reset) on the
// default pipe, which only the capture shows.
struct TraceRecord {
    Ticks when;
    uint8_t endpointAddress;  // bit 7 set: IN
    bool in;
    std::vector<uint8_t> data;  // the bytes moved
    NTSTATUS status;
    USBD_STATUS usbdStatus;
    // When the driver submitted the transfer; what it asked for; for OUT, the bytes it
    // submitted (equal to `data` unless the transfer failed or was cancelled).
    Ticks submitted = 0;
    uint32_t requested = 0;
    std::vector<uint8_t> submittedData;
    // Identify the request and the device in a capture file.
    uint64_t irpId = 0;
    uint16_t deviceAddress = 0;
    uint8_t pipeType = UsbdPipeTypeInterrupt;
    // When the first packet went on the wire; -1 for a transfer that ended before any did.
    Ticks wire = -1;
    // The URB function; for control requests the setup packet that carries it on the wire.
    USHORT urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    std::array<uint8_t, 8> setup{};
};

// Armed faults. Each applies to the next matching URB(s) on the port; `count` 0 means every
// one until DisarmAll. A URB takes at most one fault of each kind, in the order they were
// armed; RefuseAtOnce excludes the others.
struct Fault {
    enum class Kind {
        RefuseAtOnce,      // IofCallDriver returns `status` at once, URB status `usbdStatus`
        FailAfterPending,  // STATUS_PENDING, then completed with `status` / `usbdStatus` when
                           // the request's turn comes on its pipe, without reaching the device
        NeverCompleteOut,  // OUT transfers stay queued (NAK) until cancelled, aborted or
                           // unplugged; later OUT transfers wait behind them
        ShortIn,           // IN transfers move only `length` bytes of the device's next
                           // packet; with `length` 0 a zero-length packet, which needs none
        Delay,             // the request is not served before `delayMs` of clock time
        Stall,             // the transfer's turn comes and the endpoint answers STALL: the
                           // transfer fails with USBD_STATUS_STALL_PID and the pipe halts;
                           // every later transfer on it fails with USBD_STATUS_ENDPOINT_HALTED
                           // until URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL
    };
    static constexpr size_t kKinds = static_cast<size_t>(Kind::Stall) + 1;
    Kind kind;
    // Which URB function it matches (-1: any); for transfers, which direction (-1 any, 0 OUT,
    // 1 IN; a direction other than -1 matches transfers only); for descriptor requests, which
    // descriptor type (-1 any; another value matches URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE
    // of that type only).
    int urbFunction = -1;
    int direction = -1;
    int descriptorType = -1;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    USBD_STATUS usbdStatus = USBD_STATUS_DEV_NOT_RESPONDING;
    uint32_t length = 0;
    int64_t delayMs = 0;
    uint32_t count = 1;
    // Matching URBs that go by untouched before the fault applies: `skip` 2 hits the third.
    uint32_t skip = 0;
};

// An armed failure of a Plug and Play or power request that the physical device object
// receives: the request completes with `status` instead of its usual outcome. Power requests
// match on their minor function and, for IRP_MN_SET_POWER and IRP_MN_QUERY_POWER, on the
// power type (-1: any, else SystemPowerState or DevicePowerState).
struct IrpFault {
    enum class Major { Pnp, Power };
    Major major;
    UCHAR minorFunction;
    int powerType = -1;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    uint32_t count = 1;  // 0: every one until DisarmAll
};

// A plugged device's port on the bus.
class Port {
 public:
    virtual ~Port() = default;
    // The physical device object; a function driver attaches above it.
    virtual PDEVICE_OBJECT Pdo() const = 0;
    // Queues one IN packet on the endpoint; it is delivered to the next IN transfer on that
    // pipe (at once if one is queued).
    virtual void SendIn(uint8_t endpointAddress, std::vector<uint8_t> packet) = 0;
    // Queues one IN packet that the device has ready only from `availableAt` (clock time): no
    // IN transaction sees it before then, and later packets wait behind it. For a device
    // model whose data takes its time (a card sending its bytes).
    virtual void SendInAt(uint8_t endpointAddress, std::vector<uint8_t> packet, Ticks availableAt) {
        (void)availableAt;
        SendIn(endpointAddress, std::move(packet));
    }
    // The bus's clock time; during TakeOut, the time the packet has reached the device (with
    // the wire model, once it has crossed the wire; a packet the device sends from TakeOut is
    // ready no earlier).
    virtual Ticks BusTime() const { return Now(); }
    // Packets queued by SendIn that no transfer has taken yet.
    virtual size_t PendingIn(uint8_t endpointAddress) const = 0;
    // Retries OUT transfers the device NAKed.
    virtual void Kick() = 0;
    virtual void Arm(const Fault& fault) = 0;
    // Arms a failure of the physical device object's Plug and Play or power requests.
    virtual void ArmIrp(const IrpFault& fault) { (void)fault; }
    virtual void DisarmAll() = 0;
    // Capabilities reported for IRP_MN_QUERY_CAPABILITIES.
    virtual void SetCapabilities(const DEVICE_CAPABILITIES& caps) = 0;
    virtual bool IsConfigured() const = 0;
    // Transfers queued on the pipe of this endpoint and not yet completed.
    virtual size_t OutstandingTransfers(uint8_t endpointAddress) const = 0;
    // Inline completion, as a host controller driver may do: an IN transfer submitted to an
    // idle pipe while the device already has its packet ready (and no fault or wire time
    // holds it back) completes inside the submitter's IofCallDriver, at the submitter's IRQL,
    // which returns STATUS_SUCCESS. Off (the default), every accepted transfer completes on
    // the port's bus thread.
    virtual void SetInlineCompletion(bool on) { (void)on; }
};

// What the bus records. A bounded trace keeps the latest `limit` records (control requests
// included) and counts the ones it let go, so a long run holds a fixed amount of memory.
struct TraceOptions {
    bool enabled = true;
    size_t limit = 0;  // 0: no bound
};

class Bus {
 public:
    explicit Bus(BusOptions options = {});
    ~Bus();  // unplugs every device and stops the bus threads
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Plugs a device: creates its physical device object. The Function must outlive the port.
    Port& Plug(Descriptors descriptors, Function& function, std::string name = "reader");
    // Unplugs: every outstanding request ends with STATUS_DEVICE_NOT_CONNECTED and
    // USBD_STATUS_DEVICE_GONE, later URBs fail at once the same way. Returns when those
    // completions have run (on the port's bus thread). The physical device object stays until
    // ReleasePdo (after the function driver has handled the removal and detached); the Port
    // object itself stays valid until the Bus is destroyed. Must not be called with a lock
    // that the port's Function takes.
    void Unplug(Port& port);
    void ReleasePdo(Port& port);

    // Switches the wire model for the transfers that follow.
    void SetOptions(const BusOptions& options);

    // The trace of every bulk and interrupt transfer since the last ClearTrace (the latest
    // ones, when bounded), or of every request including the control requests.
    enum class TraceScope { Transfers, All };
    std::vector<TraceRecord> Trace(TraceScope scope = TraceScope::Transfers) const;
    void ClearTrace();
    // Switches the trace on or off, or bounds it; applies to the records that follow (a new
    // bound also drops the oldest records beyond it at once).
    void SetTraceOptions(const TraceOptions& options);
    // Records a bounded trace let go since the last ClearTrace.
    uint64_t TraceDropped() const;
    // One line a transfer (a packet, for the reader): time, direction, endpoint, bytes, the
    // decoding that `decode` gives for a record that moved bytes (the reader's packet format
    // lives with the reader model), and the status when it is not success.
    std::string TraceText(const std::function<std::string(const TraceRecord&)>& decode = {}) const;
    // Writes the trace as a capture file (pcapng, USBPcap link type) that tshark and Wireshark
    // open: for each request a submission record (with the setup packet of a control request
    // or the data of an OUT transfer) and a completion record (with the data the device
    // returned and the URB status, and a comment giving the submission, wire and completion
    // times), in time order, stamped to the clock's 100 ns.
    bool WriteCapture(const std::string& path, std::string* error = nullptr) const;

    struct Impl;

 private:
    std::unique_ptr<Impl> impl_;
};

// Names of status values for traces and test messages ("STATUS_CANCELLED",
// "USBD_STATUS_CANCELED"); unknown values print in hexadecimal.
std::string NtStatusName(NTSTATUS status);
// The value of a status name that NtStatusName prints; empty for a name it does not know.
std::optional<NTSTATUS> NtStatusFromName(std::string_view name);
std::string UsbdStatusName(USBD_STATUS status);

}  // namespace emu::usb

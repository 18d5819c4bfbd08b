// The emulated USB bus: a bus driver that owns one physical device object per plugged device,
// serves the URBs that a function driver submits, queues transfers per pipe, completes them on
// the bus's own thread at DISPATCH_LEVEL, and lets a test arm faults. Device models (the
// simulated reader) plug in through the Function interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
Descriptors LargePackets(uint16_t maxPacketSize);
Descriptors MissingOutEndpoint();
Descriptors MissingInEndpoint();
Descriptors NoInterfaces();
}  // namespace descriptors

// The device side of a plugged device, as the bus sees it. Calls come on the bus's thread.
class Function {
   public:
    virtual ~Function() = default;
    // An OUT transfer reached the device. Return true when the device takes the packet (the
    // transfer completes with these bytes moved); false when it NAKs for now: the transfer
    // stays queued until the device calls Port::Kick.
    virtual bool TakeOut(uint8_t endpointAddress, const uint8_t* data, size_t length) = 0;
    // Configuration selected (true) or cleared (false).
    virtual void Configured(bool configured) { (void)configured; }
    // The device was unplugged; no further calls follow.
    virtual void Unplugged() {}
};

// One captured transfer.
struct TraceRecord {
    Ticks when;
    uint8_t endpointAddress;  // bit 7 set: IN
    bool in;
    std::vector<uint8_t> data;  // the bytes moved
    NTSTATUS status;
    USBD_STATUS usbdStatus;
};

// Armed faults. Each applies to the next matching URB(s) on the port; `count` 0 means every
// one until Disarm.
struct Fault {
    enum class Kind {
        RefuseAtOnce,        // IofCallDriver returns `status` at once, URB status `usbdStatus`
        FailAfterPending,    // STATUS_PENDING, then completed with `status` / `usbdStatus`
        NeverCompleteOut,    // OUT transfers stay queued (NAK) until cancelled or aborted
        ShortIn,             // IN transfers move only `length` bytes (0 for zero-length)
        Delay,               // completion waits `delayMs` of clock time
    };
    Kind kind;
    // Which URB function it matches (-1: any); for transfers, which direction (-1 any, 0 OUT,
    // 1 IN).
    int urbFunction = -1;
    int direction = -1;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    USBD_STATUS usbdStatus = USBD_STATUS_DEV_NOT_RESPONDING;
    uint32_t length = 0;
    int64_t delayMs = 0;
    uint32_t count = 1;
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
    // Packets queued by SendIn that no transfer has taken yet.
    virtual size_t PendingIn(uint8_t endpointAddress) const = 0;
    // Retries OUT transfers the device NAKed.
    virtual void Kick() = 0;
    virtual void Arm(const Fault& fault) = 0;
    virtual void DisarmAll() = 0;
    // Capabilities reported for IRP_MN_QUERY_CAPABILITIES.
    virtual void SetCapabilities(const DEVICE_CAPABILITIES& caps) = 0;
    virtual bool IsConfigured() const = 0;
    // Transfers queued on the pipe of this endpoint and not yet completed.
    virtual size_t OutstandingTransfers(uint8_t endpointAddress) const = 0;
};

class Bus {
   public:
    Bus();
    ~Bus();  // unplugs every device and stops the bus thread
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Plugs a device: creates its physical device object. The Function must outlive the port.
    Port& Plug(Descriptors descriptors, Function& function, std::string name = "reader");
    // Unplugs: every outstanding transfer ends as the USB stack ends them on removal, later
    // URBs fail with STATUS_DEVICE_NOT_CONNECTED. The physical device object stays until
    // ReleasePdo (after the function driver has handled the removal).
    void Unplug(Port& port);
    void ReleasePdo(Port& port);

    // The trace of every transfer since the last ClearTrace.
    std::vector<TraceRecord> Trace() const;
    void ClearTrace();
    // One line a packet: time, direction, endpoint, bytes, and the decoding that `decode`
    // gives (the reader's packet format lives with the reader model).
    std::string TraceText(const std::function<std::string(const TraceRecord&)>& decode = {}) const;
    // Writes the trace as a capture file (USBPcap link type) through libpcap.
    bool WriteCapture(const std::string& path, std::string* error = nullptr) const;
};

}  // namespace emu::usb

// The bus trace as text (one line a transfer) and as a capture file of USBPcap records, which
// tshark and Wireshark decode as USB traffic. The file is pcapng: its time stamps have the
// clock's own resolution of 100 ns, and each completion carries a comment with the request's
// submission, wire and completion times, which the USBPcap record has no field for.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "emu/bus.hpp"
#include "internal.hpp"

namespace emu::usb {
namespace {

// The USBPcap packet header: 27 bytes, little-endian, packed.
constexpr uint16_t kUsbPcapHeaderLength = 27;
constexpr uint8_t kUsbPcapInfoPdoToFdo = 0x01;  // set on completions
constexpr uint16_t kUsbPcapBus = 1;
constexpr uint8_t kUsbPcapIsochronous = 0;
constexpr uint8_t kUsbPcapInterrupt = 1;
constexpr uint8_t kUsbPcapControl = 2;
constexpr uint8_t kUsbPcapBulk = 3;
constexpr uint32_t kSnapLength = 65535;
constexpr uint16_t kLinkTypeUsbPcap = 249;

uint8_t UsbPcapTransferType(uint8_t pipeType) {
    switch (pipeType) {
        case UsbdPipeTypeIsochronous:
            return kUsbPcapIsochronous;
        case UsbdPipeTypeBulk:
            return kUsbPcapBulk;
        case UsbdPipeTypeControl:
            return kUsbPcapControl;
        default:
            return kUsbPcapInterrupt;
    }
}

void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

struct CaptureEvent {
    Ticks when;
    std::vector<uint8_t> packet;
    std::string comment;
};

std::string Milliseconds(Ticks t) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64 ".%04" PRId64 " ms", t / kTicksPerMs,
                  t % kTicksPerMs);
    return text;
}

// What a completion record cannot say by its time stamp alone.
std::string TimesComment(const TraceRecord& r) {
    return "submitted " + Milliseconds(r.submitted) + ", " +
           (r.wire >= 0 ? "wire " + Milliseconds(r.wire) : std::string("not on the wire")) +
           ", completed " + Milliseconds(r.when);
}

// pcapng blocks (little-endian): section header, one interface of the USBPcap link type with
// a time resolution of 10^-7 s, and one enhanced packet block an event.
void PadTo4(std::vector<uint8_t>& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

std::vector<uint8_t> Block(uint32_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> block;
    const auto total = static_cast<uint32_t>(12 + body.size());
    Put(block, type, 4);
    Put(block, total, 4);
    block.insert(block.end(), body.begin(), body.end());
    Put(block, total, 4);
    return block;
}

std::vector<uint8_t> SectionHeader() {
    std::vector<uint8_t> body;
    Put(body, 0x1A2B3C4D, 4);  // byte-order magic
    Put(body, 1, 2);           // version 1.0
    Put(body, 0, 2);
    Put(body, UINT64_MAX, 8);  // section length not given
    return Block(0x0A0D0D0A, body);
}

std::vector<uint8_t> InterfaceDescription() {
    std::vector<uint8_t> body;
    Put(body, kLinkTypeUsbPcap, 2);
    Put(body, 0, 2);
    Put(body, kSnapLength, 4);
    Put(body, 9, 2);  // if_tsresol: 10^-7 s, one clock tick
    Put(body, 1, 2);
    body.push_back(7);
    PadTo4(body);
    Put(body, 0, 4);  // end of options
    return Block(0x00000001, body);
}

std::vector<uint8_t> EnhancedPacket(const CaptureEvent& e) {
    std::vector<uint8_t> body;
    const auto when = static_cast<uint64_t>(e.when);
    Put(body, 0, 4);  // interface 0
    Put(body, when >> 32, 4);
    Put(body, when & 0xFFFFFFFFu, 4);
    Put(body, e.packet.size(), 4);
    Put(body, e.packet.size(), 4);
    body.insert(body.end(), e.packet.begin(), e.packet.end());
    PadTo4(body);
    if (!e.comment.empty()) {
        Put(body, 1, 2);  // opt_comment
        Put(body, e.comment.size(), 2);
        body.insert(body.end(), e.comment.begin(), e.comment.end());
        PadTo4(body);
        Put(body, 0, 4);  // end of options
    }
    return Block(0x00000006, body);
}

constexpr uint16_t kUsbPcapControlHeaderLength = 28;
constexpr uint8_t kUsbPcapIrpInfo = 0xFE;  // a request without data or setup (pipe abort)
constexpr uint8_t kStageSetup = 0;
constexpr uint8_t kStageComplete = 3;

// A control request as USBPcap records it: the setup packet on its way down, then the data
// the device returned (descriptors) with the URB status on the way up; a pipe abort as the
// bare request on the pipe's endpoint.
CaptureEvent ControlEvent(const TraceRecord& r, bool completion) {
    const bool irpInfo = r.urbFunction == URB_FUNCTION_ABORT_PIPE;
    std::vector<uint8_t> data;
    if (!irpInfo) {
        if (!completion) data.assign(r.setup.begin(), r.setup.end());
        if (completion && r.in) data = r.data;
    }
    std::vector<uint8_t> p;
    Put(p, irpInfo ? kUsbPcapHeaderLength : kUsbPcapControlHeaderLength, 2);
    Put(p, r.irpId, 8);
    Put(p, static_cast<uint32_t>(completion ? r.usbdStatus : USBD_STATUS_SUCCESS), 4);
    Put(p, r.urbFunction, 2);
    Put(p, completion ? kUsbPcapInfoPdoToFdo : 0, 1);
    Put(p, kUsbPcapBus, 2);
    Put(p, r.deviceAddress, 2);
    uint8_t endpoint = r.endpointAddress;
    if (!irpInfo && completion && r.in) endpoint |= USB_ENDPOINT_DIRECTION_MASK;
    Put(p, endpoint, 1);
    Put(p, irpInfo ? kUsbPcapIrpInfo : kUsbPcapControl, 1);
    Put(p, data.size(), 4);
    if (!irpInfo) Put(p, completion ? kStageComplete : kStageSetup, 1);
    p.insert(p.end(), data.begin(), data.end());
    return CaptureEvent{completion ? r.when : r.submitted, std::move(p),
                        completion ? TimesComment(r) : std::string()};
}

CaptureEvent Event(const TraceRecord& r, bool completion) {
    if (r.urbFunction != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
        return ControlEvent(r, completion);
    const std::vector<uint8_t>& data = completion
                                           ? (r.in ? r.data : std::vector<uint8_t>{})
                                           : (r.in ? std::vector<uint8_t>{} : r.submittedData);
    std::vector<uint8_t> p;
    Put(p, kUsbPcapHeaderLength, 2);
    Put(p, r.irpId, 8);
    Put(p, static_cast<uint32_t>(completion ? r.usbdStatus : USBD_STATUS_SUCCESS), 4);
    Put(p, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 2);
    Put(p, completion ? kUsbPcapInfoPdoToFdo : 0, 1);
    Put(p, kUsbPcapBus, 2);
    Put(p, r.deviceAddress, 2);
    Put(p, r.endpointAddress, 1);
    Put(p, UsbPcapTransferType(r.pipeType), 1);
    Put(p, data.size(), 4);
    p.insert(p.end(), data.begin(), data.end());
    return CaptureEvent{completion ? r.when : r.submitted, std::move(p),
                        completion ? TimesComment(r) : std::string()};
}

}  // namespace

namespace detail {

std::string FormatTrace(const std::vector<TraceRecord>& records,
                        const std::function<std::string(const TraceRecord&)>& decode) {
    bool severalDevices = false;
    for (const TraceRecord& r : records) {
        if (r.deviceAddress != records.front().deviceAddress) severalDevices = true;
    }
    std::string text;
    char field[96];
    auto time = [&](Ticks t) {
        std::snprintf(field, sizeof field, "%" PRId64 ".%04" PRId64, t / kTicksPerMs,
                      t % kTicksPerMs);
        return std::string(field);
    };
    for (const TraceRecord& r : records) {
        std::snprintf(field, sizeof field, "%13s ms  ", time(r.when).c_str());
        text += field;
        if (severalDevices) {
            std::snprintf(field, sizeof field, "dev %u  ", r.deviceAddress);
            text += field;
        }
        std::snprintf(field, sizeof field, "%-3s 0x%02X ", r.in ? "IN" : "OUT", r.endpointAddress);
        text += field;
        if (r.data.empty()) {
            text += " (no data)";
        }
        for (uint8_t b : r.data) {
            std::snprintf(field, sizeof field, " %02X", b);
            text += field;
        }
        if (!r.data.empty() && decode) {
            const std::string decoded = decode(r);
            if (!decoded.empty()) text += "  | " + decoded;
        }
        if (r.status != STATUS_SUCCESS || r.usbdStatus != USBD_STATUS_SUCCESS) {
            text += "  [" + NtStatusName(r.status) + " " + UsbdStatusName(r.usbdStatus) + "]";
        }
        // The line starts with the completion; when the driver submitted the transfer and when
        // its first packet crossed the wire follow.
        text += "  (submitted " + time(r.submitted) + ", " +
                (r.wire >= 0 ? "wire " + time(r.wire) : std::string("not on the wire")) + ")";
        text += '\n';
    }
    return text;
}

bool WriteCaptureFile(const std::vector<TraceRecord>& records, const std::string& path,
                      std::string* error) {
    std::vector<CaptureEvent> events;
    for (size_t i = 0; i < records.size(); ++i) {
        events.push_back(Event(records[i], false));
        events.push_back(Event(records[i], true));
    }
    // In time order; events of the same time keep the order of the records, each transfer's
    // submission before its completion.
    std::stable_sort(events.begin(), events.end(),
                     [](const CaptureEvent& a, const CaptureEvent& b) { return a.when < b.when; });

    std::vector<uint8_t> file = SectionHeader();
    const std::vector<uint8_t> interface = InterfaceDescription();
    file.insert(file.end(), interface.begin(), interface.end());
    for (const CaptureEvent& e : events) {
        const std::vector<uint8_t> block = EnhancedPacket(e);
        file.insert(file.end(), block.begin(), block.end());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        if (error != nullptr) *error = "cannot open " + path;
        return false;
    }
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
    out.close();
    if (!out) {
        if (error != nullptr) *error = "writing " + path + " failed";
        return false;
    }
    return true;
}

}  // namespace detail
}  // namespace emu::usb

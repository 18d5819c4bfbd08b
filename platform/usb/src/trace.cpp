// The bus trace as text (one line a transfer) and as a capture file in the USBPcap format, which
// tshark and Wireshark decode as USB traffic. The file is written through libpcap: a dead
// handle with the USBPcap link type and a dump file.
#include <pcap/pcap.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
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
constexpr int kSnapLength = 65535;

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
};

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
    return CaptureEvent{completion ? r.when : r.submitted, std::move(p)};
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
    return CaptureEvent{completion ? r.when : r.submitted, std::move(p)};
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

    pcap_t* handle = pcap_open_dead(DLT_USBPCAP, kSnapLength);
    if (handle == nullptr) {
        if (error != nullptr) *error = "pcap_open_dead failed";
        return false;
    }
    pcap_dumper_t* dumper = pcap_dump_open(handle, path.c_str());
    if (dumper == nullptr) {
        if (error != nullptr) *error = pcap_geterr(handle);
        pcap_close(handle);
        return false;
    }
    for (const CaptureEvent& e : events) {
        pcap_pkthdr header{};
        header.ts.tv_sec = static_cast<time_t>(e.when / 10000000);
        header.ts.tv_usec = static_cast<suseconds_t>((e.when % 10000000) / 10);
        header.caplen = static_cast<bpf_u_int32>(e.packet.size());
        header.len = header.caplen;
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, e.packet.data());
    }
    const bool flushed = pcap_dump_flush(dumper) == 0;
    pcap_dump_close(dumper);
    pcap_close(handle);
    if (!flushed && error != nullptr) *error = "writing " + path + " failed";
    return flushed;
}

}  // namespace detail
}  // namespace emu::usb

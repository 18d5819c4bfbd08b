// Pieces shared by the bus, the USBD helpers and the trace: a bounded walk over configuration
// descriptors, the one mapping of USBD status values onto NTSTATUS, and the bus's trace store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emu/bus.hpp"
#include "emu/usb.h"

namespace emu::usb::detail {

// Visits every descriptor in [begin, end) in order: visit(descriptor, bLength) returns false to
// stop early. Returns false when a descriptor is malformed (bLength below 2, or running past
// `end`); the walk never reads a byte outside the range.
template <class Visit>
bool WalkDescriptors(const uint8_t* begin, const uint8_t* end, Visit&& visit) {
    const uint8_t* p = begin;
    while (p < end) {
        if (end - p < 2) return false;
        const uint8_t length = p[0];
        if (length < 2 || length > end - p) return false;
        if (!visit(p, length)) return true;
        p += length;
    }
    return true;
}

struct EndpointInfo {
    uint8_t address;
    uint8_t attributes;
    uint16_t maxPacketSize;
    uint8_t interval;
};

struct InterfaceInfo {
    uint8_t number;
    uint8_t alternateSetting;
    uint8_t interfaceClass;
    uint8_t interfaceSubClass;
    uint8_t interfaceProtocol;
    uint8_t declaredEndpoints;  // bNumEndpoints
    std::vector<EndpointInfo> endpoints;
};

struct ConfigurationInfo {
    uint8_t configurationValue;
    uint8_t declaredInterfaces;  // bNumInterfaces
    std::vector<InterfaceInfo> interfaces;
};

// Parses a device's whole configuration descriptor, bounded by both `size` and wTotalLength.
// Each endpoint belongs to the interface descriptor before it. Empty when the descriptor is
// malformed, or when an interface has fewer endpoint descriptors than it declares.
std::optional<ConfigurationInfo> ParseConfiguration(const std::vector<uint8_t>& descriptor);

// The request status that goes with a URB status.
NTSTATUS NtStatusFromUsbd(USBD_STATUS status);

// The trace as text, one line a record, and as a USBPcap capture file.
std::string FormatTrace(const std::vector<TraceRecord>& records,
                        const std::function<std::string(const TraceRecord&)>& decode);
bool WriteCaptureFile(const std::vector<TraceRecord>& records, const std::string& path,
                      std::string* error);

// A transfer's buffer: TransferBuffer, or the resident buffer its MDL describes when that is
// null (urb_check.cpp).
bool TransferBufferValid(PVOID buffer, PMDL mdl, ULONG length);
uint8_t* TransferAddress(PVOID buffer, PMDL mdl);

}  // namespace emu::usb::detail

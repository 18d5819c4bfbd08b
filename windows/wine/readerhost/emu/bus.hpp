// What the reader's firmware model (sim/) takes from the emulated USB bus, for its Win32 build
// in the Wine stage: the device side of a port. The reader host implements Port on the virtual
// USB bus driver of the stage (windows/wine/vbus), so the model's IN packets travel to the real
// kernel's transfers, and calls Function with the OUT packets the driver writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "emu/kernel.hpp"

namespace emu::usb {

class Function {
 public:
    virtual ~Function() = default;
    virtual bool TakeOut(uint8_t endpointAddress, const uint8_t* data, size_t length) = 0;
    virtual void Configured(bool configured) { (void)configured; }
    virtual void Unplugged() {}
};

class Port {
 public:
    virtual ~Port() = default;
    virtual void SendIn(uint8_t endpointAddress, std::vector<uint8_t> packet) = 0;
};

// A bus transfer as the host trace records it; the stage keeps no trace, but the model's
// packet decoder is compiled with the rest of it.
struct TraceRecord {
    Ticks when = 0;
    uint8_t endpointAddress = 0;
    bool in = false;
    std::vector<uint8_t> data;
    int32_t status = 0;
    int32_t usbdStatus = 0;
    Ticks submitted = 0;
    uint32_t requested = 0;
    std::vector<uint8_t> submittedData;
};

}  // namespace emu::usb

// Descriptor sets of the emulated devices: the reader's own and the variants that configuration
// tests plug in. Each set is built from the same few pieces so that a variant differs from the
// reader only where its name says.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "emu/bus.hpp"

namespace emu::usb::descriptors {
namespace {

constexpr uint16_t kVendorId = 0x2F5A;
constexpr uint16_t kProductId = 0x0110;
constexpr uint8_t kReaderIn = 0x81;
constexpr uint8_t kReaderOut = 0x02;
constexpr uint8_t kReaderPacket = 8;
constexpr uint8_t kPollIntervalMs = 10;
constexpr uint8_t kVendorClass = 0xFF;

struct Endpoint {
    uint8_t address;
    uint16_t maxPacketSize = kReaderPacket;
    uint8_t attributes = USB_ENDPOINT_TYPE_INTERRUPT;
    uint8_t interval = kPollIntervalMs;
};

struct Interface {
    uint8_t number;
    std::vector<Endpoint> endpoints;
    uint8_t alternateSetting = 0;
};

void Put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// A low-speed USB 1.1 device with one configuration and no strings.
std::vector<uint8_t> DeviceDescriptor() {
    std::vector<uint8_t> d;
    d.push_back(sizeof(USB_DEVICE_DESCRIPTOR));
    d.push_back(USB_DEVICE_DESCRIPTOR_TYPE);
    Put16(d, 0x0110);  // bcdUSB
    d.push_back(0);    // class, subclass, protocol: given per interface
    d.push_back(0);
    d.push_back(0);
    d.push_back(8);  // bMaxPacketSize0 of a low-speed device
    Put16(d, kVendorId);
    Put16(d, kProductId);
    Put16(d, 0x0100);  // bcdDevice
    d.push_back(0);    // iManufacturer, iProduct, iSerialNumber
    d.push_back(0);
    d.push_back(0);
    d.push_back(1);  // bNumConfigurations
    return d;
}

std::vector<uint8_t> ConfigurationDescriptor(const std::vector<Interface>& interfaces) {
    std::vector<uint8_t> c;
    c.push_back(sizeof(USB_CONFIGURATION_DESCRIPTOR));
    c.push_back(USB_CONFIGURATION_DESCRIPTOR_TYPE);
    Put16(c, 0);  // wTotalLength, set below
    c.push_back(static_cast<uint8_t>(interfaces.size()));
    c.push_back(1);     // bConfigurationValue
    c.push_back(0);     // iConfiguration
    c.push_back(0x80);  // bus powered
    c.push_back(50);    // 100 mA
    for (const Interface& i : interfaces) {
        c.push_back(sizeof(USB_INTERFACE_DESCRIPTOR));
        c.push_back(USB_INTERFACE_DESCRIPTOR_TYPE);
        c.push_back(i.number);
        c.push_back(i.alternateSetting);
        c.push_back(static_cast<uint8_t>(i.endpoints.size()));
        c.push_back(kVendorClass);
        c.push_back(0);
        c.push_back(0);
        c.push_back(0);  // iInterface
        for (const Endpoint& e : i.endpoints) {
            c.push_back(sizeof(USB_ENDPOINT_DESCRIPTOR));
            c.push_back(USB_ENDPOINT_DESCRIPTOR_TYPE);
            c.push_back(e.address);
            c.push_back(e.attributes);
            Put16(c, e.maxPacketSize);
            c.push_back(e.interval);
        }
    }
    c[2] = static_cast<uint8_t>(c.size() & 0xFF);
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    return c;
}

Descriptors Set(const std::vector<Interface>& interfaces) {
    return Descriptors{DeviceDescriptor(), ConfigurationDescriptor(interfaces)};
}

Interface ReaderInterface(uint8_t number = 0) {
    return Interface{number, {Endpoint{kReaderIn}, Endpoint{kReaderOut}}};
}

}  // namespace

Descriptors Reader() {
    return Set({ReaderInterface()});
}

Descriptors TwoInEndpoints() {
    return Set({Interface{0, {Endpoint{kReaderIn}, Endpoint{kReaderOut}, Endpoint{0x83}}}});
}

Descriptors InterfaceNumberGap() {
    return Set({ReaderInterface(0), Interface{2, {Endpoint{0x83}}}});
}

Descriptors TwoInterfaces() {
    return Set({ReaderInterface(0), Interface{1, {Endpoint{0x83}, Endpoint{0x04}}}});
}

Descriptors DuplicateEndpointAddress() {
    return Set({ReaderInterface(0), Interface{1, {Endpoint{kReaderIn}}}});
}

Descriptors LargePackets(uint16_t maxPacketSize) {
    return LargePackets(maxPacketSize, maxPacketSize);
}

Descriptors LargePackets(uint16_t inMaxPacketSize, uint16_t outMaxPacketSize) {
    return Set({Interface{
        0, {Endpoint{kReaderIn, inMaxPacketSize}, Endpoint{kReaderOut, outMaxPacketSize}}}});
}

Descriptors PollIntervals(uint8_t inIntervalMs, uint8_t outIntervalMs) {
    return Set({Interface{0,
                          {Endpoint{.address = kReaderIn, .interval = inIntervalMs},
                           Endpoint{.address = kReaderOut, .interval = outIntervalMs}}}});
}

Descriptors MissingOutEndpoint() {
    return Set({Interface{0, {Endpoint{kReaderIn}}}});
}

Descriptors MissingInEndpoint() {
    return Set({Interface{0, {Endpoint{kReaderOut}}}});
}

Descriptors NoInterfaces() {
    return Set({});
}

}  // namespace emu::usb::descriptors

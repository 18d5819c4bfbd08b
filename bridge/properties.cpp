/*
 * Builds the reply to the TLV properties control code and adds that code to the driver's feature
 * list, where a client can find it before asking. Property values are written least significant
 * byte first, while the code in the feature list is written most significant byte first.
 */
#include "properties.hpp"

namespace bridge {

namespace {

// PC/SC Part 10 property tags.
enum : uint8_t {
    kPropLcdLayout = 0x01,
    kPropEntryValidationCondition = 0x02,
    kPropTimeOut2 = 0x03,
    kPropMinPinSize = 0x06,
    kPropMaxPinSize = 0x07,
    kPropPpduSupport = 0x09,
    kPropMaxApduDataSize = 0x0A,
    kPropIdVendor = 0x0B,
    kPropIdProduct = 0x0C,
};

// PIN_PROPERTIES_STRUCTURE's layout.
constexpr size_t kPinPropertiesSize = 4;
constexpr size_t kLcdLayout = 0;
constexpr size_t kEntryValidationCondition = 2;
constexpr size_t kTimeOut2 = 3;

constexpr size_t kFeatureEntry = 6;

// The value 0x0210 with size 2 becomes the bytes 10 02 after the tag and the length. The size must
// not exceed 4, the bytes of a uint32_t.
void Put(std::vector<uint8_t>& out, uint8_t tag, uint32_t value, uint8_t size) {
    out.push_back(tag);
    out.push_back(size);
    for (uint8_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> BuildTlvProperties(const ReaderProperties& p) {
    std::vector<uint8_t> out;
    // Without a complete structure its three properties are left out rather than sent as zeros.
    if (p.pinProperties && p.pinProperties->size() >= kPinPropertiesSize) {
        const std::vector<uint8_t>& pin = *p.pinProperties;
        Put(out, kPropLcdLayout, pin[kLcdLayout] | pin[kLcdLayout + 1] << 8, 2);
        Put(out, kPropEntryValidationCondition, pin[kEntryValidationCondition], 1);
        Put(out, kPropTimeOut2, pin[kTimeOut2], 1);
    }
    Put(out, kPropMinPinSize, p.minPinSize, 1);
    Put(out, kPropMaxPinSize, p.maxPinSize, 1);
    Put(out, kPropPpduSupport, 0, 1);
    Put(out, kPropMaxApduDataSize, p.maxApduDataSize, 4);
    Put(out, kPropIdVendor, p.vendorId, 2);
    Put(out, kPropIdProduct, p.productId, 2);
    return out;
}

void AddTlvPropertiesFeature(std::vector<uint8_t>& list) {
    // An entry is a tag, a length of 4 and a 4-byte code. A list that already has the feature is
    // left alone.
    for (size_t i = 0; i + kFeatureEntry <= list.size(); i += kFeatureEntry) {
        if (list[i] == kFeatureGetTlvProperties) return;
    }
    list.insert(
        list.end(),
        {kFeatureGetTlvProperties, 4, static_cast<uint8_t>(kTlvPropertiesCode >> 24),
         static_cast<uint8_t>(kTlvPropertiesCode >> 16),
         static_cast<uint8_t>(kTlvPropertiesCode >> 8), static_cast<uint8_t>(kTlvPropertiesCode)});
}

}  // namespace bridge

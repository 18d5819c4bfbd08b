// PC/SC Part 10's FEATURE_GET_TLV_PROPERTIES for the Brisvel reader. The driver offers no such
// feature: as reader drivers under pcscd do, the bridge answers it itself, from the driver's
// PIN properties and the limits the driver holds the reader to, and adds it to the feature
// list that PC/SC clients read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bridge {

// The feature's tag in a feature list.
inline constexpr uint8_t kFeatureGetTlvProperties = 0x12;
// The code the bridge serves it under, SCARD_CTL_CODE(0x1012) in pcsc-lite's numbering: a
// function number above the 12 bits that a Windows control code carries, so it can never name
// one of the driver's requests (ToWindowsCode refuses it).
inline constexpr uint32_t kTlvPropertiesCode = 0x42000000 + 0x1000 + kFeatureGetTlvProperties;

struct ReaderProperties {
    // PIN_PROPERTIES_STRUCTURE as the driver answers it (wLcdLayout little-endian,
    // bEntryValidationCondition, bTimeOut2); nothing when the driver's request failed, and then
    // none of its three fields is reported.
    std::optional<std::vector<uint8_t>> pinProperties;
    uint8_t minPinSize = 0;
    uint8_t maxPinSize = 0;
    // 0: short APDUs only.
    uint32_t maxApduDataSize = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
};

// The TLV properties: tag, length, value (multi-byte values little-endian), in tag order.
std::vector<uint8_t> BuildTlvProperties(const ReaderProperties& properties);

// Appends the TLV properties entry (tag, length 4, code most significant byte first) to a
// feature list in pcsc-lite's numbering, unless the list already names the feature.
void AddTlvPropertiesFeature(std::vector<uint8_t>& list);

}  // namespace bridge

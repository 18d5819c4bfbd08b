// The smart-card requests as an application sends them through its handle on the reader, with
// the input records of each laid out as the requests define them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "session.hpp"

namespace brisvel {

// IOCTL_SMARTCARD_POWER with SCARD_POWER_DOWN, SCARD_COLD_RESET or SCARD_WARM_RESET; the
// reply's data is the ATR.
Reply PowerCard(Session& session, size_t reader, ULONG action);
// IOCTL_SMARTCARD_SET_PROTOCOL with a mask of SCARD_PROTOCOL_T0 and T1; the reply's data is
// the selected protocol as a little-endian 32-bit value.
Reply SelectProtocol(Session& session, size_t reader, ULONG mask);
// IOCTL_SMARTCARD_TRANSMIT: the SCARD_IO_REQUEST header for `protocol`, then the APDU; the
// reply's data is the response behind the header (data, SW1, SW2).
Reply Transmit(Session& session, size_t reader, ULONG protocol, std::span<const uint8_t> apdu);
// IOCTL_SMARTCARD_GET_STATE; `state` is set on success.
Reply GetCardState(Session& session, size_t reader, ULONG* state);
// IOCTL_SMARTCARD_GET_ATTRIBUTE.
Reply GetAttribute(Session& session, size_t reader, ULONG attribute, ULONG length);

// The 32-bit little-endian value at the start of `data`, if it holds one.
std::optional<ULONG> ReadUlong(std::span<const uint8_t> data);

// One entry of the feature list.
struct Feature {
    uint8_t tag = 0;
    ULONG code = 0;
};
// The TLV entries of a GET_FEATURE_REQUEST reply (tag, length 4, code most significant byte
// first); nothing when the list is malformed.
std::optional<std::vector<Feature>> ParseFeatures(std::span<const uint8_t> data);

// PIN_PROPERTIES_STRUCTURE.
struct PinProperties {
    uint16_t lcdLayout = 0;
    uint8_t entryValidationCondition = 0;
    uint8_t timeOut2 = 0;
};
std::optional<PinProperties> ParsePinProperties(std::span<const uint8_t> data);

// What the PIN verification structure asks of the pad: a VERIFY of the ISO card's PIN
// reference, the PIN in ASCII digits left-justified in an 8-byte block padded with FF.
struct PinVerifyParams {
    uint8_t timeoutS = 10;  // bTimerOut, the reader's entry timer
    uint8_t minDigits = 4;
    uint8_t maxDigits = 8;
    uint8_t entryValidation = 0x02;  // ends on the validation key
    uint8_t pinReference = 0x80;     // VERIFY's P2
};
// PIN_VERIFY_STRUCTURE (PC/SC part 10), multi-byte fields little-endian.
std::vector<uint8_t> BuildPinVerifyStructure(const PinVerifyParams& params);

}  // namespace brisvel

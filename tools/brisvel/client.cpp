#include "client.hpp"

#include "codes.hpp"

namespace brisvel {

namespace {

// Room for any reply the requests here produce: an ATR of at most 33 bytes, a response of
// at most 256 bytes and a status word behind the 8-byte header.
constexpr ULONG kReplyRoom = 8 + 256 + 2;
constexpr ULONG kIoRequestHeaderLength = sizeof(SCARD_IO_REQUEST);

std::vector<uint8_t> Ulong(ULONG value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

}  // namespace

std::optional<ULONG> ReadUlong(std::span<const uint8_t> data) {
    if (data.size() < 4) return std::nullopt;
    return static_cast<ULONG>(data[0]) | static_cast<ULONG>(data[1]) << 8 |
           static_cast<ULONG>(data[2]) << 16 | static_cast<ULONG>(data[3]) << 24;
}

Reply PowerCard(Session& session, size_t reader, ULONG action) {
    return session.Control(reader, IOCTL_SMARTCARD_POWER, Ulong(action), kReplyRoom);
}

Reply SelectProtocol(Session& session, size_t reader, ULONG mask) {
    return session.Control(reader, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(mask), sizeof(ULONG));
}

Reply Transmit(Session& session, size_t reader, ULONG protocol, std::span<const uint8_t> apdu) {
    std::vector<uint8_t> input = Ulong(protocol);
    const std::vector<uint8_t> length = Ulong(kIoRequestHeaderLength);
    input.insert(input.end(), length.begin(), length.end());
    input.insert(input.end(), apdu.begin(), apdu.end());
    Reply reply = session.Control(reader, IOCTL_SMARTCARD_TRANSMIT, input, kReplyRoom);
    // The reply repeats the header; the response follows it.
    if (reply.data.size() >= kIoRequestHeaderLength) {
        reply.data.erase(reply.data.begin(), reply.data.begin() + kIoRequestHeaderLength);
    } else {
        reply.data.clear();
    }
    return reply;
}

Reply GetCardState(Session& session, size_t reader, ULONG* state) {
    Reply reply = session.Control(reader, IOCTL_SMARTCARD_GET_STATE, {}, sizeof(ULONG));
    if (reply.Ok() && state != nullptr) {
        if (auto value = ReadUlong(reply.data)) *state = *value;
    }
    return reply;
}

Reply GetAttribute(Session& session, size_t reader, ULONG attribute, ULONG length) {
    return session.Control(reader, IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(attribute), length);
}

std::optional<std::vector<Feature>> ParseFeatures(std::span<const uint8_t> data) {
    std::vector<Feature> features;
    size_t i = 0;
    while (i < data.size()) {
        if (data.size() - i < 6 || data[i + 1] != 4) return std::nullopt;
        features.push_back({data[i], static_cast<ULONG>(data[i + 2]) << 24 |
                                         static_cast<ULONG>(data[i + 3]) << 16 |
                                         static_cast<ULONG>(data[i + 4]) << 8 |
                                         static_cast<ULONG>(data[i + 5])});
        i += 6;
    }
    return features;
}

std::optional<PinProperties> ParsePinProperties(std::span<const uint8_t> data) {
    if (data.size() < 4) return std::nullopt;
    return PinProperties{static_cast<uint16_t>(data[0] | data[1] << 8), data[2], data[3]};
}

std::vector<uint8_t> BuildPinVerifyStructure(const PinVerifyParams& params) {
    // VERIFY with an 8-byte reference data block of FF; the pad writes the digits into it.
    const std::vector<uint8_t> apdu = {
        0x00, 0x20, 0x00, params.pinReference, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF};
    constexpr uint8_t kFormatAsciiBytesLeft = 0x82;  // byte units, position 0, left, ASCII
    constexpr uint8_t kBlockNoLengthField8 = 0x08;   // no PIN length field, 8-byte block
    constexpr uint8_t kNoLengthFormat = 0x00;
    constexpr uint16_t kLangEnglishUs = 0x0409;
    std::vector<uint8_t> s = {
        params.timeoutS,
        params.timeoutS,  // bTimerOut2
        kFormatAsciiBytesLeft,
        kBlockNoLengthField8,
        kNoLengthFormat,
        params.maxDigits,  // wPINMaxExtraDigit: maximum, then minimum
        params.minDigits,
        params.entryValidation,
        0x01,  // bNumberMessage
        static_cast<uint8_t>(kLangEnglishUs & 0xFF),
        static_cast<uint8_t>(kLangEnglishUs >> 8),
        0x00,  // bMsgIndex
        0x00,
        0x00,
        0x00,  // bTeoPrologue
    };
    const std::vector<uint8_t> length = Ulong(static_cast<ULONG>(apdu.size()));
    s.insert(s.end(), length.begin(), length.end());
    s.insert(s.end(), apdu.begin(), apdu.end());
    return s;
}

}  // namespace brisvel

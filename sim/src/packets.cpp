#include "sim/packets.hpp"

#include <algorithm>
#include <cstdio>

#include "emu/bus.hpp"

namespace sim::proto {

namespace {

struct Name {
    uint8_t code;
    const char* name;
};

constexpr Name kCommands[] = {
    {CMD_GET_VERSION, "CMD_GET_VERSION"},   {CMD_ABORT, "CMD_ABORT"},
    {CMD_VENDOR_READ, "CMD_VENDOR_READ"},   {CMD_TRANSMIT_APDU, "CMD_TRANSMIT_APDU"},
    {CMD_VENDOR_WRITE, "CMD_VENDOR_WRITE"}, {CMD_VENDOR_SIGNAL, "CMD_VENDOR_SIGNAL"},
    {CMD_GET_PIN_INFO, "CMD_GET_PIN_INFO"}, {CMD_VERIFY_PIN_START, "CMD_VERIFY_PIN_START"},
    {CMD_GET_KEY, "CMD_GET_KEY"},           {CMD_VERIFY_PIN_FINISH, "CMD_VERIFY_PIN_FINISH"},
    {CMD_PIN_ABORT, "CMD_PIN_ABORT"},
};

constexpr Name kControls[] = {
    {CTL_POWER_UP, "CTL_POWER_UP"},
    {CTL_GET_STATUS, "CTL_GET_STATUS"},
    {CTL_POWER_DOWN, "CTL_POWER_DOWN"},
    {CTL_WARM_RESET, "CTL_WARM_RESET"},
};

constexpr Name kStatuses[] = {
    {REPLY_PIN_ABORTED, "pin-aborted"}, {REPLY_KEY, "key"},
    {REPLY_SUCCESS, "success"},         {REPLY_TIMEOUT, "timeout"},
    {REPLY_CANCELLED, "cancelled"},     {REPLY_ERROR, "error"},
    {REPLY_CARD_ERROR, "card-error"},
};

template <size_t N>
const char* Find(const Name (&table)[N], uint8_t code) {
    for (const Name& n : table) {
        if (n.code == code) return n.name;
    }
    return nullptr;
}

std::string Code(const char* name, uint8_t code) {
    if (name != nullptr) return name;
    char buf[16];
    std::snprintf(buf, sizeof buf, "code=0x%02X", code);
    return buf;
}

}  // namespace

const char* CommandName(uint8_t code) {
    return Find(kCommands, code);
}
const char* ControlName(uint8_t code) {
    return Find(kControls, code);
}
const char* ReplyStatusName(uint8_t status) {
    return Find(kStatuses, status);
}

Packet ReplyHeader(uint8_t status, uint16_t total) {
    return Packet{PKT_REPLY, 3, status, uint8_t(total & 0xFF), uint8_t(total >> 8), 0, 0, 0};
}

Packet CardEvent(uint8_t code, uint8_t value) {
    return Packet{PKT_EVENT, code, value, 0, 0, 0, 0, 0};
}

std::vector<Packet> DataChunks(std::span<const uint8_t> data) {
    std::vector<Packet> chunks;
    for (size_t at = 0; at < data.size(); at += CHUNK_DATA_MAX) {
        const size_t n = std::min(CHUNK_DATA_MAX, data.size() - at);
        Packet p{};
        p[0] = PKT_DATA;
        p[1] = uint8_t(n);
        std::copy_n(data.begin() + at, n, p.begin() + 2);
        chunks.push_back(p);
    }
    return chunks;
}

std::vector<Packet> Reply(uint8_t status, std::span<const uint8_t> data) {
    std::vector<Packet> packets{ReplyHeader(status, uint16_t(data.size()))};
    std::vector<Packet> chunks = DataChunks(data);
    packets.insert(packets.end(), chunks.begin(), chunks.end());
    return packets;
}

Packet CommandHeader(uint8_t code, uint16_t dataLength, uint8_t apduCase) {
    const bool transmit = code == CMD_TRANSMIT_APDU;
    return Packet{PKT_COMMAND,
                  uint8_t(transmit ? 4 : 3),
                  code,
                  uint8_t(dataLength & 0xFF),
                  uint8_t(dataLength >> 8),
                  uint8_t(transmit ? apduCase : 0),
                  0,
                  0};
}

Packet Control(uint8_t code, uint8_t parameter) {
    return Packet{PKT_CONTROL, code, parameter, 0, 0, 0, 0, 0};
}

std::vector<Packet> Command(uint8_t code, std::span<const uint8_t> data, uint8_t apduCase) {
    std::vector<Packet> packets{CommandHeader(code, uint16_t(data.size()), apduCase)};
    std::vector<Packet> chunks = DataChunks(data);
    packets.insert(packets.end(), chunks.begin(), chunks.end());
    return packets;
}

std::string Hex(std::span<const uint8_t> bytes) {
    std::string text;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += buf;
    }
    return text;
}

std::string DecodePacket(bool in, std::span<const uint8_t> bytes) {
    char buf[96];
    if (bytes.empty()) return "empty transfer";
    if (bytes.size() != PACKET_SIZE) {
        std::snprintf(buf, sizeof buf, "short transfer (%zu bytes)", bytes.size());
        return buf;
    }
    const uint8_t kind = bytes[0];
    if (kind == PKT_DATA) {
        const uint8_t n = bytes[1];
        if (n > CHUNK_DATA_MAX) {
            std::snprintf(buf, sizeof buf, "DATA n=%u (malformed)", n);
            return buf;
        }
        std::snprintf(buf, sizeof buf, "DATA n=%u", n);
        std::string text = buf;
        if (n > 0) text += " " + Hex(bytes.subspan(2, n));
        return text;
    }
    if (kind == 1 && !in) {
        const unsigned length = bytes[3] | (bytes[4] << 8);
        std::string text = "COMMAND " + Code(CommandName(bytes[2]), bytes[2]);
        std::snprintf(buf, sizeof buf, " data=%u", length);
        text += buf;
        if (bytes[2] == CMD_TRANSMIT_APDU) {
            std::snprintf(buf, sizeof buf, " case=%u", bytes[5]);
            text += buf;
        }
        if (bytes[1] != 3 && bytes[1] != 4) {
            std::snprintf(buf, sizeof buf, " (header bytes %u)", bytes[1]);
            text += buf;
        }
        return text;
    }
    if (kind == 1 && in) {
        const uint8_t n = bytes[1];
        if (n == 0 || n > 6) {
            std::snprintf(buf, sizeof buf, "REPLY n=%u (malformed)", n);
            return buf;
        }
        const unsigned total = (n >= 2 ? bytes[3] : 0) + (n >= 3 ? bytes[4] << 8 : 0);
        const char* name = ReplyStatusName(bytes[2]);
        std::snprintf(buf, sizeof buf, "REPLY status=%u (%s) total=%u", bytes[2],
                      name != nullptr ? name : "unknown", total);
        return buf;
    }
    if (kind == 2 && !in) {
        std::string text = "CONTROL " + Code(ControlName(bytes[1]), bytes[1]);
        std::snprintf(buf, sizeof buf, " param=0x%02X", bytes[2]);
        return text + buf;
    }
    if (kind == 2 && in) {
        if (bytes[1] == EVT_CARD_STATUS) {
            if (bytes[2] == 0) return "EVENT EVT_CARD_STATUS card absent";
            if (bytes[2] == 1) return "EVENT EVT_CARD_STATUS card present";
            std::snprintf(buf, sizeof buf, "EVENT EVT_CARD_STATUS value=%u", bytes[2]);
            return buf;
        }
        std::snprintf(buf, sizeof buf, "EVENT code=0x%02X value=%u", bytes[1], bytes[2]);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "KIND %u (unknown)", kind);
    return buf;
}

std::string DecodeRecord(const emu::usb::TraceRecord& record) {
    return DecodePacket(record.in, record.data);
}

}  // namespace sim::proto

// The reader's packet protocol as both ends see it on the wire: the code tables, builders of the
// packets the reader sends, and a stateless decoder that turns one transfer into a line of
// text for the bus trace. Every transfer carries one 8-byte packet whose byte 0 is its kind;
// the same kind number names different packets in the two directions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace emu::usb {
struct TraceRecord;
}

namespace sim::proto {

inline constexpr size_t PACKET_SIZE = 8;
inline constexpr size_t CHUNK_DATA_MAX = 6;  // data bytes in one data chunk

using Packet = std::array<uint8_t, PACKET_SIZE>;

// Kinds (byte 0).
inline constexpr uint8_t PKT_DATA = 0;     // both directions: {0, n, data...}
inline constexpr uint8_t PKT_COMMAND = 1;  // host to reader: command header
inline constexpr uint8_t PKT_REPLY = 1;    // reader to host: reply header
inline constexpr uint8_t PKT_CONTROL = 2;  // host to reader: {2, code, parameter}
inline constexpr uint8_t PKT_EVENT = 2;    // reader to host: {2, code, value}

// Command codes (command header byte 2).
inline constexpr uint8_t CMD_GET_VERSION = 0x02;
inline constexpr uint8_t CMD_ABORT = 0x17;
inline constexpr uint8_t CMD_VENDOR_READ = 0x1F;
inline constexpr uint8_t CMD_TRANSMIT_APDU = 0x21;
inline constexpr uint8_t CMD_VENDOR_WRITE = 0x2F;
inline constexpr uint8_t CMD_VENDOR_SIGNAL = 0x3F;
inline constexpr uint8_t CMD_GET_PIN_INFO = 0x41;
inline constexpr uint8_t CMD_VERIFY_PIN_START = 0x42;
inline constexpr uint8_t CMD_GET_KEY = 0x44;
inline constexpr uint8_t CMD_VERIFY_PIN_FINISH = 0x45;
inline constexpr uint8_t CMD_PIN_ABORT = 0x46;

// Card control codes (control packet byte 1) and the parameter of the two resets.
inline constexpr uint8_t CTL_POWER_UP = 0x01;
inline constexpr uint8_t CTL_GET_STATUS = 0x09;
inline constexpr uint8_t CTL_POWER_DOWN = 0x0B;
inline constexpr uint8_t CTL_WARM_RESET = 0x15;
inline constexpr uint8_t CTL_RESET_PARAMETER = 0x40;

// The card-status event; its value (byte 2) is 1 with a card in the reader, 0 without.
inline constexpr uint8_t EVT_CARD_STATUS = 0x81;

// Reply statuses (reply header byte 2).
inline constexpr uint8_t REPLY_PIN_ABORTED = 2;  // the answer to CMD_PIN_ABORT
inline constexpr uint8_t REPLY_KEY = 3;          // a key code in reply data byte 0
inline constexpr uint8_t REPLY_SUCCESS = 5;
inline constexpr uint8_t REPLY_TIMEOUT = 6;
inline constexpr uint8_t REPLY_CANCELLED = 7;
inline constexpr uint8_t REPLY_ERROR = 8;        // data: detail code, SW1, SW2
inline constexpr uint8_t REPLY_CARD_ERROR = 15;  // data, when present: one error code

// Key codes reported in the reply to CMD_GET_KEY. KEY_NONE means that no key is waiting.
inline constexpr uint8_t KEY_NONE = 0x00;
inline constexpr uint8_t KEY_BACKSPACE = 0x08;
inline constexpr uint8_t KEY_CLEAR = 0x0A;
inline constexpr uint8_t KEY_ENTER = 0x0D;
inline constexpr uint8_t KEY_TIMEOUT = 0x0E;
inline constexpr uint8_t KEY_CANCEL = 0x1B;
inline constexpr uint8_t KEY_DIGIT = 0x2B;
inline constexpr uint8_t KEY_ENTRY_DONE = 0x40;

// Names of the codes as the trace prints them; null for a code without a name.
const char* CommandName(uint8_t code);
const char* ControlName(uint8_t code);
const char* ReplyStatusName(uint8_t status);

// Packets of the reader. A reply header always carries n = 3 (status and a 16-bit total).
Packet ReplyHeader(uint8_t status, uint16_t total);
Packet CardEvent(uint8_t code, uint8_t value);
inline Packet CardStatusEvent(bool present) {
    return CardEvent(EVT_CARD_STATUS, present ? 1 : 0);
}
// Cuts data into chunks of 6 bytes, the last one carrying the remainder; none for no data.
std::vector<Packet> DataChunks(std::span<const uint8_t> data);
// A reply header followed by the chunks of its data.
std::vector<Packet> Reply(uint8_t status, std::span<const uint8_t> data);

// Packets of the host, for tests that play the driver's part.
Packet CommandHeader(uint8_t code, uint16_t dataLength, uint8_t apduCase = 0);
Packet Control(uint8_t code, uint8_t parameter = 0);
// The command header followed by the chunks of its data.
std::vector<Packet> Command(uint8_t code, std::span<const uint8_t> data, uint8_t apduCase = 0);

// One transfer as text: "COMMAND CMD_TRANSMIT_APDU data=13 case=3", "DATA n=6 00 A4 ...",
// "REPLY status=5 (success) total=10", "EVENT EVT_CARD_STATUS card present", and so on.
// Malformed packets say so ("REPLY n=7 (malformed)"); a transfer of other than 8 bytes is
// named by its length.
std::string DecodePacket(bool in, std::span<const uint8_t> bytes);
std::string DecodeRecord(const emu::usb::TraceRecord& record);

// Bytes as "01 04 21 08 00 03 00 00".
std::string Hex(std::span<const uint8_t> bytes);

}  // namespace sim::proto

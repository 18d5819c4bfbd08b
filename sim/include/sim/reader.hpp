// The reader's firmware as the driver sees it: a USB function with one OUT and one IN
// endpoint that speaks the 8-byte packet protocol of sim/packets.hpp, holds one card slot,
// drives the card through resets and APDUs, and runs PIN entry on its own pad.
//
// What the firmware does, packet by packet:
//
// * Command header (kind 1): starts a command; header bytes 3-4 give the length of its data,
//   byte 5 the APDU case of CMD_TRANSMIT_APDU (read when header byte 1 is 4 or more). Data
//   chunks (kind 0) then fill it; a chunk with n of 0 or above 6 is ignored, bytes beyond the
//   announced length are dropped, a chunk with no command open is ignored. A new header
//   abandons a command that is still open or not yet answered, without an answer.
// * When its data is complete, the command is answered after `replyDelayMs` with a reply
//   header {1, 3, status, total low, total high, 0, 0, 0} and the reply data in chunks of 6:
//     CMD_GET_VERSION        5, the version bytes of the configuration
//     CMD_VENDOR_READ        5, the bytes of the last CMD_VENDOR_WRITE (initially the
//                            configuration's vendorData)
//     CMD_VENDOR_WRITE       stores the data; with data, no answer; without data (the header
//                            alone), the acknowledgement 5 without data
//     CMD_VENDOR_SIGNAL      counts a signal (the reader beeps); the acknowledgement 5
//                            without data
//   The acknowledgement answers a command that is the header alone and has no reply to
//   collect: the host waits for the reader's next packet after such a header, and the
//   acknowledgement ends that wait at once. A Silence fault takes it away.
//     CMD_GET_PIN_INFO       5, the 4 pinInfo bytes: 01, wLcdLayout (2 bytes), bTimeOut2
//     CMD_TRANSMIT_APDU      5, the card's response (data, SW1, SW2); 8 {00, 67, 00} for a
//                            body that is no valid APDU of its case; 15 {error} without a
//                            powered card or when the card stays mute
//     CMD_VERIFY_PIN_START   5 without data: entry begun; 8 {00, 6B, 80}: the start block is
//                            refused; 15 {error} without a powered card
//     CMD_GET_KEY            3 {key}: the oldest key event not yet reported, KEY_NONE when
//                            none is waiting, KEY_ENTRY_DONE once the entry has ended (timer
//                            or cancel key) and every event was reported; 8 {00, 69, 85}
//                            with no entry; 15 without data when the card was removed
//     CMD_VERIFY_PIN_FINISH  5 {SW1, SW2}: the card's answer to the verify APDU built from the
//                            digits; 8 {00, 69, 85} with no entry to finish; 15 {error} when
//                            the card stays mute
//     CMD_PIN_ABORT          2 without data; the entry, if any, ends and its digits are wiped
//     CMD_ABORT              no answer; the command in progress is abandoned
//     any other code         8 {00, 6D, 00}
// * Card control (kind 2), answered after `replyDelayMs`:
//     CTL_POWER_UP, CTL_WARM_RESET   the card's ATR in data chunks of 6 (a warm reset of an
//                            unpowered card is a cold one); with no card, EVT_CARD_STATUS 0;
//                            a card that does not answer leaves the contacts unpowered and is
//                            reported, after `atrTimeoutMs`, by one empty data chunk {0, 0}
//     CTL_POWER_DOWN         no answer; the card is powered down and a PIN entry ends
//     CTL_GET_STATUS         EVT_CARD_STATUS with 1 (card in the slot) or 0
//     any other code         ignored
// * Any other packet kind is ignored. Every OUT packet is taken at once (never NAKed).
// * Card time (ReaderConfig::cardTime): while it is modelled, answers that involve the card
//   (the ATR, transmit, finish) also wait for the card's characters and processing time.
//
// Unasked events: while the device is configured, inserting a card sends EVT_CARD_STATUS 1
// and removing it EVT_CARD_STATUS 0. A removal also powers the card down, ends a PIN entry,
// and, when a command that has an answer is open or not yet answered, follows the event with
// a reply header of status 15 and no data and abandons the command.
//
// The card: after a reset the reader runs the protocol that TA2 names when the ATR puts the
// card in a specific mode, otherwise the first protocol the ATR offers (T=0 when none is
// named), or, for a card offering both, the one its ProtocolPolicy prefers, until the host
// selects one of those offered (RunProtocol). In T=0 it fetches
// announced data (61 xx) with GET RESPONSE and repeats a command once with the Le that 6C xx asks
// for. A card that does not answer a command is given `cardTimeoutMs`; then the command is answered
// with status 15 and CARD_ERROR_MUTE.
//
// PIN entry: CMD_VERIFY_PIN_START carries the start block: bTimerOut, wLangId, the maximum
// number of digits (at least 1), bMsgIndex, 81 82 00 00, bmFormatString, bmPINBlockString,
// bmPINLengthFormat, the APDU length n (at least 5) and the APDU template. The formatting
// fields follow PC/SC Part 10's PIN_VERIFY_STRUCTURE (sim/src/pin_layout.hpp): the PIN's
// position in the APDU's data field (after Lc, in bits or bytes), left or right justification,
// binary (one byte per digit), BCD (a nibble per digit) or ASCII digits, the block size, and
// where and in how many bits the PIN length is written. A block size of 0 is a variable-length
// PIN: the digits are inserted at their position and Lc is set to the data field's new length
// (the template 00 20 00 82 00 becomes 00 20 00 82 04 and four ASCII digits). The entry takes
// at most the maximum the start block gives, clamped to the 16 digits the pad takes and to
// what the PIN block and the length field hold; a maximum above that is not refused, since
// clients give their card's largest PIN (OpenSC up to 32), not the pad's. A structure that
// cannot work at all (an unknown format, a block or length field beyond the template, a
// variable-length PIN that starts past the template's data or whose length field does not
// come before it) is
// refused. The digits stay in the reader: the pad reports only KEY_* events, a digit beyond
// the maximum is not kept (and reported, as KEY_DIGIT, only with DigitsPastMaximum::Reported),
// and finish writes the digits into a copy of the template, sends it to the card and wipes
// them. The entry timer is an inactivity timer: it
// runs bTimerOut seconds (defaultEntryTimeoutS when 0) from the start and from every key
// that the entry takes; when it runs out the entry stops taking keys, keeps its digits, and
// reports KEY_TIMEOUT. The cancel key reports KEY_CANCEL, wipes the digits and ends the entry.
//
// Threads: the firmware is called on the bus's thread (OUT packets), on the clock's timer
// thread (delayed answers, the entry timer, key presses) and on the test's thread; one lock
// guards its state, and packets leave in the order the firmware produced them, never with
// that lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "emu/bus.hpp"
#include "sim/card.hpp"
#include "sim/clock.hpp"
#include "sim/keypad.hpp"
#include "sim/packets.hpp"

namespace sim {

// Error codes in the data of a status-15 answer.
inline constexpr uint8_t CARD_ERROR_NO_CARD = 0x10;
inline constexpr uint8_t CARD_ERROR_NOT_POWERED = 0x11;
inline constexpr uint8_t CARD_ERROR_MUTE = 0x72;
// Errors the reader reports when the card's transmission fails; no card model produces them,
// a test asks for them with ReaderFault::CardError.
inline constexpr uint8_t CARD_ERROR_PARITY = 0x42;    // a character failed its parity check
inline constexpr uint8_t CARD_ERROR_PROTOCOL = 0x43;  // the card broke the protocol's framing
inline constexpr uint8_t CARD_ERROR_OVERRUN = 0x80;   // the card sent more than the reader holds

struct ReaderConfig {
    std::vector<uint8_t> version = {'R', 'K', 'R', ' ', '2', '.', '1', '0'};
    // CMD_GET_PIN_INFO's reply: 01 (a pad is fitted), wLcdLayout low and high (no display),
    // bTimeOut2.
    std::vector<uint8_t> pinInfo = {0x01, 0x00, 0x00, 0x00};
    std::vector<uint8_t> vendorData;
    int64_t replyDelayMs = 0;
    int64_t cardTimeoutMs = 1500;
    int64_t atrTimeoutMs = 400;
    int64_t defaultEntryTimeoutS = 30;
    // Card time. Instant (the default): the card answers within the reader's replyDelayMs.
    // Modelled: the card takes its time on the contacts as well, at the elementary time unit
    // of `cardClockKHz` and the rate its ATR sets, plus the card's own processing time (see
    // sim::CardTiming); the ATR's chunks then go out one by one as the card's bytes arrive.
    // Meant to be on whenever the bus models wire time, off when a suite turns wire time off
    // for speed.
    enum class CardTime : uint8_t { Instant, Modelled };
    CardTime cardTime = CardTime::Instant;
    uint32_t cardClockKHz = 2000;
    // Whether a digit pressed once the entry holds its maximum is reported (KEY_DIGIT) or not;
    // it is never kept.
    enum class DigitsPastMaximum : uint8_t { Ignored, Reported };
    DigitsPastMaximum digitsPastMaximum = DigitsPastMaximum::Ignored;
};

// The command APDU that a CMD_TRANSMIT_APDU body carries. The body is CLA INS P1 P2 P3, a
// sixth byte, then the data; the header's APDU case says how to read it:
//   1  the header alone (P3 and the sixth byte are not read)
//   2  Le in the sixth byte (00: 256)
//   3  the data is every byte after the sixth, 1 to 255 of them (P3 is not read)
//   4  P3 data bytes after the sixth, Le in the sixth byte; bytes beyond them are not read
//   0  the header and P3 followed by the bytes after the sixth, read as a short APDU
// Nothing for a body shorter than 5 bytes, a body that is no APDU of its case, or another
// case.
std::optional<Apdu> ApduFromTransmitBody(uint8_t apduCase, std::span<const uint8_t> body);

// A fault a test arms on the reader. Except RemoveCardInCommand, each one rewrites the next
// `count` answers (0: every answer until DisarmAll) whose request matches `code` (-1: any;
// otherwise the command or control code the answer belongs to; the two code tables do not
// overlap). An answer is the packet sequence the reader sends for one command or control
// packet: a reply header and its chunks, an ATR's chunks, or a status event. Faults apply in
// the order they were armed.
struct ReaderFault {
    enum class Kind {
        Silence,              // the answer is not sent
        ReplyHeaderBytes,     // reply header byte 1 becomes `value` (0, 7, ...)
        ChunkLength,          // byte 1 of data chunk number `index` (from 0) becomes `value`
        InsertPacket,         // `packets[0]` goes out before answer packet `index`
        CardEventInReply,     // EVT_CARD_STATUS `value` goes out before answer packet `index`
        LongerThanAnnounced,  // the reply header announces `value` bytes fewer than are sent
        StatusInData,         // after `index` data chunks, a reply header with status `value`
                              // and total 0 replaces the rest of the answer
        Script,               // the answer is exactly `packets`
        RemoveCardInCommand,  // the card is removed once the reader has taken `index` packets
                              // (the header counts 1) of the next command matching `code`
        Reply,                // the answer is a reply with status `value` and `data`
        Paced,                // the answer's packets go out one every `value` ms, the first
                              // at once: a reply drip-fed just inside the host's limits
    };
    Kind kind = Kind::Silence;
    int code = -1;
    uint32_t count = 1;
    size_t index = 0;
    int value = 0;
    std::vector<proto::Packet> packets;
    std::vector<uint8_t> data;

    // Answers the reader gives only when something outside the card models goes wrong, each
    // the whole answer to the next `count` requests matching `code`: a time-out (status 6)
    // and a cancel on the pad (status 7), both without data; a refusal (status 8) with its
    // detail code and status word; a card error (status 15) with its error code.
    static ReaderFault Timeout(int code, uint32_t count = 1);
    static ReaderFault Cancelled(int code, uint32_t count = 1);
    static ReaderFault Refused(int code, uint8_t detail, uint16_t sw, uint32_t count = 1);
    static ReaderFault CardError(int code, uint8_t error, uint32_t count = 1);
};

// A command or control packet as the reader took it.
struct ReceivedRequest {
    bool control = false;
    uint8_t code = 0;
    uint8_t parameter = 0;      // control packets: byte 2
    uint8_t apduCase = 0;       // CMD_TRANSMIT_APDU
    std::vector<uint8_t> data;  // commands: the data received
    emu::Ticks when = 0;
};

struct PinEntryView {
    enum class Phase { None, Active, TimedOut, Cancelled };
    Phase phase = Phase::None;
    size_t digits = 0;  // digits held
    size_t maxDigits = 0;
    size_t keysWaiting = 0;   // key events not yet reported
    emu::Ticks deadline = 0;  // of the entry timer, while active
};

// The reader's device power, as the host sets it.
//
// Policy. Going to D3 the reader powers its card down, ends a PIN entry (its digits wiped),
// abandons the command it was taking or had not answered yet and every answer not yet sent,
// and from then on sends nothing: no card events, no answers; packets the host writes while
// it sleeps are ignored. Cards inserted, removed or swapped while it sleeps change the slot
// without an event. Back in D0 it works as before from a powered-down card, and answers the
// status query (CTL_GET_STATUS) with the card in the slot then; it does not report by itself
// what changed while it slept.
enum class DevicePower : uint8_t { D0, D3 };

class Reader final : public emu::usb::Function {
 public:
    explicit Reader(Clock& clock, ReaderConfig config = {});
    ~Reader() override;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Binds the firmware to its port: IN packets go to `inEndpoint` on it.
    void Attach(emu::usb::Port& port, uint8_t inEndpoint);
    // Stops sending to the port; returns once no packet is on its way to it.
    void Detach();
    // The IN endpoint address of the first interrupt IN endpoint in a configuration
    // descriptor (0x81 when there is none).
    static uint8_t FindInEndpoint(const std::vector<uint8_t>& configuration);

    // emu::usb::Function
    bool TakeOut(uint8_t endpointAddress, const uint8_t* data, size_t length) override;
    void Configured(bool configured) override;
    void Unplugged() override;

    // The card slot. Inserting a card while one is in removes that one first.
    void InsertCard(std::shared_ptr<Card> card);
    void RemoveCard();
    std::shared_ptr<Card> card() const;
    bool CardPresent() const;
    bool CardPowered() const;
    // The protocol run with the card since its last reset or the host's last selection.
    std::optional<Protocol> ActiveProtocol() const;
    // The host selected `protocol` for the powered card. The driver selects without a packet
    // and the reader negotiates with the card itself, so the machine reports the selection
    // here; from now until the next reset the reader runs it. A protocol the card's ATR does
    // not offer, or another than the one a specific mode (TA2) fixes, changes nothing.
    void RunProtocol(Protocol protocol);

    Keypad& keypad() { return *keypad_; }

    void SetDevicePower(DevicePower power);
    DevicePower Power() const;
    // Switches card time (ReaderConfig::cardTime) for the answers the reader starts from now
    // on, as the bus switches its wire model for the transfers that follow.
    void SetCardTime(ReaderConfig::CardTime cardTime);

    void Arm(ReaderFault fault);
    void DisarmAll();
    // Sends a packet on the IN endpoint now, outside any answer and any fault.
    void SendRaw(const proto::Packet& packet);
    // A flood of unasked packets: `count` packets, cycling through `cycle`, one every
    // `intervalMs` ms from now (0: all at once). A later flood replaces one still under way.
    void Flood(std::vector<proto::Packet> cycle, size_t count, int64_t intervalMs = 0);

    std::vector<ReceivedRequest> Received() const;
    void ClearReceived();
    std::vector<uint8_t> VendorData() const;
    uint32_t VendorSignals() const;
    PinEntryView PinEntry() const;
    // Keys pressed on the pad, whether the entry took them or not.
    uint32_t KeysPressed() const;
    // IN packets handed to the port so far.
    uint64_t PacketsSent() const;

 private:
    std::shared_ptr<ReaderCore> core_;
    std::unique_ptr<Keypad> keypad_;
};

}  // namespace sim

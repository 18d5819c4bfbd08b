// Cards defined by data and by callbacks.
//
// A DataCard is described by a plain record, CardDescription, that a scenario file can carry:
// its ATR (any bytes: a real card's ATR as it stands, well-formed or not), the policy for the
// protocol it runs when it offers both, a table of commands and their responses, an optional
// PIN with a retry counter, and its timing. CardBuilder fills the record from hex text, the
// form scenario files write bytes in, and says what it refused.
//
// What a DataCard answers, in this order:
//   * in T=0, GET RESPONSE (INS C0) while response data is held for it: that data, 256 bytes
//     at most per call, with 61 xx while more is held;
//   * with a PIN, VERIFY (INS 20, P1 00) naming its reference in P2: 69 83 once the counter
//     is at 0; without data 90 00 when verified, otherwise 63 Cx with x the tries left; with
//     the right PIN block 90 00, the counter back at its maximum; with another one 63 Cx,
//     the counter one lower (63 C0 for the last try);
//   * the first rule of the table whose pattern matches the command's short encoding: its
//     response, or 69 82 for a rule that needs the PIN while it is not verified;
//   * any other command: `unknownSw`.
// In T=0 response data cannot follow a command that carried data or asked for none: the card
// announces it with 61 xx and holds it for GET RESPONSE; a command that asked for another
// number of bytes than it would return is answered 6C xx, as T=0 cards do. A reset forgets the
// verification and any held data; the retry counter survives resets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/card.hpp"

namespace sim {

// One row of a card's command table. The pattern is compared with the command's short
// encoding (Apdu::Bytes) byte by byte, under `mask` (a 0 bit matches anything; no mask: every
// bit counts); with `prefix` a longer command matches too.
struct ApduRule {
    std::vector<uint8_t> pattern;
    std::vector<uint8_t> mask;
    bool prefix = false;
    std::vector<uint8_t> response;  // data, then SW1 SW2
    bool needsPin = false;
    std::optional<int64_t> processingUs;  // instead of the card's own
};

struct CardPin {
    uint8_t reference = 0x80;    // VERIFY's P2
    std::vector<uint8_t> block;  // the data VERIFY must carry, byte for byte
    uint8_t maxRetries = 3;      // 1 to 15
};

struct CardDescription {
    std::string name;
    std::vector<uint8_t> atr;
    ProtocolPolicy policy = ProtocolPolicy::FirstOffered;
    std::vector<ApduRule> rules;
    std::optional<CardPin> pin;
    uint16_t unknownSw = 0x6D00;
    CardTiming timing;
};

// Hex text as bytes: pairs of hex digits, with or without spaces, colons or dashes between
// bytes ("3B 02 14 50", "3b021450", "3B:02:14:50"); nothing for any other text.
std::optional<std::vector<uint8_t>> ParseHex(std::string_view text);

// Builds a CardDescription; the first refusal stops the build and is kept in error().
class CardBuilder {
 public:
    explicit CardBuilder(std::string name = "card");

    CardBuilder& Atr(std::string_view hex);
    CardBuilder& Atr(std::vector<uint8_t> atr);
    CardBuilder& Policy(ProtocolPolicy policy);
    // A rule from text: the pattern is hex bytes, "??" for a byte that matches anything, and
    // a final "*" for any further bytes; the response is hex bytes ending with SW1 SW2.
    enum class Access : uint8_t { Always, AfterPin };
    CardBuilder& Answer(std::string_view pattern, std::string_view response,
                        Access access = Access::Always);
    CardBuilder& Rule(ApduRule rule);
    CardBuilder& Pin(std::string_view blockHex, uint8_t reference = 0x80, uint8_t maxRetries = 3);
    CardBuilder& UnknownSw(uint16_t sw);
    CardBuilder& AtrStartClocks(uint32_t clocks);
    CardBuilder& ProcessingUs(int64_t us);

    // The description; nothing once something was refused.
    std::optional<CardDescription> Build() const;
    const std::string& error() const { return error_; }

 private:
    void Refuse(std::string what);

    CardDescription description_;
    std::string error_;
};

// A description made without the builder is served as safely: a response shorter than a
// status word goes out as it stands, a mask shorter than its pattern compares the rest in
// full, and a retry counter above 15 counts from 15.
class DataCard : public Card {
 public:
    explicit DataCard(CardDescription description);

    const CardDescription& description() const { return description_; }
    // The PIN's tries left; 0 without a PIN.
    uint8_t RetriesLeft() const;
    bool PinVerified() const;

 protected:
    std::vector<uint8_t> OnReset(bool warm) override;
    std::optional<std::vector<uint8_t>> OnCommand(const Apdu& command, Protocol protocol) override;
    int64_t OnProcessingUs(const Apdu& command) const override;

 private:
    const ApduRule* Match(const Apdu& command) const;
    std::vector<uint8_t> Verify(const Apdu& command);

    const CardDescription description_;
    uint8_t retries_;
    bool verified_ = false;
    std::vector<uint8_t> held_;  // T=0 response data awaiting GET RESPONSE
};

// A card whose every answer comes from a test's callbacks, called under the card's lock and,
// from the reader, under the reader's (so a callback must call neither the card's members nor
// the reader's). A missing reset callback answers nothing
// (the card is mute to resets), a missing command callback leaves the card mute.
struct CardCallbacks {
    std::function<std::vector<uint8_t>(bool warm)> reset;
    std::function<std::optional<std::vector<uint8_t>>(const Apdu&, Protocol)> command;
    std::function<void()> powerDown;
    ProtocolPolicy policy = ProtocolPolicy::FirstOffered;
    CardTiming timing;
};

class CallbackCard : public Card {
 public:
    explicit CallbackCard(CardCallbacks callbacks);

 protected:
    std::vector<uint8_t> OnReset(bool warm) override;
    std::optional<std::vector<uint8_t>> OnCommand(const Apdu& command, Protocol protocol) override;
    void OnPowerDown() override;

 private:
    const CardCallbacks callbacks_;
};

}  // namespace sim

// Card models for the simulated reader: an ISO 7816-4 card with a small file system and a PIN,
// a card that answers any given ATR and echoes every command, and a mute card.
//
// A card sees what the reader's contacts carry: a reset (cold or warm) that it answers with
// its ATR, and command APDUs that it answers with response data and a status word, in the
// transmission protocol the reader runs with it. The reader does the T=0 and T=1 framing; a
// card in T=0 announces response data with 61 xx and asks for a corrected Le with 6C xx, and
// the reader fetches or repeats as a real reader does. Every card keeps a log of the resets
// and commands it received, for tests to inspect.
//
// Cards are shared between the reader (which calls them under its own lock) and the test;
// every public member is thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

enum class Protocol : uint8_t { T0 = 0, T1 = 1 };

// An ISO 7816-4 short command APDU.
struct Apdu {
    uint8_t cla = 0;
    uint8_t ins = 0;
    uint8_t p1 = 0;
    uint8_t p2 = 0;
    std::vector<uint8_t> data;  // Nc bytes, at most 255
    uint16_t ne = 0;            // expected response bytes: 0 none, otherwise 1 to 256

    // The short encoding: header, then Lc and data when present, then Le when Ne is not 0
    // (Ne 256 encodes as 00).
    std::vector<uint8_t> Bytes() const;
    // Parses a short APDU (cases 1 to 4); nothing for any other length combination.
    static std::optional<Apdu> Parse(std::span<const uint8_t> bytes);
};

// What an ATR says about protocols: the first one offered (T=0 when no TD1 names one) and
// whether T=0 and T=1 are offered at all. A malformed or truncated ATR is read as far as it
// goes.
struct AtrProtocols {
    Protocol first = Protocol::T0;
    bool t0 = false;
    bool t1 = false;
};
AtrProtocols ReadAtrProtocols(std::span<const uint8_t> atr);

// What the interface bytes of an ATR say about timing and mode, by ISO 7816-3: the clock rate
// conversion F and the baud rate adjustment D of TA1 (372 and 1 without TA1, or for an index
// the standard reserves), the extra guard time N of TC1, and the specific mode of TA2 (its
// low nibble names the protocol; bit 5 set means implicit parameters, F 372 and D 1, instead of
// TA1's). A malformed or truncated ATR is read as far as it goes.
struct AtrParameters {
    uint16_t f = 372;
    uint8_t d = 1;
    uint8_t extraGuard = 0;
    std::optional<Protocol> specific;  // TA2 present and naming T=0 or T=1
    bool implicitParameters = false;   // TA2 bit 5
};
AtrParameters ReadAtrParameters(std::span<const uint8_t> atr);

// Which protocol a card that offers both T=0 and T=1 runs with the reader after a reset.
enum class ProtocolPolicy : uint8_t { FirstOffered, PreferT0, PreferT1 };

// The protocol the reader runs with a card after it answered `atr`: TA2's protocol when the
// ATR puts the card in a specific mode, whatever the policy; otherwise the first protocol
// offered, or, when both are offered, the one the policy prefers.
Protocol ProtocolAfterReset(std::span<const uint8_t> atr, ProtocolPolicy policy);

// A card's own times: from the reset to the first ATR byte, in card clock cycles (ISO 7816-3
// allows 400 to 40000), and its processing time between the last byte of a command and the
// first byte of its response. The reader uses them only while it models card time.
struct CardTiming {
    uint32_t atrStartClocks = 400;
    int64_t processingUs = 0;
};

enum class Protocols { T0, T1, Both };

// A well-formed ATR (direct convention) offering the given protocols and carrying the given
// historical bytes (at most 15): T=0 only is 3B 1K 11 hist (TA1 = 11); T=1 only is
// 3B 8K 01 hist TCK; both is 3B 8K 80 01 hist TCK, with T=0 offered first. TCK is the
// exclusive-or of T0 to the last historical byte.
std::vector<uint8_t> BuildAtr(Protocols protocols, std::span<const uint8_t> historical);

class Card {
 public:
    virtual ~Card() = default;

    // A cold (warm = false) or warm reset; the answer is the ATR, empty when the card does not
    // answer.
    std::vector<uint8_t> Reset(bool warm);
    // One command; the response is data followed by SW1 SW2, nothing when the card stays mute.
    std::optional<std::vector<uint8_t>> Process(const Apdu& command, Protocol protocol);
    // Contacts released (power down or removal).
    void PowerDown();
    ProtocolPolicy Policy() const;
    CardTiming Timing() const;
    // The processing time of `command` (by default the timing's processingUs).
    int64_t ProcessingUs(const Apdu& command) const;

    // The commands received since the card was made, as their short encodings, in order.
    std::vector<std::vector<uint8_t>> Received() const;
    size_t ResetCount() const;
    void ClearLog();

 protected:
    virtual std::vector<uint8_t> OnReset(bool warm) = 0;
    virtual std::optional<std::vector<uint8_t>> OnCommand(const Apdu& command,
                                                          Protocol protocol) = 0;
    virtual void OnPowerDown() {}
    virtual int64_t OnProcessingUs(const Apdu&) const { return timing_.processingUs; }

    // Set by a derived card's constructor; read under mutex_.
    ProtocolPolicy policy_ = ProtocolPolicy::FirstOffered;
    CardTiming timing_;

    // Held around every On... call; derived accessors take it too.
    mutable std::mutex mutex_;

 private:
    std::vector<std::vector<uint8_t>> received_;
    size_t resets_ = 0;
};

// One file of an ISO card. The master file 3F00 always exists and is not listed; `parent` names
// the dedicated file a file lives in (3F00 for the top level).
struct IsoFile {
    uint16_t fid = 0;
    uint16_t parent = 0x3F00;
    bool dedicated = false;        // a DF; otherwise a transparent EF
    std::vector<uint8_t> name;     // DF name (AID), for SELECT by name
    std::vector<uint8_t> content;  // EF contents
    bool needsPin = false;         // READ BINARY needs a verified PIN
};

struct IsoCardConfig {
    Protocols protocols = Protocols::Both;
    std::vector<uint8_t> historical = {'S', 'I', 'M', 'I', 'S', 'O'};
    std::vector<uint8_t> atr;  // when not empty, used instead of BuildAtr's
    ProtocolPolicy policy = ProtocolPolicy::FirstOffered;
    CardTiming timing;
    // The reference data that VERIFY compares its data with, byte for byte. By default the PIN
    // 1234 in ASCII, padded with FF to 8 bytes.
    std::vector<uint8_t> pinBlock = {'1', '2', '3', '4', 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t pinReference = 0x80;  // VERIFY's P2
    uint8_t maxRetries = 3;
    uint32_t challengeSeed = 0x2545F491;
    // Files besides the master file. The default set: EF 2F00 (16 bytes) at the top; DF 5000
    // (name A0 00 00 00 99 01) holding EF 5001 (300 bytes, byte i = i mod 256) and EF 5002
    // (16 bytes, readable after VERIFY).
    std::vector<IsoFile> files = DefaultFiles();

    static std::vector<IsoFile> DefaultFiles();
};

// SELECT (by file identifier P1 = 00, by DF name P1 = 04, by path from the MF P1 = 08; P2 = 00
// returns an FCP template 62 .., P2 = 0C nothing), READ BINARY (offset in P1 P2), GET
// CHALLENGE, VERIFY and, in T=0, GET RESPONSE. Status words: 90 00; 61 xx and 6C xx (T=0);
// 62 82 (fewer bytes than Ne, T=1); 63 Cx (wrong PIN, x tries left); 67 00; 69 82 (PIN not
// verified); 69 83 (PIN blocked); 69 85 (nothing to get); 69 86 (no current EF); 6A 82 (file
// not found); 6A 86 (P1 P2); 6A 88 (PIN reference); 6B 00 (offset); 6D 00; 6E 00.
// A reset returns to the MF and forgets the verification; the retry counter survives resets.
class IsoCard : public Card {
 public:
    explicit IsoCard(IsoCardConfig config = {});

    uint8_t RetriesLeft() const;
    bool PinVerified() const;
    void SetRetriesLeft(uint8_t retries);
    const IsoCardConfig& config() const { return config_; }

 protected:
    std::vector<uint8_t> OnReset(bool warm) override;
    std::optional<std::vector<uint8_t>> OnCommand(const Apdu& command, Protocol protocol) override;

 private:
    struct Response;
    Response Select(const Apdu& c, Protocol protocol);
    Response ReadBinary(const Apdu& c, Protocol protocol);
    Response GetChallenge(const Apdu& c);
    Response Verify(const Apdu& c);
    Response GetResponse(const Apdu& c);
    const IsoFile* Find(uint16_t fid, uint16_t parent) const;

    const IsoCardConfig config_;
    std::vector<uint8_t> atr_;
    uint8_t retries_;
    bool verified_ = false;
    uint16_t currentDf_ = 0x3F00;
    int currentEf_ = -1;            // index into config_.files
    std::vector<uint8_t> pending_;  // T=0 response data awaiting GET RESPONSE
    uint32_t random_;
};

// Answers every reset with the given ATR (any bytes, well-formed or not; by default a T=1
// ATR) and every command with its own short encoding followed by 90 00.
class EchoCard : public Card {
 public:
    explicit EchoCard(std::vector<uint8_t> atr = DefaultAtr());
    static std::vector<uint8_t> DefaultAtr();

 protected:
    std::vector<uint8_t> OnReset(bool warm) override;
    std::optional<std::vector<uint8_t>> OnCommand(const Apdu& command, Protocol protocol) override;

 private:
    const std::vector<uint8_t> atr_;
};

// Never answers a command. With an empty ATR (the default) it does not answer resets either.
class MuteCard : public Card {
 public:
    explicit MuteCard(std::vector<uint8_t> atr = {});

 protected:
    std::vector<uint8_t> OnReset(bool warm) override;
    std::optional<std::vector<uint8_t>> OnCommand(const Apdu& command, Protocol protocol) override;

 private:
    const std::vector<uint8_t> atr_;
};

}  // namespace sim

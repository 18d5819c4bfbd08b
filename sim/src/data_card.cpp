#include "sim/data_card.hpp"

#include <algorithm>
#include <cctype>

namespace sim {

namespace {

constexpr uint8_t INS_VERIFY = 0x20;
constexpr uint8_t INS_GET_RESPONSE = 0xC0;
constexpr uint8_t kMaxRetries = 15;  // what the x of 63 Cx can count

std::optional<uint8_t> HexDigit(char c) {
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    return std::nullopt;
}

bool Separator(char c) {
    return c == ' ' || c == '\t' || c == ':' || c == '-';
}

// Splits pattern text into byte tokens: two hex digits, "??", or a final "*".
struct Pattern {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> mask;
    bool prefix = false;
};

std::optional<Pattern> ParsePattern(std::string_view text) {
    Pattern p;
    bool anyMasked = false;
    for (size_t i = 0; i < text.size();) {
        if (Separator(text[i])) {
            ++i;
            continue;
        }
        if (p.prefix) return std::nullopt;  // "*" must be last
        if (text[i] == '*') {
            p.prefix = true;
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) return std::nullopt;
        if (text[i] == '?' && text[i + 1] == '?') {
            p.bytes.push_back(0);
            p.mask.push_back(0);
            anyMasked = true;
        } else {
            const auto high = HexDigit(text[i]);
            const auto low = HexDigit(text[i + 1]);
            if (!high || !low) return std::nullopt;
            p.bytes.push_back(uint8_t(*high << 4 | *low));
            p.mask.push_back(0xFF);
        }
        i += 2;
    }
    if (!anyMasked) p.mask.clear();
    return p;
}

std::vector<uint8_t> Sw(uint16_t sw) {
    return {uint8_t(sw >> 8), uint8_t(sw)};
}

}  // namespace

std::optional<std::vector<uint8_t>> ParseHex(std::string_view text) {
    std::optional<Pattern> p = ParsePattern(text);
    if (!p || p->prefix || !p->mask.empty()) return std::nullopt;
    return p->bytes;
}

// ---------------------------------------------------------------------------------------------
// CardBuilder
// ---------------------------------------------------------------------------------------------
CardBuilder::CardBuilder(std::string name) {
    description_.name = std::move(name);
}

void CardBuilder::Refuse(std::string what) {
    if (error_.empty()) error_ = description_.name + ": " + std::move(what);
}

CardBuilder& CardBuilder::Atr(std::string_view hex) {
    std::optional<std::vector<uint8_t>> atr = ParseHex(hex);
    if (!atr) {
        Refuse("the ATR is not hex bytes: \"" + std::string(hex) + "\"");
        return *this;
    }
    return Atr(std::move(*atr));
}

CardBuilder& CardBuilder::Atr(std::vector<uint8_t> atr) {
    description_.atr = std::move(atr);
    return *this;
}

CardBuilder& CardBuilder::Policy(ProtocolPolicy policy) {
    description_.policy = policy;
    return *this;
}

CardBuilder& CardBuilder::Answer(std::string_view pattern, std::string_view response,
                                 Access access) {
    std::optional<Pattern> p = ParsePattern(pattern);
    if (!p || (p->bytes.empty() && !p->prefix)) {
        Refuse("the command pattern is not hex bytes, ?? and a final *: \"" + std::string(pattern) +
               "\"");
        return *this;
    }
    std::optional<std::vector<uint8_t>> r = ParseHex(response);
    if (!r) {
        Refuse("the response is not hex bytes: \"" + std::string(response) + "\"");
        return *this;
    }
    return Rule(ApduRule{.pattern = std::move(p->bytes),
                         .mask = std::move(p->mask),
                         .prefix = p->prefix,
                         .response = std::move(*r),
                         .needsPin = access == Access::AfterPin});
}

CardBuilder& CardBuilder::Rule(ApduRule rule) {
    if (rule.response.size() < 2) {
        Refuse("a response needs at least its status word");
    } else if (!rule.mask.empty() && rule.mask.size() != rule.pattern.size()) {
        Refuse("a mask must be as long as its pattern");
    } else if (rule.response.size() > 256 + 2) {
        Refuse("a response carries at most 256 data bytes");
    } else {
        description_.rules.push_back(std::move(rule));
    }
    return *this;
}

CardBuilder& CardBuilder::Pin(std::string_view blockHex, uint8_t reference, uint8_t maxRetries) {
    std::optional<std::vector<uint8_t>> block = ParseHex(blockHex);
    if (!block || block->empty()) {
        Refuse("the PIN block is not hex bytes: \"" + std::string(blockHex) + "\"");
    } else if (maxRetries < 1 || maxRetries > kMaxRetries) {
        Refuse("the PIN's retry counter must be 1 to 15");
    } else {
        description_.pin = CardPin{reference, std::move(*block), maxRetries};
    }
    return *this;
}

CardBuilder& CardBuilder::UnknownSw(uint16_t sw) {
    description_.unknownSw = sw;
    return *this;
}

CardBuilder& CardBuilder::AtrStartClocks(uint32_t clocks) {
    description_.timing.atrStartClocks = clocks;
    return *this;
}

CardBuilder& CardBuilder::ProcessingUs(int64_t us) {
    if (us < 0) {
        Refuse("a processing time cannot be negative");
    } else {
        description_.timing.processingUs = us;
    }
    return *this;
}

std::optional<CardDescription> CardBuilder::Build() const {
    if (!error_.empty()) return std::nullopt;
    return description_;
}

// ---------------------------------------------------------------------------------------------
// DataCard
// ---------------------------------------------------------------------------------------------
DataCard::DataCard(CardDescription description)
    : description_(std::move(description)),
      retries_(description_.pin ? std::min(description_.pin->maxRetries, kMaxRetries) : 0) {
    policy_ = description_.policy;
    timing_ = description_.timing;
}

uint8_t DataCard::RetriesLeft() const {
    std::lock_guard lock(mutex_);
    return retries_;
}

bool DataCard::PinVerified() const {
    std::lock_guard lock(mutex_);
    return verified_;
}

std::vector<uint8_t> DataCard::OnReset(bool) {
    verified_ = false;
    held_.clear();
    return description_.atr;
}

const ApduRule* DataCard::Match(const Apdu& command) const {
    const std::vector<uint8_t> bytes = command.Bytes();
    for (const ApduRule& rule : description_.rules) {
        if (bytes.size() < rule.pattern.size()) continue;
        if (bytes.size() > rule.pattern.size() && !rule.prefix) continue;
        bool match = true;
        for (size_t i = 0; i < rule.pattern.size() && match; ++i) {
            // A mask shorter than its pattern (a description not made by the builder) leaves
            // the bytes it does not cover compared in full.
            const uint8_t mask = i < rule.mask.size() ? rule.mask[i] : 0xFF;
            match = (bytes[i] & mask) == (rule.pattern[i] & mask);
        }
        if (match) return &rule;
    }
    return nullptr;
}

std::vector<uint8_t> DataCard::Verify(const Apdu& c) {
    const CardPin& pin = *description_.pin;
    if (retries_ == 0) return Sw(0x6983);
    if (c.data.empty()) return Sw(verified_ ? 0x9000 : uint16_t(0x63C0 | retries_));
    if (c.data == pin.block) {
        retries_ = std::min(pin.maxRetries, kMaxRetries);
        verified_ = true;
        return Sw(0x9000);
    }
    verified_ = false;
    --retries_;
    return Sw(uint16_t(0x63C0 | retries_));
}

std::optional<std::vector<uint8_t>> DataCard::OnCommand(const Apdu& c, Protocol protocol) {
    if (protocol == Protocol::T0 && c.ins == INS_GET_RESPONSE && !held_.empty()) {
        const size_t n = std::min<size_t>(c.ne == 0 ? 256 : c.ne, held_.size());
        std::vector<uint8_t> response(held_.begin(), held_.begin() + long(n));
        held_.erase(held_.begin(), held_.begin() + long(n));
        const std::vector<uint8_t> sw =
            held_.empty() ? Sw(0x9000)
                          : Sw(uint16_t(0x6100 | std::min<size_t>(held_.size(), 0xFF)));
        response.insert(response.end(), sw.begin(), sw.end());
        return response;
    }
    held_.clear();
    std::vector<uint8_t> response;
    if (description_.pin && c.ins == INS_VERIFY && c.p1 == 0x00 &&
        c.p2 == description_.pin->reference) {
        response = Verify(c);
    } else if (const ApduRule* rule = Match(c)) {
        response = rule->needsPin && !verified_ ? Sw(0x6982) : rule->response;
    } else {
        response = Sw(description_.unknownSw);
    }
    // A response without a whole status word (a description not made by the builder) goes
    // out as it stands.
    if (response.size() < 2) return response;
    const size_t data = response.size() - 2;
    if (protocol != Protocol::T0 || data == 0) return response;
    // T=0 sends data only to a command that asked for it and carried none, and only as many
    // bytes as it asked for.
    if (c.data.empty() && c.ne != 0) {
        if (c.ne == data) return response;
        return Sw(uint16_t(0x6C00 | (data & 0xFF)));
    }
    held_.assign(response.begin(), response.end() - 2);
    return Sw(uint16_t(0x6100 | (data & 0xFF)));
}

int64_t DataCard::OnProcessingUs(const Apdu& command) const {
    const ApduRule* rule = Match(command);
    if (rule != nullptr && rule->processingUs) return *rule->processingUs;
    return timing_.processingUs;
}

// ---------------------------------------------------------------------------------------------
// CallbackCard
// ---------------------------------------------------------------------------------------------
CallbackCard::CallbackCard(CardCallbacks callbacks) : callbacks_(std::move(callbacks)) {
    policy_ = callbacks_.policy;
    timing_ = callbacks_.timing;
}

std::vector<uint8_t> CallbackCard::OnReset(bool warm) {
    return callbacks_.reset ? callbacks_.reset(warm) : std::vector<uint8_t>{};
}

std::optional<std::vector<uint8_t>> CallbackCard::OnCommand(const Apdu& command,
                                                            Protocol protocol) {
    if (!callbacks_.command) return std::nullopt;
    return callbacks_.command(command, protocol);
}

void CallbackCard::OnPowerDown() {
    if (callbacks_.powerDown) callbacks_.powerDown();
}

}  // namespace sim

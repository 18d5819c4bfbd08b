#include "sim/card.hpp"

#include <algorithm>
#include <bit>

namespace sim {

// ---------------------------------------------------------------------------------------------
// APDUs and ATRs
// ---------------------------------------------------------------------------------------------
std::vector<uint8_t> Apdu::Bytes() const {
    std::vector<uint8_t> bytes{cla, ins, p1, p2};
    if (!data.empty()) {
        bytes.push_back(uint8_t(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    if (ne != 0) bytes.push_back(uint8_t(ne == 256 ? 0 : ne));
    return bytes;
}

std::optional<Apdu> Apdu::Parse(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4) return std::nullopt;
    Apdu apdu{bytes[0], bytes[1], bytes[2], bytes[3], {}, 0};
    const size_t length = bytes.size();
    if (length == 4) return apdu;  // case 1
    const size_t p3 = bytes[4];
    if (length == 5) {  // case 2
        apdu.ne = p3 == 0 ? 256 : uint16_t(p3);
        return apdu;
    }
    if (p3 == 0) return std::nullopt;  // a short Lc is 1 to 255
    if (length == 5 + p3 || length == 6 + p3) {
        apdu.data.assign(bytes.begin() + 5, bytes.begin() + 5 + p3);
        if (length == 6 + p3) {  // case 4
            const uint8_t le = bytes[5 + p3];
            apdu.ne = le == 0 ? 256 : le;
        }
        return apdu;
    }
    return std::nullopt;
}

AtrProtocols ReadAtrProtocols(std::span<const uint8_t> atr) {
    AtrProtocols result;
    if (atr.size() < 2) {
        result.t0 = true;
        return result;
    }
    // Walk the interface bytes: each indicator (T0, then TDi) announces TAi+1..TDi+1 in its
    // high nibble; TDi's low nibble names a protocol.
    size_t at = 1;
    bool firstNamed = false;
    for (int guard = 0; guard < 16 && at < atr.size(); ++guard) {
        const uint8_t indicator = atr[at];
        const int present = std::popcount(unsigned(indicator & 0x70));
        if ((indicator & 0x80) == 0) break;
        const size_t td = at + present + 1;
        if (td >= atr.size()) break;
        const uint8_t protocol = atr[td] & 0x0F;
        if (protocol == 0) result.t0 = true;
        if (protocol == 1) result.t1 = true;
        if (!firstNamed) {
            result.first = protocol == 1 ? Protocol::T1 : Protocol::T0;
            firstNamed = true;
        }
        at = td;
    }
    if (!firstNamed) result.t0 = true;
    return result;
}

namespace {

// ISO 7816-3's tables of F by TA1's high nibble and D by its low nibble; 0 marks an index the
// standard reserves.
constexpr uint16_t kFTable[16] = {372, 372, 558, 744,  1116, 1488, 1860, 0,
                                  0,   512, 768, 1024, 1536, 2048, 0,    0};
constexpr uint8_t kDTable[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

}  // namespace

AtrParameters ReadAtrParameters(std::span<const uint8_t> atr) {
    AtrParameters result;
    if (atr.size() < 2) return result;
    std::optional<uint8_t> ta1, tc1, ta2;
    // Interface bytes of group i (1-based) follow the indicator T0 (i = 1) or TDi-1.
    size_t at = 1;
    for (int group = 1; group <= 8 && at < atr.size(); ++group) {
        const uint8_t indicator = atr[at];
        size_t next = at + 1;
        std::optional<uint8_t> bytes[3];  // TA, TB, TC of this group
        for (int k = 0; k < 3; ++k) {
            if ((indicator & (0x10 << k)) == 0) continue;
            if (next < atr.size()) bytes[k] = atr[next];
            ++next;
        }
        if (group == 1) {
            ta1 = bytes[0];
            tc1 = bytes[2];
        } else if (group == 2) {
            ta2 = bytes[0];
        }
        if ((indicator & 0x80) == 0) break;
        at = next;  // TDi
    }
    if (ta1) {
        const uint16_t f = kFTable[*ta1 >> 4];
        const uint8_t d = kDTable[*ta1 & 0x0F];
        if (f != 0 && d != 0) {
            result.f = f;
            result.d = d;
        }
    }
    if (tc1) result.extraGuard = *tc1;
    if (ta2) {
        const uint8_t t = *ta2 & 0x0F;
        if (t == 0) result.specific = Protocol::T0;
        if (t == 1) result.specific = Protocol::T1;
        result.implicitParameters = (*ta2 & 0x10) != 0;
        if (result.specific && result.implicitParameters) {
            result.f = 372;
            result.d = 1;
        }
    }
    return result;
}

Protocol ProtocolAfterReset(std::span<const uint8_t> atr, ProtocolPolicy policy) {
    const AtrParameters parameters = ReadAtrParameters(atr);
    if (parameters.specific) return *parameters.specific;
    const AtrProtocols offered = ReadAtrProtocols(atr);
    if (offered.t0 && offered.t1) {
        if (policy == ProtocolPolicy::PreferT0) return Protocol::T0;
        if (policy == ProtocolPolicy::PreferT1) return Protocol::T1;
    }
    return offered.first;
}

std::vector<uint8_t> BuildAtr(Protocols protocols, std::span<const uint8_t> historical) {
    const size_t k = std::min<size_t>(historical.size(), 15);
    std::vector<uint8_t> atr{0x3B};
    switch (protocols) {
        case Protocols::T0:
            atr.push_back(uint8_t(0x10 | k));
            atr.push_back(0x11);
            break;
        case Protocols::T1:
            atr.push_back(uint8_t(0x80 | k));
            atr.push_back(0x01);
            break;
        case Protocols::Both:
            atr.push_back(uint8_t(0x80 | k));
            atr.push_back(0x80);
            atr.push_back(0x01);
            break;
    }
    atr.insert(atr.end(), historical.begin(), historical.begin() + k);
    if (protocols != Protocols::T0) {
        uint8_t tck = 0;
        for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
        atr.push_back(tck);
    }
    return atr;
}

// ---------------------------------------------------------------------------------------------
// Card
// ---------------------------------------------------------------------------------------------
std::vector<uint8_t> Card::Reset(bool warm) {
    std::lock_guard lock(mutex_);
    ++resets_;
    return OnReset(warm);
}

std::optional<std::vector<uint8_t>> Card::Process(const Apdu& command, Protocol protocol) {
    std::lock_guard lock(mutex_);
    received_.push_back(command.Bytes());
    return OnCommand(command, protocol);
}

void Card::PowerDown() {
    std::lock_guard lock(mutex_);
    OnPowerDown();
}

ProtocolPolicy Card::Policy() const {
    std::lock_guard lock(mutex_);
    return policy_;
}

CardTiming Card::Timing() const {
    std::lock_guard lock(mutex_);
    return timing_;
}

int64_t Card::ProcessingUs(const Apdu& command) const {
    std::lock_guard lock(mutex_);
    return OnProcessingUs(command);
}

std::vector<std::vector<uint8_t>> Card::Received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

size_t Card::ResetCount() const {
    std::lock_guard lock(mutex_);
    return resets_;
}

void Card::ClearLog() {
    std::lock_guard lock(mutex_);
    received_.clear();
    resets_ = 0;
}

// ---------------------------------------------------------------------------------------------
// IsoCard
// ---------------------------------------------------------------------------------------------
namespace {

constexpr uint16_t kMf = 0x3F00;

constexpr uint8_t INS_SELECT = 0xA4;
constexpr uint8_t INS_READ_BINARY = 0xB0;
constexpr uint8_t INS_GET_CHALLENGE = 0x84;
constexpr uint8_t INS_VERIFY = 0x20;
constexpr uint8_t INS_GET_RESPONSE = 0xC0;

}  // namespace

struct IsoCard::Response {
    std::vector<uint8_t> data;
    uint16_t sw = 0x9000;

    static Response Sw(uint16_t sw) { return Response{{}, sw}; }
};

std::vector<IsoFile> IsoCardConfig::DefaultFiles() {
    std::vector<uint8_t> big(300);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i);
    const std::string top = "top-level EF 2F0";
    const std::string secret = "secret contents!";
    return {
        IsoFile{0x2F00, kMf, false, {}, {top.begin(), top.end()}, false},
        IsoFile{0x5000, kMf, true, {0xA0, 0x00, 0x00, 0x00, 0x99, 0x01}, {}, false},
        IsoFile{0x5001, 0x5000, false, {}, big, false},
        IsoFile{0x5002, 0x5000, false, {}, {secret.begin(), secret.end()}, true},
    };
}

IsoCard::IsoCard(IsoCardConfig config)
    : config_(std::move(config)),
      atr_(config_.atr.empty() ? BuildAtr(config_.protocols, config_.historical) : config_.atr),
      retries_(config_.maxRetries),
      random_(config_.challengeSeed == 0 ? 1 : config_.challengeSeed) {
    policy_ = config_.policy;
    timing_ = config_.timing;
}

uint8_t IsoCard::RetriesLeft() const {
    std::lock_guard lock(mutex_);
    return retries_;
}

bool IsoCard::PinVerified() const {
    std::lock_guard lock(mutex_);
    return verified_;
}

void IsoCard::SetRetriesLeft(uint8_t retries) {
    std::lock_guard lock(mutex_);
    retries_ = retries;
}

std::vector<uint8_t> IsoCard::OnReset(bool) {
    verified_ = false;
    currentDf_ = kMf;
    currentEf_ = -1;
    pending_.clear();
    return atr_;
}

const IsoFile* IsoCard::Find(uint16_t fid, uint16_t parent) const {
    for (const IsoFile& f : config_.files) {
        if (f.fid == fid && f.parent == parent) return &f;
    }
    return nullptr;
}

std::optional<std::vector<uint8_t>> IsoCard::OnCommand(const Apdu& c, Protocol protocol) {
    Response r;
    if (c.cla != 0x00) {
        r = Response::Sw(0x6E00);
    } else {
        // A T=0 card keeps response data for GET RESPONSE only until the next command.
        if (c.ins != INS_GET_RESPONSE) pending_.clear();
        switch (c.ins) {
            case INS_SELECT:
                r = Select(c, protocol);
                break;
            case INS_READ_BINARY:
                r = ReadBinary(c, protocol);
                break;
            case INS_GET_CHALLENGE:
                r = GetChallenge(c);
                break;
            case INS_VERIFY:
                r = Verify(c);
                break;
            case INS_GET_RESPONSE:
                r = protocol == Protocol::T0 ? GetResponse(c) : Response::Sw(0x6D00);
                break;
            default:
                r = Response::Sw(0x6D00);
                break;
        }
    }
    std::vector<uint8_t> bytes = std::move(r.data);
    bytes.push_back(uint8_t(r.sw >> 8));
    bytes.push_back(uint8_t(r.sw));
    return bytes;
}

IsoCard::Response IsoCard::Select(const Apdu& c, Protocol protocol) {
    if (c.p2 != 0x00 && c.p2 != 0x0C) return Response::Sw(0x6A86);
    const IsoFile* file = nullptr;
    bool mf = false;
    switch (c.p1) {
        case 0x00: {
            if (c.data.size() != 2) return Response::Sw(0x6700);
            const uint16_t fid = uint16_t(c.data[0] << 8 | c.data[1]);
            if (fid == kMf) {
                mf = true;
                break;
            }
            file = Find(fid, currentDf_);
            if (file == nullptr && currentDf_ != kMf) {
                // Next, the siblings of the current DF, which live in its parent.
                for (const IsoFile& f : config_.files) {
                    if (f.dedicated && f.fid == currentDf_) file = Find(fid, f.parent);
                }
            }
            break;
        }
        case 0x04:
            if (c.data.empty()) return Response::Sw(0x6700);
            for (const IsoFile& f : config_.files) {
                if (f.dedicated && f.name == c.data) file = &f;
            }
            break;
        case 0x08: {
            if (c.data.empty() || c.data.size() % 2 != 0) return Response::Sw(0x6700);
            uint16_t parent = kMf;
            for (size_t i = 0; i < c.data.size(); i += 2) {
                const uint16_t fid = uint16_t(c.data[i] << 8 | c.data[i + 1]);
                file = Find(fid, parent);
                if (file == nullptr) break;
                if (i + 2 < c.data.size() && !file->dedicated) {
                    file = nullptr;
                    break;
                }
                parent = fid;
            }
            break;
        }
        default:
            return Response::Sw(0x6A86);
    }
    if (!mf && file == nullptr) return Response::Sw(0x6A82);

    std::vector<uint8_t> fcp;
    if (mf) {
        currentDf_ = kMf;
        currentEf_ = -1;
        fcp = {0x62, 0x07, 0x82, 0x01, 0x38, 0x83, 0x02, 0x3F, 0x00};
    } else if (file->dedicated) {
        currentDf_ = file->fid;
        currentEf_ = -1;
        fcp = {
            0x62, 0x00, 0x82, 0x01, 0x38, 0x83, 0x02, uint8_t(file->fid >> 8), uint8_t(file->fid)};
        if (!file->name.empty()) {
            fcp.push_back(0x84);
            fcp.push_back(uint8_t(file->name.size()));
            fcp.insert(fcp.end(), file->name.begin(), file->name.end());
        }
        fcp[1] = uint8_t(fcp.size() - 2);
    } else {
        currentDf_ = file->parent;
        currentEf_ = int(file - config_.files.data());
        const size_t size = file->content.size();
        fcp = {0x62,
               0x0B,
               0x82,
               0x01,
               0x01,
               0x83,
               0x02,
               uint8_t(file->fid >> 8),
               uint8_t(file->fid),
               0x80,
               0x02,
               uint8_t(size >> 8),
               uint8_t(size)};
    }
    if (c.p2 == 0x0C) return Response::Sw(0x9000);
    if (protocol == Protocol::T0) {
        // T=0 cannot return data to a command that carried data: announce it.
        pending_ = fcp;
        return Response::Sw(uint16_t(0x6100 | (fcp.size() & 0xFF)));
    }
    if (c.ne == 0) return Response::Sw(0x9000);
    fcp.resize(std::min<size_t>(fcp.size(), c.ne));
    return Response{fcp, 0x9000};
}

IsoCard::Response IsoCard::ReadBinary(const Apdu& c, Protocol protocol) {
    if (c.p1 & 0x80) return Response::Sw(0x6A81);
    if (!c.data.empty() || c.ne == 0) return Response::Sw(0x6700);
    if (currentEf_ < 0) return Response::Sw(0x6986);
    const IsoFile& file = config_.files[size_t(currentEf_)];
    if (file.needsPin && !verified_) return Response::Sw(0x6982);
    const size_t offset = size_t(c.p1) << 8 | c.p2;
    if (offset > file.content.size()) return Response::Sw(0x6B00);
    const size_t available = file.content.size() - offset;
    if (available == 0) return Response::Sw(0x6282);
    if (available < c.ne) {
        if (protocol == Protocol::T0) return Response::Sw(uint16_t(0x6C00 | available));
        return Response{{file.content.begin() + long(offset), file.content.end()}, 0x6282};
    }
    auto from = file.content.begin() + long(offset);
    return Response{{from, from + c.ne}, 0x9000};
}

IsoCard::Response IsoCard::GetChallenge(const Apdu& c) {
    if (c.p1 != 0 || c.p2 != 0) return Response::Sw(0x6A86);
    if (!c.data.empty() || c.ne == 0) return Response::Sw(0x6700);
    Response r;
    for (uint16_t i = 0; i < c.ne; ++i) {
        random_ ^= random_ << 13;
        random_ ^= random_ >> 17;
        random_ ^= random_ << 5;
        r.data.push_back(uint8_t(random_));
    }
    return r;
}

IsoCard::Response IsoCard::Verify(const Apdu& c) {
    if (c.p1 != 0x00) return Response::Sw(0x6A86);
    if (c.p2 != config_.pinReference) return Response::Sw(0x6A88);
    if (retries_ == 0) return Response::Sw(0x6983);
    if (c.data.empty()) {
        // Without data VERIFY asks for the state of the PIN.
        return Response::Sw(verified_ ? 0x9000 : uint16_t(0x63C0 | retries_));
    }
    if (c.data == config_.pinBlock) {
        retries_ = config_.maxRetries;
        verified_ = true;
        return Response::Sw(0x9000);
    }
    verified_ = false;
    --retries_;
    return Response::Sw(uint16_t(0x63C0 | retries_));
}

IsoCard::Response IsoCard::GetResponse(const Apdu& c) {
    if (pending_.empty()) return Response::Sw(0x6985);
    const size_t n = std::min<size_t>(c.ne == 0 ? 256 : c.ne, pending_.size());
    Response r{{pending_.begin(), pending_.begin() + long(n)}, 0x9000};
    pending_.erase(pending_.begin(), pending_.begin() + long(n));
    if (!pending_.empty()) r.sw = uint16_t(0x6100 | std::min<size_t>(pending_.size(), 0xFF));
    return r;
}

// ---------------------------------------------------------------------------------------------
// EchoCard, MuteCard
// ---------------------------------------------------------------------------------------------
EchoCard::EchoCard(std::vector<uint8_t> atr) : atr_(std::move(atr)) {}

std::vector<uint8_t> EchoCard::DefaultAtr() {
    const uint8_t historical[] = {'E', 'C', 'H', 'O'};
    return BuildAtr(Protocols::T1, historical);
}

std::vector<uint8_t> EchoCard::OnReset(bool) {
    return atr_;
}

std::optional<std::vector<uint8_t>> EchoCard::OnCommand(const Apdu& command, Protocol) {
    std::vector<uint8_t> response = command.Bytes();
    response.push_back(0x90);
    response.push_back(0x00);
    return response;
}

MuteCard::MuteCard(std::vector<uint8_t> atr) : atr_(std::move(atr)) {}

std::vector<uint8_t> MuteCard::OnReset(bool) {
    return atr_;
}

std::optional<std::vector<uint8_t>> MuteCard::OnCommand(const Apdu&, Protocol) {
    return std::nullopt;
}

}  // namespace sim

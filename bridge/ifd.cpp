// The IFD handler entry points (version 3) that pcscd calls, each turned into the calls of a
// Channel. pcscd serialises the calls on one reader; calls on different readers may overlap.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

extern "C" {
#include <debuglog.h>
#include <ifdhandler.h>
#include <reader.h>
}

#include "channel.hpp"
#include "codes.hpp"
#include "device_name.hpp"
#include "properties.hpp"

// pcscd's logger, when the handler runs inside pcscd; stderr otherwise.
extern "C" void log_msg(const int priority, const char* fmt, ...) __attribute__((weak));

namespace {

constexpr const char* kDefaultDevice = "sim:iso";
// Readers one handler serves at a time: the driver's unit numbers.
constexpr UCHAR kSimultaneousReaders = 8;
constexpr DWORD kAttributeClassShift = 16;

struct Slot {
    std::unique_ptr<bridge::Channel> channel;
    std::vector<uint8_t> atr;
    RESPONSECODE presence = IFD_SUCCESS;  // the last answer of IFDHICCPresence
};

// Never destroyed: pcscd may exit with channels open, and their teardown must not run from
// its exit handlers.
std::mutex& g_mutex = *new std::mutex;
std::map<DWORD, std::shared_ptr<Slot>>& g_slots = *new std::map<DWORD, std::shared_ptr<Slot>>;

void Log(int priority, const std::string& text) {
    if (log_msg != nullptr) {
        log_msg(priority, "brisvel: %s", text.c_str());
    } else if (priority != PCSC_LOG_DEBUG) {
        std::fprintf(stderr, "brisvel: %s\n", text.c_str());
    }
}

// Breaches and warnings go to pcscd's log from the moment the handler is loaded (a host
// program that links the entry points may install its own sinks afterwards). Warnings are
// logged as errors, which pcscd shows without --debug.
const bool g_sinkInstalled = [] {
    bridge::SetBreachSink([](const std::string& text) { Log(PCSC_LOG_CRITICAL, text); });
    bridge::SetWarningSink([](const std::string& text) { Log(PCSC_LOG_ERROR, text); });
    return true;
}();

std::shared_ptr<Slot> Find(DWORD lun) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_slots.find(lun);
    return it == g_slots.end() ? nullptr : it->second;
}

RESPONSECODE Create(DWORD lun, const char* deviceName) {
    std::string error;
    auto choice = bridge::ParseDeviceName(deviceName, &error);
    if (!choice) {
        Log(PCSC_LOG_ERROR, "DEVICENAME " + bridge::LoggableDeviceName(deviceName) + ": " + error);
        return IFD_COMMUNICATION_ERROR;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_slots.count(lun) != 0) return IFD_COMMUNICATION_ERROR;
    }
    auto channel = bridge::Channel::Open(*choice, &error);
    if (channel == nullptr) {
        Log(PCSC_LOG_ERROR, bridge::LoggableDeviceName(deviceName) + ": " + error);
        return IFD_COMMUNICATION_ERROR;
    }
    auto slot = std::make_shared<Slot>();
    slot->channel = std::move(channel);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_slots[lun] = std::move(slot);
    return IFD_SUCCESS;
}

RESPONSECODE FromStatus(uint32_t status, RESPONSECODE otherwise) {
    switch (status) {
        case bridge::kStatusSuccess:
            return IFD_SUCCESS;
        case bridge::kStatusNoMedia:
            return IFD_ICC_NOT_PRESENT;
        case bridge::kStatusBufferTooSmall:
            return IFD_ERROR_INSUFFICIENT_BUFFER;
        case bridge::kStatusIoTimeout:
            return IFD_RESPONSE_TIMEOUT;
        case bridge::kStatusNoSuchDevice:
            return IFD_NO_SUCH_DEVICE;
        default:
            return otherwise;
    }
}

RESPONSECODE PutValue(PDWORD length, PUCHAR value, const void* data, size_t size) {
    if (length == nullptr || value == nullptr) return IFD_COMMUNICATION_ERROR;
    if (*length < size) return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(value, data, size);
    *length = static_cast<DWORD>(size);
    return IFD_SUCCESS;
}

RESPONSECODE PutByte(PDWORD length, PUCHAR value, UCHAR byte) {
    return PutValue(length, value, &byte, 1);
}

// A control request's failure. The device-control gate refuses a code it does not admit with
// STATUS_INVALID_PARAMETER; that, like the driver's own refusals, is a control code this
// reader does not support, not a failed transaction.
RESPONSECODE FromControlStatus(uint32_t status) {
    switch (status) {
        case bridge::kStatusNotSupported:
        case bridge::kStatusInvalidDeviceRequest:
        case bridge::kStatusInvalidParameter:
            return IFD_ERROR_NOT_SUPPORTED;
        default:
            return FromStatus(status, IFD_COMMUNICATION_ERROR);
    }
}

RESPONSECODE PutControlReply(const std::vector<uint8_t>& data, PUCHAR rx, DWORD room,
                             LPDWORD returned) {
    if (data.size() > room) return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (!data.empty()) std::memcpy(rx, data.data(), data.size());
    if (returned != nullptr) *returned = static_cast<DWORD>(data.size());
    return IFD_SUCCESS;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) RESPONSECODE IFDHCreateChannelByName(DWORD Lun,
                                                                            LPSTR DeviceName) {
    return Create(Lun, DeviceName != nullptr ? DeviceName : kDefaultDevice);
}

__attribute__((visibility("default"))) RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD) {
    return Create(Lun, kDefaultDevice);
}

__attribute__((visibility("default"))) RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_slots.find(Lun);
        if (it == g_slots.end()) return IFD_COMMUNICATION_ERROR;
        slot = std::move(it->second);
        g_slots.erase(it);
    }
    slot->channel.reset();
    return IFD_SUCCESS;
}

__attribute__((visibility("default"))) RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag,
                                                                        PDWORD Length,
                                                                        PUCHAR Value) {
    auto slot = Find(Lun);
    if (slot == nullptr) return IFD_COMMUNICATION_ERROR;
    switch (Tag) {
        case TAG_IFD_ATR:
            return PutValue(Length, Value, slot->atr.data(), slot->atr.size());
        case TAG_IFD_SLOTNUM:
            return PutByte(Length, Value, 0);
        case TAG_IFD_SLOTS_NUMBER:
            return PutByte(Length, Value, 1);
        case TAG_IFD_SIMULTANEOUS_ACCESS:
            return PutByte(Length, Value, kSimultaneousReaders);
        case TAG_IFD_THREAD_SAFE:
        case TAG_IFD_SLOT_THREAD_SAFE:
            return PutByte(Length, Value, 0);
        default:
            break;
    }
    if ((Tag >> kAttributeClassShift) == 0 || Length == nullptr || Value == nullptr) {
        return IFD_ERROR_TAG;
    }
    // The driver serves vendor-defined attributes it does not know with an empty success;
    // the longest APDU is one of them, and the bridge knows it from the driver's own bound.
    if (Tag == SCARD_ATTR_MAXINPUT) {
        const uint32_t size = bridge::Channel::MaxApduSize();
        return PutValue(Length, Value, &size, sizeof size);
    }
    // The SCARD_ATTR_* tags are numbered alike on both sides.
    bridge::Reply reply = slot->channel->Attribute(static_cast<uint32_t>(Tag), *Length);
    if (!reply.Ok())
        return reply.status == bridge::kStatusBufferTooSmall ? IFD_ERROR_INSUFFICIENT_BUFFER
                                                             : IFD_ERROR_TAG;
    // An attribute without a value is one the driver does not have.
    if (reply.data.empty()) return IFD_ERROR_TAG;
    return PutValue(Length, Value, reply.data.data(), reply.data.size());
}

__attribute__((visibility("default"))) RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD, DWORD,
                                                                        PUCHAR) {
    return Find(Lun) == nullptr ? IFD_COMMUNICATION_ERROR : IFD_NOT_SUPPORTED;
}

__attribute__((visibility("default"))) RESPONSECODE IFDHSetProtocolParameters(DWORD Lun,
                                                                              DWORD Protocol, UCHAR,
                                                                              UCHAR, UCHAR, UCHAR) {
    auto slot = Find(Lun);
    if (slot == nullptr) return IFD_COMMUNICATION_ERROR;
    if (Protocol != SCARD_PROTOCOL_T0 && Protocol != SCARD_PROTOCOL_T1) {
        return IFD_PROTOCOL_NOT_SUPPORTED;
    }
    bridge::Reply reply = slot->channel->SetProtocol(static_cast<uint32_t>(Protocol));
    if (reply.Ok()) return IFD_SUCCESS;
    if (reply.status == bridge::kStatusNoMedia) return IFD_ICC_NOT_PRESENT;
    if (reply.status == bridge::kStatusNotSupported ||
        reply.status == bridge::kStatusInvalidDeviceRequest) {
        return IFD_PROTOCOL_NOT_SUPPORTED;
    }
    return IFD_ERROR_PTS_FAILURE;
}

__attribute__((visibility("default"))) RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action,
                                                                 PUCHAR Atr, PDWORD AtrLength) {
    auto slot = Find(Lun);
    if (slot == nullptr) return IFD_COMMUNICATION_ERROR;
    bridge::PowerAction action;
    switch (Action) {
        case IFD_POWER_UP:
            action = bridge::PowerAction::Cold;
            break;
        case IFD_RESET:
            action = bridge::PowerAction::Warm;
            break;
        case IFD_POWER_DOWN:
            action = bridge::PowerAction::Down;
            break;
        default:
            return IFD_NOT_SUPPORTED;
    }
    slot->atr.clear();
    if (AtrLength != nullptr && action != bridge::PowerAction::Down) *AtrLength = 0;
    bridge::Reply reply = slot->channel->Power(action);
    if (!reply.Ok())
        return FromStatus(reply.status, IFD_ERROR_POWER_ACTION) == IFD_ICC_NOT_PRESENT
                   ? IFD_ICC_NOT_PRESENT
                   : IFD_ERROR_POWER_ACTION;
    if (action == bridge::PowerAction::Down) return IFD_SUCCESS;
    if (reply.data.size() > MAX_ATR_SIZE) return IFD_ERROR_POWER_ACTION;
    slot->atr = reply.data;
    if (Atr != nullptr && AtrLength != nullptr) {
        std::memcpy(Atr, reply.data.data(), reply.data.size());
        *AtrLength = static_cast<DWORD>(reply.data.size());
    }
    return IFD_SUCCESS;
}

__attribute__((visibility("default"))) RESPONSECODE IFDHTransmitToICC(
    DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
    PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    auto slot = Find(Lun);
    if (slot == nullptr || RxLength == nullptr) return IFD_COMMUNICATION_ERROR;
    const DWORD room = *RxLength;
    *RxLength = 0;
    if (TxBuffer == nullptr || RxBuffer == nullptr) return IFD_COMMUNICATION_ERROR;
    // pcsc-lite numbers the protocol 0 (T=0) or 1 (T=1); the request's header carries its mask.
    if (SendPci.Protocol > 1) return IFD_PROTOCOL_NOT_SUPPORTED;
    const uint32_t mask = SendPci.Protocol == 0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
    bridge::Reply reply = slot->channel->Transmit(mask, {TxBuffer, TxLength}, room);
    if (!reply.Ok()) return FromStatus(reply.status, IFD_COMMUNICATION_ERROR);
    if (reply.data.size() > room) return IFD_ERROR_INSUFFICIENT_BUFFER;
    std::memcpy(RxBuffer, reply.data.data(), reply.data.size());
    *RxLength = static_cast<DWORD>(reply.data.size());
    if (RecvPci != nullptr) *RecvPci = SendPci;
    return IFD_SUCCESS;
}

__attribute__((visibility("default"))) RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode,
                                                                PUCHAR TxBuffer, DWORD TxLength,
                                                                PUCHAR RxBuffer, DWORD RxLength,
                                                                LPDWORD pdwBytesReturned) {
    if (pdwBytesReturned != nullptr) *pdwBytesReturned = 0;
    auto slot = Find(Lun);
    if (slot == nullptr) return IFD_COMMUNICATION_ERROR;
    if (TxBuffer == nullptr) TxLength = 0;
    if (RxBuffer == nullptr) RxLength = 0;
    if (dwControlCode == bridge::kTlvPropertiesCode) {
        const auto properties = slot->channel->Properties();
        if (!properties) return IFD_NO_SUCH_DEVICE;
        const std::vector<uint8_t> tlv = bridge::BuildTlvProperties(*properties);
        return PutControlReply(tlv, RxBuffer, RxLength, pdwBytesReturned);
    }
    const auto code = bridge::ToWindowsCode(static_cast<uint32_t>(dwControlCode));
    if (!code) return IFD_ERROR_NOT_SUPPORTED;
    bridge::Reply reply = slot->channel->Control(*code, {TxBuffer, TxLength}, RxLength);
    if (!reply.Ok()) return FromControlStatus(reply.status);
    if (reply.data.size() > RxLength) return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (dwControlCode == CM_IOCTL_GET_FEATURE_REQUEST) {
        if (!bridge::TranslateFeatureList(reply.data)) {
            Log(PCSC_LOG_ERROR, "the driver's feature list is malformed");
            return IFD_COMMUNICATION_ERROR;
        }
        bridge::AddTlvPropertiesFeature(reply.data);
    }
    return PutControlReply(reply.data, RxBuffer, RxLength, pdwBytesReturned);
}

__attribute__((visibility("default"))) RESPONSECODE IFDHICCPresence(DWORD Lun) {
    auto slot = Find(Lun);
    if (slot == nullptr) return IFD_COMMUNICATION_ERROR;
    // A card that left since the last poll is reported absent once, even when it is back.
    const bool removed = slot->channel->TakeRemoval();
    const auto state = slot->channel->CardState();
    // SCARD_ABSENT is 1; every state above it has a card in the slot.
    const RESPONSECODE presence =
        !removed && state && *state > 1 ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
    if (presence == IFD_ICC_NOT_PRESENT) slot->atr.clear();
    if (presence != slot->presence) {
        Log(PCSC_LOG_DEBUG, "card state " + (state ? std::to_string(*state) : "unknown"));
        slot->presence = presence;
    }
    return presence;
}

}  // extern "C"

// One reader as pcscd sees it, on the emulation's side: a simulated reader plugged into the
// process's one emulated machine, the Brisvel driver started on it, and a handle on its
// smart-card reader interface through which every pcsc-lite call goes as the device-control
// request the Windows resource manager would send. This header uses no pcsc-lite type, and
// the IFD handler's entry points use no emulation type: the two sets of declarations name the
// same Windows types differently.
//
// The emulated kernel runs in real time: pcscd and remote cards are peers outside the process.
// It is booted, with the driver loaded through DriverEntry, when the first channel opens, and
// shut down (every device removed, the driver unloaded) when the last one closes. Breaches of
// the kernel's rules are never fatal here; each is handed once to the breach sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device_name.hpp"
#include "properties.hpp"

namespace bridge {

// Where the breaches of the kernel's rules go (pcscd's log in the IFD handler).
void SetBreachSink(std::function<void(const std::string&)> sink);
// Where warnings for the reader's administrator go: a remote card open to every local user, a
// refused peer of the remote card or the control socket (pcscd's log in the IFD handler).
// Never a PIN digit.
void SetWarningSink(std::function<void(const std::string&)> sink);

// NTSTATUS values the entry points tell apart.
inline constexpr uint32_t kStatusSuccess = 0x00000000;
inline constexpr uint32_t kStatusBufferTooSmall = 0xC0000023;
inline constexpr uint32_t kStatusNoMedia = 0xC0000178;
inline constexpr uint32_t kStatusNotSupported = 0xC00000BB;
inline constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr uint32_t kStatusInvalidDeviceRequest = 0xC0000010;
inline constexpr uint32_t kStatusIoTimeout = 0xC00000B5;
inline constexpr uint32_t kStatusNoSuchDevice = 0xC000000E;

struct Reply {
    uint32_t status = kStatusNoSuchDevice;
    std::vector<uint8_t> data;
    bool Ok() const { return status == kStatusSuccess; }
};

enum class PowerAction { Down, Cold, Warm };

class Channel {
 public:
    // Plugs and starts the reader the choice describes; nothing (and `error` says why) when the
    // card cannot be made, the driver does not start it,  or its control socket cannot listen.
    static std::unique_ptr<Channel> Open(const DeviceChoice& choice, std::string* error);
    ~Channel();  // removes the reader; the last channel shuts the emulation down
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // IOCTL_SMARTCARD_POWER; the ATR on a reset.
    Reply Power(PowerAction action);
    // IOCTL_SMARTCARD_SET_PROTOCOL with a mask of SCARD_PROTOCOL_T0 (1) and T1 (2); the
    // selected protocol.
    Reply SetProtocol(uint32_t mask);
    // IOCTL_SMARTCARD_TRANSMIT: the SCARD_IO_REQUEST header for `protocol` (1 or 2), then the
    // APDU; the response behind the reply's header, at most `room` bytes of it.
    Reply Transmit(uint32_t protocol, std::span<const uint8_t> apdu, size_t room);
    // Any device-control request in the driver's numbering.
    Reply Control(uint32_t code, std::span<const uint8_t> input, size_t outputLength);
    // IOCTL_SMARTCARD_GET_STATE: SCARD_ABSENT (1) and up; nothing when the reader is gone.
    std::optional<uint32_t> CardState();
    // Whether the card left the slot since the last call (it may be back already): a removal
    // and an insertion between two of pcscd's polls must still reach pcscd as a removal.
    bool TakeRemoval();
    // IOCTL_SMARTCARD_GET_ATTRIBUTE.
    Reply Attribute(uint32_t attribute, size_t length);
    // What FEATURE_GET_TLV_PROPERTIES reports: the driver's PIN properties (asked for now),
    // the PIN sizes a verification may name, the reader's USB identity; nothing while the
    // reader is unplugged.
    std::optional<ReaderProperties> Properties();
    // The longest command APDU the driver transmits.
    static uint32_t MaxApduSize();

    // One command of the control socket's protocol, and its one-line answer ("ok ..." or
    // "error ...").
    std::string Command(std::string_view line);

    uint16_t RemotePort() const;

    struct State;

 private:
    explicit Channel(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace bridge

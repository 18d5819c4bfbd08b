// The IFD handler's entry points as pcscd calls them, in process: the emulated machine in real
// time with the driver, and the reader's control socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel.hpp"
#include "control_socket.hpp"
#include "inject.hpp"
#include "remote_peer.hpp"

extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

namespace {

constexpr DWORD kLun = 0x10000;
constexpr DWORD kPcscdReceiveLength = 65548;
const std::vector<UCHAR> kSelectEf2F00 = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00};

class IfdTest : public ::testing::Test {
 protected:
    void SetUp() override {
        // The control socket lives in a folder of the test's own, as the bridge demands.
        char folder[] = "/tmp/brisvel-ifd-test-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        control_ = folder_ + "/reader0.ctl";
        bridge::SetBreachSink([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            breaches_.push_back(text);
        });
        bridge::SetWarningSink([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            warnings_.push_back(text);
        });
    }
    void TearDown() override {
        // A test that stopped at a failed assertion leaves its channel open; the next test
        // must not inherit it.
        (void)IFDHCloseChannel(kLun);
        bridge::SetWarningSink({});
        (void)std::system(("rm -rf '" + folder_ + "'").c_str());
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_TRUE(breaches_.empty()) << breaches_.front();
    }

    RESPONSECODE Open(const std::string& card) {
        std::string name = card + "@" + control_;
        return IFDHCreateChannelByName(kLun, name.data());
    }
    std::string Command(const std::string& line) {
        std::string error;
        return bridge::SendControlCommand(control_, line, &error).value_or("unreachable: " + error);
    }
    std::vector<UCHAR> PowerUp(RESPONSECODE expected = IFD_SUCCESS) {
        UCHAR atr[MAX_ATR_SIZE];
        DWORD length = sizeof atr;
        EXPECT_EQ(IFDHPowerICC(kLun, IFD_POWER_UP, atr, &length), expected);
        return {atr, atr + length};
    }
    // The response and the entry point's code.
    std::pair<RESPONSECODE, std::vector<UCHAR>> Transmit(std::vector<UCHAR> apdu) {
        SCARD_IO_HEADER pci{1, 8};
        UCHAR rx[258];
        DWORD rxLength = sizeof rx;
        const RESPONSECODE rc = IFDHTransmitToICC(
            kLun, pci, apdu.data(), static_cast<DWORD>(apdu.size()), rx, &rxLength, nullptr);
        return {rc, std::vector<UCHAR>(rx, rx + rxLength)};
    }
    // Waits for the slot to show `expected` (the card events travel in real time).
    bool PresenceBecomes(RESPONSECODE expected) {
        for (int i = 0; i < 200; ++i) {
            if (IFDHICCPresence(kLun) == expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string folder_;
    std::string control_;
    std::mutex mutex_;
    std::vector<std::string> breaches_;
    std::vector<std::string> warnings_;
};

TEST_F(IfdTest, PowerProtocolAndTransmitReachTheSimulatedCard) {
    ASSERT_EQ(Open("sim:iso"), IFD_SUCCESS);
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
    const std::vector<UCHAR> atr = PowerUp();
    ASSERT_FALSE(atr.empty());
    UCHAR value[MAX_ATR_SIZE];
    DWORD length = sizeof value;
    ASSERT_EQ(IFDHGetCapabilities(kLun, TAG_IFD_ATR, &length, value), IFD_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(value, value + length), atr);
    // SCARD_ATTR_* tags reach the driver's attributes; the room is the caller's length.
    constexpr DWORD kVendorName = 0x00010100;
    length = sizeof value;
    ASSERT_EQ(IFDHGetCapabilities(kLun, kVendorName, &length, value), IFD_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value), length).rfind("Kalvo", 0), 0u);
    length = 2;
    EXPECT_NE(IFDHGetCapabilities(kLun, kVendorName, &length, value), IFD_SUCCESS);
    length = sizeof value;
    EXPECT_EQ(IFDHGetCapabilities(kLun, 0x0FFF, &length, value), IFD_ERROR_TAG);
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    const auto [rc, response] = Transmit(kSelectEf2F00);
    EXPECT_EQ(rc, IFD_SUCCESS);
    EXPECT_EQ(response, (std::vector<UCHAR>{0x90, 0x00}));
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
}

TEST_F(IfdTest, FeatureListCarriesCodesTheClientCanCall) {
    ASSERT_EQ(Open("sim:iso"), IFD_SUCCESS);
    std::vector<UCHAR> rx(kPcscdReceiveLength);
    DWORD returned = 0;
    ASSERT_EQ(IFDHControl(kLun, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, rx.data(),
                          kPcscdReceiveLength, &returned),
              IFD_SUCCESS);
    ASSERT_GT(returned, 0u);
    ASSERT_EQ(returned % 6, 0u);
    DWORD properties = 0;
    for (DWORD i = 0; i < returned; i += 6) {
        const DWORD code =
            static_cast<DWORD>(rx[i + 2]) << 24 | rx[i + 3] << 16 | rx[i + 4] << 8 | rx[i + 5];
        EXPECT_EQ(code & 0xFFFF0000, 0x42000000u) << "feature " << int(rx[i]);
        if (rx[i] == FEATURE_IFD_PIN_PROPERTIES) properties = code;
    }
    ASSERT_NE(properties, 0u);
    // The code read from the list reaches the driver's PIN properties.
    returned = 0;
    EXPECT_EQ(IFDHControl(kLun, properties, nullptr, 0, rx.data(), kPcscdReceiveLength, &returned),
              IFD_SUCCESS);
    EXPECT_EQ(returned, sizeof(PIN_PROPERTIES_STRUCTURE));
    // A code outside SCARD_CTL_CODE's range is not the driver's.
    EXPECT_EQ(IFDHControl(kLun, 0x00313520, nullptr, 0, rx.data(), kPcscdReceiveLength, &returned),
              IFD_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
}

TEST_F(IfdTest, ControlSocketRemovesAndInsertsTheCard) {
    ASSERT_EQ(Open("sim:iso"), IFD_SUCCESS);
    PowerUp();
    EXPECT_EQ(Command("remove"), "ok");
    EXPECT_TRUE(PresenceBecomes(IFD_ICC_NOT_PRESENT));
    EXPECT_EQ(Transmit(kSelectEf2F00).first, IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(Command("insert"), "ok");
    EXPECT_TRUE(PresenceBecomes(IFD_ICC_PRESENT));
    PowerUp();
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(Transmit(kSelectEf2F00).second, (std::vector<UCHAR>{0x90, 0x00}));
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
}

}  // namespace

namespace {

// A remote card that answers every APDU with 90 00 and can fall silent.
// A port of the loopback that nothing listens on now (tests run in parallel processes).
uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class RemoteIfdTest : public IfdTest {
 protected:
    const uint16_t kPort = FreePort();
    const std::vector<uint8_t> atr_ = {0x3B, 0x95, 0x13, 0x81, 0x01, 0x80,
                                       0x73, 0xFF, 0x01, 0x00, 0x0B};
    std::unique_ptr<bridge_test::CardPeer> Connect() {
        auto peer =
            std::make_unique<bridge_test::CardPeer>(kPort, atr_, [](const std::vector<uint8_t>&) {
                return std::vector<uint8_t>{0x90, 0x00};
            });
        EXPECT_TRUE(peer->connected());
        return peer;
    }
};

TEST_F(RemoteIfdTest, PresenceFollowsTheConnectionAndAPDUsReachThePeer) {
    ASSERT_EQ(Open("vicc:" + std::to_string(kPort)), IFD_SUCCESS);
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_NOT_PRESENT);
    auto peer = Connect();
    ASSERT_TRUE(PresenceBecomes(IFD_ICC_PRESENT));
    EXPECT_EQ(PowerUp(), atr_);
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(Transmit(kSelectEf2F00).second, (std::vector<UCHAR>{0x90, 0x00}));
    EXPECT_EQ(peer->Received().back(),
              (std::vector<uint8_t>(kSelectEf2F00.begin(), kSelectEf2F00.end())));
    EXPECT_EQ(Command("remove"), "error a remote card comes and goes with its connection");
    peer.reset();
    EXPECT_TRUE(PresenceBecomes(IFD_ICC_NOT_PRESENT));
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
}

TEST_F(RemoteIfdTest, SilentPeerEndsTheTransmitAndTheCardCountsAsRemoved) {
    ASSERT_EQ(Open("vicc:" + std::to_string(kPort)), IFD_SUCCESS);
    auto peer = Connect();
    ASSERT_TRUE(PresenceBecomes(IFD_ICC_PRESENT));
    PowerUp();
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    peer->GoSilent();
    const auto [rc, response] = Transmit(kSelectEf2F00);
    EXPECT_NE(rc, IFD_SUCCESS);
    EXPECT_TRUE(response.empty());
    EXPECT_TRUE(PresenceBecomes(IFD_ICC_NOT_PRESENT));
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
}

TEST_F(RemoteIfdTest, AnyUserOptionWarnsThatEveryLocalUserMayBeTheCard) {
    ASSERT_EQ(Open("vicc:" + std::to_string(kPort) + ":any-user"), IFD_SUCCESS);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ASSERT_EQ(warnings_.size(), 1u);
        EXPECT_NE(warnings_[0].find("whoever connects first acts as the card"), std::string::npos)
            << warnings_[0];
    }
    auto peer = Connect();
    EXPECT_TRUE(PresenceBecomes(IFD_ICC_PRESENT));
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
}

}  // namespace

namespace {

TEST_F(IfdTest, UnplugEndsTheReaderAndReplugBringsItBack) {
    ASSERT_EQ(Open("sim:iso"), IFD_SUCCESS);
    PowerUp();
    EXPECT_EQ(Command("replug"), "error the reader is plugged");
    EXPECT_EQ(Command("unplug"), "ok");
    EXPECT_EQ(Command("status"), "ok unplugged");
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(Transmit(kSelectEf2F00).first, IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(Command("keys 1"), "error the reader is unplugged");
    EXPECT_EQ(Command("replug"), "ok");
    EXPECT_TRUE(PresenceBecomes(IFD_ICC_PRESENT));
    EXPECT_FALSE(PowerUp().empty());
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
}

TEST_F(IfdTest, ControlSocketRefusesWhatItCannotDo) {
    ASSERT_EQ(Open("sim:iso"), IFD_SUCCESS);
    EXPECT_EQ(Command("keys 1234#"), "error no PIN entry is in progress");
    EXPECT_EQ(Command("timeout"), "error no PIN entry is in progress");
    EXPECT_EQ(Command("fly").rfind("error unknown command \"fly\"", 0), 0u);
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
    // Closing the channel removes its control socket.
    std::string error;
    EXPECT_FALSE(bridge::SendControlCommand(control_, "status", &error));
}

TEST_F(IfdTest, BadDeviceNamesAndUnknownLunsAreRefused) {
    EXPECT_EQ(Open("usb:1"), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(Open("file:/nonexistent/card.txt"), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_COMMUNICATION_ERROR);
    ASSERT_EQ(Open("sim:iso"), IFD_SUCCESS);
    EXPECT_EQ(Open("sim:iso"), IFD_COMMUNICATION_ERROR);  // the Lun is taken
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
}

}  // namespace

namespace {

TEST_F(IfdTest, SleepAndWakeKeepTheReaderServing) {
    ASSERT_EQ(Open("sim:iso"), IFD_SUCCESS);
    PowerUp();
    EXPECT_EQ(Command("sleep"), "ok");
    EXPECT_EQ(Command("wake"), "ok");
    EXPECT_TRUE(PresenceBecomes(IFD_ICC_PRESENT));
    // Sleep powered the card down; a new power-up brings it back.
    PowerUp();
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(Transmit(kSelectEf2F00).second, (std::vector<UCHAR>{0x90, 0x00}));
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
}

}  // namespace

namespace {

TEST_F(IfdTest, ABreachReachesTheLogOnce) {
    ASSERT_EQ(Open("sim:iso"), IFD_SUCCESS);
    bridge_test::ReportBreach("irp 1", "in a test");
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ASSERT_EQ(breaches_.size(), 1u);
        EXPECT_EQ(breaches_[0].rfind("verifier breach: ", 0), 0u) << breaches_[0];
        EXPECT_NE(breaches_[0].find("irp 1: in a test"), std::string::npos) << breaches_[0];
        breaches_.clear();
    }
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_TRUE(breaches_.empty());  // reported once, not again at shutdown
}

}  // namespace

namespace {

TEST_F(IfdTest, ARemovalBetweenTwoPollsIsReportedOnce) {
    ASSERT_EQ(Open("sim:iso"), IFD_SUCCESS);
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
    EXPECT_EQ(Command("remove"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Command("insert"), "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(IFDHICCPresence(kLun), IFD_ICC_PRESENT);
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
}

}  // namespace

namespace {

TEST_F(IfdTest, CardFromADescriptionFileAnswersItsTable) {
    const std::string path = control_ + ".card";
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("atr 3B 80 01 81\nanswer 00 CA 01 00 00 => 42 43 90 00\n", f);
        std::fclose(f);
    }
    ASSERT_EQ(Open("file:" + path), IFD_SUCCESS);
    EXPECT_EQ(PowerUp(), (std::vector<UCHAR>{0x3B, 0x80, 0x01, 0x81}));  // T=1 only
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(Transmit({0x00, 0xCA, 0x01, 0x00, 0x00}).second,
              (std::vector<UCHAR>{0x42, 0x43, 0x90, 0x00}));
    EXPECT_EQ(Transmit({0x00, 0xB0, 0x00, 0x00, 0x10}).second, (std::vector<UCHAR>{0x6D, 0x00}));
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
    std::remove(path.c_str());
}

}  // namespace

namespace {

TEST_F(IfdTest, ACardTakesItsDelayAndARemovalEndsTheTransmitThatWaitsOnIt) {
    constexpr auto kQuickDelay = std::chrono::milliseconds(300);
    const std::string path = control_ + ".card";
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(
            "atr 3B 80 01 81\n"
            "answer 00 CA 01 00 00 => 42 90 00 delay-ms 300\n"
            "answer 00 B0 00 00 * => 90 00 delay-ms 30000\n",
            f);
        std::fclose(f);
    }
    ASSERT_EQ(Open("file:" + path), IFD_SUCCESS);
    PowerUp();
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Transmit({0x00, 0xCA, 0x01, 0x00, 0x00}).second,
              (std::vector<UCHAR>{0x42, 0x90, 0x00}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, kQuickDelay);

    std::thread remover([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(Command("remove"), "ok");
    });
    start = std::chrono::steady_clock::now();
    const auto [rc, response] = Transmit({0x00, 0xB0, 0x00, 0x00, 0x04});
    const auto took = std::chrono::steady_clock::now() - start;
    remover.join();
    EXPECT_EQ(rc, IFD_ICC_NOT_PRESENT);
    EXPECT_TRUE(response.empty());
    EXPECT_LT(took, std::chrono::seconds(10));  // the removal, not the card's answer, ended it
    EXPECT_TRUE(PresenceBecomes(IFD_ICC_NOT_PRESENT));

    EXPECT_EQ(Command("insert"), "ok");
    EXPECT_TRUE(PresenceBecomes(IFD_ICC_PRESENT));
    PowerUp();
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_EQ(Transmit({0x00, 0xCA, 0x01, 0x00, 0x00}).second,
              (std::vector<UCHAR>{0x42, 0x90, 0x00}));
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
    std::remove(path.c_str());
}

}  // namespace

namespace {

constexpr DWORD kTlvPropertiesFeature = FEATURE_GET_TLV_PROPERTIES;
constexpr DWORD kReaderVendorId = 0x2F5A;
constexpr DWORD kReaderProductId = 0x0110;

struct ControlAnswer {
    RESPONSECODE rc;
    std::vector<UCHAR> data;
};

ControlAnswer Control(DWORD code, DWORD room = kPcscdReceiveLength, std::vector<UCHAR> input = {}) {
    std::vector<UCHAR> rx(room);
    DWORD returned = 0xDEAD;
    const RESPONSECODE rc =
        IFDHControl(kLun, code, input.empty() ? nullptr : input.data(),
                    static_cast<DWORD>(input.size()), rx.data(), room, &returned);
    if (returned > room) return {rc, std::vector<UCHAR>(room + 1)};  // never a valid count
    return {rc, std::vector<UCHAR>(rx.begin(), rx.begin() + returned)};
}

// The feature list's code for `tag`, 0 when the list has none.
DWORD FeatureCode(const std::vector<UCHAR>& list, UCHAR tag) {
    for (size_t i = 0; i + 6 <= list.size(); i += 6) {
        if (list[i] == tag) {
            return static_cast<DWORD>(list[i + 2]) << 24 | list[i + 3] << 16 | list[i + 4] << 8 |
                   list[i + 5];
        }
    }
    return 0;
}

// The value of a TLV property (1, 2 or 4 bytes, little-endian); -1 when it is missing.
long Property(const std::vector<UCHAR>& tlv, UCHAR tag) {
    for (size_t i = 0; i + 2 <= tlv.size(); i += 2 + tlv[i + 1]) {
        if (tlv[i] != tag) continue;
        long value = 0;
        for (UCHAR k = 0; k < tlv[i + 1] && i + 2 + k < tlv.size(); ++k) {
            value |= static_cast<long>(tlv[i + 2 + k]) << (8 * k);
        }
        return value;
    }
    return -1;
}

TEST_F(IfdTest, TlvPropertiesCarryThePinPadsPropertiesAndTheReadersLimits) {
    ASSERT_EQ(Open("sim:iso"), IFD_SUCCESS);
    const ControlAnswer list = Control(CM_IOCTL_GET_FEATURE_REQUEST);
    ASSERT_EQ(list.rc, IFD_SUCCESS);
    // The driver's six features, then the bridge's own.
    ASSERT_EQ(list.data.size(), 42u);
    EXPECT_EQ(list.data[36], kTlvPropertiesFeature);
    const DWORD tlvCode = FeatureCode(list.data, kTlvPropertiesFeature);
    ASSERT_NE(tlvCode, 0u);
    const ControlAnswer pin = Control(FeatureCode(list.data, FEATURE_IFD_PIN_PROPERTIES));
    ASSERT_EQ(pin.rc, IFD_SUCCESS);
    ASSERT_EQ(pin.data.size(), sizeof(PIN_PROPERTIES_STRUCTURE));

    const ControlAnswer tlv = Control(tlvCode);
    ASSERT_EQ(tlv.rc, IFD_SUCCESS);
    EXPECT_EQ(Property(tlv.data, PCSCv2_PART10_PROPERTY_wLcdLayout),
              pin.data[0] | pin.data[1] << 8);
    EXPECT_EQ(Property(tlv.data, PCSCv2_PART10_PROPERTY_bEntryValidationCondition), 0x07);
    EXPECT_EQ(Property(tlv.data, PCSCv2_PART10_PROPERTY_bTimeOut2), pin.data[3]);
    EXPECT_EQ(Property(tlv.data, PCSCv2_PART10_PROPERTY_bMinPINSize), 4);
    EXPECT_EQ(Property(tlv.data, PCSCv2_PART10_PROPERTY_bMaxPINSize), 16);
    EXPECT_EQ(Property(tlv.data, PCSCv2_PART10_PROPERTY_dwMaxAPDUDataSize), 0);  // short only
    EXPECT_EQ(Property(tlv.data, PCSCv2_PART10_PROPERTY_wIdVendor), kReaderVendorId);
    EXPECT_EQ(Property(tlv.data, PCSCv2_PART10_PROPERTY_wIdProduct), kReaderProductId);

    // Neither answer is written past the caller's buffer: the driver's 36 bytes fit a buffer
    // of 36, the list with the bridge's entry does not.
    EXPECT_EQ(Control(CM_IOCTL_GET_FEATURE_REQUEST, 36).rc, IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(Control(CM_IOCTL_GET_FEATURE_REQUEST, 36).data.size(), 0u);
    const ControlAnswer short_ = Control(tlvCode, static_cast<DWORD>(tlv.data.size() - 1));
    EXPECT_EQ(short_.rc, IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(short_.data.empty());
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
}

TEST_F(IfdTest, TlvPropertiesAnswerWithNoCardInTheSlotAndNotForAnUnpluggedReader) {
    ASSERT_EQ(Open("sim:none"), IFD_SUCCESS);
    const ControlAnswer tlv = Control(bridge::kTlvPropertiesCode);
    ASSERT_EQ(tlv.rc, IFD_SUCCESS);
    EXPECT_EQ(Property(tlv.data, PCSCv2_PART10_PROPERTY_bMaxPINSize), 16);
    EXPECT_EQ(Property(tlv.data, PCSCv2_PART10_PROPERTY_wIdProduct), kReaderProductId);
    // An unplugged reader has no properties to report; plugged again, it has.
    EXPECT_EQ(Command("unplug"), "ok");
    const ControlAnswer gone = Control(bridge::kTlvPropertiesCode);
    EXPECT_EQ(gone.rc, IFD_NO_SUCH_DEVICE);
    EXPECT_TRUE(gone.data.empty());
    EXPECT_EQ(Command("replug"), "ok");
    EXPECT_EQ(Control(bridge::kTlvPropertiesCode).data, tlv.data);
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
}

TEST_F(IfdTest, ControlCodesTheDriverRefusesAreNotSupported) {
    ASSERT_EQ(Open("sim:iso"), IFD_SUCCESS);
    PowerUp();
    ASSERT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    struct Case {
        const char* name;
        DWORD code;
    };
    const Case cases[] = {
        {.name = "a function number next to the feature list's", .code = SCARD_CTL_CODE(3401)},
        {.name = "the PIN change the pad does not offer", .code = SCARD_CTL_CODE(3506)},
        {.name = "a vendor function the driver does not serve", .code = SCARD_CTL_CODE(2050)},
        {.name = "the largest function number", .code = SCARD_CTL_CODE(0xFFF)},
    };
    for (const Case& c : cases) {
        const ControlAnswer answer = Control(c.code, 64, {0x01, 0x02});
        EXPECT_EQ(answer.rc, IFD_ERROR_NOT_SUPPORTED) << c.name;
        EXPECT_TRUE(answer.data.empty()) << c.name;
    }
    // The reader still serves what it offers.
    EXPECT_EQ(Control(CM_IOCTL_GET_FEATURE_REQUEST).rc, IFD_SUCCESS);
    EXPECT_EQ(Transmit(kSelectEf2F00).second, (std::vector<UCHAR>{0x90, 0x00}));
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
}

TEST_F(IfdTest, AttributesWithoutAValueAreNotSupportedAndTheLimitsAreTheDriversOwn) {
    const std::string path = control_ + ".card";
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // T=1 with TA3 = FF, a reserved IFSC: the library takes the default, 32.
        std::fputs("atr 3B 80 81 31 FF 45 8A\nanswer 00 A4 * => 90 00\n", f);
        std::fclose(f);
    }
    ASSERT_EQ(Open("file:" + path), IFD_SUCCESS);
    PowerUp();
    EXPECT_EQ(IFDHSetProtocolParameters(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    auto attribute = [](DWORD tag, RESPONSECODE* rc) {
        UCHAR value[64];
        DWORD length = sizeof value;
        *rc = IFDHGetCapabilities(kLun, tag, &length, value);
        return std::vector<UCHAR>(value, value + (*rc == IFD_SUCCESS ? length : 0));
    };
    RESPONSECODE rc = IFD_SUCCESS;
    // Vendor-defined attributes the driver does not know: an empty success from the driver.
    for (const DWORD tag : {SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_DEFINED, 0xA009),
                            SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_DEFINED, 0x0001)}) {
        EXPECT_TRUE(attribute(tag, &rc).empty());
        EXPECT_EQ(rc, IFD_ERROR_TAG) << std::hex << tag;
    }
    const auto le32 = [](const std::vector<UCHAR>& v) {
        return v.size() == 4 ? static_cast<DWORD>(v[0] | v[1] << 8 | v[2] << 16 | v[3] << 24)
                             : 0xFFFFFFFF;
    };
    // The longest APDU: what the driver's 288-byte request buffer holds behind its header.
    EXPECT_EQ(le32(attribute(SCARD_ATTR_MAXINPUT, &rc)), 280u);
    EXPECT_EQ(rc, IFD_SUCCESS);
    EXPECT_EQ(le32(attribute(SCARD_ATTR_CURRENT_IFSC, &rc)), 32u);
    EXPECT_EQ(le32(attribute(SCARD_ATTR_MAX_IFSD, &rc)), 254u);
    UCHAR small[2];
    DWORD length = sizeof small;
    EXPECT_EQ(IFDHGetCapabilities(kLun, SCARD_ATTR_MAXINPUT, &length, small),
              IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(IFDHCloseChannel(kLun), IFD_SUCCESS);
    std::remove(path.c_str());
}

}  // namespace

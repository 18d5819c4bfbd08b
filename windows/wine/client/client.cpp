// brisvel-client.exe: the Wine stage's application and reader host. It runs the reader's firmware
// model (sim/, compiled for Win32) behind the virtual USB bus (brisvelbus.sys): the model takes
// the packets the driver writes and sends its answers and card events back through the bus's
// channel. Then, as an application, it plugs the reader in, opens it through the smart-card
// reader interface and runs the requests below, checking each one's status and data: the state
// query, a cold reset with the ATR, protocol selection, two SELECTs, READ BINARY of 255 and 256
// bytes, card-tracking requests across a removal and an insertion made on the reader model, the
// feature list, the PIN properties and direct PIN verification with keys typed on the model's
// pad; at the end it unplugs the reader through the bus and checks that the pending
// tracking request ends, the interface goes and no transfer is left pending.
//
// Prints "PASS <check>" or "FAIL <check>: <why>" for each check and a closing
// "N passed, N failed"; exits 0 when every check passed.
#include <windows.h>
// clang-format off
#include <initguid.h>
#include <setupapi.h>
#include <winioctl.h>
#include <winternl.h>
#include <winsmcrd.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/card.hpp"
#include "sim/clock.hpp"
#include "sim/keypad.hpp"
#include "sim/reader.hpp"
#include "vbus_ioctl.h"

DEFINE_GUID(kReaderInterface, 0x50DD5230, 0xBA8A, 0x11D1, 0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5,
            0x30);

namespace {

using Bytes = std::vector<uint8_t>;

constexpr ULONG kFeatureVerifyPinDirect = 0x06;
constexpr ULONG kFeatureIfdPinProperties = 0x0A;
constexpr ULONG kIoctlVerifyPinDirect = SCARD_CTL_CODE(3505);  // named in the feature list
constexpr ULONG kIoctlIfdPinProperties = SCARD_CTL_CODE(3508);
constexpr ULONG kIoctlGetFeatureRequest = SCARD_CTL_CODE(3400);
constexpr DWORD kRequestLimitMs = 15000;
constexpr NTSTATUS kStatusSuccess = 0;
constexpr NTSTATUS kStatusPending = 0x103;
constexpr NTSTATUS kStatusBufferTooSmall = NTSTATUS(0xC0000023);

int passed = 0;
int failed = 0;
// BRISVEL_CLIENT_TRACE set: every packet between the bus and the firmware goes to stderr.
const bool trace = GetEnvironmentVariableW(L"BRISVEL_CLIENT_TRACE", nullptr, 0) != 0;

void TracePacket(const char* direction, const uint8_t* data, size_t length) {
    if (!trace) return;
    std::fprintf(stderr, "client: %s", direction);
    for (size_t i = 0; i < length; ++i) std::fprintf(stderr, " %02X", data[i]);
    std::fprintf(stderr, "\n");
}

bool Check(const std::string& what, bool ok, const std::string& why = "") {
    if (ok) {
        std::printf("PASS %s\n", what.c_str());
        ++passed;
    } else {
        std::printf("FAIL %s: %s\n", what.c_str(), why.c_str());
        ++failed;
    }
    std::fflush(stdout);
    return ok;
}

std::string Hex(const Bytes& bytes, size_t limit = 24) {
    std::string text;
    char pair[4];
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(pair, sizeof(pair), "%02X", bytes[i]);
        text += pair;
    }
    if (bytes.size() > limit) text += "...";
    return text;
}

std::string Status(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(status));
    return text;
}

// -- the reader host --------------------------------------------------------------------------
// sim::Clock on the Windows clock: callbacks run on one timer thread.
class WallClock final : public sim::Clock {
 public:
    WallClock() : thread_([this] { Run(); }) {}
    ~WallClock() override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    emu::Ticks Now() const override {
        using namespace std::chrono;
        return duration_cast<microseconds>(steady_clock::now() - start_).count() * 10;
    }
    uint64_t ScheduleAt(emu::Ticks due, std::function<void()> callback, std::string) override {
        std::lock_guard<std::mutex> guard(mutex_);
        const uint64_t id = ++lastId_;
        timers_.emplace(std::make_pair(due, id), std::move(callback));
        wake_.notify_all();
        return id;
    }
    void Cancel(uint64_t id) override {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->first.second == id) {
                timers_.erase(it);
                return;
            }
        }
    }

 private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            if (timers_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const emu::Ticks due = timers_.begin()->first.first;
            const emu::Ticks now = Now();
            if (due > now) {
                wake_.wait_for(lock, std::chrono::microseconds((due - now) / 10 + 1));
                continue;
            }
            std::function<void()> callback = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            lock.unlock();
            callback();
            lock.lock();
        }
    }

    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::pair<emu::Ticks, uint64_t>, std::function<void()>> timers_;
    uint64_t lastId_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

HANDLE OpenBus() {
    return CreateFileW(VBUS_USER_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

// The bus's shared channel and its two events.
struct Channel {
    HANDLE section = nullptr;
    VBUS_CHANNEL* view = nullptr;
    HANDLE inReady = nullptr;
    HANDLE outReady = nullptr;

    bool Open() {
        section = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, VBUS_CHANNEL_USER_NAME);
        if (section == nullptr) return false;
        view = static_cast<VBUS_CHANNEL*>(
            MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(VBUS_CHANNEL)));
        inReady = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, VBUS_IN_READY_USER_NAME);
        outReady = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, VBUS_OUT_READY_USER_NAME);
        return view != nullptr && inReady != nullptr && outReady != nullptr;
    }
    ~Channel() {
        if (view != nullptr) UnmapViewOfFile(view);
        for (HANDLE h : {section, inReady, outReady}) {
            if (h != nullptr) CloseHandle(h);
        }
    }
};

// emu::usb::Port on the virtual bus: the model's IN packets go on the channel's IN ring.
class BusPort final : public emu::usb::Port {
 public:
    explicit BusPort(Channel& channel) : channel_(channel) {}
    void SendIn(uint8_t, std::vector<uint8_t> packet) override {
        std::lock_guard<std::mutex> guard(mutex_);
        TracePacket("in ", packet.data(), packet.size());
        VBUS_CHANNEL* c = channel_.view;
        const LONG tail = c->InTail;
        if (static_cast<ULONG>(tail - InterlockedCompareExchange(&c->InHead, 0, 0)) >=
                VBUS_CHANNEL_SLOTS ||
            packet.empty() || packet.size() > VBUS_PACKET_SIZE) {
            ++refused_;
            return;
        }
        VBUS_IN_PACKET& slot = c->In[static_cast<ULONG>(tail) % VBUS_CHANNEL_SLOTS];
        slot.Length = static_cast<unsigned long>(packet.size());
        std::memcpy(slot.Data, packet.data(), packet.size());
        InterlockedExchange(&c->InTail, tail + 1);
        SetEvent(channel_.inReady);
    }
    unsigned refused() const { return refused_; }

 private:
    Channel& channel_;
    std::mutex mutex_;
    unsigned refused_ = 0;
};

// Hands the bus's events to the firmware until it is stopped.
class Pump {
 public:
    Pump(Channel& channel, sim::Reader& reader)
        : channel_(channel), reader_(reader), thread_([this] { Run(); }) {}
    ~Pump() {
        stopping_ = true;
        SetEvent(channel_.outReady);
        thread_.join();
    }

 private:
    void Run() {
        VBUS_CHANNEL* c = channel_.view;
        while (!stopping_) {
            WaitForSingleObject(channel_.outReady, 100);
            for (;;) {
                const LONG head = c->OutHead;
                if (InterlockedCompareExchange(&c->OutTail, 0, 0) == head) break;
                const VBUS_EVENT event = c->Out[static_cast<ULONG>(head) % VBUS_CHANNEL_SLOTS];
                InterlockedExchange(&c->OutHead, head + 1);
                switch (event.Kind) {
                    case VBUS_EVENT_PACKET:
                        TracePacket("out", event.Data, event.Length);
                        reader_.TakeOut(0x02, event.Data, event.Length);
                        break;
                    case VBUS_EVENT_CONFIGURED:
                        if (trace) std::fprintf(stderr, "client: configured\n");
                        reader_.Configured(true);
                        break;
                    case VBUS_EVENT_UNCONFIGURED:
                        reader_.Configured(false);
                        break;
                    default:
                        break;
                }
            }
        }
    }

    Channel& channel_;
    sim::Reader& reader_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// -- the application --------------------------------------------------------------------------
std::wstring FindReader(DWORD limitMs) {
    const DWORD start = GetTickCount();
    do {
        HDEVINFO set = SetupDiGetClassDevsW(&kReaderInterface, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set != INVALID_HANDLE_VALUE) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof(data);
            std::wstring path;
            if (SetupDiEnumDeviceInterfaces(set, nullptr, &kReaderInterface, 0, &data)) {
                union {
                    SP_DEVICE_INTERFACE_DETAIL_DATA_W detail;
                    char room[1024];
                } buffer{};
                buffer.detail.cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
                if (SetupDiGetDeviceInterfaceDetailW(set, &data, &buffer.detail, sizeof(buffer),
                                                     nullptr, nullptr)) {
                    path = buffer.detail.DevicePath;
                }
            }
            SetupDiDestroyDeviceInfoList(set);
            if (!path.empty()) return path;
        }
        Sleep(100);
    } while (GetTickCount() - start < limitMs);
    return L"";
}

struct Result {
    NTSTATUS status = -1;
    Bytes data;
};

// One request on an overlapped handle, started; Wait ends it. It is sent with
// NtDeviceIoControlFile, as DeviceIoControl sends it, so that a request that fails at once
// shows its NTSTATUS: such a request never pended, and neither its event nor its status block
// is set (DeviceIoControl would return FALSE with an error other than ERROR_IO_PENDING).
class Request {
 public:
    Request(HANDLE device, ULONG code, const Bytes& input, DWORD outputLength)
        : device_(device), input_(input), output_(outputLength) {
        overlapped_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        overlapped_.Internal = kStatusPending;
        // OVERLAPPED begins with the request's IO_STATUS_BLOCK, which lets CancelIoEx find it.
        const NTSTATUS status =
            NtDeviceIoControlFile(device, overlapped_.hEvent, nullptr, nullptr,
                                  reinterpret_cast<PIO_STATUS_BLOCK>(&overlapped_.Internal), code,
                                  input_.empty() ? nullptr : input_.data(), ULONG(input_.size()),
                                  output_.empty() ? nullptr : output_.data(), outputLength);
        if (IsError(status)) failedAtOnce_ = status;
    }
    ~Request() {
        if (!Done(0)) {
            CancelIoEx(device_, &overlapped_);
            WaitForSingleObject(overlapped_.hEvent, kRequestLimitMs);
        }
        CloseHandle(overlapped_.hEvent);
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    bool Done(DWORD waitMs) {
        return failedAtOnce_ != kStatusSuccess ||
               WaitForSingleObject(overlapped_.hEvent, waitMs) == WAIT_OBJECT_0;
    }
    // The status and data once the request ended, or STATUS_PENDING when it did not end in time.
    Result Wait(DWORD limitMs = kRequestLimitMs) {
        Result r;
        if (failedAtOnce_ != kStatusSuccess) {
            r.status = failedAtOnce_;
            return r;
        }
        if (!Done(limitMs)) {
            r.status = kStatusPending;
            return r;
        }
        r.status = static_cast<NTSTATUS>(overlapped_.Internal);
        const size_t count = overlapped_.InternalHigh;
        r.data.assign(output_.begin(),
                      output_.begin() + (count < output_.size() ? count : output_.size()));
        if (count > output_.size()) r.status = -2;  // more than the buffer: a fault of its own
        return r;
    }

 private:
    static bool IsError(NTSTATUS status) { return (ULONG(status) >> 30) == 3; }

    HANDLE device_;
    Bytes input_;
    Bytes output_;
    OVERLAPPED overlapped_{};
    NTSTATUS failedAtOnce_ = kStatusSuccess;
};

Result Call(HANDLE device, ULONG code, const Bytes& input, DWORD outputLength) {
    Request request(device, code, input, outputLength);
    return request.Wait();
}

Bytes Ulong(ULONG value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

ULONG AsUlong(const Bytes& b, size_t at = 0) {
    return b.size() < at + 4 ? 0xFFFFFFFF
                             : ULONG(b[at]) | ULONG(b[at + 1]) << 8 | ULONG(b[at + 2]) << 16 |
                                   ULONG(b[at + 3]) << 24;
}

bool CheckState(HANDLE device, const std::string& when, ULONG expected) {
    const Result r = Call(device, IOCTL_SMARTCARD_GET_STATE, {}, 4);
    return Check("the state query " + when + " answers " + std::to_string(expected),
                 r.status == kStatusSuccess && r.data.size() == 4 && AsUlong(r.data) == expected,
                 "status " + Status(r.status) + ", data " + Hex(r.data));
}

// An APDU on T=1: the 8-byte protocol header, then the command; the reply's header is stripped.
Result Transmit(HANDLE device, const Bytes& apdu, DWORD outputLength) {
    Bytes input = Ulong(SCARD_PROTOCOL_T1);
    const Bytes pci = Ulong(8);
    input.insert(input.end(), pci.begin(), pci.end());
    input.insert(input.end(), apdu.begin(), apdu.end());
    Result r = Call(device, IOCTL_SMARTCARD_TRANSMIT, input, outputLength);
    if (r.status == kStatusSuccess && r.data.size() >= 8)
        r.data.erase(r.data.begin(), r.data.begin() + 8);
    return r;
}

bool PowerAndSelectProtocol(HANDLE device, const Bytes& atr, const std::string& when) {
    const Result power = Call(device, IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64);
    bool ok = Check(
        "a cold reset " + when + " returns the card's ATR",
        power.status == kStatusSuccess && power.data == atr,
        "status " + Status(power.status) + ", ATR " + Hex(power.data) + ", expected " + Hex(atr));
    const Result protocol = Call(device, IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4);
    ok &= Check("protocol selection " + when + " selects T=1",
                protocol.status == kStatusSuccess && AsUlong(protocol.data) == SCARD_PROTOCOL_T1,
                "status " + Status(protocol.status) + ", data " + Hex(protocol.data));
    return ok;
}

// READ BINARY of EF 5001 (byte i is i mod 256) from offset 0: Le 255, and Le 00 for 256 bytes,
// into a buffer that holds the reply exactly and into a larger one.
void ReadBinaries(HANDLE device) {
    struct Case {
        uint8_t le;
        size_t expected;
        DWORD room;
    };
    constexpr size_t kHeader = 8;
    constexpr size_t kWord = 2;
    for (const Case c : {Case{0xFF, 255, kHeader + 255 + kWord},
                         Case{0x00, 256, kHeader + 256 + kWord}, Case{0x00, 256, 512}}) {
        const Result r = Transmit(device, {0x00, 0xB0, 0x00, 0x00, c.le}, c.room);
        Bytes expected(c.expected);
        for (size_t i = 0; i < expected.size(); ++i) expected[i] = uint8_t(i);
        expected.push_back(0x90);
        expected.push_back(0x00);
        Check("READ BINARY of " + std::to_string(c.expected) + " bytes into a " +
                  std::to_string(c.room) + "-byte buffer returns them and 90 00",
              r.status == kStatusSuccess && r.data == expected,
              "status " + Status(r.status) + ", " + std::to_string(r.data.size()) +
                  " bytes: " + Hex(r.data));
    }
    // A buffer one status word short of the reply: refused whole, nothing written back.
    const Result r = Transmit(device, {0x00, 0xB0, 0x00, 0x00, 0x00}, kHeader + 256);
    Check("READ BINARY of 256 bytes into a 264-byte buffer ends with STATUS_BUFFER_TOO_SMALL",
          r.status == kStatusBufferTooSmall && r.data.empty(),
          "status " + Status(r.status) + ", " + std::to_string(r.data.size()) + " bytes");
}

// PIN_VERIFY_STRUCTURE for a VERIFY of the card's PIN (reference 80) in ASCII digits,
// left-justified in an 8-byte block of FF, 4 to 8 digits, ended by the validation key.
Bytes PinVerifyStructure(uint8_t timerOut) {
    const Bytes apdu = {0x00, 0x20, 0x00, 0x80, 0x08, 0xFF, 0xFF,
                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    Bytes s = {timerOut, timerOut, 0x82, 0x08, 0x00, 0x08, 0x04, 0x02,
               0x01,     0x09,     0x04, 0x00, 0x00, 0x00, 0x00};
    const Bytes length = Ulong(ULONG(apdu.size()));
    s.insert(s.end(), length.begin(), length.end());
    s.insert(s.end(), apdu.begin(), apdu.end());
    return s;
}

// Direct verification with the keys typed on the reader's pad while the request waits: the
// card's PIN 1234, then the validation key.
void VerifyPinDirect(HANDLE device, sim::Reader& reader) {
    for (const uint8_t timerOut : {uint8_t{10}, uint8_t{0}}) {
        const std::string what = "direct verification with bTimerOut " + std::to_string(timerOut);
        // The keys are set going first: the driver runs the whole entry inside its dispatch
        // routine, in the caller's thread, so DeviceIoControl returns only once the entry has
        // ended, even on an overlapped handle (as on Windows).
        reader.keypad().TypeAfterMs(1000, "1234#", 150);
        const DWORD begun = GetTickCount();
        Request verify(device, kIoctlVerifyPinDirect, PinVerifyStructure(timerOut), 16);
        const Result r = verify.Wait(20000);
        const DWORD took = GetTickCount() - begun;
        Check(what + " takes the keys typed on the pad and answers the card's 90 00",
              r.status == kStatusSuccess && r.data == Bytes{0x90, 0x00} && took >= 1000,
              "status " + Status(r.status) + ", data " + Hex(r.data) + " after " +
                  std::to_string(took) + " ms");
        reader.keypad().CancelPending();
    }
}

std::shared_ptr<sim::IsoCard> NewCard(const Bytes& atr) {
    sim::IsoCardConfig config;
    config.atr = atr;
    return std::make_shared<sim::IsoCard>(config);
}

void RunRequests(HANDLE bus, sim::Reader& reader) {
    const Bytes atr = sim::BuildAtr(sim::Protocols::Both, Bytes{'S', 'I', 'M', 'I', 'S', 'O'});
    reader.InsertCard(NewCard(atr));

    DWORD returned = 0;
    if (!Check("the bus plugs the reader in",
               DeviceIoControl(bus, IOCTL_VBUS_PLUG, nullptr, 0, nullptr, 0, &returned, nullptr),
               "error " + std::to_string(GetLastError()))) {
        return;
    }
    const std::wstring path = FindReader(30000);
    if (!Check("the driver starts and enables the smart-card reader interface", !path.empty(),
               "no reader interface within 30 s")) {
        return;
    }
    // Wine enables the interface from within the start, before the driver has queried the
    // card. A request sent in that window is refused at once with STATUS_DEVICE_REMOVED (the
    // device is not started yet). In a run without this pause, the start then never ended:
    // every later request was refused the same way and the bus served no transfer. That case
    // is not yet understood, so the requests begin once the start has had time to end.
    Sleep(2000);
    HANDLE device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (!Check("the reader opens through its interface", device != INVALID_HANDLE_VALUE,
               "error " + std::to_string(GetLastError()))) {
        return;
    }

    CheckState(device, "with a card in the slot", SCARD_PRESENT);
    PowerAndSelectProtocol(device, atr, "");
    CheckState(device, "after protocol selection", SCARD_SPECIFIC);

    const Result select =
        Transmit(device, {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xA0, 0x00, 0x00, 0x00, 0x99, 0x01}, 64);
    Check("SELECT of the application by name answers 90 00",
          select.status == kStatusSuccess && select.data == Bytes{0x90, 0x00},
          "status " + Status(select.status) + ", reply " + Hex(select.data));
    const Result ef = Transmit(device, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x50, 0x01}, 64);
    Check("SELECT of its file 5001 answers 90 00",
          ef.status == kStatusSuccess && ef.data == Bytes{0x90, 0x00},
          "status " + Status(ef.status) + ", reply " + Hex(ef.data));
    ReadBinaries(device);
    {
        Request absent(device, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
        Check("a card-absent tracking request stays pending while the card is in",
              !absent.Done(500), "it ended at once");
        reader.RemoveCard();
        const Result r = absent.Wait(5000);
        Check("the card's removal through the bus completes it with STATUS_SUCCESS",
              r.status == kStatusSuccess, "status " + Status(r.status));
    }
    CheckState(device, "after the removal", SCARD_ABSENT);
    {
        Request present(device, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        Check("a card-present tracking request stays pending while the slot is empty",
              !present.Done(500), "it ended at once");
        reader.InsertCard(NewCard(atr));
        const Result r = present.Wait(5000);
        Check("the card's insertion through the bus completes it with STATUS_SUCCESS",
              r.status == kStatusSuccess, "status " + Status(r.status));
    }
    CheckState(device, "after the insertion", SCARD_PRESENT);
    PowerAndSelectProtocol(device, atr, "of the new card");

    const Result features = Call(device, kIoctlGetFeatureRequest, {}, 256);
    ULONG directCode = 0;
    ULONG propertiesCode = 0;
    bool wellFormed = features.status == kStatusSuccess && features.data.size() % 6 == 0;
    for (size_t i = 0; wellFormed && i + 6 <= features.data.size(); i += 6) {
        const Bytes& f = features.data;
        wellFormed = f[i + 1] == 4;
        const ULONG code =
            ULONG(f[i + 2]) << 24 | ULONG(f[i + 3]) << 16 | ULONG(f[i + 4]) << 8 | f[i + 5];
        if (f[i] == kFeatureVerifyPinDirect) directCode = code;
        if (f[i] == kFeatureIfdPinProperties) propertiesCode = code;
    }
    Check("the feature list is 36 bytes of tag, length 4 and control code",
          wellFormed && features.data.size() == 36,
          "status " + Status(features.status) + ", " + Hex(features.data, 40));
    Check("it names direct verification and the PIN properties with their control codes",
          directCode == kIoctlVerifyPinDirect && propertiesCode == kIoctlIfdPinProperties,
          "direct " + Status(directCode) + ", properties " + Status(propertiesCode));

    const Result properties = Call(device, kIoctlIfdPinProperties, {}, 16);
    Check("the PIN properties: no display, all three validation conditions, no second time-out",
          properties.status == kStatusSuccess && properties.data == Bytes{0x00, 0x00, 0x07, 0x00},
          "status " + Status(properties.status) + ", data " + Hex(properties.data));

    VerifyPinDirect(device, reader);
    {
        Request absent(device, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
        Check("a tracking request is pending when the reader is unplugged", !absent.Done(300),
              "it ended at once");
        Check("the bus unplugs the reader",
              DeviceIoControl(bus, IOCTL_VBUS_UNPLUG, nullptr, 0, nullptr, 0, &returned, nullptr),
              "error " + std::to_string(GetLastError()));
        const Result r = absent.Wait(10000);
        Check("the unplug ends the pending tracking request", r.status != kStatusPending,
              "still pending after 10 s");
        std::printf("note: the tracking request ended with %s\n", Status(r.status).c_str());
    }
    {
        // Windows sends the remove request only once the last handle is closed, so a request
        // sent on the open handle now reaches the driver, which refuses it with
        // STATUS_DEVICE_REMOVED (the emulation's Plug and Play tests check that). Wine 8 sends
        // the remove right after the surprise removal, with the handle still open, and deletes
        // the device objects; a request sent on the handle then fails at once in Wine, without
        // reaching a driver. Either way it ends promptly, refused, with nothing written back.
        const DWORD begun = GetTickCount();
        const Result r = Call(device, IOCTL_SMARTCARD_GET_STATE, {}, 4);
        const DWORD took = GetTickCount() - begun;
        Check("a request on the open handle after the unplug ends within 2 s, refused",
              took < 2000 && (ULONG(r.status) >> 30) == 3 && r.data.empty(),
              "status " + Status(r.status) + " after " + std::to_string(took) + " ms");
        std::printf("note: the request after the unplug ended with %s\n", Status(r.status).c_str());
    }
    CloseHandle(device);
    const DWORD start = GetTickCount();
    bool gone = false;
    while (!gone && GetTickCount() - start < 10000) {
        gone = FindReader(0).empty();
        if (!gone) Sleep(100);
    }
    Check("the reader interface goes with the reader", gone, "still present after 10 s");
}

}  // namespace

int wmain() {
    HANDLE control = OpenBus();
    Channel channel;
    if (!Check("the virtual bus's control device and channel open",
               control != INVALID_HANDLE_VALUE && channel.Open(),
               "error " + std::to_string(GetLastError()))) {
        std::printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }
    {
        WallClock clock;
        sim::Reader reader(clock);
        BusPort port(channel);
        reader.Attach(port, 0x81);
        {
            Pump pump(channel, reader);
            RunRequests(control, reader);
        }
        reader.Detach();
        Check("the bus took every packet the firmware sent", port.refused() == 0,
              std::to_string(port.refused()) + " refused");
    }
    VBUS_STATUS status{};
    DWORD returned = 0;
    const bool read = DeviceIoControl(control, IOCTL_VBUS_STATUS, nullptr, 0, &status,
                                      sizeof(status), &returned, nullptr);
    Check("no transfer is left pending on the bus", read && status.PendingIn == 0,
          "pending IN " + std::to_string(status.PendingIn));
    std::printf(
        "note: the bus served %lu URBs and ended %lu IN transfers by abort or cancel; %lu "
        "firmware packets were left unread\n",
        status.UrbsServed, status.AbortedIn, status.QueuedIn);
    CloseHandle(control);
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

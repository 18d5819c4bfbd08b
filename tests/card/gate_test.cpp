// The device-control gate: the allow-list, the started state, the remove lock and the count of
// requests in flight.
#include <atomic>
#include <mutex>
#include <string>

#include "card/card_fixture.hpp"
#include "control_codes.h"
#include "emu/smclib_host.hpp"

namespace cardtest {
namespace {

using emu::smclib::RemoveLockHolds;

// Stands in for the vendor services behind RDF_IOCTL_VENDOR: records each control code the
// library hands it.
std::mutex gVendorGuard;
// Shared by the whole process, because the callback is a plain function with no access to the
// fixture. Touch it only while holding gVendorGuard.
std::vector<ULONG> gVendorCodes;

// Returns success for each code, which is why the vendor rows of kAdmitted can keep the default
// status.
NTSTATUS RecordVendorCode(PSMARTCARD_EXTENSION ext) {
    std::lock_guard<std::mutex> hold(gVendorGuard);
    gVendorCodes.push_back(ext->MajorIoControlCode);
    return STATUS_SUCCESS;
}

// Returns a copy made under the lock, so a test can compare it without holding the guard.
std::vector<ULONG> VendorCodes() {
    std::lock_guard<std::mutex> hold(gVendorGuard);
    return gVendorCodes;
}

class GateTest : public CardTest {
 protected:
    void SetUp() override {
        CardTest::SetUp();
        {
            // Codes recorded by an earlier test would break the exact comparisons below. The inner
            // scope releases the guard before the reader is started.
            std::lock_guard<std::mutex> hold(gVendorGuard);
            gVendorCodes.clear();
        }
        sc()->ReaderFunction[RDF_IOCTL_VENDOR] = RecordVendorCode;
        StartEmpty();
    }

    // Nothing counted and nothing locked: what every request leaves once the gate returned.
    void ExpectIdle() {
        // The idle count is 1, not 0; a single request in flight makes it 2.
        EXPECT_EQ(devExt()->IoCount, 1);
        EXPECT_TRUE(RemoveLockHolds(sc()).empty());
    }
};

Bytes Concat(Bytes first, const Bytes& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// The protocol and the header's own length, 8, with no APDU behind them. It must stay above
// kAdmitted: objects in one source file are initialized in order, and the Transmit row copies it.
const Bytes kTransmitHeader = Concat(Ulong(SCARD_PROTOCOL_T1), Ulong(8));

// A row names only what differs from these defaults. The status is expected from the dispatch and
// again at completion, except for STATUS_PENDING, where the test cancels the request.
struct AdmittedCase {
    const char* name;
    ULONG code;
    Bytes input = {};
    ULONG outputLength = 4;
    NTSTATUS status = STATUS_SUCCESS;  // with no card in the reader
    bool vendor = false;               // served by RDF_IOCTL_VENDOR
};

// With the reader empty, IsAbsent is already true and succeeds at once, while IsPresent has to
// wait and is the one pending row.
const AdmittedCase kAdmitted[] = {
    {.name = "Power",
     .code = IOCTL_SMARTCARD_POWER,
     .input = Ulong(SCARD_COLD_RESET),
     .status = STATUS_NO_MEDIA},
    {.name = "GetAttribute",
     .code = IOCTL_SMARTCARD_GET_ATTRIBUTE,
     .input = Ulong(SCARD_ATTR_VENDOR_NAME),
     .outputLength = 32},
    {.name = "SetAttribute",
     .code = IOCTL_SMARTCARD_SET_ATTRIBUTE,
     .input = Concat(Ulong(SCARD_ATTR_DEVICE_IN_USE), Ulong(1))},
    {.name = "Transmit",
     .code = IOCTL_SMARTCARD_TRANSMIT,
     .input = kTransmitHeader,
     .outputLength = 32,
     .status = STATUS_NO_MEDIA},
    {.name = "IsPresent", .code = IOCTL_SMARTCARD_IS_PRESENT, .status = STATUS_PENDING},
    {.name = "IsAbsent", .code = IOCTL_SMARTCARD_IS_ABSENT},
    {.name = "SetProtocol",
     .code = IOCTL_SMARTCARD_SET_PROTOCOL,
     .input = Ulong(SCARD_PROTOCOL_T1),
     .status = STATUS_NO_MEDIA},
    {.name = "GetState", .code = IOCTL_SMARTCARD_GET_STATE},
    {.name = "VendorGetVersion", .code = 0x312004, .vendor = true},
    {.name = "VendorRead", .code = 0x31207C, .vendor = true},
    {.name = "VendorWrite", .code = 0x3120BC, .vendor = true},
    {.name = "VendorSignal", .code = 0x3120FC, .vendor = true},
    {.name = "GetFeatureRequest", .code = 0x313520, .vendor = true},
    {.name = "VerifyPinStart", .code = 0x3136B0, .vendor = true},
    {.name = "VerifyPinFinish", .code = 0x3136B4, .vendor = true},
    {.name = "GetKeyPressed", .code = 0x3136C0, .vendor = true},
    {.name = "VerifyPinDirect", .code = 0x3136C4, .vendor = true},
    {.name = "Abort", .code = 0x3136CC, .vendor = true},
    {.name = "PinProperties", .code = 0x3136D0, .vendor = true},
};
// Eight library requests and eleven vendor codes. A row added or dropped has to be matched by a
// deliberate change here.
static_assert(std::size(kAdmitted) == 19);

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type; without it a failure would print the raw bytes of the row.
void PrintTo(const AdmittedCase& c, std::ostream* os) {
    *os << c.name;
}

class Admitted : public GateTest, public ::testing::WithParamInterface<AdmittedCase> {};

TEST_P(Admitted, ReachesTheLibraryCountedAndLocked) {
    const AdmittedCase& c = GetParam();
    // Submit gives access to the dispatch status before completion, and leaves a pending request
    // that can still be cancelled.
    std::unique_ptr<sim::PendingIo> io = file().Submit(c.code, c.input, c.outputLength);
    EXPECT_EQ(io->DispatchStatus(), c.status);
    // A request the library keeps is neither counted nor locked once the gate has returned.
    ExpectIdle();
    if (c.status == STATUS_PENDING) {
        EXPECT_FALSE(io->Done());
        EXPECT_TRUE(io->Cancel());
        EXPECT_EQ(io->Wait()->status, STATUS_CANCELLED);
    } else {
        EXPECT_EQ(io->Wait()->status, c.status);
    }
    // Comparing the whole list shows that a vendor code arrives exactly once and unchanged, and
    // that the other requests never end up in the vendor callback.
    EXPECT_EQ(VendorCodes(), c.vendor ? std::vector<ULONG>{c.code} : std::vector<ULONG>{});
}

INSTANTIATE_TEST_SUITE_P(Table, Admitted, ::testing::ValuesIn(kAdmitted),
                         [](const auto& info) { return std::string(info.param.name); });

// The driver's one table of codes, which the gate admits from and VendorIoctl dispatches by,
// holds exactly the documented codes above, each served where the list says.
TEST(ControlCodeTable, HoldsTheDocumentedCodesWithTheirServices) {
    EXPECT_EQ(CONTROL_CODE_COUNT, std::size(kAdmitted));
    for (const AdmittedCase& c : kAdmitted) {
        const CONTROL_CODE* entry = FindControlCode(c.code);
        ASSERT_NE(entry, nullptr) << c.name;
        EXPECT_EQ(entry->Service != SERVICE_LIBRARY, c.vendor) << c.name;
    }
}

struct RefusedCase {
    const char* name;
    ULONG code;
};
// The last two rows are near misses. Function 2050 gives 0x312008, right after the admitted
// 0x312004, so a range check would let it through. The other has the function number of GET_STATE,
// 14, under a different device type.
const RefusedCase kRefused[] = {
    {.name = "GetLastError", .code = IOCTL_SMARTCARD_GET_LAST_ERROR},
    {.name = "Eject", .code = IOCTL_SMARTCARD_EJECT},
    {.name = "Swallow", .code = IOCTL_SMARTCARD_SWALLOW},
    {.name = "Confiscate", .code = IOCTL_SMARTCARD_CONFISCATE},
    {.name = "VendorFunctionNotListed", .code = SCARD_CTL_CODE(2050)},
    {.name = "OtherDeviceType",
     .code = CTL_CODE(FILE_DEVICE_UNKNOWN, 14, METHOD_BUFFERED, FILE_ANY_ACCESS)},
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class NotAdmitted : public GateTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(NotAdmitted, IsAnInvalidParameterAndNeverReachesTheLibrary) {
    const sim::IoResult r = file().Control(GetParam().code, Ulong(0), 4);
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r.information, 0u);
    EXPECT_TRUE(VendorCodes().empty());
    ExpectIdle();
}

INSTANTIATE_TEST_SUITE_P(Table, NotAdmitted, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GateTest, EveryRequestIsRefusedUnlessStarted) {
    for (ULONG state : {PNP_STATE_NOT_STARTED, PNP_STATE_REMOVED, PNP_STATE_SURPRISE_REMOVED}) {
        SCOPED_TRACE(state);
        SetPnpState(devExt(), state);
        for (ULONG code :
             {ULONG{IOCTL_SMARTCARD_GET_STATE}, ULONG{IOCTL_SMARTCARD_TRANSMIT}, ULONG{0x312004}}) {
            const sim::IoResult r = file().Control(code, kTransmitHeader, 4);
            EXPECT_EQ(r.status, STATUS_DEVICE_REMOVED);
            EXPECT_EQ(r.information, 0u);
        }
        ExpectIdle();
    }
    EXPECT_TRUE(VendorCodes().empty());
    SetPnpState(devExt(), PNP_STATE_STARTED);
}

// While the library works on a request, the request is counted and holds the lock with the
// device-control tag; both end with it.
TEST_F(GateTest, RequestInFlightIsCountedAndHoldsTheLock) {
    // The card has a valid ATR, so the reset and the protocol selection succeed and only the
    // transmit goes unanswered.
    Insert(std::make_shared<sim::MuteCard>(sim::EchoCard::DefaultAtr()));
    ResetAndSelect(SCARD_PROTOCOL_T1);
    // Runs on its own thread, because the test has to look at the count and the lock while the
    // library is still busy.
    auto transmit = file().SubmitOnThread(IOCTL_SMARTCARD_TRANSMIT,
                                          Concat(kTransmitHeader, {0, 0xB0, 0, 0, 1}), 32);
    emu::SleepMs(100);  // the mute card keeps the reader waiting for 1.5 s
    ASSERT_FALSE(transmit->Done());
    EXPECT_EQ(devExt()->IoCount, 2);
    EXPECT_EQ(RemoveLockHolds(sc()), std::vector<ULONG>{REMOVE_LOCK_TAG_IOCTL});
    EXPECT_EQ(transmit->Wait()->status, STATUS_IO_TIMEOUT);
    ExpectIdle();
}

TEST_F(GateTest, PendingTrackingRequestIsLeftUncounted) {
    // Comes before the insertion, otherwise the request would have nothing to wait for.
    auto tracking = file().Submit(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    EXPECT_EQ(tracking->DispatchStatus(), STATUS_PENDING);
    ExpectIdle();
    reader().InsertCard(std::make_shared<sim::IsoCard>());
    const std::optional<sim::IoResult> r = tracking->Wait(1000);
    // An empty result means the wait ran out, so this has to hold before r is dereferenced.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, STATUS_SUCCESS);
    EXPECT_EQ(CardState(), ULONG{SCARD_PRESENT});
    ExpectIdle();
}

// Removal has begun: it waits for the holders of the remove lock and then frees the library's
// data. A card-state query that arrives meanwhile is answered by the gate without entering
// the library, at once, like every other request.
TEST_F(GateTest, StateQueryDuringRemovalNeverEntersTheLibrary) {
    Insert(std::make_shared<sim::MuteCard>(sim::EchoCard::DefaultAtr()));
    ResetAndSelect(SCARD_PROTOCOL_T1);
    // This transmit is the lock holder that keeps the removal below waiting.
    auto transmit = file().SubmitOnThread(IOCTL_SMARTCARD_TRANSMIT,
                                          Concat(kTransmitHeader, {0, 0xB0, 0, 0, 1}), 32);
    emu::SleepMs(100);
    ASSERT_FALSE(transmit->Done());

    // Written by the removal thread and read by the test, hence atomic.
    std::atomic<bool> removed{false};
    emu::Thread removal("removal", [&] {
        // The call after this one gives up the caller's own hold and then waits for the others, so
        // a hold must be taken first. A failed assertion leaves only the lambda; removed then
        // stays false and the check after Join reports it.
        ASSERT_EQ(SmartcardAcquireRemoveLockWithTag(sc(), REMOVE_LOCK_TAG_PNP), STATUS_SUCCESS);
        SmartcardReleaseRemoveLockAndWait(sc());
        removed = true;
    });
    // Gives the removal thread time to reach its wait; only from then on is the lock refused to
    // new requests.
    emu::SleepMs(10);
    ASSERT_FALSE(removed.load()) << "removal waits for the transmit";

    const emu::Ticks asked = emu::Now();
    const sim::IoResult state = file().Control(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    // PnpState is not changed in this test, so the refusal comes from the remove lock and not from
    // the started check.
    EXPECT_EQ(state.status, STATUS_DEVICE_REMOVED);
    EXPECT_EQ(state.information, 0u);
    EXPECT_EQ(file().Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_POWER_DOWN), 0).status,
              STATUS_DEVICE_REMOVED);
    // Time here is the emulator's clock, so exact equality is a fair demand: a wait in either
    // request would have moved it.
    EXPECT_EQ(emu::Now(), asked) << "neither request waited for the removal";
    EXPECT_FALSE(removed.load());

    // The transmit must end first: its release of the lock is what lets the removal finish, and
    // Join would otherwise block.
    EXPECT_EQ(transmit->Wait()->status, STATUS_IO_TIMEOUT);
    removal.Join();
    EXPECT_TRUE(removed.load());
    // Back at the idle value, so the two refused requests left nothing counted either.
    EXPECT_EQ(devExt()->IoCount, 1);
}

}  // namespace
}  // namespace cardtest

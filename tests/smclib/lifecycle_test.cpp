// The library's life cycle for a device (SmartcardInitialize, SmartcardExit), its remove lock,
// and the raw request and reply copies.
#include "smclib_fixture.hpp"

namespace {

constexpr ULONG kTagIoctl = 0x74636F49;  // "Ioct"
constexpr ULONG kTagPower = 0x00506F77;  // "woP"
constexpr ULONG kTagPnp = 0x00506E50;    // "PnP"

}  // namespace

TEST_F(SmclibTest, InitializeChecksVersionAndBufferSizes) {
    struct Case {
        const char* name;
        ULONG version;
        ULONG requestSize;
        ULONG replySize;
        NTSTATUS status;
        ULONG createdRequest;
        ULONG createdReply;
    };
    const Case cases[] = {
        {"the driver's sizes", SMCLIB_VERSION, 288, 288, STATUS_SUCCESS, 288, 288},
        {"sizes below the minimum are raised", SMCLIB_VERSION, 0, 100, STATUS_SUCCESS,
         MIN_BUFFER_SIZE, MIN_BUFFER_SIZE},
        {"larger buffers", SMCLIB_VERSION_REQUIRED, 1024, 600, STATUS_SUCCESS, 1024, 600},
        {"version too old", SMCLIB_VERSION_REQUIRED - 1, 288, 288, STATUS_UNSUCCESSFUL, 0, 0},
        {"version newer than the library", SMCLIB_VERSION + 1, 288, 288, STATUS_UNSUCCESSFUL, 0, 0},
        {"absurd request buffer", SMCLIB_VERSION, 0xFFFFFFFF, 288, STATUS_INVALID_PARAMETER, 0, 0},
    };
    const uint64_t poolBefore = emu::Pool().outstanding;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FillExtension();
        Ext()->Version = c.version;
        Ext()->SmartcardRequest.BufferSize = c.requestSize;
        Ext()->SmartcardReply.BufferSize = c.replySize;
        EXPECT_EQ(SmartcardInitialize(Ext()), c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(Ext()->OsData, nullptr);
            EXPECT_EQ(Ext()->SmartcardRequest.Buffer, nullptr);
            EXPECT_EQ(Ext()->SmartcardReply.Buffer, nullptr);
            EXPECT_EQ(emu::Pool().outstanding, poolBefore);
            continue;
        }
        ASSERT_NE(Ext()->OsData, nullptr);
        ASSERT_NE(Ext()->SmartcardRequest.Buffer, nullptr);
        ASSERT_NE(Ext()->SmartcardReply.Buffer, nullptr);
        EXPECT_EQ(Ext()->SmartcardRequest.BufferSize, c.createdRequest);
        EXPECT_EQ(Ext()->SmartcardReply.BufferSize, c.createdReply);
        EXPECT_EQ(Ext()->OsData->NotificationIrp, nullptr);
        // The whole buffers are usable.
        std::memset(Ext()->SmartcardRequest.Buffer, 0x5A, c.createdRequest);
        std::memset(Ext()->SmartcardReply.Buffer, 0x5A, c.createdReply);
        EXPECT_EQ(SmartcardInitialize(Ext()), STATUS_INVALID_DEVICE_STATE);

        SmartcardExit(Ext());
        EXPECT_EQ(Ext()->OsData, nullptr);
        EXPECT_EQ(Ext()->SmartcardRequest.Buffer, nullptr);
        EXPECT_EQ(Ext()->SmartcardReply.Buffer, nullptr);
        EXPECT_EQ(emu::Pool().outstanding, poolBefore);
        SmartcardExit(Ext());  // a second exit has nothing left to do
    }
}

// Each of the three allocations may fail; the call then fails and leaves nothing behind.
TEST_F(SmclibTest, InitializeFailsCleanlyWhenPoolRunsOut) {
    const uint64_t poolBefore = emu::Pool().outstanding;
    for (uint64_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        FillExtension();
        emu::faults::FailNth(emu::FaultSite::Pool, n, emu::smclib::kPoolTag);
        EXPECT_EQ(SmartcardInitialize(Ext()), STATUS_INSUFFICIENT_RESOURCES);
        emu::faults::Reset();
        EXPECT_EQ(Ext()->OsData, nullptr);
        EXPECT_EQ(Ext()->SmartcardRequest.Buffer, nullptr);
        EXPECT_EQ(Ext()->SmartcardReply.Buffer, nullptr);
        EXPECT_EQ(emu::Pool().outstanding, poolBefore);
    }
    FillExtension();
    EXPECT_EQ(SmartcardInitialize(Ext()), STATUS_SUCCESS);
}

// After SmartcardExit the device's requests are refused, not served from freed records.
TEST_F(SmclibTest, RequestsAfterExitAreRefused) {
    Initialize();
    SmartcardExit(Ext());
    Reply reply = Control(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    EXPECT_EQ(reply.status, STATUS_DEVICE_REMOVED);
    EXPECT_TRUE(reply.data.empty());
    EXPECT_EQ(SmartcardAcquireRemoveLockWithTag(Ext(), kTagIoctl), STATUS_DELETE_PENDING);
}

// Balanced acquisitions and releases, then removal: release-and-wait gives up the caller's
// hold and returns at once when nobody else holds the lock; later acquisitions fail.
TEST_F(SmclibTest, RemoveLockBalancedThenRemoved) {
    Initialize();
    ASSERT_EQ(SmartcardAcquireRemoveLockWithTag(Ext(), kTagIoctl), STATUS_SUCCESS);
    ASSERT_EQ(SmartcardAcquireRemoveLockWithTag(Ext(), kTagPower), STATUS_SUCCESS);
    ASSERT_EQ(SmartcardAcquireRemoveLock(Ext()), STATUS_SUCCESS);
    EXPECT_EQ(emu::smclib::RemoveLockHolds(Ext()), (std::vector<ULONG>{kTagIoctl, kTagPower, 0}));
    SmartcardReleaseRemoveLockWithTag(Ext(), kTagIoctl);
    SmartcardReleaseRemoveLock(Ext());
    SmartcardReleaseRemoveLockWithTag(Ext(), kTagPower);
    EXPECT_TRUE(emu::smclib::RemoveLockHolds(Ext()).empty());

    ASSERT_EQ(SmartcardAcquireRemoveLockWithTag(Ext(), kTagPnp), STATUS_SUCCESS);
    const int64_t before = emu::NowMs();
    SmartcardReleaseRemoveLockAndWait(Ext());
    EXPECT_EQ(emu::NowMs(), before);
    EXPECT_TRUE(emu::smclib::RemoveLockHolds(Ext()).empty());
    EXPECT_EQ(SmartcardAcquireRemoveLockWithTag(Ext(), kTagIoctl), STATUS_DELETE_PENDING);
    EXPECT_EQ(SmartcardAcquireRemoveLock(Ext()), STATUS_DELETE_PENDING);
}

// Release-and-wait returns when the last other holder lets go, not before.
TEST_F(SmclibTest, ReleaseAndWaitWaitsForTheOtherHolders) {
    Initialize();
    ASSERT_EQ(SmartcardAcquireRemoveLockWithTag(Ext(), kTagPnp), STATUS_SUCCESS);
    KEVENT held;
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    int64_t releasedAt = -1;
    emu::Thread holder("holder", [&] {
        EXPECT_EQ(SmartcardAcquireRemoveLockWithTag(Ext(), kTagIoctl), STATUS_SUCCESS);
        EXPECT_EQ(SmartcardAcquireRemoveLockWithTag(Ext(), kTagPower), STATUS_SUCCESS);
        KeSetEvent(&held, IO_NO_INCREMENT, FALSE);
        emu::SleepMs(1500);
        SmartcardReleaseRemoveLockWithTag(Ext(), kTagPower);
        emu::SleepMs(500);
        releasedAt = emu::NowMs();
        SmartcardReleaseRemoveLockWithTag(Ext(), kTagIoctl);
    });
    ASSERT_EQ(KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    const int64_t start = emu::NowMs();
    SmartcardReleaseRemoveLockAndWait(Ext());
    const int64_t returnedAt = emu::NowMs();
    holder.Join();
    EXPECT_EQ(returnedAt - start, 2000);
    EXPECT_EQ(returnedAt, releasedAt);
    EXPECT_TRUE(emu::smclib::RemoveLockHolds(Ext()).empty());
}

// A holder that never lets go: release-and-wait gives up after its limit, in virtual time,
// and the verifier names the rule and the tag still held.
TEST_F(SmclibTest, ReleaseAndWaitWithAHolderThatNeverLetsGo) {
    Initialize();
    ASSERT_EQ(SmartcardAcquireRemoveLockWithTag(Ext(), kTagPnp), STATUS_SUCCESS);
    emu::Thread holder("holder", [&] {
        EXPECT_EQ(SmartcardAcquireRemoveLockWithTag(Ext(), kTagIoctl), STATUS_SUCCESS);
    });
    holder.Join();
    const int64_t start = emu::NowMs();
    SmartcardReleaseRemoveLockAndWait(Ext());
    EXPECT_EQ(emu::NowMs() - start, emu::smclib::kReleaseAndWaitLimitMs);
    auto breaches = TakeBreaches(emu::Rule::RemoveLockHeldAtWait);
    ASSERT_EQ(breaches.size(), 1u);
    EXPECT_NE(breaches[0].detail.find("'Ioct'"), std::string::npos) << breaches[0].detail;
    SmartcardReleaseRemoveLockWithTag(Ext(), kTagIoctl);  // late, but balanced
    EXPECT_TRUE(emu::verifier::Clean()) << emu::verifier::Describe();
}

// Releases that match no acquisition are breaches; the holds that exist are left alone.
TEST_F(SmclibTest, RemoveLockMisuseIsReported) {
    Initialize();
    struct Case {
        const char* name;
        std::vector<ULONG> acquire;
        ULONG release;
        emu::Rule rule;
        std::vector<ULONG> heldAfter;
    };
    const Case cases[] = {
        {"release with nothing held", {}, kTagIoctl, emu::Rule::RemoveLockReleasedNotAcquired, {}},
        {"release with another tag",
         {kTagPower},
         kTagIoctl,
         emu::Rule::RemoveLockTagMismatch,
         {kTagPower}},
        {"one release too many",
         {kTagIoctl},
         kTagIoctl,
         emu::Rule::RemoveLockReleasedNotAcquired,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (ULONG tag : c.acquire) ASSERT_EQ(SmartcardAcquireRemoveLockWithTag(Ext(), tag), 0);
        if (c.rule == emu::Rule::RemoveLockReleasedNotAcquired && !c.acquire.empty()) {
            SmartcardReleaseRemoveLockWithTag(Ext(), c.release);
        }
        SmartcardReleaseRemoveLockWithTag(Ext(), c.release);
        EXPECT_EQ(TakeBreaches(c.rule).size(), 1u);
        EXPECT_EQ(emu::smclib::RemoveLockHolds(Ext()), c.heldAfter);
        for (ULONG tag : c.heldAfter) SmartcardReleaseRemoveLockWithTag(Ext(), tag);
    }
    // Release-and-wait by a caller that holds nothing.
    SmartcardReleaseRemoveLockAndWait(Ext());
    EXPECT_EQ(TakeBreaches(emu::Rule::RemoveLockReleasedNotAcquired).size(), 1u);
}

// SmartcardRawRequest and SmartcardRawReply called as a transmit reader function calls them.
TEST_F(SmclibTest, RawRequestAndReplyCopies) {
    Initialize();
    PSMARTCARD_EXTENSION ext = Ext();
    Bytes caller(300, 0);
    ULONG information = 0xFFFFFFFF;
    struct RequestCase {
        ULONG length;
        NTSTATUS status;
    };
    for (const RequestCase& c :
         {RequestCase{12, STATUS_SUCCESS}, RequestCase{MIN_BUFFER_SIZE, STATUS_SUCCESS},
          RequestCase{MIN_BUFFER_SIZE + 1, STATUS_BUFFER_OVERFLOW},
          RequestCase{7, STATUS_BUFFER_TOO_SMALL}}) {
        SCOPED_TRACE(c.length);
        for (ULONG i = 0; i < caller.size(); ++i) caller[i] = static_cast<UCHAR>(i);
        ext->IoRequest.RequestBuffer = caller.data();
        ext->IoRequest.RequestBufferLength = c.length;
        ext->SmartcardRequest.BufferLength = 3;
        EXPECT_EQ(SmartcardRawRequest(ext), c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(ext->SmartcardRequest.BufferLength, c.length);
            EXPECT_EQ(Bytes(ext->SmartcardRequest.Buffer, ext->SmartcardRequest.Buffer + c.length),
                      Bytes(caller.begin(), caller.begin() + c.length));
        }
    }

    struct ReplyCase {
        ULONG replyLength;
        ULONG callerRoom;
        NTSTATUS status;
    };
    for (const ReplyCase& c : {ReplyCase{10, 10, STATUS_SUCCESS}, ReplyCase{0, 0, STATUS_SUCCESS},
                               ReplyCase{11, 10, STATUS_BUFFER_TOO_SMALL},
                               ReplyCase{MIN_BUFFER_SIZE + 1, 300, STATUS_INVALID_BUFFER_SIZE}}) {
        SCOPED_TRACE(c.replyLength);
        std::fill(caller.begin(), caller.end(), 0xEE);
        for (ULONG i = 0; i < MIN_BUFFER_SIZE; ++i) ext->SmartcardReply.Buffer[i] = UCHAR(i ^ 0x5A);
        ext->SmartcardReply.BufferLength = c.replyLength;
        ext->IoRequest.ReplyBuffer = caller.data();
        ext->IoRequest.ReplyBufferLength = c.callerRoom;
        ext->IoRequest.Information = &information;
        information = 0xFFFFFFFF;
        EXPECT_EQ(SmartcardRawReply(ext), c.status);
        const ULONG copied = c.status == STATUS_SUCCESS ? c.replyLength : 0;
        EXPECT_EQ(information, copied);
        EXPECT_EQ(Bytes(caller.begin(), caller.begin() + copied),
                  Bytes(ext->SmartcardReply.Buffer, ext->SmartcardReply.Buffer + copied));
        EXPECT_EQ(caller[copied], 0xEE);  // nothing written past the reply
    }
    ext->IoRequest = {};
}

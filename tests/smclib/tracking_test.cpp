// Card tracking: IOCTL_SMARTCARD_IS_PRESENT and IS_ABSENT, which the library completes at
// once or keeps in OsData->NotificationIrp until the driver, a cancel or a cleanup ends them.
#include <chrono>

#include "smclib_fixture.hpp"

namespace {

class TrackingTest : public SmclibTest {
 protected:
    void SetUp() override {
        SmclibTest::SetUp();
        Initialize();
        Reader().behaviour[RDF_CARD_TRACKING] = KeepTrackingRequest;
    }

    int TrackingCalls() {
        int calls = 0;
        for (const ReaderCall& call : Reader().calls) calls += call.slot == RDF_CARD_TRACKING;
        return calls;
    }
};

// Lets the thread start a little later each round, so that over the rounds its action falls
// before, inside and after every step of the request's way through the library (a few
// microseconds). The delay is spun for a wall time, not counted in yields: on a loaded host
// each yield can give the core away for a whole time slice, and the test took minutes.
void Stagger(int round) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds((round % 25) * 400);
    while (std::chrono::steady_clock::now() < until) {
    }
}

}  // namespace

// A request whose condition already holds completes at once and calls no reader function;
// any other waits, in the slot, for the card to come or go.
TEST_F(TrackingTest, CompletesAtOnceOnlyWhenTheStateAlreadyMatches) {
    struct Case {
        ULONG code;
        ULONG state;
        bool immediate;
    };
    const Case cases[] = {
        {IOCTL_SMARTCARD_IS_PRESENT, SCARD_PRESENT, true},
        {IOCTL_SMARTCARD_IS_PRESENT, SCARD_SWALLOWED, true},
        {IOCTL_SMARTCARD_IS_PRESENT, SCARD_SPECIFIC, true},
        {IOCTL_SMARTCARD_IS_PRESENT, SCARD_ABSENT, false},
        {IOCTL_SMARTCARD_IS_PRESENT, SCARD_UNKNOWN, false},
        {IOCTL_SMARTCARD_IS_ABSENT, SCARD_ABSENT, true},
        {IOCTL_SMARTCARD_IS_ABSENT, SCARD_PRESENT, false},
        {IOCTL_SMARTCARD_IS_ABSENT, SCARD_NEGOTIABLE, false},
        {IOCTL_SMARTCARD_IS_ABSENT, SCARD_UNKNOWN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.code == IOCTL_SMARTCARD_IS_PRESENT ? "present" : "absent")
                     << " in state " << c.state);
        Reader().calls.clear();
        SetState(c.state);
        auto request = Start(c.code);
        if (c.immediate) {
            EXPECT_EQ(request->returned, STATUS_SUCCESS);
            ASSERT_TRUE(request->Completed());
            EXPECT_EQ(request->Status(), STATUS_SUCCESS);
            EXPECT_EQ(TrackingCalls(), 0);
            EXPECT_EQ(Ext()->OsData->NotificationIrp, nullptr);
            continue;
        }
        EXPECT_EQ(request->returned, STATUS_PENDING);
        EXPECT_FALSE(request->Completed());
        EXPECT_EQ(TrackingCalls(), 1);
        EXPECT_EQ(Ext()->OsData->NotificationIrp, request->irp);
        EXPECT_EQ(Reader().calls[0].major, c.code);

        CardEvent(c.code == IOCTL_SMARTCARD_IS_PRESENT ? SCARD_PRESENT : SCARD_ABSENT);
        ASSERT_TRUE(request->Completed());
        EXPECT_EQ(request->Status(), STATUS_SUCCESS);
        EXPECT_EQ(Ext()->OsData->NotificationIrp, nullptr);
    }
}

// One tracking request at a time: a second one, of either kind, is refused while the first
// waits, and the first is not disturbed.
TEST_F(TrackingTest, SecondRequestWhileOneWaitsIsBusy) {
    SetState(SCARD_ABSENT);
    auto first = Start(IOCTL_SMARTCARD_IS_PRESENT);
    ASSERT_EQ(first->returned, STATUS_PENDING);
    SetState(SCARD_PRESENT);  // as after an insertion whose event has not been handled yet
    auto second = Start(IOCTL_SMARTCARD_IS_ABSENT);
    EXPECT_EQ(second->returned, STATUS_DEVICE_BUSY);
    ASSERT_TRUE(second->Completed());
    EXPECT_EQ(second->Status(), STATUS_DEVICE_BUSY);
    SetState(SCARD_ABSENT);
    auto third = Start(IOCTL_SMARTCARD_IS_PRESENT);
    EXPECT_EQ(third->Status(), STATUS_DEVICE_BUSY);

    EXPECT_EQ(TrackingCalls(), 1);
    EXPECT_FALSE(first->Completed());
    EXPECT_EQ(Ext()->OsData->NotificationIrp, first->irp);
    CardEvent(SCARD_PRESENT);
    ASSERT_TRUE(first->Completed());
    EXPECT_EQ(first->Status(), STATUS_SUCCESS);
}

// The application cancels the waiting request, or closes its handle: the request ends once,
// the slot is empty, and the next tracking request is accepted.
TEST_F(TrackingTest, CancelAndCloseEndTheWaitingRequest) {
    SetState(SCARD_ABSENT);
    auto cancelled = Start(IOCTL_SMARTCARD_IS_PRESENT);
    ASSERT_EQ(cancelled->returned, STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(cancelled->irp));
    ASSERT_TRUE(cancelled->Completed());
    EXPECT_EQ(cancelled->Status(), STATUS_CANCELLED);
    EXPECT_EQ(Ext()->OsData->NotificationIrp, nullptr);

    auto closed = Start(IOCTL_SMARTCARD_IS_PRESENT);
    ASSERT_EQ(closed->returned, STATUS_PENDING);
    Cleanup();
    ASSERT_TRUE(closed->Completed());
    EXPECT_EQ(closed->Status(), STATUS_CANCELLED);
    EXPECT_EQ(Ext()->OsData->NotificationIrp, nullptr);

    auto next = Start(IOCTL_SMARTCARD_IS_PRESENT);
    EXPECT_EQ(next->returned, STATUS_PENDING);
    CardEvent(SCARD_PRESENT);
    EXPECT_EQ(next->Status(), STATUS_SUCCESS);
    EXPECT_EQ(TrackingCalls(), 3);
}

// A request cancelled after the library stored it but before the tracking function made it
// cancellable is the tracking function's to end: the library does not look at the request's
// Cancel flag after the call. Kept by a tracking function that does not look either, it waits
// for its next card event, which ends it as cancelled.
TEST_F(TrackingTest, CancelBeforeTheCancelRoutineIsSetIsLeftToTheTrackingFunction) {
    Reader().behaviour[RDF_CARD_TRACKING] = [](PSMARTCARD_EXTENSION ext) {
        EXPECT_FALSE(IoCancelIrp(ext->OsData->NotificationIrp));  // no cancel routine yet
        return KeepTrackingRequest(ext);
    };
    SetState(SCARD_ABSENT);
    auto request = Start(IOCTL_SMARTCARD_IS_PRESENT);
    EXPECT_EQ(request->returned, STATUS_PENDING);
    EXPECT_FALSE(request->Completed());
    EXPECT_EQ(Ext()->OsData->NotificationIrp, request->irp);
    CardEvent(SCARD_PRESENT);
    ASSERT_TRUE(request->Completed());
    EXPECT_EQ(request->Status(), STATUS_CANCELLED);
    EXPECT_EQ(Ext()->OsData->NotificationIrp, nullptr);
}

// The request may end while the tracking function still runs (a card event in between), or
// the tracking function may refuse to track: either way it ends exactly once.
TEST_F(TrackingTest, RequestEndsOnceWhateverTheTrackingFunctionDoes) {
    struct Case {
        const char* name;
        std::function<NTSTATUS(SmclibTest&, PSMARTCARD_EXTENSION)> tracking;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"card arrives during the call",
         [](SmclibTest& test, PSMARTCARD_EXTENSION ext) {
             (void)KeepTrackingRequest(ext);
             test.CardEvent(SCARD_PRESENT);
             return STATUS_PENDING;
         },
         STATUS_SUCCESS},
        {"tracking refused",
         [](SmclibTest&, PSMARTCARD_EXTENSION) { return STATUS_INVALID_DEVICE_STATE; },
         STATUS_INVALID_DEVICE_STATE},
        {"tracking refused after the cancel routine was set",
         [](SmclibTest&, PSMARTCARD_EXTENSION ext) {
             (void)KeepTrackingRequest(ext);
             return STATUS_INSUFFICIENT_RESOURCES;
         },
         STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetState(SCARD_ABSENT);
        Reader().behaviour[RDF_CARD_TRACKING] = [this, &c](PSMARTCARD_EXTENSION ext) {
            return c.tracking(*this, ext);
        };
        auto request = Start(IOCTL_SMARTCARD_IS_PRESENT);
        EXPECT_EQ(request->returned, STATUS_PENDING);
        ASSERT_TRUE(request->Completed());
        EXPECT_EQ(request->Status(), c.expected);
        EXPECT_EQ(Ext()->OsData->NotificationIrp, nullptr);
    }
}

// A request, its cancel and a card insertion on three threads at once, over and over: the
// request ends exactly once each time (the verifier fails a second completion), with the
// insertion's or the cancel's outcome, and the slot is empty afterwards.
TEST_F(TrackingTest, RequestCancelAndCardEventRace) {
    for (int round = 0; round < 200; ++round) {
        SetState(SCARD_ABSENT);
        auto request = Allocate(IOCTL_SMARTCARD_IS_PRESENT);
        RunConcurrently(3, [&](int role) {
            switch ((role + round) % 3) {
                case 0:
                    (void)Dispatch(*request);
                    break;
                case 1:
                    // Every other round has no cancel, so that only the insertion can end the
                    // request and a lost insertion shows.
                    Stagger(round);
                    if (round % 2 == 0) (void)IoCancelIrp(request->irp);
                    break;
                default:
                    Stagger(round / 3);
                    CardEvent(SCARD_PRESENT);
                    break;
            }
        });
        // Whatever the order, the request has ended: the state check and the storing of the
        // request are one step under the card-state lock, so an insertion cannot slip between
        // them and leave the request waiting for an event that already happened.
        ASSERT_TRUE(request->Completed()) << "round " << round;
        const NTSTATUS status = request->Status();
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED)
            << "round " << round << " status 0x" << std::hex << status;
        EXPECT_TRUE(request->returned == STATUS_PENDING || request->returned == STATUS_SUCCESS);
        EXPECT_EQ(Ext()->OsData->NotificationIrp, nullptr);
        Free(*request);
    }
}

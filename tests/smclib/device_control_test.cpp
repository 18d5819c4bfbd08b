// The device-control contract of the smart-card library, as a reader driver and an
// application see it.
#include <string>

#include "smclib_fixture.hpp"

namespace {

constexpr LONG kNone = -1;

// The control codes a reader driver of this project admits (its device-control gate), with
// the reader function each reaches.
struct AdmittedCode {
    const char* name;
    ULONG code;
    LONG slot;  // kNone: the library serves it alone
};
// The loop over this table picks its inputs by control code, and its default branch suits only
// codes that reach a reader function. A new row marked kNone therefore needs its own case there,
// since the default expected reply is computed from the slot number.
const AdmittedCode kAdmitted[] = {
    {"POWER", IOCTL_SMARTCARD_POWER, RDF_CARD_POWER},
    {"GET_ATTRIBUTE", IOCTL_SMARTCARD_GET_ATTRIBUTE, kNone},
    {"SET_ATTRIBUTE", IOCTL_SMARTCARD_SET_ATTRIBUTE, kNone},
    {"TRANSMIT", IOCTL_SMARTCARD_TRANSMIT, RDF_TRANSMIT},
    {"IS_PRESENT", IOCTL_SMARTCARD_IS_PRESENT, kNone},
    {"IS_ABSENT", IOCTL_SMARTCARD_IS_ABSENT, kNone},
    {"SET_PROTOCOL", IOCTL_SMARTCARD_SET_PROTOCOL, RDF_SET_PROTOCOL},
    {"GET_STATE", IOCTL_SMARTCARD_GET_STATE, kNone},
    {"VENDOR_GET_VERSION", SCARD_CTL_CODE(2049), RDF_IOCTL_VENDOR},
    {"VENDOR_READ", SCARD_CTL_CODE(2079), RDF_IOCTL_VENDOR},
    {"VENDOR_WRITE", SCARD_CTL_CODE(2095), RDF_IOCTL_VENDOR},
    {"VENDOR_SIGNAL", SCARD_CTL_CODE(2111), RDF_IOCTL_VENDOR},
    {"GET_FEATURE_REQUEST", IOCTL_SMARTCARD_GET_FEATURE_REQUEST, RDF_IOCTL_VENDOR},
    {"VERIFY_PIN_START", SCARD_CTL_CODE(3500), RDF_IOCTL_VENDOR},
    {"VERIFY_PIN_FINISH", SCARD_CTL_CODE(3501), RDF_IOCTL_VENDOR},
    {"GET_KEY_PRESSED", SCARD_CTL_CODE(3504), RDF_IOCTL_VENDOR},
    {"VERIFY_PIN_DIRECT", SCARD_CTL_CODE(3505), RDF_IOCTL_VENDOR},
    {"ABORT", SCARD_CTL_CODE(3507), RDF_IOCTL_VENDOR},
    {"IFD_PIN_PROPERTIES", SCARD_CTL_CODE(3508), RDF_IOCTL_VENDOR},
};

// Puts an SCARD_IO_REQUEST in front of the APDU, with cbPciLength set to the header's own 8 bytes.
// A 4-byte APDU thus gives a 12-byte request whose payload starts at offset 8. The bad-request
// cases overwrite byte 4, the low byte of cbPciLength, to spoil the result.
Bytes TransmitRequest(ULONG protocol, const Bytes& apdu) {
    Bytes request(sizeof(SCARD_IO_REQUEST));
    SCARD_IO_REQUEST header{protocol, sizeof(SCARD_IO_REQUEST)};
    std::memcpy(request.data(), &header, sizeof(header));
    request.insert(request.end(), apdu.begin(), apdu.end());
    return request;
}

// Takes the first operand by value, so the caller's bytes stay unchanged while the copy grows.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Every admitted code, in a state where it is valid: the reader function it needs runs once
// with the control codes and buffers of the request, and the application gets the reader
// function's status and reply.
TEST_F(SmclibTest, EveryAdmittedCodeReachesItsReaderFunction) {
    Initialize();
    for (const AdmittedCode& admitted : kAdmitted) {
        SCOPED_TRACE(admitted.name);
        Reader().calls.clear();
        // Set again for every code because the IS_ABSENT case below changes the state to
        // SCARD_ABSENT, and the later GET_STATE row expects SCARD_SPECIFIC. TRANSMIT also needs
        // this state together with a selected protocol equal to the one in its header.
        SetState(SCARD_SPECIFIC);
        Ext()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;

        Bytes input;
        ULONG expectedMinor = 0;
        // Sixteen bytes are enough for every reply expected here, the longest being the 6-byte
        // vendor name, and also exceed the 8-byte header that TRANSMIT insists on having room for.
        ULONG output = 16;
        // The recorded reader functions are expected to answer with four bytes of 0xA0 plus their
        // slot, so a request sent to the wrong slot shows up in the reply as well as in the call
        // record. For kNone the value is meaningless, and each such code replaces it below.
        Bytes expectedReply = Bytes(4, static_cast<UCHAR>(0xA0 + admitted.slot));
        switch (admitted.code) {
            case IOCTL_SMARTCARD_POWER:
                input = Ulong(SCARD_WARM_RESET);
                // For a power request the minor code is the action itself, taken from the first
                // four input bytes.
                expectedMinor = SCARD_WARM_RESET;
                break;
            case IOCTL_SMARTCARD_SET_PROTOCOL:
                input = Ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
                // The minor code is the requested mask as the caller sent it, both bits included,
                // and not reduced to the protocol already selected.
                expectedMinor = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
                break;
            case IOCTL_SMARTCARD_TRANSMIT:
                input = TransmitRequest(SCARD_PROTOCOL_T1, {0x00, 0xA4, 0x04, 0x00});
                break;
            case IOCTL_SMARTCARD_GET_ATTRIBUTE:
                input = Ulong(SCARD_ATTR_VENDOR_NAME);
                expectedReply = Bytes{'K', 'a', 'l', 'v', 'o', 0};
                break;
            case IOCTL_SMARTCARD_SET_ATTRIBUTE:
                // The input is a 4-byte attribute id followed directly by the value, here a single
                // byte, so five bytes in all.
                input = Concat(Ulong(SCARD_ATTR_SUPRESS_T1_IFS_REQUEST), {1});
                expectedReply = {};
                break;
            // The state set above already counts as a card being present, so the request completes
            // at once instead of waiting for an insertion.
            case IOCTL_SMARTCARD_IS_PRESENT:
                expectedReply = {};
                break;
            case IOCTL_SMARTCARD_IS_ABSENT:
                // With a card present this request would stay pending until the card is removed,
                // so the card has to be gone beforehand for it to complete immediately.
                SetState(SCARD_ABSENT);
                expectedReply = {};
                break;
            case IOCTL_SMARTCARD_GET_STATE:
                expectedReply = Ulong(SCARD_SPECIFIC);
                break;
            default:
                // Arbitrary bytes: the library passes vendor input through uninterpreted, and the
                // minor code stays 0.
                input = {0x10, 0x20, 0x30};
                break;
        }

        Reply reply = Control(admitted.code, input, output);
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.data, expectedReply);
        if (admitted.slot == kNone) {
            EXPECT_TRUE(Reader().calls.empty());
            continue;
        }
        // Fatal on purpose, because the next line indexes the first record and would read past the
        // end if no call had been made.
        ASSERT_EQ(Reader().calls.size(), 1u);
        const ReaderCall& call = Reader().calls[0];
        EXPECT_EQ(call.slot, admitted.slot);
        EXPECT_EQ(call.major, admitted.code);
        EXPECT_EQ(call.minor, expectedMinor);
        // The reader function sees the whole input, including the leading action, mask or I/O
        // header that the library has already examined.
        EXPECT_EQ(call.request, input);
        EXPECT_EQ(call.replyBufferLength, output);
        EXPECT_TRUE(call.informationSet);
        // Inside the call the extension names the current request. The checks after the loop
        // confirm that this is withdrawn once the request has ended.
        EXPECT_NE(call.irp, nullptr);
    }
    // Between requests the extension names no request and no buffer.
    EXPECT_EQ(Ext()->OsData->CurrentIrp, nullptr);
    EXPECT_EQ(Ext()->IoRequest.ReplyBuffer, nullptr);
    EXPECT_EQ(Ext()->IoRequest.Information, nullptr);
}

// A request the library refuses never reaches a reader function, returns no data, and is
// completed with the status of the check that refused it.
TEST_F(SmclibTest, BadRequestsNeverReachAReaderFunction) {
    Initialize();
    struct Case {
        const char* name;
        ULONG code;
        Bytes input;
        ULONG output;
        ULONG state;
        ULONG selected;
        NTSTATUS expected;
    };
    // Thirteen bytes: the 8-byte header and a 5-byte APDU. The two copies below differ from it
    // only in cbPciLength, so their refusal can come only from that field.
    const Bytes t1Apdu = TransmitRequest(SCARD_PROTOCOL_T1, {0x00, 0xB0, 0x00, 0x00, 0x10});
    Bytes shortPci = t1Apdu;
    shortPci[4] = 4;  // cbPciLength below the header's own size
    Bytes longPci = t1Apdu;
    longPci[4] = 200;  // cbPciLength beyond the request
    // Each row breaks one condition and keeps the others valid, so the status identifies the check
    // that fired. Examples: a mask of 2 bytes where 4 are needed, 3 bytes of room for a 4-byte
    // reply, or 20 bytes for a reader type string that takes 21 with its terminator. The row with
    // no protocol in force has T=1 selected but the state still negotiable, which shows that the
    // selection alone does not permit a transmit.
    const Case cases[] = {
        {"power without action",
         IOCTL_SMARTCARD_POWER,
         {},
         64,
         SCARD_PRESENT,
         0,
         STATUS_INVALID_PARAMETER},
        {"power, action cut short",
         IOCTL_SMARTCARD_POWER,
         {1, 0},
         64,
         SCARD_PRESENT,
         0,
         STATUS_INVALID_PARAMETER},
        {"power, unknown action", IOCTL_SMARTCARD_POWER, Ulong(3), 64, SCARD_PRESENT, 0,
         STATUS_INVALID_DEVICE_REQUEST},
        {"cold reset, no card", IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 64, SCARD_ABSENT, 0,
         STATUS_NO_MEDIA},
        {"power down, no card", IOCTL_SMARTCARD_POWER, Ulong(SCARD_POWER_DOWN), 0, SCARD_ABSENT, 0,
         STATUS_NO_MEDIA},
        {"set protocol, mask cut short",
         IOCTL_SMARTCARD_SET_PROTOCOL,
         {2, 0},
         4,
         SCARD_NEGOTIABLE,
         0,
         STATUS_INVALID_PARAMETER},
        {"set protocol, no room for the reply", IOCTL_SMARTCARD_SET_PROTOCOL,
         Ulong(SCARD_PROTOCOL_T1), 3, SCARD_NEGOTIABLE, 0, STATUS_BUFFER_TOO_SMALL},
        {"set protocol, no known protocol", IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(0x40), 4,
         SCARD_NEGOTIABLE, 0, STATUS_INVALID_DEVICE_REQUEST},
        {"set protocol, card not reset", IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4,
         SCARD_SWALLOWED, 0, STATUS_INVALID_DEVICE_STATE},
        {"set protocol, no card", IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4,
         SCARD_ABSENT, 0, STATUS_NO_MEDIA},
        {"transmit, header cut short", IOCTL_SMARTCARD_TRANSMIT, Bytes(7, 0), 64, SCARD_SPECIFIC,
         SCARD_PROTOCOL_T1, STATUS_INVALID_PARAMETER},
        {"transmit, no room for a reply header", IOCTL_SMARTCARD_TRANSMIT, t1Apdu, 7,
         SCARD_SPECIFIC, SCARD_PROTOCOL_T1, STATUS_BUFFER_TOO_SMALL},
        {"transmit, header length below 8", IOCTL_SMARTCARD_TRANSMIT, shortPci, 64, SCARD_SPECIFIC,
         SCARD_PROTOCOL_T1, STATUS_INVALID_PARAMETER},
        {"transmit, header length past the request", IOCTL_SMARTCARD_TRANSMIT, longPci, 64,
         SCARD_SPECIFIC, SCARD_PROTOCOL_T1, STATUS_INVALID_PARAMETER},
        {"transmit, other protocol than selected", IOCTL_SMARTCARD_TRANSMIT,
         TransmitRequest(SCARD_PROTOCOL_T0, {0, 0xB0, 0, 0, 2}), 64, SCARD_SPECIFIC,
         SCARD_PROTOCOL_T1, STATUS_INVALID_DEVICE_STATE},
        {"transmit, no protocol in force", IOCTL_SMARTCARD_TRANSMIT, t1Apdu, 64, SCARD_NEGOTIABLE,
         SCARD_PROTOCOL_T1, STATUS_INVALID_DEVICE_STATE},
        {"transmit, no card", IOCTL_SMARTCARD_TRANSMIT, t1Apdu, 64, SCARD_ABSENT, SCARD_PROTOCOL_T1,
         STATUS_NO_MEDIA},
        {"get state, no room",
         IOCTL_SMARTCARD_GET_STATE,
         {},
         3,
         SCARD_PRESENT,
         0,
         STATUS_BUFFER_TOO_SMALL},
        {"get attribute, id cut short",
         IOCTL_SMARTCARD_GET_ATTRIBUTE,
         {1, 1},
         64,
         SCARD_PRESENT,
         0,
         STATUS_INVALID_PARAMETER},
        {"get attribute, no room", IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_VENDOR_IFD_TYPE),
         20, SCARD_PRESENT, 0, STATUS_BUFFER_TOO_SMALL},
        {"get attribute, unknown", IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(0x00420042), 64,
         SCARD_PRESENT, 0, STATUS_NOT_SUPPORTED},
        {"set attribute, unknown", IOCTL_SMARTCARD_SET_ATTRIBUTE,
         Concat(Ulong(SCARD_ATTR_VENDOR_NAME), {'X'}), 0, SCARD_PRESENT, 0, STATUS_NOT_SUPPORTED},
        {"unknown standard code",
         SCARD_CTL_CODE(13),
         {},
         64,
         SCARD_PRESENT,
         0,
         STATUS_INVALID_DEVICE_REQUEST},
        {"device-specific code, not buffered",
         CTL_CODE(FILE_DEVICE_SMARTCARD, 2049, METHOD_NEITHER, FILE_ANY_ACCESS),
         {},
         0,
         SCARD_PRESENT,
         0,
         STATUS_INVALID_DEVICE_REQUEST},
        {"another device type",
         CTL_CODE(FILE_DEVICE_UNKNOWN, 2049, METHOD_BUFFERED, FILE_ANY_ACCESS),
         {},
         64,
         SCARD_PRESENT,
         0,
         STATUS_INVALID_DEVICE_REQUEST},
        {"function number just below the device-specific range",
         SCARD_CTL_CODE(2047),
         {},
         64,
         SCARD_PRESENT,
         0,
         STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so that the check for an empty call list concerns this request
        // alone.
        Reader().calls.clear();
        SetState(c.state);
        Ext()->CardCapabilities.Protocol.Selected = c.selected;
        Reply reply = Control(c.code, c.input, c.output);
        EXPECT_EQ(reply.status, c.expected);
        EXPECT_TRUE(reply.data.empty());
        EXPECT_TRUE(Reader().calls.empty());
        // A refusal must also leave the card state as it was, even for power and protocol
        // requests, which could otherwise be expected to change it.
        EXPECT_EQ(State(), c.state);
    }
}

// A slot the driver left empty makes the request STATUS_NOT_SUPPORTED, before any other check.
TEST_F(SmclibTest, EmptySlotIsNotSupported) {
    // Fills the extension directly instead of calling Initialize, so that no reader function is
    // registered.
    FillExtension({});
    ASSERT_EQ(SmartcardInitialize(Ext()), STATUS_SUCCESS);
    // With no card, power, set protocol and transmit would be refused with STATUS_NO_MEDIA if
    // their slots were filled. Getting STATUS_NOT_SUPPORTED here is what proves that the slot is
    // looked at first.
    SetState(SCARD_ABSENT);
    struct Case {
        const char* name;
        ULONG code;
        Bytes input;
    };
    const Case cases[] = {
        {"power", IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET)},
        {"transmit", IOCTL_SMARTCARD_TRANSMIT, TransmitRequest(SCARD_PROTOCOL_T0, {0, 0, 0, 0})},
        {"set protocol", IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T0)},
        {"is present", IOCTL_SMARTCARD_IS_PRESENT, {}},
        {"eject", IOCTL_SMARTCARD_EJECT, {}},
        {"swallow", IOCTL_SMARTCARD_SWALLOW, {}},
        {"confiscate", IOCTL_SMARTCARD_CONFISCATE, {}},
        {"vendor", SCARD_CTL_CODE(2049), {}},
        {"vendor-defined attribute", IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_ESC_RESET)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = Control(c.code, c.input, 64);
        EXPECT_EQ(reply.status, STATUS_NOT_SUPPORTED);
        EXPECT_TRUE(reply.data.empty());
    }
    // Waiting for a card that is absent would normally park the request as the notification IRP.
    // Nothing may be left there, as a reader without card tracking could never complete it.
    EXPECT_EQ(Ext()->OsData->NotificationIrp, nullptr);
}

// The reader function's status and returned length reach the application unchanged, errors
// included; a length beyond the output buffer is a driver fault the verifier names.
TEST_F(SmclibTest, ReaderFunctionStatusAndLengthAreReturned) {
    Initialize();
    SetState(SCARD_PRESENT);
    Reader().behaviour[RDF_CARD_POWER] = [](PSMARTCARD_EXTENSION ext) {
        static const UCHAR kAtr[] = {0x3B, 0x02, 0x14, 0x50};
        std::memcpy(ext->IoRequest.ReplyBuffer, kAtr, sizeof(kAtr));
        *ext->IoRequest.Information = sizeof(kAtr);
        return STATUS_SUCCESS;
    };
    // The buffer offers 33 bytes, the longest ATR, but the function reports 4, so the reply must
    // be cut to the reported length and not padded to the buffer's.
    Reply reset = Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 33);
    EXPECT_EQ(reset.status, STATUS_SUCCESS);
    EXPECT_EQ(reset.data, (Bytes{0x3B, 0x02, 0x14, 0x50}));

    Reader().behaviour[RDF_CARD_POWER] = [](PSMARTCARD_EXTENSION) { return STATUS_IO_TIMEOUT; };
    EXPECT_EQ(Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_COLD_RESET), 33).status,
              STATUS_IO_TIMEOUT);

    Reader().behaviour[RDF_IOCTL_VENDOR] = [](PSMARTCARD_EXTENSION ext) {
        *ext->IoRequest.Information = ext->IoRequest.ReplyBufferLength + 10;
        return STATUS_SUCCESS;
    };
    // The function claims 8 + 10 = 18 bytes for an 8-byte buffer. The caller still gets success
    // but only the 8 bytes that exist, and exactly one breach is recorded.
    Reply overlong = Control(SCARD_CTL_CODE(2049), {}, 8);
    EXPECT_EQ(overlong.status, STATUS_SUCCESS);
    EXPECT_EQ(overlong.data.size(), 8u);
    EXPECT_EQ(TakeBreaches(emu::Rule::Other).size(), 1u);
}

// A reader function that keeps its request pending (it returns STATUS_PENDING and completes the
// request later) leaves it the library's current request: every request that would call a
// reader function meanwhile is refused with STATUS_DEVICE_BUSY, and once the driver has
// completed it the next one is served.
TEST_F(SmclibTest, AReaderFunctionsPendingRequestMakesTheOthersBusy) {
    Initialize();
    static PIRP kept;
    kept = nullptr;
    Reader().behaviour[RDF_IOCTL_VENDOR] = [](PSMARTCARD_EXTENSION ext) {
        kept = ext->OsData->CurrentIrp;
        IoMarkIrpPending(kept);
        return STATUS_PENDING;
    };
    auto first = Start(SCARD_CTL_CODE(2049), {}, 8);
    ASSERT_NE(kept, nullptr);
    EXPECT_FALSE(first->Completed());
    EXPECT_EQ(Control(SCARD_CTL_CODE(2050), {}, 8).status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_VENDOR_NAME), 64).status,
              STATUS_DEVICE_BUSY);
    {
        emu::DeviceContext context(Device());
        kept->IoStatus.Status = STATUS_SUCCESS;
        kept->IoStatus.Information = 0;
        IoCompleteRequest(kept, IO_NO_INCREMENT);
    }
    ASSERT_TRUE(first->Wait(10));
    EXPECT_EQ(first->Status(), STATUS_SUCCESS);
    Reader().behaviour[RDF_IOCTL_VENDOR] = [](PSMARTCARD_EXTENSION) { return STATUS_SUCCESS; };
    EXPECT_EQ(Control(SCARD_CTL_CODE(2050), {}, 8).status, STATUS_SUCCESS);
}

// Transmit: the driver takes the request with SmartcardRawRequest and answers with
// SmartcardRawReply; the application gets the reply header and response.
TEST_F(SmclibTest, TransmitThroughRawRequestAndReply) {
    Initialize();
    SetState(SCARD_SPECIFIC);
    Ext()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    // A length left over from an earlier exchange must not shift the next request.
    Ext()->SmartcardRequest.BufferLength = 5;
    // Captured by reference and filled inside the reader function, so it has to outlive the
    // requests sent below.
    Bytes seen;
    Reader().behaviour[RDF_TRANSMIT] = [&seen](PSMARTCARD_EXTENSION ext) {
        NTSTATUS status = SmartcardRawRequest(ext);
        // Passing the failure on unchanged is what lets the oversized request at the end of this
        // test reach the application as STATUS_BUFFER_OVERFLOW.
        if (!NT_SUCCESS(status)) return status;
        seen.assign(ext->SmartcardRequest.Buffer,
                    ext->SmartcardRequest.Buffer + ext->SmartcardRequest.BufferLength);
        // The reply repeats the 8 header bytes of the request and puts the two status bytes at
        // offsets 8 and 9, hence a BufferLength of 10.
        std::memcpy(ext->SmartcardReply.Buffer, ext->SmartcardRequest.Buffer, 8);
        ext->SmartcardReply.Buffer[8] = 0x90;
        ext->SmartcardReply.Buffer[9] = 0x00;
        ext->SmartcardReply.BufferLength = 10;
        return SmartcardRawReply(ext);
    };
    const Bytes request =
        TransmitRequest(SCARD_PROTOCOL_T0, {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00});
    Reply reply = Control(IOCTL_SMARTCARD_TRANSMIT, request, 64);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    // The request buffer must hold all 15 bytes from offset 0, header included. Had the leftover
    // length of 5 been taken as a starting offset, the contents would be shifted.
    EXPECT_EQ(seen, request);
    EXPECT_EQ(reply.data, Concat(Bytes(request.begin(), request.begin() + 8), {0x90, 0x00}));

    // A reply longer than the caller's buffer: the reader function's SmartcardRawReply
    // refuses it and nothing is returned.
    Reply tooSmall = Control(IOCTL_SMARTCARD_TRANSMIT, request, 9);
    EXPECT_EQ(tooSmall.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(tooSmall.data.empty());

    // A request longer than the library's request buffer.
    Bytes huge = TransmitRequest(SCARD_PROTOCOL_T0, Bytes(MIN_BUFFER_SIZE, 0x55));
    EXPECT_EQ(Control(IOCTL_SMARTCARD_TRANSMIT, huge, 64).status, STATUS_BUFFER_OVERFLOW);
}

// GET_STATE reports the card state, and does not wait behind a reader function that blocks.
TEST_F(SmclibTest, GetStateDoesNotWaitForARunningReaderFunction) {
    Initialize();
    SetState(SCARD_NEGOTIABLE);
    KEVENT entered, release;
    // Notification events stay signalled once set, so it does not matter whether the waiting
    // thread arrives before or after the signal.
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    Reader().behaviour[RDF_IOCTL_VENDOR] = [&](PSMARTCARD_EXTENSION) {
        KeSetEvent(&entered, IO_NO_INCREMENT, FALSE);
        (void)KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
        return STATUS_SUCCESS;
    };
    std::unique_ptr<PendingRequest> vendor;
    // Started on its own thread because the reader function blocks, and this thread has to stay
    // free to poll and then release it.
    emu::Thread requester("requester", [&] { vendor = Start(SCARD_CTL_CODE(3505)); });
    // From here on the vendor function is known to be running, so the GET_STATE below really
    // competes with it.
    ASSERT_EQ(KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS);

    // Were GET_STATE to wait for the reader function, the poller would not come back before
    // the reader function is released.
    KEVENT polled;
    KeInitializeEvent(&polled, NotificationEvent, FALSE);
    std::unique_ptr<PendingRequest> state;
    emu::Thread poller("poller", [&] {
        state = Start(IOCTL_SMARTCARD_GET_STATE, {}, 4);
        KeSetEvent(&polled, IO_NO_INCREMENT, FALSE);
    });
    LARGE_INTEGER limit;
    // A negative value is a time relative to now, here 1000 ms. It bounds the wait so that a
    // GET_STATE that did queue fails the test instead of hanging it.
    limit.QuadPart = -1000 * emu::kTicksPerMs;
    const NTSTATUS waited = KeWaitForSingleObject(&polled, Executive, KernelMode, FALSE, &limit);
    // Read before the release. Afterwards the function may already have returned and the count
    // dropped to 0, which would prove nothing about the poll.
    const int runningWhilePolled = Reader().running.load();
    // The release and both joins come before the results are judged. A fatal assertion returns
    // from the test at once, and it must not do so while the threads still use its local
    // variables.
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    poller.Join();
    requester.Join();
    // Compared with STATUS_SUCCESS exactly, since STATUS_TIMEOUT also counts as a success code
    // under NT_SUCCESS.
    ASSERT_EQ(waited, STATUS_SUCCESS);
    EXPECT_EQ(runningWhilePolled, 1);
    ASSERT_TRUE(state->Completed());
    EXPECT_EQ(state->Status(), STATUS_SUCCESS);
    EXPECT_EQ(ToUlong(state->Reply()), ULONG{SCARD_NEGOTIABLE});
    ASSERT_TRUE(vendor->Wait(1000));
    EXPECT_EQ(vendor->Status(), STATUS_SUCCESS);
}

// Requesters on several threads at once: the reader functions of the device run one at a
// time, each request ends once, and none is lost.
TEST_F(SmclibTest, OneReaderFunctionAtATime) {
    Initialize();
    SetState(SCARD_SPECIFIC);
    Ext()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    // Each replacement sleeps for 3 ms so that two functions let in together would almost
    // certainly overlap. None of them touches the card state or the selected protocol, so a
    // transmit stays valid whichever request came before it.
    for (LONG slot : {RDF_CARD_POWER, RDF_TRANSMIT, RDF_SET_PROTOCOL, RDF_IOCTL_VENDOR}) {
        Reader().behaviour[slot] = [](PSMARTCARD_EXTENSION ext) {
            emu::SleepMs(3);
            *ext->IoRequest.Information = 0;
            return STATUS_SUCCESS;
        };
    }
    constexpr int kThreads = 6;
    constexpr int kRequests = 20;
    // Atomic because all the requesting threads add to it.
    std::atomic<int> failures{0};
    RunConcurrently(kThreads, [&](int t) {
        for (int i = 0; i < kRequests; ++i) {
            // Starts as a failure, so a reply that was never filled in would be counted.
            Reply reply{STATUS_UNSUCCESSFUL, {}};
            // Adding the thread number shifts the sequence: in the same round thread 0 powers
            // while thread 1 transmits and thread 2 sets the protocol. Different slots therefore
            // compete with each other, not just calls to the same one, and each thread sends five
            // requests of each kind.
            switch ((t + i) % 4) {
                case 0:
                    reply = Control(IOCTL_SMARTCARD_POWER, Ulong(SCARD_WARM_RESET), 33);
                    break;
                case 1:
                    reply = Control(IOCTL_SMARTCARD_TRANSMIT,
                                    TransmitRequest(SCARD_PROTOCOL_T1, {0, 0xB0, 0, 0}), 64);
                    break;
                case 2:
                    reply = Control(IOCTL_SMARTCARD_SET_PROTOCOL, Ulong(SCARD_PROTOCOL_T1), 4);
                    break;
                default:
                    reply = Control(SCARD_CTL_CODE(3504), {}, 8);
                    break;
            }
            if (reply.status != STATUS_SUCCESS) ++failures;
        }
    });
    EXPECT_EQ(failures.load(), 0);
    // Six threads with 20 requests each give 120 calls: fewer would mean a lost request, more a
    // repeated one.
    EXPECT_EQ(Reader().totalCalls.load(), kThreads * kRequests);
    // This is the highest number of functions ever seen running together, so a single overlap at
    // any moment would leave it at 2 or more.
    EXPECT_EQ(Reader().maxRunning.load(), 1);
}

// Attributes the library serves from the extension, as a resource manager reads them.
TEST_F(SmclibTest, AttributesFromTheExtension) {
    Initialize();
    // Appears in the channel attribute below as the low half of 0x00200007.
    Ext()->ReaderCapabilities.Channel = 7;
    Ext()->CardCapabilities.ATR.Length = 4;
    std::memcpy(Ext()->CardCapabilities.ATR.Buffer, "\x3B\x02\x14\x50", 4);
    // Stays selected for every row, yet the current protocol is reported only in the specific
    // state. The negotiable row expects 0.
    Ext()->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
    struct Case {
        ULONG attribute;
        ULONG state;
        NTSTATUS status;
        Bytes value;
    };
    // The default rate is 2,000,000 / 372 cut to 5376. The maximum is four times the uncut
    // quotient, 21505, whereas 4 x 5376 would give only 21504. The ATR rows show that stored bytes
    // are not enough: with a card present but not yet reset the request is refused, and without a
    // card it ends in STATUS_NO_MEDIA.
    const Case cases[] = {
        {SCARD_ATTR_VENDOR_NAME, SCARD_ABSENT, STATUS_SUCCESS, {'K', 'a', 'l', 'v', 'o', 0}},
        {SCARD_ATTR_VENDOR_IFD_TYPE, SCARD_ABSENT, STATUS_SUCCESS,
         Bytes{'R', 'a', 'l', 'v', 'i', 'o', ' ', 'K', 'e', 'y', 'p',
               'a', 'd', ' ', 'R', 'e', 'a', 'd', 'e', 'r', 0}},
        {SCARD_ATTR_VENDOR_IFD_SERIAL_NO, SCARD_ABSENT, STATUS_NOT_SUPPORTED, {}},
        {SCARD_ATTR_DEVICE_UNIT, SCARD_ABSENT, STATUS_SUCCESS, Ulong(3)},
        {SCARD_ATTR_CHANNEL_ID, SCARD_ABSENT, STATUS_SUCCESS, Ulong(0x00200007)},
        {SCARD_ATTR_CHARACTERISTICS, SCARD_ABSENT, STATUS_SUCCESS, Ulong(0)},
        {SCARD_ATTR_PROTOCOL_TYPES, SCARD_ABSENT, STATUS_SUCCESS, Ulong(0x10003)},
        {SCARD_ATTR_DEFAULT_CLK, SCARD_ABSENT, STATUS_SUCCESS, Ulong(2000)},
        {SCARD_ATTR_MAX_CLK, SCARD_ABSENT, STATUS_SUCCESS, Ulong(2000)},
        {SCARD_ATTR_DEFAULT_DATA_RATE, SCARD_ABSENT, STATUS_SUCCESS, Ulong(5376)},
        {SCARD_ATTR_MAX_DATA_RATE, SCARD_ABSENT, STATUS_SUCCESS, Ulong(21505)},
        {SCARD_ATTR_MAX_IFSD, SCARD_ABSENT, STATUS_SUCCESS, Ulong(254)},
        {SCARD_ATTR_CURRENT_PROTOCOL_TYPE, SCARD_SPECIFIC, STATUS_SUCCESS,
         Ulong(SCARD_PROTOCOL_T1)},
        {SCARD_ATTR_CURRENT_PROTOCOL_TYPE, SCARD_NEGOTIABLE, STATUS_SUCCESS, Ulong(0)},
        // The reader does not swallow cards: a card in it is simply present.
        {SCARD_ATTR_ICC_PRESENCE, SCARD_ABSENT, STATUS_SUCCESS, {0}},
        {SCARD_ATTR_ICC_PRESENCE, SCARD_PRESENT, STATUS_SUCCESS, {2}},
        {SCARD_ATTR_ICC_PRESENCE, SCARD_SPECIFIC, STATUS_SUCCESS, {2}},
        {SCARD_ATTR_ICC_INTERFACE_STATUS, SCARD_SWALLOWED, STATUS_SUCCESS, {0}},
        {SCARD_ATTR_ICC_INTERFACE_STATUS, SCARD_NEGOTIABLE, STATUS_SUCCESS, {1}},
        {SCARD_ATTR_ATR_STRING, SCARD_NEGOTIABLE, STATUS_SUCCESS, {0x3B, 0x02, 0x14, 0x50}},
        {SCARD_ATTR_ATR_STRING, SCARD_PRESENT, STATUS_INVALID_DEVICE_STATE, {}},
        {SCARD_ATTR_ATR_STRING, SCARD_ABSENT, STATUS_NO_MEDIA, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "attribute 0x" << std::hex << c.attribute << " state " << c.state);
        SetState(c.state);
        Reply reply = Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(c.attribute), 64);
        EXPECT_EQ(reply.status, c.status);
        // The rows that expect an error have an empty value, so this also checks that a refused
        // query returns no data.
        EXPECT_EQ(reply.data, c.value);
    }
    EXPECT_TRUE(Reader().calls.empty());

    // Only a reader that swallows cards tells a present card from a swallowed one.
    Ext()->ReaderCapabilities.MechProperties = SCARD_READER_SWALLOWS;
    const std::pair<ULONG, UCHAR> presence[] = {
        {SCARD_ABSENT, 0}, {SCARD_PRESENT, 1}, {SCARD_SWALLOWED, 2}, {SCARD_SPECIFIC, 2}};
    for (const auto& [state, value] : presence) {
        SCOPED_TRACE(testing::Message() << "swallowing reader, state " << state);
        SetState(state);
        EXPECT_EQ(Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_ICC_PRESENCE), 64).data,
                  Bytes{value});
    }
    // Put back so that the last request runs against the same reader description as the table
    // above.
    Ext()->ReaderCapabilities.MechProperties = 0;

    // Vendor-defined attributes are the reader function's.
    Reply vendor = Control(IOCTL_SMARTCARD_GET_ATTRIBUTE, Ulong(SCARD_ATTR_MAXINPUT), 64);
    EXPECT_EQ(vendor.status, STATUS_SUCCESS);
    // No earlier query in this test may have reached the driver, so the vendor-defined attribute
    // accounts for the only record.
    ASSERT_EQ(Reader().calls.size(), 1u);
    EXPECT_EQ(Reader().calls[0].slot, RDF_IOCTL_VENDOR);
    // The major code remains the attribute request, not a vendor control code. A vendor function
    // must therefore look at it to tell an attribute query from its own commands.
    EXPECT_EQ(Reader().calls[0].major, ULONG{IOCTL_SMARTCARD_GET_ATTRIBUTE});
}

// The resource manager marks a reader in use and no longer in use; the library accepts both
// without involving the driver.
TEST_F(SmclibTest, DeviceInUseCanBeSet) {
    Initialize();
    // In use first, then free again, on the same extension, so the second request also shows that
    // the attribute can be cleared after it was set.
    for (ULONG inUse : {1u, 0u}) {
        SCOPED_TRACE(inUse);
        Bytes input = Ulong(SCARD_ATTR_DEVICE_IN_USE);
        const Bytes value = Ulong(inUse);
        input.insert(input.end(), value.begin(), value.end());
        // Eight bytes of input, the id and a 4-byte value, with no output buffer, since setting an
        // attribute returns nothing.
        EXPECT_EQ(Control(IOCTL_SMARTCARD_SET_ATTRIBUTE, input, 0).status, STATUS_SUCCESS);
    }
    EXPECT_TRUE(Reader().calls.empty());
}

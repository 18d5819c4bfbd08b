// A test driver for the smart-card library: one device object whose extension embeds a
// SMARTCARD_EXTENSION, reader functions that record what the library handed them and then do
// what the test asks, and an application's view of the device (device-control requests,
// cancel, cleanup). Every test boots its own kernel and ends with the verifier's verdict.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/emu_fixture.hpp"
#include "emu/kernel.hpp"
#include "emu/ntkernel.h"
#include "emu/smclib_host.hpp"
#include "smclib.h"

using Bytes = std::vector<UCHAR>;

// What the library set in the extension when it called a reader function.
struct ReaderCall {
    LONG slot = -1;
    ULONG major = 0;
    ULONG minor = 0;
    Bytes request;  // IoRequest.RequestBuffer, RequestBufferLength bytes
    ULONG replyBufferLength = 0;
    bool informationSet = false;  // IoRequest.Information pointed somewhere
    PIRP irp = nullptr;           // OsData->CurrentIrp
};

// The test driver's own record of the reader (what a real driver keeps in READER_EXTENSION).
struct _READER_EXTENSION {
    // What the reader function of a slot does after it has been recorded; empty: reply with
    // four bytes 0xA0 + slot and STATUS_SUCCESS.
    std::function<NTSTATUS(PSMARTCARD_EXTENSION)> behaviour[MAXIMUM_SMARTCARD_READERS_FUNCTIONS];
    // Guarded by its own lock, so that a library that ran two reader functions at once shows
    // in maxRunning rather than in a corrupted record.
    std::mutex callsGuard;
    std::vector<ReaderCall> calls;
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::atomic<int> totalCalls{0};
};
typedef struct _READER_EXTENSION READER_EXTENSION;

struct TestDeviceExtension {
    SMARTCARD_EXTENSION SmartcardExtension;
};

// A device-control request on its way: the buffers and status block outlive the request.
struct PendingRequest {
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    Bytes input;
    Bytes output;
    PIRP irp = nullptr;  // valid only until the request completes
    NTSTATUS returned = STATUS_SUCCESS;

    bool Completed() { return KeReadStateEvent(&done) != 0; }
    // Waits up to `ms` of (virtual) time; true when the request completed.
    bool Wait(int64_t ms);
    NTSTATUS Status() const { return iosb.Status; }
    Bytes Reply() const {
        return Bytes(output.begin(), output.begin() + static_cast<long>(iosb.Information));
    }
};

// A device-control request the test allocates itself and frees after it has completed, so that
// it may be cancelled at any moment, before or after it ends, from any thread.
struct OwnedRequest {
    PIRP irp = nullptr;
    KEVENT done;
    Bytes buffer;  // the system buffer
    std::atomic<NTSTATUS> returned{STATUS_SUCCESS};

    bool Completed() { return KeReadStateEvent(&done) != 0; }
    NTSTATUS Status() const { return irp->IoStatus.Status; }
};

struct Reply {
    NTSTATUS status;
    Bytes data;
};

class SmclibTest : public emu::testing::EmuTest {
 protected:
    void SetUp() override;
    void TearDown() override;

 public:
    PSMARTCARD_EXTENSION Ext() { return &extension_->SmartcardExtension; }
    READER_EXTENSION& Reader() { return *reader_; }
    PDEVICE_OBJECT Device() { return device_; }

    // Fills the extension as a driver does before SmartcardInitialize and installs the test's
    // reader functions in every slot listed (all the driver's five by default).
    void FillExtension(std::initializer_list<LONG> slots = {RDF_CARD_POWER, RDF_TRANSMIT,
                                                            RDF_CARD_TRACKING, RDF_SET_PROTOCOL,
                                                            RDF_IOCTL_VENDOR});
    // FillExtension, then SmartcardInitialize, which must succeed.
    void Initialize();

    void SetState(ULONG state);
    ULONG State();

    // Sends a device-control request and waits for it to complete.
    Reply Control(ULONG code, const Bytes& input, ULONG outputLength);
    // Sends a device-control request and returns at once; the caller waits.
    std::unique_ptr<PendingRequest> Start(ULONG code, const Bytes& input = {},
                                          ULONG outputLength = 0);
    std::unique_ptr<OwnedRequest> Allocate(ULONG code, const Bytes& input = {},
                                           ULONG outputLength = 0);
    // Passes the request to the device; returns what the dispatch routine returned.
    NTSTATUS Dispatch(OwnedRequest& request);
    // Frees a completed request.
    void Free(OwnedRequest& request);

    // The application closes its handle: IRP_MJ_CLEANUP to the device.
    void Cleanup();

    // The card is inserted or removed: as the driver's event handling does, the state changes
    // and the pending tracking request completes, at DISPATCH_LEVEL.
    void CardEvent(ULONG state);

    // A tracking reader function as a driver writes it: makes the stored request cancellable
    // and returns STATUS_PENDING.
    static NTSTATUS KeepTrackingRequest(PSMARTCARD_EXTENSION ext);

    // Runs body(i) for i in [0, count) on as many emulated threads and returns when all have
    // finished. The calling thread waits in an emulated wait, so the virtual clock moves while
    // the threads sleep.
    void RunConcurrently(int count, const std::function<void(int)>& body);

    // Breaches of `rule` since boot; clears the verifier so that tear-down stays clean.
    std::vector<emu::Breach> TakeBreaches(emu::Rule rule);

    static Bytes Ulong(ULONG value) {
        Bytes bytes(sizeof(value));
        std::memcpy(bytes.data(), &value, sizeof(value));
        return bytes;
    }
    static ULONG ToUlong(const Bytes& bytes) {
        ULONG value = 0;
        std::memcpy(&value, bytes.data(), bytes.size() < sizeof(value) ? bytes.size() : 4);
        return value;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    TestDeviceExtension* extension_ = nullptr;
    std::unique_ptr<READER_EXTENSION> reader_;
    ULONG dataRates_[3] = {5376, 10752, 21505};
    bool initialized_ = false;
};

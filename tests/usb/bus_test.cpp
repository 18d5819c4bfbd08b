// Transfers on the emulated bus: queuing, completion, cancellation, abort, faults and removal,
// as a function driver sees them through its requests and URBs.
#include "usb_fixture.hpp"

namespace usbtest {
namespace {

class ReaderBus : public UsbTest {
 protected:
    void SetUp() override {
        UsbTest::SetUp();
        port_ = &Plug();
        config_ = Configure(*port_);
        ASSERT_EQ(config_.status, STATUS_SUCCESS);
        in_ = config_.Pipe(kIn);
        out_ = config_.Pipe(kOut);
        ASSERT_NE(in_, nullptr);
        ASSERT_NE(out_, nullptr);
        bus_->ClearTrace();
    }

    Submission& Read(uint32_t length = 8, NTSTATUS* returned = nullptr) {
        return Transfer(*port_, in_, length, true, {}, returned);
    }
    Submission& Write(const Bytes& data, NTSTATUS* returned = nullptr) {
        return Transfer(*port_, out_, static_cast<uint32_t>(data.size()), false, data, returned);
    }
    static uint32_t Moved(const Submission& s) {
        return s.urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    }
    static Bytes Received(const Submission& s) {
        return Bytes(s.buffer.begin(), s.buffer.begin() + Moved(s));
    }

    Port* port_ = nullptr;
    Configuration config_;
    USBD_PIPE_HANDLE in_ = nullptr;
    USBD_PIPE_HANDLE out_ = nullptr;
};

const Bytes kPacket = {0x01, 0x03, 0x21, 0x05, 0x00, 0x02, 0x00, 0x00};

TEST_F(ReaderBus, OutTransferCompletesOnTheBusThreadWhenTheDeviceTakesThePacket) {
    NTSTATUS returned;
    Submission& w = Write(kPacket, &returned);
    EXPECT_EQ(returned, STATUS_PENDING);
    ASSERT_EQ(Completed(w), STATUS_SUCCESS);
    EXPECT_EQ(w.urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(Moved(w), 8u);
    EXPECT_EQ(w.completions, 1);
    EXPECT_EQ(w.thread, "usb-bus");
    EXPECT_EQ(w.irql, DISPATCH_LEVEL);
    EXPECT_FALSE(w.insideCall);
    ASSERT_EQ(function_.Outs().size(), 1u);
    EXPECT_EQ(function_.Outs()[0].first, kOut);
    EXPECT_EQ(function_.Outs()[0].second, kPacket);
}

TEST_F(ReaderBus, InTransferWaitsForThePacketAndPacketsWaitForTransfers) {
    NTSTATUS returned;
    Submission& first = Read(8, &returned);
    EXPECT_EQ(returned, STATUS_PENDING);
    EXPECT_FALSE(Wait(first, 200));  // nothing to read yet
    EXPECT_EQ(port_->OutstandingTransfers(kIn), 1u);

    port_->SendIn(kIn, {0x02, 0x81, 0x01, 0, 0, 0, 0, 0});
    ASSERT_EQ(Completed(first), STATUS_SUCCESS);
    EXPECT_EQ(Received(first), (Bytes{0x02, 0x81, 0x01, 0, 0, 0, 0, 0}));
    EXPECT_EQ(first.thread, "usb-bus");
    EXPECT_EQ(first.irql, DISPATCH_LEVEL);

    // Packets sent before any transfer is queued are delivered in order, one a transfer.
    port_->SendIn(kIn, Bytes(8, 0xA1));
    port_->SendIn(kIn, Bytes(8, 0xA2));
    EXPECT_EQ(port_->PendingIn(kIn), 2u);
    Submission& second = Read();
    Submission& third = Read();
    ASSERT_EQ(Completed(second), STATUS_SUCCESS);
    ASSERT_EQ(Completed(third), STATUS_SUCCESS);
    EXPECT_EQ(Received(second), Bytes(8, 0xA1));
    EXPECT_EQ(Received(third), Bytes(8, 0xA2));
    EXPECT_EQ(port_->PendingIn(kIn), 0u);
    EXPECT_EQ(port_->OutstandingTransfers(kIn), 0u);
}

TEST_F(ReaderBus, EchoedOutPacketComesBackOnTheInPipe) {
    function_.SetMode(ScriptedFunction::Mode::Echo);
    Submission& r = Read();
    Submission& w = Write(kPacket);
    ASSERT_EQ(Completed(w), STATUS_SUCCESS);
    ASSERT_EQ(Completed(r), STATUS_SUCCESS);
    EXPECT_EQ(Received(r), kPacket);
}

TEST_F(ReaderBus, LongerPacketIsCutToTheBufferAndFailsAsOverrun) {
    Submission& r = Read(4);
    port_->SendIn(kIn, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(Completed(r), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.urb.UrbHeader.Status, USBD_STATUS_DATA_OVERRUN);
    EXPECT_EQ(Moved(r), 4u);
    EXPECT_EQ(Received(r), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(r.buffer[4], 0);  // nothing written past the requested length
}

TEST_F(ReaderBus, ShortAndZeroLengthInTransfersSucceedWithTheBytesMoved) {
    // A device packet shorter than the pipe's maximum ends the transfer successfully.
    Submission& natural = Read();
    port_->SendIn(kIn, {0x00, 0x02, 0xAA});
    ASSERT_EQ(Completed(natural), STATUS_SUCCESS);
    EXPECT_EQ(Received(natural), (Bytes{0x00, 0x02, 0xAA}));

    // The armed short transfer keeps only the first bytes of the device's packet.
    port_->Arm(Fault{.kind = Fault::Kind::ShortIn, .length = 3});
    port_->SendIn(kIn, Bytes(8, 0x55));
    Submission& cut = Read();
    ASSERT_EQ(Completed(cut), STATUS_SUCCESS);
    EXPECT_EQ(cut.urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(Received(cut), Bytes(3, 0x55));

    // A zero-length packet needs nothing from the device and leaves its packets queued.
    port_->SendIn(kIn, Bytes(8, 0x66));
    port_->Arm(Fault{.kind = Fault::Kind::ShortIn, .length = 0});
    Submission& empty = Read();
    ASSERT_EQ(Completed(empty), STATUS_SUCCESS);
    EXPECT_EQ(Moved(empty), 0u);
    EXPECT_EQ(port_->PendingIn(kIn), 1u);
    Submission& after = Read();
    ASSERT_EQ(Completed(after), STATUS_SUCCESS);
    EXPECT_EQ(Received(after), Bytes(8, 0x66));
}

TEST_F(ReaderBus, CancelledQueuedTransferEndsCancelledOnTheBusThread) {
    Submission& r = Read();
    ASSERT_FALSE(Wait(r, 100));
    EXPECT_TRUE(IoCancelIrp(r.irp));
    ASSERT_EQ(Completed(r), STATUS_CANCELLED);
    EXPECT_EQ(r.urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(Moved(r), 0u);
    EXPECT_EQ(r.thread, "usb-bus");
    EXPECT_EQ(r.irql, DISPATCH_LEVEL);
    EXPECT_EQ(port_->OutstandingTransfers(kIn), 0u);

    // The pipe still works, and the packet goes to the next transfer.
    port_->SendIn(kIn, Bytes(8, 7));
    Submission& next = Read();
    ASSERT_EQ(Completed(next), STATUS_SUCCESS);
    EXPECT_EQ(Received(next), Bytes(8, 7));
    EXPECT_EQ(r.completions, 1);
}

TEST_F(ReaderBus, TransferCancelledBeforeItReachesTheBusEndsCancelled) {
    Submission& r = NewSubmission();
    UsbBuildInterruptOrBulkTransferRequest(&r.urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           in_, r.buffer.data(), nullptr, 8,
                                           USBD_TRANSFER_DIRECTION_IN, nullptr);
    Prepare(r, port_->Pdo());
    EXPECT_FALSE(IoCancelIrp(r.irp));  // no cancel routine yet
    EXPECT_EQ(Call(r, port_->Pdo()), STATUS_PENDING);
    EXPECT_EQ(Completed(r), STATUS_CANCELLED);
    EXPECT_EQ(r.urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(r.thread, "usb-bus");
    EXPECT_EQ(port_->OutstandingTransfers(kIn), 0u);
}

TEST_F(ReaderBus, AbortEndsEveryTransferOfItsPipeAndOnlyThatPipe) {
    function_.SetMode(ScriptedFunction::Mode::Nak);
    Submission& r1 = Read();
    Submission& r2 = Read();
    Submission& w = Write(kPacket);
    ASSERT_FALSE(Wait(w, 100));
    EXPECT_EQ(port_->OutstandingTransfers(kIn), 2u);
    EXPECT_EQ(port_->OutstandingTransfers(kOut), 1u);

    NTSTATUS returned;
    Submission& abort = PipeRequest(*port_, URB_FUNCTION_ABORT_PIPE, in_, &returned);
    EXPECT_EQ(returned, STATUS_PENDING);
    ASSERT_EQ(Completed(abort), STATUS_SUCCESS);
    EXPECT_EQ(abort.urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
    for (Submission* r : {&r1, &r2}) {
        ASSERT_TRUE(Wait(*r));
        EXPECT_EQ(r->status, STATUS_CANCELLED);
        EXPECT_EQ(r->urb.UrbHeader.Status, USBD_STATUS_CANCELED);
        EXPECT_LT(r->sequence, abort.sequence) << "an aborted transfer ends before its abort";
    }
    EXPECT_EQ(port_->OutstandingTransfers(kIn), 0u);
    EXPECT_EQ(port_->OutstandingTransfers(kOut), 1u);
    EXPECT_FALSE(Wait(w, 100));

    Submission& abortOut = PipeRequest(*port_, URB_FUNCTION_ABORT_PIPE, out_);
    ASSERT_EQ(Completed(abortOut), STATUS_SUCCESS);
    EXPECT_EQ(Completed(w), STATUS_CANCELLED);
    EXPECT_TRUE(function_.Outs().empty());
}

TEST_F(ReaderBus, NakedOutTransferWaitsForKick) {
    function_.SetMode(ScriptedFunction::Mode::Nak);
    Submission& w = Write(kPacket);
    ASSERT_FALSE(Wait(w, 1000));
    EXPECT_EQ(function_.Naks(), 1) << "a NAKed packet is not retried before Kick";
    function_.SetMode(ScriptedFunction::Mode::Take);
    port_->Kick();
    ASSERT_EQ(Completed(w), STATUS_SUCCESS);
    EXPECT_EQ(function_.Outs().size(), 1u);
}

TEST_F(ReaderBus, NeverCompletedOutTransferHoldsThePipeUntilCancelled) {
    port_->Arm(Fault{.kind = Fault::Kind::NeverCompleteOut});
    Submission& stuck = Write(kPacket);
    Submission& behind = Write(Bytes(8, 0x42));
    port_->Kick();
    EXPECT_FALSE(Wait(stuck, 50000));
    EXPECT_FALSE(Wait(behind, 10));
    EXPECT_TRUE(function_.Outs().empty());

    IoCancelIrp(stuck.irp);
    EXPECT_EQ(Completed(stuck), STATUS_CANCELLED);
    ASSERT_EQ(Completed(behind), STATUS_SUCCESS);
    ASSERT_EQ(function_.Outs().size(), 1u);
    EXPECT_EQ(function_.Outs()[0].second, Bytes(8, 0x42));
}

TEST_F(ReaderBus, DelayedTransferCompletesAfterTheDelayInClockTime) {
    port_->Arm(Fault{.kind = Fault::Kind::Delay, .direction = 1, .delayMs = 50});
    port_->SendIn(kIn, Bytes(8, 1));
    const emu::Ticks start = emu::Now();
    Submission& r = Read();
    ASSERT_EQ(Completed(r), STATUS_SUCCESS);
    EXPECT_EQ(r.when - start, 50 * emu::kTicksPerMs);

    // The fault was for one transfer: the next one is served at once.
    port_->SendIn(kIn, Bytes(8, 2));
    const emu::Ticks again = emu::Now();
    Submission& next = Read();
    ASSERT_EQ(Completed(next), STATUS_SUCCESS);
    EXPECT_EQ(next.when, again);
}

// Requests the bus refuses: the status comes back from IofCallDriver, and the request has
// already been completed, on the caller's thread, when it does.
enum class PipeChoice { Configured, UnknownHandle };

struct RefusalCase {
    const char* name;
    std::function<void(Port&)> arm;
    PipeChoice pipe = PipeChoice::Configured;
    USHORT function;
    NTSTATUS status;
    USBD_STATUS usbd;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class Refusals : public ReaderBus, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, AreCompletedBeforeIofCallDriverReturns) {
    const RefusalCase& c = GetParam();
    if (c.arm) c.arm(*port_);
    NTSTATUS returned;
    Submission* s;
    if (c.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        s = &Transfer(
            *port_,
            c.pipe == PipeChoice::UnknownHandle ? reinterpret_cast<USBD_PIPE_HANDLE>(0x1234) : out_,
            8, false, kPacket, &returned);
    } else {
        s = &PipeRequest(*port_, c.function, in_, &returned);
    }
    EXPECT_EQ(returned, c.status);
    EXPECT_EQ(s->completions, 1);
    EXPECT_TRUE(s->insideCall);
    EXPECT_EQ(s->status, c.status);
    EXPECT_EQ(s->urb.UrbHeader.Status, c.usbd);
    EXPECT_TRUE(function_.Outs().empty());

    // Nothing is left behind: the next transfer is served normally.
    Submission& w = Write(kPacket);
    EXPECT_EQ(Completed(w), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Bus, Refusals,
    ::testing::Values(RefusalCase{.name = "ArmedRefusal",
                                  .arm =
                                      [](Port& p) {
                                          p.Arm(Fault{.kind = Fault::Kind::RefuseAtOnce,
                                                      .status = STATUS_DEVICE_DATA_ERROR,
                                                      .usbdStatus = USBD_STATUS_STALL_PID});
                                      },
                                  .function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER,
                                  .status = STATUS_DEVICE_DATA_ERROR,
                                  .usbd = USBD_STATUS_STALL_PID},
                      RefusalCase{.name = "UnknownPipeHandle",
                                  .pipe = PipeChoice::UnknownHandle,
                                  .function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER,
                                  .status = STATUS_INVALID_PARAMETER,
                                  .usbd = USBD_STATUS_INVALID_PIPE_HANDLE},
                      RefusalCase{.name = "UnsupportedUrbFunction",
                                  .function = URB_FUNCTION_CONTROL_TRANSFER,
                                  .status = STATUS_INVALID_PARAMETER,
                                  .usbd = USBD_STATUS_INVALID_URB_FUNCTION}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReaderBus, FailureAfterPendingNeverReachesTheDevice) {
    port_->Arm(Fault{.kind = Fault::Kind::FailAfterPending,
                     .direction = 0,
                     .status = STATUS_UNSUCCESSFUL,
                     .usbdStatus = USBD_STATUS_DEV_NOT_RESPONDING});
    NTSTATUS returned;
    Submission& failed = Write(kPacket, &returned);
    EXPECT_EQ(returned, STATUS_PENDING);
    ASSERT_EQ(Completed(failed), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(failed.urb.UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(Moved(failed), 0u);
    EXPECT_EQ(failed.thread, "usb-bus");
    EXPECT_TRUE(function_.Outs().empty());

    Submission& next = Write(kPacket);
    EXPECT_EQ(Completed(next), STATUS_SUCCESS);
    EXPECT_EQ(function_.Outs().size(), 1u);
}

TEST_F(ReaderBus, FaultWithCountZeroAppliesUntilDisarmed) {
    port_->Arm(Fault{.kind = Fault::Kind::RefuseAtOnce, .direction = 1, .count = 0});
    for (int i = 0; i < 3; ++i) {
        NTSTATUS returned;
        Read(8, &returned);
        EXPECT_EQ(returned, STATUS_UNSUCCESSFUL);
    }
    NTSTATUS returned;
    Write(kPacket, &returned);
    EXPECT_EQ(returned, STATUS_PENDING) << "the fault was for the IN direction only";
    port_->DisarmAll();
    Read(8, &returned);
    EXPECT_EQ(returned, STATUS_PENDING);
}

TEST_F(ReaderBus, UnplugEndsOutstandingRequestsAndRefusesLaterOnes) {
    function_.SetMode(ScriptedFunction::Mode::Nak);
    Submission& r = Read();
    Submission& w = Write(kPacket);
    port_->Arm(Fault{.kind = Fault::Kind::Delay, .delayMs = 1000});
    Submission& descriptor = GetDescriptor(*port_, USB_DEVICE_DESCRIPTOR_TYPE, 18);
    ASSERT_FALSE(Wait(r, 10));

    bus_->Unplug(*port_);
    // Unplug returns once the completions have run.
    for (Submission* s : {&r, &w, &descriptor}) {
        EXPECT_EQ(s->completions, 1);
        EXPECT_EQ(s->status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(s->urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
        EXPECT_EQ(s->thread, "usb-bus");
    }
    EXPECT_TRUE(function_.WasUnplugged());
    EXPECT_FALSE(port_->IsConfigured());

    NTSTATUS returned;
    Submission& late = Read(8, &returned);
    EXPECT_EQ(returned, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(late.insideCall);
    EXPECT_EQ(late.urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    port_->SendIn(kIn, Bytes(8, 1));
    EXPECT_EQ(port_->PendingIn(kIn), 0u);

    bus_->ReleasePdo(*port_);
}

TEST_F(ReaderBus, UnconfiguringEndsQueuedTransfersAndStalesThePipeHandles) {
    Submission& r = Read();
    Submission& unconfigure = NewSubmission();
    unconfigure.urb.UrbHeader.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
    unconfigure.urb.UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    unconfigure.urb.UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
    EXPECT_EQ(Send(unconfigure, port_->Pdo()), STATUS_PENDING);
    ASSERT_EQ(Completed(unconfigure), STATUS_SUCCESS);
    EXPECT_EQ(Completed(r), STATUS_CANCELLED);
    EXPECT_FALSE(port_->IsConfigured());
    EXPECT_EQ(function_.Configurations(), (std::vector<bool>{true, false}));

    NTSTATUS returned;
    Submission& stale = Write(kPacket, &returned);
    EXPECT_EQ(returned, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale.urb.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);

    // A new configuration hands out new handles; the old ones stay stale.
    Configuration again = Configure(*port_);
    ASSERT_EQ(again.status, STATUS_SUCCESS);
    EXPECT_NE(again.Pipe(kOut), out_);
    Submission& staleAgain = Write(kPacket, &returned);
    EXPECT_EQ(returned, STATUS_INVALID_PARAMETER);
    Submission& fresh = Transfer(*port_, again.Pipe(kOut), 8, false, kPacket);
    EXPECT_EQ(Completed(fresh), STATUS_SUCCESS);
    (void)staleAgain;
}

TEST_F(ReaderBus, TraceRecordsEveryTransferWithItsTimeAndOutcome) {
    Submission& w = Write(kPacket);
    ASSERT_EQ(Completed(w), STATUS_SUCCESS);
    emu::SleepMs(12);
    Submission& r = Read();
    port_->SendIn(kIn, {0x02, 0x81, 0x01, 0, 0, 0, 0, 0});
    ASSERT_EQ(Completed(r), STATUS_SUCCESS);
    Submission& cancelled = Read();
    emu::SleepMs(3);
    IoCancelIrp(cancelled.irp);
    ASSERT_EQ(Completed(cancelled), STATUS_CANCELLED);

    const auto trace = bus_->Trace();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_FALSE(trace[0].in);
    EXPECT_EQ(trace[0].endpointAddress, kOut);
    EXPECT_EQ(trace[0].data, kPacket);
    EXPECT_EQ(trace[1].when - trace[0].when, 12 * emu::kTicksPerMs);
    EXPECT_TRUE(trace[1].in);
    EXPECT_EQ(trace[1].endpointAddress, kIn);
    EXPECT_EQ(trace[1].data, (Bytes{0x02, 0x81, 0x01, 0, 0, 0, 0, 0}));
    EXPECT_EQ(trace[2].status, STATUS_CANCELLED);
    EXPECT_EQ(trace[2].usbdStatus, USBD_STATUS_CANCELED);
    EXPECT_EQ(trace[2].when - trace[2].submitted, 3 * emu::kTicksPerMs);
    EXPECT_TRUE(trace[2].data.empty());

    const std::string text = bus_->TraceText([](const emu::usb::TraceRecord& record) {
        return record.data[0] == 2 ? std::string("card event") : std::string("command header");
    });
    EXPECT_NE(
        text.find(" ms  OUT 0x02  01 03 21 05 00 02 00 00  | command header  (submitted 0.0000, "
                  "wire 0.0000)\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(" ms  IN  0x81  02 81 01 00 00 00 00 00  | card event  (submitted 12.0000, "
                        "wire 12.0000)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("IN  0x81  (no data)  [STATUS_CANCELLED USBD_STATUS_CANCELED]  "
                        "(submitted 12.0000, not on the wire)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    bus_->ClearTrace();
    EXPECT_TRUE(bus_->Trace().empty());
}

TEST_F(ReaderBus, RemovalOfThePdoUnconfiguresAndEndsQueuedTransfers) {
    Submission& r = Read();
    PIRP irp = IoAllocateIrp(port_->Pdo()->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_REMOVE_DEVICE;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT, PIRP, PVOID event) -> NTSTATUS {
            KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    EXPECT_EQ(IofCallDriver(port_->Pdo(), irp), STATUS_SUCCESS);
    IoFreeIrp(irp);
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_FALSE(port_->IsConfigured());
}

// A STALL halts the pipe: the stalled transfer and every later one on that pipe fail, the other
// pipe goes on, and a reset of the pipe lets the next transfer through.
TEST_F(ReaderBus, HaltedPipeFailsUntilItIsReset) {
    port_->Arm(Fault{.kind = Fault::Kind::Stall, .direction = 1});
    port_->SendIn(kIn, Bytes(8, 0x31));
    Submission& stalled = Read();
    EXPECT_EQ(Completed(stalled), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stalled.urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    Submission& halted = Read();
    EXPECT_EQ(Completed(halted), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(halted.urb.UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
    EXPECT_EQ(port_->PendingIn(kIn), 1u) << "a halted endpoint moves no data";
    EXPECT_EQ(Completed(Write(kPacket)), STATUS_SUCCESS) << "the OUT pipe is not halted";

    // A reset with a stale or unknown handle is refused; the pipe stays halted.
    NTSTATUS returned;
    PipeRequest(*port_, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), &returned);
    EXPECT_EQ(returned, STATUS_INVALID_PARAMETER);

    Submission& reset =
        PipeRequest(*port_, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, in_, &returned);
    EXPECT_EQ(returned, STATUS_PENDING);
    ASSERT_EQ(Completed(reset), STATUS_SUCCESS);
    EXPECT_EQ(reset.urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
    Submission& recovered = Read();
    ASSERT_EQ(Completed(recovered), STATUS_SUCCESS);
    EXPECT_EQ(Received(recovered), Bytes(8, 0x31));
}

// A packet the device queued before the configuration went away never reaches a transfer of
// the next configuration: neither after an unconfigure nor after a select straight away.
TEST_F(ReaderBus, StalePacketDoesNotSurviveAStopAndStart) {
    for (const bool unconfigureFirst : {true, false}) {
        SCOPED_TRACE(unconfigureFirst ? "unconfigure, then select" : "select again");
        port_->SendIn(kIn, Bytes(8, 0xEE));
        ASSERT_EQ(port_->PendingIn(kIn), 1u);
        if (unconfigureFirst) {
            Submission& clear = NewSubmission();
            clear.urb.UrbHeader.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
            clear.urb.UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
            clear.urb.UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
            Send(clear, port_->Pdo());
            ASSERT_EQ(Completed(clear), STATUS_SUCCESS);
            EXPECT_EQ(port_->PendingIn(kIn), 0u);
        }
        const Configuration again = Configure(*port_);
        ASSERT_EQ(again.status, STATUS_SUCCESS);
        EXPECT_EQ(port_->PendingIn(kIn), 0u);
        in_ = again.Pipe(kIn);

        Submission& r = Read();
        EXPECT_FALSE(Wait(r, 100)) << "the stale packet was delivered";
        port_->SendIn(kIn, Bytes(8, 0x11));
        ASSERT_EQ(Completed(r), STATUS_SUCCESS);
        EXPECT_EQ(Received(r), Bytes(8, 0x11));
    }
}

// Fault selectors: which URBs a fault hits. Each case arms one FailAfterPending fault, sends the
// same sequence of URBs, and names the ones that failed.
struct SelectorCase {
    const char* name;
    Fault fault;
    std::vector<const char*> failed;
};

void PrintTo(const SelectorCase& c, std::ostream* os) {
    *os << c.name;
}

class FaultSelectors : public ReaderBus, public ::testing::WithParamInterface<SelectorCase> {};

constexpr Fault kFailLater{.kind = Fault::Kind::FailAfterPending};

Fault Selecting(Fault f) {
    f.kind = Fault::Kind::FailAfterPending;
    return f;
}

TEST_P(FaultSelectors, HitTheUrbsTheyName) {
    const SelectorCase& c = GetParam();
    port_->Arm(c.fault);
    std::vector<const char*> failed;
    auto note = [&](const char* what, Submission& s) {
        EXPECT_TRUE(Wait(s)) << what;
        if (!NT_SUCCESS(s.status)) failed.push_back(what);
    };
    for (const char* what : {"out1", "out2", "out3"}) note(what, Write(kPacket));
    port_->SendIn(kIn, Bytes(8, 1));
    port_->SendIn(kIn, Bytes(8, 2));
    for (const char* what : {"in1", "in2"}) note(what, Read());
    note("device", GetDescriptor(*port_, USB_DEVICE_DESCRIPTOR_TYPE, 18));
    note("config", GetDescriptor(*port_, USB_CONFIGURATION_DESCRIPTOR_TYPE, 9));
    std::vector<std::string> got(failed.begin(), failed.end());
    std::vector<std::string> want(c.failed.begin(), c.failed.end());
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Bus, FaultSelectors,
    ::testing::Values(
        SelectorCase{.name = "NextUrbOfAnyKind", .fault = kFailLater, .failed = {"out1"}},
        SelectorCase{.name = "SecondOutTransfer",
                     .fault = Selecting({.direction = 0, .skip = 1}),
                     .failed = {"out2"}},
        SelectorCase{.name = "EveryOutTransferAfterTheFirst",
                     .fault = Selecting({.direction = 0, .count = 0, .skip = 1}),
                     .failed = {"out2", "out3"}},
        SelectorCase{.name = "SecondInTransfer",
                     .fault = Selecting({.direction = 1, .skip = 1}),
                     .failed = {"in2"}},
        SelectorCase{.name = "ConfigurationDescriptor",
                     .fault = Selecting({.descriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE}),
                     .failed = {"config"}},
        SelectorCase{.name = "DeviceDescriptor",
                     .fault = Selecting({.descriptorType = USB_DEVICE_DESCRIPTOR_TYPE}),
                     .failed = {"device"}},
        SelectorCase{.name = "DescriptorRequestsByFunction",
                     .fault = Selecting({.urbFunction = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                                         .count = 0}),
                     .failed = {"device", "config"}},
        SelectorCase{.name = "TransfersByFunctionAfterFour",
                     .fault = Selecting({.urbFunction = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER,
                                         .count = 0,
                                         .skip = 4}),
                     .failed = {"in2"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A trace switched off records nothing; a bounded one keeps the latest records and counts the
// ones it let go.
// A device that holds each OUT packet until the test lets it go, as a slow device model may.
class HoldingFunction : public emu::usb::Function {
 public:
    bool TakeOut(uint8_t, const uint8_t*, size_t) override {
        reached_.Notify();
        release_.Wait();
        return true;
    }
    emu::WaitPoint reached_{"holding device reached"};
    emu::WaitPoint release_{"holding device"};
};

class TwoPorts : public UsbTest {
 protected:
    HoldingFunction holding_;  // outlives the bus, which the fixture destroys first
};

// Every port has a bus thread of its own: a device that takes its time with a packet holds up
// its own port only, and a transfer on another port completes meanwhile.
TEST_F(TwoPorts, ASlowDeviceDoesNotHoldUpAnotherPort) {
    Port& slow = bus_->Plug(emu::usb::descriptors::Reader(), holding_, "slow");
    Port& quick = Plug();
    const Configuration slowConfig = Configure(slow);
    const Configuration quickConfig = Configure(quick);
    ASSERT_EQ(slowConfig.status, STATUS_SUCCESS);
    ASSERT_EQ(quickConfig.status, STATUS_SUCCESS);

    Submission& held = Transfer(slow, slowConfig.Pipe(kOut), 8, false, kPacket);
    ASSERT_TRUE(holding_.reached_.WaitUntil(emu::Now() + 1000 * emu::kTicksPerMs));
    Submission& passing = Transfer(quick, quickConfig.Pipe(kOut), 8, false, kPacket);
    EXPECT_EQ(Completed(passing), STATUS_SUCCESS);
    EXPECT_EQ(held.completions, 0);

    holding_.release_.Notify();
    EXPECT_EQ(Completed(held), STATUS_SUCCESS);
}

TEST_F(ReaderBus, TraceCanBeSwitchedOffOrBounded) {
    bus_->SetTraceOptions({.enabled = false});
    ASSERT_EQ(Completed(Write(kPacket)), STATUS_SUCCESS);
    EXPECT_TRUE(bus_->Trace().empty());

    bus_->SetTraceOptions({.enabled = true, .limit = 2});
    for (uint8_t tag = 1; tag <= 4; ++tag) {
        ASSERT_EQ(Completed(Write(Bytes(8, tag))), STATUS_SUCCESS);
    }
    const auto bounded = bus_->Trace();
    ASSERT_EQ(bounded.size(), 2u);
    EXPECT_EQ(bounded[0].data, Bytes(8, 3));
    EXPECT_EQ(bounded[1].data, Bytes(8, 4));
    EXPECT_EQ(bus_->TraceDropped(), 2u);

    // A tighter bound applies at once; clearing forgets the count.
    bus_->SetTraceOptions({.enabled = true, .limit = 1});
    ASSERT_EQ(bus_->Trace().size(), 1u);
    EXPECT_EQ(bus_->Trace()[0].data, Bytes(8, 4));
    EXPECT_EQ(bus_->TraceDropped(), 3u);
    bus_->ClearTrace();
    EXPECT_EQ(bus_->TraceDropped(), 0u);
}

// A transfer whose buffer is described only by an MDL (TransferBuffer null) moves its data
// through the MDL's resident buffer; an MDL whose pages are not resident, or too short for the
// length, is refused as an invalid parameter.
TEST_F(ReaderBus, TransfersDescribedOnlyByAnMdlMoveTheirData) {
    std::array<uint8_t, 8> in{}, out{1, 2, 3, 4, 5, 6, 7, 8};
    PMDL inMdl = IoAllocateMdl(in.data(), 8, FALSE, FALSE, nullptr);
    PMDL outMdl = IoAllocateMdl(out.data(), 8, FALSE, FALSE, nullptr);
    PMDL unlocked = IoAllocateMdl(in.data(), 8, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(inMdl);
    MmProbeAndLockPages(outMdl, KernelMode, IoReadAccess);
    auto byMdl = [&](USBD_PIPE_HANDLE pipe, PMDL mdl, ULONG length, bool read) -> Submission& {
        Submission& s = NewSubmission();
        UsbBuildInterruptOrBulkTransferRequest(
            &s.urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, nullptr, mdl, length,
            read ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, nullptr);
        (void)Send(s, port_->Pdo());
        return s;
    };
    port_->SendIn(kIn, {9, 8, 7, 6, 5, 4, 3, 2});
    Submission& r = byMdl(in_, inMdl, 8, true);
    Submission& w = byMdl(out_, outMdl, 8, false);
    ASSERT_EQ(Completed(r), STATUS_SUCCESS);
    ASSERT_EQ(Completed(w), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(in.begin(), in.end()), (Bytes{9, 8, 7, 6, 5, 4, 3, 2}));
    EXPECT_EQ(function_.Outs().back().second, Bytes(out.begin(), out.end()));
    for (Submission* refused : {&byMdl(in_, unlocked, 8, true), &byMdl(out_, outMdl, 9, false)}) {
        ASSERT_EQ(Completed(*refused), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(refused->urb.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
    }
    MmUnlockPages(outMdl);
    for (PMDL mdl : {inMdl, outMdl, unlocked}) IoFreeMdl(mdl);
}

// An endpoint that declares a maximum packet size of 0 carries no data. A transfer with data on
// it fails at once, in either direction and at either pace, and the bus goes on serving: before,
// an OUT transfer was offered to the device zero bytes at a time without end, the bus thread
// never blocked and the clock could not move (the emulated kernel's watchdog ended the run).
class ZeroPacketEndpoints : public UsbTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ZeroPacketEndpoints, TransferWithDataFailsAtOnce) {
    bus_->SetOptions(emu::usb::BusOptions{.wireModel = GetParam()});
    Port& port = Plug(emu::usb::descriptors::LargePackets(0));
    Configuration config = Configure(port);
    ASSERT_EQ(config.status, STATUS_SUCCESS);
    USBD_PIPE_HANDLE in = config.Pipe(kIn);
    USBD_PIPE_HANDLE out = config.Pipe(kOut);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    port.SendIn(kIn, {1, 2, 3, 4, 5, 6, 7, 8});
    for (int round = 0; round < 2; ++round) {
        Submission& w = Transfer(port, out, 8, false, {1, 2, 3, 4, 5, 6, 7, 8});
        Submission& r = Transfer(port, in, 8, true);
        for (Submission* s : {&w, &r}) {
            ASSERT_TRUE(Wait(*s, 100)) << "round " << round;
            EXPECT_EQ(s->status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(s->urb.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
        }
    }
    EXPECT_TRUE(function_.Outs().empty());
}

INSTANTIATE_TEST_SUITE_P(Pace, ZeroPacketEndpoints, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Wire" : "AtOnce"; });

// A transfer states its direction in TransferFlags, and the flag must agree with its pipe: a
// read that leaves USBD_TRANSFER_DIRECTION_IN clear, or a write that sets it, is refused at once
// and moves nothing. (The USB stack learns the direction from the flag; a read without it was
// served here but not by a stack that follows the flag, where the driver's reads never ran.)
TEST_F(UsbTest, TransferWhoseDirectionFlagDisagreesWithItsPipeIsRefused) {
    Port& port = Plug();
    Configuration config = Configure(port);
    ASSERT_EQ(config.status, STATUS_SUCCESS);
    port.SendIn(kIn, {1, 2, 3, 4, 5, 6, 7, 8});
    Submission& readAsWrite = Transfer(port, config.Pipe(kIn), 8, false);
    Submission& writeAsRead = Transfer(port, config.Pipe(kOut), 8, true);
    for (Submission* s : {&readAsWrite, &writeAsRead}) {
        ASSERT_TRUE(Wait(*s, 100));
        EXPECT_EQ(s->status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(s->urb.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(port.PendingIn(kIn), 1u) << "the refused read took the device's packet";
    EXPECT_TRUE(function_.Outs().empty());
    Submission& read = Transfer(port, config.Pipe(kIn), 8, true);
    ASSERT_TRUE(Wait(read, 100));
    EXPECT_EQ(read.status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace usbtest

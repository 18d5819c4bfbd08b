// The machine on the emulated kernel and bus: a small probe driver, loaded and started as the
// I/O manager does it, attaches above the reader's PDO and talks to the reader through real
// URBs; the application's and the system's views reach it as the requests Windows sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "card_time.hpp"
#include "common/emu_fixture.hpp"
#include "emu/usb.h"
#include "sim/machine.hpp"
#include "sim/packets.hpp"

namespace {

using namespace sim::proto;

// ---------------------------------------------------------------------------------------------
// The probe: a function driver that records what reaches it and lets the test drive the USB
// device through its lower device, as a driver would.
// ---------------------------------------------------------------------------------------------
namespace probe {

// With buffered I/O, input and output share one system buffer, so the echo can be reversed in
// place.
const ULONG IOCTL_PROBE_ECHO = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, 0);
// A request with this code stays pending in the extension until CompleteHeld finishes it or a
// cancel reaches CancelHeld.
const ULONG IOCTL_PROBE_HOLD = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, 0);
// DeviceControl has no case for this code on purpose: it falls through to the default branch and
// shows how a refusal comes back to the application.
const ULONG IOCTL_PROBE_REFUSE = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, 0);
// Reverses its input (in the system buffer) into the output buffer its MDL describes.
const ULONG IOCTL_PROBE_ECHO_DIRECT = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_OUT_DIRECT, 0);

// Lives in the device object's own extension memory, so it ends with IoDeleteDevice; Pnp takes
// what it needs from it before that call.
struct Extension {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PIRP held;              // guarded by the cancel spin lock
    UNICODE_STRING reader;  // the smart-card reader interface, enabled while started
};

// AddDevice registers this interface class on the reader's PDO. Handles open through it, so its
// enabled state decides whether an open finds the device.
constexpr GUID kReaderInterface = {
    0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

// One request as it reached the probe. The three power fields stay zero unless the major function
// is IRP_MJ_POWER.
struct Record {
    UCHAR major;
    UCHAR minor;
    PFILE_OBJECT file;
    ULONG powerType;
    ULONG powerState;
    ULONG action;
};

// Guards the log, because a request sent with SubmitOnThread is noted on a thread other than the
// test's.
std::mutex logMutex;
std::vector<Record> log;
// The probe's current device: set at the end of a successful AddDevice and cleared when the remove
// request is handled. Tests read null as "the stack is gone", and Submit needs it to be non-null.
PDEVICE_OBJECT device;
// Makes Pnp fail the query-stop request itself, without passing it down, so that the system has to
// call the stop off.
bool failQueryStop;
// Faults of the probe's interface handling: enabled already in AddDevice, before the start;
// left enabled at the removal.
bool enableAtAdd;
// Pnp checks this flag for a stop as well as for both kinds of removal, so setting it also leaves
// the interface enabled across a stop.
bool keepInterfaceAtRemoval;

// Has to run before the request is completed or passed down: afterwards the stack location, and
// perhaps the IRP itself, no longer belongs to the probe.
void Note(PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    Record r{s->MajorFunction, s->MinorFunction, s->FileObject, 0, 0, 0};
    // The parameters are a union, so the power members mean something only for a power request;
    // reading them for another major function would log that request's unrelated bytes.
    if (s->MajorFunction == IRP_MJ_POWER) {
        r.powerType = s->Parameters.Power.Type;
        r.powerState = s->Parameters.Power.State.SystemState;
        r.action = s->Parameters.Power.ShutdownType;
    }
    std::lock_guard lock(logMutex);
    log.push_back(r);
}

// Swapping under the lock hands out the log and empties it in one step, so no record is lost or
// seen twice. Tests also call it just to discard what their preparation caused.
std::vector<Record> Take() {
    std::lock_guard lock(logMutex);
    std::vector<Record> r;
    r.swap(log);
    return r;
}

// Reduces the records to major and minor codes, so that a test can compare a whole sequence of
// requests, order included, with one literal list.
std::vector<std::pair<UCHAR, UCHAR>> Requests(const std::vector<Record>& records) {
    std::vector<std::pair<UCHAR, UCHAR>> r;
    for (const Record& rec : records) r.emplace_back(rec.major, rec.minor);
    return r;
}

Extension* Ext(PDEVICE_OBJECT d) {
    return static_cast<Extension*>(d->DeviceExtension);
}

// For a buffered request, the information value is the number of bytes the I/O manager copies back
// to the caller, so an error keeps it at zero.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    // The IRP may be freed inside this call, which is why the status is returned from the
    // parameter and not read back from the IRP.
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Serves create, cleanup, close and shutdown. These end at the probe and are not passed to the
// lower device.
NTSTATUS Simple(PDEVICE_OBJECT, PIRP irp) {
    Note(irp);
    return Complete(irp, STATUS_SUCCESS);
}

// Entered with the cancel spin lock held, as the I/O manager calls cancel routines. The pointer is
// cleared before the lock is released, so CompleteHeld can't pick up the same request, and the
// completion happens outside the lock.
void CancelHeld(PDEVICE_OBJECT d, PIRP irp) {
    Ext(d)->held = nullptr;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED);
}

// Notes the request first, so refused and failed ones appear in the log too. Apart from the held
// request, each branch completes the IRP before returning.
NTSTATUS DeviceControl(PDEVICE_OBJECT d, PIRP irp) {
    Note(irp);
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    const ULONG in = s->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = s->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    switch (s->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_PROBE_ECHO: {
            // The reversed bytes must fit the caller's buffer. Three bytes in with room for eight
            // give three bytes out; with room for two the request fails and nothing is reversed.
            if (out < in) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            std::reverse(buffer, buffer + in);
            return Complete(irp, STATUS_SUCCESS, in);
        }
        case IOCTL_PROBE_ECHO_DIRECT: {
            // For the direct method the I/O manager describes the output buffer with an MDL, and
            // builds none when the output length is zero. An output length of 0 therefore ends
            // here with STATUS_INVALID_PARAMETER.
            if (irp->MdlAddress == nullptr || MmGetMdlByteCount(irp->MdlAddress) != out)
                return Complete(irp, STATUS_INVALID_PARAMETER);
            // Mapping the pages into system space can fail and give null, so the pointer is
            // checked before use.
            auto* target = static_cast<uint8_t*>(
                MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            if (target == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            // Without this check, an input longer than the output would be written past the end of
            // the mapped buffer.
            if (out < in) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            // Input and output are separate memory here, so the bytes are copied in reverse and
            // the system buffer stays as it was.
            std::reverse_copy(buffer, buffer + in, target);
            return Complete(irp, STATUS_SUCCESS, in);
        }
        case IOCTL_PROBE_HOLD: {
            KIRQL irql;
            // The cancel check, the cancel routine and the held pointer are handled under one hold
            // of this lock, so a cancel sees the request either not yet held or fully held.
            IoAcquireCancelSpinLock(&irql);
            // A cancel that came before the routine was set found nothing to call. Unless the
            // request is completed here, it would stay held with no one left to cancel it.
            if (irp->Cancel) {
                IoReleaseCancelSpinLock(irql);
                return Complete(irp, STATUS_CANCELLED);
            }
            // The extension has room for one held request, so the previous one must have been
            // completed or cancelled before the next is sent.
            IoSetCancelRoutine(irp, CancelHeld);
            Ext(d)->held = irp;
            // Marked pending before the lock is released, because from then on another thread may
            // complete the IRP and its stack location must not be touched. A request marked this
            // way has to return STATUS_PENDING.
            IoMarkIrpPending(irp);
            IoReleaseCancelSpinLock(irql);
            return STATUS_PENDING;
        }
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Completes the held request with success and one byte of output.
bool CompleteHeld() {
    // The lock keeps a cancel from taking the request between reading the pointer and removing its
    // cancel routine.
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = Ext(device)->held;
    // Taking the cancel routine off the request claims it. If nothing is held, or the routine was
    // already gone, a cancel owns the completion and false is returned; completing it here too
    // would complete one IRP twice.
    if (irp == nullptr || IoSetCancelRoutine(irp, nullptr) == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return false;
    }
    Ext(device)->held = nullptr;
    IoReleaseCancelSpinLock(irql);
    // Writes one byte into the system buffer, so the held request must have been sent with an
    // output length of at least 1; the tests use 4.
    static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer)[0] = 0x5A;
    Complete(irp, STATUS_SUCCESS, 1);
    return true;
}

// Requests are passed down after the probe's own work when the device is going away, but before it
// when the device is starting, so the interface is enabled only over a started lower device. The
// minor code is copied out first because the IRP is out of reach once it has been passed on.
NTSTATUS Pnp(PDEVICE_OBJECT d, PIRP irp) {
    Note(irp);
    Extension* ext = Ext(d);
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // Failing the query here keeps the lower device from hearing of it.
    // SystemRequestsArriveAsWindowsSendsThem expects a cancel-stop request to follow.
    if (minor == IRP_MN_QUERY_STOP_DEVICE && failQueryStop) {
        return Complete(irp, STATUS_UNSUCCESSFUL);
    }
    // The interface goes off before the lower device hears of the stop or removal, so no new
    // handle can be opened through it while the stack is being taken down.
    if ((minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE ||
         minor == IRP_MN_STOP_DEVICE) &&
        !keepInterfaceAtRemoval) {
        (void)IoSetDeviceInterfaceState(&ext->reader, FALSE);
    }
    // A plug and play request that the driver accepts goes down with a success status already set.
    irp->IoStatus.Status = STATUS_SUCCESS;
    // No completion routine is needed, so the lower driver reuses this stack location. The result
    // is simply what IofCallDriver returns.
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IofCallDriver(ext->lower, irp);
    // Enabling waits for the lower device's successful start. After a failed start the interface
    // stays as it was, so applications aren't invited to a device that isn't working.
    if (minor == IRP_MN_START_DEVICE && NT_SUCCESS(status)) {
        (void)IoSetDeviceInterfaceState(&ext->reader, TRUE);
    }
    // The lower device has handled the removal by now. The order below matters: the extension is
    // part of the device object, so the name is freed and the lower device detached before the
    // deletion, and nothing may use `ext` or `d` after it.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        RtlFreeUnicodeString(&ext->reader);
        IoUnregisterShutdownNotification(d);
        IoDetachDevice(ext->lower);
        IoDeleteDevice(d);
        device = nullptr;
    }
    return status;
}

// Announces readiness for the next power request while the IRP still belongs to this driver,
// before its stack location is given up. Power requests travel on through PoCallDriver and not
// IofCallDriver.
NTSTATUS Power(PDEVICE_OBJECT d, PIRP irp) {
    Note(irp);
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(Ext(d)->lower, irp);
}

// Builds the probe's layer over the PDO but sends nothing to the device; the USB side starts with
// Configure, after the start request.
NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT fdo;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) return status;
    Extension* ext = Ext(fdo);
    ext->self = fdo;
    // The returned device is the one that was on top before the attachment. Requests are passed
    // down to it, and it is what Pnp later detaches from.
    ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    ext->held = nullptr;
    GUID guid = kReaderInterface;
    // Registration alone leaves the interface disabled. It yields the link name that the later
    // enable and disable calls need and that Pnp frees on removal.
    status = IoRegisterDeviceInterface(pdo, &guid, nullptr, &ext->reader);
    if (!NT_SUCCESS(status)) return status;
    // Without this registration the shutdown request would not reach the device; Pnp withdraws it
    // again before deleting the device.
    status = IoRegisterShutdownNotification(fdo);
    if (!NT_SUCCESS(status)) return status;
    if (enableAtAdd) (void)IoSetDeviceInterfaceState(&ext->reader, TRUE);
    fdo->Flags |= DO_POWER_PAGABLE;  // as the USB PDO below has it
    // A device created in AddDevice must clear this flag itself; while it is set, the I/O manager
    // lets nothing open or attach to the device.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // Published last, so the tests see a non-null device only once it is attached, registered and
    // ready for requests.
    device = fdo;
    return STATUS_SUCCESS;
}

// Fills in the dispatch routines that the tests exercise. Internal device control has no entry,
// because Submit sends URBs straight to the lower device and not through the probe.
NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = Simple;
    driver->MajorFunction[IRP_MJ_CLOSE] = Simple;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Simple;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = Simple;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = Pnp;
    driver->MajorFunction[IRP_MJ_POWER] = Power;
    driver->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

// ----- the USB side, run in the test's thread as a driver's own code would -------------------
NTSTATUS UrbDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops the I/O manager from processing the IRP further, since Submit allocated it, still has
    // to read its status and frees it itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One URB with a time limit; a request that outlives it is cancelled and waited for.
NTSTATUS Submit(PURB urb, int64_t timeoutMs = 10000) {
    // The IRP goes directly to the lower device, so that device's stack size is enough and the
    // probe needs no location of its own.
    PDEVICE_OBJECT lower = Ext(device)->lower;
    PIRP irp = IoAllocateIrp(lower->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The event and the caller's URB live on the stack, so this function must not return before
    // the completion routine has run.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    // The three TRUE arguments call the routine on success, error and cancel alike; if one outcome
    // were left out, the wait below could go on for ever.
    IoSetCompletionRoutine(irp, UrbDone, &done, TRUE, TRUE, TRUE);
    (void)IofCallDriver(lower, irp);
    LARGE_INTEGER limit;
    // A negative limit is relative to now and counts 100 ns ticks: 100 ms becomes -1,000,000.
    limit.QuadPart = -timeoutMs * emu::kTicksPerMs;
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
        IoCancelIrp(irp);
        // Cancelling only asks for completion, so this second wait has no limit. If the transfer
        // finished just before the cancel, the event is set already and its real status is
        // returned.
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

// Filled by Configure from the selected interface and used by Read and Write. The handles belong
// to one configuration, so a reader that was removed and plugged in again has to be configured
// anew.
struct Pipes {
    USBD_PIPE_HANDLE in = nullptr;
    USBD_PIPE_HANDLE out = nullptr;
};
Pipes pipes;

// Does what a USB function driver does at its start: reads the configuration descriptor, selects
// the configuration with its first interface and keeps the pipe handles. The descriptors are
// fetched in one request, so the whole set has to fit into 256 bytes.
NTSTATUS Configure() {
    URB urb{};
    uint8_t configuration[256] = {};
    UsbBuildGetDescriptorRequest(&urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, configuration, nullptr,
                                 sizeof configuration, nullptr);
    NTSTATUS status = Submit(&urb);
    if (!NT_SUCCESS(status)) return status;
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration);
    // Each -1 is a wildcard, so the first interface in the descriptor matches.
    PUSB_INTERFACE_DESCRIPTOR id = USBD_ParseConfigurationDescriptorEx(cd, cd, -1, -1, -1, -1, -1);
    if (id == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // The entry with a null descriptor ends the list. The request builder fills in the Interface
    // member of the first entry.
    USBD_INTERFACE_LIST_ENTRY list[2] = {{id, nullptr}, {nullptr, nullptr}};
    PURB select = USBD_CreateConfigurationRequestEx(cd, list);
    if (select == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    status = Submit(select);
    if (NT_SUCCESS(status)) {
        // This information lies inside the URB that was just submitted, so the handles must be
        // copied before the URB is freed below.
        PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
        for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
            // The direction bit of the endpoint address sorts the pipes. With several pipes in one
            // direction, the last one would be kept.
            if (USB_ENDPOINT_DIRECTION_IN(info->Pipes[i].EndpointAddress)) {
                pipes.in = info->Pipes[i].PipeHandle;
            } else {
                pipes.out = info->Pipes[i].PipeHandle;
            }
        }
    }
    // The request builder allocated this URB from pool, so it is freed whether or not the
    // selection succeeded.
    ExFreePool(select);
    return status;
}

NTSTATUS Write(const Packet& packet) {
    // The URB takes a non-const buffer. The local copy lives long enough because Submit returns
    // only after the transfer has ended.
    Packet copy = packet;
    URB urb{};
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes.out,
                                           copy.data(), nullptr, PACKET_SIZE,
                                           USBD_TRANSFER_DIRECTION_OUT, nullptr);
    return Submit(&urb);
}

NTSTATUS Write(const std::vector<Packet>& packets) {
    // Stops at the first failure, so the packets after it are not sent and the caller gets that
    // failure's status.
    for (const Packet& p : packets) {
        const NTSTATUS status = Write(p);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// The next IN packet; nothing when none arrives within the limit.
std::optional<Packet> Read(int64_t timeoutMs = 5000) {
    Packet packet{};
    URB urb{};
    UsbBuildInterruptOrBulkTransferRequest(
        &urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes.in, packet.data(), nullptr,
        PACKET_SIZE, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    const NTSTATUS status = Submit(&urb, timeoutMs);
    // Short transfers are accepted by the bus but not here: a packet counts only if all 8 bytes
    // arrived. A timeout, a failed URB and a short packet all look the same to the caller.
    if (!NT_SUCCESS(status) || urb.UrbBulkOrInterruptTransfer.TransferBufferLength != 8) {
        return std::nullopt;
    }
    return packet;
}

// A reply: its header, then as many chunks as the header announces.
std::vector<Packet> ReadReply() {
    std::vector<Packet> packets;
    std::optional<Packet> header = Read();
    if (!header) return packets;
    packets.push_back(*header);
    // The total is in bytes 3 and 4, low byte first; a total of 2 means one chunk follows. A
    // packet that isn't a reply header, such as a card event, announces nothing and is returned
    // alone.
    size_t left = (*header)[0] == PKT_REPLY ? size_t((*header)[3] | (*header)[4] << 8) : 0;
    while (left > 0) {
        std::optional<Packet> chunk = Read();
        // A missing chunk ends the loop, and what arrived so far is returned for the test to
        // judge.
        if (!chunk) break;
        packets.push_back(*chunk);
        // Limiting the subtraction to what is left keeps the unsigned count from wrapping when a
        // chunk carries more than was announced.
        left -= std::min<size_t>(left, (*chunk)[1]);
    }
    return packets;
}

// Joins the data bytes of the chunks: byte 1 holds the count and the data starts at byte 2. Reply
// headers and events are passed over, so a whole reply can be given as it is.
std::vector<uint8_t> DataOf(const std::vector<Packet>& packets) {
    std::vector<uint8_t> data;
    for (const Packet& p : packets) {
        if (p[0] == PKT_DATA) data.insert(data.end(), p.begin() + 2, p.begin() + 2 + p[1]);
    }
    return data;
}

}  // namespace probe

// ---------------------------------------------------------------------------------------------
class MachineTest : public emu::testing::EmuTest {
 protected:
    // The probe's state is global and outlives a test, so each test starts by resetting it. The
    // reader is taken from the new machine, which relies on machine_ being declared before
    // reader_.
    MachineTest() : machine_(std::make_unique<sim::Machine>()), reader_(&machine_->Plug()) {
        probe::Take();
        probe::failQueryStop = false;
        probe::enableAtAdd = false;
        probe::keepInterfaceAtRemoval = false;
        probe::pipes = {};
    }
    void TearDown() override {
        // Destroys the machine while the base fixture is still in place; left to the member's
        // destructor, it would go only after the base's TearDown.
        machine_.reset();
        EmuTest::TearDown();
    }
    // Brings the stack up to a configured reader and drops the requests this caused, so a test's
    // log begins with its own. A failed ASSERT leaves only this helper, and the calling test goes
    // on.
    void StartProbe() {
        ASSERT_EQ(machine_->LoadDriver(probe::Entry, u"probe"), STATUS_SUCCESS);
        ASSERT_EQ(machine_->AddAndStart(*reader_), STATUS_SUCCESS);
        ASSERT_EQ(probe::Configure(), STATUS_SUCCESS);
        probe::Take();
    }
    // Takes the next IN packet for the reply's header, so a card event or ATR chunk that is still
    // waiting must be read first.
    std::vector<Packet> Exchange(uint8_t code, const std::vector<uint8_t>& data = {}) {
        EXPECT_EQ(probe::Write(Command(code, data)), STATUS_SUCCESS);
        return probe::ReadReply();
    }

    std::unique_ptr<sim::Machine> machine_;
    // Owned by the machine: replacing machine_ leaves this pointer invalid until it is set from
    // the new machine's Plug.
    sim::PluggedReader* reader_;
};

// No create reaches a stack whose start has not completed, even through an interface its
// driver enabled too early; once started, the open goes through.
TEST_F(MachineTest, NoCreateReachesTheStackBeforeItsStartCompleted) {
    probe::enableAtAdd = true;
    ASSERT_EQ(machine_->LoadDriver(probe::Entry, u"probe"), STATUS_SUCCESS);
    ASSERT_EQ(machine_->AddDevice(*reader_), STATUS_SUCCESS);
    ASSERT_TRUE(machine_->ReaderInterfaceEnabled(*reader_));
    probe::Take();
    // The interface is enabled, so its name is found, but the open is still refused because the
    // stack has not started. An interface that isn't enabled gives STATUS_OBJECT_NAME_NOT_FOUND
    // instead.
    EXPECT_EQ(machine_->Open(*reader_)->OpenStatus(), STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(probe::Requests(probe::Take()).empty());
    ASSERT_EQ(machine_->Start(*reader_), STATUS_SUCCESS);
    EXPECT_EQ(machine_->Open(*reader_)->OpenStatus(), STATUS_SUCCESS);
}

// An orderly removal never completes while an application holds a handle: the system vetoes
// it before any driver hears of it, and the device keeps serving the handle. Once the handle
// is closed the removal goes through, and the device's interfaces are disabled even when its
// driver leaves them enabled.
TEST_F(MachineTest, OrderlyRemovalIsVetoedWhileAHandleIsOpen) {
    probe::keepInterfaceAtRemoval = true;
    StartProbe();
    auto handle = machine_->Open(*reader_);
    ASSERT_EQ(handle->OpenStatus(), STATUS_SUCCESS);
    probe::Take();
    EXPECT_EQ(machine_->OrderlyRemove(*reader_), STATUS_PLUGPLAY_QUERY_VETOED);
    EXPECT_TRUE(probe::Requests(probe::Take()).empty());
    EXPECT_NE(probe::device, nullptr);
    const uint8_t ping[] = {1, 2, 3};
    EXPECT_EQ(handle->Control(probe::IOCTL_PROBE_ECHO, ping, 3).status, STATUS_SUCCESS);
    // Destroying the handle sends its cleanup and close; the Take that follows removes them from
    // the log.
    handle.reset();
    probe::Take();
    EXPECT_EQ(machine_->OrderlyRemove(*reader_), STATUS_SUCCESS);
    EXPECT_EQ(probe::device, nullptr);
    // The probe was told to leave its interface alone, so it must be the machine that disabled it.
    EXPECT_FALSE(machine_->ReaderInterfaceEnabled(*reader_));
}

TEST_F(MachineTest, ProbeAttachedAbovePdoTalksToTheReaderThroughUrbs) {
    StartProbe();
    ASSERT_NE(probe::device, nullptr);
    EXPECT_EQ(reader_->Top(), probe::device);
    EXPECT_EQ(probe::Ext(probe::device)->lower, reader_->Pdo());
    EXPECT_TRUE(reader_->port().IsConfigured());

    ASSERT_EQ(probe::Write(Control(CTL_GET_STATUS)), STATUS_SUCCESS);
    EXPECT_EQ(probe::Read(), CardStatusEvent(false));

    auto card = std::make_shared<sim::IsoCard>();
    reader_->InsertCard(card);
    EXPECT_EQ(probe::Read(), CardStatusEvent(true));

    ASSERT_EQ(probe::Write(Control(CTL_POWER_UP, CTL_RESET_PARAMETER)), STATUS_SUCCESS);
    std::vector<Packet> atr;
    const std::vector<uint8_t> expected =
        sim::BuildAtr(sim::Protocols::Both, card->config().historical);
    // A packet carries up to six ATR bytes, so the division rounds up: 13 bytes need (13 + 5) / 6
    // = 3 packets.
    for (size_t i = 0; i < (expected.size() + 5) / 6; ++i) atr.push_back(probe::Read().value());
    EXPECT_EQ(probe::DataOf(atr), expected);

    const auto reply =
        Exchange(CMD_TRANSMIT_APDU, {0x00, 0xB0, 0x00, 0x00, 0x00, 0x04});  // no EF yet
    ASSERT_FALSE(reply.empty());
    // The reader reports success because the exchange itself worked; the card's refusal, 69 86,
    // travels as the two data bytes.
    EXPECT_EQ(reply[0], ReplyHeader(REPLY_SUCCESS, 2));
    EXPECT_EQ(probe::DataOf(reply), (std::vector<uint8_t>{0x69, 0x86}));

    const std::string trace = machine_->TraceText();
    // Checks that each line is somewhere in the trace, not the order in which they appear.
    for (const char* line : {"CONTROL CTL_GET_STATUS", "EVENT EVT_CARD_STATUS card absent",
                             "EVENT EVT_CARD_STATUS card present",
                             "CONTROL CTL_POWER_UP param=0x40", "COMMAND CMD_TRANSMIT_APDU data=6",
                             "REPLY status=5 (success) total=2", "DATA n=2 69 86"}) {
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
    }
}

TEST_F(MachineTest, PinEntryRunsInVirtualTimeAndTheDigitsStayOffTheBus) {
    StartProbe();
    auto card = std::make_shared<sim::IsoCard>();
    reader_->InsertCard(card);
    probe::Read();
    probe::Write(Control(CTL_POWER_UP, CTL_RESET_PARAMETER));
    const size_t atrChunks =
        (sim::BuildAtr(sim::Protocols::Both, card->config().historical).size() + 5) / 6;
    // Each ATR chunk has to be read here, or the first Exchange would take a leftover one for its
    // reply header.
    for (size_t i = 0; i < atrChunks; ++i) ASSERT_TRUE(probe::Read().has_value());

    const std::vector<uint8_t> block = {3,    0x09, 0x04, 8,    0x00, 0x81, 0x82, 0,    0,
                                        0x82, 0x08, 0x00, 13,   0x00, 0x20, 0x00, 0x80, 0x08,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Exchange(CMD_VERIFY_PIN_START, block),
              (std::vector<Packet>{ReplyHeader(REPLY_SUCCESS, 0)}));
    const emu::Ticks started = machine_->Now();
    // The first key comes after 500 ms and the others 400 ms apart: 500, 900, 1300, 1700 and 2100
    // ms.
    reader_->keypad().TypeAfterMs(500, "1234#", 400);  // the last key at 2100 ms

    auto poll = [&] {
        const auto reply = Exchange(CMD_GET_KEY);
        EXPECT_EQ(reply.size(), 2u);
        // A key reply is a header and one chunk whose first data byte is the key code. The
        // fallback value merely lets the comparison fail without reading past a short reply.
        return reply.size() == 2 ? reply[1][2] : uint8_t(0xEE);
    };
    // 100 ms past the last key, so the five keys are waiting and five polls fetch them in order.
    machine_->AdvanceMs(2200);
    std::vector<uint8_t> keys;
    for (int i = 0; i < 5; ++i) keys.push_back(poll());
    // The host learns that a digit was pressed but not which one.
    EXPECT_EQ(keys, (std::vector<uint8_t>{KEY_DIGIT, KEY_DIGIT, KEY_DIGIT, KEY_DIGIT, KEY_ENTER}));

    // The entry timer runs 3 s from the last key, in clock time. (A poll in the very tick the
    // timer is due may come before or after it; one a millisecond later comes after.)
    const emu::Ticks lastKey = started + 2100 * emu::kTicksPerMs;
    // The step is worked out from the current time, so clock time spent in the polls doesn't add
    // up. This stops 50 ms before the 3 s run out.
    machine_->AdvanceMs((lastKey + 2950 * emu::kTicksPerMs - machine_->Now()) / emu::kTicksPerMs);
    EXPECT_EQ(poll(), KEY_NONE);
    machine_->AdvanceMs((lastKey + 3001 * emu::kTicksPerMs - machine_->Now()) / emu::kTicksPerMs);
    EXPECT_EQ(poll(), KEY_TIMEOUT);

    const auto finished = Exchange(CMD_VERIFY_PIN_FINISH);
    EXPECT_EQ(probe::DataOf(finished), (std::vector<uint8_t>{0x90, 0x00}));
    EXPECT_TRUE(card->PinVerified());

    // Neither in one packet nor across packets do the digits travel.
    const std::vector<uint8_t> pin = {'1', '2', '3', '4'};
    std::vector<uint8_t> wire;
    // Joining the data of all transfers lets the search also find digits that are split across
    // neighbouring packets.
    for (const emu::usb::TraceRecord& r : machine_->bus().Trace()) {
        wire.insert(wire.end(), r.data.begin(), r.data.end());
    }
    // An empty trace would let the search below succeed without proving anything.
    EXPECT_FALSE(wire.empty());
    EXPECT_EQ(std::search(wire.begin(), wire.end(), pin.begin(), pin.end()), wire.end());
    const std::vector<uint8_t> sent = card->Received().back();
    // The digits did reach the card in this same form, which shows that the search of the bus
    // looked for the right bytes.
    EXPECT_NE(std::search(sent.begin(), sent.end(), pin.begin(), pin.end()), sent.end());
}

TEST_F(MachineTest, ApplicationRequestsReachTheTopOfTheStack) {
    StartProbe();
    auto handle = machine_->Open(*reader_);
    EXPECT_EQ(handle->OpenStatus(), STATUS_SUCCESS);

    const std::vector<uint8_t> in = {1, 2, 3};
    auto echoed = handle->Control(probe::IOCTL_PROBE_ECHO, in, 8);
    EXPECT_EQ(echoed.status, STATUS_SUCCESS);
    // The caller offered eight bytes, and the output is cut to the three that the driver reported.
    EXPECT_EQ(echoed.information, 3u);
    EXPECT_EQ(echoed.output, (std::vector<uint8_t>{3, 2, 1}));
    EXPECT_EQ(handle->Control(probe::IOCTL_PROBE_ECHO, in, 2).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(handle->Control(probe::IOCTL_PROBE_REFUSE, {}, 0).status,
              STATUS_INVALID_DEVICE_REQUEST);

    // An asynchronous request that the driver holds: cancelled, then one completed.
    auto held = handle->Submit(probe::IOCTL_PROBE_HOLD, {}, 4);
    EXPECT_EQ(held->DispatchStatus(), STATUS_PENDING);
    EXPECT_FALSE(held->Done());
    // The request is still held by the probe, so the limited wait ends without a result and leaves
    // the request in place.
    EXPECT_FALSE(held->Wait(100).has_value());
    EXPECT_TRUE(held->Cancel());
    EXPECT_EQ(held->Wait()->status, STATUS_CANCELLED);

    held = handle->SubmitOnThread(probe::IOCTL_PROBE_HOLD, {}, 4);
    machine_->AdvanceMs(1);  // the application thread reaches the driver and waits
    EXPECT_TRUE(probe::CompleteHeld());
    const auto done = held->Wait();
    EXPECT_EQ(done->status, STATUS_SUCCESS);
    EXPECT_EQ(done->output, (std::vector<uint8_t>{0x5A}));

    EXPECT_EQ(handle->Cleanup(), STATUS_SUCCESS);
    EXPECT_EQ(handle->Close(), STATUS_SUCCESS);
    const auto records = probe::Take();
    std::vector<UCHAR> majors;
    for (const auto& r : records) {
        majors.push_back(r.major);
        EXPECT_EQ(r.file, handle->file());
    }
    // The five control requests are two echoes, the refused one and two held ones. Completion and
    // cancelling add no entries, since they bring no new request to the driver.
    EXPECT_EQ(majors,
              (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_DEVICE_CONTROL,
                                  IRP_MJ_DEVICE_CONTROL, IRP_MJ_DEVICE_CONTROL,
                                  IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

TEST_F(MachineTest, DirectMethodOutputTravelsThroughTheMdl) {
    StartProbe();
    auto handle = machine_->Open(*reader_);
    // Measured after the open, so the handle's own allocations are in the baseline and only what
    // the requests leave behind would show.
    const uint64_t poolBefore = emu::Pool().outstanding;
    const std::vector<uint8_t> in = {1, 2, 3};
    auto echoed = handle->Control(probe::IOCTL_PROBE_ECHO_DIRECT, in, 5);
    EXPECT_EQ(echoed.status, STATUS_SUCCESS);
    EXPECT_EQ(echoed.output, (std::vector<uint8_t>{3, 2, 1}));
    // No output buffer: no MDL at all.
    EXPECT_EQ(handle->Control(probe::IOCTL_PROBE_ECHO_DIRECT, in, 0).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(emu::Pool().outstanding, poolBefore);  // the MDL went with the request
}

TEST_F(MachineTest, SystemRequestsArriveAsWindowsSendsThem) {
    StartProbe();
    using P = std::pair<UCHAR, UCHAR>;

    EXPECT_EQ(machine_->Stop(*reader_), STATUS_SUCCESS);
    EXPECT_EQ(machine_->Start(*reader_), STATUS_SUCCESS);
    probe::failQueryStop = true;
    EXPECT_EQ(machine_->Stop(*reader_), STATUS_UNSUCCESSFUL);
    // A completed stop is a query followed by the stop itself, and a start is followed by a
    // capabilities query. The refused query is answered by a cancel-stop, and no stop request
    // comes.
    EXPECT_EQ(probe::Requests(probe::Take()),
              (std::vector<P>{{IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE},
                              {IRP_MJ_PNP, IRP_MN_STOP_DEVICE},
                              {IRP_MJ_PNP, IRP_MN_START_DEVICE},
                              {IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES},
                              {IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE},
                              {IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE}}));

    EXPECT_EQ(machine_->Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(machine_->Wake(), STATUS_SUCCESS);
    const auto power = probe::Take();
    // Going to sleep sends a query and a set, waking up a set alone. The assertion also protects
    // the indexing below.
    ASSERT_EQ(power.size(), 3u);
    EXPECT_EQ(power[0].minor, IRP_MN_QUERY_POWER);
    EXPECT_EQ(power[1].minor, IRP_MN_SET_POWER);
    EXPECT_EQ(power[2].minor, IRP_MN_SET_POWER);
    EXPECT_EQ(power[1].powerType, ULONG(SystemPowerState));
    EXPECT_EQ(power[1].powerState, ULONG(PowerSystemSleeping3));
    EXPECT_EQ(power[1].action, ULONG(PowerActionSleep));
    EXPECT_EQ(power[2].powerState, ULONG(PowerSystemWorking));

    machine_->Shutdown();
    EXPECT_EQ(probe::Requests(probe::Take()), (std::vector<P>{{IRP_MJ_SHUTDOWN, 0}}));

    EXPECT_EQ(machine_->OrderlyRemove(*reader_), STATUS_SUCCESS);
    EXPECT_EQ(probe::Requests(probe::Take()),
              (std::vector<P>{{IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE},
                              {IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE}}));
    EXPECT_EQ(probe::device, nullptr);
    // An orderly removal takes down the driver's stack but not the hardware, so the PDO stays and
    // is again the top of its own stack.
    ASSERT_NE(reader_->Pdo(), nullptr) << "the reader is still plugged";
    EXPECT_EQ(reader_->Top(), reader_->Pdo());
    EXPECT_FALSE(reader_->port().IsConfigured());
}

TEST_F(MachineTest, SurpriseRemovalUnplugsThenRemovesAndReplugKeepsTheCard) {
    StartProbe();
    reader_->InsertCard(std::make_shared<sim::EchoCard>());
    probe::Read();

    // With false, the remove request is left to FinishRemoval. The probe's device must still exist
    // for the read below, because Submit finds the lower device through it.
    EXPECT_EQ(machine_->SurpriseRemove(*reader_, false), STATUS_SUCCESS);
    EXPECT_FALSE(reader_->Plugged());
    EXPECT_FALSE(probe::Read(100).has_value()) << "URBs fail once the reader is gone";
    EXPECT_EQ(machine_->FinishRemoval(*reader_), STATUS_SUCCESS);
    EXPECT_EQ(probe::Requests(probe::Take()),
              (std::vector<std::pair<UCHAR, UCHAR>>{{IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL},
                                                    {IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE}}));
    EXPECT_EQ(reader_->Pdo(), nullptr);

    machine_->Replug(*reader_);
    ASSERT_EQ(machine_->AddAndStart(*reader_), STATUS_SUCCESS);
    // The earlier pipe handles went with the old configuration, so the new stack has to be
    // configured before packets can move.
    ASSERT_EQ(probe::Configure(), STATUS_SUCCESS);
    probe::Write(Control(CTL_GET_STATUS));
    // The card was inserted before the removal and not again, so its presence was kept by the
    // reader itself.
    EXPECT_EQ(probe::Read(), CardStatusEvent(true));
}

TEST_F(MachineTest, HandlesOpenOnlyThroughTheEnabledReaderInterface) {
    ASSERT_EQ(machine_->LoadDriver(probe::Entry, u"probe"), STATUS_SUCCESS);
    ASSERT_EQ(machine_->AddDevice(*reader_), STATUS_SUCCESS);
    // Registered but not yet enabled: no request reaches the driver.
    EXPECT_EQ(machine_->Open(*reader_)->OpenStatus(), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(probe::Take().empty());

    ASSERT_EQ(machine_->Start(*reader_), STATUS_SUCCESS);
    // The temporary handle is destroyed at the end of the statement, which accounts for the
    // cleanup and close in the list below.
    EXPECT_EQ(machine_->Open(*reader_)->OpenStatus(), STATUS_SUCCESS);
    ASSERT_EQ(machine_->Rebalance(*reader_), STATUS_SUCCESS);
    using P = std::pair<UCHAR, UCHAR>;
    EXPECT_EQ(probe::Requests(probe::Take()),
              (std::vector<P>{{IRP_MJ_PNP, IRP_MN_START_DEVICE},
                              {IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES},
                              {IRP_MJ_CREATE, 0},
                              {IRP_MJ_CLEANUP, 0},
                              {IRP_MJ_CLOSE, 0},
                              {IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE},
                              {IRP_MJ_PNP, IRP_MN_STOP_DEVICE},
                              {IRP_MJ_PNP, IRP_MN_START_DEVICE},
                              {IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES}}));

    // Stopped, the interface is disabled again.
    ASSERT_EQ(machine_->Stop(*reader_), STATUS_SUCCESS);
    EXPECT_EQ(machine_->Open(*reader_)->OpenStatus(), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(MachineTest, RemovalAfterSurpriseRemovalWaitsForTheLastHandle) {
    StartProbe();
    auto first = machine_->Open(*reader_);
    auto second = machine_->Open(*reader_);
    ASSERT_EQ(first->OpenStatus(), STATUS_SUCCESS);
    EXPECT_EQ(machine_->SurpriseRemove(*reader_), STATUS_SUCCESS);
    // The surprise notice has been delivered, but the remove request is held back while the two
    // handles are open.
    EXPECT_TRUE(machine_->RemovalWaitsForHandles(*reader_));
    EXPECT_NE(probe::device, nullptr);

    EXPECT_EQ(first->Cleanup(), STATUS_SUCCESS);
    EXPECT_EQ(first->Close(), STATUS_SUCCESS);
    EXPECT_NE(probe::device, nullptr) << "one handle is still open";
    // Closing the last handle triggers the waiting removal within this very call, so the device is
    // already gone on the next line.
    second.reset();
    EXPECT_EQ(probe::device, nullptr);
    EXPECT_EQ(reader_->Pdo(), nullptr);
    using P = std::pair<UCHAR, UCHAR>;
    EXPECT_EQ(probe::Requests(probe::Take()), (std::vector<P>{{IRP_MJ_CREATE, 0},
                                                              {IRP_MJ_CREATE, 0},
                                                              {IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL},
                                                              {IRP_MJ_CLEANUP, 0},
                                                              {IRP_MJ_CLOSE, 0},
                                                              {IRP_MJ_CLEANUP, 0},
                                                              {IRP_MJ_CLOSE, 0},
                                                              {IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE}}));
}

TEST_F(MachineTest, ReaderFaultsShowOnTheBus) {
    StartProbe();
    // Armed before the command is sent. The fault puts 7 into the header's length byte, where a
    // normal header has 3. ReadReply looks at the packet type and the total, so it still reads the
    // rest of the reply.
    reader_->firmware().Arm(
        sim::ReaderFault{sim::ReaderFault::Kind::ReplyHeaderBytes, CMD_GET_VERSION, 1, 0, 7});
    const auto reply = Exchange(CMD_GET_VERSION);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0][1], 7);
    EXPECT_NE(machine_->TraceText().find("REPLY n=7 (malformed)"), std::string::npos);
}

// The machine's wire model switch: on, an ATR collection takes the card's character times on
// the contacts and each packet its time on the wire, whether the reader was plugged before the
// switch or after it; off (also after having been on), it takes no clock time at all.
struct WireSwitchCase {
    // Becomes the last part of the test's name, so it must be unique in the list and consist of
    // letters and digits.
    const char* name;
    bool on;
    bool plugAfterSwitch;
    bool onBefore;  // switched on first, then to `on`
};

// Lets the test framework print the case by its name instead of as raw bytes.
void PrintTo(const WireSwitchCase& c, std::ostream* os) {
    *os << c.name;
}

class MachineWire : public MachineTest, public ::testing::WithParamInterface<WireSwitchCase> {};

TEST_P(MachineWire, AtrCollectionTakesCardAndWireTimeOnlyWhenSwitchedOn) {
    const WireSwitchCase& c = GetParam();
    if (c.plugAfterSwitch) {
        // Starts from an unplugged machine, since the fixture's own reader is plugged already. The
        // old reader pointer is invalid from here until Plug below.
        machine_ = std::make_unique<sim::Machine>();
        if (c.onBefore) machine_->SetWireModel(true);
        machine_->SetWireModel(c.on);
        reader_ = &machine_->Plug();
    } else {
        if (c.onBefore) machine_->SetWireModel(true);
        machine_->SetWireModel(c.on);
    }
    EXPECT_EQ(machine_->WireModel(), c.on);
    StartProbe();
    // The longest wait for the first character that a card may take: 40000 clock cycles.
    constexpr uint32_t kStartClocks = 40000;
    auto card = std::make_shared<sim::IsoCard>(
        sim::IsoCardConfig{.timing = sim::CardTiming{.atrStartClocks = kStartClocks}});
    reader_->InsertCard(card);
    ASSERT_EQ(probe::Read(), CardStatusEvent(true));

    const std::vector<uint8_t> atr = sim::BuildAtr(sim::Protocols::Both, card->config().historical);
    // The earliest time for each chunk, counted from the reset. At the reader's default 2000 kHz,
    // the 40000 cycles alone are 20 ms.
    const std::vector<emu::Ticks> chunkTimes =
        sim::cardtime::AtrChunkTimes(atr.size(), kStartClocks, sim::ReaderConfig{}.cardClockKHz);
    // Drops the transfers of the setup, so the trace begins with the power-up packet.
    machine_->ClearTrace();
    const emu::Ticks started = machine_->Now();
    ASSERT_EQ(probe::Write(Control(CTL_POWER_UP, CTL_RESET_PARAMETER)), STATUS_SUCCESS);
    std::vector<Packet> chunks;
    for (size_t i = 0; i < chunkTimes.size(); ++i) {
        std::optional<Packet> chunk = probe::Read();
        ASSERT_TRUE(chunk.has_value()) << "chunk " << i;
        chunks.push_back(*chunk);
    }
    EXPECT_EQ(probe::DataOf(chunks), atr);
    const emu::Ticks elapsed = machine_->Now() - started;

    const auto trace = machine_->bus().Trace();
    // One OUT packet and one IN packet per chunk, so nothing else crossed the bus during the
    // collection.
    ASSERT_EQ(trace.size(), 1 + chunkTimes.size());
    const emu::usb::TraceRecord& powerUp = trace[0];
    ASSERT_FALSE(powerUp.in);
    if (!c.on) {
        // With the model off, the power up, the ATR and the transfers all happen at one and the
        // same clock tick.
        EXPECT_EQ(elapsed, 0);
        for (const emu::usb::TraceRecord& r : trace) EXPECT_EQ(r.when, started);
        return;
    }
    constexpr emu::Ticks kPacketTime = emu::usb::LowSpeedTransactionTicks(PACKET_SIZE);
    // A record's `when` minus its `wire` is the time the packet spent on the wire. The checks are
    // lower limits, so extra waiting on the bus doesn't fail them.
    EXPECT_GE(powerUp.when - powerUp.wire, kPacketTime);
    for (size_t i = 0; i < chunkTimes.size(); ++i) {
        const emu::usb::TraceRecord& in = trace[1 + i];
        // No chunk crosses the wire before the card has sent its last byte.
        EXPECT_GE(in.wire, powerUp.wire + chunkTimes[i]) << "chunk " << i;
        EXPECT_GE(in.when - in.wire, kPacketTime) << "chunk " << i;
    }
    // The last chunk can't start before the card has sent its last byte, and then needs its own
    // time on the wire.
    EXPECT_GE(elapsed, chunkTimes.back() + kPacketTime);
    // Packets share one wire one after another, so the collection takes at least the sum of their
    // times.
    EXPECT_GE(elapsed, static_cast<emu::Ticks>(trace.size()) * kPacketTime);
}

// Each final state is tried with the reader plugged before and after the switch. The off cases
// switch the model on first, so they show that switching it off really undoes it.
INSTANTIATE_TEST_SUITE_P(
    Switch, MachineWire,
    ::testing::Values(
        WireSwitchCase{.name = "OnForAPluggedReader", .on = true, .plugAfterSwitch = false},
        WireSwitchCase{.name = "OnForAReaderPluggedLater", .on = true, .plugAfterSwitch = true},
        WireSwitchCase{.name = "OffAgainForAPluggedReader",
                       .on = false,
                       .plugAfterSwitch = false,
                       .onBefore = true},
        WireSwitchCase{.name = "OffAgainForAReaderPluggedLater",
                       .on = false,
                       .plugAfterSwitch = true,
                       .onBefore = true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The simulated machine: the emulated USB bus with its readers, the driver loaded as the I/O
// manager loads it, and the two views a test takes of a driver: an application's (open,
// device control, cleanup, close) and the system's (Plug and Play, power, shutdown).
//
// Design: the machine runs inside an emulated kernel that the caller has booted (emu::Kernel,
// normally the test fixture's) and must be destroyed before it. It owns the bus and the
// readers. Requests are built as the I/O manager and the power manager build them, with
// IoAllocateIrp and a completion routine of the machine's, and sent to the top of the reader's
// device stack; a request runs its dispatch routines in the caller's thread (or, with
// SubmitOnThread, in a new emulated thread of its own), and every wait for a completion is an
// emulated wait, so the virtual clock moves while the machine waits.
//
// Teardown: the destructor removes (surprise removal, then removal) every device stack that
// still has a driver's device above its PDO, unloads a driver that LoadDriver loaded, then
// unplugs the readers and destroys the bus.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu/bus.hpp"
#include "emu/kernel.hpp"
#include "sim/card.hpp"
#include "sim/reader.hpp"

namespace sim {

class Machine;

// What a request's originator sees when it completes.
struct IoResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<uint8_t> output;  // the bytes returned (buffered and neither methods)
};

// One reader on the bus: its firmware, its port, and the device stack above its PDO.
class PluggedReader {
 public:
    Reader& firmware() { return *reader_; }
    Keypad& keypad() { return reader_->keypad(); }
    emu::usb::Port& port() { return *port_; }
    PDEVICE_OBJECT Pdo() const;
    // The top of the device stack: the PDO while no driver is attached, null once the PDO is
    // released.
    PDEVICE_OBJECT Top() const;
    bool Plugged() const { return plugged_; }
    const std::string& name() const { return name_; }

    void InsertCard(std::shared_ptr<Card> card) { reader_->InsertCard(std::move(card)); }
    void RemoveCard() { reader_->RemoveCard(); }

 private:
    friend class Machine;
    friend class FileHandle;
    std::string name_;
    std::unique_ptr<Reader> reader_;
    emu::usb::Port* port_ = nullptr;
    bool plugged_ = false;
    bool released_ = false;
    bool surprised_ = false;  // SURPRISE_REMOVAL sent, REMOVE not yet
    // AddDevice built the stack and its start has not completed successfully yet: no create
    // reaches the stack meanwhile.
    bool awaitingStart_ = false;
    // Handles opened and not yet closed; a removal after a surprise removal waits for the
    // last one's close, as Windows sends IRP_MN_REMOVE_DEVICE only then.
    int openHandles_ = 0;
    bool removeWhenClosed_ = false;
    Machine* machine_ = nullptr;
};

// A request on its way. Destroying it before it completed cancels it and waits for the
// completion.
class PendingIo {
 public:
    ~PendingIo();
    PendingIo(const PendingIo&) = delete;
    PendingIo& operator=(const PendingIo&) = delete;

    bool Done() const;
    // What the dispatch routine returned; STATUS_PENDING also while a request sent with
    // SubmitOnThread has not returned from its dispatch routine yet.
    NTSTATUS DispatchStatus() const;
    // Waits for the completion (an emulated wait; a negative limit waits without one) and
    // gives the result; nothing when the limit passed first.
    std::optional<IoResult> Wait(int64_t timeoutMs = -1);
    // IoCancelIrp; false when the request had already completed or had no cancel routine.
    bool Cancel();

    struct State;
    explicit PendingIo(std::unique_ptr<State> state);

 private:
    std::unique_ptr<State> state_;
};

// An open handle on a reader's device, as an application holds it. It must not outlive the
// machine.
class FileHandle {
 public:
    ~FileHandle();  // cleanup and close, unless done already
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // IRP_MJ_DEVICE_CONTROL, waited for. The input of METHOD_BUFFERED and the direct methods
    // travels in the system buffer; the output in it (buffered), in a locked MDL at
    // Irp->MdlAddress (direct) or at Irp->UserBuffer (neither).
    IoResult Control(ULONG code, std::span<const uint8_t> input, ULONG outputLength);
    // The same, returned as soon as the dispatch routine has returned.
    std::unique_ptr<PendingIo> Submit(ULONG code, std::span<const uint8_t> input,
                                      ULONG outputLength);
    // The same, dispatched on a new emulated thread, for requests whose dispatch routine
    // blocks; the request may not have reached the driver yet when this returns.
    std::unique_ptr<PendingIo> SubmitOnThread(ULONG code, std::span<const uint8_t> input,
                                              ULONG outputLength);
    NTSTATUS Cleanup();  // IRP_MJ_CLEANUP
    NTSTATUS Close();    // IRP_MJ_CLOSE; the handle is unusable afterwards
    PFILE_OBJECT file() { return file_.get(); }
    // The result of the IRP_MJ_CREATE that opened it.
    NTSTATUS OpenStatus() const { return openStatus_; }

 private:
    friend class Machine;
    explicit FileHandle(PluggedReader& reader);
    std::unique_ptr<PendingIo> Start(ULONG code, std::span<const uint8_t> input, ULONG outputLength,
                                     bool ownThread);

    PluggedReader& reader_;
    std::unique_ptr<FILE_OBJECT> file_;
    NTSTATUS openStatus_ = STATUS_PENDING;
    bool cleaned_ = false;
    bool closed_ = false;
};

class Machine {
 public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    emu::usb::Bus& bus() { return *bus_; }

    // The wire model, one switch for the bus and its readers, so that a run's clock shows what
    // the hardware would take. On: the bus gives each transfer its low-speed USB time
    // (BusOptions::wireModel) and every reader, plugged already or plugged later, models card
    // time (ReaderConfig::CardTime::Modelled, from the reader's next answer on). Off: neither
    // takes any time (CardTime::Instant). Until it is first set, the bus has no wire model and
    // each reader keeps the card time its ReaderConfig asks for.
    void SetWireModel(bool on);
    std::optional<bool> WireModel() const { return wireModel_; }

    // Readers. Plug creates the firmware and its PDO on the bus; the IN endpoint is the first
    // interrupt IN endpoint of the descriptors.
    PluggedReader& Plug(ReaderConfig config = {},
                        emu::usb::Descriptors descriptors = emu::usb::descriptors::Reader(),
                        std::string name = "reader");
    // Electrical unplug only: the bus ends the reader's transfers; no PnP request is sent.
    void Unplug(PluggedReader& reader);
    // Plugs the same firmware, card and all, into a new port. Any driver's device must have
    // left the old stack (after a removal).
    void Replug(PluggedReader& reader,
                emu::usb::Descriptors descriptors = emu::usb::descriptors::Reader());
    std::vector<PluggedReader*> Readers();

    // The clock.
    void AdvanceMs(int64_t ms) { emu::SleepMs(ms); }
    emu::Ticks Now() const { return emu::Now(); }

    // The driver, as the I/O manager loads it and hands it its devices.
    NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, std::u16string_view name = u"brisvel");
    PDRIVER_OBJECT driver() const { return driver_; }
    void UnloadDriver();
    // DriverExtension->AddDevice(driver, PDO).
    NTSTATUS AddDevice(PluggedReader& reader);
    // IRP_MN_START_DEVICE, followed, when it succeeds, by IRP_MN_QUERY_CAPABILITIES as
    // Windows sends it after a start; the start's status.
    NTSTATUS Start(PluggedReader& reader);
    NTSTATUS AddAndStart(PluggedReader& reader);
    // IRP_MN_QUERY_CAPABILITIES with a DEVICE_CAPABILITIES of the given version and size,
    // initialised as the Plug and Play manager does; `caps` receives what came back.
    NTSTATUS QueryCapabilities(PluggedReader& reader, DEVICE_CAPABILITIES* caps = nullptr,
                               USHORT version = 1, USHORT size = sizeof(DEVICE_CAPABILITIES));
    // A resource rebalance: QUERY_STOP, STOP, then START again (with its capability query).
    NTSTATUS Rebalance(PluggedReader& reader);

    // The system's view. Each sends what Windows sends, to the top of the reader's stack,
    // and waits for it.
    NTSTATUS SendPnp(PluggedReader& reader, UCHAR minor);
    // QUERY_REMOVE, then REMOVE (or CANCEL_REMOVE when the query failed); the query's status
    // on failure, otherwise the removal's. The PDO stays: the reader is still plugged. While an
    // application holds a handle open the system vetoes the removal, as Windows does for an
    // outstanding open: no request is sent and the result is STATUS_PLUGPLAY_QUERY_VETOED.
    // The device interfaces of a removed device are disabled.
    NTSTATUS OrderlyRemove(PluggedReader& reader);
    // QUERY_STOP, then STOP (or CANCEL_STOP); the query's status on failure, otherwise the
    // stop's. Start restarts the device.
    NTSTATUS Stop(PluggedReader& reader);
    // Unplug, SURPRISE_REMOVAL, then (with `thenRemove`) REMOVE and the release of the PDO:
    // at once when no handle is open, otherwise when the last open handle has been cleaned up
    // and closed, as Windows does. Returns the last status sent here.
    NTSTATUS SurpriseRemove(PluggedReader& reader, bool thenRemove = true);
    // Completes a surprise removal that was sent without its REMOVE.
    NTSTATUS FinishRemoval(PluggedReader& reader);
    // Whether the REMOVE after a surprise removal waits for open handles to close.
    bool RemovalWaitsForHandles(const PluggedReader& reader) const {
        return reader.removeWhenClosed_;
    }
    // A system set-power (or query-power) request for the given state; the driver asks for
    // the device power itself.
    NTSTATUS SendSystemPower(PluggedReader& reader, UCHAR minor, SYSTEM_POWER_STATE state,
                             POWER_ACTION action);
    // S0 -> S3: QUERY_POWER then SET_POWER to S3 for every reader with a driver attached;
    // the first failure stops it.
    NTSTATUS Sleep();
    // S0 -> S4, as Sleep does it.
    NTSTATUS Hibernate();
    // S3 -> S0: SET_POWER to S0 for the same readers.
    NTSTATUS Wake();
    // IRP_MJ_SHUTDOWN to every device registered for shutdown notification.
    void Shutdown() { emu::NotifyShutdown(); }

    // The application's view: IRP_MJ_CREATE with a new FILE_OBJECT on the reader's stack,
    // reached through the reader's smart-card reader interface. While no such interface of
    // the reader is enabled the open fails with STATUS_OBJECT_NAME_NOT_FOUND, and between
    // AddDevice and the completion of the stack's start with STATUS_NO_SUCH_DEVICE; no request
    // is sent then.
    std::unique_ptr<FileHandle> Open(PluggedReader& reader);
    // Whether the reader's smart-card reader interface is registered and enabled.
    bool ReaderInterfaceEnabled(const PluggedReader& reader) const;

    // The bus trace is a ring of the last kTraceRecordsDefault records unless a caller asks
    // for another bound, so a machine that runs for weeks (inside pcscd) holds a fixed amount
    // of it. 0 keeps the whole trace; a new bound drops the oldest records beyond it at once.
    static constexpr size_t kTraceRecordsDefault = 10000;
    void SetTraceRecords(size_t records);
    // The bus trace decoded by the reader's packet format; a first line says how many earlier
    // records the ring let go.
    std::string TraceText() const;
    void PrintTrace(std::FILE* out) const;
    void ClearTrace() { bus_->ClearTrace(); }

 private:
    bool HasDriverAbove(const PluggedReader& reader) const;
    NTSTATUS EnterSleep(SYSTEM_POWER_STATE state, POWER_ACTION action);

    // Declared before the bus: the bus goes first, and the firmware outlives its ports.
    std::vector<std::unique_ptr<PluggedReader>> readers_;
    std::unique_ptr<emu::usb::Bus> bus_;
    PDRIVER_OBJECT driver_ = nullptr;
    std::optional<bool> wireModel_;
};

// Sends one request to `device` as its originator and waits for it: the stack location is
// filled by `fill`; the initial IoStatus.Status is `initialStatus`. For host-side components
// and tests that need a request the machine does not offer.
IoResult SendRequest(PDEVICE_OBJECT device, UCHAR major, UCHAR minor,
                     NTSTATUS initialStatus = STATUS_NOT_SUPPORTED,
                     const std::function<void(PIO_STACK_LOCATION)>& fill = {});

// The device at the top of the stack that `device` belongs to.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);

}  // namespace sim

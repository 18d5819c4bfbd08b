#include "sim/machine.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "sim/clock.hpp"
#include "sim/packets.hpp"
#include "smclib.h"

namespace sim {

namespace {

constexpr CSHORT kFileObjectType = 5;

// The device interface class through which applications reach smart-card readers.
constexpr GUID kSmartcardReaderInterface = {
    0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};

ReaderConfig::CardTime CardTimeFor(bool wireModel) {
    return wireModel ? ReaderConfig::CardTime::Modelled : ReaderConfig::CardTime::Instant;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------------------
struct PendingIo::State {
    PIRP irp = nullptr;
    KEVENT done;
    // Device control: the system buffer (buffered) or the output buffer (neither), and the
    // input of a neither request.
    bool control = false;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> input;
    ULONG outputLength = 0;
    std::atomic<NTSTATUS> dispatch{STATUS_PENDING};
    // Guards `irp` between Cancel and the free after completion.
    std::mutex mutex;
    bool freed = false;
    std::optional<IoResult> result;
    // Held by pointer: emu::Thread's inline default constructor needs its private state
    // complete, which it is not outside the kernel.
    std::unique_ptr<emu::Thread> thread;
};

namespace {

using State = PendingIo::State;

// The originator's completion routine: the request is the machine's again once it ran.
NTSTATUS RequestCompleted(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* state = static_cast<State*>(context);
    KeSetEvent(&state->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Allocates the request for the top of `device`'s stack and fills its first location; `fill`
// sees the request, the location and the state before the completion routine is set.
std::unique_ptr<State> Build(PDEVICE_OBJECT top, UCHAR major, UCHAR minor, NTSTATUS initialStatus,
                             PFILE_OBJECT file, KPROCESSOR_MODE mode,
                             const std::function<void(PIRP, PIO_STACK_LOCATION, State&)>& fill) {
    auto state = std::make_unique<State>();
    KeInitializeEvent(&state->done, NotificationEvent, FALSE);
    emu::NameObject(&state->done, "machine request completion");
    PIRP irp = nullptr;
    if (top != nullptr) {
        // The I/O manager's and the Plug and Play manager's requests are not the driver's
        // allocations: a fault-injection sweep fails only the driver's.
        const emu::faults::Exempt system;
        irp = IoAllocateIrp(top->StackSize, FALSE);
    }
    if (irp == nullptr) {
        state->result =
            IoResult{top != nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_NO_SUCH_DEVICE, 0, {}};
        state->dispatch = state->result->status;
        state->freed = true;
        KeSetEvent(&state->done, IO_NO_INCREMENT, FALSE);
        return state;
    }
    irp->IoStatus.Status = initialStatus;
    irp->IoStatus.Information = 0;
    irp->RequestorMode = mode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
    location->MajorFunction = major;
    location->MinorFunction = minor;
    location->FileObject = file;
    if (fill) fill(irp, location, *state);
    IoSetCompletionRoutine(irp, RequestCompleted, state.get(), TRUE, TRUE, TRUE);
    state->irp = irp;
    return state;
}

void Dispatch(State& state, PDEVICE_OBJECT top) {
    if (state.irp == nullptr) return;
    state.dispatch = IofCallDriver(top, state.irp);
}

// Takes the result and frees the request; the completion has run.
void Collect(State& state) {
    std::lock_guard lock(state.mutex);
    if (state.freed) return;
    PIRP irp = state.irp;
    IoResult result{irp->IoStatus.Status, irp->IoStatus.Information, {}};
    if (state.control && !NT_ERROR(result.status)) {
        ULONG_PTR n = result.information;
        if (n > state.outputLength) {
            emu::verifier::Report(emu::Rule::Other, "device control",
                                  "IoStatus.Information (" + std::to_string(n) +
                                      ") exceeds the output buffer (" +
                                      std::to_string(state.outputLength) + " bytes)");
            n = state.outputLength;
        }
        result.output.assign(state.buffer.begin(), state.buffer.begin() + long(n));
    }
    state.result = std::move(result);
    while (irp->MdlAddress != nullptr) {
        PMDL mdl = irp->MdlAddress;
        irp->MdlAddress = mdl->Next;
        if ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    IoFreeIrp(irp);
    state.irp = nullptr;
    state.freed = true;
}

IoResult RunAndWait(std::unique_ptr<State> state) {
    PendingIo pending(std::move(state));
    return pending.Wait().value();
}

std::unique_ptr<State> BuildControl(PDEVICE_OBJECT top, PFILE_OBJECT file, ULONG code,
                                    std::span<const uint8_t> input, ULONG outputLength) {
    const ULONG method = METHOD_FROM_CTL_CODE(code);
    return Build(top, IRP_MJ_DEVICE_CONTROL, 0, STATUS_SUCCESS, file, UserMode,
                 [&](PIRP irp, PIO_STACK_LOCATION location, State& state) {
                     state.control = true;
                     state.outputLength = outputLength;
                     if (method == METHOD_BUFFERED) {
                         state.buffer.assign(std::max<size_t>(input.size(), outputLength), 0);
                         std::copy(input.begin(), input.end(), state.buffer.begin());
                         irp->AssociatedIrp.SystemBuffer =
                             state.buffer.empty() ? nullptr : state.buffer.data();
                     } else if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
                         // The input travels in the system buffer, the output buffer is
                         // described by a locked MDL; Collect unlocks and frees it.
                         state.input.assign(input.begin(), input.end());
                         state.buffer.assign(outputLength, 0);
                         irp->AssociatedIrp.SystemBuffer =
                             state.input.empty() ? nullptr : state.input.data();
                         if (outputLength > 0) {
                             PMDL mdl = IoAllocateMdl(state.buffer.data(), outputLength, FALSE,
                                                      FALSE, irp);
                             if (mdl != nullptr)
                                 MmProbeAndLockPages(
                                     mdl, UserMode,
                                     method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
                         }
                     } else {
                         state.input.assign(input.begin(), input.end());
                         state.buffer.assign(outputLength, 0);
                         location->Parameters.DeviceIoControl.Type3InputBuffer =
                             state.input.empty() ? nullptr : state.input.data();
                         irp->UserBuffer = state.buffer.empty() ? nullptr : state.buffer.data();
                     }
                     location->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
                     location->Parameters.DeviceIoControl.InputBufferLength = ULONG(input.size());
                     location->Parameters.DeviceIoControl.IoControlCode = code;
                 });
}

}  // namespace

PendingIo::PendingIo(std::unique_ptr<State> state) : state_(std::move(state)) {}

PendingIo::~PendingIo() {
    if (!state_) return;
    if (!Done()) Cancel();
    (void)Wait();
}

bool PendingIo::Done() const {
    return KeReadStateEvent(&state_->done) != 0;
}

NTSTATUS PendingIo::DispatchStatus() const {
    return state_->dispatch;
}

std::optional<IoResult> PendingIo::Wait(int64_t timeoutMs) {
    LARGE_INTEGER limit;
    limit.QuadPart = -timeoutMs * emu::kTicksPerMs;
    const NTSTATUS waited = KeWaitForSingleObject(&state_->done, Executive, KernelMode, FALSE,
                                                  timeoutMs < 0 ? nullptr : &limit);
    if (waited == STATUS_TIMEOUT) return std::nullopt;
    // A dispatch routine on its own thread may still be returning through IofCallDriver,
    // which reads the request: it is freed only after that thread has ended.
    if (state_->thread && state_->thread->Joinable()) state_->thread->Join();
    Collect(*state_);
    return state_->result;
}

bool PendingIo::Cancel() {
    std::lock_guard lock(state_->mutex);
    if (state_->freed || state_->irp == nullptr || Done()) return false;
    return IoCancelIrp(state_->irp) != FALSE;
}

IoResult SendRequest(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, NTSTATUS initialStatus,
                     const std::function<void(PIO_STACK_LOCATION)>& fill) {
    PDEVICE_OBJECT top = TopOfStack(device);
    auto state = Build(top, major, minor, initialStatus, nullptr, KernelMode,
                       [&](PIRP, PIO_STACK_LOCATION location, State&) {
                           if (fill) fill(location);
                       });
    Dispatch(*state, top);
    return RunAndWait(std::move(state));
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
    while (device != nullptr && device->AttachedDevice != nullptr) device = device->AttachedDevice;
    return device;
}

// ---------------------------------------------------------------------------------------------
// PluggedReader
// ---------------------------------------------------------------------------------------------
PDEVICE_OBJECT PluggedReader::Pdo() const {
    return released_ ? nullptr : port_->Pdo();
}

PDEVICE_OBJECT PluggedReader::Top() const {
    return TopOfStack(Pdo());
}

// ---------------------------------------------------------------------------------------------
// FileHandle
// ---------------------------------------------------------------------------------------------
FileHandle::FileHandle(PluggedReader& reader)
    : reader_(reader), file_(std::make_unique<FILE_OBJECT>()) {
    std::memset(file_.get(), 0, sizeof(FILE_OBJECT));
    file_->Type = kFileObjectType;
    file_->Size = sizeof(FILE_OBJECT);
    file_->DeviceObject = reader.Pdo();
}

FileHandle::~FileHandle() {
    if (!cleaned_ && !closed_) (void)Cleanup();
    if (!closed_) (void)Close();
}

std::unique_ptr<PendingIo> FileHandle::Start(ULONG code, std::span<const uint8_t> input,
                                             ULONG outputLength, bool ownThread) {
    PDEVICE_OBJECT top = reader_.Top();
    if (closed_ || top == nullptr) {
        auto state = Build(nullptr, 0, 0, 0, nullptr, UserMode, {});
        state->result->status = STATUS_INVALID_PARAMETER;
        state->dispatch = state->result->status;
        return std::make_unique<PendingIo>(std::move(state));
    }
    auto state = BuildControl(top, file_.get(), code, input, outputLength);
    if (ownThread) {
        State* raw = state.get();
        raw->thread =
            std::make_unique<emu::Thread>("application", [raw, top] { Dispatch(*raw, top); });
    } else {
        Dispatch(*state, top);
    }
    return std::make_unique<PendingIo>(std::move(state));
}

IoResult FileHandle::Control(ULONG code, std::span<const uint8_t> input, ULONG outputLength) {
    IoResult result = Start(code, input, outputLength, false)->Wait().value();
    // The driver selects a protocol without telling the reader (it sends no packet for it);
    // the reader is told here, so that it runs the card in the protocol the driver reports.
    if (code == IOCTL_SMARTCARD_SET_PROTOCOL && result.status == STATUS_SUCCESS &&
        result.output.size() >= sizeof(ULONG)) {
        ULONG selected = 0;
        std::memcpy(&selected, result.output.data(), sizeof(selected));
        if (selected == SCARD_PROTOCOL_T0) reader_.firmware().RunProtocol(Protocol::T0);
        if (selected == SCARD_PROTOCOL_T1) reader_.firmware().RunProtocol(Protocol::T1);
    }
    return result;
}

std::unique_ptr<PendingIo> FileHandle::Submit(ULONG code, std::span<const uint8_t> input,
                                              ULONG outputLength) {
    return Start(code, input, outputLength, false);
}

std::unique_ptr<PendingIo> FileHandle::SubmitOnThread(ULONG code, std::span<const uint8_t> input,
                                                      ULONG outputLength) {
    return Start(code, input, outputLength, true);
}

NTSTATUS FileHandle::Cleanup() {
    if (closed_) return STATUS_INVALID_PARAMETER;
    cleaned_ = true;
    PDEVICE_OBJECT top = reader_.Top();
    auto state = Build(top, IRP_MJ_CLEANUP, 0, STATUS_SUCCESS, file_.get(), UserMode, {});
    Dispatch(*state, top);
    return RunAndWait(std::move(state)).status;
}

NTSTATUS FileHandle::Close() {
    if (closed_) return STATUS_INVALID_PARAMETER;
    closed_ = true;
    PDEVICE_OBJECT top = reader_.Top();
    auto state = Build(top, IRP_MJ_CLOSE, 0, STATUS_SUCCESS, file_.get(), UserMode, {});
    Dispatch(*state, top);
    const NTSTATUS status = RunAndWait(std::move(state)).status;
    // The last handle's close lets a removal that waited for it go on.
    if (--reader_.openHandles_ == 0 && reader_.removeWhenClosed_ && reader_.machine_ != nullptr) {
        (void)reader_.machine_->FinishRemoval(reader_);
    }
    return status;
}

// ---------------------------------------------------------------------------------------------
// Machine
// ---------------------------------------------------------------------------------------------
Machine::Machine() {
    if (!emu::Booted()) throw std::logic_error("sim::Machine needs a booted emu::Kernel");
    bus_ = std::make_unique<emu::usb::Bus>();
    SetTraceRecords(kTraceRecordsDefault);
}

void Machine::SetTraceRecords(size_t records) {
    bus_->SetTraceOptions(emu::usb::TraceOptions{.enabled = true, .limit = records});
}

Machine::~Machine() {
    for (auto& reader : readers_) {
        if (reader->released_ || !HasDriverAbove(*reader)) continue;
        if (reader->surprised_) {
            (void)FinishRemoval(*reader);
        } else {
            (void)SurpriseRemove(*reader, true);
        }
    }
    if (driver_ != nullptr) UnloadDriver();
    for (auto& reader : readers_) {
        if (reader->plugged_) Unplug(*reader);
        reader->reader_->Detach();
    }
    bus_.reset();
}

PluggedReader& Machine::Plug(ReaderConfig config, emu::usb::Descriptors descriptors,
                             std::string name) {
    auto plugged = std::make_unique<PluggedReader>();
    plugged->name_ = name;
    if (wireModel_) config.cardTime = CardTimeFor(*wireModel_);
    plugged->reader_ = std::make_unique<Reader>(KernelClock(), std::move(config));
    const uint8_t in = Reader::FindInEndpoint(descriptors.configuration);
    plugged->port_ = &bus_->Plug(std::move(descriptors), *plugged->reader_, std::move(name));
    plugged->reader_->Attach(*plugged->port_, in);
    plugged->plugged_ = true;
    plugged->machine_ = this;
    readers_.push_back(std::move(plugged));
    return *readers_.back();
}

void Machine::SetWireModel(bool on) {
    wireModel_ = on;
    bus_->SetOptions(emu::usb::BusOptions{.wireModel = on});
    for (auto& reader : readers_) reader->reader_->SetCardTime(CardTimeFor(on));
}

void Machine::Unplug(PluggedReader& reader) {
    if (!reader.plugged_) return;
    reader.plugged_ = false;
    bus_->Unplug(*reader.port_);
}

void Machine::Replug(PluggedReader& reader, emu::usb::Descriptors descriptors) {
    Unplug(reader);
    if (!reader.released_) {
        bus_->ReleasePdo(*reader.port_);
        reader.released_ = true;
    }
    reader.reader_->Detach();
    const uint8_t in = Reader::FindInEndpoint(descriptors.configuration);
    reader.port_ = &bus_->Plug(std::move(descriptors), *reader.reader_, reader.name_);
    reader.reader_->Attach(*reader.port_, in);
    reader.plugged_ = true;
    reader.released_ = false;
}

std::vector<PluggedReader*> Machine::Readers() {
    std::vector<PluggedReader*> readers;
    for (auto& r : readers_) readers.push_back(r.get());
    return readers;
}

bool Machine::HasDriverAbove(const PluggedReader& reader) const {
    PDEVICE_OBJECT pdo = reader.Pdo();
    return pdo != nullptr && pdo->AttachedDevice != nullptr;
}

NTSTATUS Machine::LoadDriver(PDRIVER_INITIALIZE entry, std::u16string_view name) {
    if (driver_ != nullptr) return STATUS_OBJECT_NAME_COLLISION;
    return emu::LoadDriver(entry, name, &driver_);
}

void Machine::UnloadDriver() {
    if (driver_ == nullptr) return;
    emu::UnloadDriver(driver_);
    driver_ = nullptr;
}

NTSTATUS Machine::AddDevice(PluggedReader& reader) {
    if (driver_ == nullptr || driver_->DriverExtension == nullptr ||
        driver_->DriverExtension->AddDevice == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PDEVICE_OBJECT pdo = reader.Pdo();
    if (pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
    const NTSTATUS status = emu::CallAddDevice(driver_, pdo);
    if (NT_SUCCESS(status)) reader.awaitingStart_ = true;
    return status;
}

NTSTATUS Machine::Start(PluggedReader& reader) {
    const NTSTATUS status = SendPnp(reader, IRP_MN_START_DEVICE);
    // After a start Windows asks the stack for its capabilities.
    if (NT_SUCCESS(status)) {
        reader.awaitingStart_ = false;
        (void)QueryCapabilities(reader);
    }
    return status;
}

NTSTATUS Machine::QueryCapabilities(PluggedReader& reader, DEVICE_CAPABILITIES* caps,
                                    USHORT version, USHORT size) {
    PDEVICE_OBJECT pdo = reader.Pdo();
    if (pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
    // The Plug and Play manager's initial values: the version and size it speaks, no address
    // and no UI number yet. The buffer is always the whole structure; `size` is what the
    // request claims.
    DEVICE_CAPABILITIES asked;
    std::memset(&asked, 0, sizeof(asked));
    asked.Version = version;
    asked.Size = size;
    asked.Address = ULONG(-1);
    asked.UINumber = ULONG(-1);
    const NTSTATUS status =
        SendRequest(pdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_NOT_SUPPORTED,
                    [&](PIO_STACK_LOCATION location) {
                        location->Parameters.DeviceCapabilities.Capabilities = &asked;
                    })
            .status;
    if (caps != nullptr) *caps = asked;
    return status;
}

NTSTATUS Machine::Rebalance(PluggedReader& reader) {
    const NTSTATUS stopped = Stop(reader);
    if (!NT_SUCCESS(stopped)) return stopped;
    return Start(reader);
}

NTSTATUS Machine::AddAndStart(PluggedReader& reader) {
    const NTSTATUS status = AddDevice(reader);
    if (!NT_SUCCESS(status)) return status;
    return Start(reader);
}

NTSTATUS Machine::SendPnp(PluggedReader& reader, UCHAR minor) {
    PDEVICE_OBJECT pdo = reader.Pdo();
    if (pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
    return SendRequest(pdo, IRP_MJ_PNP, minor).status;
}

NTSTATUS Machine::OrderlyRemove(PluggedReader& reader) {
    // An open handle vetoes an orderly removal before any driver hears of it.
    if (reader.openHandles_ > 0) return STATUS_PLUGPLAY_QUERY_VETOED;
    const NTSTATUS query = SendPnp(reader, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(query)) {
        (void)SendPnp(reader, IRP_MN_CANCEL_REMOVE_DEVICE);
        return query;
    }
    const NTSTATUS removed = SendPnp(reader, IRP_MN_REMOVE_DEVICE);
    if (PDEVICE_OBJECT pdo = reader.Pdo()) emu::DisableDeviceInterfaces(pdo);
    return removed;
}

NTSTATUS Machine::Stop(PluggedReader& reader) {
    const NTSTATUS query = SendPnp(reader, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(query)) {
        (void)SendPnp(reader, IRP_MN_CANCEL_STOP_DEVICE);
        return query;
    }
    return SendPnp(reader, IRP_MN_STOP_DEVICE);
}

NTSTATUS Machine::SurpriseRemove(PluggedReader& reader, bool thenRemove) {
    if (reader.released_) return STATUS_NO_SUCH_DEVICE;
    Unplug(reader);
    const NTSTATUS status = SendPnp(reader, IRP_MN_SURPRISE_REMOVAL);
    reader.surprised_ = true;
    if (!thenRemove) return status;
    if (reader.openHandles_ > 0) {
        reader.removeWhenClosed_ = true;
        return status;
    }
    return FinishRemoval(reader);
}

NTSTATUS Machine::FinishRemoval(PluggedReader& reader) {
    if (reader.released_) return STATUS_NO_SUCH_DEVICE;
    const NTSTATUS status = SendPnp(reader, IRP_MN_REMOVE_DEVICE);
    if (PDEVICE_OBJECT pdo = reader.Pdo()) emu::DisableDeviceInterfaces(pdo);
    bus_->ReleasePdo(*reader.port_);
    reader.released_ = true;
    reader.surprised_ = false;
    reader.removeWhenClosed_ = false;
    return status;
}

NTSTATUS Machine::SendSystemPower(PluggedReader& reader, UCHAR minor, SYSTEM_POWER_STATE state,
                                  POWER_ACTION action) {
    PDEVICE_OBJECT pdo = reader.Pdo();
    if (pdo == nullptr) return STATUS_NO_SUCH_DEVICE;
    const bool set = minor == IRP_MN_SET_POWER;
    // The reader follows its device power. Waking, the bus resumes the port before the stack
    // hears of it, so the reader is powered when the driver asks it for the card status; going
    // down, it stops once the device request for D3 has completed at its PDO (which records
    // the new state), and a device request that failed there leaves it as it was.
    if (set && state == PowerSystemWorking) reader.firmware().SetDevicePower(DevicePower::D0);
    const NTSTATUS status = SendRequest(pdo, IRP_MJ_POWER, minor, STATUS_NOT_SUPPORTED,
                                        [&](PIO_STACK_LOCATION location) {
                                            location->Parameters.Power.SystemContext = 0;
                                            location->Parameters.Power.Type = SystemPowerState;
                                            location->Parameters.Power.State.SystemState = state;
                                            location->Parameters.Power.ShutdownType = action;
                                        })
                                .status;
    if (set && emu::RecordedDevicePowerState(pdo) == PowerDeviceD3) {
        reader.firmware().SetDevicePower(DevicePower::D3);
    }
    return status;
}

NTSTATUS Machine::EnterSleep(SYSTEM_POWER_STATE state, POWER_ACTION action) {
    for (auto& reader : readers_) {
        if (reader->released_ || !HasDriverAbove(*reader)) continue;
        NTSTATUS status = SendSystemPower(*reader, IRP_MN_QUERY_POWER, state, action);
        if (!NT_SUCCESS(status)) return status;
        status = SendSystemPower(*reader, IRP_MN_SET_POWER, state, action);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Machine::Sleep() {
    return EnterSleep(PowerSystemSleeping3, PowerActionSleep);
}

NTSTATUS Machine::Hibernate() {
    return EnterSleep(PowerSystemHibernate, PowerActionHibernate);
}

NTSTATUS Machine::Wake() {
    for (auto& reader : readers_) {
        if (reader->released_ || !HasDriverAbove(*reader)) continue;
        const NTSTATUS status =
            SendSystemPower(*reader, IRP_MN_SET_POWER, PowerSystemWorking, PowerActionNone);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

bool Machine::ReaderInterfaceEnabled(const PluggedReader& reader) const {
    PDEVICE_OBJECT pdo = reader.Pdo();
    if (pdo == nullptr) return false;
    // Registration is idempotent: for an interface the reader's driver registered, this gives
    // back the same symbolic link name, which is then looked up as SetupDi would.
    UNICODE_STRING name{};
    GUID guid = kSmartcardReaderInterface;
    if (!NT_SUCCESS(IoRegisterDeviceInterface(pdo, &guid, nullptr, &name))) return false;
    const bool enabled = emu::InterfaceEnabled(name);
    RtlFreeUnicodeString(&name);
    return enabled;
}

std::unique_ptr<FileHandle> Machine::Open(PluggedReader& reader) {
    std::unique_ptr<FileHandle> handle(new FileHandle(reader));
    if (!ReaderInterfaceEnabled(reader) || reader.awaitingStart_) {
        // The I/O manager sends no create to a stack whose start has not completed.
        handle->openStatus_ =
            ReaderInterfaceEnabled(reader) ? STATUS_NO_SUCH_DEVICE : STATUS_OBJECT_NAME_NOT_FOUND;
        handle->cleaned_ = true;
        handle->closed_ = true;
        return handle;
    }
    PDEVICE_OBJECT top = reader.Top();
    auto state = Build(top, IRP_MJ_CREATE, 0, STATUS_SUCCESS, handle->file(), UserMode, {});
    Dispatch(*state, top);
    handle->openStatus_ = RunAndWait(std::move(state)).status;
    if (!NT_SUCCESS(handle->openStatus_)) {
        // A failed create leaves no handle to clean up or close.
        handle->cleaned_ = true;
        handle->closed_ = true;
    } else {
        ++reader.openHandles_;
    }
    return handle;
}

std::string Machine::TraceText() const {
    const uint64_t dropped = bus_->TraceDropped();
    std::string text = bus_->TraceText(proto::DecodeRecord);
    if (dropped == 0) return text;
    return "(" + std::to_string(dropped) + " earlier records not kept)\n" + text;
}

void Machine::PrintTrace(std::FILE* out) const {
    std::fputs(TraceText().c_str(), out);
}

}  // namespace sim

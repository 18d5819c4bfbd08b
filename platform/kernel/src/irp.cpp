// I/O requests: allocation, passing down, completion with its walk up the stack locations,
// cancellation, and the requests the I/O manager builds for others. Every request is known by
// a side table, so the verifier decides about a request (completed twice, freed twice, pending
// without the mark) without reading memory that may already have been freed.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "internal.hpp"

namespace emu::detail {
namespace {

constexpr CSHORT kIoTypeIrp = 6;

enum class IrpKind { Driver, IoManager };

// One IofCallDriver: what its dispatch routine returned, and whether the location it handed
// over was marked pending when the completion left it. Both are needed to judge the call, in
// whichever order they become known.
struct CallRecord {
    CCHAR location;
    PDEVICE_OBJECT device;
    UCHAR major;
    bool returned = false;
    bool returnedPending = false;
    NTSTATUS status = STATUS_SUCCESS;
    bool walked = false;
    bool marked = false;
    bool judged = false;
    // IoStatus.Status as the completion left this call's location.
    NTSTATUS leftStatus = STATUS_SUCCESS;
    // The dispatch routine passed the request on, and the lower call it made returned a status
    // other than STATUS_PENDING without the request completing: the fault is the lower's and
    // is reported on its call alone.
    bool lowerAtFault = false;
    std::shared_ptr<CallRecord> parent;  // the call whose dispatch routine made this one
};

// One IofCompleteRequest walk. A walk is superseded when the owner completes the request
// again while a completion routine of the walk runs: that routine may have returned
// STATUS_MORE_PROCESSING_REQUIRED already in spirit (it signalled its waiter), and must do so
// when it returns, since the request belongs to the new walk from then on.
struct Walk {
    bool superseded = false;
};

struct IrpRecord {
    uint64_t generation = 0;
    IrpKind kind = IrpKind::Driver;
    PDEVICE_OBJECT ownerDevice = nullptr;
    PDRIVER_OBJECT ownerDriver = nullptr;
    bool dispatched = false;  // passed down, its completion not yet begun
    bool walking = false;     // the completion walk runs
    bool inRoutine = false;   // a completion routine of the current walk runs
    std::shared_ptr<Walk> walk;
    // Built by IoBuildDeviceIoControlRequest: the thread it belongs to, and whether the
    // thread's exit already cancelled it.
    const void* thread = nullptr;
    bool completedToTop = false;
    bool reported = false;  // counted in a leak report already
    std::vector<std::shared_ptr<CallRecord>> calls;
    std::function<void(PIRP)> atTop;
    void* systemBuffer = nullptr;
    // The lowest location a call has reached: a request completed at a location that no call
    // went below was never passed down.
    int lowest = INT_MAX;
    // IoStatus.Status as the lower drivers left it when a completion routine of its owner last
    // began: an owner that completes with it again only hands on what it was told.
    bool lowerReturned = false;
    NTSTATUS lowerStatus = STATUS_SUCCESS;
    // Before Vista: the drivers' devices a set-power or query-power request was passed to, and
    // those that called PoStartNextPowerIrp for it while it was theirs.
    std::vector<PDEVICE_OBJECT> powerHolders;
    std::vector<PDEVICE_OBJECT> startedNext;
};

// Requests the I/O manager completed keep their memory for this many further completions, so
// that an IoCancelIrp racing with the completion (it found the request alive a moment ago)
// writes into memory that is still allocated. The side table already calls them freed.
constexpr size_t kRetiredKept = 256;

// Table nodes kept for reuse, so that a steady stream of requests allocated and freed adds no
// table nodes: at most this many of each kind.
constexpr size_t kSpareNodes = 64;

struct IrpState {
    std::mutex mu;
    std::unordered_map<PIRP, IrpRecord> irps;
    std::unordered_set<PIRP> freed;
    std::vector<std::unordered_map<PIRP, IrpRecord>::node_type> spareRecords;
    std::vector<std::unordered_set<PIRP>::node_type> spareFreed;
    std::deque<PIRP> retired;
    uint64_t generation = 0;
};
IrpState& I() {
    static auto* s = new IrpState;
    return *s;
}

// Memory of a request: the IRP, one hidden guard location, then locations 1..StackCount. A
// driver that writes "the next location" of a request with no location left (location 0)
// writes into the guard instead of the IRP; the IofCallDriver that follows is refused.
PIO_STACK_LOCATION Location(PIRP irp, int location) {
    return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + location;
}

size_t IrpBytes(CCHAR stackSize) {
    return sizeof(IRP) + (static_cast<size_t>(stackSize) + 1) * sizeof(IO_STACK_LOCATION);
}

std::string MajorText(UCHAR major) {
    static const char* const names[] = {"IRP_MJ_CREATE",
                                        "IRP_MJ_CREATE_NAMED_PIPE",
                                        "IRP_MJ_CLOSE",
                                        "IRP_MJ_READ",
                                        "IRP_MJ_WRITE",
                                        "IRP_MJ_QUERY_INFORMATION",
                                        "IRP_MJ_SET_INFORMATION",
                                        "IRP_MJ_QUERY_EA",
                                        "IRP_MJ_SET_EA",
                                        "IRP_MJ_FLUSH_BUFFERS",
                                        "IRP_MJ_QUERY_VOLUME_INFORMATION",
                                        "IRP_MJ_SET_VOLUME_INFORMATION",
                                        "IRP_MJ_DIRECTORY_CONTROL",
                                        "IRP_MJ_FILE_SYSTEM_CONTROL",
                                        "IRP_MJ_DEVICE_CONTROL",
                                        "IRP_MJ_INTERNAL_DEVICE_CONTROL",
                                        "IRP_MJ_SHUTDOWN",
                                        "IRP_MJ_LOCK_CONTROL",
                                        "IRP_MJ_CLEANUP",
                                        "IRP_MJ_CREATE_MAILSLOT",
                                        "IRP_MJ_QUERY_SECURITY",
                                        "IRP_MJ_SET_SECURITY",
                                        "IRP_MJ_POWER",
                                        "IRP_MJ_SYSTEM_CONTROL",
                                        "IRP_MJ_DEVICE_CHANGE",
                                        "IRP_MJ_QUERY_QUOTA",
                                        "IRP_MJ_SET_QUOTA",
                                        "IRP_MJ_PNP"};
    if (major < sizeof names / sizeof names[0]) return names[major];
    return "major function " + std::to_string(major);
}

std::string StatusText(NTSTATUS status) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(status));
    return buf;
}

const char* const kIoVerification =
    "bug check 0xC9 DRIVER_VERIFIER_IOMANAGER_VIOLATION, I/O error ";

bool PnpOrPower(UCHAR major) {
    return major == IRP_MJ_PNP || major == IRP_MJ_POWER;
}

const char* KindOf(UCHAR major) {
    return major == IRP_MJ_PNP ? "Plug and Play" : "power";
}

std::string MinorText(const IO_STACK_LOCATION& sl) {
    return KindOf(sl.MajorFunction) + std::string(" request (minor function 0x") + [&] {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02X", sl.MinorFunction);
        return std::string(buf);
    }() + ")";
}

// Requests the Plug and Play manager and the power manager never let fail: a driver that
// cannot finish a removal or a cancel must still succeed it.
bool MustSucceed(const IO_STACK_LOCATION& sl) {
    if (sl.MajorFunction == IRP_MJ_PNP)
        return sl.MinorFunction == IRP_MN_REMOVE_DEVICE ||
               sl.MinorFunction == IRP_MN_CANCEL_REMOVE_DEVICE ||
               sl.MinorFunction == IRP_MN_CANCEL_STOP_DEVICE ||
               sl.MinorFunction == IRP_MN_SURPRISE_REMOVAL;
    if (sl.MinorFunction != IRP_MN_SET_POWER || sl.Parameters.Power.Type != SystemPowerState)
        return false;
    // Only a request for a state the system has must succeed: a value no SYSTEM_POWER_STATE
    // names is bad input, refused with STATUS_INVALID_PARAMETER. Read as the 32 bits that came.
    ULONG state = 0;
    static_assert(sizeof(state) == sizeof(sl.Parameters.Power.State));
    std::memcpy(&state, &sl.Parameters.Power.State, sizeof(state));
    return state > PowerSystemUnspecified && state < PowerSystemMaximum;
}

thread_local bool tViaPoCallDriver = false;
// Deeper than any device stack the emulation builds, with room for a request passed on from a
// completion routine now and then.
constexpr int kMaxCallDepth = 16;
// The devices whose surprise-removal dispatch routine the thread runs, innermost last.
thread_local std::vector<PDEVICE_OBJECT> tSurpriseRemoval;

// A Plug and Play or power request about to be passed to `target`; the caller's routine runs.
void CheckPnpOrPowerSendLocked(const IrpRecord& rec, PIRP irp, PDEVICE_OBJECT target, KIRQL irql,
                               bool viaPoCallDriver) {
    const IO_STACK_LOCATION& next = *IoGetNextIrpStackLocation(irp);
    const bool pnp = next.MajorFunction == IRP_MJ_PNP;
    // No call has taken the request yet: its sender fills it (a driver that skips its own
    // location hands on a request at the same location later).
    const bool first = rec.lowest == INT_MAX;
    const NTSTATUS status = irp->IoStatus.Status;
    PDEVICE_OBJECT caller = Self()->device;
    const bool driverCalls = caller != nullptr && !HostDevice(caller);
    if (first && driverCalls && rec.kind == IrpKind::Driver && status != STATUS_NOT_SUPPORTED)
        ReportOn(Rule::PnpInitialStatus, irp, "IRP",
                 ObjectName(caller, "device") + " sent a " + MinorText(next) +
                     " with IoStatus.Status " + StatusText(status) +
                     "; a request of its kind starts as STATUS_NOT_SUPPORTED (" + kIoVerification +
                     (pnp ? "0x20E)" : "0x20F)"));
    if (!first && driverCalls && !NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED)
        ReportOn(Rule::PnpFailurePassedDown, irp, "IRP",
                 ObjectName(caller, "device") + " passed a failed " + MinorText(next) +
                     " (IoStatus.Status " + StatusText(status) + ") down to " +
                     ObjectName(target, "device") + " instead of completing it (" +
                     kIoVerification + (pnp ? "0x215)" : "0x219)"));
    if (pnp && irql > PASSIVE_LEVEL)
        ReportOn(Rule::PnpForwardedAtWrongIrql, irp, "IRP",
                 "a " + MinorText(next) + " passed to " + ObjectName(target, "device") +
                     " at IRQL " + std::to_string(irql) +
                     "; Plug and Play requests travel at PASSIVE_LEVEL (" + kIoVerification +
                     "0x23A)");
    if (!pnp && driverCalls && !viaPoCallDriver && NtddiVersion() < NTDDI_VISTA)
        ReportOn(Rule::PowerIrpWithoutPoCallDriver, irp, "IRP",
                 ObjectName(caller, "device") + " passed a " + MinorText(next) +
                     " with IoCallDriver; before Windows Vista power requests go down with "
                     "PoCallDriver (PoCallDriver function)");
    if (pnp && first && driverCalls && next.MinorFunction == IRP_MN_QUERY_CAPABILITIES) {
        const DEVICE_CAPABILITIES* caps = next.Parameters.DeviceCapabilities.Capabilities;
        std::string wrong;
        const char* code = nullptr;
        if (caps == nullptr) {
            wrong = "no DEVICE_CAPABILITIES";
            code = "0x234";
        } else if (caps->Version != 1) {
            wrong = "Version " + std::to_string(caps->Version) + ", not 1";
            code = "0x233";
        } else if (caps->Size < sizeof(DEVICE_CAPABILITIES)) {
            wrong = "Size " + std::to_string(caps->Size) + ", below the structure's";
            code = "0x234";
        } else if (caps->Address != ULONG(-1)) {
            wrong = "Address not initialised to -1";
            code = "0x235";
        } else if (caps->UINumber != ULONG(-1)) {
            wrong = "UINumber not initialised to -1";
            code = "0x236";
        }
        if (code != nullptr)
            ReportOn(Rule::CapabilitiesNotInitialised, irp, "IRP",
                     ObjectName(caller, "device") + " sent IRP_MN_QUERY_CAPABILITIES with " +
                         wrong + " (" + kIoVerification + code + ")");
    }
}

// `location` completes a Plug and Play or power request now.
void CheckPnpOrPowerCompletionLocked(const IrpRecord& rec, PIRP irp, const IO_STACK_LOCATION& sl,
                                     int location) {
    const NTSTATUS status = irp->IoStatus.Status;
    const bool pnp = sl.MajorFunction == IRP_MJ_PNP;
    const bool passedDown = rec.lowest < location;
    const bool handsOnLower = passedDown && rec.lowerReturned && status == rec.lowerStatus;
    if (!NT_SUCCESS(status) && MustSucceed(sl) && !handsOnLower)
        ReportOn(
            Rule::PnpMustNotFail, irp, "IRP",
            ObjectName(sl.DeviceObject, "device") + " failed a " + MinorText(sl) + " with " +
                StatusText(status) + "; this request cannot legally be failed (" + kIoVerification +
                (pnp && sl.MinorFunction == IRP_MN_REMOVE_DEVICE ? "0x247, 0x306)" : "0x247)"));
    if (NT_SUCCESS(status) && !passedDown &&
        sl.DeviceObject->DeviceObjectExtensionAttachedTo != nullptr)
        ReportOn(Rule::PnpCompletedNotPassedDown, irp, "IRP",
                 ObjectName(sl.DeviceObject, "device") + " completed a successful " +
                     MinorText(sl) +
                     " without passing it down; the bus driver below completes it (" +
                     kIoVerification + (pnp ? "0x22E)" : "0x231)"));
}

// The location the caller prepared for `target`. IoCopyCurrentIrpStackLocationToNext copies
// the parameters but never the completion routine or its context: a next location that
// carries the very routine and context of the caller's own location was copied by hand, and
// the routine of the driver above would run twice.
void CheckNextLocationLocked(PIRP irp, PDEVICE_OBJECT target) {
    if (irp->CurrentLocation > irp->StackCount) return;  // the originator fills the first
    const IO_STACK_LOCATION& current = *IoGetCurrentIrpStackLocation(irp);
    const IO_STACK_LOCATION& next = *IoGetNextIrpStackLocation(irp);
    if (next.CompletionRoutine == nullptr || next.CompletionRoutine != current.CompletionRoutine ||
        next.Context != current.Context)
        return;
    ReportOn(Rule::StackLocationCopiedByHand, irp, "IRP",
             "IoCallDriver to " + ObjectName(target, "device") +
                 " with the upper driver's completion routine copied into the next location (" +
                 kIoVerification +
                 "0x207); IoCopyCurrentIrpStackLocationToNext or IoSkipCurrentIrpStackLocation "
                 "prepares it");
}

// Before Windows Vista every driver of the stack calls PoStartNextPowerIrp for a set-power or
// query-power request while the request is its own; the power manager sends the stack no
// further power request until each has. Judged when the completion leaves the top location,
// by which time every driver that received the request has let it go.
void CheckStartNextLocked(const IrpRecord& rec, PIRP irp, const IO_STACK_LOCATION& sl) {
    if (sl.MajorFunction != IRP_MJ_POWER || irp->CurrentLocation != irp->StackCount) return;
    for (PDEVICE_OBJECT device : rec.powerHolders) {
        if (std::find(rec.startedNext.begin(), rec.startedNext.end(), device) !=
            rec.startedNext.end())
            continue;
        ReportOn(Rule::StartNextPowerIrpMissing, irp, "IRP",
                 ObjectName(device, "device") + " let a " + MinorText(sl) +
                     " go without calling PoStartNextPowerIrp (PoStartNextPowerIrp function: "
                     "required of every driver of the stack before Windows Vista)");
    }
}

void JudgeLocked(CallRecord& call, PIRP irp) {
    if (call.judged || !call.returned || !call.walked) return;
    call.judged = true;
    if (call.returnedPending && !call.marked)
        ReportOn(Rule::PendingNotMarked, irp, "IRP",
                 "the " + MajorText(call.major) + " dispatch routine of " +
                     ObjectName(call.device, "device") +
                     " returned STATUS_PENDING without marking the request pending");
    else if (!call.returnedPending && call.marked)
        ReportOn(Rule::MarkedPendingNotReturned, irp, "IRP",
                 "the " + MajorText(call.major) + " dispatch routine of " +
                     ObjectName(call.device, "device") +
                     " marked the request pending but returned " + StatusText(call.status));
}

// The completion is leaving `location`; `marked` is its pending mark at that moment.
void LeaveLocationLocked(IrpRecord& rec, PIRP irp, int location, bool marked) {
    auto& calls = rec.calls;
    for (auto it = calls.begin(); it != calls.end();) {
        if ((*it)->location == location) {
            (*it)->walked = true;
            (*it)->marked = marked;
            (*it)->leftStatus = irp->IoStatus.Status;
            JudgeLocked(**it, irp);
            it = calls.erase(it);
        } else {
            ++it;
        }
    }
}

// The request is freed or reused: calls whose location the completion never left are judged
// on the mark the location carries now.
void SettleCallsLocked(IrpRecord& rec, PIRP irp) {
    for (auto& call : rec.calls) {
        bool inRange = call->location >= 1 && call->location <= irp->StackCount;
        call->walked = true;
        call->leftStatus = irp->IoStatus.Status;
        call->marked =
            inRange && (Location(irp, call->location)->Control & SL_PENDING_RETURNED) != 0;
        JudgeLocked(*call, irp);
    }
    rec.calls.clear();
}

PIRP AllocateRaw(CCHAR stackSize) {
    size_t bytes = IrpBytes(stackSize);
    auto* irp = static_cast<PIRP>(std::calloc(1, bytes));
    if (irp == nullptr) return nullptr;
    irp->Type = kIoTypeIrp;
    irp->Size = static_cast<USHORT>(bytes);
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = Location(irp, stackSize + 1);
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->RequestorMode = KernelMode;
    return irp;
}

// A record as new, keeping the room of its call list.
void ClearRecord(IrpRecord& rec) {
    std::vector<std::shared_ptr<CallRecord>> calls = std::move(rec.calls);
    calls.clear();
    rec = IrpRecord{};
    rec.calls = std::move(calls);
}

IrpRecord& AddLocked(PIRP irp, IrpKind kind) {
    IrpState& s = I();
    auto freed = s.freed.extract(irp);
    if (!freed.empty() && s.spareFreed.size() < kSpareNodes) {
        s.spareFreed.push_back(std::move(freed));
    }
    auto found = s.irps.find(irp);
    if (found == s.irps.end() && !s.spareRecords.empty()) {
        auto node = std::move(s.spareRecords.back());
        s.spareRecords.pop_back();
        node.key() = irp;
        found = s.irps.insert(std::move(node)).position;
    }
    IrpRecord& rec = found != s.irps.end() ? found->second : s.irps[irp];
    ClearRecord(rec);
    rec.generation = ++s.generation;
    rec.kind = kind;
    return rec;
}

// Removes the record; the memory is freed by the caller once nothing else reads it.
void RemoveLocked(PIRP irp) {
    IrpState& s = I();
    auto node = s.irps.extract(irp);
    if (!node.empty() && s.spareRecords.size() < kSpareNodes) {
        // Let go of what the record holds (call records, the I/O manager's callback) now.
        ClearRecord(node.mapped());
        s.spareRecords.push_back(std::move(node));
    }
    if (s.freed.count(irp) != 0) return;
    if (s.spareFreed.empty()) {
        s.freed.insert(irp);
        return;
    }
    auto spare = std::move(s.spareFreed.back());
    s.spareFreed.pop_back();
    spare.value() = irp;
    s.freed.insert(std::move(spare));
}

}  // namespace

PIRP BuildIoManagerIrp(CCHAR stackSize, std::function<void(PIRP)> atTop) {
    if (stackSize < 1) stackSize = 1;
    PIRP irp = AllocateRaw(stackSize);
    if (irp == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(I().mu);
    IrpRecord& rec = AddLocked(irp, IrpKind::IoManager);
    rec.atTop = std::move(atTop);
    return irp;
}

bool InSurpriseRemoval(PDEVICE_OBJECT device) {
    return std::find(tSurpriseRemoval.begin(), tSurpriseRemoval.end(), device) !=
           tSurpriseRemoval.end();
}

bool NoteStartNextPowerIrp(PIRP irp, PDEVICE_OBJECT caller) {
    std::lock_guard<std::mutex> lock(I().mu);
    auto it = I().irps.find(irp);
    if (it == I().irps.end()) return false;
    if (caller != nullptr) it->second.startedNext.push_back(caller);
    return true;
}

LeakSummary TakeIrpLeaksOfDevice(PDEVICE_OBJECT device) {
    LeakSummary s;
    std::lock_guard<std::mutex> lock(I().mu);
    for (auto& [irp, rec] : I().irps) {
        if (rec.kind != IrpKind::Driver || rec.reported || rec.ownerDevice != device) continue;
        rec.reported = true;
        rec.ownerDevice = nullptr;
        ++s.count;
        s.detail += (s.detail.empty() ? "" : ", ") + Hex(irp);
    }
    return s;
}

LeakSummary TakeIrpLeaksOfDriver(PDRIVER_OBJECT driver) {
    LeakSummary s;
    std::lock_guard<std::mutex> lock(I().mu);
    for (auto& [irp, rec] : I().irps) {
        if (rec.kind != IrpKind::Driver || rec.reported || rec.ownerDriver != driver) continue;
        rec.reported = true;
        ++s.count;
        s.detail += (s.detail.empty() ? "" : ", ") + Hex(irp);
    }
    return s;
}

void ResetIrpsAtBoot() {
    std::lock_guard<std::mutex> lock(I().mu);
    I().irps.clear();
    I().freed.clear();
    I().spareRecords.clear();
    I().spareFreed.clear();
}

void ReleaseIrpsAtShutdown() {
    std::lock_guard<std::mutex> lock(I().mu);
    for (auto& [irp, rec] : I().irps) {
        std::free(rec.systemBuffer);
        std::free(irp);
    }
    I().irps.clear();
    I().freed.clear();
    I().spareRecords.clear();
    I().spareFreed.clear();
    for (PIRP irp : I().retired) std::free(irp);
    I().retired.clear();
}

}  // namespace emu::detail

using namespace emu;
using namespace emu::detail;

uint64_t emu::OutstandingIrps() {
    std::lock_guard<std::mutex> lock(I().mu);
    uint64_t n = 0;
    for (auto& [irp, rec] : I().irps) n += rec.kind == IrpKind::Driver;
    return n;
}

bool emu::RequestInProgress(PIRP irp) {
    std::lock_guard<std::mutex> lock(I().mu);
    auto it = I().irps.find(irp);
    return it != I().irps.end() && it->second.dispatched;
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    (void)ChargeQuota;
    if (StackSize < 0) return nullptr;
    if (ShouldFail(FaultSite::Irp, 0)) return nullptr;
    PIRP irp = AllocateRaw(StackSize);
    if (irp == nullptr) return nullptr;
    PDEVICE_OBJECT device = Self()->device;
    PDRIVER_OBJECT driver = AttributionDriver();
    if (driver == nullptr) driver = LastLoadedDriver();
    std::lock_guard<std::mutex> lock(I().mu);
    IrpRecord& rec = AddLocked(irp, IrpKind::Driver);
    rec.ownerDevice = device;
    rec.ownerDriver = driver;
    return irp;
}

VOID IoFreeIrp(PIRP Irp) {
    {
        std::lock_guard<std::mutex> lock(I().mu);
        auto it = I().irps.find(Irp);
        if (it == I().irps.end()) {
            if (I().freed.count(Irp) != 0)
                ReportOn(Rule::IrpFreedTwice, Irp, "IRP", "IoFreeIrp of a request already freed");
            else
                ReportOn(Rule::BadObject, Irp, "IRP",
                         "IoFreeIrp of a pointer that IoAllocateIrp did not return");
            return;
        }
        IrpRecord& rec = it->second;
        if (rec.kind != IrpKind::Driver) {
            ReportOn(Rule::BadObject, Irp, "IRP",
                     "IoFreeIrp of a request the I/O manager built and frees itself");
            return;
        }
        if (rec.dispatched) {
            // Kept allocated: the lower driver still works on it.
            ReportOn(Rule::IrpFreedWhileLowerOwns, Irp, "IRP",
                     "IoFreeIrp while the request is with a lower driver that has not completed "
                     "it");
            return;
        }
        SettleCallsLocked(rec, Irp);
        RemoveLocked(Irp);
    }
    ForgetName(Irp);
    std::free(Irp);
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL NewCancelRoutine) {
    if (NewCancelRoutine != nullptr) {
        // The routine's author must hold the request: its current location is its own. A
        // request passed below is the lower driver's, whose own routine this one would replace.
        PDEVICE_OBJECT self = Self()->device;
        const int location = Irp->CurrentLocation;
        if (self != nullptr && location >= 1 && location <= Irp->StackCount) {
            PDEVICE_OBJECT holder = Location(Irp, location)->DeviceObject;
            if (holder != nullptr && holder != self && !HostDevice(self))
                ReportOn(Rule::CancelRoutineWhileLowerOwns, Irp, "IRP",
                         ObjectName(self, "device") + " set a cancel routine on a request that " +
                             ObjectName(holder, "device") + " below it is processing (" +
                             kIoVerification + "0x229)");
        }
    }
    return __atomic_exchange_n(&Irp->CancelRoutine, NewCancelRoutine, __ATOMIC_ACQ_REL);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    std::lock_guard<std::mutex> lock(I().mu);
    auto it = I().irps.find(Irp);
    if (it == I().irps.end() || it->second.kind != IrpKind::Driver) {
        ReportOn(Rule::BadObject, Irp, "IRP",
                 "IoReuseIrp of a request IoAllocateIrp did not return");
        return;
    }
    IrpRecord& rec = it->second;
    if (rec.dispatched) {
        ReportOn(Rule::IrpFreedWhileLowerOwns, Irp, "IRP",
                 "IoReuseIrp while a lower driver has not completed the request");
        return;
    }
    SettleCallsLocked(rec, Irp);
    rec.completedToTop = false;
    rec.lowest = INT_MAX;
    rec.lowerReturned = false;
    rec.startedNext.clear();
    rec.powerHolders.clear();
    CCHAR stackSize = Irp->StackCount;
    UCHAR flags = Irp->AllocationFlags;
    std::memset(Irp, 0, Irp->Size);
    Irp->Type = kIoTypeIrp;
    Irp->Size = static_cast<USHORT>(IrpBytes(stackSize));
    Irp->StackCount = stackSize;
    Irp->AllocationFlags = flags;
    Irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    Irp->Tail.Overlay.CurrentStackLocation = Location(Irp, stackSize + 1);
    Irp->Tail.Overlay.Thread = PsGetCurrentThread();
    Irp->IoStatus.Status = Iostatus;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    const bool viaPoCallDriver = tViaPoCallDriver;
    tViaPoCallDriver = false;
    const KIRQL irql = Self()->irql;
    if (irql > DISPATCH_LEVEL)
        ReportOn(Rule::IrqlTooHigh, Irp, "IRP",
                 "IoCallDriver at IRQL " + std::to_string(irql) +
                     ", above DISPATCH_LEVEL (bug check 0xC9 DRIVER_VERIFIER_IOMANAGER_VIOLATION, "
                     "parameter 0x10)");
    if (DeviceObject == nullptr || !DeviceLive(DeviceObject)) {
        ReportOn(Rule::BadObject, DeviceObject, "device",
                 "IoCallDriver to something that is not a live device object");
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_ptr<CallRecord> call;
    PKEVENT originatorEvent = nullptr;
    {
        std::lock_guard<std::mutex> lock(I().mu);
        auto it = I().irps.find(Irp);
        if (it == I().irps.end()) {
            ReportOn(Rule::BadObject, Irp, "IRP",
                     "IoCallDriver with a request that is not allocated");
            return STATUS_INVALID_PARAMETER;
        }
        const bool first = it->second.lowest == INT_MAX;
        if (first && it->second.kind == IrpKind::IoManager) originatorEvent = Irp->UserEvent;
        if (Irp->CurrentLocation <= 1) {
            ReportOn(Rule::OutOfStackLocations, Irp, "IRP",
                     "IoCallDriver to " + ObjectName(DeviceObject, "device") +
                         " with no stack location left (StackCount " +
                         std::to_string(Irp->StackCount) + ", device StackSize " +
                         std::to_string(DeviceObject->StackSize) + ")");
            return STATUS_INVALID_PARAMETER;
        }
        // The cancel routine is the holder's: once the request is below, the lower driver
        // owns it and may complete it, and a cancel would run the routine on a request its
        // author no longer holds.
        if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr)
            ReportOn(Rule::IrpCalledWithCancelRoutine, Irp, "IRP",
                     "IoCallDriver to " + ObjectName(DeviceObject, "device") +
                         " with the caller's cancel routine still set (I/O verification, bug "
                         "check 0xC9 DRIVER_VERIFIER_IOMANAGER_VIOLATION)");
        if (PnpOrPower(IoGetNextIrpStackLocation(Irp)->MajorFunction))
            CheckPnpOrPowerSendLocked(it->second, Irp, DeviceObject, irql, viaPoCallDriver);
        CheckNextLocationLocked(Irp, DeviceObject);
        std::shared_ptr<CallRecord> parent;
        for (auto& open : it->second.calls)
            if (open->location == Irp->CurrentLocation) parent = open;
        IoSetNextIrpStackLocation(Irp);
        it->second.lowest = std::min(it->second.lowest, static_cast<int>(Irp->CurrentLocation));
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(Irp);
        sl->DeviceObject = DeviceObject;
        if (sl->MajorFunction == IRP_MJ_POWER && NtddiVersion() < NTDDI_VISTA &&
            (sl->MinorFunction == IRP_MN_SET_POWER || sl->MinorFunction == IRP_MN_QUERY_POWER) &&
            !HostDevice(DeviceObject))
            it->second.powerHolders.push_back(DeviceObject);
        call = std::make_shared<CallRecord>();
        call->location = Irp->CurrentLocation;
        call->device = DeviceObject;
        call->major = sl->MajorFunction;
        call->parent = std::move(parent);
        it->second.calls.push_back(call);
        it->second.dispatched = true;
    }
    // The originator's event, read before the request can complete: a dispatch that answers
    // STATUS_PENDING for a request whose event is signalled already lets the originator wait
    // on nothing and unwind while the request still runs.
    const bool eventSignalledAtSend =
        originatorEvent != nullptr && KeReadStateEvent(originatorEvent) != 0;
    const UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    if (call->major == IRP_MJ_POWER && (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER)) {
        const PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(Irp);
        if (sl->Parameters.Power.Type == SystemPowerState)
            NoteSystemPowerAction(DeviceObject, sl->Parameters.Power.ShutdownType);
    }
    const bool surprise = call->major == IRP_MJ_PNP && minor == IRP_MN_SURPRISE_REMOVAL;
    // A function or filter device (attached to one below it) must be detached and deleted by
    // the time its removal returns.
    const bool removal = call->major == IRP_MJ_PNP && minor == IRP_MN_REMOVE_DEVICE &&
                         DeviceObject->DeviceObjectExtensionAttachedTo != nullptr &&
                         !HostDevice(DeviceObject);
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    PDRIVER_DISPATCH dispatch = nullptr;
    if (driver != nullptr && call->major <= IRP_MJ_MAXIMUM_FUNCTION)
        dispatch = driver->MajorFunction[call->major];
    if (dispatch == nullptr) dispatch = InvalidDeviceRequest;
    NTSTATUS status;
    {
        // A device stack is a handful of drivers deep; calls nested far deeper on one thread
        // are a completion routine that calls down again from inside the call that completed
        // it, one stack frame set per request, until the kernel stack overflows.
        struct Depth {
            ThreadInfo* self = Self();
            Depth() { ++self->callDepth; }
            ~Depth() { --self->callDepth; }
        } depth;
        if (depth.self->callDepth == kMaxCallDepth + 1)
            ReportOn(Rule::CallDriverNestedTooDeep, Irp, "IRP",
                     "IoCallDriver to " + ObjectName(DeviceObject, "device") + " nested " +
                         std::to_string(depth.self->callDepth) +
                         " deep on one thread: a completion routine calls down again from "
                         "inside the call that completed it (kernel stack overflow, bug check "
                         "0x7F)");
        RoutineScope scope(DeviceObject, nullptr);
        if (surprise) tSurpriseRemoval.push_back(DeviceObject);
        status = dispatch(DeviceObject, Irp);
        if (surprise) tSurpriseRemoval.pop_back();
        scope.CheckExit([&] {
            return "the " + MajorText(call->major) + " dispatch routine of " +
                   ObjectName(DeviceObject, "device");
        });
    }
    if (removal && status != STATUS_PENDING && DeviceLive(DeviceObject)) {
        const bool attached = DeviceObject->DeviceObjectExtensionAttachedTo != nullptr;
        ReportOn(
            Rule::RemoveLeftDevice, DeviceObject, "device",
            std::string("the IRP_MN_REMOVE_DEVICE dispatch routine returned with its device ") +
                (attached
                     ? "still attached to the device below it (" + std::string(kIoVerification) +
                           "0x21D)"
                     : "detached but not deleted (" + std::string(kIoVerification) + "0x21E)"));
    }
    if (eventSignalledAtSend && status == STATUS_PENDING)
        ReportOn(Rule::PendingWithSignalledEvent, Irp, "IRP",
                 "IoCallDriver to " + ObjectName(DeviceObject, "device") +
                     " returned STATUS_PENDING for a request whose event was signalled before it "
                     "was sent; the originator's wait ends at once (" +
                     std::string(kIoVerification) + "0x307)");
    // The request may be completed and freed by now; only the call record is read.
    std::lock_guard<std::mutex> lock(I().mu);
    call->returned = true;
    call->returnedPending = status == STATUS_PENDING;
    call->status = status;
    JudgeLocked(*call, Irp);
    if (status != STATUS_PENDING) {
        // Named only for a report: the common return builds no text.
        auto routine = [&] {
            return "the " + MajorText(call->major) + " dispatch routine of " +
                   ObjectName(DeviceObject, "device");
        };
        if (call->walked) {
            // A completion with STATUS_PENDING is reported by IoCompleteRequest already.
            if (call->leftStatus != status && call->leftStatus != STATUS_PENDING)
                ReportOn(Rule::DispatchStatusMismatch, Irp, "IRP",
                         routine() + " returned " + StatusText(status) +
                             " for a request completed with " + StatusText(call->leftStatus) +
                             " (I/O verification, bug check 0xC9 "
                             "DRIVER_VERIFIER_IOMANAGER_VIOLATION)");
        } else if (!call->lowerAtFault) {
            ReportOn(Rule::DispatchLostRequest, Irp, "IRP",
                     routine() + " returned " + StatusText(status) +
                         " without completing the request, marking it pending and returning "
                         "STATUS_PENDING, or passing it on (I/O verification, bug check 0xC9 "
                         "DRIVER_VERIFIER_IOMANAGER_VIOLATION)");
        }
        if (!call->walked && call->parent) call->parent->lowerAtFault = true;
    }
    call->parent.reset();
    return status;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    tViaPoCallDriver = true;
    return IofCallDriver(DeviceObject, Irp);
}

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    (void)PriorityBoost;
    ThreadInfo* self = Self();
    if (self->irql > DISPATCH_LEVEL)
        ReportOn(Rule::IrqlTooHigh, Irp, "IRP",
                 "IoCompleteRequest at IRQL " + std::to_string(self->irql) +
                     ", above DISPATCH_LEVEL (bug check 0xC9 "
                     "DRIVER_VERIFIER_IOMANAGER_VIOLATION, parameter 0x0E)");
    uint64_t generation;
    PDRIVER_OBJECT ownerDriver;
    std::shared_ptr<Walk> walk = std::make_shared<Walk>();
    {
        std::lock_guard<std::mutex> lock(I().mu);
        auto it = I().irps.find(Irp);
        if (it == I().irps.end()) {
            if (I().freed.count(Irp) != 0)
                ReportOn(Rule::IrpCompletedTwice, Irp, "IRP",
                         "IoCompleteRequest of a request already completed and freed");
            else
                ReportOn(Rule::BadObject, Irp, "IRP",
                         "IoCompleteRequest of a pointer that is not a request");
            return;
        }
        IrpRecord& rec = it->second;
        if (rec.walking && !rec.inRoutine) {
            ReportOn(Rule::IrpCompletedTwice, Irp, "IRP",
                     "IoCompleteRequest while its completion is running and no completion "
                     "routine handed it back with STATUS_MORE_PROCESSING_REQUIRED");
            return;
        }
        if (rec.completedToTop) {
            ReportOn(Rule::IrpCompletedTwice, Irp, "IRP",
                     "IoCompleteRequest of a request whose completion already reached the top");
            return;
        }
        int location = Irp->CurrentLocation;
        if (self->device != nullptr && location >= 1 && location <= Irp->StackCount) {
            PDEVICE_OBJECT holder = Location(Irp, location)->DeviceObject;
            if (holder != nullptr && holder != self->device) {
                ReportOn(Rule::IrpCompletedWhileLowerOwns, Irp, "IRP",
                         ObjectName(self->device, "device") + " completed a request that " +
                             ObjectName(holder, "device") + " below it still owns");
                return;
            }
        }
        if (location >= 1 && location <= Irp->StackCount) {
            const IO_STACK_LOCATION& sl = *Location(Irp, location);
            if (PnpOrPower(sl.MajorFunction) && sl.DeviceObject != nullptr &&
                !HostDevice(sl.DeviceObject))
                CheckPnpOrPowerCompletionLocked(rec, Irp, sl, location);
        }
        if (Irp->IoStatus.Status == STATUS_PENDING)
            ReportOn(Rule::IrpCompletedWithPending, Irp, "IRP",
                     "IoCompleteRequest with IoStatus.Status STATUS_PENDING");
        if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr) {
            ReportOn(Rule::IrpCompletedWithCancelRoutine, Irp, "IRP",
                     "IoCompleteRequest with a cancel routine still set");
            IoSetCancelRoutine(Irp, nullptr);
        }
        // A completion routine of the current walk runs: the owner above it took the request
        // back (the routine signalled it and will return STATUS_MORE_PROCESSING_REQUIRED), and
        // the walk goes on from here, in this call.
        if (rec.walk) rec.walk->superseded = rec.inRoutine;
        rec.walk = walk;
        rec.walking = true;
        rec.inRoutine = false;
        rec.dispatched = false;
        generation = rec.generation;
        ownerDriver = rec.ownerDriver;
    }

    for (;;) {
        PIO_COMPLETION_ROUTINE routine;
        PVOID context;
        UCHAR control;
        UCHAR major;
        bool pending;
        {
            std::lock_guard<std::mutex> lock(I().mu);
            if (Irp->CurrentLocation > Irp->StackCount) break;
            PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(Irp);
            pending = (sl->Control & SL_PENDING_RETURNED) != 0;
            auto rec = I().irps.find(Irp);
            if (rec != I().irps.end()) {
                LeaveLocationLocked(rec->second, Irp, Irp->CurrentLocation, pending);
                CheckStartNextLocked(rec->second, Irp, *sl);
            }
            Irp->PendingReturned = pending;
            routine = sl->CompletionRoutine;
            context = sl->Context;
            control = sl->Control;
            major = sl->MajorFunction;
            sl->Control = 0;
            sl->CompletionRoutine = nullptr;
            sl->Context = nullptr;
            IoSkipCurrentIrpStackLocation(Irp);
        }
        NTSTATUS status = Irp->IoStatus.Status;
        const bool cancelled = __atomic_load_n(&Irp->Cancel, __ATOMIC_ACQUIRE) != 0;
        bool invoke =
            routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS) != 0) ||
                                   (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR) != 0) ||
                                   (cancelled && (control & SL_INVOKE_ON_CANCEL) != 0));
        if (!invoke) {
            if (pending && Irp->CurrentLocation <= Irp->StackCount)
                IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
            continue;
        }
        PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                    ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                    : nullptr;
        NTSTATUS result;
        {
            // Power completion routines may run at DISPATCH_LEVEL on Windows whatever level
            // the lower driver completed at; running them there by default makes a wait
            // inside one a breach here too.
            PowerCompletionLevel level(major == IRP_MJ_POWER);
            RoutineScope scope(device, ownerDriver);
            HookPoint(hooks::Point::CompletionRoutine, Irp);
            {
                // From here the routine may hand the request back to its owner at any moment.
                std::lock_guard<std::mutex> lock(I().mu);
                auto it = I().irps.find(Irp);
                if (it != I().irps.end()) {
                    it->second.inRoutine = true;
                    it->second.lowerReturned = true;
                    it->second.lowerStatus = Irp->IoStatus.Status;
                }
            }
            result = routine(device, Irp, context);
            scope.CheckExit([&] {
                return "the completion routine called for " + ObjectName(device, "device");
            });
        }
        // The routine may have freed the request, or its owner may have completed it again:
        // only the side table and this walk's record are consulted until the request is
        // known to be this walk's and alive.
        std::lock_guard<std::mutex> lock(I().mu);
        if (walk->superseded) {
            if (result != STATUS_MORE_PROCESSING_REQUIRED)
                ReportOn(Rule::IrpCompletedTwice, Irp, "IRP",
                         "completed again while a completion routine ran, and the routine "
                         "then returned " +
                             StatusText(result) + ", not STATUS_MORE_PROCESSING_REQUIRED");
            return;
        }
        auto it = I().irps.find(Irp);
        bool alive = it != I().irps.end() && it->second.generation == generation;
        if (alive) it->second.inRoutine = false;
        if (result == STATUS_MORE_PROCESSING_REQUIRED) {
            if (alive) {
                it->second.walking = false;
                it->second.walk.reset();
            }
            return;
        }
        if (!alive) {
            ReportOn(Rule::Other, Irp, "IRP",
                     "a completion routine freed the request and did not return "
                     "STATUS_MORE_PROCESSING_REQUIRED");
            return;
        }
    }

    std::function<void(PIRP)> atTop;
    void* systemBuffer = nullptr;
    {
        std::lock_guard<std::mutex> lock(I().mu);
        auto it = I().irps.find(Irp);
        if (it == I().irps.end()) return;
        IrpRecord& rec = it->second;
        rec.walking = false;
        rec.walk.reset();
        if (rec.kind == IrpKind::Driver) {
            rec.completedToTop = true;
            ReportOn(Rule::DriverIrpCompletedToTop, Irp, "IRP",
                     "a request from IoAllocateIrp completed past its last location; its "
                     "owner's completion routine must return STATUS_MORE_PROCESSING_REQUIRED "
                     "and free it");
            return;
        }
        atTop = std::move(rec.atTop);
        systemBuffer = rec.systemBuffer;
        RemoveLocked(Irp);
    }
    if (atTop) atTop(Irp);
    std::free(systemBuffer);
    ForgetName(Irp);
    PIRP release = nullptr;
    {
        std::lock_guard<std::mutex> lock(I().mu);
        I().retired.push_back(Irp);
        if (I().retired.size() > kRetiredKept) {
            release = I().retired.front();
            I().retired.pop_front();
        }
    }
    std::free(release);
}

namespace {

// `reportGone`: a request that is no longer allocated is the caller's fault (IoCancelIrp) or
// a completion that won the race (the I/O manager's own cancel at thread exit).
BOOLEAN CancelCore(PIRP Irp, bool reportGone) {
    {
        std::lock_guard<std::mutex> lock(I().mu);
        if (I().irps.count(Irp) == 0) {
            if (reportGone)
                ReportOn(Rule::BadObject, Irp, "IRP",
                         "IoCancelIrp of a request that is not allocated");
            return FALSE;
        }
    }
    ThreadInfo* self = Self();
    const KIRQL callerIrql = self->irql;
    const size_t heldBefore = self->held.size();
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_RELEASE);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = Irp->CurrentLocation >= 1 && Irp->CurrentLocation <= Irp->StackCount
                                ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                : nullptr;
    {
        RoutineScope scope(device, nullptr);
        scope.SetHeldAtEntry(heldBefore);
        routine(device, Irp);
        scope.CheckExit(
            [&] { return "the cancel routine called for " + ObjectName(device, "device"); },
            callerIrql);
    }
    return TRUE;
}

}  // namespace

BOOLEAN IoCancelIrp(PIRP Irp) {
    HookPoint(hooks::Point::CancelIrp, Irp);
    return CancelCore(Irp, true);
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                   PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                   ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                   PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    const KIRQL irql = Self()->irql;
    if (irql > APC_LEVEL)
        ReportOn(Rule::IrqlTooHigh, DeviceObject, "device",
                 "IoBuildDeviceIoControlRequest at IRQL " + std::to_string(irql) +
                     ", above APC_LEVEL, its documented limit (bug check 0xA "
                     "IRQL_NOT_LESS_OR_EQUAL)");
    if (DeviceObject == nullptr || !DeviceLive(DeviceObject)) return nullptr;
    const ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
    const bool direct = method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT;
    void* systemBuffer = nullptr;
    if (method != METHOD_NEITHER) {
        ULONG size =
            method == METHOD_BUFFERED
                ? (InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength)
                : InputBufferLength;
        if (size > 0) {
            systemBuffer = std::calloc(1, size);
            if (systemBuffer == nullptr) return nullptr;
            if (InputBuffer != nullptr && InputBufferLength > 0)
                std::memcpy(systemBuffer, InputBuffer, InputBufferLength);
        }
    }
    auto atTop = [method, OutputBuffer, OutputBufferLength, Event, IoStatusBlock](PIRP irp) {
        // The I/O manager unlocks and frees the MDLs of the requests it built.
        while (irp->MdlAddress != nullptr) {
            PMDL mdl = irp->MdlAddress;
            irp->MdlAddress = mdl->Next;
            if ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0) MmUnlockPages(mdl);
            IoFreeMdl(mdl);
        }
        if (method == METHOD_BUFFERED && !NT_ERROR(irp->IoStatus.Status) &&
            irp->IoStatus.Information > OutputBufferLength)
            ReportOn(Rule::InformationExceedsBuffer, irp, "IRP",
                     "a device-control request completed with IoStatus.Information " +
                         std::to_string(irp->IoStatus.Information) + " above its " +
                         std::to_string(OutputBufferLength) + "-byte output buffer (" +
                         kIoVerification + "0x312)");
        if (method == METHOD_BUFFERED && !NT_ERROR(irp->IoStatus.Status) &&
            OutputBuffer != nullptr && irp->AssociatedIrp.SystemBuffer != nullptr) {
            ULONG_PTR n = irp->IoStatus.Information;
            if (n > OutputBufferLength) n = OutputBufferLength;
            std::memcpy(OutputBuffer, irp->AssociatedIrp.SystemBuffer, n);
        }
        if (IoStatusBlock != nullptr) *IoStatusBlock = irp->IoStatus;
        if (Event != nullptr) KeSetEvent(Event, IO_NO_INCREMENT, FALSE);
    };
    PIRP irp = BuildIoManagerIrp(DeviceObject->StackSize, atTop);
    if (irp == nullptr) {
        std::free(systemBuffer);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(I().mu);
        IrpRecord& rec = I().irps[irp];
        rec.systemBuffer = systemBuffer;
        rec.thread = Self();
    }
    irp->AssociatedIrp.SystemBuffer = systemBuffer;
    irp->UserBuffer = OutputBuffer;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    if (direct && OutputBuffer != nullptr && OutputBufferLength > 0) {
        // The output buffer is described by a locked MDL: read by the device for
        // METHOD_IN_DIRECT, written by it for METHOD_OUT_DIRECT.
        PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
        if (mdl == nullptr) {
            std::lock_guard<std::mutex> lock(I().mu);
            RemoveLocked(irp);
            I().freed.erase(irp);
            std::free(systemBuffer);
            std::free(irp);
            return nullptr;
        }
        MmProbeAndLockPages(mdl, KernelMode,
                            method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    if (method == METHOD_NEITHER) next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
    return irp;
}

namespace emu::detail {

// The I/O manager cancels the requests a thread still owns when it exits, and waits for them
// to complete; a request that does not complete within five minutes of its cancellation is
// reported and left to run on without its thread.
void CancelThreadIo(const void* thread) {
    constexpr Ticks kLimit = 5 * 60 * 1000 * kTicksPerMs;
    auto owned = [thread] {
        std::vector<PIRP> irps;
        std::lock_guard<std::mutex> lock(I().mu);
        for (auto& [irp, rec] : I().irps)
            if (rec.kind == IrpKind::IoManager && rec.thread == thread) irps.push_back(irp);
        return irps;
    };
    std::vector<PIRP> irps = owned();
    if (irps.empty()) return;
    for (PIRP irp : irps) (void)CancelCore(irp, false);
    const Ticks deadline = Now() + kLimit;
    while (!(irps = owned()).empty() && Now() < deadline) SleepMs(10);
    std::lock_guard<std::mutex> lock(I().mu);
    for (PIRP irp : irps) {
        auto it = I().irps.find(irp);
        if (it == I().irps.end()) continue;
        it->second.thread = nullptr;
        ReportOn(Rule::ThreadIoNotCancelled, irp, "IRP",
                 "its thread exited and cancelled it, and it did not complete within five "
                 "minutes");
    }
}

}  // namespace emu::detail

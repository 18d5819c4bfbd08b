// Driver and device objects, work items, device interfaces, shutdown notification, the power
// manager's services, strings and versions, and the I/O manager's services for host-side
// components (loading and unloading drivers).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "internal.hpp"

// The I/O manager's work item: only its address is handed out.
struct _IO_WORKITEM {
    // The struct carries nothing but this number. An item's device, driver and queued flag live in
    // the WorkItemRecord found by its address, so a stale pointer can be looked up without being
    // dereferenced.
    uint64_t serial;
};

namespace emu::detail {
namespace {

constexpr CSHORT kIoTypeDevice = 3;
constexpr CSHORT kIoTypeDriver = 4;

// The driver object and the strings it points into share one heap block. DriverName.Buffer aims at
// `name`, and DriverEntry is handed a view of `registryPath`, so a block must not be moved, copied
// or renamed once it is built.
struct DriverBlock {
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::u16string name;
    std::u16string registryPath;
    // True for drivers made by CreateHostDriver. UnloadDriver refuses those, and DeleteHostDriver
    // refuses the rest.
    bool host = false;
};

// Being present in Objects::devices is what makes a device live. The name is empty for an unnamed
// device, which is then told apart by its serial.
struct DeviceInfo {
    uint64_t serial;
    std::u16string name;
};

// The driver is copied in at allocation, so a leaked item can still be charged to it after the
// device is gone.
struct WorkItemRecord {
    PDEVICE_OBJECT device;
    PDRIVER_OBJECT driver;
    // True from IoQueueWorkItem until just before the routine starts, not until it returns, so a
    // routine can queue its own item again.
    bool queued = false;
};

// The name is the full symbolic link and serves as the key: registration, state changes and
// queries compare it exactly.
struct InterfaceRecord {
    std::u16string name;
    PDEVICE_OBJECT device;
    bool enabled = false;
};

// An entry exists while a set-power request holds the turn for that stack. ReleasePowerTurn erases
// it when the turn ends with nobody waiting.
struct PowerQueue {
    bool active = false;
    // The active request completed, but (before Vista) nobody called PoStartNextPowerIrp.
    PIRP awaitingStartNext = nullptr;
    // Each element sends one request that is already built, so a request in line needs no further
    // allocation.
    std::deque<std::function<void()>> waiting;
};

// The one mutex guards these tables and also the links between devices (AttachedDevice, NextDevice
// and the attached-to pointer). It is not recursive, so functions that lock it must be called
// without it; helpers ending in Locked expect it held.
struct Objects {
    std::mutex mu;
    std::unordered_map<PDRIVER_OBJECT, std::unique_ptr<DriverBlock>> drivers;
    // The keys are raw calloc memory that the map does not own. Erasing an entry does not free the
    // device.
    std::unordered_map<PDEVICE_OBJECT, DeviceInfo> devices;
    // Devices and work items draw from the same counter: a device, a work item and another device
    // get 1, 2 and 3, so the second unnamed device is labelled #3.
    uint64_t nextSerial = 1;
    std::vector<PDRIVER_OBJECT> loaded;  // LoadDriver order
    std::unordered_map<PIO_WORKITEM, WorkItemRecord> workItems;
    std::vector<InterfaceRecord> interfaces;
    std::vector<PDEVICE_OBJECT> shutdown;
    // Keyed by device and POWER_STATE_TYPE, so one device can have both a device state and a
    // system state on record.
    std::map<std::pair<PDEVICE_OBJECT, int>, ULONG> power;
    uint64_t startNextPowerIrp = 0;
    // Device set-power requests of the power manager, one active per physical device object;
    // the others wait their turn in request order.
    std::map<PDEVICE_OBJECT, PowerQueue> setPower;
    // Requests PoStartNextPowerIrp was called for (needed before Vista to release the queue).
    std::unordered_set<PIRP> startedNext;
    // The power action of the last system power request sent to each stack, by its PDO.
    std::map<PDEVICE_OBJECT, POWER_ACTION> systemAction;
    // Devices deleted while a work item queued for them had not run yet: their memory stays
    // until the last such item's routine has returned, as the I/O manager's reference keeps it.
    std::unordered_map<PDEVICE_OBJECT, int> queuedItems;
    std::unordered_set<PDEVICE_OBJECT> deletedHeld;
};
// Allocated on first use and never destroyed, so worker threads that outlive static destruction
// can still take the lock.
Objects& O() {
    static auto* o = new Objects;
    return *o;
}

// Copies byte by byte without decoding, which is right for ASCII. Its input here is fixed text, a
// decimal serial and a hexadecimal GUID.
std::u16string Widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// The text is 38 characters with braces and dashes, so it fits the 48-byte buffer with its
// terminator.
std::string GuidText(const GUID& g) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

// Length counts bytes and the text need not be terminated: a Length of 8 yields 4 characters. A
// null string or null buffer reads as empty, which callers treat as "no name".
std::u16string FromUnicode(const UNICODE_STRING* s) {
    if (s == nullptr || s->Buffer == nullptr) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// The caller holds the lock, because attaching, detaching and deleting rewrite the links this walk
// follows.
PDEVICE_OBJECT TopOfStackLocked(PDEVICE_OBJECT device) {
    while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
    return device;
}

DriverBlock* NewDriverBlock(std::u16string_view name, bool host) {
    auto block = std::make_unique<DriverBlock>();
    // The name has to be in its final place before DriverName.Buffer takes its address below.
    block->name = u"\\Driver\\" + std::u16string(name);
    block->registryPath =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + std::u16string(name);
    block->host = host;
    DRIVER_OBJECT& d = block->object;
    d.Type = kIoTypeDriver;
    d.Size = sizeof(DRIVER_OBJECT);
    d.DriverExtension = &block->extension;
    block->extension.DriverObject = &d;
    d.DriverName.Buffer = block->name.data();
    // Length is in bytes without a terminator: \Driver\foo has 11 characters and gives 22.
    d.DriverName.Length = static_cast<USHORT>(block->name.size() * sizeof(WCHAR));
    d.DriverName.MaximumLength = d.DriverName.Length;
    // Each slot starts with a handler that fails the request, so a major function the driver does
    // not set is completed with an error instead of being called through null.
    for (auto& slot : d.MajorFunction) slot = InvalidDeviceRequest;
    // Taken before the unique_ptr is moved into the map. The move transfers ownership while the
    // block stays at the same address, so the pointers stored inside it remain valid.
    DriverBlock* raw = block.get();
    NameObject(&raw->object, Narrow(raw->name.data(), raw->name.size()));
    std::lock_guard<std::mutex> lock(O().mu);
    O().drivers.emplace(&raw->object, std::move(block));
    return raw;
}

// What a driver leaves behind when it goes: devices, pool, requests, work items.
void CheckDriverRemains(PDRIVER_OBJECT driver, const char* when) {
    int devices = 0;
    // IoDeleteDevice unlinks the head of the list, which is what advances this loop. It takes the
    // lock itself, so the lock must not be held here.
    while (driver->DeviceObject != nullptr) {
        ++devices;
        IoDeleteDevice(driver->DeviceObject);
    }
    if (devices > 0)
        ReportOn(Rule::Other, driver, "driver",
                 std::to_string(devices) + " device object(s) still exist " + when);
    LeakSummary pool = TakePoolLeaksOfDriver(driver);
    if (pool.count > 0)
        ReportOn(Rule::PoolLeakedAtUnload, driver, "driver",
                 std::to_string(pool.count) + " pool block(s), " + std::to_string(pool.bytes) +
                     " bytes, still allocated " + when + " (" + pool.detail + ")");
    LeakSummary irps = TakeIrpLeaksOfDriver(driver);
    if (irps.count > 0)
        ReportOn(Rule::IrpLeakedAtUnload, driver, "driver",
                 std::to_string(irps.count) + " request(s) from IoAllocateIrp not freed " + when +
                     " (" + irps.detail + ")");
    int items = 0;
    {
        std::lock_guard<std::mutex> lock(O().mu);
        for (auto it = O().workItems.begin(); it != O().workItems.end();) {
            // Idle items are freed, while a queued one is counted but left alone, because the
            // worker still has its pointer and will look up its record. With two idle items and
            // one queued, the report says 3 and one record stays.
            if (it->second.driver == driver && !it->second.queued) {
                ++items;
                std::free(it->first);
                it = O().workItems.erase(it);
            } else {
                if (it->second.driver == driver) ++items;
                ++it;
            }
        }
    }
    if (items > 0)
        ReportOn(Rule::WorkItemLeaked, driver, "driver",
                 std::to_string(items) + " work item(s) not freed " + when);
}

// Removes the driver from the tables and frees its block. An unknown driver is ignored.
void ForgetDriver(PDRIVER_OBJECT driver) {
    std::unique_ptr<DriverBlock> block;
    {
        std::lock_guard<std::mutex> lock(O().mu);
        auto it = O().drivers.find(driver);
        if (it == O().drivers.end()) return;
        // Moving the block out keeps it alive until the function returns, so it is destroyed after
        // the lock is released and after ForgetName has used its address.
        block = std::move(it->second);
        O().drivers.erase(it);
        auto& l = O().loaded;
        // Host drivers were never put in this list; for them the erase does nothing.
        l.erase(std::remove(l.begin(), l.end(), driver), l.end());
    }
    ForgetName(driver);
}

}  // namespace

// Compares the address without reading through it, so a null or freed pointer just gives false.
// The answer holds for the moment of the call, since the lock is dropped on return.
bool DeviceLive(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(O().mu);
    return O().devices.count(device) != 0;
}

bool HostDevice(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(O().mu);
    // Liveness is settled before DriverObject is read, as a deleted device may be freed memory.
    if (O().devices.count(device) == 0) return false;
    auto drv = O().drivers.find(device->DriverObject);
    return drv != O().drivers.end() && drv->second->host;
}

void NoteSystemPowerAction(PDEVICE_OBJECT device, POWER_ACTION action) {
    std::lock_guard<std::mutex> lock(O().mu);
    if (O().devices.count(device) == 0) return;
    // The action is stored under the bottom device of the stack. PoRequestPowerIrp walks down to
    // the same key, so it finds the action whichever device of the stack asks.
    PDEVICE_OBJECT pdo = device;
    while (pdo->DeviceObjectExtensionAttachedTo != nullptr)
        pdo = pdo->DeviceObjectExtensionAttachedTo;
    O().systemAction[pdo] = action;
}

// LoadDriver adds the driver before it calls DriverEntry, so during DriverEntry this is already
// the new driver. If loading fails, the one loaded before it is last again.
PDRIVER_OBJECT LastLoadedDriver() {
    std::lock_guard<std::mutex> lock(O().mu);
    return O().loaded.empty() ? nullptr : O().loaded.back();
}

NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    // Status and Information are filled in before completion because the request may be freed by
    // it. For the same reason the return value is the constant and is not read back from the
    // request.
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

void ResetObjectsAtBoot() {
    std::lock_guard<std::mutex> lock(O().mu);
    O().drivers.clear();
    O().devices.clear();
    O().loaded.clear();
    O().workItems.clear();
    O().interfaces.clear();
    O().shutdown.clear();
    O().power.clear();
    O().startNextPowerIrp = 0;
    O().setPower.clear();
    O().startedNext.clear();
    O().systemAction.clear();
    O().queuedItems.clear();
    O().deletedHeld.clear();
    // Restarting at 1 makes labels and interface names repeat from boot to boot for the same order
    // of creations.
    O().nextSerial = 1;
}

// Frees devices and work items directly rather than through IoDeleteDevice, so no leak or
// attachment reports come from here. Driver blocks are freed by clearing their map, which owns
// them.
void ReleaseObjectsAtShutdown() {
    std::lock_guard<std::mutex> lock(O().mu);
    for (auto& [item, rec] : O().workItems) std::free(item);
    O().workItems.clear();
    for (auto& [device, info] : O().devices) std::free(device);
    O().devices.clear();
    // A device is never in both sets, since IoDeleteDevice erases it from `devices` before adding
    // it to `deletedHeld`. The two loops therefore free each device once.
    for (PDEVICE_OBJECT device : O().deletedHeld) std::free(device);
    O().deletedHeld.clear();
    O().queuedItems.clear();
    O().systemAction.clear();
    O().drivers.clear();
    O().loaded.clear();
    O().interfaces.clear();
    O().shutdown.clear();
    O().power.clear();
    O().setPower.clear();
    O().startedNext.clear();
}

}  // namespace emu::detail

using namespace emu;
using namespace emu::detail;

// ---------------------------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------------------------
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    if (DeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
    *DeviceObject = nullptr;
    std::u16string name = FromUnicode(DeviceName);
    // Rounds the header up to a multiple of 16 so the extension starts at an aligned offset: a
    // 200-byte header would take 208.
    constexpr size_t kHeader = (sizeof(DEVICE_OBJECT) + 15) / 16 * 16;
    // Caps the extension at 16 MB, which also keeps the size sum below from overflowing.
    if (DeviceExtensionSize > (1u << 24)) return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT device;
    uint64_t serial;
    std::string driverName;
    {
        std::lock_guard<std::mutex> lock(O().mu);
        auto drv = O().drivers.find(DriverObject);
        // The driver has to be registered, whether loaded or host-side. DriverObject is
        // dereferenced further down on the strength of this check.
        if (drv == O().drivers.end()) return STATUS_INVALID_PARAMETER;
        driverName = Narrow(drv->second->name.data(), drv->second->name.size());
        // Names are compared exactly and just among live devices, so a device that is deleted but
        // still held by a work item does not block its old name. Unnamed devices never collide.
        if (!name.empty())
            for (auto& [d, info] : O().devices)
                if (info.name == name) return STATUS_OBJECT_NAME_COLLISION;
        // Zeroed memory leaves the stack links null and the extension cleared, so a new device is
        // a stack of its own.
        device = static_cast<PDEVICE_OBJECT>(std::calloc(1, kHeader + DeviceExtensionSize));
        if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        serial = O().nextSerial++;
        O().devices.emplace(device, DeviceInfo{serial, name});
        device->Type = kIoTypeDevice;
        device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
        device->DriverObject = DriverObject;
        device->DeviceExtension =
            DeviceExtensionSize > 0 ? reinterpret_cast<PUCHAR>(device) + kHeader : nullptr;
        device->DeviceType = DeviceType;
        device->Characteristics = DeviceCharacteristics;
        // The initializing flag is set on every new device. For one attached in AddDevice the
        // driver must clear it, and CallAddDevice reports it when it has not.
        device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
        device->StackSize = 1;
        // New devices go to the head, so the list runs newest first and cleanup loops that delete
        // the head work in that order.
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
    }
    // A named device is labelled with its name; an unnamed one with its driver and serial, such as
    // "\Driver\foo device #3".
    std::string label = name.empty() ? driverName + " device #" + std::to_string(serial)
                                     : Narrow(name.data(), name.size());
    NameObject(device, label);
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

// Leaks are collected first, then the device is unlinked from everything under the lock, and its
// memory goes last. Problems are reported but do not stop the deletion, except when the pointer is
// not a live device.
VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    if (!DeviceLive(DeviceObject)) {
        ReportOn(Rule::BadObject, DeviceObject, "device",
                 "IoDeleteDevice of something that is not a live device object");
        return;
    }
    if (InSurpriseRemoval(DeviceObject))
        ReportOn(Rule::SurpriseRemovalDetached, DeviceObject, "device",
                 "IoDeleteDevice during its IRP_MN_SURPRISE_REMOVAL; the device goes at "
                 "IRP_MN_REMOVE_DEVICE (bug check 0xC9 DRIVER_VERIFIER_IOMANAGER_VIOLATION, I/O "
                 "error 0x242)");
    LeakSummary pool = TakePoolLeaksOfDevice(DeviceObject);
    if (pool.count > 0)
        ReportOn(Rule::PoolLeakedAtDelete, DeviceObject, "device",
                 std::to_string(pool.count) + " pool block(s), " + std::to_string(pool.bytes) +
                     " bytes, allocated for the device are still allocated (" + pool.detail + ")");
    LeakSummary irps = TakeIrpLeaksOfDevice(DeviceObject);
    if (irps.count > 0)
        ReportOn(Rule::IrpLeakedAtDelete, DeviceObject, "device",
                 std::to_string(irps.count) +
                     " request(s) allocated for the device are not freed (" + irps.detail + ")");
    ForgetDeviceInPool(DeviceObject);
    {
        std::lock_guard<std::mutex> lock(O().mu);
        // Clears the neighbours' pointers so that no later walk enters freed memory. The stack is
        // not joined up again: deleting the middle one of three leaves the outer two separate.
        if (DeviceObject->AttachedDevice != nullptr) {
            ReportOn(Rule::Other, DeviceObject, "device",
                     "deleted while " + ObjectName(DeviceObject->AttachedDevice, "device") +
                         " is still attached above it");
            DeviceObject->AttachedDevice->DeviceObjectExtensionAttachedTo = nullptr;
        }
        if (DeviceObject->DeviceObjectExtensionAttachedTo != nullptr) {
            ReportOn(Rule::Other, DeviceObject, "device",
                     "deleted while still attached to " +
                         ObjectName(DeviceObject->DeviceObjectExtensionAttachedTo, "device") +
                         " (IoDetachDevice comes first)");
            DeviceObject->DeviceObjectExtensionAttachedTo->AttachedDevice = nullptr;
        }
        PDRIVER_OBJECT driver = DeviceObject->DriverObject;
        // Walks the addresses of the links rather than the devices, so removing the head needs no
        // special case.
        for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr;
             link = &(*link)->NextDevice) {
            if (*link == DeviceObject) {
                *link = DeviceObject->NextDevice;
                break;
            }
        }
        // From here DeviceLive is false, even if the memory stays for a queued work item.
        O().devices.erase(DeviceObject);
        auto& ifs = O().interfaces;
        ifs.erase(
            std::remove_if(ifs.begin(), ifs.end(),
                           [&](const InterfaceRecord& r) { return r.device == DeviceObject; }),
            ifs.end());
        auto& sd = O().shutdown;
        sd.erase(std::remove(sd.begin(), sd.end(), DeviceObject), sd.end());
        // Drops both the device-state and the system-state entry, so a later device at the same
        // address does not inherit them. Erase returns the next iterator, which keeps the loop
        // valid.
        for (auto it = O().power.begin(); it != O().power.end();)
            it = it->first.first == DeviceObject ? O().power.erase(it) : std::next(it);
        O().systemAction.erase(DeviceObject);
        // Returning early skips forgetting the name and freeing the memory. DeviceHold in
        // IoQueueWorkItem does both after the last queued routine.
        if (O().queuedItems.count(DeviceObject) != 0) {
            // A queued work item holds the device: its routine still receives it.
            O().deletedHeld.insert(DeviceObject);
            return;
        }
    }
    // The name goes before the memory does, as a later allocation may reuse the address.
    ForgetName(DeviceObject);
    std::free(DeviceObject);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                           PDEVICE_OBJECT TargetDevice) {
    std::lock_guard<std::mutex> lock(O().mu);
    if (O().devices.count(SourceDevice) == 0 || O().devices.count(TargetDevice) == 0)
        return nullptr;
    // The source goes above the current top, not directly above the target. With F attached to P,
    // attaching U to P puts U on F and returns F, which is the device to pass to IoDetachDevice
    // later.
    PDEVICE_OBJECT top = TopOfStackLocked(TargetDevice);
    // Linking a device to itself would make every walk of the stack endless.
    if (top == SourceDevice) return nullptr;
    top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtensionAttachedTo = top;
    // A request needs one stack location per device it passes: the bottom device has 1, the next
    // 2, the third 3. NotifyShutdown and PoRequestPowerIrp size their requests by this value.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    return top;
}

VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    std::lock_guard<std::mutex> lock(O().mu);
    // The argument is the lower device of the pair. It must be live before its links are read.
    if (O().devices.count(TargetDevice) == 0) {
        ReportOn(Rule::BadObject, TargetDevice, "device",
                 "IoDetachDevice of something that is not a live device object");
        return;
    }
    if (TargetDevice->AttachedDevice != nullptr && InSurpriseRemoval(TargetDevice->AttachedDevice))
        ReportOn(Rule::SurpriseRemovalDetached, TargetDevice->AttachedDevice, "device",
                 "IoDetachDevice during its IRP_MN_SURPRISE_REMOVAL; the device leaves the stack "
                 "at IRP_MN_REMOVE_DEVICE (bug check 0xC9 DRIVER_VERIFIER_IOMANAGER_VIOLATION, "
                 "I/O error 0x241)");
    if (TargetDevice->AttachedDevice == nullptr) {
        // Windows follows the missing pointer and stops with a bug check.
        ReportOn(Rule::DetachNothingAttached, TargetDevice, "device",
                 "IoDetachDevice of a device that has nothing attached above it (the lower "
                 "device that IoAttachDeviceToDeviceStack returned is the one to pass)");
        return;
    }
    // The upper device is reached through the lower one's pointer, so its link is cleared first.
    // Both directions must go, or one walk would still cross the gap.
    TargetDevice->AttachedDevice->DeviceObjectExtensionAttachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Work items
// ---------------------------------------------------------------------------------------------
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
    // Checked first because DriverObject is read from the device below.
    if (!DeviceLive(DeviceObject)) return nullptr;
    // An injected failure looks to the driver just like running out of memory: a null item.
    if (ShouldFail(FaultSite::WorkItem, 0)) return nullptr;
    auto* item = static_cast<PIO_WORKITEM>(std::calloc(1, sizeof(_IO_WORKITEM)));
    if (item == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(O().mu);
    item->serial = O().nextSerial++;
    O().workItems.emplace(item, WorkItemRecord{DeviceObject, DeviceObject->DriverObject, false});
    return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
    {
        std::lock_guard<std::mutex> lock(O().mu);
        auto it = O().workItems.find(IoWorkItem);
        if (it == O().workItems.end()) {
            ReportOn(Rule::BadObject, IoWorkItem, "work item",
                     "IoFreeWorkItem of a work item that is not allocated");
            return;
        }
        // The free still goes ahead after the report. The worker will then find no record for the
        // address, but it calls the routine all the same.
        if (it->second.queued) {
            ReportOn(Rule::Other, IoWorkItem, "work item",
                     "IoFreeWorkItem while the work item is queued and has not run");
        }
        O().workItems.erase(it);
    }
    ForgetName(IoWorkItem);
    std::free(IoWorkItem);
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                     WORK_QUEUE_TYPE QueueType, PVOID Context) {
    (void)QueueType;
    PDEVICE_OBJECT device;
    {
        std::lock_guard<std::mutex> lock(O().mu);
        auto it = O().workItems.find(IoWorkItem);
        // An unknown item is rejected by address alone. Nothing is queued, and the routine's
        // return is void, so the report is the sole sign of it.
        if (it == O().workItems.end() || WorkerRoutine == nullptr) {
            ReportOn(Rule::BadObject, IoWorkItem, "work item",
                     "IoQueueWorkItem of a work item that is not allocated, or without a routine");
            return;
        }
        if (it->second.queued) {
            ReportOn(Rule::Other, IoWorkItem, "work item",
                     "IoQueueWorkItem of a work item that is already queued");
            return;
        }
        // Set before the work is handed over, because a worker may start at once and clear the
        // flag. Setting it afterwards could leave the item marked as queued for good.
        it->second.queued = true;
        device = it->second.device;
        // Counts pending routines per device. While the count is above zero, IoDeleteDevice keeps
        // the memory.
        ++O().queuedItems[device];
    }
    RunOnWorker([IoWorkItem, WorkerRoutine, Context, device] {
        {
            // From here on the routine owns the item and may free it.
            std::lock_guard<std::mutex> lock(O().mu);
            // Looked up again because the item may have been freed since it was queued.
            auto it = O().workItems.find(IoWorkItem);
            if (it != O().workItems.end()) it->second.queued = false;
        }
        // The device stays allocated until the routine has returned, even when its driver
        // deletes it meanwhile.
        struct DeviceHold {
            // Works through its destructor so that the hold ends on leaving the lambda. It is
            // declared before the other locals and so destroyed after them, and the device's name
            // and memory last through the final report.
            PDEVICE_OBJECT device;
            ~DeviceHold() {
                bool release = false;
                {
                    std::lock_guard<std::mutex> lock(O().mu);
                    auto it = O().queuedItems.find(device);
                    // With two items queued and the device deleted meanwhile, the first routine
                    // takes the count from 2 to 1 and the second to 0, which frees the device. If
                    // it was not deleted, only the counter entry goes.
                    if (it != O().queuedItems.end() && --it->second == 0) {
                        O().queuedItems.erase(it);
                        release = O().deletedHeld.erase(device) != 0;
                    }
                }
                if (release) {
                    ForgetName(device);
                    std::free(device);
                }
            }
        } hold{device};
        // The thread's count of owned mutexes is compared before and after, so ones held already
        // are not blamed on the routine: 0 before and 1 after is reported as 1.
        ThreadInfo* self = Self();
        uint32_t ownedBefore;
        {
            std::lock_guard<std::mutex> lock(SchedLock());
            ownedBefore = self->mutexesOwned;
        }
        RoutineScope scope(device, nullptr);
        WorkerRoutine(device, Context);
        scope.CheckExit([&] { return "the work item routine of " + ObjectName(device, "device"); });
        uint32_t ownedAfter;
        {
            std::lock_guard<std::mutex> lock(SchedLock());
            ownedAfter = self->mutexesOwned;
        }
        if (ownedAfter > ownedBefore)
            ReportOn(Rule::WorkItemHeldMutex, IoWorkItem, "work item",
                     "the work item routine of " + ObjectName(device, "device") +
                         " returned owning " + std::to_string(ownedAfter - ownedBefore) +
                         " mutex(es) (bug check 0x39 SYSTEM_EXIT_OWNED_MUTEX)");
    });
}

// ---------------------------------------------------------------------------------------------
// Device interfaces and shutdown notification
// ---------------------------------------------------------------------------------------------
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                   const GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                   PUNICODE_STRING SymbolicLinkName) {
    if (InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::u16string name;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(O().mu);
        auto dev = O().devices.find(PhysicalDeviceObject);
        if (dev == O().devices.end()) return STATUS_INVALID_DEVICE_REQUEST;
        // The interface belongs to the bottom device of the stack, which is marked by this flag. A
        // driver that passes its own device object is reported and refused.
        if ((PhysicalDeviceObject->Flags & DO_BUS_ENUMERATED_DEVICE) == 0) {
            ReportOn(Rule::NotAPdo, PhysicalDeviceObject, "device",
                     "IoRegisterDeviceInterface of a device that is not a physical device object "
                     "(bug check 0xC9 DRIVER_VERIFIER_IOMANAGER_VIOLATION, I/O error 0x24D)");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        name = Widen("\\??\\EMU#Device#" + std::to_string(dev->second.serial) + "#" +
                     GuidText(*InterfaceClassGuid));
        std::u16string ref = FromUnicode(ReferenceString);
        if (!ref.empty()) name += u"\\" + ref;
        known = std::any_of(O().interfaces.begin(), O().interfaces.end(),
                            [&](const InterfaceRecord& r) { return r.name == name; });
        if (!known) O().interfaces.push_back({name, PhysicalDeviceObject, false});
    }
    // The buffer becomes the caller's, to be released with RtlFreeUnicodeString. One extra
    // character leaves room for the terminator.
    auto* buffer =
        static_cast<PWCH>(AllocateSystemPool((name.size() + 1) * sizeof(WCHAR), 0x49555045));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    SymbolicLinkName->Buffer = buffer;
    // Length leaves the terminator out and MaximumLength counts it: 60 characters give 120 and 122
    // bytes.
    SymbolicLinkName->Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = static_cast<USHORT>((name.size() + 1) * sizeof(WCHAR));
    // An interface registered already keeps its name, with the informational success status.
    return known ? STATUS_OBJECT_NAME_EXISTS : STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    if (SymbolicLinkName == nullptr || SymbolicLinkName->Buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    std::u16string name = FromUnicode(SymbolicLinkName);
    std::lock_guard<std::mutex> lock(O().mu);
    for (InterfaceRecord& r : O().interfaces) {
        if (r.name == name) {
            // Any nonzero BOOLEAN means enable, so the value is normalised before it is compared
            // with the stored bool.
            const bool enable = Enable != FALSE;
            // Asking for the state it already has changes nothing, but the two cases differ:
            // enabling twice returns an informational status that passes NT_SUCCESS, while
            // disabling twice returns an error.
            if (r.enabled == enable)
                return enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_OBJECT_NAME_NOT_FOUND;
            r.enabled = enable;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> lock(O().mu);
    if (O().devices.count(DeviceObject) == 0) return STATUS_INVALID_PARAMETER;
    auto& sd = O().shutdown;
    // A device is listed once however often it registers, so NotifyShutdown sends it a single
    // request.
    if (std::find(sd.begin(), sd.end(), DeviceObject) == sd.end()) sd.push_back(DeviceObject);
    return STATUS_SUCCESS;
}

VOID IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard<std::mutex> lock(O().mu);
    auto& sd = O().shutdown;
    // A device that is not registered is ignored, and the pointer is not read.
    sd.erase(std::remove(sd.begin(), sd.end(), DeviceObject), sd.end());
}

// ---------------------------------------------------------------------------------------------
// Power manager
// ---------------------------------------------------------------------------------------------
namespace {

// The bottom device identifies the whole stack in the power tables. The caller holds the lock.
PDEVICE_OBJECT BottomOfStackLocked(PDEVICE_OBJECT device) {
    while (device->DeviceObjectExtensionAttachedTo != nullptr)
        device = device->DeviceObjectExtensionAttachedTo;
    return device;
}

// Ends the turn of the active device set-power request of `pdo` and sends the next one.
void ReleasePowerTurn(PDEVICE_OBJECT pdo) {
    // The next sender is taken out under the lock but called after it is released, so sending
    // never runs with the tables locked.
    std::function<void()> next;
    {
        std::lock_guard<std::mutex> lock(O().mu);
        auto it = O().setPower.find(pdo);
        if (it == O().setPower.end()) return;
        PowerQueue& q = it->second;
        q.active = false;
        q.awaitingStartNext = nullptr;
        if (q.waiting.empty()) {
            O().setPower.erase(it);
            return;
        }
        // The turn passes on without becoming free in between, so a request arriving before next()
        // runs joins the line instead of overtaking.
        q.active = true;
        next = std::move(q.waiting.front());
        q.waiting.pop_front();
    }
    next();
}

}  // namespace

// Builds the request, then sends it or puts it in line; both return STATUS_PENDING. The final
// status reaches the caller through CompletionFunction, which may run before this function
// returns.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER &&
        MinorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER_2;
    if (Irp != nullptr && MinorFunction != IRP_MN_WAIT_WAKE) {
        // The request may complete and be freed before this call returns.
        ReportOn(Rule::PowerIrpPointerKept, DeviceObject, "device",
                 "PoRequestPowerIrp of a set-power or query-power request with an IRP "
                 "out-pointer; only IRP_MN_WAIT_WAKE may ask for the request, which can be "
                 "freed before the call returns (PoRequestPowerIrp function)");
        *Irp = nullptr;
        Irp = nullptr;
    }
    PDEVICE_OBJECT top;
    PDEVICE_OBJECT pdo;
    POWER_ACTION action = PowerActionNone;
    {
        std::lock_guard<std::mutex> lock(O().mu);
        if (O().devices.count(DeviceObject) == 0) return STATUS_INVALID_PARAMETER;
        // The request enters at the top of the stack whichever device was named, while the bottom
        // device selects the queue and the recorded system action.
        top = TopOfStackLocked(DeviceObject);
        pdo = BottomOfStackLocked(DeviceObject);
        auto known = O().systemAction.find(pdo);
        if (known != O().systemAction.end()) action = known->second;
    }
    // The completion function is the requester's routine: it runs as the device that asked
    // (the request it may complete from there, held with STATUS_MORE_PROCESSING_REQUIRED, is
    // that device's again).
    PDEVICE_OBJECT requester = Self()->device;
    PDRIVER_OBJECT requesterDriver = AttributionDriver();
    // Set-power requests take turns per stack. Queries and wait-wake requests are sent at once; a
    // wait-wake can stay pending for long and would otherwise block the line.
    const bool serialised = MinorFunction == IRP_MN_SET_POWER;
    // Runs when the request has completed through the whole stack. The requester's function comes
    // first and the turn is given up after it, so the next set-power request cannot start while
    // that function is still running.
    auto atTop = [DeviceObject, MinorFunction, PowerState, CompletionFunction, Context, requester,
                  requesterDriver, serialised, pdo](PIRP irp) {
        if (CompletionFunction != nullptr) {
            PowerCompletionLevel level(true);
            RoutineScope scope(requester, requesterDriver);
            CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &irp->IoStatus);
            scope.CheckExit([&] {
                return "the power completion function for " + ObjectName(DeviceObject, "device");
            });
        }
        if (!serialised) return;
        // Before Vista the next request waits for PoStartNextPowerIrp as well.
        bool release = true;
        {
            std::lock_guard<std::mutex> lock(O().mu);
            // Completion and PoStartNextPowerIrp can come in either order. If the call came first,
            // its mark is consumed here and the turn ends now; if not, the request is parked in
            // awaitingStartNext and the later call ends the turn.
            if (NtddiVersion() < NTDDI_VISTA && O().startedNext.erase(irp) == 0) {
                O().setPower[pdo].awaitingStartNext = irp;
                release = false;
            }
        }
        if (release) ReleasePowerTurn(pdo);
    };
    PIRP irp = BuildIoManagerIrp(top->StackSize, atTop);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // A power request starts out as not supported, so that is the status the requester sees if no
    // driver in the stack sets another.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    // The request has not been sent yet, so the next location is the one the top driver will read.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    // Wait-wake keeps a system state in its own parameter structure; the other two requests carry
    // a device state.
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
        // A device request asked for while the system changes state carries the system
        // request's action (sleep, hibernate, shutdown), as the driver's power policy reads it.
        next->Parameters.Power.ShutdownType = action;
    }
    // Stored before sending, because the request may complete as soon as it is on its way.
    if (Irp != nullptr) *Irp = irp;
    // Sent from a worker thread, as the power manager does, so the requester never runs the
    // stack's dispatch routines inside its own call.
    auto send = [top, irp] { RunOnWorker([top, irp] { (void)PoCallDriver(top, irp); }); };
    if (serialised) {
        // Testing and claiming the turn happen under one lock, so two callers cannot both find it
        // free. Of three requests A, B and C, A is sent while B and C wait; the end of A's turn
        // sends B.
        std::unique_lock<std::mutex> lock(O().mu);
        PowerQueue& q = O().setPower[pdo];
        if (q.active) {
            q.waiting.push_back(send);
            return STATUS_PENDING;
        }
        q.active = true;
    }
    send();
    return STATUS_PENDING;
}

VOID PoStartNextPowerIrp(PIRP Irp) {
    if (Irp != nullptr && !NoteStartNextPowerIrp(Irp, Self()->device))
        ReportOn(Rule::StartNextPowerIrpCompleted, Irp, "IRP",
                 "PoStartNextPowerIrp for a request that is not allocated: it completed and was "
                 "freed already; the call comes before IoCompleteRequest or in the completion "
                 "routine (PoStartNextPowerIrp function)");
    PDEVICE_OBJECT release = nullptr;
    {
        std::lock_guard<std::mutex> lock(O().mu);
        // Calls with a null request are counted too, before the early return.
        ++O().startNextPowerIrp;
        if (Irp == nullptr) return;
        // Finds the stack whose completed request is waiting for just this call. Its turn is ended
        // below, after the lock is released, since ReleasePowerTurn locks again.
        for (auto& [pdo, q] : O().setPower)
            if (q.awaitingStartNext == Irp) release = pdo;
        // The request has not completed yet, so a mark is left for its completion to consume. From
        // Vista on, completion ends the turn by itself and would never remove the mark, so none is
        // stored.
        if (release == nullptr && NtddiVersion() < NTDDI_VISTA) O().startedNext.insert(Irp);
    }
    if (release != nullptr) ReleasePowerTurn(release);
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State) {
    POWER_STATE previous;
    // This is what the caller gets for an unknown device or for the first state announced.
    previous.DeviceState = PowerDeviceUnspecified;
    const KIRQL irql = Self()->irql;
    std::lock_guard<std::mutex> lock(O().mu);
    if (O().devices.count(DeviceObject) == 0) return previous;
    auto key = std::make_pair(DeviceObject, static_cast<int>(Type));
    auto it = O().power.find(key);
    if (it != O().power.end()) previous.DeviceState = static_cast<DEVICE_POWER_STATE>(it->second);
    if (Type == DevicePowerState) {
        // Only the announcement of D0 may come from DISPATCH_LEVEL (a power-up completion
        // routine); every other state is announced at or below APC_LEVEL.
        const bool d0 = State.DeviceState == PowerDeviceD0;
        // D0 at DISPATCH_LEVEL passes, D3 at DISPATCH_LEVEL is reported. The enumeration puts D0
        // at 1, hence the subtraction in the message. The state is recorded either way.
        if (irql > DISPATCH_LEVEL || (!d0 && irql > APC_LEVEL))
            ReportOn(Rule::IrqlTooHigh, DeviceObject, "device",
                     "PoSetPowerState to D" + std::to_string(State.DeviceState - 1) + " at IRQL " +
                         std::to_string(irql) + ", above " +
                         (d0 ? "DISPATCH_LEVEL" : "APC_LEVEL, the limit for any state but D0") +
                         " (bug check 0xA IRQL_NOT_LESS_OR_EQUAL)");
    }
    // Both kinds of state are stored as plain numbers; the type in the key tells which enumeration
    // applies.
    O().power[key] = Type == DevicePowerState ? static_cast<ULONG>(State.DeviceState)
                                              : static_cast<ULONG>(State.SystemState);
    return previous;
}

// ---------------------------------------------------------------------------------------------
// Strings and versions
// ---------------------------------------------------------------------------------------------
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (DestinationString == nullptr) return;
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return;
    }
    // The cap keeps the byte counts within a USHORT: 32766 characters give a Length of 65532 and a
    // MaximumLength of 65534.
    size_t n = 0;
    while (SourceString[n] != 0 && n < 0x7FFE) ++n;
    DestinationString->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    DestinationString->MaximumLength = static_cast<USHORT>((n + 1) * sizeof(WCHAR));
    // The string is not copied. The source must outlive the descriptor, and the result must not go
    // to RtlFreeUnicodeString.
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString == nullptr) return;
    if (UnicodeString->Buffer != nullptr) FreeSystemPool(UnicodeString->Buffer);
    // Clearing the descriptor makes a second call on the same one harmless, as a null buffer is
    // skipped.
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version) {
    // NTDDI codes grow with each release, so a numeric comparison is enough.
    return Version <= NtddiVersion();
}

// ---------------------------------------------------------------------------------------------
// Services for host-side components
// ---------------------------------------------------------------------------------------------
namespace emu {

NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, std::u16string_view name, PDRIVER_OBJECT* driver) {
    if (entry == nullptr || driver == nullptr) return STATUS_INVALID_PARAMETER;
    *driver = nullptr;
    DriverBlock* block = NewDriverBlock(name, false);
    PDRIVER_OBJECT object = &block->object;
    object->DriverInit = entry;
    {
        std::lock_guard<std::mutex> lock(O().mu);
        // Listed before DriverEntry runs, so LastLoadedDriver already returns this driver while it
        // initialises.
        O().loaded.push_back(object);
    }
    // The descriptor lives on this stack frame and its text in the driver block. A driver that
    // needs the path after DriverEntry has to copy it.
    UNICODE_STRING registryPath;
    registryPath.Buffer = block->registryPath.data();
    registryPath.Length = static_cast<USHORT>(block->registryPath.size() * sizeof(WCHAR));
    registryPath.MaximumLength = registryPath.Length;
    NTSTATUS status;
    {
        // The inner block ends the routine scope before the leak checks below, which run as the
        // loader's work and not as part of DriverEntry.
        RoutineScope scope(nullptr, object);
        status = entry(object, &registryPath);
        scope.CheckExit(
            [&] { return std::string("DriverEntry of ") + ObjectName(object, "driver"); });
    }
    if (!NT_SUCCESS(status)) {
        // The driver is not loaded; whatever it left behind is its leak.
        CheckDriverRemains(object, "after DriverEntry failed");
        // Frees the driver object, so the caller's pointer stays null on failure.
        ForgetDriver(object);
        return status;
    }
    *driver = object;
    // Passes on the driver's own status, which may be an informational success code.
    return status;
}

void UnloadDriver(PDRIVER_OBJECT driver) {
    {
        std::lock_guard<std::mutex> lock(O().mu);
        auto it = O().drivers.find(driver);
        if (it == O().drivers.end() || it->second->host) {
            ReportOn(Rule::BadObject, driver, "driver",
                     "UnloadDriver of a driver that LoadDriver did not load");
            return;
        }
    }
    // A driver without an unload routine is still removed here; whatever it holds is then reported
    // as left behind.
    if (driver->DriverUnload != nullptr) {
        RoutineScope scope(nullptr, driver);
        driver->DriverUnload(driver);
        scope.CheckExit([&] { return "DriverUnload of " + ObjectName(driver, "driver"); });
    }
    // Has to come before ForgetDriver, which frees the driver object whose device list is read
    // here.
    CheckDriverRemains(driver, "when the driver unloads");
    ForgetDriver(driver);
}

NTSTATUS CallAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    if (driver == nullptr || driver->DriverExtension == nullptr ||
        driver->DriverExtension->AddDevice == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status;
    {
        RoutineScope scope(nullptr, driver);
        status = driver->DriverExtension->AddDevice(driver, pdo);
        scope.CheckExit([&] { return "AddDevice of " + ObjectName(driver, "driver"); });
    }
    // The attached devices are checked after a successful AddDevice only; a failure goes straight
    // back to the caller.
    if (!NT_SUCCESS(status)) return status;
    struct Finding {
        Rule rule;
        PDEVICE_OBJECT device;
        std::string detail;
    };
    // Filled during the walk under the lock and reported once it is released.
    std::vector<Finding> findings;
    {
        std::lock_guard<std::mutex> lock(O().mu);
        // AddDevice may have deleted the device, so its links are read only if it is still live.
        if (O().devices.count(pdo) == 0) return status;
        // Each device is visited with the one directly below it, because the power flag rule
        // compares the two.
        for (PDEVICE_OBJECT below = pdo, device = pdo->AttachedDevice; device != nullptr;
             below = device, device = device->AttachedDevice) {
            // Just this driver's devices are judged, though the one below may belong to another
            // driver.
            if (device->DriverObject != driver) continue;
            const char* const check =
                " (bug check 0xC9 DRIVER_VERIFIER_IOMANAGER_VIOLATION, I/O error ";
            if ((device->Flags & DO_DEVICE_INITIALIZING) != 0)
                findings.push_back({Rule::DeviceStillInitializing, device,
                                    std::string("AddDevice returned with DO_DEVICE_INITIALIZING "
                                                "still set on the device it attached") +
                                        check + "0x243)"});
            // Comparing with both bits catches the pair alone: either flag by itself, or neither,
            // passes.
            if ((device->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO)) ==
                (DO_BUFFERED_IO | DO_DIRECT_IO))
                findings.push_back({Rule::BufferedAndDirectIo, device,
                                    std::string("DO_BUFFERED_IO and DO_DIRECT_IO are both set; "
                                                "they exclude each other") +
                                        check + "0x245)"});
            // If the device below has DO_POWER_PAGABLE, the one above must carry it or
            // DO_POWER_INRUSH. Below a device without the flag, nothing is required.
            if ((below->Flags & DO_POWER_PAGABLE) != 0 &&
                (device->Flags & (DO_POWER_PAGABLE | DO_POWER_INRUSH)) == 0)
                findings.push_back({Rule::PowerPagableNotInherited, device,
                                    "attached above " + ObjectName(below, "device") +
                                        ", which has DO_POWER_PAGABLE, without setting it" + check +
                                        "0x23F)"});
        }
    }
    for (Finding& f : findings) ReportOn(f.rule, f.device, "device", std::move(f.detail));
    return status;
}

// A host driver has no entry routine and is not added to the loaded list, so LastLoadedDriver
// never returns it. DeleteHostDriver is its counterpart.
PDRIVER_OBJECT CreateHostDriver(std::u16string_view name) {
    return &NewDriverBlock(name, true)->object;
}

// Deletes the remaining devices and then the block. Unlike UnloadDriver, it does not report
// leftover devices as such, though IoDeleteDevice still makes its own checks.
void DeleteHostDriver(PDRIVER_OBJECT driver) {
    {
        std::lock_guard<std::mutex> lock(O().mu);
        auto it = O().drivers.find(driver);
        if (it == O().drivers.end() || !it->second->host) {
            ReportOn(Rule::BadObject, driver, "driver",
                     "DeleteHostDriver of a driver that CreateHostDriver did not create");
            return;
        }
    }
    while (driver->DeviceObject != nullptr) IoDeleteDevice(driver->DeviceObject);
    ForgetDriver(driver);
}

void NotifyShutdown() {
    std::vector<PDEVICE_OBJECT> devices;
    {
        std::lock_guard<std::mutex> lock(O().mu);
        // Works on a copy because a shutdown routine may register, unregister or delete devices,
        // which would disturb the list and needs the lock.
        devices = O().shutdown;
    }
    for (PDEVICE_OBJECT device : devices) {
        // An earlier device's routine may have deleted this one since the copy was made.
        if (!DeviceLive(device)) continue;
        // The event sits on this stack frame and the completion callback refers to it, so the wait
        // below has no timeout: leaving early would let the callback signal a dead event. Devices
        // are thus notified one at a time, in registration order.
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        NameObject(&done, "shutdown request completion");
        PIRP irp = BuildIoManagerIrp(device->StackSize,
                                     [&done](PIRP) { KeSetEvent(&done, IO_NO_INCREMENT, FALSE); });
        if (irp == nullptr) continue;
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SHUTDOWN;
        (void)IofCallDriver(device, irp);
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        ForgetName(&done);
    }
}

// An unregistered name reads as disabled.
bool InterfaceEnabled(const UNICODE_STRING& symbolicLink) {
    std::u16string name = FromUnicode(&symbolicLink);
    std::lock_guard<std::mutex> lock(O().mu);
    for (const InterfaceRecord& r : O().interfaces)
        if (r.name == name) return r.enabled;
    return false;
}

// The records stay registered, so the same names can be enabled again later.
void DisableDeviceInterfaces(PDEVICE_OBJECT pdo) {
    std::lock_guard<std::mutex> lock(O().mu);
    for (InterfaceRecord& r : O().interfaces)
        if (r.device == pdo) r.enabled = false;
}

std::vector<std::u16string> EnabledInterfaces() {
    std::vector<std::u16string> names;
    std::lock_guard<std::mutex> lock(O().mu);
    for (const InterfaceRecord& r : O().interfaces)
        if (r.enabled) names.push_back(r.name);
    return names;
}

// Gives what the driver last announced through PoSetPowerState; until then the state is
// unspecified.
DEVICE_POWER_STATE RecordedDevicePowerState(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(O().mu);
    auto it = O().power.find(std::make_pair(device, static_cast<int>(DevicePowerState)));
    return it == O().power.end() ? PowerDeviceUnspecified
                                 : static_cast<DEVICE_POWER_STATE>(it->second);
}

uint64_t StartNextPowerIrpCalls() {
    std::lock_guard<std::mutex> lock(O().mu);
    return O().startNextPowerIrp;
}

// Makes the device current for this thread until the object is destroyed. The previous one is
// restored then, so nested contexts must end in reverse order and on the thread that created them.
DeviceContext::DeviceContext(PDEVICE_OBJECT device) : previous_(Self()->device) {
    Self()->device = device;
}

DeviceContext::~DeviceContext() {
    Self()->device = previous_;
}

PDEVICE_OBJECT CurrentDevice() {
    return Self()->device;
}

}  // namespace emu

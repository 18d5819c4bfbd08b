// Small drivers for the kernel's own tests: device objects whose every dispatch routine is a
// lambda chosen by the test, stacked on a host "bus" device, with one driver loaded through
// LoadDriver so that unload checks apply.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "emu/kernel.hpp"

namespace emu::testing {

using Dispatch = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

// The extension of every test device holds a pointer to its dispatch lambda.
struct TestDevice {
    PDEVICE_OBJECT device = nullptr;
    Dispatch dispatch;
};

inline NTSTATUS TestTrampoline(PDEVICE_OBJECT device, PIRP irp) {
    TestDevice* td = *static_cast<TestDevice**>(device->DeviceExtension);
    if (!td->dispatch) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return td->dispatch(device, irp);
}

inline void RouteAllTo(PDRIVER_OBJECT driver, PDRIVER_DISPATCH routine) {
    for (auto& slot : driver->MajorFunction) slot = routine;
}

// Hooks of the loaded test driver (one at a time).
inline std::function<void(PDRIVER_OBJECT)>& UnloadHook() {
    static std::function<void(PDRIVER_OBJECT)> hook;
    return hook;
}

inline VOID TestUnload(PDRIVER_OBJECT driver) {
    if (UnloadHook()) UnloadHook()(driver);
}

inline NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    RouteAllTo(driver, TestTrampoline);
    driver->DriverUnload = TestUnload;
    return STATUS_SUCCESS;
}

inline TestDevice* NewTestDevice(PDRIVER_OBJECT driver,
                                 std::vector<std::unique_ptr<TestDevice>>& owner) {
    auto td = std::make_unique<TestDevice>();
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(TestDevice*), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                   FALSE, &device)))
        return nullptr;
    *static_cast<TestDevice**>(device->DeviceExtension) = td.get();
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    td->device = device;
    owner.push_back(std::move(td));
    return owner.back().get();
}

// A device stack: `bottom` on a host bus driver, then `depth - 1` devices of a loaded driver.
class TestStack {
 public:
    explicit TestStack(int depth = 2) {
        bus_ = CreateHostDriver(u"testbus");
        RouteAllTo(bus_, TestTrampoline);
        devices_.reserve(static_cast<size_t>(depth));
        bottom = NewTestDevice(bus_, devices_);
        bottom->device->Flags |= DO_BUS_ENUMERATED_DEVICE;  // the bus's physical device object
        NameObject(bottom->device, "bottom");
        if (depth > 1) (void)LoadDriver(TestDriverEntry, u"testdriver", &driver);
        TestDevice* below = bottom;
        for (int i = 1; i < depth; ++i) {
            TestDevice* td = NewTestDevice(driver, devices_);
            IoAttachDeviceToDeviceStack(td->device, below->device);
            NameObject(td->device, i == depth - 1 ? "top" : "middle " + std::to_string(i));
            below = td;
        }
        top = below;
    }

    // Detaches and deletes the devices top down, unloads the driver, deletes the bus.
    void Dismantle() {
        if (dismantled_) return;
        dismantled_ = true;
        for (size_t i = devices_.size(); i-- > 1;) {
            IoDetachDevice(devices_[i - 1]->device);
            IoDeleteDevice(devices_[i]->device);
        }
        if (driver != nullptr) UnloadDriver(driver);
        IoDeleteDevice(bottom->device);
        DeleteHostDriver(bus_);
        UnloadHook() = nullptr;
    }

    ~TestStack() { Dismantle(); }

    TestDevice& at(size_t i) { return *devices_[i]; }

    TestDevice* bottom = nullptr;
    TestDevice* top = nullptr;
    PDRIVER_OBJECT driver = nullptr;

 private:
    PDRIVER_OBJECT bus_ = nullptr;
    std::vector<std::unique_ptr<TestDevice>> devices_;
    bool dismantled_ = false;
};

// A device-control request to `device` built by the I/O manager, with its event and status
// block; Send returns what IoCallDriver returned, Wait blocks until the completion is done.
struct Ioctl {
    static constexpr ULONG kBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, 0);
    static constexpr ULONG kNeither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_NEITHER, 0);

    explicit Ioctl(PDEVICE_OBJECT device, ULONG code = kBuffered, void* in = nullptr,
                   ULONG inLen = 0, void* out = nullptr, ULONG outLen = 0) {
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        NameObject(&event, "ioctl done");
        iosb.Status = -1;
        iosb.Information = 0;
        irp = IoBuildDeviceIoControlRequest(code, device, in, inLen, out, outLen, FALSE, &event,
                                            &iosb);
        target = device;
    }
    NTSTATUS Send() { return IoCallDriver(target, irp); }
    NTSTATUS Wait() {
        (void)KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        return iosb.Status;
    }
    NTSTATUS SendAndWait() {
        NTSTATUS s = Send();
        if (s == STATUS_PENDING) return Wait();
        return s;
    }

    KEVENT event;
    IO_STATUS_BLOCK iosb;
    PIRP irp = nullptr;
    PDEVICE_OBJECT target = nullptr;
};

inline LARGE_INTEGER RelativeMs(int64_t ms) {
    LARGE_INTEGER t;
    t.QuadPart = -ms * 10000;
    return t;
}

}  // namespace emu::testing

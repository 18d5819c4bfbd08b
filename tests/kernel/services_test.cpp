// Objects and services: devices and stacks, pool and its fault injection, work items, device
// interfaces, shutdown notification, the power manager, debugger output, driver loading.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "emu_fixture.hpp"
#include "test_devices.hpp"

namespace emu::testing {
namespace {

constexpr ULONG kTag = 0x51524D;

class Services : public EmuTest {};

// ---------------------------------------------------------------------------------------------
// Devices and stacks
// ---------------------------------------------------------------------------------------------
TEST_F(Services, CreatedDeviceIsZeroFilledInitialisingAndLinked) {
    PDRIVER_OBJECT driver = CreateHostDriver(u"devices");
    PDEVICE_OBJECT first = nullptr, second = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 64, nullptr, FILE_DEVICE_SMARTCARD, 0, FALSE, &first),
              STATUS_SUCCESS);
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_SUCCESS);
    const auto* ext = static_cast<const unsigned char*>(first->DeviceExtension);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(ext[i], 0) << i;
    EXPECT_TRUE(first->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_EQ(first->StackSize, 1);
    EXPECT_EQ(first->DeviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_SMARTCARD));
    EXPECT_EQ(first->DriverObject, driver);
    EXPECT_EQ(second->DeviceExtension, nullptr);
    // Both reachable from the driver object.
    int linked = 0;
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice)
        linked += d == first || d == second;
    EXPECT_EQ(linked, 2);

    // Attaching goes above the top of the stack, whatever device is named.
    PDEVICE_OBJECT third = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &third),
              STATUS_SUCCESS);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(second, first), first);
    EXPECT_EQ(IoAttachDeviceToDeviceStack(third, first), second);
    EXPECT_EQ(second->StackSize, 2);
    EXPECT_EQ(third->StackSize, 3);
    EXPECT_EQ(first->AttachedDevice, second);
    EXPECT_EQ(third->DeviceObjectExtensionAttachedTo, second);
    IoDetachDevice(second);
    EXPECT_EQ(second->AttachedDevice, nullptr);
    EXPECT_EQ(third->DeviceObjectExtensionAttachedTo, nullptr);
    IoDeleteDevice(third);
    IoDetachDevice(first);
    IoDeleteDevice(second);
    IoDeleteDevice(first);
    EXPECT_EQ(driver->DeviceObject, nullptr);
    DeleteHostDriver(driver);
}

TEST_F(Services, NamedDevicesCollide) {
    PDRIVER_OBJECT driver = CreateHostDriver(u"named");
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\Reader0");
    EXPECT_EQ(name.Length, 15 * 2);
    EXPECT_EQ(name.MaximumLength, 16 * 2);
    PDEVICE_OBJECT a = nullptr, b = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &a), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &b),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(b, nullptr);
    DeleteHostDriver(driver);
}

// ---------------------------------------------------------------------------------------------
// Pool and fault injection
// ---------------------------------------------------------------------------------------------
TEST_F(Services, FreshPoolIsNotZeroAndIsCounted) {
    auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 40, kTag));
    ASSERT_NE(p, nullptr);
    bool anyNonZero = false;
    for (int i = 0; i < 40; ++i) anyNonZero |= p[i] != 0;
    EXPECT_TRUE(anyNonZero);
    void* system = AllocateSystemPool(10, 0x44425355);
    PoolStats stats = Pool();
    EXPECT_EQ(stats.allocations, 2u);
    EXPECT_EQ(stats.outstanding, 2u);
    EXPECT_EQ(stats.outstandingBytes, 50u);
    ExFreePool(system);  // the driver frees system pool with ExFreePool
    ExFreePoolWithTag(p, kTag);
    stats = Pool();
    EXPECT_EQ(stats.frees, 2u);
    EXPECT_EQ(stats.outstanding, 0u);
    EXPECT_EQ(stats.outstandingBytes, 0u);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, SIZE_T{1} << 40, kTag), nullptr);
}

std::vector<bool> PoolPattern(int n, ULONG tag = kTag) {
    std::vector<bool> failed;
    for (int i = 0; i < n; ++i) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
        failed.push_back(p == nullptr);
        if (p != nullptr) ExFreePool(p);
    }
    return failed;
}

TEST_F(Services, FailNthFailsExactlyThatAllocationOnce) {
    faults::FailNth(FaultSite::Pool, 3);
    EXPECT_EQ(PoolPattern(6), (std::vector<bool>{false, false, true, false, false, false}));
    EXPECT_EQ(faults::Attempts(FaultSite::Pool), 6u);
    EXPECT_EQ(faults::Failures(FaultSite::Pool), 1u);

    // With a tag, only allocations under that tag count.
    constexpr ULONG kUsbd = 0x44425355;
    faults::FailNth(FaultSite::Pool, 2, kUsbd);
    void* first = AllocateSystemPool(8, kUsbd);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(PoolPattern(3), (std::vector<bool>(3, false)));
    EXPECT_EQ(AllocateSystemPool(8, kUsbd), nullptr);
    EXPECT_EQ(faults::Failures(FaultSite::Pool), 2u);
    FreeSystemPool(first);
    faults::Reset();
    EXPECT_EQ(faults::Attempts(FaultSite::Pool), 0u);
}

TEST_F(Services, RandomFaultsRepeatForTheSameSeed) {
    faults::FailRandomly(FaultSite::Pool, 0.3, 42);
    std::vector<bool> first = PoolPattern(200);
    faults::FailRandomly(FaultSite::Pool, 0.3, 42);
    std::vector<bool> again = PoolPattern(200);
    faults::FailRandomly(FaultSite::Pool, 0.3, 43);
    std::vector<bool> other = PoolPattern(200);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    long failures = std::count(first.begin(), first.end(), true);
    EXPECT_GT(failures, 30);
    EXPECT_LT(failures, 90);
}

TEST_F(Services, RequestAndWorkItemAllocationsCanBeFailed) {
    PDRIVER_OBJECT driver = CreateHostDriver(u"faults");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    faults::FailNth(FaultSite::Irp, 2);
    PIRP a = IoAllocateIrp(2, FALSE);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
    IoFreeIrp(a);
    faults::FailNth(FaultSite::WorkItem, 1);
    EXPECT_EQ(IoAllocateWorkItem(device), nullptr);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    EXPECT_NE(item, nullptr);
    IoFreeWorkItem(item);
    EXPECT_EQ(faults::Failures(FaultSite::Irp), 1u);
    EXPECT_EQ(faults::Failures(FaultSite::WorkItem), 1u);
    DeleteHostDriver(driver);
}

// ---------------------------------------------------------------------------------------------
// Work items
// ---------------------------------------------------------------------------------------------
TEST_F(Services, WorkItemRunsAtPassiveLevelOnAWorkerWithItsDevice) {
    PDRIVER_OBJECT driver = CreateHostDriver(u"work");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    struct Seen {
        KEVENT done;
        PIO_WORKITEM item;
        std::string thread;
        KIRQL irql = 0xFF;
        PDEVICE_OBJECT device = nullptr;
        PDEVICE_OBJECT current = nullptr;
    } seen;
    KeInitializeEvent(&seen.done, NotificationEvent, FALSE);
    seen.item = IoAllocateWorkItem(device);
    ASSERT_NE(seen.item, nullptr);
    // Queued from DISPATCH_LEVEL, as a completion routine would.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoQueueWorkItem(
        seen.item,
        [](PDEVICE_OBJECT device, PVOID context) {
            auto* s = static_cast<Seen*>(context);
            s->thread = CurrentThreadName();
            s->irql = KeGetCurrentIrql();
            s->device = device;
            s->current = CurrentDevice();
            IoFreeWorkItem(s->item);  // a routine may free its own item
            KeSetEvent(&s->done, IO_NO_INCREMENT, FALSE);
        },
        DelayedWorkQueue, &seen);
    KeLowerIrql(old);
    (void)KeWaitForSingleObject(&seen.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_NE(seen.thread, "main");
    EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
    EXPECT_EQ(seen.device, device);
    EXPECT_EQ(seen.current, device);
    DeleteHostDriver(driver);
}

// ---------------------------------------------------------------------------------------------
// Device interfaces
// ---------------------------------------------------------------------------------------------
DEFINE_GUID(kReaderInterface, 0x50dd5230, 0xba8a, 0x11d1, 0xbf, 0x5d, 0x00, 0x00, 0xf8, 0x05, 0xf5,
            0x30);

TEST_F(Services, InterfacesHaveUniqueNamesAndRecordTheirState) {
    PDRIVER_OBJECT driver = CreateHostDriver(u"pdo");
    PDEVICE_OBJECT pdo1 = nullptr, pdo2 = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo1), 0);
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo2), 0);
    pdo1->Flags |= DO_BUS_ENUMERATED_DEVICE;
    pdo2->Flags |= DO_BUS_ENUMERATED_DEVICE;
    UNICODE_STRING a{}, b{}, again{};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo1, &kReaderInterface, nullptr, &a), STATUS_SUCCESS);
    ASSERT_EQ(IoRegisterDeviceInterface(pdo2, &kReaderInterface, nullptr, &b), STATUS_SUCCESS);
    // A second registration gives the same name, with the informational status.
    ASSERT_EQ(IoRegisterDeviceInterface(pdo1, &kReaderInterface, nullptr, &again),
              STATUS_OBJECT_NAME_EXISTS);
    std::u16string nameA(a.Buffer, a.Length / 2), nameB(b.Buffer, b.Length / 2);
    EXPECT_NE(nameA, nameB);
    EXPECT_EQ(std::u16string(again.Buffer, again.Length / 2), nameA);
    EXPECT_NE(nameA.find(u"{50dd5230-ba8a-11d1-bf5d-0000f805f530}"), std::u16string::npos);

    EXPECT_FALSE(InterfaceEnabled(a));
    EXPECT_EQ(IoSetDeviceInterfaceState(&a, TRUE), STATUS_SUCCESS);
    EXPECT_TRUE(InterfaceEnabled(a));
    EXPECT_FALSE(InterfaceEnabled(b));
    EXPECT_EQ(EnabledInterfaces(), std::vector<std::u16string>{nameA});
    // A repeated change reports the state it found and leaves it as it is.
    EXPECT_EQ(IoSetDeviceInterfaceState(&a, TRUE), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_TRUE(InterfaceEnabled(a));
    EXPECT_EQ(IoSetDeviceInterfaceState(&a, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(EnabledInterfaces().empty());
    EXPECT_EQ(IoSetDeviceInterfaceState(&a, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(IoSetDeviceInterfaceState(&b, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(InterfaceEnabled(a));
    UNICODE_STRING unknown;
    RtlInitUnicodeString(&unknown, u"\\??\\nothing");
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);

    // The names live in system pool until RtlFreeUnicodeString.
    EXPECT_EQ(Pool().outstanding, 3u);
    RtlFreeUnicodeString(&a);
    RtlFreeUnicodeString(&b);
    RtlFreeUnicodeString(&again);
    EXPECT_EQ(a.Buffer, nullptr);
    EXPECT_EQ(Pool().outstanding, 0u);
    DeleteHostDriver(driver);
}

// ---------------------------------------------------------------------------------------------
// Shutdown notification and the power manager
// ---------------------------------------------------------------------------------------------
TEST_F(Services, ShutdownGoesToRegisteredDevicesAndWaitsForTheirCompletion) {
    TestStack stack(2);
    int shutdowns = 0;
    std::vector<Thread> late;
    stack.top->dispatch = [&](PDEVICE_OBJECT device, PIRP irp) {
        EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->MajorFunction, IRP_MJ_SHUTDOWN);
        ++shutdowns;
        IoMarkIrpPending(irp);
        late.emplace_back("late shutdown", [device, irp] {
            SleepMs(30);
            DeviceContext context(device);
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        });
        return STATUS_PENDING;
    };
    ASSERT_EQ(IoRegisterShutdownNotification(stack.top->device), STATUS_SUCCESS);
    NotifyShutdown();
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(NowMs(), 30);
    IoUnregisterShutdownNotification(stack.top->device);
    NotifyShutdown();
    EXPECT_EQ(shutdowns, 1);
    for (auto& t : late) t.Join();
}

TEST_F(Services, PowerRequestGoesToTheTopOfTheStackAndReportsItsStatus) {
    TestStack stack(2);
    struct Seen {
        KEVENT done;
        PDEVICE_OBJECT device = nullptr;
        UCHAR minor = 0xFF;
        DEVICE_POWER_STATE state = PowerDeviceUnspecified;
        NTSTATUS status = -1;
        std::string dispatchThread;
        POWER_STATE_TYPE type = SystemPowerState;
        DEVICE_POWER_STATE requested = PowerDeviceUnspecified;
    } seen;
    KeInitializeEvent(&seen.done, NotificationEvent, FALSE);
    stack.top->dispatch = [&](PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(sl->MajorFunction, IRP_MJ_POWER);
        seen.dispatchThread = CurrentThreadName();
        seen.type = sl->Parameters.Power.Type;
        seen.requested = sl->Parameters.Power.State.DeviceState;
        POWER_STATE s;
        s.DeviceState = sl->Parameters.Power.State.DeviceState;
        (void)PoSetPowerState(device, DevicePowerState, s);
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(stack.bottom->device, irp);
    };
    stack.bottom->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    // Asked of the bottom device: the request still enters at the top of its stack.
    NTSTATUS status = PoRequestPowerIrp(
        stack.bottom->device, IRP_MN_SET_POWER, d3,
        [](PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state, PVOID context,
           PIO_STATUS_BLOCK iosb) {
            auto* s = static_cast<Seen*>(context);
            s->device = device;
            s->minor = minor;
            s->state = state.DeviceState;
            s->status = iosb->Status;
            KeSetEvent(&s->done, IO_NO_INCREMENT, FALSE);
        },
        &seen, nullptr);
    EXPECT_EQ(status, STATUS_PENDING);
    (void)KeWaitForSingleObject(&seen.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(seen.device, stack.bottom->device);
    EXPECT_EQ(seen.minor, IRP_MN_SET_POWER);
    EXPECT_EQ(seen.state, PowerDeviceD3);
    EXPECT_EQ(seen.status, STATUS_SUCCESS);
    EXPECT_EQ(seen.type, DevicePowerState);
    EXPECT_EQ(seen.requested, PowerDeviceD3);
    EXPECT_NE(seen.dispatchThread, "main");
    EXPECT_EQ(RecordedDevicePowerState(stack.top->device), PowerDeviceD3);
    EXPECT_EQ(StartNextPowerIrpCalls(), 1u);
    POWER_STATE d0;
    d0.DeviceState = PowerDeviceD0;
    EXPECT_EQ(PoSetPowerState(stack.top->device, DevicePowerState, d0).DeviceState, PowerDeviceD3);
    EXPECT_EQ(
        PoRequestPowerIrp(stack.top->device, IRP_MN_POWER_SEQUENCE, d0, nullptr, nullptr, nullptr),
        STATUS_INVALID_PARAMETER_2);
}

// A device request the power manager sends while the system changes state carries that
// change's action (here hibernation) in ShutdownType, as the system request did.
TEST_F(Services, DeviceRequestCarriesTheSystemRequestsPowerAction) {
    TestStack stack(2);
    POWER_ACTION deviceAction = PowerActionNone;
    stack.top->dispatch = [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
        if (sl->Parameters.Power.Type == DevicePowerState)
            deviceAction = sl->Parameters.Power.ShutdownType;
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(stack.bottom->device, irp);
    };
    stack.bottom->dispatch = [](PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP system = IoAllocateIrp(stack.top->device->StackSize, FALSE);
    system->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(system);
    sl->MajorFunction = IRP_MJ_POWER;
    sl->MinorFunction = IRP_MN_SET_POWER;
    sl->Parameters.Power.Type = SystemPowerState;
    sl->Parameters.Power.State.SystemState = PowerSystemHibernate;
    sl->Parameters.Power.ShutdownType = PowerActionHibernate;
    IoSetCompletionRoutine(
        system,
        [](PDEVICE_OBJECT, PIRP, PVOID context) {
            KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &done, TRUE, TRUE, TRUE);
    (void)IoCallDriver(stack.top->device, system);
    (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(system);

    KeClearEvent(&done);
    POWER_STATE d3;
    d3.DeviceState = PowerDeviceD3;
    {
        DeviceContext context(stack.top->device);
        ASSERT_EQ(PoRequestPowerIrp(
                      stack.bottom->device, IRP_MN_SET_POWER, d3,
                      [](PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
                          KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
                      },
                      &done, nullptr),
                  STATUS_PENDING);
    }
    (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(deviceAction, PowerActionHibernate);
}

// The I/O manager keeps a reference on the device for a queued work item: a driver that deletes
// its device before the item has run still hands the routine a device object it may read.
TEST_F(Services, AWorkItemKeepsItsDeviceUntilItsRoutineHasRun) {
    PDRIVER_OBJECT driver = CreateHostDriver(u"items");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(
        IoCreateDevice(driver, sizeof(ULONG), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
        STATUS_SUCCESS);
    *static_cast<ULONG*>(device->DeviceExtension) = 0x5A5A5A5A;
    struct Seen {
        KEVENT deleted;
        KEVENT ran;
        PIO_WORKITEM item = nullptr;
        CSHORT type = 0;
        ULONG mark = 0;
    } seen;
    KeInitializeEvent(&seen.deleted, NotificationEvent, FALSE);
    KeInitializeEvent(&seen.ran, NotificationEvent, FALSE);
    seen.item = IoAllocateWorkItem(device);
    ASSERT_NE(seen.item, nullptr);
    IoQueueWorkItem(
        seen.item,
        [](PDEVICE_OBJECT d, PVOID context) {
            auto* s = static_cast<Seen*>(context);
            (void)KeWaitForSingleObject(&s->deleted, Executive, KernelMode, FALSE, nullptr);
            s->type = d->Type;
            s->mark = *static_cast<ULONG*>(d->DeviceExtension);
            IoFreeWorkItem(s->item);
            KeSetEvent(&s->ran, IO_NO_INCREMENT, FALSE);
        },
        DelayedWorkQueue, &seen);
    IoDeleteDevice(device);
    KeSetEvent(&seen.deleted, IO_NO_INCREMENT, FALSE);
    (void)KeWaitForSingleObject(&seen.ran, Executive, KernelMode, FALSE, nullptr);
    SleepMs(1);               // the worker returns from the routine and lets the device go
    EXPECT_EQ(seen.type, 3);  // IO_TYPE_DEVICE
    EXPECT_EQ(seen.mark, 0x5A5A5A5Au);
    DeleteHostDriver(driver);
}

// ---------------------------------------------------------------------------------------------
// Debugger output, versions, driver loading
// ---------------------------------------------------------------------------------------------
TEST_F(Services, DbgPrintFormatsTheKernelWayLineByLine) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Ralvio");
    ULONG value = 0xC0000001;
    DbgPrint("load %s v%d.%u %wZ %ws ", "reader", 2, 7u, &name, u"wide");
    DbgPrint("status %08lX %I64d %c%%\nsecond", value, static_cast<LONGLONG>(-5), 'x');
    DbgPrint(" line\n");
    EXPECT_EQ(DebugLog(),
              (std::vector<std::string>{"load reader v2.7 Ralvio wide status C0000001 -5 x%",
                                        "second line"}));
    DbgPrint("partial");
    EXPECT_EQ(DebugLog().back(), "partial");
    ClearDebugLog();
    EXPECT_TRUE(DebugLog().empty());
}

TEST(Versions, ComparedWithTheConfiguredVersion) {
    KernelConfig config;
    config.ntddiVersion = NTDDI_WIN7;
    Kernel kernel(config);
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WINXP));
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WIN7));
    EXPECT_FALSE(RtlIsNtDdiVersionAvailable(NTDDI_WIN8));
}

NTSTATUS FailingEntry(PDRIVER_OBJECT, PUNICODE_STRING registryPath) {
    EXPECT_NE(registryPath, nullptr);
    (void)ExAllocatePoolWithTag(NonPagedPool, 12, kTag);  // left behind
    return STATUS_INSUFFICIENT_RESOURCES;
}

TEST_F(Services, FailedDriverEntryIsReturnedAndWhatItLeftIsReported) {
    PDRIVER_OBJECT driver = reinterpret_cast<PDRIVER_OBJECT>(1);
    EXPECT_EQ(LoadDriver(FailingEntry, u"failing", &driver), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(BreachRules(), std::vector<Rule>{Rule::PoolLeakedAtUnload});
    verifier::Clear();
}

TEST_F(Services, LoadedDriverSeesItsNameAndUnloadRoutine) {
    static std::u16string seenName;
    static bool unloaded = false;
    auto entry = [](PDRIVER_OBJECT driver, PUNICODE_STRING) -> NTSTATUS {
        seenName.assign(driver->DriverName.Buffer, driver->DriverName.Length / 2);
        driver->DriverUnload = [](PDRIVER_OBJECT) { unloaded = true; };
        return STATUS_SUCCESS;
    };
    PDRIVER_OBJECT driver = nullptr;
    ASSERT_EQ(LoadDriver(entry, u"brisvel", &driver), STATUS_SUCCESS);
    EXPECT_EQ(seenName, u"\\Driver\\brisvel");
    // Every slot starts out refusing the request.
    EXPECT_NE(driver->MajorFunction[IRP_MJ_DEVICE_CONTROL], nullptr);
    UnloadDriver(driver);
    EXPECT_TRUE(unloaded);
}

}  // namespace
}  // namespace emu::testing

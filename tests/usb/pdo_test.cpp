// The physical device object's Plug and Play and power requests: set-power completes later on
// the bus's own thread at DISPATCH_LEVEL, one request after the other, and armed failures
// replace a request's outcome.
#include "usb_fixture.hpp"

namespace usbtest {
namespace {

using emu::usb::IrpFault;

// A Plug and Play or power request sent to the PDO, with what its completion routine saw.
struct PdoRequest {
    PIRP irp = nullptr;
    KEVENT done;
    NTSTATUS returned = STATUS_PENDING;
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql = PASSIVE_LEVEL;
    std::string thread;
    uint64_t sequence = 0;
    bool waitInCompletion = false;  // the completion routine waits, as a faulty driver would
    DEVICE_CAPABILITIES caps{};
};

class PdoRequests : public UsbTest {
 protected:
    void SetUp() override {
        UsbTest::SetUp();
        port_ = &Plug();
    }
    void TearDown() override {
        for (auto& r : requests_) {
            if (r->irp != nullptr) IoFreeIrp(r->irp);
        }
        UsbTest::TearDown();
    }

    PdoRequest& Send(UCHAR major, UCHAR minor, int powerType = -1,
                     DEVICE_POWER_STATE device = PowerDeviceD0, bool waitInCompletion = false,
                     USHORT capsVersion = 1, USHORT capsSize = sizeof(DEVICE_CAPABILITIES)) {
        requests_.push_back(std::make_unique<PdoRequest>());
        PdoRequest& r = *requests_.back();
        r.waitInCompletion = waitInCompletion;
        KeInitializeEvent(&r.done, NotificationEvent, FALSE);
        r.irp = IoAllocateIrp(port_->Pdo()->StackSize, FALSE);
        r.irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r.irp);
        next->MajorFunction = major;
        next->MinorFunction = minor;
        if (major == IRP_MJ_POWER) {
            next->Parameters.Power.Type = static_cast<POWER_STATE_TYPE>(powerType);
            if (powerType == DevicePowerState) {
                next->Parameters.Power.State.DeviceState = device;
            } else {
                next->Parameters.Power.State.SystemState = PowerSystemWorking;
            }
        }
        if (minor == IRP_MN_QUERY_CAPABILITIES && major == IRP_MJ_PNP) {
            r.caps.Size = capsSize;
            r.caps.Version = capsVersion;
            r.caps.Address = ULONG(-1);
            r.caps.UINumber = ULONG(-1);
            next->Parameters.DeviceCapabilities.Capabilities = &r.caps;
        }
        IoSetCompletionRoutine(r.irp, OnComplete, &r, TRUE, TRUE, TRUE);
        r.returned = major == IRP_MJ_POWER ? PoCallDriver(port_->Pdo(), r.irp)
                                           : IofCallDriver(port_->Pdo(), r.irp);
        return r;
    }

    static NTSTATUS Done(PdoRequest& r) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -5000 * 10000LL;
        EXPECT_EQ(KeWaitForSingleObject(&r.done, Executive, KernelMode, FALSE, &timeout),
                  STATUS_SUCCESS);
        return r.status;
    }

    Port* port_ = nullptr;
    std::vector<std::unique_ptr<PdoRequest>> requests_;

 private:
    static NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        static std::atomic<uint64_t> sequence{0};
        auto* r = static_cast<PdoRequest*>(context);
        r->status = irp->IoStatus.Status;
        r->irql = KeGetCurrentIrql();
        r->thread = emu::CurrentThreadName();
        r->sequence = ++sequence;
        if (r->waitInCompletion) {
            KEVENT ready;
            KeInitializeEvent(&ready, NotificationEvent, TRUE);
            LARGE_INTEGER timeout;
            timeout.QuadPart = -10 * 10000LL;
            (void)KeWaitForSingleObject(&ready, Executive, KernelMode, FALSE, &timeout);
        }
        KeSetEvent(&r->done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
};

TEST_F(PdoRequests, SetPowerCompletesLaterOnTheBusThreadAtDispatchLevelInOrder) {
    const uint64_t before = emu::StartNextPowerIrpCalls();
    PdoRequest& d2 = Send(IRP_MJ_POWER, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD2);
    PdoRequest& d3 = Send(IRP_MJ_POWER, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3);
    PdoRequest& system = Send(IRP_MJ_POWER, IRP_MN_SET_POWER, SystemPowerState);
    for (PdoRequest* r : {&d2, &d3, &system}) {
        EXPECT_EQ(r->returned, STATUS_PENDING);
        ASSERT_EQ(Done(*r), STATUS_SUCCESS);
        EXPECT_EQ(r->thread, "usb-bus");
        EXPECT_EQ(r->irql, DISPATCH_LEVEL);
    }
    EXPECT_LT(d2.sequence, d3.sequence);
    EXPECT_LT(d3.sequence, system.sequence);
    EXPECT_EQ(emu::RecordedDevicePowerState(port_->Pdo()), PowerDeviceD3);
    EXPECT_EQ(emu::StartNextPowerIrpCalls(), before + 3);

    // Query-power completes at once, in the caller's thread.
    PdoRequest& query = Send(IRP_MJ_POWER, IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD3);
    EXPECT_EQ(query.returned, STATUS_SUCCESS);
    EXPECT_EQ(query.status, STATUS_SUCCESS);
}

// A USB PDO is enumerated by its hub and takes power requests at PASSIVE_LEVEL: a function
// driver attached above it inherits DO_POWER_PAGABLE.
TEST_F(PdoRequests, PdoIsBusEnumeratedAndPowerPagable) {
    EXPECT_EQ(port_->Pdo()->Flags &
                  (DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE | DO_DEVICE_INITIALIZING),
              ULONG{DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE});
}

// The target-device relation is the bus's to answer: one entry, the PDO, in pool the requester
// frees. The other relations come back as they went.
TEST_F(PdoRequests, TargetDeviceRelationIsThePdo) {
    auto query = [&](DEVICE_RELATION_TYPE type) -> PdoRequest& {
        requests_.push_back(std::make_unique<PdoRequest>());
        PdoRequest& r = *requests_.back();
        KeInitializeEvent(&r.done, NotificationEvent, FALSE);
        r.irp = IoAllocateIrp(port_->Pdo()->StackSize, FALSE);
        r.irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r.irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
        next->Parameters.QueryDeviceRelations.Type = type;
        IoSetCompletionRoutine(
            r.irp,
            [](PDEVICE_OBJECT, PIRP irp, PVOID context) {
                auto* request = static_cast<PdoRequest*>(context);
                request->status = irp->IoStatus.Status;
                KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &r, TRUE, TRUE, TRUE);
        r.returned = IofCallDriver(port_->Pdo(), r.irp);
        return r;
    };
    PdoRequest& target = query(TargetDeviceRelation);
    ASSERT_EQ(Done(target), STATUS_SUCCESS);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(target.irp->IoStatus.Information);
    ASSERT_NE(relations, nullptr);
    EXPECT_EQ(relations->Count, 1u);
    EXPECT_EQ(relations->Objects[0], port_->Pdo());
    ExFreePool(relations);
    PdoRequest& bus = query(BusRelations);
    EXPECT_EQ(Done(bus), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(bus.irp->IoStatus.Information, 0u);
}

// Only version 1 of DEVICE_CAPABILITIES exists: the bus fails a query of another version, or
// one too short for the structure, and leaves the caller's structure as it was sent.
TEST_F(PdoRequests, CapabilityQueryOfAnotherVersionOrSizeFails) {
    struct Shape {
        const char* name;
        USHORT version;
        USHORT size;
        NTSTATUS status;
    };
    constexpr USHORT kFull = sizeof(DEVICE_CAPABILITIES);
    const Shape shapes[] = {
        {.name = "version 1, whole size", .version = 1, .size = kFull, .status = STATUS_SUCCESS},
        {.name = "version 0", .version = 0, .size = kFull, .status = STATUS_UNSUCCESSFUL},
        {.name = "version 2", .version = 2, .size = kFull, .status = STATUS_UNSUCCESSFUL},
        {.name = "one field short",
         .version = 1,
         .size = kFull - sizeof(ULONG),
         .status = STATUS_UNSUCCESSFUL},
    };
    for (const Shape& shape : shapes) {
        PdoRequest& r = Send(IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, -1, PowerDeviceD0, false,
                             shape.version, shape.size);
        EXPECT_EQ(Done(r), shape.status) << shape.name;
        EXPECT_EQ(r.caps.Version, shape.version) << shape.name;
        EXPECT_EQ(r.caps.Size, shape.size) << shape.name;
        if (NT_SUCCESS(shape.status)) {
            EXPECT_EQ(r.caps.DeviceState[PowerSystemWorking], PowerDeviceD0) << shape.name;
            EXPECT_NE(r.caps.Address, ULONG(-1)) << shape.name;
        } else {
            EXPECT_EQ(r.caps.DeviceState[PowerSystemWorking], PowerDeviceUnspecified) << shape.name;
            EXPECT_EQ(r.caps.Address, ULONG(-1)) << shape.name;
        }
    }
}

TEST_F(PdoRequests, WaitInAPowerCompletionRoutineIsABreach) {
    PdoRequest& r = Send(IRP_MJ_POWER, IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3, true);
    ASSERT_EQ(Done(r), STATUS_SUCCESS);
    const std::vector<emu::Rule> rules = BreachRules();
    EXPECT_NE(std::find(rules.begin(), rules.end(), emu::Rule::WaitAtDispatch), rules.end())
        << emu::verifier::Describe();
    emu::verifier::Clear();
}

// Armed failures of the PDO's own requests: the armed request fails with the armed status,
// requests it does not name go through, and a fault armed once is gone after one use.
struct IrpFaultCase {
    const char* name;
    IrpFault fault;
    UCHAR major;
    UCHAR minor;
    int powerType;
    int otherPowerType;  // a request of the same minor that the fault must not hit (-1: none)
};

void PrintTo(const IrpFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class IrpFaults : public PdoRequests, public ::testing::WithParamInterface<IrpFaultCase> {};

TEST_P(IrpFaults, FailTheRequestTheyNameOnce) {
    const IrpFaultCase& c = GetParam();
    port_->ArmIrp(c.fault);
    if (c.otherPowerType != -1) {
        EXPECT_EQ(Done(Send(c.major, c.minor, c.otherPowerType, PowerDeviceD0)), STATUS_SUCCESS);
    }
    // Another minor function goes through untouched.
    const UCHAR other = c.major == IRP_MJ_PNP ? IRP_MN_QUERY_STOP_DEVICE : IRP_MN_QUERY_POWER;
    if (other != c.minor) {
        EXPECT_TRUE(NT_SUCCESS(Done(Send(c.major, other, c.powerType, PowerDeviceD0))));
    }
    PdoRequest& failed = Send(c.major, c.minor, c.powerType, PowerDeviceD3);
    EXPECT_EQ(Done(failed), c.fault.status);
    if (failed.returned != STATUS_PENDING) {
        EXPECT_EQ(failed.returned, c.fault.status);
    }
    if (c.major == IRP_MJ_POWER && c.powerType == DevicePowerState) {
        EXPECT_NE(emu::RecordedDevicePowerState(port_->Pdo()), PowerDeviceD3)
            << "a failed set-power records no new state";
    }
    EXPECT_TRUE(NT_SUCCESS(Done(Send(c.major, c.minor, c.powerType, PowerDeviceD3))))
        << "the fault was for one request";
}

INSTANTIATE_TEST_SUITE_P(
    Pdo, IrpFaults,
    ::testing::Values(IrpFaultCase{.name = "StartDevice",
                                   .fault = {.major = IrpFault::Major::Pnp,
                                             .minorFunction = IRP_MN_START_DEVICE,
                                             .status = STATUS_DEVICE_NOT_READY},
                                   .major = IRP_MJ_PNP,
                                   .minor = IRP_MN_START_DEVICE,
                                   .powerType = -1,
                                   .otherPowerType = -1},
                      IrpFaultCase{.name = "QueryCapabilities",
                                   .fault = {.major = IrpFault::Major::Pnp,
                                             .minorFunction = IRP_MN_QUERY_CAPABILITIES,
                                             .status = STATUS_INSUFFICIENT_RESOURCES},
                                   .major = IRP_MJ_PNP,
                                   .minor = IRP_MN_QUERY_CAPABILITIES,
                                   .powerType = -1,
                                   .otherPowerType = -1},
                      IrpFaultCase{.name = "DeviceSetPower",
                                   .fault = {.major = IrpFault::Major::Power,
                                             .minorFunction = IRP_MN_SET_POWER,
                                             .powerType = DevicePowerState,
                                             .status = STATUS_DEVICE_NOT_CONNECTED},
                                   .major = IRP_MJ_POWER,
                                   .minor = IRP_MN_SET_POWER,
                                   .powerType = DevicePowerState,
                                   .otherPowerType = SystemPowerState},
                      IrpFaultCase{.name = "SystemSetPower",
                                   .fault = {.major = IrpFault::Major::Power,
                                             .minorFunction = IRP_MN_SET_POWER,
                                             .powerType = SystemPowerState,
                                             .status = STATUS_UNSUCCESSFUL},
                                   .major = IRP_MJ_POWER,
                                   .minor = IRP_MN_SET_POWER,
                                   .powerType = SystemPowerState,
                                   .otherPowerType = DevicePowerState}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace usbtest

// USB configuration and pipes against the emulated bus: the descriptor requests and the
// selection for the reader's descriptors and each variant, the failure exits of the chain,
// allocation failures, unconfiguring and aborting the pipes. The routines are called on a
// device whose records are set up as device creation leaves them, above a lower filter that
// records the URBs.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../common/emu_fixture.hpp"
#include "lower_filter.hpp"
#include "sim/machine.hpp"
#include "usb/usb.h"

namespace drivertest {
namespace {

namespace d = emu::usb::descriptors;
using Descriptors = emu::usb::Descriptors;

constexpr ULONG kPoolTag = BRISVEL_POOL_TAG;
constexpr UCHAR kReaderIn = 0x81;
constexpr UCHAR kReaderOut = 0x02;
constexpr UCHAR kSecondIn = 0x83;
constexpr ULONG kReaderPacket = 8;

// Descriptor sets the bus's own variants do not cover.
Descriptors WithConfigurationByte(size_t index, uint8_t value) {
    Descriptors set = d::Reader();
    set.configuration[index] = value;
    return set;
}
constexpr size_t kTotalLengthLow = 2;
constexpr size_t kDescriptorType = 1;
constexpr size_t kNumInterfaces = 4;

// A device as AddDevice leaves it, above a recording lower filter.
class UsbConfigTest : public emu::testing::EmuTest {
 protected:
    void Plug(Descriptors descriptors = d::Reader()) {
        machine_ = std::make_unique<sim::Machine>();
        reader_ = &machine_->Plug({}, std::move(descriptors));
        filter_ = std::make_unique<LowerFilter>(reader_->Pdo());
        driver_ = emu::CreateHostDriver(u"\\Driver\\UsbConfigTest");
        ASSERT_EQ(IoCreateDevice(driver_, sizeof(DEVICE_EXTENSION), nullptr, FILE_DEVICE_SMARTCARD,
                                 0, FALSE, &fdo_),
                  STATUS_SUCCESS);
        devExt_ = static_cast<PDEVICE_EXTENSION>(fdo_->DeviceExtension);
        KeInitializeEvent(&devExt_->IdleEvent, SynchronizationEvent, TRUE);
        KeInitializeSpinLock(&devExt_->IoCountLock);
        devExt_->IoCount = 1;
        devExt_->LowerDevice = IoAttachDeviceToDeviceStack(fdo_, filter_->Device());
        readerExt_ = static_cast<READER_EXTENSION*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(READER_EXTENSION), kPoolTag));
        std::memset(readerExt_, 0, sizeof(*readerExt_));
        devExt_->SmartcardExtension.ReaderExtension = readerExt_;
        fdo_->Flags &= ~DO_DEVICE_INITIALIZING;
        baseline_ = emu::Pool().outstanding;
    }

    void TearDown() override {
        if (fdo_ != nullptr) {
            if (devExt_->InterfaceInfo != nullptr) ExFreePool(devExt_->InterfaceInfo);
            ExFreePool(readerExt_);
            IoDetachDevice(devExt_->LowerDevice);
            IoDeleteDevice(fdo_);
            emu::DeleteHostDriver(driver_);
        }
        machine_.reset();
        filter_.reset();
        EmuTest::TearDown();
    }

    std::vector<USHORT> Functions() const {
        std::vector<USHORT> functions;
        for (const SeenUrb& urb : filter_->Urbs()) functions.push_back(urb.function);
        return functions;
    }
    // Pool the routines left behind beyond the interface copy.
    uint64_t PoolLeft() const {
        return emu::Pool().outstanding - baseline_ - (devExt_->InterfaceInfo != nullptr ? 1 : 0);
    }

    std::unique_ptr<LowerFilter> filter_;
    std::unique_ptr<sim::Machine> machine_;
    sim::PluggedReader* reader_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_EXTENSION devExt_ = nullptr;
    READER_EXTENSION* readerExt_ = nullptr;
    uint64_t baseline_ = 0;
};

TEST_F(UsbConfigTest, ReaderIsConfiguredThroughFourRequestsOfTheDocumentedShape) {
    Plug();
    ASSERT_EQ(ReadDeviceDescriptor(fdo_), STATUS_SUCCESS);

    const std::vector<SeenUrb> urbs = filter_->Urbs();
    ASSERT_EQ(urbs.size(), 4u);
    EXPECT_EQ(urbs[0].function, URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
    EXPECT_EQ(urbs[0].descriptorType, USB_DEVICE_DESCRIPTOR_TYPE);
    EXPECT_EQ(urbs[0].requestedLength, 18u);
    EXPECT_EQ(urbs[1].descriptorType, USB_CONFIGURATION_DESCRIPTOR_TYPE);
    EXPECT_EQ(urbs[1].requestedLength, 9u);
    EXPECT_EQ(urbs[2].descriptorType, USB_CONFIGURATION_DESCRIPTOR_TYPE);
    EXPECT_EQ(urbs[2].requestedLength, d::Reader().configuration.size());
    EXPECT_EQ(urbs[3].function, URB_FUNCTION_SELECT_CONFIGURATION);

    EXPECT_TRUE(reader_->port().IsConfigured());
    ASSERT_NE(devExt_->InterfaceInfo, nullptr);
    EXPECT_EQ(devExt_->InPipe, &devExt_->InterfaceInfo->Pipes[0]);
    EXPECT_EQ(devExt_->OutPipe, &devExt_->InterfaceInfo->Pipes[1]);
    EXPECT_EQ(readerExt_->InPacketSize, kReaderPacket);
    EXPECT_EQ(readerExt_->OutPacketSize, kReaderPacket);
    EXPECT_EQ(devExt_->IoCount, 1);
    EXPECT_EQ(PoolLeft(), 0u);
}

// Each descriptor set: the outcome of the configuration and, when it succeeds, the pipes.
struct VariantCase {
    const char* name;
    Descriptors (*descriptors)();
    NTSTATUS status;
    UCHAR inAddress = 0;
    UCHAR outAddress = 0;
    ULONG interfacePipes = 0;  // pipes in the kept interface copy
    bool selectSent = true;    // the descriptors were plausible enough to try the selection
};

const VariantCase kVariants[] = {
    {.name = "Reader",
     .descriptors = d::Reader,
     .status = STATUS_SUCCESS,
     .inAddress = kReaderIn,
     .outAddress = kReaderOut,
     .interfacePipes = 2},
    {.name = "TwoInEndpointsUsesTheLater",
     .descriptors = d::TwoInEndpoints,
     .status = STATUS_SUCCESS,
     .inAddress = kSecondIn,
     .outAddress = kReaderOut,
     .interfacePipes = 3},
    {.name = "InterfaceNumberGapFindsBoth",
     .descriptors = d::InterfaceNumberGap,
     .status = STATUS_SUCCESS,
     .inAddress = kReaderIn,
     .outAddress = kReaderOut,
     .interfacePipes = 2},
    {.name = "TwoInterfacesKeepsTheFirst",
     .descriptors = d::TwoInterfaces,
     .status = STATUS_SUCCESS,
     .inAddress = kReaderIn,
     .outAddress = kReaderOut,
     .interfacePipes = 2},
    {.name = "PacketsAboveEightBytes",
     .descriptors = [] { return d::LargePackets(16); },
     .status = STATUS_DEVICE_DATA_ERROR},
    {.name = "InPacketAloneAboveEightBytes",
     .descriptors = [] { return d::LargePackets(9, 8); },
     .status = STATUS_DEVICE_DATA_ERROR},
    {.name = "OutPacketAloneAboveEightBytes",
     .descriptors = [] { return d::LargePackets(8, 9); },
     .status = STATUS_DEVICE_DATA_ERROR},
    {.name = "MissingOutEndpoint",
     .descriptors = d::MissingOutEndpoint,
     .status = STATUS_DEVICE_DATA_ERROR},
    {.name = "MissingInEndpoint",
     .descriptors = d::MissingInEndpoint,
     .status = STATUS_DEVICE_DATA_ERROR},
    {.name = "NoInterfaces",
     .descriptors = d::NoInterfaces,
     .status = STATUS_DEVICE_DATA_ERROR,
     .selectSent = false},
    {.name = "FewerInterfacesThanAnnounced",
     .descriptors = [] { return WithConfigurationByte(kNumInterfaces, 2); },
     .status = STATUS_DEVICE_DATA_ERROR,
     .selectSent = false},
    {.name = "TotalLengthBelowTheHeader",
     .descriptors = [] { return WithConfigurationByte(kTotalLengthLow, 8); },
     .status = STATUS_DEVICE_DATA_ERROR,
     .selectSent = false},
    {.name = "WrongDescriptorType",
     .descriptors = [] { return WithConfigurationByte(kDescriptorType, 3); },
     .status = STATUS_DEVICE_DATA_ERROR,
     .selectSent = false},
    {.name = "ShorterThanAnnounced",
     .descriptors = [] { return WithConfigurationByte(kTotalLengthLow, 40); },
     .status = STATUS_DEVICE_DATA_ERROR,
     .selectSent = false},
};

void PrintTo(const VariantCase& c, std::ostream* out) {
    *out << c.name;
}

class UsbVariantTest : public UsbConfigTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(UsbVariantTest, ConfiguresOrRefusesWithNothingLeft) {
    const VariantCase& c = GetParam();
    Plug(c.descriptors());
    ASSERT_EQ(ReadDeviceDescriptor(fdo_), c.status);

    const std::vector<USHORT> functions = Functions();
    EXPECT_EQ(functions.back() == URB_FUNCTION_SELECT_CONFIGURATION, c.selectSent);
    EXPECT_EQ(PoolLeft(), 0u);
    if (c.status != STATUS_SUCCESS) {
        EXPECT_EQ(devExt_->InterfaceInfo, nullptr);
        EXPECT_EQ(devExt_->InPipe, nullptr);
        EXPECT_EQ(devExt_->OutPipe, nullptr);
        return;
    }
    ASSERT_NE(devExt_->InterfaceInfo, nullptr);
    EXPECT_EQ(devExt_->InterfaceInfo->NumberOfPipes, c.interfacePipes);
    ASSERT_NE(devExt_->InPipe, nullptr);
    ASSERT_NE(devExt_->OutPipe, nullptr);
    EXPECT_EQ(devExt_->InPipe->EndpointAddress, c.inAddress);
    EXPECT_EQ(devExt_->OutPipe->EndpointAddress, c.outAddress);
    // Both pipes point into the driver's own copy.
    const auto* begin = reinterpret_cast<const uint8_t*>(devExt_->InterfaceInfo);
    const auto* end = begin + devExt_->InterfaceInfo->Length;
    for (const void* pipe :
         {static_cast<const void*>(devExt_->InPipe), static_cast<const void*>(devExt_->OutPipe)}) {
        EXPECT_GE(static_cast<const uint8_t*>(pipe), begin);
        EXPECT_LT(static_cast<const uint8_t*>(pipe), end);
    }
    EXPECT_EQ(readerExt_->InPacketSize, kReaderPacket);
    EXPECT_EQ(readerExt_->OutPacketSize, kReaderPacket);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, UsbVariantTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

// The chain stops at its first failure and passes the lower driver's status up unchanged.
struct ChainFailure {
    const char* name;
    FilterFault fault;
    size_t requestsSent;
};

const ChainFailure kChainFailures[] = {
    {.name = "DeviceDescriptor",
     .fault = {.major = IRP_MJ_INTERNAL_DEVICE_CONTROL,
               .descriptorType = USB_DEVICE_DESCRIPTOR_TYPE,
               .status = STATUS_DEVICE_NOT_CONNECTED},
     .requestsSent = 1},
    {.name = "ConfigurationHeader",
     .fault = {.major = IRP_MJ_INTERNAL_DEVICE_CONTROL,
               .descriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE,
               .status = STATUS_IO_DEVICE_ERROR},
     .requestsSent = 2},
    {.name = "WholeConfiguration",
     .fault = {.major = IRP_MJ_INTERNAL_DEVICE_CONTROL,
               .descriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE,
               .skip = 1,
               .status = STATUS_IO_DEVICE_ERROR},
     .requestsSent = 3},
    {.name = "SelectConfiguration",
     .fault = {.major = IRP_MJ_INTERNAL_DEVICE_CONTROL,
               .urbFunction = URB_FUNCTION_SELECT_CONFIGURATION,
               .status = STATUS_UNSUCCESSFUL},
     .requestsSent = 4},
};

void PrintTo(const ChainFailure& c, std::ostream* out) {
    *out << c.name;
}

class UsbChainFailureTest : public UsbConfigTest,
                            public ::testing::WithParamInterface<ChainFailure> {};

TEST_P(UsbChainFailureTest, StopsAtTheFirstFailureWithItsStatus) {
    Plug();
    filter_->Fail(GetParam().fault);
    EXPECT_EQ(ReadDeviceDescriptor(fdo_), GetParam().fault.status);
    EXPECT_EQ(filter_->Urbs().size(), GetParam().requestsSent);
    EXPECT_EQ(devExt_->InterfaceInfo, nullptr);
    EXPECT_FALSE(reader_->port().IsConfigured());
    EXPECT_EQ(PoolLeft(), 0u);
    EXPECT_EQ(devExt_->IoCount, 1);
}

INSTANTIATE_TEST_SUITE_P(Requests, UsbChainFailureTest, ::testing::ValuesIn(kChainFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbConfigTest, EveryAllocationFailureIsInsufficientResourcesWithNothingLeft) {
    // Fail the driver's n-th allocation of the chain for every n until the chain has fewer.
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n);
        Plug();
        emu::faults::FailNth(emu::FaultSite::Pool, n, kPoolTag);
        const NTSTATUS status = ReadDeviceDescriptor(fdo_);
        const bool failed = emu::faults::Failures(emu::FaultSite::Pool) != 0;
        emu::faults::Reset();
        EXPECT_EQ(PoolLeft(), 0u);
        if (!failed) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_GT(n, 4u) << "the chain allocates at least its four buffers and requests";
            break;
        }
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(devExt_->InterfaceInfo, nullptr);
        TearDown();
        fdo_ = nullptr;
        ASSERT_TRUE(emu::verifier::Clean()) << emu::verifier::Describe();
    }
}

TEST_F(UsbConfigTest, AbortPipesWithoutInterfaceSendsNothing) {
    Plug();
    EXPECT_EQ(AbortPipes(fdo_), STATUS_SUCCESS);
    EXPECT_TRUE(filter_->Urbs().empty());
}

TEST_F(UsbConfigTest, AbortPipesAbortsEachPipeInOrder) {
    Plug(d::TwoInEndpoints());
    ASSERT_EQ(ReadDeviceDescriptor(fdo_), STATUS_SUCCESS);
    filter_->Clear();
    EXPECT_EQ(AbortPipes(fdo_), STATUS_SUCCESS);
    const std::vector<SeenUrb> urbs = filter_->Urbs();
    ASSERT_EQ(urbs.size(), 3u);
    for (ULONG j = 0; j < 3; ++j) {
        EXPECT_EQ(urbs[j].function, URB_FUNCTION_ABORT_PIPE);
        EXPECT_EQ(urbs[j].pipe, devExt_->InterfaceInfo->Pipes[j].PipeHandle);
    }
    EXPECT_EQ(PoolLeft(), 0u);
}

TEST_F(UsbConfigTest, AbortPipesStopsAtTheFirstAllocationFailure) {
    Plug(d::TwoInEndpoints());
    ASSERT_EQ(ReadDeviceDescriptor(fdo_), STATUS_SUCCESS);
    filter_->Clear();
    emu::faults::FailNth(emu::FaultSite::Pool, 2, kPoolTag);
    EXPECT_EQ(AbortPipes(fdo_), STATUS_INSUFFICIENT_RESOURCES);
    emu::faults::Reset();
    const std::vector<SeenUrb> urbs = filter_->Urbs();
    ASSERT_EQ(urbs.size(), 1u);
    EXPECT_EQ(urbs[0].pipe, devExt_->InterfaceInfo->Pipes[0].PipeHandle);
    EXPECT_EQ(PoolLeft(), 0u);
}

TEST_F(UsbConfigTest, UnconfigureReturnsTheDeviceToTheUnconfiguredState) {
    Plug();
    ASSERT_EQ(ReadDeviceDescriptor(fdo_), STATUS_SUCCESS);
    ASSERT_TRUE(reader_->port().IsConfigured());
    filter_->Clear();
    EXPECT_EQ(UnconfigureDevice(fdo_), STATUS_SUCCESS);
    EXPECT_FALSE(reader_->port().IsConfigured());
    EXPECT_EQ(Functions(), std::vector<USHORT>{URB_FUNCTION_SELECT_CONFIGURATION});

    // Without memory for its request nothing is sent.
    filter_->Clear();
    emu::faults::FailNth(emu::FaultSite::Pool, 1, kPoolTag);
    EXPECT_EQ(UnconfigureDevice(fdo_), STATUS_INSUFFICIENT_RESOURCES);
    emu::faults::Reset();
    EXPECT_TRUE(filter_->Urbs().empty());
    EXPECT_EQ(PoolLeft(), 0u);
}

}  // namespace
}  // namespace drivertest

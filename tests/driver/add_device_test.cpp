// Device creation through the machine: the records and the library's description of the
// reader, the unit numbers of up to nine readers with removals, and every failure exit, each
// of which leaves nothing behind.
#include <cstring>
#include <string>

#include "card/card.h"
#include "driver_fixture.hpp"
#include "link/link.h"
#include "pinpad/pinpad.h"

namespace drivertest {
namespace {

constexpr ULONG kInterfaceNamePoolTag = 0x49555045;  // the kernel's tag for interface names

TEST_F(DriverTest, DriverEntryFillsTheWholeDispatchTable) {
    Load();
    PDRIVER_OBJECT driver = machine_->driver();
    EXPECT_EQ(driver->DriverUnload, Unload);
    EXPECT_EQ(driver->DriverExtension->AddDevice, AddDevice);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CREATE], DispatchCreateClose);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CLOSE], DispatchCreateClose);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_CLEANUP], DispatchCleanup);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_DEVICE_CONTROL], DispatchDeviceControl);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_SHUTDOWN], DispatchShutdown);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL], DispatchSystemControl);
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_PNP], DispatchPnp);
    // Every other major function keeps the platform's refusal.
    EXPECT_EQ(driver->MajorFunction[IRP_MJ_READ], driver->MajorFunction[IRP_MJ_WRITE]);
    EXPECT_NE(driver->MajorFunction[IRP_MJ_READ], DispatchCreateClose);
}

TEST_F(DriverTest, AddDeviceLeavesTheRecordsAsTheLibraryAndTheLinkExpectThem) {
    Load();
    sim::PluggedReader& reader = Plug();
    ASSERT_EQ(machine_->AddDevice(reader), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = Fdo(reader);
    ASSERT_NE(fdo, nullptr);
    EXPECT_EQ(fdo->DeviceType, ULONG(FILE_DEVICE_SMARTCARD));
    EXPECT_EQ(fdo->Flags & (DO_BUFFERED_IO | DO_POWER_PAGABLE | DO_DEVICE_INITIALIZING),
              ULONG(DO_BUFFERED_IO | DO_POWER_PAGABLE));

    PDEVICE_EXTENSION devExt = DevExt(reader);
    EXPECT_EQ(devExt->PnpState, PNP_STATE_NOT_STARTED);
    EXPECT_EQ(devExt->CurrentPowerState, ULONG(PowerDeviceD0));
    EXPECT_EQ(devExt->IoCount, 1);
    EXPECT_NE(KeReadStateEvent(&devExt->IdleEvent), 0);
    EXPECT_EQ(devExt->PhysicalDevice, reader.Pdo());
    EXPECT_EQ(devExt->LowerDevice, Filter(reader).Device());
    EXPECT_EQ(devExt->InterfaceInfo, nullptr);
    ASSERT_NE(devExt->InterfaceName.Buffer, nullptr);
    EXPECT_FALSE(emu::InterfaceEnabled(devExt->InterfaceName)) << "disabled until the start";

    PSMARTCARD_EXTENSION smartcard = Smartcard(reader);
    EXPECT_EQ(smartcard->Version, ULONG(SMCLIB_VERSION));
    EXPECT_EQ(smartcard->SmartcardRequest.BufferSize, 288u);
    EXPECT_EQ(smartcard->SmartcardReply.BufferSize, 288u);
    EXPECT_EQ(smartcard->ReaderFunction[RDF_CARD_POWER], CardPower);
    EXPECT_EQ(smartcard->ReaderFunction[RDF_TRANSMIT], TransmitApdu);
    EXPECT_EQ(smartcard->ReaderFunction[RDF_CARD_TRACKING], CardTracking);
    EXPECT_EQ(smartcard->ReaderFunction[RDF_SET_PROTOCOL], SetProtocol);
    EXPECT_EQ(smartcard->ReaderFunction[RDF_IOCTL_VENDOR], VendorIoctl);
    for (int slot : {RDF_CARD_EJECT, RDF_READER_SWALLOW, RDF_DEBUG_LEVEL, RDF_CARD_CONFISCATE,
                     RDF_ATR_PARSE}) {
        EXPECT_EQ(smartcard->ReaderFunction[slot], nullptr) << "slot " << slot;
    }
    const VENDOR_ATTR& vendor = smartcard->VendorAttr;
    EXPECT_EQ(vendor.VendorName.Length, 6);
    EXPECT_EQ(std::memcmp(vendor.VendorName.Buffer, "Kalvo", 6), 0);
    EXPECT_EQ(vendor.IfdType.Length, 21);
    EXPECT_EQ(std::memcmp(vendor.IfdType.Buffer, "Ralvio Keypad Reader", 21), 0);
    EXPECT_EQ(vendor.UnitNo, 0u);

    const SCARD_READER_CAPABILITIES& caps = smartcard->ReaderCapabilities;
    EXPECT_EQ(caps.SupportedProtocols, 0x10003u);
    EXPECT_EQ(caps.ReaderType, ULONG(SCARD_READER_TYPE_USB));
    EXPECT_EQ(caps.MechProperties, 0u);
    EXPECT_EQ(caps.CurrentState, ULONG(SCARD_PRESENT));
    EXPECT_EQ(caps.CLKFrequency.Default, 2000u);
    EXPECT_EQ(caps.CLKFrequency.Max, 2000u);
    EXPECT_EQ(caps.DataRate.Default, 5376u);
    EXPECT_EQ(caps.DataRate.Max, 21505u);
    ASSERT_EQ(caps.DataRatesSupported.Entries, 3);
    EXPECT_EQ(caps.DataRatesSupported.List[0], 5376u);
    EXPECT_EQ(caps.DataRatesSupported.List[1], 10752u);
    EXPECT_EQ(caps.DataRatesSupported.List[2], 21505u);
    EXPECT_EQ(caps.MaxIFSD, 254u);

    ASSERT_NE(smartcard->OsData, nullptr);
    EXPECT_EQ(smartcard->OsData->DeviceObject, fdo);
    READER_EXTENSION* readerExt = Reader(reader);
    ASSERT_NE(readerExt, nullptr);
    EXPECT_EQ(readerExt->DevExt, devExt);
    EXPECT_EQ(readerExt->LowerDevice, devExt->LowerDevice);
    EXPECT_EQ(DeviceCount, 1u);
    EXPECT_EQ(UnitBitmap, 0x01);

    // A second reader does not print the load message again.
    EXPECT_EQ(machine_->AddDevice(Plug()), STATUS_SUCCESS);
    EXPECT_EQ(emu::DebugLog().size(), 1u);
}

TEST_F(DriverTest, UnitNumbersOfNineReadersWithRemovals) {
    Load();
    std::vector<sim::PluggedReader*> readers;
    for (int i = 0; i < 9; ++i) {
        readers.push_back(&Plug());
        ASSERT_EQ(machine_->AddDevice(*readers.back()), STATUS_SUCCESS);
    }
    for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(Smartcard(*readers[i])->VendorAttr.UnitNo, i);
    // The ninth finds every bit taken: it gets the number of devices created so far.
    EXPECT_EQ(Smartcard(*readers[8])->VendorAttr.UnitNo, 8u);
    EXPECT_EQ(UnitBitmap, 0xFF);

    // Removing the ninth frees no bit; removing the first frees bit 0 for the next reader.
    ASSERT_EQ(machine_->OrderlyRemove(*readers[8]), STATUS_SUCCESS);
    EXPECT_EQ(UnitBitmap, 0xFF);
    ASSERT_EQ(machine_->OrderlyRemove(*readers[0]), STATUS_SUCCESS);
    EXPECT_EQ(UnitBitmap, 0xFE);
    sim::PluggedReader& next = Plug();
    ASSERT_EQ(machine_->AddDevice(next), STATUS_SUCCESS);
    EXPECT_EQ(Smartcard(next)->VendorAttr.UnitNo, 0u);

    // After more creations and removals, a reader that finds every bit taken gets the count
    // of creations so far, far above 8.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(machine_->OrderlyRemove(*readers[3]), STATUS_SUCCESS);
        machine_->Replug(*readers[3]);
        ASSERT_EQ(machine_->AddDevice(*readers[3]), STATUS_SUCCESS);
        EXPECT_EQ(Smartcard(*readers[3])->VendorAttr.UnitNo, 3u);
    }
    EXPECT_EQ(DeviceCount, 13u);
    sim::PluggedReader& late = Plug();
    ASSERT_EQ(machine_->AddDevice(late), STATUS_SUCCESS);
    EXPECT_EQ(Smartcard(late)->VendorAttr.UnitNo, 13u);
    EXPECT_EQ(DeviceCount, 14u);
}

// The failure exits: each is provoked where the platform lets a test reach it.
struct AddFailure {
    const char* name;
    ULONG poolTag;  // the tag of the allocation made to fail
    NTSTATUS status;
};

const AddFailure kAddFailures[] = {
    {.name = "ReaderRecord", .poolTag = kPoolTag, .status = STATUS_INSUFFICIENT_RESOURCES},
    {.name = "SmartcardInitialize",
     .poolTag = emu::smclib::kPoolTag,
     .status = STATUS_INSUFFICIENT_RESOURCES},
    {.name = "RegisterInterface",
     .poolTag = kInterfaceNamePoolTag,
     .status = STATUS_INSUFFICIENT_RESOURCES},
};

void PrintTo(const AddFailure& c, std::ostream* out) {
    *out << c.name;
}

class AddDeviceFailureTest : public DriverTest, public ::testing::WithParamInterface<AddFailure> {};

TEST_P(AddDeviceFailureTest, LeavesNothingBehindAndTheNextCreationSucceeds) {
    Load();
    sim::PluggedReader& reader = Plug();
    const uint64_t pool = emu::Pool().outstanding;
    emu::faults::FailNth(emu::FaultSite::Pool, 1, GetParam().poolTag);
    EXPECT_EQ(machine_->AddDevice(reader), GetParam().status);
    EXPECT_EQ(emu::faults::Failures(emu::FaultSite::Pool), 1u);
    emu::faults::Reset();

    EXPECT_EQ(reader.Top(), Filter(reader).Device()) << "no device object left attached";
    EXPECT_EQ(UnitBitmap, 0);
    EXPECT_EQ(DeviceCount, 0u);
    EXPECT_EQ(emu::Pool().outstanding, pool);
    EXPECT_TRUE(emu::EnabledInterfaces().empty());

    ASSERT_EQ(machine_->AddAndStart(reader), STATUS_SUCCESS);
    EXPECT_EQ(Smartcard(reader)->VendorAttr.UnitNo, 0u);
}

INSTANTIATE_TEST_SUITE_P(Exits, AddDeviceFailureTest, ::testing::ValuesIn(kAddFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, AttachFailureAfterTheLibraryIsInitialisedGivesEverythingBack) {
    Load();
    // A physical device object that the bus deleted before the driver could attach to it.
    PDRIVER_OBJECT bus = emu::CreateHostDriver(u"\\Driver\\GoneBus");
    PDEVICE_OBJECT gone = nullptr;
    ASSERT_EQ(IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &gone),
              STATUS_SUCCESS);
    IoDeleteDevice(gone);
    const uint64_t pool = emu::Pool().outstanding;

    PDRIVER_OBJECT driver = machine_->driver();
    EXPECT_EQ(driver->DriverExtension->AddDevice(driver, gone), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(UnitBitmap, 0);
    EXPECT_EQ(DeviceCount, 0u);
    EXPECT_EQ(emu::Pool().outstanding, pool) << "the library's state is given back too";
    emu::DeleteHostDriver(bus);
}

}  // namespace
}  // namespace drivertest

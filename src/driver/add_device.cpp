// Device creation: a unit number, the device object and its records, the smart-card library's
// description of the reader and its initialisation, the attachment to the device stack and the
// reader interface. A creation that fails gives back everything it took.
#include "../card/card.h"
#include "../guards.h"
#include "../pinpad/pinpad.h"
#include "driver_internal.h"

// Guards UnitBitmap and DeviceCount together. Initialised by DriverEntry (and zero, which is
// a free spin lock, before it).
KSPIN_LOCK UnitLock = 0;

namespace {

constexpr ULONG CLOCK_FREQUENCY_KHZ = 2000;
constexpr ULONG MAX_IFSD = 254;
constexpr ULONG SUPPORTED_PROTOCOLS = SCARD_PROTOCOL_RAW | SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_T0;
static_assert(SUPPORTED_PROTOCOLS == 0x10003, "T=0, T=1 and raw");

// The attribute strings, each with its one terminating zero byte counted in its length.
constexpr char VENDOR_NAME[] = "Kalvo";
constexpr char IFD_TYPE[] = "Ralvio Keypad Reader";
static_assert(sizeof(VENDOR_NAME) == 6 && sizeof(IFD_TYPE) == 21, "lengths include the zero");

_IRQL_requires_max_(DISPATCH_LEVEL) ULONG TakeUnitNumber() {
    SpinLockGuard hold(UnitLock);
    for (ULONG n = 0; n < UNIT_BITS; ++n) {
        if ((UnitBitmap & (1u << n)) == 0) {
            UnitBitmap = static_cast<UCHAR>(UnitBitmap | (1u << n));
            return n;
        }
    }
    return DeviceCount;
}

_IRQL_requires_max_(DISPATCH_LEVEL) void CountDevice() {
    SpinLockGuard hold(UnitLock);
    ++DeviceCount;
}

template <size_t N>
void SetAttribute(USHORT& length, UCHAR (&buffer)[MAXIMUM_ATTR_STRING_LENGTH],
                  const char (&text)[N]) {
    static_assert(N <= MAXIMUM_ATTR_STRING_LENGTH, "attribute fits its buffer");
    RtlCopyMemory(buffer, text, N);
    length = static_cast<USHORT>(N);
}

VOID DescribeReader(PSMARTCARD_EXTENSION smartcard, ULONG unitNumber) {
    smartcard->Version = SMCLIB_VERSION;
    smartcard->SmartcardRequest.BufferSize = SMARTCARD_BUFFER_SIZE;
    smartcard->SmartcardReply.BufferSize = SMARTCARD_BUFFER_SIZE;
    smartcard->ReaderFunction[RDF_CARD_POWER] = CardPower;
    smartcard->ReaderFunction[RDF_TRANSMIT] = TransmitApdu;
    smartcard->ReaderFunction[RDF_CARD_TRACKING] = CardTracking;
    smartcard->ReaderFunction[RDF_SET_PROTOCOL] = SetProtocol;
    smartcard->ReaderFunction[RDF_IOCTL_VENDOR] = VendorIoctl;
    SetAttribute(smartcard->VendorAttr.VendorName.Length, smartcard->VendorAttr.VendorName.Buffer,
                 VENDOR_NAME);
    SetAttribute(smartcard->VendorAttr.IfdType.Length, smartcard->VendorAttr.IfdType.Buffer,
                 IFD_TYPE);
    smartcard->VendorAttr.UnitNo = unitNumber;

    SCARD_READER_CAPABILITIES& caps = smartcard->ReaderCapabilities;
    caps.SupportedProtocols = SUPPORTED_PROTOCOLS;
    caps.ReaderType = SCARD_READER_TYPE_USB;
    caps.MechProperties = 0;
    // Present until the status query at start says otherwise.
    caps.CurrentState = SCARD_PRESENT;
    caps.CLKFrequency.Default = CLOCK_FREQUENCY_KHZ;
    caps.CLKFrequency.Max = CLOCK_FREQUENCY_KHZ;
    caps.DataRate.Default = DataRateTable[0];
    caps.DataRate.Max = DataRateTable[DATA_RATE_COUNT - 1];
    caps.DataRatesSupported.List = DataRateTable;
    caps.DataRatesSupported.Entries = DATA_RATE_COUNT;
    caps.MaxIFSD = MAX_IFSD;
}

}  // namespace

VOID InitializeUnitLock() {
    KeInitializeSpinLock(&UnitLock);
}

_Use_decl_annotations_ VOID ReleaseUnitNumber(ULONG UnitNumber) {
    if (UnitNumber >= UNIT_BITS) return;
    SpinLockGuard hold(UnitLock);
    UnitBitmap = static_cast<UCHAR>(UnitBitmap & ~(1u << UnitNumber));
}

_Use_decl_annotations_ NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject,
                                          PDEVICE_OBJECT PhysicalDeviceObject) {
    BRISVEL_ASSERT_PASSIVE();
    const ULONG unitNumber = TakeUnitNumber();

    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, sizeof(DEVICE_EXTENSION), nullptr,
                                     FILE_DEVICE_SMARTCARD, 0, FALSE, &device);
    if (status != STATUS_SUCCESS) {
        ReleaseUnitNumber(unitNumber);
        return status;
    }
    // Its result is not looked at: a device without the notice still works, it only misses
    // the shutdown wake-up. Deleting the device ends the notification.
    (void)IoRegisterShutdownNotification(device);

    PDEVICE_EXTENSION devExt = DeviceExtensionOfDevice(device);
    PSMARTCARD_EXTENSION smartcard = &devExt->SmartcardExtension;
    SetPnpState(devExt, PNP_STATE_NOT_STARTED);
    devExt->CurrentPowerState = PowerDeviceD0;
    devExt->InterfaceInfo = nullptr;
    devExt->InPipe = nullptr;
    devExt->OutPipe = nullptr;
    KeInitializeEvent(&devExt->IdleEvent, SynchronizationEvent, TRUE);
    KeInitializeMutex(&devExt->WriteMutex, 0);
    KeInitializeSpinLock(&devExt->IoCountLock);
    {
        SpinLockGuard hold(devExt->IoCountLock);
        devExt->IoCount = 1;  // the bias: 1 means idle
    }
    devExt->PhysicalDevice = PhysicalDeviceObject;

    // The record belongs to the device once the creation succeeds; until then every way out
    // frees it.
    UniquePool<READER_EXTENSION> reader = AllocateDriverPool<READER_EXTENSION>();
    bool initialized = false;
    if (!reader) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto failed;
    }
    RtlZeroMemory(reader.Get(), sizeof(READER_EXTENSION));
    smartcard->ReaderExtension = reader.Get();
    // A device removed without ever starting still finds the link ready when the removal
    // makes sure no standing read is left.
    InitializeLink(smartcard);
    DescribeReader(smartcard, unitNumber);

    status = SmartcardInitialize(smartcard);
    if (!NT_SUCCESS(status)) goto failed;
    initialized = true;
    smartcard->OsData->DeviceObject = device;
    reader->DevExt = devExt;

    devExt->LowerDevice = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    reader->LowerDevice = devExt->LowerDevice;
    if (devExt->LowerDevice == nullptr) {
        status = STATUS_UNSUCCESSFUL;
        goto failed;
    }
    status = IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_DEVINTERFACE_SMARTCARD_READER,
                                       nullptr, &devExt->InterfaceName);
    if (!NT_SUCCESS(status)) {
        IoDetachDevice(devExt->LowerDevice);
        goto failed;
    }

    CountDevice();
    device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    device->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    (void)reader.Release();  // freed when the device is removed
    return STATUS_SUCCESS;

failed:
    // Everything the creation took goes back, so that a failed creation leaves no unit bit,
    // no record and no library state behind the deleted device object.
    if (initialized) SmartcardExit(smartcard);
    // Before the device object goes: no pool of the driver may outlive it.
    reader.Reset();
    smartcard->ReaderExtension = nullptr;
    ReleaseUnitNumber(unitNumber);
    IoDeleteDevice(device);
    return status;
}

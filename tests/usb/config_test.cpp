// Descriptors and configuration through real URBs, for the reader and each descriptor variant,
// and the Plug and Play and power requests the physical device object serves.
#include "usb_fixture.hpp"

namespace usbtest {
namespace {

namespace d = emu::usb::descriptors;

// Each request length is tried against the descriptor's real size: below it, equal to it, or above
// it. A request completes with the smaller of the two, so 255 bytes asked of the 18-byte device
// descriptor give 18, and 4 asked of the 32-byte configuration give 4.
TEST_F(UsbTest, DescriptorRequestsReturnWholeOrTruncatedDescriptors) {
    const Descriptors reader = d::Reader();
    Port& port = Plug();
    struct Case {
        UCHAR type;
        uint32_t requested;
        // This is a reference into `reader`, so `reader` has to outlive the table of cases.
        const Bytes& source;
    };
    for (const Case& c : {Case{USB_DEVICE_DESCRIPTOR_TYPE, 18, reader.device},
                          Case{USB_DEVICE_DESCRIPTOR_TYPE, 8, reader.device},
                          Case{USB_DEVICE_DESCRIPTOR_TYPE, 255, reader.device},
                          Case{USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, reader.configuration},
                          Case{USB_CONFIGURATION_DESCRIPTOR_TYPE, 4, reader.configuration},
                          Case{USB_CONFIGURATION_DESCRIPTOR_TYPE, 255, reader.configuration}}) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << ", " << c.requested);
        NTSTATUS returned;
        Submission& s = GetDescriptor(port, c.type, c.requested, &returned);
        // The request is queued, not answered inside the call. Completion comes later, on the bus
        // thread, so the URB and buffer may be read only after Completed returns.
        EXPECT_EQ(returned, STATUS_PENDING);
        ASSERT_EQ(Completed(s), STATUS_SUCCESS);
        EXPECT_EQ(s.thread, "usb-bus");
        const size_t expected = std::min<size_t>(c.requested, c.source.size());
        EXPECT_EQ(s.urb.UrbControlDescriptorRequest.TransferBufferLength, expected);
        EXPECT_EQ(Bytes(s.buffer.begin(), s.buffer.begin() + expected),
                  Bytes(c.source.begin(), c.source.begin() + expected));
        // This reads one byte beyond the data, so the helper's buffer has to be longer than the
        // request and start out as zeros. With 18 bytes asked and returned, index 18 is checked.
        EXPECT_EQ(s.buffer[expected], 0) << "written past the bytes returned";
    }

    // A descriptor the device does not have is stalled.
    Submission& string = GetDescriptor(port, USB_STRING_DESCRIPTOR_TYPE, 255);
    // A stall shows in three places: the IRP status, the USBD status in the URB header, and a
    // transfer length reset to 0 from the 255 requested.
    EXPECT_EQ(Completed(string), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(string.urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(string.urb.UrbControlDescriptorRequest.TransferBufferLength, 0u);
}

// The request test compares what the bus returns with d::Reader() itself, so a wrong byte in the
// descriptors would pass there. Here the expected bytes are spelled out independently, and neither
// a bus nor a port is needed.
TEST(ReaderDescriptors, DescribeALowSpeedDeviceWithTwoInterruptPipesOfEightBytes) {
    const Descriptors reader = d::Reader();
    // The size has to be asserted before the cast below, because the fields are then read straight
    // from the vector's bytes.
    ASSERT_EQ(reader.device.size(), sizeof(USB_DEVICE_DESCRIPTOR));
    const auto* device = reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(reader.device.data());
    EXPECT_EQ(device->bDescriptorType, USB_DEVICE_DESCRIPTOR_TYPE);
    EXPECT_EQ(device->bcdUSB, 0x0110);
    EXPECT_EQ(device->bMaxPacketSize0, 8);
    EXPECT_EQ(device->bNumConfigurations, 1);
    // The total length is the sum of the four records' own lengths, 9 + 9 + 7 + 7 = 32. Adding or
    // dropping an endpoint changes both this total and the interface's endpoint count.
    const Bytes expected = {
        9, 2, 32,   0, 1, 1,    0,  0x80, 50,  // configuration, wTotalLength 32
        9, 4, 0,    0, 2, 0xFF, 0,  0,    0,   // interface 0, two endpoints
        7, 5, 0x81, 3, 8, 0,    10,            // interrupt IN, 8 bytes
        7, 5, 0x02, 3, 8, 0,    10,            // interrupt OUT, 8 bytes
    };
    EXPECT_EQ(reader.configuration, expected);
}

// Holds only what differs between variants. Pipe type, interval and maximum transfer size are the
// same for all of them and are checked as constants in the test body.
struct Pipe {
    uint8_t endpoint;
    uint16_t maxPacket;
};

struct VariantCase {
    const char* name;
    // A plain function pointer, so a maker that needs an argument is wrapped in a lambda without
    // captures, as LargePackets(64) is.
    Descriptors (*make)();
    std::vector<std::vector<Pipe>> interfaces;  // pipes per interface, in order
    // Runs parallel to `interfaces`: entry i is the number expected of the i-th interface, which
    // need not equal i. InterfaceNumberGap expects 0 and 2.
    std::vector<uint8_t> numbers;               // interface numbers
};

// GoogleTest finds this by argument-dependent lookup and prints the variant's name. Without it,
// the parameter would be shown as raw bytes.
void PrintTo(const VariantCase& c, std::ostream* os) {
    *os << c.name;
}

class Variants : public UsbTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(Variants, ConfigureThroughUrbsWithEveryPipeReported) {
    const VariantCase& c = GetParam();
    Port& port = Plug(c.make());
    const Configuration config = Configure(port);
    ASSERT_EQ(config.status, STATUS_SUCCESS);
    EXPECT_NE(config.handle, nullptr);
    EXPECT_TRUE(port.IsConfigured());
    // Comparing the whole list checks that the function was told of the configuration exactly
    // once, and not only that it was told.
    EXPECT_EQ(function_.Configurations(), std::vector<bool>{true});

    // The counts are asserted, not just expected, because the loops below index by them and would
    // run out of bounds on a mismatch.
    ASSERT_EQ(config.interfaces.size(), c.interfaces.size());
    std::vector<USBD_PIPE_HANDLE> handles;
    // The pipes of all interfaces lie in one flat list, so this index is not reset per interface.
    // For TwoInterfaces, interface 0 takes pipes 0 and 1, and interface 1 takes pipes 2 and 3.
    size_t p = 0;
    for (size_t i = 0; i < c.interfaces.size(); ++i) {
        const USBD_INTERFACE_INFORMATION& info = config.interfaces[i];
        EXPECT_EQ(info.InterfaceNumber, c.numbers[i]);
        EXPECT_EQ(info.Class, 0xFF);
        EXPECT_NE(info.InterfaceHandle, nullptr);
        EXPECT_EQ(info.Length, GET_USBD_INTERFACE_SIZE(c.interfaces[i].size()));
        ASSERT_EQ(info.NumberOfPipes, c.interfaces[i].size());
        for (const Pipe& expected : c.interfaces[i]) {
            const USBD_PIPE_INFORMATION& pipe = config.pipes[p++];
            EXPECT_EQ(pipe.EndpointAddress, expected.endpoint);
            EXPECT_EQ(pipe.MaximumPacketSize, expected.maxPacket);
            EXPECT_EQ(pipe.PipeType, UsbdPipeTypeInterrupt);
            EXPECT_EQ(pipe.Interval, 10);
            EXPECT_EQ(pipe.MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
            EXPECT_NE(pipe.PipeHandle, nullptr);
            // Handles have to be unique across the whole configuration, so each is compared with
            // those of earlier interfaces as well as its own.
            for (USBD_PIPE_HANDLE other : handles) EXPECT_NE(pipe.PipeHandle, other);
            handles.push_back(pipe.PipeHandle);
        }
    }

    // Every pipe carries transfers in its own direction.
    function_.SetMode(ScriptedFunction::Mode::Take);
    for (const USBD_PIPE_INFORMATION& pipe : config.pipes) {
        const bool in = USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress);
        // An IN transfer needs a packet from the device to complete, so one full packet is queued
        // first. An OUT transfer brings its own data.
        if (in) port.SendIn(pipe.EndpointAddress, Bytes(pipe.MaximumPacketSize, 0x5A));
        Submission& s = Transfer(port, pipe.PipeHandle, pipe.MaximumPacketSize, in, Bytes(8, 0x11));
        ASSERT_EQ(Completed(s), STATUS_SUCCESS) << int(pipe.EndpointAddress);
        EXPECT_EQ(s.urb.UrbBulkOrInterruptTransfer.TransferBufferLength, pipe.MaximumPacketSize);
    }
    // One OUT transfer was sent per OUT pipe, so the function should have received that many: two
    // for TwoInterfaces, none for MissingOutEndpoint or NoInterfaces.
    size_t outPipes = 0;
    for (const USBD_PIPE_INFORMATION& pipe : config.pipes) {
        outPipes += USB_ENDPOINT_DIRECTION_OUT(pipe.EndpointAddress) ? 1 : 0;
    }
    EXPECT_EQ(function_.Outs().size(), outPipes);
}

// Bit 7 of an endpoint address marks IN, so 0x81 and 0x83 are IN while 0x02 and 0x04 are OUT. With
// NoInterfaces the pipe loops do nothing, and only the configuration itself is checked. The
// variant names become test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Configuration, Variants,
    ::testing::Values(
        VariantCase{"Reader", d::Reader, {{{0x81, 8}, {0x02, 8}}}, {0}},
        VariantCase{"TwoInEndpoints", d::TwoInEndpoints, {{{0x81, 8}, {0x02, 8}, {0x83, 8}}}, {0}},
        VariantCase{"InterfaceNumberGap",
                    d::InterfaceNumberGap,
                    {{{0x81, 8}, {0x02, 8}}, {{0x83, 8}}},
                    {0, 2}},
        VariantCase{"TwoInterfaces",
                    d::TwoInterfaces,
                    {{{0x81, 8}, {0x02, 8}}, {{0x83, 8}, {0x04, 8}}},
                    {0, 1}},
        VariantCase{
            "LargePackets", [] { return d::LargePackets(64); }, {{{0x81, 64}, {0x02, 64}}}, {0}},
        VariantCase{"MissingOutEndpoint", d::MissingOutEndpoint, {{{0x81, 8}}}, {0}},
        VariantCase{"MissingInEndpoint", d::MissingInEndpoint, {{{0x02, 8}}}, {0}},
        VariantCase{"NoInterfaces", d::NoInterfaces, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A select-configuration request is checked against the interfaces and pipes it claims
// before anything is written into it.
class SelectConfiguration : public UsbTest {
 protected:
    void SetUp() override {
        UsbTest::SetUp();
        descriptors_ = d::TwoInterfaces();
        port_ = &Plug(descriptors_);
        // Points into the vector held by `descriptors_`, which therefore must not be resized or
        // replaced while requests are built from it.
        config_ =
            reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptors_.configuration.data());
    }

    // A request with room for `records` whose Hdr.Length is `length`, guarded by a pattern
    // beyond it.
    PURB Build(size_t length, const std::vector<std::pair<UCHAR, ULONG>>& records) {
        // The 64 extra bytes form the guard. The returned URB lives in `storage_`, so the next
        // Build overwrites it; an earlier request must have completed by then.
        storage_.assign(length + 64, 0xEE);
        std::fill(storage_.begin(), storage_.begin() + length, 0);
        auto* urb = reinterpret_cast<PURB>(storage_.data());
        UsbBuildSelectConfigurationRequest(urb, length, config_);
        size_t offset = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
        // Records are laid out by the pipe counts they claim, without regard to `length`. Only
        // their fixed leading fields are written, so a record whose pipes would run past `length`
        // still leaves the guard untouched.
        for (const auto& [number, pipes] : records) {
            auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(storage_.data() + offset);
            info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(pipes));
            info->InterfaceNumber = number;
            info->NumberOfPipes = pipes;
            offset += info->Length;
        }
        return urb;
    }

    bool GuardIntact(size_t length) const {
        return std::all_of(storage_.begin() + length, storage_.end(),
                           [](uint8_t b) { return b == 0xEE; });
    }

    Descriptors descriptors_;
    Port* port_ = nullptr;
    PUSB_CONFIGURATION_DESCRIPTOR config_ = nullptr;
    Bytes storage_;
};

TEST_F(SelectConfiguration, MalformedRequestsAreRefusedWithoutWritingPastTheirLength) {
    const size_t kRecordsAt = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface);
    // Room for both interfaces of the TwoInterfaces device with two pipes each, which is the exact
    // size of a well-formed request.
    const size_t full = kRecordsAt + 2 * GET_USBD_INTERFACE_SIZE(2);
    struct Case {
        const char* what;
        size_t length;
        std::vector<std::pair<UCHAR, ULONG>> records;
        USBD_STATUS usbd;
    };
    // Most cases break one property and keep the rest plausible. Records claiming 1 and 3 pipes,
    // for instance, add up to the same total as 2 and 2, so the length alone cannot reveal the
    // mismatch.
    const Case cases[] = {
        {"length short of the second record's pipes",
         full - sizeof(USBD_PIPE_INFORMATION),
         {{0, 2}, {1, 2}},
         USBD_STATUS_INVALID_PARAMETER},
        {"one interface of two",
         full - GET_USBD_INTERFACE_SIZE(2),
         {{0, 2}},
         USBD_STATUS_INVALID_PARAMETER},
        {"record too small for its interface's pipes",
         full,
         {{0, 1}, {1, 3}},
         USBD_STATUS_INVALID_PARAMETER},
        {"unknown interface number", full, {{0, 2}, {7, 2}}, USBD_STATUS_INTERFACE_NOT_FOUND},
        {"same interface twice", full, {{0, 2}, {0, 2}}, USBD_STATUS_INVALID_PARAMETER},
        {"header only", 24, {}, USBD_STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PURB urb = Build(c.length, c.records);
        Submission& s = NewSubmission();
        const NTSTATUS returned = Send(s, port_->Pdo(), urb);
        EXPECT_EQ(returned, STATUS_INVALID_PARAMETER);
        // The refusal completes inside the call, so nothing still refers to `storage_` when the
        // next case rebuilds it.
        EXPECT_TRUE(s.insideCall);
        EXPECT_EQ(urb->UrbHeader.Status, c.usbd);
        // The builder fills the fields ahead of the interface records even when the 24-byte length
        // does not cover them. The guard is therefore checked no earlier than where the records
        // begin.
        EXPECT_TRUE(GuardIntact(std::max(c.length, kRecordsAt)));
        EXPECT_FALSE(port_->IsConfigured());
    }

    // The well-formed request fills both records and nothing beyond.
    PURB urb = Build(full, {{0, 2}, {1, 2}});
    Submission& s = NewSubmission();
    // The same port is used after all the refusals, so this also shows that they left it able to
    // be configured.
    EXPECT_EQ(Send(s, port_->Pdo(), urb), STATUS_PENDING);
    ASSERT_EQ(Completed(s), STATUS_SUCCESS);
    EXPECT_TRUE(GuardIntact(full));
    EXPECT_TRUE(port_->IsConfigured());
}

TEST_F(UsbTest, DeviceWithInconsistentDescriptorsCannotBeConfigured) {
    // Interface 0 declares two endpoints but only one follows, and wTotalLength claims more
    // bytes than the device has.
    const Bytes configuration = {9, 2,    40, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0,
                                 2, 0xFF, 0,  0, 0, 7, 5, 0x81, 3,  8, 0, 10};
    Port& port = Plug(Descriptors{d::Reader().device, configuration});
    // The descriptor claims 40 bytes but holds 9 + 9 + 7 = 25. The read succeeds and returns just
    // those 25.
    Submission& whole = GetDescriptor(port, USB_CONFIGURATION_DESCRIPTOR_TYPE, 40);
    ASSERT_EQ(Completed(whole), STATUS_SUCCESS);
    EXPECT_EQ(whole.urb.UrbControlDescriptorRequest.TransferBufferLength, configuration.size());

    // The helper sizes the request by what the interface declares; the bus refuses it.
    Bytes copy = configuration;
    auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(copy.data());
    // Lowers the copy's total length from 40 to 25, so that the parsing helper stays within the
    // copied bytes. The device keeps its inconsistent descriptor.
    copy[2] = static_cast<uint8_t>(copy.size());
    // The -1 arguments match any class, subclass and protocol. The empty second entry ends the
    // list.
    USBD_INTERFACE_LIST_ENTRY list[2] = {
        {USBD_ParseConfigurationDescriptorEx(config, config, 0, 0, -1, -1, -1), nullptr}, {}};
    ASSERT_NE(list[0].InterfaceDescriptor, nullptr);
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    ASSERT_NE(urb, nullptr);
    Submission& select = NewSubmission();
    EXPECT_EQ(Send(select, port.Pdo(), urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SET_CONFIG_FAILED);
    // The helper points list[0].Interface into the URB it allocated, so this check has to come
    // before the URB is freed. A null handle shows that no pipe was handed out.
    EXPECT_EQ(list[0].Interface->Pipes[0].PipeHandle, nullptr);
    EXPECT_FALSE(port.IsConfigured());
    ExFreePool(urb);
}

// One endpoint per address: a configuration that declares an address in two interfaces is
// refused at selection. Before, both got pipes, a transfer on the second was never served, and
// the bus thread spun on its due deadline so that the clock could not move.
TEST_F(UsbTest, ConfigurationDeclaringAnEndpointAddressTwiceIsRefused) {
    Port& port = Plug(d::DuplicateEndpointAddress());
    const Configuration config = Configure(port);
    EXPECT_EQ(config.status, STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(port.IsConfigured());
}

TEST_F(UsbTest, PnpRequestsAreCompletedAsABusDriverCompletesThem) {
    Port& port = Plug();
    // Fields not set here stay zero. DeviceD1 is one of them, and it is checked below as a
    // capability that must not be reported.
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    caps.Removable = 1;
    caps.SurpriseRemovalOK = 1;
    caps.DeviceD2 = 1;
    caps.Address = 3;
    caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    caps.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    caps.DeviceWake = PowerDeviceD2;
    port.SetCapabilities(caps);

    // Sends one IRP to the physical device object and returns its final status. `preset` is the
    // status the IRP carries on arrival, which lets a caller tell a request that was handled from
    // one completed with its status unchanged.
    auto send = [&](UCHAR major, UCHAR minor, NTSTATUS preset,
                    void (*fill)(PIO_STACK_LOCATION, void*), void* context) {
        PIRP irp = IoAllocateIrp(port.Pdo()->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        next->MinorFunction = minor;
        if (fill != nullptr) fill(next, context);
        irp->IoStatus.Status = preset;
        // Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP stays with
        // this lambda, which reads its status and then frees it.
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; },
            nullptr, TRUE, TRUE, TRUE);
        const NTSTATUS returned =
            major == IRP_MJ_POWER ? PoCallDriver(port.Pdo(), irp) : IofCallDriver(port.Pdo(), irp);
        // The IRP is read and freed right after the call, so this helper suits only requests that
        // are completed before the driver returns.
        EXPECT_EQ(returned, irp->IoStatus.Status);
        const NTSTATUS status = irp->IoStatus.Status;
        IoFreeIrp(irp);
        return status;
    };

    for (UCHAR minor : {IRP_MN_START_DEVICE, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE,
                        IRP_MN_CANCEL_STOP_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE,
                        IRP_MN_CANCEL_REMOVE_DEVICE, IRP_MN_SURPRISE_REMOVAL}) {
        EXPECT_EQ(send(IRP_MJ_PNP, minor, STATUS_NOT_SUPPORTED, nullptr, nullptr), STATUS_SUCCESS)
            << int(minor);
    }
    // Minor functions a bus driver does not handle keep the status they came with.
    EXPECT_EQ(send(IRP_MJ_PNP, IRP_MN_QUERY_ID, STATUS_NOT_SUPPORTED, nullptr, nullptr),
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(send(IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_TEXT, STATUS_NOT_SUPPORTED, nullptr, nullptr),
              STATUS_NOT_SUPPORTED);

    DEVICE_CAPABILITIES reported{};
    reported.Size = sizeof reported;
    reported.Version = 1;
    // Preset to a value other than the expected 3, so that the check below proves the driver wrote
    // the field.
    reported.Address = 0xFFFFFFFF;
    EXPECT_EQ(send(
                  IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, STATUS_NOT_SUPPORTED,
                  [](PIO_STACK_LOCATION s, void* c) {
                      s->Parameters.DeviceCapabilities.Capabilities =
                          static_cast<PDEVICE_CAPABILITIES>(c);
                  },
                  &reported),
              STATUS_SUCCESS);
    EXPECT_EQ(reported.SurpriseRemovalOK, 1u);
    EXPECT_EQ(reported.Removable, 1u);
    EXPECT_EQ(reported.DeviceD2, 1u);
    EXPECT_EQ(reported.DeviceD1, 0u);
    EXPECT_EQ(reported.Address, 3u);
    EXPECT_EQ(reported.DeviceState[PowerSystemSleeping3], PowerDeviceD2);
    EXPECT_EQ(reported.DeviceWake, PowerDeviceD2);
    EXPECT_EQ(reported.Size, sizeof reported);

    // The counter may already be above zero, so the test compares the difference. One power
    // request must start the next power IRP exactly once.
    const uint64_t before = emu::StartNextPowerIrpCalls();
    EXPECT_EQ(send(IRP_MJ_POWER, IRP_MN_QUERY_POWER, STATUS_NOT_SUPPORTED, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(emu::StartNextPowerIrpCalls(), before + 1);

    // Other requests are not for a PDO.
    EXPECT_EQ(send(IRP_MJ_DEVICE_CONTROL, 0, STATUS_SUCCESS, nullptr, nullptr),
              STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace
}  // namespace usbtest

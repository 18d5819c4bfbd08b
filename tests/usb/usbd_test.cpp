// The USBD helpers: finding interfaces in a configuration descriptor and building the
// select-configuration request, on well-formed and malformed descriptors. Every descriptor
// lives in a buffer of exactly its size, so a read past its end is caught by AddressSanitizer.
#include "usb_fixture.hpp"

namespace usbtest {
namespace {

namespace d = emu::usb::descriptors;

PUSB_CONFIGURATION_DESCRIPTOR Config(Bytes& bytes) {
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

PUSB_INTERFACE_DESCRIPTOR Find(Bytes& bytes, LONG number, LONG alternate = -1, LONG cls = -1,
                               size_t start = 0) {
    return USBD_ParseConfigurationDescriptorEx(Config(bytes), bytes.data() + start, number,
                                               alternate, cls, -1, -1);
}

ptrdiff_t OffsetOf(const Bytes& bytes, const void* p) {
    return p == nullptr ? -1 : static_cast<const uint8_t*>(p) - bytes.data();
}

TEST_F(UsbTest, ParseFindsInterfacesByEveryCriterionAndFromAStartPosition) {
    Bytes reader = d::Reader().configuration;
    EXPECT_EQ(OffsetOf(reader, Find(reader, 0)), 9);
    EXPECT_EQ(OffsetOf(reader, Find(reader, -1, 0, 0xFF)), 9);
    EXPECT_EQ(Find(reader, 1), nullptr);
    EXPECT_EQ(Find(reader, 0, 1), nullptr);
    EXPECT_EQ(Find(reader, 0, 0, 0x0B), nullptr);
    EXPECT_EQ(OffsetOf(reader, Find(reader, 0, -1, -1, 9)), 9) << "a start at the interface";
    EXPECT_EQ(Find(reader, 0, -1, -1, 18), nullptr) << "a start after the interface";
    EXPECT_EQ(Find(reader, 0, -1, -1, 3), nullptr) << "a start inside a descriptor";

    Bytes gap = d::InterfaceNumberGap().configuration;
    EXPECT_EQ(OffsetOf(gap, Find(gap, 0)), 9);
    EXPECT_EQ(Find(gap, 1), nullptr);
    EXPECT_EQ(OffsetOf(gap, Find(gap, 2)), 32);
    EXPECT_EQ(OffsetOf(gap, Find(gap, -1, -1, -1, 25)), 32) << "a start at an endpoint";
}

// Configuration descriptors that must not be read beyond their bytes: the interface at offset
// 9 is what a driver would look for.
struct MalformedCase {
    const char* name;
    Bytes bytes;
    bool interfaceBeforeTheFault;  // the search stops at the interface before reaching it
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

class MalformedConfiguration : public UsbTest,
                               public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedConfiguration, YieldsNoInterfaceAndNoRequest) {
    Bytes bytes = GetParam().bytes;
    EXPECT_EQ(OffsetOf(bytes, Find(bytes, -1)), GetParam().interfaceBeforeTheFault ? 9 : -1);
    // A list naming the interface where a well-formed descriptor would have it.
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    if (bytes.size() >= 18 && bytes[10] == USB_INTERFACE_DESCRIPTOR_TYPE) {
        list[0].InterfaceDescriptor = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(&bytes[9]);
    }
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(Config(bytes), list), nullptr);
    EXPECT_EQ(list[0].Interface, nullptr);
    EXPECT_EQ(emu::Pool().outstanding, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Usbd, MalformedConfiguration,
    ::testing::Values(
        MalformedCase{"TotalLengthBelowHeader", {9, 2, 5, 0, 1, 1, 0, 0x80, 50}, false},
        MalformedCase{"ZeroLengthDescriptorFirst",
                      {9, 2,  27, 0, 1, 1, 0, 0x80, 50, 0,    5, 0x81, 3, 8,
                       0, 10, 0,  0, 9, 4, 0, 0,    1,  0xFF, 0, 0,    0},
                      false},
        MalformedCase{"LengthOneDescriptor",
                      {9, 2, 19, 0, 1, 1, 0, 0x80, 50, 1, 5, 9, 4, 0, 0, 0, 0xFF, 0, 0},
                      false},
        MalformedCase{
            "InterfaceRunsPastTotalLength", {9, 2, 14, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0}, false},
        MalformedCase{"ZeroLengthAfterTheInterface",
                      {9, 2, 20, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0, 0, 5},
                      true},
        MalformedCase{"EndpointRunsPastTotalLength",
                      {9, 2, 22, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xFF, 0, 0, 0, 7, 5, 0x81, 3},
                      true},
        MalformedCase{"ConfigurationLengthZero",
                      {0, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0},
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbTest, CreateConfigurationRequestSizesEveryInterfaceByItsEndpoints) {
    Bytes bytes = d::TwoInterfaces().configuration;
    USBD_INTERFACE_LIST_ENTRY list[3] = {{Find(bytes, 0), nullptr}, {Find(bytes, 1), nullptr}, {}};
    const uint64_t before = emu::Pool().outstanding;
    PURB urb = USBD_CreateConfigurationRequestEx(Config(bytes), list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(emu::Pool().outstanding, before + 1);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 4));
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, Config(bytes));
    EXPECT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(list[1].Interface),
              reinterpret_cast<uint8_t*>(list[0].Interface) + GET_USBD_INTERFACE_SIZE(2));
    for (int i = 0; i < 2; ++i) {
        const USBD_INTERFACE_INFORMATION* info = list[i].Interface;
        EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(2));
        EXPECT_EQ(info->InterfaceNumber, i);
        EXPECT_EQ(info->AlternateSetting, 0);
        EXPECT_EQ(info->NumberOfPipes, 2u);
        EXPECT_EQ(info->Pipes[1].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
        EXPECT_EQ(info->Pipes[1].PipeHandle, nullptr);
    }
    ExFreePool(urb);
    EXPECT_EQ(emu::Pool().outstanding, before);

    // No interfaces: a request that only unconfigures nothing and selects the configuration.
    Bytes none = d::NoInterfaces().configuration;
    USBD_INTERFACE_LIST_ENTRY empty[1] = {};
    urb = USBD_CreateConfigurationRequestEx(Config(none), empty);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Length, FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface));
    ExFreePool(urb);
}

TEST_F(UsbTest, CreateConfigurationRequestRefusesForeignInterfacesAndFailedPool) {
    Bytes bytes = d::Reader().configuration;
    Bytes other = d::Reader().configuration;
    USBD_INTERFACE_LIST_ENTRY foreign[2] = {{Find(other, 0), nullptr}, {}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(Config(bytes), foreign), nullptr);
    USBD_INTERFACE_LIST_ENTRY inside[2] = {
        {reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(&bytes[18]), nullptr}, {}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(Config(bytes), inside), nullptr)
        << "an endpoint descriptor is not an interface";

    USBD_INTERFACE_LIST_ENTRY list[2] = {{Find(bytes, 0), nullptr}, {}};
    emu::faults::FailNth(emu::FaultSite::Pool, 1);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(Config(bytes), list), nullptr);
    EXPECT_EQ(emu::faults::Failures(emu::FaultSite::Pool), 1u);
    emu::faults::Reset();
    PURB urb = USBD_CreateConfigurationRequestEx(Config(bytes), list);
    ASSERT_NE(urb, nullptr);
    ExFreePool(urb);
}

}  // namespace
}  // namespace usbtest

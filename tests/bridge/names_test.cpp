#include <gtest/gtest.h>

#include "device_name.hpp"

namespace {

using Kind = bridge::DeviceChoice::Kind;

struct NameCase {
    const char* label;
    const char* name;
    Kind kind;
    const char* detail;  // the PIN, the path or the port
    const char* control;
    bool anyUser = false;
};
constexpr NameCase kNames[] = {
    {.label = "iso", .name = "sim:iso", .kind = Kind::Iso, .detail = "1234", .control = ""},
    {.label = "iso_pin_and_socket",
     .name = "sim:iso:87654321@/tmp/r0.ctl",
     .kind = Kind::Iso,
     .detail = "87654321",
     .control = "/tmp/r0.ctl"},
    {.label = "echo", .name = "sim:echo", .kind = Kind::Echo, .detail = "", .control = ""},
    {.label = "empty_slot", .name = "sim:none@s", .kind = Kind::None, .detail = "", .control = "s"},
    {.label = "file",
     .name = "file:/etc/card.txt@/run/c",
     .kind = Kind::File,
     .detail = "/etc/card.txt",
     .control = "/run/c"},
    {.label = "vicc", .name = "vicc:35963", .kind = Kind::Remote, .detail = "35963", .control = ""},
    {.label = "vicc_from_any_user",
     .name = "vicc:35963:any-user@/run/c",
     .kind = Kind::Remote,
     .detail = "35963",
     .control = "/run/c",
     .anyUser = true},
};

// gtest and ctest list a case by the device name it parses, not by its bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class DeviceNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(DeviceNames, Parse) {
    const NameCase& c = GetParam();
    std::string error;
    const auto choice = bridge::ParseDeviceName(c.name, &error);
    ASSERT_TRUE(choice) << error;
    EXPECT_EQ(choice->kind, c.kind);
    EXPECT_EQ(choice->controlSocket, c.control);
    EXPECT_EQ(choice->anyUser, c.anyUser);
    switch (c.kind) {
        case Kind::Iso:
            EXPECT_EQ(choice->pin, c.detail);
            break;
        case Kind::File:
            EXPECT_EQ(choice->path, c.detail);
            break;
        case Kind::Remote:
            EXPECT_EQ(std::to_string(choice->port), c.detail);
            break;
        default:
            break;
    }
}
INSTANTIATE_TEST_SUITE_P(Names, DeviceNames, ::testing::ValuesIn(kNames),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(DeviceNames, RefusedWithAReason) {
    for (const char* name : {"iso", "sim:plastic", "sim:iso:12a4", "sim:iso:123456789",
                             "sim:echo:3B00", "file:", "vicc:0", "vicc:65536", "vicc:port",
                             "vicc:35963:anyone", "vicc::any-user", "usb:1", "sim:iso@"}) {
        std::string error;
        EXPECT_FALSE(bridge::ParseDeviceName(name, &error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
}

TEST(DeviceNames, ALoggedNameShowsNoPin) {
    EXPECT_EQ(bridge::LoggableDeviceName("sim:iso:80517@/run/b/r.ctl"),
              "sim:iso:<pin>@/run/b/r.ctl");
    EXPECT_EQ(bridge::LoggableDeviceName("sim:iso:80517x"), "sim:iso:<pin>");
    EXPECT_EQ(bridge::LoggableDeviceName("sim:iso@/run/b/r.ctl"), "sim:iso@/run/b/r.ctl");
    EXPECT_EQ(bridge::LoggableDeviceName("vicc:35963"), "vicc:35963");
}

TEST(CardFile, DescribesATableCardWithAPin) {
    std::string error;
    const auto card = bridge::ParseCardFile(
        "# a card\n"
        "name table\n"
        "atr 3B 02 14 50\n"
        "answer 00 A4 04 00 * => 90 00\n"
        "answer 00 B0 00 00 ?? => 01 02 90 00 pin\n"
        "answer 00 B2 * => 90 00 delay-ms 250 pin\n"
        "answer 00 B4 * => 90 00 pin delay-ms 30000\n"
        "pin 31323334FFFFFFFF 81 5\n"
        "unknown 6A82\n",
        &error);
    ASSERT_TRUE(card) << error;
    EXPECT_EQ(card->name, "table");
    EXPECT_EQ(card->atr, (std::vector<uint8_t>{0x3B, 0x02, 0x14, 0x50}));
    // Fatal on a mismatch, since the checks below index rules 0 to 3.
    ASSERT_EQ(card->rules.size(), 4u);
    EXPECT_TRUE(card->rules[0].prefix);
    EXPECT_FALSE(card->rules[0].processingUs);
    EXPECT_TRUE(card->rules[1].needsPin);
    // The options come off the response in either order.
    EXPECT_EQ(card->rules[2].response, (std::vector<uint8_t>{0x90, 0x00}));
    EXPECT_TRUE(card->rules[2].needsPin);
    // delay-ms is stored in microseconds: 250 ms becomes 250 * 1000 = 250,000.
    EXPECT_EQ(card->rules[2].processingUs, 250'000);
    EXPECT_EQ(card->rules[3].response, (std::vector<uint8_t>{0x90, 0x00}));
    EXPECT_TRUE(card->rules[3].needsPin);
    // 30000 ms is still accepted; ErrorsNameTheLine has 30001 refused.
    EXPECT_EQ(card->rules[3].processingUs, 30'000'000);
    ASSERT_TRUE(card->pin);
    // The reference is read as hexadecimal, so the text 81 gives 0x81.
    EXPECT_EQ(card->pin->reference, 0x81);
    EXPECT_EQ(card->pin->maxRetries, 5);
    EXPECT_EQ(card->unknownSw, 0x6A82);
}

TEST(CardFile, ErrorsNameTheLine) {
    struct Bad {
        const char* text;
        const char* error;
    };
    // Apart from the text without an ATR, the faulty statement comes second, after a valid atr
    // line, so the expected number shows that lines count from 1.
    const Bad bad[] = {
        {"atr 3B 00\nbogus 1\n", "line 2: unknown statement \"bogus\""},
        {"atr 3B 00\nanswer 00 A4\n", "line 2: answer needs PATTERN => RESPONSE"},
        {"atr 3B 00\nunknown 90\n", "line 2: unknown needs a status word of 4 hex digits"},
        {"name x\n", "the card has no ATR"},
        {"atr 3B 00\nname late\n", "line 2: name comes before every other statement"},
        {"atr 3B 00\nanswer 00 B0 * => 90 00 delay-ms 0\n", "line 2: delay-ms needs a time"},
        {"atr 3B 00\nanswer 00 B0 * => 90 00 delay-ms 30001\n", "line 2: delay-ms needs"},
        {"atr 3B 00\nanswer 00 B0 * => 90 00 delay-ms soon\n", "line 2: delay-ms needs"},
        {"atr 3B 00\nanswer 00 B0 * => 90 00 delay-ms 5 delay-ms 5\n", "line 2: "},
    };
    for (const Bad& b : bad) {
        std::string error;
        EXPECT_FALSE(bridge::ParseCardFile(b.text, &error)) << b.text;
        // A substring match, so an entry may give only the start of the message. The repeated
        // delay-ms entry fixes just the line number and leaves the wording free.
        EXPECT_NE(error.find(b.error), std::string::npos) << error;
    }
}

}  // namespace

#include "codes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct CodeCase {
    const char* name;
    uint32_t pcsc;
    uint32_t windows;
};
// Both numberings of the same requests, and each direction's limits.
constexpr CodeCase kCodes[] = {
    {.name = "power", .pcsc = 0x42000001, .windows = 0x00310004},
    {.name = "feature_request", .pcsc = 0x42000D48, .windows = 0x00313520},
    {.name = "verify_pin_direct", .pcsc = 0x42000DB1, .windows = 0x003136C4},
    {.name = "highest_function", .pcsc = 0x42000FFF, .windows = 0x00313FFC},
};

// gtest and ctest list a case by its name, not by its bytes.
void PrintTo(const CodeCase& c, std::ostream* os) {
    *os << c.name;
}

class CodeTranslation : public ::testing::TestWithParam<CodeCase> {};

TEST_P(CodeTranslation, MapsBothWays) {
    EXPECT_EQ(bridge::ToWindowsCode(GetParam().pcsc), GetParam().windows);
    EXPECT_EQ(bridge::ToPcscCode(GetParam().windows), GetParam().pcsc);
}
INSTANTIATE_TEST_SUITE_P(Codes, CodeTranslation, ::testing::ValuesIn(kCodes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CodeTranslation, RefusesCodesWithoutACounterpart) {
    EXPECT_FALSE(bridge::ToWindowsCode(0x41FFFFFF));  // below SCARD_CTL_CODE(0)
    EXPECT_FALSE(bridge::ToWindowsCode(0x42001000));  // function beyond 12 bits
    EXPECT_FALSE(bridge::ToPcscCode(0x00220004));     // another device type
    EXPECT_FALSE(bridge::ToPcscCode(0x00310005));     // METHOD_IN_DIRECT
    EXPECT_FALSE(bridge::ToPcscCode(0x0031C004));     // FILE_READ_ACCESS | FILE_WRITE_ACCESS
}

TEST(FeatureList, EveryEntrysCodeIsRewritten) {
    std::vector<uint8_t> list = {0x06, 0x04, 0x00, 0x31, 0x36, 0xC4,
                                 0x0A, 0x04, 0x00, 0x31, 0x36, 0xD0};
    ASSERT_TRUE(bridge::TranslateFeatureList(list));
    EXPECT_EQ(list, (std::vector<uint8_t>{0x06, 0x04, 0x42, 0x00, 0x0D, 0xB1, 0x0A, 0x04, 0x42,
                                          0x00, 0x0D, 0xB4}));
    std::vector<uint8_t> empty;
    EXPECT_TRUE(bridge::TranslateFeatureList(empty));
}

TEST(FeatureList, MalformedListIsLeftAsItStands) {
    const std::vector<std::vector<uint8_t>> bad = {
        {0x06, 0x04, 0x00, 0x31, 0x36},  // truncated entry
        {0x06, 0x04, 0x00, 0x31, 0x36, 0xC4, 0x0A, 0x02, 0x00, 0x31, 0x36, 0xD0},  // length 2
        {0x06, 0x04, 0x00, 0x31, 0x36, 0xC4, 0x0A, 0x04, 0x00, 0x22, 0x00, 0x04},  // no pcsc form
    };
    for (const auto& original : bad) {
        std::vector<uint8_t> list = original;
        EXPECT_FALSE(bridge::TranslateFeatureList(list));
        EXPECT_EQ(list, original);
    }
}

}  // namespace

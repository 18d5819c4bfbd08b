// The opt-in to non-executable pool: NonPagedPoolNx where the system has it (Windows 8 on),
// plain NonPagedPool where it would be refused.
#include <gtest/gtest.h>

#include "common/emu_fixture.hpp"
#include "link/link.h"

namespace linktest {
namespace {

struct PoolCase {
    const char* name;
    ULONG ntddiVersion;
    POOL_TYPE expected;
};

const PoolCase kPoolCases[] = {
    {.name = "Windows7", .ntddiVersion = NTDDI_WIN7, .expected = NonPagedPool},
    {.name = "Windows8", .ntddiVersion = NTDDI_WIN8, .expected = NonPagedPoolNx},
    {.name = "Windows10", .ntddiVersion = NTDDI_WIN10, .expected = NonPagedPoolNx},
};

void PrintTo(const PoolCase& c, std::ostream* os) {
    *os << c.name;
}

class PoolOptIn : public emu::testing::EmuTest, public ::testing::WithParamInterface<PoolCase> {
 protected:
    PoolOptIn() : EmuTest({.ntddiVersion = GetParam().ntddiVersion}) {}
};

TEST_P(PoolOptIn, ChoosesNonExecutablePoolOnlyWhereTheSystemHasIt) {
    BrisvelNonPagedPoolType = NonPagedPoolNx;  // whatever an earlier boot left
    BrisvelInitializeDriverRuntime();
    EXPECT_EQ(BRISVEL_NONPAGED_POOL, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Systems, PoolOptIn, ::testing::ValuesIn(kPoolCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace linktest

// brisvel over a deliberately faulty driver, for the test of exit code 3: the real DriverEntry,
// then a pool block freed under a tag that is not the one it was allocated with, which the
// emulation's verifier reports as a kernel rule broken by the driver.
#include "cli.hpp"
#include "driver/driver.h"

namespace {

constexpr ULONG kDriverTag = 0x51524D;
constexpr ULONG kOtherTag = 0x6C756146;

NTSTATUS FaultyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    const NTSTATUS status = DriverEntry(driver, registryPath);
    if (void* block = ExAllocatePoolWithTag(NonPagedPool, 16, kDriverTag)) {
        ExFreePoolWithTag(block, kOtherTag);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    return brisvel::Main(argc, argv, FaultyEntry);
}

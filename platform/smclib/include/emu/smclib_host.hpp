// Host-side view of the smart-card library emulation, for tests and the simulated machine.
// The driver never includes this header.
#pragma once

#include <cstdint>
#include <vector>

#include "emu/ntkernel.h"
#include "smclib.h"

namespace emu::smclib {

// Pool tag of everything the library allocates ("SCLB" in memory).
constexpr ULONG kPoolTag = 0x424C4353;

// How long SmartcardReleaseRemoveLockAndWait waits for the other holders (virtual time)
// before it reports RemoveLockHeldAtWait and returns.
constexpr int64_t kReleaseAndWaitLimitMs = 60000;

// Tags of the remove-lock acquisitions not yet released, oldest first. Empty before
// SmartcardInitialize and after SmartcardExit.
std::vector<ULONG> RemoveLockHolds(PSMARTCARD_EXTENSION SmartcardExtension);

}  // namespace emu::smclib

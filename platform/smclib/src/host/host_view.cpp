// The host-only view of the library's records, for tests and the simulated machine.
#include "../library.hpp"

using namespace smc;

namespace emu::smclib {

std::vector<ULONG> RemoveLockHolds(PSMARTCARD_EXTENSION SmartcardExtension) {
    std::vector<ULONG> tags;
    if (SmartcardExtension == nullptr || SmartcardExtension->OsData == nullptr) return tags;
    LibraryDevice& device = *Device(SmartcardExtension->OsData);
    GuardLock guard(device.removeLockGuard);
    for (ULONG i = 0; i < device.trackedHolds; ++i) tags.push_back(device.holds[i].tag);
    for (ULONG i = 0; i < device.untrackedHolds; ++i) tags.push_back(0);
    return tags;
}

}  // namespace emu::smclib

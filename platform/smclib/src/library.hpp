// Internal records of the smart-card library emulation, shared by its translation units.
#pragma once

#include <library_os.hpp>
#include <type_traits>

#include "smclib.h"

namespace smc {

// One acquisition of the remove lock that has not been released yet.
struct RemoveLockHold {
    ULONG tag;
    ThreadId thread;
};

// Acquisitions beyond this many are counted but not checked by tag; no driver holds anywhere
// near as many at once.
constexpr ULONG kTrackedHolds = 64;

// What SmartcardInitialize allocates for OsData: the public record first, so that OsData and
// the whole record are the same address, then what only the library sees.
struct LibraryDevice {
    OS_DEP_DATA os;
    // Guards the remove-lock counters of `os` and the hold table. Held only for a few
    // instructions, never across a wait, so it may be taken at any IRQL.
    Guard removeLockGuard;
    RemoveLockHold holds[kTrackedHolds];
    ULONG trackedHolds;
    ULONG untrackedHolds;
    // SCARD_ATTR_SUPRESS_T1_IFS_REQUEST as last set.
    BOOLEAN suppressT1IfsRequest;
};
static_assert(std::is_standard_layout_v<LibraryDevice>,
              "OsData must be pointer-interconvertible with the library's record");

inline LibraryDevice* Device(POS_DEP_DATA os) {
    return reinterpret_cast<LibraryDevice*>(os);
}

// Reads and writes the card state under OsData->SpinLock (or directly when the library was
// never initialised for this extension, as when a caller parses an ATR on its own).
ULONG ReadCardState(PSMARTCARD_EXTENSION SmartcardExtension);
void WriteCardState(PSMARTCARD_EXTENSION SmartcardExtension, ULONG State);

// "0x1234abcd 'Ioct'" for breach reports.
Text DescribeTag(ULONG tag);
Text DescribeExtension(PSMARTCARD_EXTENSION SmartcardExtension);

}  // namespace smc

// The remove lock: acquisitions with a tag, their releases, and release-and-wait.
//
// Every acquisition is recorded with its tag and the thread that took it, so that a release
// can be matched to an acquisition. The verifier fails a release that matches no acquisition,
// a release whose tag matches none of the acquisitions still held, and a release-and-wait whose
// other holders have not let go within the library's limit (kReleaseAndWaitLimitMs).
#include "library.hpp"

namespace smc {
namespace {

constexpr ULONG kUntaggedRemoveLock = 0;

Text Subject(PSMARTCARD_EXTENSION SmartcardExtension) {
    return "remove lock of " + DescribeExtension(SmartcardExtension);
}

// Removes the hold at `index` from the table and from the count; the caller holds the guard.
// Returns true when the last hold went while release-and-wait is waiting.
bool DropHoldLocked(LibraryDevice& device, ULONG index) {
    for (ULONG i = index; i + 1 < device.trackedHolds; ++i) device.holds[i] = device.holds[i + 1];
    --device.trackedHolds;
    --device.os.RemoveLock.RefCount;
    return device.os.RemoveLock.Removed && device.os.RemoveLock.RefCount == 0;
}

// The most recent hold with the tag, or kTrackedHolds.
ULONG FindHoldLocked(const LibraryDevice& device, ULONG tag) {
    for (ULONG i = device.trackedHolds; i > 0; --i) {
        if (device.holds[i - 1].tag == tag) return i - 1;
    }
    return kTrackedHolds;
}

Text HeldTagsLocked(const LibraryDevice& device) {
    Text tags;
    for (ULONG i = 0; i < device.trackedHolds; ++i) {
        if (!tags.empty()) tags += ", ";
        tags += DescribeTag(device.holds[i].tag);
    }
    if (device.untrackedHolds != 0) {
        if (!tags.empty()) tags += ", ";
        tags += Decimal(device.untrackedHolds) + " untracked";
    }
    return tags;
}

NTSTATUS Acquire(PSMARTCARD_EXTENSION SmartcardExtension, ULONG tag) {
    if (SmartcardExtension == nullptr || SmartcardExtension->OsData == nullptr) {
        return STATUS_DELETE_PENDING;
    }
    LibraryDevice& device = *Device(SmartcardExtension->OsData);
    GuardLock guard(device.removeLockGuard);
    if (device.os.RemoveLock.Removed) return STATUS_DELETE_PENDING;
    if (device.trackedHolds < kTrackedHolds) {
        device.holds[device.trackedHolds++] = RemoveLockHold{tag, CurrentThread()};
    } else {
        ++device.untrackedHolds;
    }
    ++device.os.RemoveLock.RefCount;
    return STATUS_SUCCESS;
}

void Release(PSMARTCARD_EXTENSION SmartcardExtension, ULONG tag) {
    if (SmartcardExtension == nullptr || SmartcardExtension->OsData == nullptr) {
        emu::verifier::Report(emu::Rule::RemoveLockReleasedNotAcquired, Subject(SmartcardExtension),
                              "release with tag " + DescribeTag(tag) +
                                  " after SmartcardExit or before SmartcardInitialize");
        return;
    }
    LibraryDevice& device = *Device(SmartcardExtension->OsData);
    bool lastHoldGone = false;
    {
        GuardLock guard(device.removeLockGuard);
        ULONG index = FindHoldLocked(device, tag);
        if (index != kTrackedHolds) {
            lastHoldGone = DropHoldLocked(device, index);
        } else if (device.untrackedHolds != 0) {
            --device.untrackedHolds;
            --device.os.RemoveLock.RefCount;
            lastHoldGone = device.os.RemoveLock.Removed && device.os.RemoveLock.RefCount == 0;
        } else if (device.trackedHolds == 0) {
            emu::verifier::Report(
                emu::Rule::RemoveLockReleasedNotAcquired, Subject(SmartcardExtension),
                "release with tag " + DescribeTag(tag) + " while nothing is held");
            return;
        } else {
            emu::verifier::Report(emu::Rule::RemoveLockTagMismatch, Subject(SmartcardExtension),
                                  "release with tag " + DescribeTag(tag) +
                                      ", which no hold carries; held: " + HeldTagsLocked(device));
            return;
        }
    }
    // The waiter in release-and-wait frees nothing before this returns: SmartcardExit comes
    // only after the wait, and the wait ends only through this event.
    if (lastHoldGone) KeSetEvent(&device.os.RemoveLock.RemoveEvent, IO_NO_INCREMENT, FALSE);
}

}  // namespace
}  // namespace smc

using namespace smc;

extern "C" NTSTATUS SmartcardAcquireRemoveLockWithTag(PSMARTCARD_EXTENSION SmartcardExtension,
                                                      ULONG Tag) {
    return Acquire(SmartcardExtension, Tag);
}

extern "C" VOID SmartcardReleaseRemoveLockWithTag(PSMARTCARD_EXTENSION SmartcardExtension,
                                                  ULONG Tag) {
    Release(SmartcardExtension, Tag);
}

extern "C" NTSTATUS SmartcardAcquireRemoveLock(PSMARTCARD_EXTENSION SmartcardExtension) {
    return Acquire(SmartcardExtension, kUntaggedRemoveLock);
}

extern "C" VOID SmartcardReleaseRemoveLock(PSMARTCARD_EXTENSION SmartcardExtension) {
    Release(SmartcardExtension, kUntaggedRemoveLock);
}

extern "C" VOID SmartcardReleaseRemoveLockAndWait(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (SmartcardExtension == nullptr || SmartcardExtension->OsData == nullptr) {
        emu::verifier::Report(emu::Rule::RemoveLockReleasedNotAcquired, Subject(SmartcardExtension),
                              "release-and-wait after SmartcardExit or before SmartcardInitialize");
        return;
    }
    LibraryDevice& device = *Device(SmartcardExtension->OsData);
    bool mustWait = false;
    {
        GuardLock guard(device.removeLockGuard);
        device.os.RemoveLock.Removed = TRUE;
        // The caller's hold is the latest one its own thread took; a caller that hands the
        // removal to another thread gives up the latest hold of any thread.
        ULONG index = kTrackedHolds;
        for (ULONG i = device.trackedHolds; i > 0 && index == kTrackedHolds; --i) {
            if (device.holds[i - 1].thread == CurrentThread()) index = i - 1;
        }
        if (index == kTrackedHolds && device.trackedHolds != 0) index = device.trackedHolds - 1;
        if (index != kTrackedHolds) {
            (void)DropHoldLocked(device, index);
        } else if (device.untrackedHolds != 0) {
            --device.untrackedHolds;
            --device.os.RemoveLock.RefCount;
        } else {
            emu::verifier::Report(emu::Rule::RemoveLockReleasedNotAcquired,
                                  Subject(SmartcardExtension),
                                  "release-and-wait by a caller that holds no acquisition");
        }
        mustWait = device.os.RemoveLock.RefCount > 0;
    }
    if (!mustWait) return;

    LARGE_INTEGER limit;
    limit.QuadPart = -emu::smclib::kReleaseAndWaitLimitMs * emu::kTicksPerMs;
    NTSTATUS status = KeWaitForSingleObject(&device.os.RemoveLock.RemoveEvent, Executive,
                                            KernelMode, FALSE, &limit);
    if (status == STATUS_TIMEOUT) {
        GuardLock guard(device.removeLockGuard);
        emu::verifier::Report(emu::Rule::RemoveLockHeldAtWait, Subject(SmartcardExtension),
                              "holders did not let go within " +
                                  Decimal(emu::smclib::kReleaseAndWaitLimitMs) +
                                  " ms: " + HeldTagsLocked(device));
    }
}

// Memory descriptor lists. Every MDL is known by a side table, so a free or a lock of
// something that is not an MDL is reported without reading it. The host has one address
// space: locking records the state Windows would keep, and the system address of a buffer is
// the buffer itself.
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "internal.hpp"

namespace emu::detail {
namespace {

// MDLs describe at most 4 GB less a page, as on Windows.
constexpr uint64_t kLargestMdl = (uint64_t{1} << 32) - PAGE_SIZE;

// The set holds bare addresses that are compared and not followed, which is why a wild or freed
// pointer can be looked up in it. The mutex guards the set.
struct MdlState {
    std::mutex mu;
    std::unordered_set<PMDL> mdls;  // allocated by IoAllocateMdl and not yet freed
};
// Built on first use and not deleted, so the record can still be reached while static objects are
// being destroyed at exit.
MdlState& M() {
    static auto* m = new MdlState;
    return *m;
}

// Takes the mutex itself, so it must not be called with the mutex held: std::mutex is not
// recursive. A null pointer gives false. Callers ask this before they read any field of the MDL.
bool KnownMdl(PMDL mdl) {
    std::lock_guard<std::mutex> lock(M().mu);
    return mdl != nullptr && M().mdls.count(mdl) != 0;
}

// The limit is inclusive: with a limit of APC_LEVEL (1), IRQL 1 passes and DISPATCH_LEVEL (2) is
// reported. Nothing is returned, so a caller carries on with its work after a report.
void CheckIrql(const char* call, KIRQL limit, const char* limitName, PMDL mdl,
               const char* bugCheck = "bug check 0xA IRQL_NOT_LESS_OR_EQUAL") {
    const KIRQL irql = Self()->irql;
    if (irql > limit)
        ReportOn(Rule::IrqlTooHigh, mdl, "MDL",
                 std::string(call) + " at IRQL " + std::to_string(irql) + ", above " + limitName +
                     " (" + bugCheck + ")");
}

constexpr const char* kMdlCheck = "bug check 0xC4 DRIVER_VERIFIER_DETECTED_VIOLATION, parameter ";

// The parameter is the tail of the bug check text: "0xB2" ends the message with "parameter 0xB2)".
void ReportFlags(PMDL mdl, const std::string& what, const char* parameter) {
    ReportOn(Rule::MdlWrongFlags, mdl, "MDL", what + " (" + kMdlCheck + parameter + ")");
}

}  // namespace

// MDL memory is pool and goes with it at shutdown; only the record is cleared here.
void ResetMdlsAtBoot() {
    std::lock_guard<std::mutex> lock(M().mu);
    // An MDL pointer kept from before the boot is unknown from here on, and freeing it is reported
    // as a bad object.
    M().mdls.clear();
}

}  // namespace emu::detail

using namespace emu;
using namespace emu::detail;

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   PIRP Irp) {
    (void)ChargeQuota;
    // There is no MDL yet to attach the report to, hence the null.
    CheckIrql("IoAllocateMdl", DISPATCH_LEVEL, "DISPATCH_LEVEL", nullptr);
    if (Length == 0 || Length > kLargestMdl) return nullptr;
    const auto address = reinterpret_cast<uintptr_t>(VirtualAddress);
    // The mask is widened to uintptr_t before it is inverted. Inverted as a 32-bit value, it would
    // clear the upper half of a 64-bit address.
    const uintptr_t start = address & ~uintptr_t{PAGE_SIZE - 1};
    // Counts the pages touched, not just Length divided by the page size. With 4 KB pages, address
    // 0x1FF0 and Length 0x20 give start 0x1000 and offset 0xFF0; 0xFF0 + 0x20 + 0xFFF is 0x200F,
    // which divides to 2 pages for a 32-byte buffer.
    const uint64_t pages = (address - start + Length + PAGE_SIZE - 1) / PAGE_SIZE;
    // The header is followed by one pointer-sized slot for each page. The slots are zeroed with
    // the header and are not filled in here.
    const SIZE_T bytes = sizeof(MDL) + pages * sizeof(ULONG_PTR);
    auto* mdl = static_cast<PMDL>(AllocateSystemPool(bytes, 0x206C644D));  // "Mdl "
    if (mdl == nullptr) return nullptr;
    std::memset(mdl, 0, bytes);
    mdl->Size = static_cast<CSHORT>(bytes);
    mdl->StartVa = reinterpret_cast<PVOID>(start);
    mdl->ByteOffset = static_cast<ULONG>(address - start);
    mdl->ByteCount = Length;
    {
        // The record is made before the pointer reaches the IRP or the caller, so whoever receives
        // the MDL finds it known.
        std::lock_guard<std::mutex> lock(M().mu);
        M().mdls.insert(mdl);
    }
    if (Irp != nullptr) {
        // A primary buffer replaces the head of the IRP's list without freeing or linking what was
        // there. A secondary buffer for an IRP that has no MDL becomes the head.
        if (!SecondaryBuffer || Irp->MdlAddress == nullptr) {
            Irp->MdlAddress = mdl;
        } else {
            // Appending at the tail keeps the buffers in order of allocation. The new MDL's own
            // Next is null from the memset and so ends the list.
            PMDL last = Irp->MdlAddress;
            while (last->Next != nullptr) last = last->Next;
            last->Next = mdl;
        }
    }
    return mdl;
}

// The MDL is not unlinked from an IRP or from a chain, so a caller freeing a chain must read Next
// before it frees the MDL.
VOID IoFreeMdl(PMDL Mdl) {
    CheckIrql("IoFreeMdl", DISPATCH_LEVEL, "DISPATCH_LEVEL", Mdl);
    {
        // Lookup and erase share one hold of the mutex, so of two threads freeing the same MDL one
        // succeeds and the other is reported. The reports below run with the mutex held and must
        // not lead back to code that takes it.
        std::lock_guard<std::mutex> lock(M().mu);
        auto it = M().mdls.find(Mdl);
        if (it == M().mdls.end()) {
            ReportOn(Rule::BadObject, Mdl, "MDL",
                     "IoFreeMdl of something IoAllocateMdl did not return");
            return;
        }
        // A mapping outlives the descriptor that names it: the system addresses would stay
        // taken, and the pages behind them locked, with nothing left to release them.
        if ((Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) != 0)
            ReportFlags(Mdl,
                        "IoFreeMdl of an MDL whose pages are still mapped to a system address "
                        "(MmUnmapLockedPages or MmUnlockPages comes first)",
                        "0xB8");
        else if ((Mdl->MdlFlags & MDL_PAGES_LOCKED) != 0)
            ReportOn(Rule::Other, Mdl, "MDL",
                     "IoFreeMdl of an MDL whose pages are still locked (MmUnlockPages comes "
                     "first)");
        // A mapped or locked MDL is reported above but still freed. The record goes before the
        // memory does: once the pool has the block back, another thread may be given the same
        // address and register it, and a later erase would drop that new record.
        M().mdls.erase(it);
    }
    FreeSystemPool(Mdl);
}

// Takes the place of locking and mapping: the system address is ready at once. The flag stays set
// until the MDL is freed, and it makes the lock, unlock and map calls report.
VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    if (!KnownMdl(MemoryDescriptorList)) {
        ReportOn(Rule::BadObject, MemoryDescriptorList, "MDL",
                 "MmBuildMdlForNonPagedPool of something IoAllocateMdl did not return");
        return;
    }
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
}

VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                         LOCK_OPERATION Operation) {
    (void)AccessMode;
    CheckIrql("MmProbeAndLockPages", DISPATCH_LEVEL, "DISPATCH_LEVEL", MemoryDescriptorList);
    if (!KnownMdl(MemoryDescriptorList)) {
        ReportOn(Rule::BadObject, MemoryDescriptorList, "MDL",
                 "MmProbeAndLockPages of something IoAllocateMdl did not return");
        return;
    }
    if ((MemoryDescriptorList->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) != 0) {
        // Its pages are resident by construction and have no lock to take.
        ReportFlags(MemoryDescriptorList,
                    "MmProbeAndLockPages of an MDL that MmBuildMdlForNonPagedPool built", "0xB0");
        return;
    }
    // The lock is a single flag and not a count, so a second lock is refused and one MmUnlockPages
    // undoes the first.
    if ((MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED) != 0) {
        ReportOn(Rule::Other, MemoryDescriptorList, "MDL",
                 "MmProbeAndLockPages of an MDL whose pages are locked already");
        return;
    }
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
    // Both write and modify access count as a write.
    if (Operation != IoReadAccess) MemoryDescriptorList->MdlFlags |= MDL_WRITE_OPERATION;
}

VOID MmUnlockPages(PMDL MemoryDescriptorList) {
    CheckIrql("MmUnlockPages", DISPATCH_LEVEL, "DISPATCH_LEVEL", MemoryDescriptorList,
              "bug check 0xC4 DRIVER_VERIFIER_DETECTED_VIOLATION, parameter 0x78");
    // This comes before the lock test because an MDL built for nonpaged pool normally has no
    // locked flag and would get the more general report below. An unknown pointer falls through to
    // that report without being read.
    if (KnownMdl(MemoryDescriptorList) &&
        (MemoryDescriptorList->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) != 0) {
        ReportFlags(MemoryDescriptorList,
                    "MmUnlockPages of an MDL whose pages are from nonpaged pool; they are never "
                    "unlocked",
                    "0x7D");
        return;
    }
    if (!KnownMdl(MemoryDescriptorList) ||
        (MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED) == 0) {
        ReportOn(Rule::BadObject, MemoryDescriptorList, "MDL",
                 "MmUnlockPages of an MDL whose pages are not locked");
        return;
    }
    // Unlocking also ends a system mapping, so a driver may go from mapped to freed with this call
    // alone and no MmUnmapLockedPages.
    MemoryDescriptorList->MdlFlags &=
        static_cast<CSHORT>(~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION | MDL_MAPPED_TO_SYSTEM_VA));
    MemoryDescriptorList->MappedSystemVa = nullptr;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority) {
    (void)CacheType;
    (void)RequestedAddress;
    (void)Priority;
    // A kernel-mode mapping may be made up to DISPATCH_LEVEL, a user-mode one up to APC_LEVEL.
    if (AccessMode == KernelMode)
        CheckIrql("MmMapLockedPagesSpecifyCache in kernel mode", DISPATCH_LEVEL, "DISPATCH_LEVEL",
                  MemoryDescriptorList,
                  "bug check 0xC4 DRIVER_VERIFIER_DETECTED_VIOLATION, parameter 0x76");
    else
        CheckIrql("MmMapLockedPagesSpecifyCache in user mode", APC_LEVEL, "APC_LEVEL",
                  MemoryDescriptorList,
                  "bug check 0xC4 DRIVER_VERIFIER_DETECTED_VIOLATION, parameter 0x77");
    if (!KnownMdl(MemoryDescriptorList)) {
        ReportOn(Rule::BadObject, MemoryDescriptorList, "MDL",
                 "MmMapLockedPagesSpecifyCache of something IoAllocateMdl did not return");
        return nullptr;
    }
    // This is a report about the argument and does not stop the mapping.
    if (BugCheckOnFailure != FALSE)
        ReportOn(Rule::MdlBugCheckOnFailure, MemoryDescriptorList, "MDL",
                 std::string("MmMapLockedPagesSpecifyCache with BugCheckOnFailure set; a mapping "
                             "that fails must return NULL to a driver that checks it (") +
                     kMdlCheck + "0x82)");
    // Tested ahead of the lock, since an MDL built for nonpaged pool has an address without being
    // locked.
    if ((MemoryDescriptorList->MdlFlags &
         (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
        // MmGetSystemAddressForMdlSafe gives the address such an MDL has already.
        ReportFlags(MemoryDescriptorList,
                    (MemoryDescriptorList->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) != 0
                        ? "MmMapLockedPagesSpecifyCache of an MDL built for nonpaged pool, which "
                          "has its system address already"
                        : "MmMapLockedPagesSpecifyCache of an MDL mapped to a system address "
                          "already: a second system mapping",
                    "0xB2");
        // The existing address is returned so that the driver can go on after the report. No
        // second mapping is counted: one unmap ends it.
        return MemoryDescriptorList->MappedSystemVa;
    }
    if ((MemoryDescriptorList->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) == 0) {
        ReportOn(Rule::Other, MemoryDescriptorList, "MDL",
                 "MmMapLockedPagesSpecifyCache of an MDL whose pages are not locked");
        return nullptr;
    }
    // Only kernel-mode mappings exist here.
    if (AccessMode != KernelMode) return nullptr;
    // The address includes the byte offset, so it points at the first byte of the buffer and not
    // at the start of its page.
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return MemoryDescriptorList->MappedSystemVa;
}

// The base must be exactly the address that mapping returned: for a buffer at 0x1FF0, passing the
// page start 0x1000 is reported and changes nothing.
VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    CheckIrql("MmUnmapLockedPages", DISPATCH_LEVEL, "DISPATCH_LEVEL", MemoryDescriptorList,
              "bug check 0xC4 DRIVER_VERIFIER_DETECTED_VIOLATION, parameter 0x79");
    if (!KnownMdl(MemoryDescriptorList) ||
        (MemoryDescriptorList->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) == 0 ||
        BaseAddress != MemoryDescriptorList->MappedSystemVa) {
        ReportOn(Rule::BadObject, MemoryDescriptorList, "MDL",
                 "MmUnmapLockedPages of an address this MDL has not mapped");
        return;
    }
    // The pages stay locked, so the MDL can be mapped again, and MmUnlockPages is still due before
    // IoFreeMdl.
    MemoryDescriptorList->MdlFlags &= static_cast<CSHORT>(~MDL_MAPPED_TO_SYSTEM_VA);
    MemoryDescriptorList->MappedSystemVa = nullptr;
}

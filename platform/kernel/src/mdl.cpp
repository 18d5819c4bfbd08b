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

// The mutex guards the set and nothing inside an MDL. Lookups compare addresses, so a stray
// pointer can be looked up without being dereferenced.
struct MdlState {
    std::mutex mu;
    std::unordered_set<PMDL> mdls;  // allocated by IoAllocateMdl and not yet freed
};
// Created on first use and never deleted, so a call made while the process is exiting still finds
// a live mutex.
MdlState& M() {
    static auto* m = new MdlState;
    return *m;
}

// The lock is gone by the time the caller sees the answer. Callers then read the MDL's flags
// without it, so nobody may free the same MDL while another of these calls is using it.
bool KnownMdl(PMDL mdl) {
    std::lock_guard<std::mutex> lock(M().mu);
    return mdl != nullptr && M().mdls.count(mdl) != 0;
}

// A level equal to the limit passes. With DISPATCH_LEVEL (2) as the limit, IRQL 2 is silent and
// IRQL 3 is reported. The function returns nothing, so the caller does not branch on the result.
void CheckIrql(const char* call, KIRQL limit, const char* limitName, PMDL mdl) {
    const KIRQL irql = Self()->irql;
    if (irql > limit)
        ReportOn(Rule::IrqlTooHigh, mdl, "MDL",
                 std::string(call) + " at IRQL " + std::to_string(irql) + ", above " + limitName +
                     " (bug check 0xA IRQL_NOT_LESS_OR_EQUAL)");
}

}  // namespace

// MDL memory is pool and goes with it at shutdown; only the record is cleared here.
void ResetMdlsAtBoot() {
    std::lock_guard<std::mutex> lock(M().mu);
    M().mdls.clear();
}

}  // namespace emu::detail

using namespace emu;
using namespace emu::detail;

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                   PIRP Irp) {
    (void)ChargeQuota;
    CheckIrql("IoAllocateMdl", DISPATCH_LEVEL, "DISPATCH_LEVEL", nullptr);
    if (Length == 0 || Length > kLargestMdl) return nullptr;
    const auto address = reinterpret_cast<uintptr_t>(VirtualAddress);
    const uintptr_t start = address & ~uintptr_t{PAGE_SIZE - 1};
    // Counts every page the buffer touches, not just Length rounded up. With 4 KB pages, address
    // 0x1FF0 and Length 0x20 give start 0x1000 and (0xFF0 + 0x20 + 0xFFF) / 0x1000 = 2, because
    // the buffer crosses a page boundary.
    const uint64_t pages = (address - start + Length + PAGE_SIZE - 1) / PAGE_SIZE;
    // One ULONG_PTR slot per page follows the header. The slots are zeroed below and nothing here
    // fills them in.
    const SIZE_T bytes = sizeof(MDL) + pages * sizeof(ULONG_PTR);
    auto* mdl = static_cast<PMDL>(AllocateSystemPool(bytes, 0x206C644D));  // "Mdl "
    if (mdl == nullptr) return nullptr;
    // The zeroed Next is what ends the chain walk below, and zeroed flags mean neither locked nor
    // mapped.
    std::memset(mdl, 0, bytes);
    mdl->Size = static_cast<CSHORT>(bytes);
    mdl->StartVa = reinterpret_cast<PVOID>(start);
    mdl->ByteOffset = static_cast<ULONG>(address - start);
    mdl->ByteCount = Length;
    {
        std::lock_guard<std::mutex> lock(M().mu);
        M().mdls.insert(mdl);
    }
    // A primary MDL replaces whatever MdlAddress held. A secondary one goes to the end of the
    // chain, or becomes the first if the request has none yet.
    if (Irp != nullptr) {
        if (!SecondaryBuffer || Irp->MdlAddress == nullptr) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL last = Irp->MdlAddress;
            while (last->Next != nullptr) last = last->Next;
            last->Next = mdl;
        }
    }
    return mdl;
}

// The request and the MDL chain are not touched: a caller that frees one MDL of a chain must keep
// Next and MdlAddress right itself.
VOID IoFreeMdl(PMDL Mdl) {
    CheckIrql("IoFreeMdl", DISPATCH_LEVEL, "DISPATCH_LEVEL", Mdl);
    {
        // Held across the flag test as well, so the MDL cannot be freed between being found and
        // being read.
        std::lock_guard<std::mutex> lock(M().mu);
        auto it = M().mdls.find(Mdl);
        if (it == M().mdls.end()) {
            ReportOn(Rule::BadObject, Mdl, "MDL",
                     "IoFreeMdl of something IoAllocateMdl did not return");
            return;
        }
        // A locked MDL is reported and then freed all the same.
        if ((Mdl->MdlFlags & MDL_PAGES_LOCKED) != 0)
            ReportOn(Rule::Other, Mdl, "MDL",
                     "IoFreeMdl of an MDL whose pages are still locked (MmUnlockPages comes "
                     "first)");
        // The record goes before the memory. The pool may give the same address to the next
        // IoAllocateMdl, and erasing afterwards could remove that new record.
        M().mdls.erase(it);
    }
    FreeSystemPool(Mdl);
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    if (!KnownMdl(MemoryDescriptorList)) {
        ReportOn(Rule::BadObject, MemoryDescriptorList, "MDL",
                 "MmBuildMdlForNonPagedPool of something IoAllocateMdl did not return");
        return;
    }
    // This flag lets MmMapLockedPagesSpecifyCache accept the MDL without MmProbeAndLockPages.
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
    if ((MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED) != 0) {
        ReportOn(Rule::Other, MemoryDescriptorList, "MDL",
                 "MmProbeAndLockPages of an MDL whose pages are locked already");
        return;
    }
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
    // IoWriteAccess and IoModifyAccess both count as writes.
    if (Operation != IoReadAccess) MemoryDescriptorList->MdlFlags |= MDL_WRITE_OPERATION;
}

VOID MmUnlockPages(PMDL MemoryDescriptorList) {
    CheckIrql("MmUnlockPages", DISPATCH_LEVEL, "DISPATCH_LEVEL", MemoryDescriptorList);
    // The lookup comes first so that the flags of an unknown pointer are never read.
    if (!KnownMdl(MemoryDescriptorList) ||
        (MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED) == 0) {
        ReportOn(Rule::BadObject, MemoryDescriptorList, "MDL",
                 "MmUnlockPages of an MDL whose pages are not locked");
        return;
    }
    // Unlocking ends a mapping too, so a later MmUnmapLockedPages on this MDL is reported. The
    // nonpaged pool flag stays.
    MemoryDescriptorList->MdlFlags &=
        static_cast<CSHORT>(~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION | MDL_MAPPED_TO_SYSTEM_VA));
    MemoryDescriptorList->MappedSystemVa = nullptr;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority) {
    (void)CacheType;
    (void)RequestedAddress;
    (void)BugCheckOnFailure;
    (void)Priority;
    CheckIrql("MmMapLockedPagesSpecifyCache", DISPATCH_LEVEL, "DISPATCH_LEVEL",
              MemoryDescriptorList);
    if (!KnownMdl(MemoryDescriptorList)) {
        ReportOn(Rule::BadObject, MemoryDescriptorList, "MDL",
                 "MmMapLockedPagesSpecifyCache of something IoAllocateMdl did not return");
        return nullptr;
    }
    // Either flag is enough: pages locked by MmProbeAndLockPages, or a buffer declared resident by
    // MmBuildMdlForNonPagedPool.
    if ((MemoryDescriptorList->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) == 0) {
        ReportOn(Rule::Other, MemoryDescriptorList, "MDL",
                 "MmMapLockedPagesSpecifyCache of an MDL whose pages are not locked");
        return nullptr;
    }
    // Only kernel-mode mappings exist here.
    if (AccessMode != KernelMode) return nullptr;
    // StartVa plus ByteOffset, so mapping the same MDL twice returns the same address.
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return MemoryDescriptorList->MappedSystemVa;
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    // BaseAddress must be exactly what the mapping call returned, offset within the page included.
    // A second unmap fails on the cleared flag.
    if (!KnownMdl(MemoryDescriptorList) ||
        (MemoryDescriptorList->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) == 0 ||
        BaseAddress != MemoryDescriptorList->MappedSystemVa) {
        ReportOn(Rule::BadObject, MemoryDescriptorList, "MDL",
                 "MmUnmapLockedPages of an address this MDL has not mapped");
        return;
    }
    MemoryDescriptorList->MdlFlags &= static_cast<CSHORT>(~MDL_MAPPED_TO_SYSTEM_VA);
    MemoryDescriptorList->MappedSystemVa = nullptr;
}

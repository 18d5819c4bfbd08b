// The Plug and Play state, and the count of requests in flight. IdleEvent follows the count's
// transitions in order because every change of the count and its event update happen together under
// IoCountLock.
#include "../guards.h"
#include "link.h"

_Use_decl_annotations_ LONG IoIncrement(PDEVICE_EXTENSION DeviceExtension) {
    SpinLockGuard hold(DeviceExtension->IoCountLock);
    LONG count = InterlockedIncrement(&DeviceExtension->IoCount);
    if (count == 2) KeClearEvent(&DeviceExtension->IdleEvent);
    return count;
}

_Use_decl_annotations_ LONG IoDecrement(PDEVICE_EXTENSION DeviceExtension) {
    SpinLockGuard hold(DeviceExtension->IoCountLock);
    LONG count = InterlockedDecrement(&DeviceExtension->IoCount);
    if (count == 1) KeSetEvent(&DeviceExtension->IdleEvent, IO_NO_INCREMENT, FALSE);
    return count;
}

_Use_decl_annotations_ ULONG GetPnpState(PDEVICE_EXTENSION DeviceExtension) {
    return static_cast<ULONG>(
        BrisvelReadLongAcquire(reinterpret_cast<LONG*>(&DeviceExtension->PnpState)));
}

_Use_decl_annotations_ VOID SetPnpState(PDEVICE_EXTENSION DeviceExtension, ULONG State) {
    // Only Plug and Play writes, one request at a time: the history needs no lock of its own.
    DeviceExtension->PnpHistory = (DeviceExtension->PnpHistory << 8) | (State & 0xFF);
    BrisvelWriteLongRelease(reinterpret_cast<LONG*>(&DeviceExtension->PnpState),
                            static_cast<LONG>(State));
}

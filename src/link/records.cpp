// The count of requests in flight. IdleEvent follows the count's transitions in order because
// every change of the count and its event update happen together under IoCountLock.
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

// Pieces shared by the files of the driver frame and by nothing else.
#pragma once

#include "driver.h"

// Makes the lock of UnitBitmap and DeviceCount ready; called once, by DriverEntry.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID InitializeUnitLock();

// Gives a unit number back to UnitBitmap; a number without a bit changes nothing.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID ReleaseUnitNumber(_In_ ULONG UnitNumber);

// Ends a request with Status and Information 0, without a priority boost; returns Status.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    CompleteRequest(_Inout_ PIRP Irp, _In_ NTSTATUS Status);

// Hands the request on unchanged: the lower driver sees the same stack location. Returns the
// lower driver's status.
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    PassDown(_In_ PDEVICE_EXTENSION DeviceExtension, _Inout_ PIRP Irp);

// The driver frame: the driver's entry point, device creation, Plug and Play, and the other
// dispatch routines, with the driver-wide state that device creation and removal share.
// Everything the other subsystems may call of it is declared here.
#pragma once

#include "../link/link.h"

// Bit n set: unit number n (0 to 7) is taken by a device. Cleared by DriverEntry; changed only
// under the driver's unit lock, by device creation and removal, so that the two may overlap.
extern KSPIN_LOCK UnitLock;
_Guarded_by_(UnitLock) extern UCHAR UnitBitmap;

// Devices created successfully since the driver was loaded. 0 at load and never decreases.
_Guarded_by_(UnitLock) extern ULONG DeviceCount;

// The card data rates the reader offers, in bits per second: a 2000 kHz card clock with F = 372
// and D = 1, 2 and 4, each rounded down (hence 21505, not 2 x 10752). The smart-card library
// reads the table through ReaderCapabilities.DataRatesSupported, which takes a non-const list.
constexpr UCHAR DATA_RATE_COUNT = 3;
extern ULONG DataRateTable[DATA_RATE_COUNT];

// The number of unit numbers that have a bit in UnitBitmap.
constexpr ULONG UNIT_BITS = 8;

// Runs once when the driver is loaded, at PASSIVE_LEVEL. Always STATUS_SUCCESS. It has C linkage
// because the kernel finds it as the image's entry point.
extern "C" DRIVER_INITIALIZE DriverEntry;

// Creates the device of one reader above its physical device object. A failure leaves nothing
// behind: no device object, unit bit, record or library state.
DRIVER_ADD_DEVICE AddDevice;

// Nothing to do: a device gives back everything it holds when it is removed.
DRIVER_UNLOAD Unload;

// ---------------------------------------------------------------------------------------------
// Plug and Play
// ---------------------------------------------------------------------------------------------
_Dispatch_type_(IRP_MJ_PNP) DRIVER_DISPATCH DispatchPnp;

// Called only by DispatchPnp, at PASSIVE_LEVEL, with the remove lock held and the request
// counted. StartDevice, StopDevice and QueryCapabilities leave the request with the caller
// (StopDevice passes it down); RemoveDevice passes it down and gives back the count and the
// lock, and the device object is gone when it returns.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    StartDevice(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    StopDevice(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    RemoveDevice(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    QueryCapabilities(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);

// The completion routine of a request forwarded and waited for: sets the event given as its
// context and keeps the request for the waiting caller.
IO_COMPLETION_ROUTINE SignalOnCompletion;

// ---------------------------------------------------------------------------------------------
// The other dispatch routines
// ---------------------------------------------------------------------------------------------
_Dispatch_type_(IRP_MJ_CREATE) _Dispatch_type_(IRP_MJ_CLOSE) DRIVER_DISPATCH DispatchCreateClose;
_Dispatch_type_(IRP_MJ_CLEANUP) DRIVER_DISPATCH DispatchCleanup;
_Dispatch_type_(IRP_MJ_SYSTEM_CONTROL) DRIVER_DISPATCH DispatchSystemControl;
_Dispatch_type_(IRP_MJ_SHUTDOWN) DRIVER_DISPATCH DispatchShutdown;

// ---------------------------------------------------------------------------------------------
// Power
// ---------------------------------------------------------------------------------------------
// Every power request takes the library's remove lock under REMOVE_LOCK_TAG_POWER once and
// gives it back exactly once. A system set-power request is held until the device power
// request the driver asks for in its place has run its course; a device set-power request
// saves the card state and stops the standing read on the way down, and asks the reader for
// the card status on the way up, from a work item at PASSIVE_LEVEL.
_Dispatch_type_(IRP_MJ_POWER) DRIVER_DISPATCH DispatchPower;

// Handles a device set-power request that DispatchPower took the lock and counted for.
// Always STATUS_PENDING; the request is marked pending and passed down.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    SetDevicePower(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);

// Asks for the device set-power request that belongs to a held system set-power request, or,
// when that cannot be done, completes the system request with the reason.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    RequestDevicePower(_In_ PDEVICE_OBJECT DeviceObject, _Inout_ PIRP Irp);

IO_COMPLETION_ROUTINE SystemPowerDone;
IO_COMPLETION_ROUTINE DevicePowerDownDone;
IO_COMPLETION_ROUTINE DevicePowerUpDone;
REQUEST_POWER_COMPLETE DevicePowerRequestDone;
IO_WORKITEM_ROUTINE DevicePowerUpWork;

// The driver frame: the driver's entry point and the driver-wide state that device creation and
// removal share. Everything the other subsystems may call of it is declared here.
#pragma once

#include "../seam.h"

// Bit n set: unit number n (0 to 7) is taken by a device. Cleared by DriverEntry; read and
// written without a lock, only by device creation and removal, which the Plug and Play manager
// never runs at the same time for this driver.
extern UCHAR UnitBitmap;

// Devices created successfully since the driver was loaded. 0 at load and never decreases.
extern ULONG DeviceCount;

// The card data rates the reader offers, in bits per second: a 2000 kHz card clock with F = 372
// and D = 1, 2 and 4, each rounded down (hence 21505, not 2 x 10752). The smart-card library
// reads the table through ReaderCapabilities.DataRatesSupported, which takes a non-const list.
constexpr UCHAR DATA_RATE_COUNT = 3;
extern ULONG DataRateTable[DATA_RATE_COUNT];

// Runs once when the driver is loaded, at PASSIVE_LEVEL. Always STATUS_SUCCESS. It has C linkage
// because the kernel finds it as the image's entry point.
extern "C" DRIVER_INITIALIZE DriverEntry;

// The one header through which the driver sees its platform: the Windows kernel, the USB driver
// interface and the smart-card driver library. On the host it brings in the project's
// emulation of those interfaces; in the Windows kernel build, the mingw-w64 DDK headers. Nothing
// else in the driver knows which side it is built for.
#pragma once

#if defined(_WIN32)
// Windows kernel image (mingw-w64 DDK headers).
//
// mingw-w64 header faults worked around before the headers are read:
// - <ddk/wdm.h> defines InterlockedBitTestAndSet and InterlockedBitTestAndReset as static
//   inline routines after <intrin.h> has already defined them with external linkage, which
//   C++ rejects as a redefinition. Marking the intrinsic versions as present keeps only the
//   wdm.h ones.
// - <intrin.h> defines __faststorefence with an SSE builtin, which does not exist when the
//   kernel is built without floating-point and vector registers. The driver never uses it, so
//   the definition is skipped.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#define __INTRINSIC_DEFINED___faststorefence
#include <ddk/wdm.h>
#include <usb.h>
#include <usbdi.h>
#include <usbioctl.h>
#include <ddk/usbdlib.h>
#else
// Host emulation.
#include "emu/ntkernel.h"
#include "emu/usb.h"
#endif

#include "smclib.h"

// Status-returning routines of the driver: the result must be looked at.
#if defined(_WIN32) && defined(_Must_inspect_result_)
#define BRISVEL_NODISCARD _Must_inspect_result_ [[nodiscard]]
#else
#define BRISVEL_NODISCARD [[nodiscard]]
#endif

// The driver's one pool tag, "QRM".
#define BRISVEL_POOL_TAG 0x51524DUL

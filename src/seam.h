// The one header through which the driver sees its platform: the Windows kernel, the USB driver
// interface and the smart-card driver library. On the host it brings in the project's
// emulation of those interfaces; in the Windows kernel build, the mingw-w64 DDK headers. Nothing
// else in the driver knows which side it is built for.
#pragma once

#if defined(_WIN32)
// Windows kernel image (mingw-w64 DDK headers).
//
// mingw-w64 header faults worked around here:
// - <ddk/wdm.h> defines InterlockedBitTestAndSet and InterlockedBitTestAndReset as static
//   inline routines after <intrin.h> has already defined them with external linkage, which
//   C++ rejects as a redefinition. Marking the intrinsic versions as present keeps only the
//   wdm.h ones.
// - <intrin.h> defines __faststorefence with an SSE builtin, which does not exist when the
//   kernel is built without floating-point and vector registers. The driver never uses it, so
//   the definition is skipped.
// - <ddk/usbdlib.h> declares the USBD routines without C linkage, so C++ callers would import
//   mangled names that usbd.sys does not export. It is read inside extern "C".
// - <ddk/wdm.h> renames RtlIsNtDdiVersionAvailable to a static-library version that mingw-w64
//   does not ship, so every call fails to link. The rename is undone below and the routine
//   declared as the kernel exports it.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#define __INTRINSIC_DEFINED___faststorefence
#include <ddk/wdm.h>
#include <usb.h>
#include <usbdi.h>
#include <usbioctl.h>
extern "C" {
#include <ddk/usbdlib.h>
}

#undef RtlIsNtDdiVersionAvailable
extern "C" NTKERNELAPI BOOLEAN NTAPI RtlIsNtDdiVersionAvailable(ULONG Version);

// GUIDs that the headers below declare with DEFINE_GUID are defined, as one shared (selectany)
// object, in every translation unit that uses them, as on the host.
#include <initguid.h>

// The USB request layouts that the driver fills and sizes itself, as the 64-bit USB driver
// stack reads them. The host emulation asserts the same sizes.
static_assert(sizeof(struct _URB_HEADER) == 24, "URB header layout");
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "pipe information layout");
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48, "interface information layout");
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 136, "descriptor request");
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 88, "select-configuration request");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40, "pipe request");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 128, "transfer request");
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "device descriptor is 18 bytes");
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "configuration descriptor is 9 bytes");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "interface descriptor is 9 bytes");
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "endpoint descriptor is 7 bytes");
static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x220003, "submit-URB control code");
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

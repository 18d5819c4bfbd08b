// brisvelbus.sys: a root-enumerated virtual USB bus for the Wine stage. Its one child device
// carries the reader's hardware ID and answers the function driver's URBs: the device and
// configuration descriptors of the reader (one interface, interrupt IN 0x81 and OUT 0x02 of 8
// bytes), configuration selection and the unconfigured state, interrupt transfers (an IN
// transfer pends until the reader host sends a packet, and can be cancelled), pipe abort and
// reset. The packets themselves come from and go to the reader host, the stage's client, which
// runs the reader's firmware model: through a shared section and two named events
// (vbus_ioctl.h), which the bus serves on a thread of its own.
//
// One spin lock guards the bus's queues; a request is completed only after it has been taken
// off its queue under that lock, so a cancel and a completion never both complete it.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#define __INTRINSIC_DEFINED___faststorefence
#include <ddk/wdm.h>
#include <usb.h>
#include <usbdi.h>
#include <usbioctl.h>

#include "vbus_ioctl.h"

// Kernel routines that mingw-w64's <ddk/wdm.h> does not declare, as Microsoft documents them.
extern "C" {
// The channel's events and the bus thread are held as handles, so the bus signals and waits
// through the Zw calls instead of KeSetEvent and KeWaitForSingleObject, which take object
// pointers.
NTSYSAPI NTSTATUS NTAPI ZwCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess,
                                      POBJECT_ATTRIBUTES ObjectAttributes, EVENT_TYPE EventType,
                                      BOOLEAN InitialState);
NTSYSAPI NTSTATUS NTAPI ZwSetEvent(HANDLE EventHandle, PLONG PreviousState);
NTSYSAPI NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable,
                                              PLARGE_INTEGER Timeout);
}

namespace {

constexpr ULONG kPoolTag = 0x73756256;  // "Vbus"
// The top bit of a USB endpoint address gives the direction: 0x81 is endpoint 1 towards the host,
// 0x02 is endpoint 2 away from it. Both values go into the configuration descriptor and into the
// pipes that SelectConfiguration reports, so the two stay in step.
constexpr UCHAR kInEndpoint = 0x81;
constexpr UCHAR kOutEndpoint = 0x02;

// The reader's descriptors: a low-speed USB 1.1 device with one configuration and no strings.
constexpr UCHAR kDeviceDescriptor[18] = {18,   1,    0x10, 0x01, 0,    0, 0, 8, 0x5A,
                                         0x2F, 0x10, 0x01, 0x00, 0x01, 0, 0, 0, 1};
constexpr UCHAR kConfigurationDescriptor[32] = {
    9,  2,    32,
    0,  1,    1,
    0,  0x80, 50,  // configuration
    9,  4,    0,
    0,  2,    0xFF,
    0,  0,    0,  // interface 0, vendor class, two endpoints
    7,  5,    kInEndpoint,
    3,  8,    0,
    10,  // interrupt IN, 8 bytes, 10 ms
    7,  5,    kOutEndpoint,
    3,  8,    0,
    10,  // interrupt OUT, 8 bytes, 10 ms
};
// The handles are opaque tokens that the bus gives out and never dereferences. Transfer and
// ChildInternalControl compare a request's pipe handle with them, so the two pipe values must
// differ. They are const and not constexpr because a reinterpret_cast is not allowed in a constant
// expression.
const USBD_PIPE_HANDLE kInPipe = reinterpret_cast<USBD_PIPE_HANDLE>(static_cast<ULONG_PTR>(0x181));
const USBD_PIPE_HANDLE kOutPipe = reinterpret_cast<USBD_PIPE_HANDLE>(static_cast<ULONG_PTR>(0x102));
const USBD_CONFIGURATION_HANDLE kConfiguration =
    reinterpret_cast<USBD_CONFIGURATION_HANDLE>(static_cast<ULONG_PTR>(0x1C0));
const USBD_INTERFACE_HANDLE kInterface =
    reinterpret_cast<USBD_INTERFACE_HANDLE>(static_cast<ULONG_PTR>(0x1100));

const WCHAR kDeviceId[] = L"USB\\VID_2F5A&PID_0110";
// A multi-string: the written \0 at the end closes the second ID and the literal's own terminator
// closes the list. CopyId receives sizeof of the array, so both terminators reach the Plug and
// Play manager.
const WCHAR kHardwareIds[] = L"USB\\VID_2F5A&PID_0110&REV_0100\0USB\\VID_2F5A&PID_0110\0";
const WCHAR kCompatibleIds[] = L"USB\\Class_FF&SubClass_00&Prot_00\0USB\\Class_FF\0";
// Unique only under this bus, which is enough because ChildPnp reports UniqueID as FALSE.
const WCHAR kInstanceId[] = L"0001";

// Tells the driver's three sorts of device object apart, since one Dispatch routine serves them
// all.
enum class Kind : ULONG { Control, Bus, Child };

// The common start of the device extensions. Dispatch reads `kind` through this type before it
// knows which extension it has, so BusExtension and ChildExtension must keep it as their first
// member.
struct Extension {
    Kind kind;
};

struct BusExtension {
    Extension header;
    // The device below in the stack, as IoAttachDeviceToDeviceStack returned it; requests are
    // passed to this one and not to `pdo`.
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;  // the bus's own physical device object
};

struct ChildExtension {
    Extension header;
    BOOLEAN reported;  // the Plug and Play manager knows the child (it was in a bus relation)
};

// Everything the bus holds, under `lock`.
struct Bus {
    // Taken through Locked. It is not recursive, so a function that takes it, such as SendEvent,
    // must not be called while it is held.
    KSPIN_LOCK lock;
    PDEVICE_OBJECT control;
    BusExtension* bus;     // the root-enumerated bus device, null until AddDevice
    // Stays set for a while after Unplug: the object lives on until its removal request arrives.
    // Plug refuses a new reader during that time.
    PDEVICE_OBJECT child;  // the reader's device object while it exists
    BOOLEAN plugged;       // the reader is plugged in (it stays a bus relation)
    // Set and cleared by SelectConfiguration, and cleared by Plug and Unplug. Transfer turns
    // requests away while it is FALSE.
    BOOLEAN configured;
    LIST_ENTRY pendingIn;  // IN transfers waiting for a packet
    // urbsServed counts interrupt transfers that moved a packet, in either direction; descriptor
    // and configuration requests do not raise it. abortedIn counts IN transfers that ended without
    // a packet after they were cancelled or aborted.
    ULONG urbsServed, abortedIn;
    // The channel to the reader host, and the bus thread that reads its IN ring.
    HANDLE section;
    // The bus's own mapping of the shared section. Its ring counters are also changed from outside
    // the driver, where `lock` has no effect, so the order of writes to slots and counters
    // matters.
    VBUS_CHANNEL* channel;
    // Wakes ServeIn when IN packets are there; CloseChannel sets it as well, to end the thread's
    // wait early.
    HANDLE inReady;
    HANDLE outReady;
    HANDLE thread;
    // Set once by CloseChannel and read by ServeIn without the lock, hence the interlocked access
    // on both sides.
    volatile LONG stopping;
    BOOLEAN tracePackets;  // set once in DriverEntry, from the service's TracePackets value
};
// Static storage starts zeroed, so CloseChannel can tell from a null handle or pointer what was
// never created.
Bus g;

// Holds the bus's lock for a scope. The spin lock raises the processor to DISPATCH_LEVEL, so code
// inside the scope must not wait, touch paged memory or call routines that need PASSIVE_LEVEL.
struct [[nodiscard]] Locked {
    Locked() { KeAcquireSpinLock(&g.lock, &irql); }
    ~Locked() { KeReleaseSpinLock(&g.lock, irql); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    // The level to return to belongs to this one acquisition, so it is kept in the guard and not
    // next to the shared lock.
    KIRQL irql;
};

// What the bus does with each packet goes to the debugger output, for the stage's log, when
// the service's Parameters key holds TracePackets = 1 (REG_DWORD).
void TraceBytes(const char* what, const void* data, ULONG length) {
    if (!g.tracePackets) return;
    const auto* b = static_cast<const UCHAR*>(data);
    // The format prints eight bytes whatever the length, so the rest is filled with zeros: a
    // packet of 3 bytes prints its 3 bytes and then five times 00. The printed length tells
    // padding from data.
    UCHAR p[VBUS_PACKET_SIZE] = {};
    for (ULONG i = 0; i < length && i < VBUS_PACKET_SIZE; ++i) p[i] = b[i];
    DbgPrint("vbus: %s %lu: %02X %02X %02X %02X %02X %02X %02X %02X\n", what, length, p[0], p[1],
             p[2], p[3], p[4], p[5], p[6], p[7]);
}

// Ends a request and hands back the same status for the dispatch routine to return. The request
// may be freed inside IoCompleteRequest, so callers fill in the URB's status first and touch
// neither the request nor its URB afterwards.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A submitted URB travels in the first argument of the stack location. ChildInternalControl
// rejects a null one before anything is queued, so code that handles waiting transfers uses the
// result unchecked.
PURB UrbOf(PIRP irp) {
    return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
}

// Takes a request that waits on one of the bus's lists off it, unless its cancel routine has
// already run or is about to; the caller holds the lock. Returns the request, or null.
PIRP TakeLocked(LIST_ENTRY* list) {
    while (!IsListEmpty(list)) {
        PLIST_ENTRY entry = RemoveHeadList(list);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        // The exchange decides who owns the request. A non-null result means the cancel routine
        // had not been claimed and now cannot run, so the caller may complete the request.
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) return irp;
        // Its cancel routine owns it; it finds the entry off the list and completes it.
        InitializeListHead(&irp->Tail.Overlay.ListEntry);
    }
    return nullptr;
}

// Cancel routine of the waiting transfers. By the time it runs, the exchange of the cancel routine
// has already settled that nobody else will complete this request.
void CancelQueued(PDEVICE_OBJECT, PIRP irp) {
    // The I/O manager calls a cancel routine with the system-wide cancel spin lock held. It is
    // released first, so that the bus's lock is never taken inside it.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    bool isIn = false;
    {
        Locked guard;
        // Correct in both cases: the entry is still on the list, or TakeLocked took it off and
        // linked it to itself, in which case the removal changes nothing but the entry.
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        isIn = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL;
        if (isIn) ++g.abortedIn;
    }
    if (isIn) UrbOf(irp)->UrbHeader.Status = USBD_STATUS_CANCELED;
    Complete(irp, STATUS_CANCELLED);
}

// Queues a request on a list with the cancel routine set; the caller holds the lock. Returns
// STATUS_PENDING, or STATUS_CANCELLED when the request was cancelled already (the caller
// completes it then).
NTSTATUS PendLocked(LIST_ENTRY* list, PIRP irp) {
    IoMarkIrpPending(irp);
    InsertTailList(list, &irp->Tail.Overlay.ListEntry);
    IoSetCancelRoutine(irp, CancelQueued);
    // The request may have been cancelled before the routine was set, and then nobody would call
    // it. If the exchange returns the routine, this function still owns the request and takes it
    // back off the list. If it returns null, CancelQueued is already on its way and waits for the
    // lock, so the entry stays and the result is STATUS_PENDING.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        RemoveEntryList(&irp->Tail.Overlay.ListEntry);
        return STATUS_CANCELLED;
    }
    return STATUS_PENDING;
}

// Puts an event on the channel's OUT ring; false when the ring is full. The caller holds the
// lock and signals outReady after releasing it.
bool PostEventLocked(const VBUS_EVENT& event) {
    VBUS_CHANNEL* c = g.channel;
    const LONG tail = c->OutTail;
    // The counters run on and are reduced to a slot number only when a slot is used. The
    // difference is therefore the number of unread events: tail 5 and head 3 mean two, and equal
    // counters mean an empty ring.
    if (static_cast<ULONG>(tail - c->OutHead) >= VBUS_CHANNEL_SLOTS) return false;
    c->Out[static_cast<ULONG>(tail) % VBUS_CHANNEL_SLOTS] = event;
    // The slot is filled before the reader host can see the new tail.
    InterlockedExchange(&c->OutTail, tail + 1);
    return true;
}

// Called without the bus's lock, because ZwSetEvent needs PASSIVE_LEVEL and the lock raises the
// level above that.
void SignalOut() {
    (void)ZwSetEvent(g.outReady, nullptr);
}

// Sends an event that carries no data. If the ring is full the event is dropped, and the caller is
// not told.
void SendEvent(ULONG kind) {
    VBUS_EVENT event{};
    event.Kind = kind;
    {
        Locked guard;
        (void)PostEventLocked(event);
    }
    SignalOut();
}

// Takes the oldest firmware packet of the IN ring into a transfer's buffer; false when the ring
// is empty. The caller holds the lock.
bool TakeInLocked(_URB_BULK_OR_INTERRUPT_TRANSFER& r) {
    VBUS_CHANNEL* c = g.channel;
    const LONG head = c->InHead;
    // The reader host fills a slot before it advances the tail.
    if (InterlockedCompareExchange(&c->InTail, 0, 0) == head) return false;
    const VBUS_IN_PACKET& packet = c->In[static_cast<ULONG>(head) % VBUS_CHANNEL_SLOTS];
    ULONG length = packet.Length < VBUS_PACKET_SIZE ? packet.Length : VBUS_PACKET_SIZE;
    // A packet larger than the transfer's buffer is cut: 8 bytes into a buffer of 4 deliver 4, and
    // the other 4 are lost because the head moves past the slot.
    if (length > r.TransferBufferLength) length = r.TransferBufferLength;
    RtlCopyMemory(r.TransferBuffer, packet.Data, length);
    // On input this field is the room in the buffer, on output the number of bytes delivered; the
    // driver learns the packet's size from it.
    r.TransferBufferLength = length;
    // The head moves only after the copy. Earlier, the slot would count as free and could be
    // refilled while it was still being read.
    InterlockedExchange(&c->InHead, head + 1);
    ++g.urbsServed;
    return true;
}

// -- the child's URBs ---------------------------------------------------------------------------
NTSTATUS Descriptor(PURB urb) {
    _URB_CONTROL_DESCRIPTOR_REQUEST& r = urb->UrbControlDescriptorRequest;
    const UCHAR* source = nullptr;
    ULONG size = 0;
    // Only index 0 of the two known types exists. Other requests, string descriptors among them,
    // get a stall, which is how a USB device refuses a control request it does not support.
    if (r.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE && r.Index == 0) {
        source = kDeviceDescriptor;
        size = sizeof(kDeviceDescriptor);
    } else if (r.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && r.Index == 0) {
        source = kConfigurationDescriptor;
        size = sizeof(kConfigurationDescriptor);
    } else {
        urb->UrbHeader.Status = USBD_STATUS_STALL_PID;
        return STATUS_UNSUCCESSFUL;
    }
    // The descriptor is copied through a plain buffer pointer; a caller that describes its buffer
    // with an MDL is refused.
    if (r.TransferBuffer == nullptr || r.TransferBufferMDL != nullptr) {
        urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    // A short buffer is no error. Drivers commonly read the 9-byte configuration header first to
    // learn the full size: a length of 9 copies 9 bytes, and a length of 255 copies the 32 there
    // are.
    const ULONG length = r.TransferBufferLength < size ? r.TransferBufferLength : size;
    RtlCopyMemory(r.TransferBuffer, source, length);
    r.TransferBufferLength = length;
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

NTSTATUS SelectConfiguration(PURB urb) {
    _URB_SELECT_CONFIGURATION& r = urb->UrbSelectConfiguration;
    // A null descriptor is the USB stack's way to ask for the unconfigured state.
    if (r.ConfigurationDescriptor == nullptr) {
        {
            Locked guard;
            g.configured = FALSE;
        }
        // Sent after the guard's scope has ended, since SendEvent takes the same lock and would
        // otherwise spin forever.
        SendEvent(VBUS_EVENT_UNCONFIGURED);
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        return STATUS_SUCCESS;
    }
    USBD_INTERFACE_INFORMATION& info = r.Interface;
    // The URB type ends with one interface structure, so subtracting that structure leaves the
    // size of what comes before it.
    const ULONG headerEnd = sizeof(_URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
    // USBD_INTERFACE_INFORMATION declares a single pipe, but the caller allocates room for as many
    // as the interface has. The size is therefore counted from the start of Pipes plus two
    // entries.
    const ULONG needed =
        FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) + 2 * sizeof(USBD_PIPE_INFORMATION);
    // Both the URB's length and the interface's own length must cover two pipes, or the loop below
    // would write Pipes[1] past the caller's allocation.
    if (urb->UrbHeader.Length < headerEnd + needed || info.Length < needed ||
        info.InterfaceNumber != 0 || info.AlternateSetting != 0) {
        urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    // From here on the caller's structure is filled in as output; class and pipes must agree with
    // kConfigurationDescriptor.
    info.Class = 0xFF;
    info.SubClass = 0;
    info.Protocol = 0;
    info.InterfaceHandle = kInterface;
    info.NumberOfPipes = 2;
    const UCHAR addresses[2] = {kInEndpoint, kOutEndpoint};
    const USBD_PIPE_HANDLE handles[2] = {kInPipe, kOutPipe};
    for (ULONG i = 0; i < 2; ++i) {
        USBD_PIPE_INFORMATION& pipe = info.Pipes[i];
        pipe.MaximumPacketSize = VBUS_PACKET_SIZE;
        pipe.EndpointAddress = addresses[i];
        pipe.Interval = 10;
        pipe.PipeType = UsbdPipeTypeInterrupt;
        pipe.PipeHandle = handles[i];
        // A size chosen by the caller is kept; only a zero is replaced.
        if (pipe.MaximumTransferSize == 0) pipe.MaximumTransferSize = 4096;
    }
    r.ConfigurationHandle = kConfiguration;
    {
        // Turned on after the handles are filled in, because Transfer accepts requests from this
        // moment.
        Locked guard;
        g.configured = TRUE;
    }
    SendEvent(VBUS_EVENT_CONFIGURED);
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

// Serves one interrupt transfer. An OUT transfer ends at once, as soon as its packet is on the OUT
// ring. An IN transfer ends at once if the IN ring holds a packet; otherwise it waits on pendingIn
// until ServeIn, a cancel or AbortIn ends it. Unlike Descriptor and SelectConfiguration, it
// completes the request itself.
NTSTATUS Transfer(PIRP irp, PURB urb) {
    _URB_BULK_OR_INTERRUPT_TRANSFER& r = urb->UrbBulkOrInterruptTransfer;
    const bool in = (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // The direction flag and the pipe must agree, so an IN flag with the OUT pipe is refused, as
    // are MDL buffers and empty transfers.
    if ((in ? kInPipe : kOutPipe) != r.PipeHandle || r.TransferBuffer == nullptr ||
        r.TransferBufferMDL != nullptr || r.TransferBufferLength == 0) {
        DbgPrint("vbus: transfer refused: flags %lx, pipe %p, buffer %p, length %lu\n",
                 r.TransferFlags, r.PipeHandle, r.TransferBuffer, r.TransferBufferLength);
        urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
    if (!in) {
        VBUS_EVENT event{};
        event.Kind = VBUS_EVENT_PACKET;
        // One transfer carries one packet. A buffer of 12 bytes sends the first 8, and the length
        // written back below says 8.
        event.Length =
            r.TransferBufferLength < VBUS_PACKET_SIZE ? r.TransferBufferLength : VBUS_PACKET_SIZE;
        RtlCopyMemory(event.Data, r.TransferBuffer, event.Length);
        bool posted = false;
        {
            Locked guard;
            if (!g.plugged || !g.configured) {
                urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
                return Complete(irp, STATUS_NO_SUCH_DEVICE);
            }
            // Posted under the same hold of the lock as the state check, so an unplug cannot slip
            // in between the two.
            posted = PostEventLocked(event);
            if (posted) ++g.urbsServed;
        }
        // The event was not stored, so the driver is told to try again and the reader host is not
        // signalled.
        if (!posted) {
            urb->UrbHeader.Status = USBD_STATUS_ERROR_BUSY;
            return Complete(irp, STATUS_DEVICE_BUSY);
        }
        SignalOut();
        r.TransferBufferLength = event.Length;
        TraceBytes("OUT", event.Data, event.Length);
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        return Complete(irp, STATUS_SUCCESS);
    }
    NTSTATUS status;
    {
        Locked guard;
        if (!g.plugged || !g.configured) {
            urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
            return Complete(irp, STATUS_NO_SUCH_DEVICE);
        }
        // The ring keeps packets that came while no transfer was waiting, so a new transfer looks
        // there before it queues.
        if (TakeInLocked(r)) {
            TraceBytes("IN from the ring", r.TransferBuffer, r.TransferBufferLength);
            status = STATUS_SUCCESS;
        } else {
            // The look at the ring and the queueing share one hold of the lock. Otherwise ServeIn
            // could run between them, see no waiting transfer and leave a fresh packet lying until
            // its next wake-up.
            status = PendLocked(&g.pendingIn, irp);
            // Once the lock is released the request may be completed by another thread, so neither
            // it nor the URB is touched again on this path.
            if (status == STATUS_PENDING) return status;
            ++g.abortedIn;
        }
    }
    urb->UrbHeader.Status = status == STATUS_SUCCESS ? USBD_STATUS_SUCCESS : USBD_STATUS_CANCELED;
    return Complete(irp, status);
}

// Ends every IN transfer waiting on the pipe with STATUS_CANCELLED.
void AbortIn() {
    // Takes one transfer per turn and completes it outside the lock. The driver's completion
    // routine runs inside Complete and may submit its next transfer, which needs the same lock.
    for (;;) {
        PIRP irp = nullptr;
        {
            Locked guard;
            irp = TakeLocked(&g.pendingIn);
            if (irp != nullptr) ++g.abortedIn;
        }
        if (irp == nullptr) return;
        UrbOf(irp)->UrbHeader.Status = USBD_STATUS_CANCELED;
        Complete(irp, STATUS_CANCELLED);
    }
}

// Accepts only the submit-URB control code. Functions that finish at once return a status that is
// completed here, while Transfer is returned directly because it has completed or queued the
// request already; completing it again would end it twice.
NTSTATUS ChildInternalControl(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        return Complete(irp, STATUS_NOT_SUPPORTED);
    }
    PURB urb = UrbOf(irp);
    if (urb == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            return Complete(irp, Descriptor(urb));
        case URB_FUNCTION_SELECT_CONFIGURATION:
            return Complete(irp, SelectConfiguration(urb));
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
            return Transfer(irp, urb);
        case URB_FUNCTION_ABORT_PIPE:
            // Only the IN pipe can have waiting transfers, as OUT transfers end within Transfer;
            // an abort of the OUT pipe has nothing to do.
            if (urb->UrbPipeRequest.PipeHandle == kInPipe) AbortIn();
            urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
            return Complete(irp, STATUS_SUCCESS);
        // The bus keeps no halt or data toggle state for its pipes, so a reset succeeds without
        // any work.
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        case URB_FUNCTION_SYNC_RESET_PIPE:
        case URB_FUNCTION_SYNC_CLEAR_STALL:
            urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
            return Complete(irp, STATUS_SUCCESS);
        default:
            urb->UrbHeader.Status = USBD_STATUS_INVALID_URB_FUNCTION;
            return Complete(irp, STATUS_NOT_SUPPORTED);
    }
}

// -- Plug and Play ------------------------------------------------------------------------------
NTSTATUS CopyId(PIRP irp, const WCHAR* id, SIZE_T bytes) {
    // The Plug and Play manager frees the string it receives, so it gets a pool copy and never a
    // pointer to the driver's constants.
    auto* copy = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, kPoolTag));
    if (copy == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    RtlCopyMemory(copy, id, bytes);
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(copy));
}

// The child is the physical device at the bottom of its stack. Its requests end here, as there is
// no lower driver to pass them to.
NTSTATUS ChildPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            return Complete(irp, STATUS_SUCCESS);
        case IRP_MN_REMOVE_DEVICE: {
            // Waiting transfers are ended before the device object can be deleted.
            AbortIn();
            bool gone = false;
            {
                Locked guard;
                // Whether the object goes is decided under the lock, together with the clearing of
                // g.child, which is what lets Plug create the next reader.
                gone = !g.plugged;
                if (gone && g.child == device) g.child = nullptr;
            }
            Complete(irp, STATUS_SUCCESS);
            // A child still plugged in stays; one unplugged goes with its removal.
            if (gone) IoDeleteDevice(device);
            return STATUS_SUCCESS;
        }
        case IRP_MN_QUERY_ID:
            switch (stack->Parameters.QueryId.IdType) {
                case BusQueryDeviceID:
                    return CopyId(irp, kDeviceId, sizeof(kDeviceId));
                case BusQueryHardwareIDs:
                    return CopyId(irp, kHardwareIds, sizeof(kHardwareIds));
                case BusQueryCompatibleIDs:
                    return CopyId(irp, kCompatibleIds, sizeof(kCompatibleIds));
                case BusQueryInstanceID:
                    return CopyId(irp, kInstanceId, sizeof(kInstanceId));
                default:
                    break;
            }
            break;
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            caps->Removable = TRUE;
            caps->SurpriseRemovalOK = TRUE;
            // FALSE makes the Plug and Play manager combine the instance ID with the parent's, so
            // the fixed 0001 need only be unique on this bus.
            caps->UniqueID = FALSE;
            return Complete(irp, STATUS_SUCCESS);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            // Answered by the physical device object with itself. Other relation types fall
            // through to the default handling.
            if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
                auto* relations = static_cast<PDEVICE_RELATIONS>(
                    ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPoolTag));
                if (relations == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
                relations->Count = 1;
                relations->Objects[0] = device;
                // The Plug and Play manager drops one reference for each object in the list, so
                // one is taken here.
                ObReferenceObject(device);
                return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
            }
            break;
        default:
            break;
    }
    // Not the child's to answer: the request keeps the status it came with.
    const NTSTATUS status = irp->IoStatus.Status;
    // Complete is not used here because it would overwrite IoStatus.Information, which must go
    // back as it came. The status is read beforehand, since the request may be gone after this
    // call.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Passes a request on unchanged and without a completion routine. It belongs to the lower driver
// afterwards, so the caller must set any status beforehand and only return the result.
NTSTATUS PassDown(BusExtension* bus, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(bus->lower, irp);
}

// STATUS_MORE_PROCESSING_REQUIRED stops the completion at this point and gives the request back to
// BusPnp, which completes it a second time after its wait.
NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS BusPnp(BusExtension* bus, PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            // Copied and not skipped: the completion routine needs a stack location of its own
            // below the bus's.
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
            // The event lives on this function's stack, so the function must not go on until the
            // lower driver has finished with the request.
            if (IoCallDriver(bus->lower, irp) == STATUS_PENDING) {
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            }
            return Complete(irp, STATUS_SUCCESS);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS: {
            if (stack->Parameters.QueryDeviceRelations.Type != BusRelations) break;
            // DEVICE_RELATIONS has room for one object, which is enough because the bus never has
            // more than one child.
            auto* relations = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPoolTag));
            if (relations == nullptr) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            relations->Count = 0;
            {
                Locked guard;
                // After Unplug the child still exists but is left out. The empty list is what
                // tells the Plug and Play manager that the reader has gone, and it then sends the
                // child its removal.
                if (g.plugged && g.child != nullptr) {
                    relations->Objects[relations->Count++] = g.child;
                    static_cast<ChildExtension*>(g.child->DeviceExtension)->reported = TRUE;
                }
            }
            if (relations->Count != 0) ObReferenceObject(relations->Objects[0]);
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            return PassDown(bus, irp);
        }
        case IRP_MN_REMOVE_DEVICE: {
            PDEVICE_OBJECT child = nullptr;
            {
                // With g.bus null, a later Plug or Unplug fails instead of reaching a device that
                // is being deleted.
                Locked guard;
                g.plugged = FALSE;
                child = g.child;
                g.child = nullptr;
                g.bus = nullptr;
            }
            AbortIn();
            if (child != nullptr) IoDeleteDevice(child);
            irp->IoStatus.Status = STATUS_SUCCESS;
            // The removal goes down while the bus is still attached. Detaching follows, and
            // deleting comes last because it frees the extension that `bus` points to.
            const NTSTATUS status = PassDown(bus, irp);
            IoDetachDevice(bus->lower);
            IoDeleteDevice(device);
            return status;
        }
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            irp->IoStatus.Status = STATUS_SUCCESS;
            break;
        default:
            break;
    }
    return PassDown(bus, irp);
}

// -- the control device -------------------------------------------------------------------------
NTSTATUS Plug() {
    // Checks the state, creates the child device, publishes it and then asks the Plug and Play
    // manager to look at the bus again. Success means that the child exists, not that a driver has
    // started on it.
    PDEVICE_OBJECT bus = nullptr;
    {
        Locked guard;
        if (g.bus == nullptr) return STATUS_DEVICE_NOT_READY;
        // The second test covers the time between an Unplug and the removal of the old child, when
        // plugged is already FALSE but the object still exists.
        if (g.plugged || g.child != nullptr) return STATUS_DEVICE_BUSY;
        bus = g.bus->pdo;
    }
    PDEVICE_OBJECT child = nullptr;
    // Created outside the lock, because IoCreateDevice needs PASSIVE_LEVEL. The generated name is
    // there because a physical device object must have one.
    NTSTATUS status =
        IoCreateDevice(g.control->DriverObject, sizeof(ChildExtension), nullptr,
                       FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &child);
    if (!NT_SUCCESS(status)) return status;
    auto* extension = static_cast<ChildExtension*>(child->DeviceExtension);
    extension->header.kind = Kind::Child;
    extension->reported = FALSE;
    // The I/O manager clears this flag only for devices created in DriverEntry; here it must be
    // done by hand, after the extension is filled in.
    child->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        Locked guard;
        g.child = child;
        g.plugged = TRUE;
        g.configured = FALSE;
        // A new reader starts with nothing on its way.
        g.channel->InHead = g.channel->InTail;
    }
    // Causes a new query for bus relations, in which BusPnp reports the child. That query takes
    // the lock, so it is released by now.
    IoInvalidateDeviceRelations(bus, BusRelations);
    return STATUS_SUCCESS;
}

// Only marks the reader as gone and asks for a new relations query. The device object is deleted
// later, by the child's removal request in ChildPnp.
NTSTATUS Unplug() {
    PDEVICE_OBJECT bus = nullptr;
    {
        Locked guard;
        if (g.bus == nullptr || !g.plugged) return STATUS_DEVICE_NOT_CONNECTED;
        g.plugged = FALSE;
        g.configured = FALSE;
        bus = g.bus->pdo;
    }
    IoInvalidateDeviceRelations(bus, BusRelations);
    return STATUS_SUCCESS;
}

NTSTATUS ControlDeviceControl(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_VBUS_PLUG:
            return Complete(irp, Plug());
        case IOCTL_VBUS_UNPLUG:
            return Complete(irp, Unplug());
        case IOCTL_VBUS_STATUS: {
            if (outLength < sizeof(VBUS_STATUS)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
            // The figures are gathered in a local copy under one hold of the lock, and copied to
            // the caller's buffer after it is released.
            VBUS_STATUS s{};
            {
                Locked guard;
                s.Plugged = g.plugged;
                s.Configured = g.configured;
                for (PLIST_ENTRY e = g.pendingIn.Flink; e != &g.pendingIn; e = e->Flink)
                    ++s.PendingIn;
                s.QueuedIn = static_cast<ULONG>(g.channel->InTail - g.channel->InHead);
                s.QueuedEvents = static_cast<ULONG>(g.channel->OutTail - g.channel->OutHead);
                s.UrbsServed = g.urbsServed;
                s.AbortedIn = g.abortedIn;
            }
            RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &s, sizeof(s));
            // The size is returned as Information because the I/O manager uses it as the number of
            // bytes to hand back to the caller.
            return Complete(irp, STATUS_SUCCESS, sizeof(s));
        }
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// The bus thread: whenever the reader host signals its IN ring, hands its packets to the IN
// transfers that wait for them, oldest first.
void ServeIn(PVOID) {
    LARGE_INTEGER poll;
    // A negative time is relative to now, in units of 100 ns: 100 * 10000 is 1,000,000 units, or
    // 100 ms.
    poll.QuadPart = -100 * 10000LL;  // 100 ms: the stop flag is looked at at least this often
    while (InterlockedCompareExchange(&g.stopping, 0, 0) == 0) {
        (void)ZwWaitForSingleObject(g.inReady, FALSE, &poll);
        // Several packets may stand behind one signal, as the event remembers only that it was
        // set. The loop therefore runs until the packets or the waiting transfers are used up.
        for (;;) {
            PIRP transfer = nullptr;
            {
                Locked guard;
                // With no transfer waiting, the packets stay on the ring, where the next IN
                // transfer finds them.
                if (g.channel->InTail == g.channel->InHead || IsListEmpty(&g.pendingIn)) break;
                transfer = TakeLocked(&g.pendingIn);
                // The list held only transfers whose cancel routines had been claimed. No packet
                // has been taken from the ring yet, so none is lost.
                if (transfer == nullptr) break;
                PURB urb = UrbOf(transfer);
                (void)TakeInLocked(urb->UrbBulkOrInterruptTransfer);
                TraceBytes("IN to a waiting transfer",
                           urb->UrbBulkOrInterruptTransfer.TransferBuffer,
                           urb->UrbBulkOrInterruptTransfer.TransferBufferLength);
                urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
            }
            // Outside the lock, for the same reason as in AbortIn: the driver may submit its next
            // transfer from its completion routine.
            Complete(transfer, STATUS_SUCCESS);
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// OBJ_OPENIF opens an event that exists already and still returns a success status, so it does not
// matter which side comes first. A synchronization event resets itself when a wait ends, so nobody
// has to clear it.
NTSTATUS CreateNamedEvent(const WCHAR* name, HANDLE* event) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_KERNEL_HANDLE | OBJ_OPENIF, nullptr,
                               nullptr);
    return ZwCreateEvent(event, EVENT_ALL_ACCESS, &attributes, SynchronizationEvent, FALSE);
}

// The shared section, its two events and the bus thread.
NTSTATUS CreateChannel() {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, VBUS_CHANNEL_KERNEL_NAME);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_KERNEL_HANDLE | OBJ_OPENIF, nullptr,
                               nullptr);
    LARGE_INTEGER size;
    size.QuadPart = sizeof(VBUS_CHANNEL);
    NTSTATUS status = ZwCreateSection(&g.section, SECTION_ALL_ACCESS, &attributes, &size,
                                      PAGE_READWRITE, SEC_COMMIT, nullptr);
    if (!NT_SUCCESS(status)) return status;
    PVOID view = nullptr;
    // Zero on input asks for a view that reaches to the end of the section; the call writes back
    // the size it mapped.
    SIZE_T viewSize = 0;
    status = ZwMapViewOfSection(g.section, ZwCurrentProcess(), &view, 0, sizeof(VBUS_CHANNEL),
                                nullptr, &viewSize, ViewUnmap, 0, PAGE_READWRITE);
    if (!NT_SUCCESS(status)) return status;
    g.channel = static_cast<VBUS_CHANNEL*>(view);
    // The section may have existed before and hold old counters. Zeroing sets each head equal to
    // its tail, so both rings start empty.
    RtlZeroMemory(g.channel, sizeof(VBUS_CHANNEL));
    status = CreateNamedEvent(VBUS_IN_READY_KERNEL_NAME, &g.inReady);
    if (!NT_SUCCESS(status)) return status;
    status = CreateNamedEvent(VBUS_OUT_READY_KERNEL_NAME, &g.outReady);
    if (!NT_SUCCESS(status)) return status;
    // The thread comes last because ServeIn uses the mapping and the IN event straight away. On a
    // failure anywhere above, what has been made stays in `g` for CloseChannel.
    return PsCreateSystemThread(&g.thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ServeIn,
                                nullptr);
}

// Also clears up after a CreateChannel that stopped halfway, so each item is tested before it is
// released.
void CloseChannel() {
    if (g.thread != nullptr) {
        // The flag is set before the event, so that the woken thread sees it. The wait then makes
        // sure ServeIn has left the channel before the handles are closed and the view is
        // unmapped.
        InterlockedExchange(&g.stopping, 1);
        (void)ZwSetEvent(g.inReady, nullptr);
        (void)ZwWaitForSingleObject(g.thread, FALSE, nullptr);
        ZwClose(g.thread);
        g.thread = nullptr;
    }
    if (g.outReady != nullptr) ZwClose(g.outReady);
    if (g.inReady != nullptr) ZwClose(g.inReady);
    if (g.channel != nullptr) (void)ZwUnmapViewOfSection(ZwCurrentProcess(), g.channel);
    if (g.section != nullptr) ZwClose(g.section);
    g.outReady = g.inReady = g.section = nullptr;
    g.channel = nullptr;
}

// -- dispatch -----------------------------------------------------------------------------------
NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* extension = static_cast<Extension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (extension->kind) {
        case Kind::Control:
            if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) return ControlDeviceControl(irp);
            // Covers opening and closing the control device, which need no work.
            return Complete(irp, STATUS_SUCCESS);
        case Kind::Bus: {
            auto* bus = reinterpret_cast<BusExtension*>(extension);
            if (stack->MajorFunction == IRP_MJ_PNP) return BusPnp(bus, device, irp);
            if (stack->MajorFunction == IRP_MJ_POWER) {
                // Power requests have their own way down: the next one is allowed to start first,
                // and PoCallDriver takes the place of IoCallDriver.
                PoStartNextPowerIrp(irp);
                IoSkipCurrentIrpStackLocation(irp);
                return PoCallDriver(bus->lower, irp);
            }
            return PassDown(bus, irp);
        }
        case Kind::Child:
            if (stack->MajorFunction == IRP_MJ_PNP) return ChildPnp(device, irp);
            if (stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
                return ChildInternalControl(irp);
            }
            if (stack->MajorFunction == IRP_MJ_POWER) {
                PoStartNextPowerIrp(irp);
                // As the bottom of its stack, the child completes power requests itself; there is
                // no real hardware to switch.
                return Complete(irp, STATUS_SUCCESS);
            }
            if (stack->MajorFunction == IRP_MJ_CREATE || stack->MajorFunction == IRP_MJ_CLOSE ||
                stack->MajorFunction == IRP_MJ_CLEANUP) {
                return Complete(irp, STATUS_SUCCESS);
            }
            return Complete(irp, STATUS_NOT_SUPPORTED);
    }
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(BusExtension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                       FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    auto* bus = static_cast<BusExtension*>(device->DeviceExtension);
    bus->header.kind = Kind::Bus;
    bus->pdo = pdo;
    bus->lower = IoAttachDeviceToDeviceStack(device, pdo);
    // Without a lower device there is nothing to pass requests to, so the new device is deleted
    // and the bus is not published.
    if (bus->lower == nullptr) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    // Held until the return. The bus is published last, when its extension is complete, because
    // Plug works as soon as g.bus is set.
    Locked guard;
    g.bus = bus;
    return STATUS_SUCCESS;
}

// The link and the control device go first, so that no new control request can arrive while the
// channel is taken down.
void Unload(PDRIVER_OBJECT) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, VBUS_LINK_NAME);
    IoDeleteSymbolicLink(&link);
    if (g.control != nullptr) IoDeleteDevice(g.control);
    g.control = nullptr;
    CloseChannel();
}

}  // namespace

// Whether <service key>\Parameters holds TracePackets as a REG_DWORD other than 0.
BOOLEAN ReadTracePackets(PUNICODE_STRING registryPath) {
    // In bytes, as UNICODE_STRING counts: 512 bytes are 256 characters for the key path with its
    // suffix. If they do not fit, the append fails and the trace stays off.
    constexpr USHORT kRoom = 512;
    WCHAR path[kRoom / sizeof(WCHAR)];
    UNICODE_STRING parameters{0, kRoom, path};
    UNICODE_STRING suffix;
    RtlInitUnicodeString(&suffix, L"\\Parameters");
    if (registryPath == nullptr ||
        !NT_SUCCESS(RtlAppendUnicodeStringToString(&parameters, registryPath)) ||
        !NT_SUCCESS(RtlAppendUnicodeStringToString(&parameters, &suffix))) {
        return FALSE;
    }
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &parameters, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return FALSE;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"TracePackets");
    // The union gives the byte buffer the alignment of the structure and adds room for the DWORD
    // that follows the header. A value too long for it makes the query fail, which counts as not
    // set.
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR room[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    } value{};
    ULONG length = 0;
    const NTSTATUS status =
        ZwQueryValueKey(key, &name, KeyValuePartialInformation, &value, sizeof(value), &length);
    ZwClose(key);
    if (!NT_SUCCESS(status) || value.info.Type != REG_DWORD ||
        value.info.DataLength != sizeof(ULONG)) {
        return FALSE;
    }
    ULONG flag = 0;
    // Data is declared as a byte array, so the DWORD is copied out and not read through a cast
    // pointer.
    RtlCopyMemory(&flag, value.info.Data, sizeof(flag));
    return flag != 0;
}

// Sets up what the devices share and then the control device; the bus device follows later in
// AddDevice. Each failure undoes the steps before it, because Windows does not call Unload for a
// driver whose DriverEntry failed.
extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    KeInitializeSpinLock(&g.lock);
    g.tracePackets = ReadTracePackets(registryPath);
    if (g.tracePackets) DbgPrint("vbus: packet trace on\n");
    // The lock and this list must be ready before CreateChannel, which starts the bus thread that
    // uses both.
    InitializeListHead(&g.pendingIn);
    NTSTATUS status = CreateChannel();
    if (!NT_SUCCESS(status)) {
        CloseChannel();
        return status;
    }
    UNICODE_STRING name;
    UNICODE_STRING link;
    RtlInitUnicodeString(&name, VBUS_DEVICE_NAME);
    RtlInitUnicodeString(&link, VBUS_LINK_NAME);
    status = IoCreateDevice(driver, sizeof(Extension), &name, VBUS_DEVICE_TYPE,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &g.control);
    if (!NT_SUCCESS(status)) {
        CloseChannel();
        return status;
    }
    // Written explicitly although Control is the enumeration's first value; Dispatch relies on it
    // for every request to this device.
    static_cast<Extension*>(g.control->DeviceExtension)->kind = Kind::Control;
    g.control->Flags |= DO_BUFFERED_IO;
    g.control->Flags &= ~DO_DEVICE_INITIALIZING;
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(g.control);
        g.control = nullptr;
        CloseChannel();
        return status;
    }
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = Dispatch;
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}

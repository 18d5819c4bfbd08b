// The virtual USB bus as the reader host (the stage's client) sees it. The bus driver
// (vbus.cpp) plugs one child device with the reader's hardware ID on request and carries the
// reader's 8-byte packets between the function driver's interrupt transfers and the reader
// host, which runs the reader's firmware model.
//
// Control requests to the bus's control device:
//   IOCTL_VBUS_PLUG      the reader is plugged in: the bus reports its child, and the Plug and
//                        Play manager loads the reader's driver on it
//   IOCTL_VBUS_UNPLUG    the reader is unplugged: transfers from then on fail with
//                        STATUS_NO_SUCH_DEVICE, and the bus reports its child gone
//   IOCTL_VBUS_STATUS    counts of what the bus holds (output VBUS_STATUS)
//
// The packets travel through a shared section, VBUS_CHANNEL, with two named events, not through
// control requests: Wine's kernel serves an application's requests to the drivers of a process
// one at a time, and the reader's driver waits for the reader's answer inside such a request,
// so an answer sent as a request would wait behind the request that waits for it. The bus
// reads the IN ring on a thread of its own.
#pragma once

#define VBUS_DEVICE_NAME L"\\Device\\BrisvelVirtualBus"
#define VBUS_LINK_NAME L"\\DosDevices\\BrisvelVirtualBus"
#define VBUS_USER_PATH L"\\\\.\\BrisvelVirtualBus"

#define VBUS_DEVICE_TYPE 0x8000u
#define VBUS_CTL(function) \
    ((unsigned long)CTL_CODE(VBUS_DEVICE_TYPE, (function), METHOD_BUFFERED, FILE_ANY_ACCESS))
#define IOCTL_VBUS_PLUG VBUS_CTL(0x800)
#define IOCTL_VBUS_UNPLUG VBUS_CTL(0x801)
#define IOCTL_VBUS_STATUS VBUS_CTL(0x804)

// The shared section and its events, by their kernel names and by the names an application
// opens them with.
#define VBUS_CHANNEL_KERNEL_NAME L"\\BaseNamedObjects\\BrisvelVbusChannel"
#define VBUS_IN_READY_KERNEL_NAME L"\\BaseNamedObjects\\BrisvelVbusInReady"
#define VBUS_OUT_READY_KERNEL_NAME L"\\BaseNamedObjects\\BrisvelVbusOutReady"
#define VBUS_CHANNEL_USER_NAME L"Global\\BrisvelVbusChannel"
#define VBUS_IN_READY_USER_NAME L"Global\\BrisvelVbusInReady"
#define VBUS_OUT_READY_USER_NAME L"Global\\BrisvelVbusOutReady"

#define VBUS_PACKET_SIZE 8

enum VBUS_EVENT_KIND {
    VBUS_EVENT_PACKET = 1,        // Data holds Length bytes the driver wrote to endpoint 0x02
    VBUS_EVENT_CONFIGURED = 2,    // the driver selected the configuration
    VBUS_EVENT_UNCONFIGURED = 3,  // the driver put the device into the unconfigured state
};

typedef struct _VBUS_EVENT {
    unsigned long Kind;
    unsigned long Length;
    unsigned char Data[VBUS_PACKET_SIZE];
} VBUS_EVENT;

#define VBUS_CHANNEL_SLOTS 64  // a power of two

typedef struct _VBUS_IN_PACKET {
    unsigned long Length;
    unsigned char Data[VBUS_PACKET_SIZE];
} VBUS_IN_PACKET;

// Two single-producer rings. Head and tail count slots without wrapping (modulo 2^32); the
// producer fills slot tail % VBUS_CHANNEL_SLOTS, then advances tail; the consumer reads slot
// head % VBUS_CHANNEL_SLOTS, then advances head; tail - head is the number of slots in use.
// The producer signals the ring's event after each advance.
typedef struct _VBUS_CHANNEL {
    volatile long InHead;  // firmware packets for the IN pipe, written by the reader host
    volatile long InTail;
    VBUS_IN_PACKET In[VBUS_CHANNEL_SLOTS];
    volatile long OutHead;  // events for the firmware, written by the bus
    volatile long OutTail;
    VBUS_EVENT Out[VBUS_CHANNEL_SLOTS];
} VBUS_CHANNEL;

typedef struct _VBUS_STATUS {
    unsigned long Plugged;       // the child is plugged in
    unsigned long Configured;    // its configuration is selected
    unsigned long PendingIn;     // IN transfers of the driver waiting for a packet
    unsigned long PendingTakes;  // IOCTL_VBUS_TAKE_OUT requests waiting for an event
    unsigned long QueuedIn;      // firmware packets waiting for an IN transfer
    unsigned long QueuedEvents;  // events waiting for IOCTL_VBUS_TAKE_OUT
    unsigned long UrbsServed;    // URBs the child has completed
    unsigned long AbortedIn;     // IN transfers ended by a pipe abort or a cancel
} VBUS_STATUS;

// The reader link: the device records, the reader's packet format, single-packet transfers on
// the two pipes, the standing read with card events and presence tracking, and the command
// exchange. Everything the other subsystems may call of it is declared here.
#pragma once

#include "../seam.h"

// ---------------------------------------------------------------------------------------------
// Packets: every transfer carries one 8-byte packet; byte 0 is its kind.
// ---------------------------------------------------------------------------------------------
constexpr ULONG PACKET_SIZE = 8;
constexpr ULONG CHUNK_DATA_MAX = 6;  // data bytes in one data chunk

// Kinds; the same number names different packets in the two directions.
enum : UCHAR {
    PKT_DATA = 0,     // both directions: data chunk {0, n, data...}
    PKT_COMMAND = 1,  // host to reader: command header
    PKT_REPLY = 1,    // reader to host: reply header
    PKT_CONTROL = 2,  // host to reader: card control {2, code, parameter}
    PKT_EVENT = 2,    // reader to host: card event {2, code, value}
};

// Command codes (byte 2 of a command header).
enum : UCHAR {
    CMD_GET_VERSION = 0x02,
    CMD_ABORT = 0x17,
    CMD_VENDOR_READ = 0x1F,
    CMD_TRANSMIT_APDU = 0x21,
    CMD_VENDOR_WRITE = 0x2F,
    CMD_VENDOR_SIGNAL = 0x3F,
    CMD_GET_PIN_INFO = 0x41,
    CMD_VERIFY_PIN_START = 0x42,
    CMD_GET_KEY = 0x44,
    CMD_VERIFY_PIN_FINISH = 0x45,
    CMD_PIN_ABORT = 0x46,
};

// Header byte 1: the number of header bytes after byte 1.
enum : UCHAR {
    CMD_HEADER_BYTES = 3,
    CMD_HEADER_BYTES_TRANSMIT = 4,
};

// Card control codes (byte 1 of a card control packet) and the reset parameter.
enum : UCHAR {
    CTL_POWER_UP = 0x01,
    CTL_GET_STATUS = 0x09,
    CTL_POWER_DOWN = 0x0B,
    CTL_WARM_RESET = 0x15,
    CTL_RESET_PARAMETER = 0x40,
};

// The one event code with a meaning; byte 2 is 1 with a card in the reader.
enum : UCHAR {
    EVT_CARD_STATUS = 0x81,
    EVT_CARD_STATUS_PRESENT = 1,
};

// Reply status values (byte 2 of a reply header).
enum : UCHAR {
    REPLY_STATUS_PIN_ABORTED = 2,
    REPLY_STATUS_KEY = 3,
    REPLY_STATUS_SUCCESS = 5,
    REPLY_STATUS_TIMEOUT = 6,
    REPLY_STATUS_CANCELLED = 7,  // ends a reply at once, with no data
    REPLY_STATUS_ERROR = 8,      // data: detail code, then a status word
    REPLY_STATUS_MUTE = 15,      // ends a reply at once; the card is then swallowed
};

// Reply header byte 1 counts the header bytes after byte 1: 1 to 6.
enum : UCHAR {
    REPLY_HEADER_BYTES_MIN = 1,
    REPLY_HEADER_BYTES_MAX = 6,
};

// The largest data length a command header can carry (bytes 3 and 4).
constexpr ULONG COMMAND_DATA_MAX = 0xFFFF;

// The size of the library's raw request and reply buffers of a transmit (SmartcardRequest and
// SmartcardReply), set when the device is created.
constexpr ULONG SMARTCARD_BUFFER_SIZE = 288;

// 100-ns units of a kernel time-out per millisecond.
constexpr LONGLONG TICKS_PER_MS = 10000;

// Limits of the packet transfers, in milliseconds.
constexpr LONG TIMEOUT_COMMAND_HEADER_MS = 50000;
constexpr LONG TIMEOUT_DATA_CHUNK_MS = 10000;
constexpr LONG TIMEOUT_ABORT_MS = 1000;
constexpr LONG TIMEOUT_REPLY_PACKET_MS = 5000;
// How long a command waits for the first packet of its reply once its last packet is written:
// as long as the header's own write may take. A card may take long over an APDU, and the
// reader itself answers for a card that stays mute; a reader still silent after this long is
// taken to be stuck, so that no command waits for good.
constexpr LONG TIMEOUT_REPLY_HEADER_MS = TIMEOUT_COMMAND_HEADER_MS;
// How long a command without data and without a reply waits for the reader to acknowledge it;
// a reader that stays silent has still been sent the command.
constexpr LONG TIMEOUT_ACKNOWLEDGE_MS = 1000;
// How long the pipe must stay quiet after CMD_ABORT before an abandoned reply counts as gone.
constexpr LONG TIMEOUT_DRAIN_QUIET_MS = 100;
constexpr LONG TIMEOUT_NONE = 0;

// ---------------------------------------------------------------------------------------------
// Records
//
// Lock order, the one place it is written: OsData->SpinLock (card state and the whole of the
// link's state below) is taken before the cancel spin lock (the tracking request's slot);
// IoCountLock is taken alone; WriteMutex (one packet write at a time) is the only lock held
// across a wait, and no spin lock is held while it is acquired.
// ---------------------------------------------------------------------------------------------
enum : ULONG {
    PNP_STATE_NOT_STARTED = 0,
    PNP_STATE_STARTED = 1,
    PNP_STATE_REMOVED = 2,
    PNP_STATE_SURPRISE_REMOVED = 3,
};

// Who has the IN pipe. The standing read and the direct reads of a command hand it to each
// other only through these states, each change decided under OsData->SpinLock by the one table
// in event_read.cpp. ReadPending is the Posted state; ReadFailed and ReadCancelled are the
// states in which the last standing read ended.
enum LINK_READ_STATE : UCHAR {
    LINK_READ_IDLE = 0,         // no standing read; the next poster puts one up
    LINK_READ_POSTED = 1,       // the standing read is with the lower driver, or its completion
                                // is putting it up again
    LINK_READ_HANDED_OVER = 2,  // its completion woke a waiting command and did not post again:
                                // the command reads on directly until it gives the pipe back
    LINK_READ_FAILED = 3,       // it ended with an error other than cancellation
    LINK_READ_CANCELLED = 4,    // it ended as cancelled
    LINK_READ_STATE_COUNT = 5,
};

// What moves the hand-over from one state to the next.
enum LINK_READ_EVENT : UCHAR {
    LINK_EVENT_POST = 0,       // a standing read goes down
    LINK_EVENT_KEEP = 1,       // its completion posts it again (nobody waits, or a drop): the
                               // pipe stays the standing read's until it is up again
    LINK_EVENT_HAND_OVER = 2,  // its completion woke the waiter and leaves the pipe to it
    LINK_EVENT_END = 3,        // its completion reported a card status with nobody waiting
    LINK_EVENT_FAIL = 4,       // it completed with an error
    LINK_EVENT_CANCEL = 5,     // it completed as cancelled
    LINK_EVENT_GIVE_BACK = 6,  // the command that had the pipe is done with it
    LINK_EVENT_FORGET = 7,     // how the last read ended stops mattering (start, D0, abort)
    LINK_EVENT_LAPSE = 8,      // a repost the completion decided on could not be made
    LINK_READ_EVENT_COUNT = 9,
};

// The most card events in a row that the standing read drains with nobody waiting: far more
// than any reader queues, so that only a storm without end stops it.
constexpr ULONG LINK_STORM_DRAIN_MAX = 65536;

// The last LINK_HISTORY_DEPTH changes of the hand-over, one byte each, the newest in the low
// byte: the event in the high nibble, the state it led to in the low one.
constexpr ULONG LINK_HISTORY_DEPTH = 8;

// How far a reply that its command gave up on may still run (see ExchangeCommand).
enum LINK_ABANDONED_REPLY : UCHAR {
    LINK_ABANDONED_NONE = 0,     // no command's reply is outstanding
    LINK_ABANDONED_HEADER = 1,   // its reply header is still to come
    LINK_ABANDONED_DATA = 2,     // AbandonedBytes of its data are still to come
    LINK_ABANDONED_UNKNOWN = 3,  // nothing tells where it ends: CMD_ABORT, then drain
    LINK_ABANDONED_ABORTED = 4,  // CMD_ABORT has gone out: drain what is still on its way
};

// Stands for OsData->SpinLock where it guards the link's state, so that the lock analysis
// can tie the fields below to it.
struct BRISVEL_LOCK_TYPE("link state lock") LINK_LOCK {};

// The link's state. Only the files of src/link reach its fields (through LinkStateOf in
// link_internal.h); every other subsystem calls the link's routines below.
class LINK_STATE {
    friend struct LINK_STATE_ACCESS;

    struct FIELDS {
        // OsData->SpinLock in its role as the guard of the fields below (LinkLockGuard).
        LINK_LOCK Lock;
        // The last packet the standing read handed over.
        _Guarded_by_(Lock) UCHAR EventPacket[PACKET_SIZE];
        // EventPacket holds a packet that nobody has taken; it counts only for a packet that
        // arrived after the current command's first packet was written.
        _Guarded_by_(Lock) BOOLEAN PacketWaiting;
        _Guarded_by_(Lock) LINK_READ_STATE ReadState;
        _Guarded_by_(Lock) ULONGLONG ReadHistory;
        // The waiting command's event; changed and signalled under the lock.
        _Guarded_by_(Lock) PKEVENT DataEvent;
        // While set, a command exchange that has data to send refuses it with no card.
        _Guarded_by_(Lock) BOOLEAN RequireCard;
        _Guarded_by_(Lock) BOOLEAN CardPresent;
        // Set by a card-absent event: the standing read drops the next reply header.
        _Guarded_by_(Lock) BOOLEAN DiscardNextReply;
        // Set by the shutdown notice when it woke a waiting command.
        _Guarded_by_(Lock) BOOLEAN ShutdownSeen;
        // Card removals the standing read has reported, so that a command can tell that the
        // card went while it was under way even when no command was waiting for the event.
        _Guarded_by_(Lock) ULONG CardRemovals;
        // Card events in a row after which the standing read went up again with nobody
        // waiting; a tracking request or a command starts the count again.
        _Guarded_by_(Lock) ULONG StormEvents;
        // The reply of a command that its exchange gave up on, which the standing read
        // consumes until its end instead of handing it to the next command.
        _Guarded_by_(Lock) LINK_ABANDONED_REPLY Abandoned;
        _Guarded_by_(Lock) ULONG AbandonedBytes;
        // Reply headers dropped after a card removal, and the data the last one announced.
        _Guarded_by_(Lock) ULONG DroppedReplies;
        _Guarded_by_(Lock) ULONG DroppedReplyRest;
        // Notification: the standing read consumed a packet of the abandoned reply.
        KEVENT AbandonedProgress;
        // The outstanding standing read, or null, and its own record, published together so
        // that a canceller can hold the request alive across IoCancelIrp.
        _Guarded_by_(Lock) PIRP PendingReadIrp;
        _Guarded_by_(Lock) PVOID PendingReadContext;
        // Set by CancelEventRead, cleared by AllowEventRead: while set, nothing posts the
        // standing read, so a cancel cannot miss a read that was about to be posted.
        _Guarded_by_(Lock) BOOLEAN ReadStopped;
        // Completions of the standing read that have begun and not yet finished touching
        // the records, and a repost handed to a work item that has not yet run; a cancel
        // waits until it is 0.
        _Guarded_by_(Lock) LONG ReadsCompleting;
        // The work item of the repost a completion handed on, from its queueing until its
        // routine takes it; null otherwise.
        _Guarded_by_(Lock) PIO_WORKITEM RepostItem;
        // Notification: the standing read ended as cancelled, or, while the read is
        // stopped, the last completion finished.
        KEVENT ReadCancelledEvent;
    } Fields;
};

typedef struct _DEVICE_EXTENSION {
    PDEVICE_OBJECT LowerDevice;
    PDEVICE_OBJECT PhysicalDevice;
    DEVICE_CAPABILITIES DeviceCaps;
    ULONG PnpState;        // through GetPnpState and SetPnpState only
    ULONGLONG PnpHistory;  // the last PNP_HISTORY_DEPTH states set, one byte each, newest low
    UNICODE_STRING InterfaceName;
    KEVENT IdleEvent;                        // synchronization: set when IoCount comes back to 1
    _Guarded_by_(IoCountLock) LONG IoCount;  // requests in flight plus a bias of one
    KSPIN_LOCK IoCountLock;
    PUSBD_INTERFACE_INFORMATION InterfaceInfo;
    PUSBD_PIPE_INFORMATION InPipe;
    PUSBD_PIPE_INFORMATION OutPipe;
    KMUTEX WriteMutex;
    ULONG CurrentPowerState;  // a DEVICE_POWER_STATE
    SMARTCARD_EXTENSION SmartcardExtension;
    BOOLEAN IsVistaOrLater;
    // Set by a stop or removal query whose wait for the requests in flight ran out, cleared
    // when the query is cancelled or the device starts: while set, a request in flight ends at
    // its next step instead of going on with the reader. Through RequestsEnding only.
    LONG EndRequests;
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

struct _READER_EXTENSION {
    PDEVICE_EXTENSION DevExt;
    ULONG OutPacketSize;
    ULONG InPacketSize;
    PDEVICE_OBJECT LowerDevice;
    ULONG SavedCardState;
    LINK_STATE Link;  // guarded by OsData->SpinLock
    UCHAR PinState;
    UCHAR PinMinLength;
    UCHAR PinMaxLength;
    LONG PinDigits;
    UCHAR EntryValidation;
    UCHAR PinOutcome;
    ULONGLONG PinHistory;  // the PIN entry's last state changes, written by src/pinpad only
};
typedef struct _READER_EXTENSION READER_EXTENSION;

// Whether Plug and Play has asked the requests in flight to end (EndRequests).
inline bool RequestsEnding(PDEVICE_EXTENSION DeviceExtension) {
    return BrisvelReadLongAcquire(&DeviceExtension->EndRequests) != 0;
}
inline void SetRequestsEnding(PDEVICE_EXTENSION DeviceExtension, bool Ending) {
    BrisvelWriteLongRelease(&DeviceExtension->EndRequests, Ending ? 1 : 0);
}

inline PDEVICE_EXTENSION DeviceExtensionOf(PSMARTCARD_EXTENSION SmartcardExtension) {
    return SmartcardExtension->ReaderExtension->DevExt;
}

// A handle whose cleanup has begun: DispatchCleanup marks its file object (FsContext2, the
// driver's own field of it) with the device's record, under the cancel spin lock, and every
// request of that handle still in the driver ends instead of waiting on: a tracking request
// that reaches CardTracking afterwards, and a direct verification between two polls.
inline VOID MarkHandleCleanedUp(PDEVICE_EXTENSION DeviceExtension, PFILE_OBJECT FileObject) {
    if (FileObject != nullptr)
        (void)InterlockedExchangePointer(&FileObject->FsContext2, DeviceExtension);
}
inline bool HandleCleanedUp(PDEVICE_EXTENSION DeviceExtension, PIRP Irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    return file != nullptr && InterlockedCompareExchangePointer(&file->FsContext2, nullptr,
                                                                nullptr) == DeviceExtension;
}

// The driver's own record of its functional device object.
inline PDEVICE_EXTENSION DeviceExtensionOfDevice(PDEVICE_OBJECT DeviceObject) {
    return static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
}

// Makes the link's events ready; called once when the reader record is created, before any
// other routine of the link.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID
    InitializeLink(_In_ PSMARTCARD_EXTENSION SmartcardExtension);

// The link's state in one piece, read under the lock, for diagnostics and tests.
struct LINK_SNAPSHOT {
    LINK_READ_STATE ReadState;
    BOOLEAN ReadPending;
    BOOLEAN ReadFailed;
    BOOLEAN ReadCancelled;
    BOOLEAN ReadStopped;
    BOOLEAN PacketWaiting;
    BOOLEAN Waiting;  // a command waits for the standing read (DataEvent set)
    BOOLEAN RequireCard;
    BOOLEAN CardPresent;
    BOOLEAN DiscardNextReply;
    BOOLEAN ShutdownSeen;
    LINK_ABANDONED_REPLY Abandoned;
    PIRP PendingReadIrp;
    ULONGLONG ReadHistory;
    UCHAR EventPacket[PACKET_SIZE];
};
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    QueryLinkState(_In_ PSMARTCARD_EXTENSION SmartcardExtension, _Out_ LINK_SNAPSHOT* Snapshot);

// The Plug and Play state. Plug and Play (and device creation) set it, one request at a time
// per device; the gate, the other dispatch routines and the PIN entry read it on other
// threads. Each read and each write is one ordered access; every change is kept in PnpHistory.
constexpr ULONG PNP_HISTORY_DEPTH = 8;
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG GetPnpState(_In_ PDEVICE_EXTENSION DeviceExtension);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    SetPnpState(_Inout_ PDEVICE_EXTENSION DeviceExtension, _In_ ULONG State);

// ---------------------------------------------------------------------------------------------
// Requests in flight
// ---------------------------------------------------------------------------------------------
_IRQL_requires_max_(DISPATCH_LEVEL) LONG IoIncrement(_Inout_ PDEVICE_EXTENSION DeviceExtension);
_IRQL_requires_max_(DISPATCH_LEVEL) LONG IoDecrement(_Inout_ PDEVICE_EXTENSION DeviceExtension);

// ---------------------------------------------------------------------------------------------
// Pipe transfers. A transfer whose wait runs out stays with the lower driver but no longer
// touches the caller's packet: the caller may reuse or release it at once.
// ---------------------------------------------------------------------------------------------
// Sends OutPacketSize bytes of Packet on the OUT pipe, one write at a time. TimeoutMs 0 waits
// without a limit. STATUS_SUCCESS when the transfer completed (whatever its own outcome),
// STATUS_TIMEOUT when the limit passed first, STATUS_INSUFFICIENT_RESOURCES, or the lower
// driver's error when it refused the request at once.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    WritePacket(_In_ PSMARTCARD_EXTENSION SmartcardExtension,
                _In_reads_bytes_(PACKET_SIZE) const UCHAR* Packet, _In_ LONG TimeoutMs);
// Receives one packet from the IN pipe into Packet (8 bytes) within TimeoutMs. A transfer that
// completed with an error or after the limit leaves Packet as it was. Results as WritePacket.
// Each transfer waits for its own completion, so reads may overlap.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    ReadPacket(_In_ PSMARTCARD_EXTENSION SmartcardExtension,
               _Out_writes_bytes_(PACKET_SIZE) UCHAR* Packet, _In_ LONG TimeoutMs);
IO_COMPLETION_ROUTINE TransferComplete;

// ---------------------------------------------------------------------------------------------
// The standing read and card events
// ---------------------------------------------------------------------------------------------
// STATUS_PENDING when the read was posted or is already outstanding,
// STATUS_INSUFFICIENT_RESOURCES, or STATUS_INVALID_DEVICE_STATE when the lower driver refused it
// or the read is stopped (CancelEventRead) and nothing was posted.
_IRQL_requires_max_(DISPATCH_LEVEL) BRISVEL_NODISCARD NTSTATUS
    StartEventRead(_In_ PSMARTCARD_EXTENSION SmartcardExtension);
IO_COMPLETION_ROUTINE EventReadComplete;
// Writes Packet and waits until the standing read delivers the reader's next packet (or fails,
// is cancelled, or the shutdown notice comes). A packet waiting from before is forgotten first:
// only what arrives after this write can wake the caller with PacketWaiting set. The write
// itself is limited to TIMEOUT_DATA_CHUNK_MS; running out is a failed write. Results:
// STATUS_SUCCESS when woken, STATUS_TIMEOUT when TimeoutMs (0: no limit) passed first,
// STATUS_CANCELLED when the request the library serves was cancelled or its handle cleaned up
// during the wait, or the write's error (STATUS_IO_TIMEOUT when it ran out), and then no wait
// took place. When no
// standing read could be posted (no memory, or the read is stopped), nothing could wake the
// caller: the packet is written and the caller is returned to at once.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    WriteAndAwaitEvent(_In_ PSMARTCARD_EXTENSION SmartcardExtension,
                       _In_reads_bytes_(PACKET_SIZE) const UCHAR* Packet, _In_ LONG TimeoutMs);
// The stop and power-down cancel: stops the standing read (nothing posts it until
// AllowEventRead), cancels the outstanding one, and waits up to TimeoutMs (0: no limit) until
// no read is outstanding and its completion has finished touching the records. STATUS_SUCCESS
// when that is so (at once when no read was outstanding), STATUS_TIMEOUT otherwise.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    CancelEventRead(_In_ PSMARTCARD_EXTENSION SmartcardExtension, _In_ LONG TimeoutMs);
// Lifts the stop of CancelEventRead and forgets how the last standing read ended
// (ReadCancelled, ReadFailed). Called at every start of the device and on the way back to D0,
// before the standing read is posted again.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    AllowEventRead(_In_ PSMARTCARD_EXTENSION SmartcardExtension);

// The hand-over of the IN pipe to the reader functions that collect a reply themselves (card
// power). Whether the standing read is outstanding (ReadPending).
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    EventReadPending(_In_ PSMARTCARD_EXTENSION SmartcardExtension);
// Takes the packet the standing read left waiting: copies it into Packet and returns TRUE, or
// returns FALSE when none waits.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    TakeWaitingPacket(_In_ PSMARTCARD_EXTENSION SmartcardExtension,
                      _Out_writes_bytes_(PACKET_SIZE) UCHAR* Packet);
// Forgets a waiting packet: nothing that arrived before now answers what the caller sends next.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    ForgetWaitingPacket(_In_ PSMARTCARD_EXTENSION SmartcardExtension);
// The caller is done with the IN pipe that the standing read handed over to it: the read goes
// back up when Post is TRUE, or stays down until the next tracking request or command.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    GiveBackPipe(_In_ PSMARTCARD_EXTENSION SmartcardExtension, _In_ BOOLEAN Post);

// Asks the reader for the card status with one CTL_GET_STATUS packet, written and answered on
// the pipes directly (the standing read must not be up), each limited to TimeoutMs. Results:
// STATUS_SUCCESS with *Present set when the answer is a card-status event of 0 or 1; the
// write's error, or STATUS_IO_TIMEOUT when it ran out, when the query did not go out (nothing
// is known then); STATUS_DEVICE_PROTOCOL_ERROR when no answer came or it was something else.
// Nothing is recorded: the caller decides what the answer means for the card state.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    QueryCardStatus(_In_ PSMARTCARD_EXTENSION SmartcardExtension, _In_ LONG TimeoutMs,
                    _Out_ BOOLEAN* Present);

// The reader's answer to a card-status query: the card state and CardPresent, set together.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    NoteCardStatus(_In_ PSMARTCARD_EXTENSION SmartcardExtension, _In_ BOOLEAN Present);
// While RequireCard is set, a command exchange with data refuses to send it without a card.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    SetRequireCard(_In_ PSMARTCARD_EXTENSION SmartcardExtension, _In_ BOOLEAN Require);
// The next reply header is this caller's: a card removal's rule to drop it is lifted.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    AcceptNextReply(_In_ PSMARTCARD_EXTENSION SmartcardExtension);
// Makes sure that no part of the reply of a command that its exchange gave up on can still
// arrive: waits, a packet at a time and each no longer than TIMEOUT_REPLY_PACKET_MS, until the
// standing read has consumed that reply to its end; when the end does not come, or nothing
// tells where it is, sends CMD_ABORT and lets the standing read drop what still arrives until
// the pipe has been quiet for TIMEOUT_DRAIN_QUIET_MS. At once when no reply is abandoned.
// ExchangeCommand calls it before every command header; card power before every reset.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID
    DiscardAbandonedReply(_In_ PSMARTCARD_EXTENSION SmartcardExtension);

// Whether the shutdown notice woke a command that waited for a reader packet (ShutdownSeen).
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    ShutdownNoticed(_In_ PSMARTCARD_EXTENSION SmartcardExtension);

// The shutdown notice's wake-up of a command waiting for a reader packet: sets ShutdownSeen
// before the waiter can look, then signals it. Returns whether a command was waiting.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN
    WakeWaiterForShutdown(_In_ PSMARTCARD_EXTENSION SmartcardExtension);

_IRQL_requires_max_(DISPATCH_LEVEL) ULONG
    GetCardState(_In_ PSMARTCARD_EXTENSION SmartcardExtension);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    SetCardState(_In_ PSMARTCARD_EXTENSION SmartcardExtension, _In_ ULONG State);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    CompleteTrackingIrp(_In_ PSMARTCARD_EXTENSION SmartcardExtension);
// The RDF_CARD_TRACKING reader function.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    CardTracking(_In_ PSMARTCARD_EXTENSION SmartcardExtension);
DRIVER_CANCEL TrackingCancel;

// ---------------------------------------------------------------------------------------------
// Command exchange (one exchange per device at a time, the callers ensure it)
// ---------------------------------------------------------------------------------------------
// Carries one command to the reader and collects its reply. Header is the caller's 8-byte
// command header (bytes 0-2, and 5 for a transmit, set; the rest zero); bytes 3 and 4 are
// written here. Reply null: no reply is collected; a command without data then waits up to
// TIMEOUT_ACKNOWLEDGE_MS for the reader's acknowledgement and consumes it. Reply data is stored
// up to ReplyCapacity bytes and never beyond the total the reply header announced; a reply
// announced longer than ReplyCapacity is abandoned at its header (CMD_ABORT) and the exchange
// returns STATUS_INVALID_DEVICE_REQUEST with nothing stored. The whole reply comes within one
// limit derived from ReplyCapacity (the card's time, then every chunk at a generous pace); at
// that limit the reader is sent CMD_ABORT and the exchange returns STATUS_IO_TIMEOUT. A request
// cancelled, or whose handle is cleaned up, while the exchange runs ends it at its next step
// with CMD_ABORT and STATUS_CANCELLED; so does every exchange once Plug and Play asks the
// requests in flight to end (then one that has not begun sends nothing). Status and
// ReplyLength are written only on the paths that produce them: callers set them first. A
// DataLength above COMMAND_DATA_MAX is refused with STATUS_INVALID_PARAMETER, nothing sent.
// A packet write that fails ends the exchange with its error (STATUS_IO_TIMEOUT when it ran
// out of time), and nothing more is sent. The first reply packet is awaited no longer than
// TIMEOUT_REPLY_HEADER_MS; a reader silent that long is sent CMD_ABORT and the exchange
// returns STATUS_IO_TIMEOUT. A card removal reported while a command with a reply is under
// way ends it with STATUS_NO_MEDIA at the next step, without waiting for a reply.
// A packet counts as the reply only when it arrived after this command's header was written,
// and an exchange that gives up after writing its command leaves the standing read posted, so
// that the late packets of that command are received there and forgotten by the next command.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    ExchangeCommand(_In_ PSMARTCARD_EXTENSION SmartcardExtension,
                    _Inout_updates_bytes_(PACKET_SIZE) UCHAR* Header,
                    _In_reads_bytes_opt_(DataLength) const UCHAR* Data, _In_ ULONG DataLength,
                    _Out_opt_ UCHAR* Status,
                    _Out_writes_bytes_to_opt_(ReplyCapacity, *ReplyLength) UCHAR* Reply,
                    _In_ ULONG ReplyCapacity, _Out_opt_ ULONG* ReplyLength);

// The smart-card driver library: its records, constants and calls, as a reader driver sees them.
//
// One header for both builds. On the host it follows emu/ntkernel.h and is served by the
// project's own library (platform/smclib); in the Windows kernel build it follows mingw-w64's
// <ddk/wdm.h> and the calls are imported from the system's library. It therefore includes
// nothing, uses only the kernel's own types and names, and stays valid kernel C++ (no
// exceptions, RTTI, C++ library or static constructors).
//
// Names, member order and member types follow Microsoft's public documentation of the library
// (SMARTCARD_EXTENSION and the records it embeds, the reader-function slots, the control codes
// and attributes, the library routines). Where the documentation does not fix a record, the
// comment at the record says so; its layout is then this library's own.
#pragma once

#ifndef __cplusplus
#error "the smart-card library declarations are C++"
#endif

// ---------------------------------------------------------------------------------------------
// Versions and sizes
// ---------------------------------------------------------------------------------------------
// The version of SMARTCARD_EXTENSION that a driver declares in its Version member, and the
// oldest version the library still serves.
#define SMCLIB_VERSION 0x150
#define SMCLIB_VERSION_REQUIRED 0x100

// The smallest request and reply buffers SmartcardInitialize creates; a smaller BufferSize is
// raised to it.
#define MIN_BUFFER_SIZE 288

// Longest ATR that ISO 7816-3 allows (TS, T0, up to 31 further bytes).
#define SCARD_ATR_LENGTH 33
#define MAXIMUM_ATR_LENGTH SCARD_ATR_LENGTH

// Capacity of the counted strings of VENDOR_ATTR.
#define MAXIMUM_ATTR_STRING_LENGTH 32

// Number of slots of SMARTCARD_EXTENSION.ReaderFunction.
#define MAXIMUM_SMARTCARD_READERS_FUNCTIONS 16

// ---------------------------------------------------------------------------------------------
// Reader-function slots: indexes into SMARTCARD_EXTENSION.ReaderFunction
// ---------------------------------------------------------------------------------------------
#define RDF_CARD_POWER 0
#define RDF_TRANSMIT 1
#define RDF_CARD_EJECT 2
#define RDF_READER_SWALLOW 3
#define RDF_CARD_TRACKING 4
#define RDF_SET_PROTOCOL 5
#define RDF_DEBUG_LEVEL 6
#define RDF_CARD_CONFISCATE 7
#define RDF_IOCTL_VENDOR 8
#define RDF_ATR_PARSE 9

// ---------------------------------------------------------------------------------------------
// Card states (SCARD_READER_CAPABILITIES.CurrentState, IOCTL_SMARTCARD_GET_STATE)
// ---------------------------------------------------------------------------------------------
#define SCARD_UNKNOWN 0     // the reader driver knows nothing of the card
#define SCARD_ABSENT 1      // no card in the reader
#define SCARD_PRESENT 2     // a card is in the reader, not yet in position for use
#define SCARD_SWALLOWED 3   // a card is in position for use, not powered
#define SCARD_POWERED 4     // the card is powered, its mode is not known
#define SCARD_NEGOTIABLE 5  // the card has been reset and awaits protocol negotiation
#define SCARD_SPECIFIC 6    // the card has been reset and a protocol is in force

// ---------------------------------------------------------------------------------------------
// Protocols (bit masks)
// ---------------------------------------------------------------------------------------------
#define SCARD_PROTOCOL_UNDEFINED 0x00000000
#define SCARD_PROTOCOL_T0 0x00000001
#define SCARD_PROTOCOL_T1 0x00000002
#define SCARD_PROTOCOL_RAW 0x00010000
#define SCARD_PROTOCOL_Tx (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
// For IOCTL_SMARTCARD_SET_PROTOCOL: use the card's implicit protocol with standard parameters,
// or negotiate the best parameters.
#define SCARD_PROTOCOL_DEFAULT 0x80000000
#define SCARD_PROTOCOL_OPTIMAL 0x00000000

// ---------------------------------------------------------------------------------------------
// Power actions (MinorIoControlCode of RDF_CARD_POWER; input of IOCTL_SMARTCARD_POWER)
// ---------------------------------------------------------------------------------------------
#define SCARD_POWER_DOWN 0
#define SCARD_COLD_RESET 1
#define SCARD_WARM_RESET 2

// ---------------------------------------------------------------------------------------------
// Reader types and mechanical properties (SCARD_READER_CAPABILITIES)
// ---------------------------------------------------------------------------------------------
#define SCARD_READER_TYPE_SERIAL 0x01
#define SCARD_READER_TYPE_PARALELL 0x02
#define SCARD_READER_TYPE_KEYBOARD 0x04
#define SCARD_READER_TYPE_SCSI 0x08
#define SCARD_READER_TYPE_IDE 0x10
#define SCARD_READER_TYPE_USB 0x20
#define SCARD_READER_TYPE_PCMCIA 0x40
#define SCARD_READER_TYPE_TPM 0x80
#define SCARD_READER_TYPE_NFC 0x100
#define SCARD_READER_TYPE_UICC 0x200
#define SCARD_READER_TYPE_VENDOR 0xF0

#define SCARD_READER_SWALLOWS 0x00000001
#define SCARD_READER_EJECTS 0x00000002
#define SCARD_READER_CONFISCATES 0x00000004
#define SCARD_READER_CONTACTLESS 0x00000008

// Protocol type selection (PTS_DATA.Type).
#define PTS_TYPE_DEFAULT 0x00
#define PTS_TYPE_OPTIMAL 0x01
#define PTS_TYPE_USER 0x02

// ---------------------------------------------------------------------------------------------
// Control codes
// ---------------------------------------------------------------------------------------------
#define SCARD_CTL_CODE(code) \
    CTL_CODE(FILE_DEVICE_SMARTCARD, (code), METHOD_BUFFERED, FILE_ANY_ACCESS)

#define IOCTL_SMARTCARD_POWER SCARD_CTL_CODE(1)
#define IOCTL_SMARTCARD_GET_ATTRIBUTE SCARD_CTL_CODE(2)
#define IOCTL_SMARTCARD_SET_ATTRIBUTE SCARD_CTL_CODE(3)
#define IOCTL_SMARTCARD_CONFISCATE SCARD_CTL_CODE(4)
#define IOCTL_SMARTCARD_TRANSMIT SCARD_CTL_CODE(5)
#define IOCTL_SMARTCARD_EJECT SCARD_CTL_CODE(6)
#define IOCTL_SMARTCARD_SWALLOW SCARD_CTL_CODE(7)
#define IOCTL_SMARTCARD_IS_PRESENT SCARD_CTL_CODE(10)
#define IOCTL_SMARTCARD_IS_ABSENT SCARD_CTL_CODE(11)
#define IOCTL_SMARTCARD_SET_PROTOCOL SCARD_CTL_CODE(12)
#define IOCTL_SMARTCARD_GET_STATE SCARD_CTL_CODE(14)
#define IOCTL_SMARTCARD_GET_LAST_ERROR SCARD_CTL_CODE(15)
#define IOCTL_SMARTCARD_GET_PERF_CNTR SCARD_CTL_CODE(16)
// PC/SC feature discovery; a device-specific function number, served by RDF_IOCTL_VENDOR.
#define IOCTL_SMARTCARD_GET_FEATURE_REQUEST SCARD_CTL_CODE(3400)

// Function numbers from 2048 to 4095 are the reader's own; the library hands such requests to
// RDF_IOCTL_VENDOR.
#define SCARD_CTL_FUNCTION_VENDOR_FIRST 2048
#define SCARD_CTL_FUNCTION_VENDOR_LAST 4095

// ---------------------------------------------------------------------------------------------
// Attributes (IOCTL_SMARTCARD_GET_ATTRIBUTE / SET_ATTRIBUTE): class in the high word, tag in
// the low word.
// ---------------------------------------------------------------------------------------------
#define SCARD_ATTR_VALUE(Class, Tag) ((((ULONG)(Class)) << 16) | ((ULONG)(Tag)))

#define SCARD_CLASS_VENDOR_INFO 1
#define SCARD_CLASS_COMMUNICATIONS 2
#define SCARD_CLASS_PROTOCOL 3
#define SCARD_CLASS_POWER_MGMT 4
#define SCARD_CLASS_SECURITY 5
#define SCARD_CLASS_MECHANICAL 6
#define SCARD_CLASS_VENDOR_DEFINED 7
#define SCARD_CLASS_IFD_PROTOCOL 8
#define SCARD_CLASS_ICC_STATE 9
#define SCARD_CLASS_PERF 0x7FFE
#define SCARD_CLASS_SYSTEM 0x7FFF

#define SCARD_ATTR_VENDOR_NAME SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0100)
#define SCARD_ATTR_VENDOR_IFD_TYPE SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0101)
#define SCARD_ATTR_VENDOR_IFD_VERSION SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0102)
#define SCARD_ATTR_VENDOR_IFD_SERIAL_NO SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_INFO, 0x0103)
#define SCARD_ATTR_CHANNEL_ID SCARD_ATTR_VALUE(SCARD_CLASS_COMMUNICATIONS, 0x0110)
#define SCARD_ATTR_PROTOCOL_TYPES SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0120)
#define SCARD_ATTR_ASYNC_PROTOCOL_TYPES SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0120)
#define SCARD_ATTR_DEFAULT_CLK SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0121)
#define SCARD_ATTR_MAX_CLK SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0122)
#define SCARD_ATTR_DEFAULT_DATA_RATE SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0123)
#define SCARD_ATTR_MAX_DATA_RATE SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0124)
#define SCARD_ATTR_MAX_IFSD SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0125)
#define SCARD_ATTR_SYNC_PROTOCOL_TYPES SCARD_ATTR_VALUE(SCARD_CLASS_PROTOCOL, 0x0126)
#define SCARD_ATTR_POWER_MGMT_SUPPORT SCARD_ATTR_VALUE(SCARD_CLASS_POWER_MGMT, 0x0131)
#define SCARD_ATTR_USER_TO_CARD_AUTH_DEVICE SCARD_ATTR_VALUE(SCARD_CLASS_SECURITY, 0x0140)
#define SCARD_ATTR_USER_AUTH_INPUT_DEVICE SCARD_ATTR_VALUE(SCARD_CLASS_SECURITY, 0x0142)
#define SCARD_ATTR_CHARACTERISTICS SCARD_ATTR_VALUE(SCARD_CLASS_MECHANICAL, 0x0150)
#define SCARD_ATTR_CURRENT_PROTOCOL_TYPE SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0201)
#define SCARD_ATTR_CURRENT_CLK SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0202)
#define SCARD_ATTR_CURRENT_F SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0203)
#define SCARD_ATTR_CURRENT_D SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0204)
#define SCARD_ATTR_CURRENT_N SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0205)
#define SCARD_ATTR_CURRENT_W SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0206)
#define SCARD_ATTR_CURRENT_IFSC SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0207)
#define SCARD_ATTR_CURRENT_IFSD SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0208)
#define SCARD_ATTR_CURRENT_BWT SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x0209)
#define SCARD_ATTR_CURRENT_CWT SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020A)
#define SCARD_ATTR_CURRENT_EBC_ENCODING SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020B)
#define SCARD_ATTR_EXTENDED_BWT SCARD_ATTR_VALUE(SCARD_CLASS_IFD_PROTOCOL, 0x020C)
#define SCARD_ATTR_ICC_PRESENCE SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0300)
#define SCARD_ATTR_ICC_INTERFACE_STATUS SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0301)
#define SCARD_ATTR_CURRENT_IO_STATE SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0302)
#define SCARD_ATTR_ATR_STRING SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0303)
#define SCARD_ATTR_ICC_TYPE_PER_ATR SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE, 0x0304)
#define SCARD_ATTR_ESC_RESET SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_DEFINED, 0xA000)
#define SCARD_ATTR_ESC_CANCEL SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_DEFINED, 0xA003)
#define SCARD_ATTR_ESC_AUTHREQUEST SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_DEFINED, 0xA005)
#define SCARD_ATTR_MAXINPUT SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_DEFINED, 0xA007)
#define SCARD_ATTR_DEVICE_UNIT SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0001)
#define SCARD_ATTR_DEVICE_IN_USE SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0002)
#define SCARD_ATTR_SUPRESS_T1_IFS_REQUEST SCARD_ATTR_VALUE(SCARD_CLASS_SYSTEM, 0x0007)

// ---------------------------------------------------------------------------------------------
// The device interface of smart-card readers
// ---------------------------------------------------------------------------------------------
DEFINE_GUID(GUID_DEVINTERFACE_SMARTCARD_READER, 0x50DD5230, 0xBA8A, 0x11D1, 0xBF, 0x5D, 0x00, 0x00,
            0xF8, 0x05, 0xF5, 0x30);

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------
// The protocol control information that heads every IOCTL_SMARTCARD_TRANSMIT request and reply.
typedef struct _SCARD_IO_REQUEST {
    ULONG dwProtocol;   // the protocol in force (SCARD_PROTOCOL_*)
    ULONG cbPciLength;  // length of this header and any protocol data that follows it
} SCARD_IO_REQUEST, *PSCARD_IO_REQUEST;
typedef const SCARD_IO_REQUEST* LPCSCARD_IO_REQUEST;

typedef struct _VENDOR_ATTR {
    struct {
        USHORT Length;  // bytes used in Buffer; no terminator is needed
        UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    } VendorName;
    struct {
        USHORT Length;
        UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    } IfdType;
    ULONG UnitNo;  // zero-based number of this reader among readers of its type
    struct {
        USHORT BuildNumber;
        UCHAR VersionMinor;
        UCHAR VersionMajor;
    } IfdVersion;
    struct {
        USHORT Length;
        UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    } IfdSerialNo;
    ULONG Reserved[25];
} VENDOR_ATTR, *PVENDOR_ATTR;

// One row of the library's ISO 7816-3 clock rate conversion table, indexed by FI: the clock
// rate conversion factor F and the highest clock frequency fs (Hz) the card then accepts.
typedef struct _CLOCK_RATE_CONVERSION {
    ULONG F;
    ULONG fs;
} CLOCK_RATE_CONVERSION, *PCLOCK_RATE_CONVERSION;

// One row of the library's bit rate adjustment table, indexed by DI: D as a fraction.
typedef struct _BIT_RATE_ADJUSTMENT {
    ULONG DNumerator;
    ULONG DDivisor;
} BIT_RATE_ADJUSTMENT, *PBIT_RATE_ADJUSTMENT;

typedef struct _PTS_DATA {
    UCHAR Type;          // PTS_TYPE_*
    UCHAR Fl;            // FI to propose in PTS1
    UCHAR Dl;            // DI to propose in PTS1
    ULONG CLKFrequency;  // card clock after the PTS, kHz
    ULONG DataRate;      // data rate after the PTS, bps
    UCHAR StopBits;      // guard time in etu after the PTS
} PTS_DATA, *PPTS_DATA;

typedef struct _SCARD_CARD_CAPABILITIES {
    BOOLEAN InversConvention;  // the card uses the inverse convention (TS = 0x3F)
    ULONG etu;                 // elementary time unit, microseconds
    struct {
        UCHAR Buffer[64];
        UCHAR Length;
    } ATR;
    struct {
        UCHAR Buffer[16];
        UCHAR Length;
    } HistoricalChars;
    PCLOCK_RATE_CONVERSION ClockRateConversion;  // the library's table, indexed by Fl
    PBIT_RATE_ADJUSTMENT BitRateAdjustment;      // the library's table, indexed by Dl
    UCHAR Fl;                                    // FI of TA1 (1 when absent)
    UCHAR Dl;                                    // DI of TA1 (1 when absent)
    UCHAR II;                                    // maximum programming current (TB1)
    UCHAR P;                                     // programming voltage, 0.1 V units (TB1)
    UCHAR N;                                     // extra guard time (TC1)
    ULONG GT;                                    // guard time, microseconds
    struct {
        ULONG Supported;  // protocols the card offers (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
        ULONG Selected;   // the protocol in force, 0 when none
    } Protocol;
    struct {
        UCHAR WI;  // waiting integer (TC2)
        ULONG WT;  // work waiting time, microseconds
    } T0;
    struct {
        UCHAR IFSC;  // information field size of the card
        UCHAR CWI;   // character waiting integer
        UCHAR BWI;   // block waiting integer
        UCHAR EDC;   // error detection code: 0 LRC, 1 CRC
        ULONG CWT;   // character waiting time, microseconds
        ULONG BWT;   // block waiting time, microseconds
        ULONG BGT;   // block guard time, microseconds
    } T1;
    PTS_DATA PtsData;
    UCHAR Reserved[100 - sizeof(PTS_DATA)];
} SCARD_CARD_CAPABILITIES, *PSCARD_CARD_CAPABILITIES;

typedef struct _SCARD_READER_CAPABILITIES {
    ULONG SupportedProtocols;  // SCARD_PROTOCOL_* the reader and its driver support
    ULONG Reserved;
    ULONG ReaderType;      // SCARD_READER_TYPE_*
    ULONG MechProperties;  // SCARD_READER_SWALLOWS | EJECTS | CONFISCATES | CONTACTLESS
    // The card state, SCARD_UNKNOWN to SCARD_SPECIFIC. Read and written only under the spin
    // lock of OsData.
    ULONG CurrentState;
    ULONG Channel;  // the reader's channel number (SCARD_ATTR_CHANNEL_ID)
    struct {
        ULONG Default;  // kHz
        ULONG Max;
    } CLKFrequency;
    struct {
        ULONG Default;  // bps
        ULONG Max;
    } DataRate;
    ULONG MaxIFSD;
    ULONG PowerMgmtSupport;
    ULONG CardConfiscated;
    struct _DataRatesSupported {
        PULONG List;
        UCHAR Entries;
    } DataRatesSupported;
    struct _CLKFrequenciesSupported {
        PULONG List;
        UCHAR Entries;
    } CLKFrequenciesSupported;
    UCHAR Reserved1[100 - sizeof(ULONG) - sizeof(struct _DataRatesSupported) -
                    sizeof(struct _CLKFrequenciesSupported)];
} SCARD_READER_CAPABILITIES, *PSCARD_READER_CAPABILITIES;

// The library's working buffers of a raw or protocol transmission.
typedef struct _SMARTCARD_REQUEST {
    PUCHAR Buffer;       // created by SmartcardInitialize
    ULONG BufferSize;    // set by the driver before SmartcardInitialize
    ULONG BufferLength;  // bytes of the request in Buffer
} SMARTCARD_REQUEST, *PSMARTCARD_REQUEST;

typedef struct _SMARTCARD_REPLY {
    PUCHAR Buffer;
    ULONG BufferSize;
    ULONG BufferLength;  // bytes of the reply in Buffer, set by the driver
} SMARTCARD_REPLY, *PSMARTCARD_REPLY;

// State of a T=0 exchange. The documentation available here names the record but not its
// members; these two are this library's.
typedef struct _T0_DATA {
    ULONG Lc;
    ULONG Le;
} T0_DATA, *PT0_DATA;

typedef struct _T1_DATA {
    UCHAR IFSC;
    UCHAR IFSD;
    ULONG BytesReceived;
    ULONG BytesSent;
    ULONG BytesToSend;
    UCHAR LastError;
    BOOLEAN MoreData;
    UCHAR NAD;
    ULONG OriginalState;
    UCHAR Resend;
    UCHAR Resynch;
    UCHAR RSN;
    UCHAR SSN;
    ULONG State;
    UCHAR Wtx;
    PUCHAR ReplyData;
    BOOLEAN WaitForReply;
    UCHAR InfBytesSent;
    UCHAR Reserved[10 - sizeof(PUCHAR) - sizeof(BOOLEAN) - sizeof(UCHAR)];
} T1_DATA, *PT1_DATA;

// Performance counters of the library; the driver only carries the pointer.
typedef struct _PERF_INFO* PPERF_INFO;

// The library's per-device record, created by SmartcardInitialize and freed by SmartcardExit.
// The documentation fixes only that SMARTCARD_EXTENSION.OsData points to it and that a driver
// uses DeviceObject (which the driver sets), SpinLock (which guards
// ReaderCapabilities.CurrentState) and NotificationIrp (the pending card-tracking request). The
// other members, and the order of all of them, are this library's own: the offsets need not
// match those of the system library, so a driver must reach only the three members above.
typedef struct _OS_DEP_DATA {
    PDEVICE_OBJECT DeviceObject;
    // The request a reader function is serving, or null.
    PIRP CurrentIrp;
    // The pending IOCTL_SMARTCARD_IS_PRESENT or IS_ABSENT request, or null. The library stores
    // it before it calls RDF_CARD_TRACKING; whoever takes it out to complete it does so while
    // holding the cancel spin lock.
    PIRP NotificationIrp;
    // Lets one reader function of the device run at a time.
    KMUTEX Mutex;
    // Guards ReaderCapabilities.CurrentState. Taken before the cancel spin lock when both are.
    KSPIN_LOCK SpinLock;
    struct {
        BOOLEAN Removed;     // release-and-wait has begun; acquisitions fail
        LONG RefCount;       // holds not yet released
        KEVENT RemoveEvent;  // signalled when Removed and RefCount reaches 0
    } RemoveLock;
} OS_DEP_DATA, *POS_DEP_DATA;

typedef struct _SMARTCARD_EXTENSION SMARTCARD_EXTENSION, *PSMARTCARD_EXTENSION;
// The driver's own record of the reader; the library only carries the pointer.
typedef struct _READER_EXTENSION* PREADER_EXTENSION;

struct _SMARTCARD_EXTENSION {
    ULONG Version;  // SMCLIB_VERSION
    VENDOR_ATTR VendorAttr;
    // The reader functions, indexed by RDF_*; an empty slot makes the library answer
    // STATUS_NOT_SUPPORTED.
    NTSTATUS (*ReaderFunction[MAXIMUM_SMARTCARD_READERS_FUNCTIONS])(PSMARTCARD_EXTENSION);
    SCARD_CARD_CAPABILITIES CardCapabilities;
    ULONG LastError;
    // The request a reader function serves, filled by the library before each call.
    struct {
        PULONG Information;  // the count of reply bytes returned to the caller
        PUCHAR RequestBuffer;
        ULONG RequestBufferLength;
        PUCHAR ReplyBuffer;
        ULONG ReplyBufferLength;
    } IoRequest;
    ULONG MajorIoControlCode;  // the control code of the request
    ULONG MinorIoControlCode;  // the power action, or the acceptable protocols
    POS_DEP_DATA OsData;
    SCARD_READER_CAPABILITIES ReaderCapabilities;
    PREADER_EXTENSION ReaderExtension;
    SMARTCARD_REPLY SmartcardReply;
    SMARTCARD_REQUEST SmartcardRequest;
    T0_DATA T0;
    T1_DATA T1;
    PPERF_INFO PerfInfo;
    ULONG Reserved[25 - sizeof(PPERF_INFO)];
};

// ---------------------------------------------------------------------------------------------
// Library calls
// ---------------------------------------------------------------------------------------------
extern "C" {

// Checks Version and the two BufferSize members, then creates OsData and the request and reply
// buffers. STATUS_SUCCESS, STATUS_UNSUCCESSFUL (version not served), STATUS_INVALID_PARAMETER
// (a buffer size beyond what the library creates), STATUS_INVALID_DEVICE_STATE (already
// initialised) or STATUS_INSUFFICIENT_RESOURCES; on failure nothing is left allocated.
NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION SmartcardExtension);
// Frees what SmartcardInitialize created; OsData and both buffers are null afterwards.
VOID SmartcardExit(PSMARTCARD_EXTENSION SmartcardExtension);

// Serves an IRP_MJ_DEVICE_CONTROL request: validates it, calls at most one reader function, and
// completes the request unless it keeps it pending (STATUS_PENDING). PASSIVE_LEVEL.
// Refusals, checked in this order before any reader function runs: an empty reader-function
// slot (STATUS_NOT_SUPPORTED); an input shorter than the request needs (STATUS_INVALID_PARAMETER:
// a ULONG for POWER, SET_PROTOCOL and the attribute requests, the SCARD_IO_REQUEST header for
// TRANSMIT) or an output too short for the reply (STATUS_BUFFER_TOO_SMALL: a ULONG for GET_STATE
// and SET_PROTOCOL, the header for TRANSMIT); no card (STATUS_NO_MEDIA) for POWER, SET_PROTOCOL
// and TRANSMIT; a card not reset (SET_PROTOCOL) or without a protocol in force (TRANSMIT):
// STATUS_INVALID_DEVICE_STATE; an unknown power action or a protocol mask without a known
// protocol: STATUS_INVALID_DEVICE_REQUEST; a TRANSMIT header whose cbPciLength is below 8 or past
// the input (STATUS_INVALID_PARAMETER) or whose dwProtocol is not the selected protocol
// (STATUS_INVALID_DEVICE_STATE); a code neither standard nor device-specific (function 2048 to
// 4095, METHOD_BUFFERED): STATUS_INVALID_DEVICE_REQUEST. IS_PRESENT and IS_ABSENT complete at
// once when the card state already matches, are refused with STATUS_DEVICE_BUSY while another
// tracking request waits, and are otherwise kept pending in OsData->NotificationIrp. A request
// that a reader function kept pending (it returned STATUS_PENDING) stays in OsData->CurrentIrp
// until the driver completes it; meanwhile every other request that would call a reader
// function is refused with STATUS_DEVICE_BUSY.
NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION SmartcardExtension, PIRP Irp);

// The remove lock. An acquisition fails with STATUS_DELETE_PENDING once release-and-wait has
// begun; each successful acquisition is released once, with the tag it was taken with.
NTSTATUS SmartcardAcquireRemoveLockWithTag(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Tag);
VOID SmartcardReleaseRemoveLockWithTag(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Tag);
NTSTATUS SmartcardAcquireRemoveLock(PSMARTCARD_EXTENSION SmartcardExtension);
VOID SmartcardReleaseRemoveLock(PSMARTCARD_EXTENSION SmartcardExtension);
// Gives up the caller's hold and returns when every other holder has released its hold.
// PASSIVE_LEVEL.
VOID SmartcardReleaseRemoveLockAndWait(PSMARTCARD_EXTENSION SmartcardExtension);

// Copies the caller's transmit request (SCARD_IO_REQUEST header, then the APDU) into
// SmartcardRequest.Buffer and sets SmartcardRequest.BufferLength.
NTSTATUS SmartcardRawRequest(PSMARTCARD_EXTENSION SmartcardExtension);
// Copies SmartcardReply.BufferLength bytes of SmartcardReply.Buffer to the caller and sets the
// returned length.
NTSTATUS SmartcardRawReply(PSMARTCARD_EXTENSION SmartcardExtension);

// Parses CardCapabilities.ATR by ISO 7816-3 and fills the card's capabilities.
// STATUS_SUCCESS, or STATUS_UNRECOGNIZED_MEDIA for an ATR the library refuses.
NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION SmartcardExtension);

}  // extern "C"

// SmartcardDeviceControl: the library's entry point for IRP_MJ_DEVICE_CONTROL.
//
// Each standard control code has one row in kControlRules: the reader function it needs, the
// smallest input and output it accepts, the card state it requires, and the routine that
// serves it. The checks run in that order, all before any reader function is called, and the
// card state is checked under the reader-function mutex so that it is the state the previous
// reader function left. Device-specific function numbers (2048 to 4095) go to
// RDF_IOCTL_VENDOR unchecked. Every request the library does not keep pending is completed
// here, with IO_NO_INCREMENT, with the status of the reader function or of the check that
// refused it; a refused request returns no data.

#include "library.hpp"

namespace smc {
namespace {

constexpr LONG kNoSlot = -1;

enum class CardRule : UCHAR {
    Any,
    Present,     // not SCARD_ABSENT
    Negotiated,  // reset and awaiting negotiation, or a protocol in force
    Specific,    // a protocol in force
};

struct Request {
    PSMARTCARD_EXTENSION ext;
    PIRP irp;
    ULONG code;
    PUCHAR buffer;  // the system buffer, input first and then output
    ULONG inputLength;
    ULONG outputLength;
};

using Handler = NTSTATUS (*)(Request&);

struct ControlRule {
    ULONG code;
    LONG slot;  // the reader function the request needs, or kNoSlot
    ULONG minInput;
    ULONG minOutput;
    CardRule card;
    bool serialised;  // runs under the reader-function mutex
    Handler handler;
};

ULONG ReadUlong(const UCHAR* bytes) {
    ULONG value;
    RtlCopyMemory(&value, bytes, sizeof(value));
    return value;
}

void SetInformation(Request& r, ULONG_PTR length) {
    r.irp->IoStatus.Information = length;
}

// Calls one reader function with the request described in IoRequest and the control codes.
NTSTATUS CallReader(Request& r, LONG slot, ULONG minorCode) {
    PSMARTCARD_EXTENSION ext = r.ext;
    ext->MajorIoControlCode = r.code;
    ext->MinorIoControlCode = minorCode;
    ext->IoRequest.RequestBuffer = r.buffer;
    ext->IoRequest.RequestBufferLength = r.inputLength;
    ext->IoRequest.ReplyBuffer = r.buffer;
    ext->IoRequest.ReplyBufferLength = r.outputLength;
    // IoStatus.Information is pointer-sized; it was zeroed whole, and the reader function
    // writes its low 32 bits.
    ext->IoRequest.Information = reinterpret_cast<PULONG>(&r.irp->IoStatus.Information);
    ext->OsData->CurrentIrp = r.irp;

    NTSTATUS status = ext->ReaderFunction[slot](ext);

    // A request the reader function keeps pending stays the current one until the driver
    // completes it; the library serves no other reader function meanwhile.
    if (status != STATUS_PENDING) ext->OsData->CurrentIrp = nullptr;
    if (status != STATUS_PENDING) {
        // The request is about to end; nothing may reach its buffers through the extension.
        ext->IoRequest.Information = nullptr;
        ext->IoRequest.RequestBuffer = nullptr;
        ext->IoRequest.RequestBufferLength = 0;
        ext->IoRequest.ReplyBuffer = nullptr;
        ext->IoRequest.ReplyBufferLength = 0;
    }
    return status;
}

NTSTATUS ServeReaderFunction(Request& r, LONG slot) {
    return CallReader(r, slot, 0);
}

NTSTATUS ServeVendor(Request& r) {
    return ServeReaderFunction(r, RDF_IOCTL_VENDOR);
}
NTSTATUS ServeEject(Request& r) {
    return ServeReaderFunction(r, RDF_CARD_EJECT);
}
NTSTATUS ServeSwallow(Request& r) {
    return ServeReaderFunction(r, RDF_READER_SWALLOW);
}
NTSTATUS ServeConfiscate(Request& r) {
    return ServeReaderFunction(r, RDF_CARD_CONFISCATE);
}

NTSTATUS ServeGetState(Request& r) {
    const ULONG state = ReadCardState(r.ext);
    RtlCopyMemory(r.buffer, &state, sizeof(state));
    SetInformation(r, sizeof(state));
    return STATUS_SUCCESS;
}

NTSTATUS ServeLastError(Request& r) {
    const ULONG lastError = r.ext->LastError;
    RtlCopyMemory(r.buffer, &lastError, sizeof(lastError));
    SetInformation(r, sizeof(lastError));
    return STATUS_SUCCESS;
}

NTSTATUS ServeNotSupported(Request&) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS ServePower(Request& r) {
    const ULONG action = ReadUlong(r.buffer);
    if (action != SCARD_POWER_DOWN && action != SCARD_COLD_RESET && action != SCARD_WARM_RESET) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return CallReader(r, RDF_CARD_POWER, action);
}

NTSTATUS ServeSetProtocol(Request& r) {
    const ULONG acceptable = ReadUlong(r.buffer);
    constexpr ULONG kKnown =
        SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_RAW | SCARD_PROTOCOL_DEFAULT;
    if ((acceptable & kKnown) == 0) return STATUS_INVALID_DEVICE_REQUEST;
    return CallReader(r, RDF_SET_PROTOCOL, acceptable);
}

NTSTATUS ServeTransmit(Request& r) {
    SCARD_IO_REQUEST header;
    RtlCopyMemory(&header, r.buffer, sizeof(header));
    if (header.cbPciLength < sizeof(SCARD_IO_REQUEST) || header.cbPciLength > r.inputLength) {
        return STATUS_INVALID_PARAMETER;
    }
    if (header.dwProtocol != r.ext->CardCapabilities.Protocol.Selected) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    r.ext->SmartcardRequest.BufferLength = 0;
    r.ext->SmartcardReply.BufferLength = 0;
    return CallReader(r, RDF_TRANSMIT, 0);
}

// IS_PRESENT and IS_ABSENT. A request whose condition already holds completes at once.
// Otherwise it is marked pending and stored in NotificationIrp before the reader function is
// called, so that whoever takes it out of the slot (a card event, its cancel routine, a
// cleanup) may complete it at any moment from then on; the library then returns STATUS_PENDING
// and touches the request again only while it still finds it in the slot, under the cancel
// spin lock that every taker holds.
NTSTATUS ServeTracking(Request& r) {
    POS_DEP_DATA os = r.ext->OsData;
    const bool wantPresent = r.code == IOCTL_SMARTCARD_IS_PRESENT;
    bool busy = false;
    {
        KIRQL irql;
        KeAcquireSpinLock(&os->SpinLock, &irql);
        const ULONG state = r.ext->ReaderCapabilities.CurrentState;
        if (wantPresent ? state > SCARD_ABSENT : state == SCARD_ABSENT) {
            KeReleaseSpinLock(&os->SpinLock, irql);
            return STATUS_SUCCESS;
        }
        KIRQL cancelIrql;
        IoAcquireCancelSpinLock(&cancelIrql);
        if (os->NotificationIrp != nullptr) {
            busy = true;
        } else {
            IoMarkIrpPending(r.irp);
            os->NotificationIrp = r.irp;
        }
        IoReleaseCancelSpinLock(cancelIrql);
        KeReleaseSpinLock(&os->SpinLock, irql);
    }
    if (busy) return STATUS_DEVICE_BUSY;

    const NTSTATUS status = CallReader(r, RDF_CARD_TRACKING, 0);
    // A tracking request waits in NotificationIrp, not as the current request: the reader's
    // other functions go on being served while it waits.
    os->CurrentIrp = nullptr;

    // A tracking function that did not keep the request ends it here, with its status. A
    // request it kept is its own from now on: the library does not look at its Cancel flag,
    // so a request cancelled before the tracking function set its cancel routine is ended by
    // the tracking function, or waits for its next card event. A request still in the slot
    // has not been completed, and no cancel routine is running for it while the cancel spin
    // lock is held.
    PIRP finished = nullptr;
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    if (os->NotificationIrp == r.irp && status != STATUS_PENDING) {
        os->NotificationIrp = nullptr;
        (void)IoSetCancelRoutine(r.irp, nullptr);
        finished = r.irp;
    }
    IoReleaseCancelSpinLock(cancelIrql);
    if (finished != nullptr) {
        finished->IoStatus.Status = status;
        finished->IoStatus.Information = 0;
        IofCompleteRequest(finished, IO_NO_INCREMENT);
    }
    return STATUS_PENDING;
}

// ----- attributes --------------------------------------------------------------------------

struct AttributeValue {
    UCHAR bytes[64];
    ULONG length = 0;
    NTSTATUS status = STATUS_SUCCESS;

    void Ulong(ULONG value) {
        RtlCopyMemory(bytes, &value, sizeof(value));
        length = sizeof(value);
    }
    void Byte(UCHAR value) {
        bytes[0] = value;
        length = 1;
    }
    void Bytes(const UCHAR* data, ULONG count) {
        if (count > sizeof(bytes)) count = sizeof(bytes);
        RtlCopyMemory(bytes, data, count);
        length = count;
    }
};

// Card: the attribute describes the card in the reader and exists only after a reset.
enum class AttributeNeeds : UCHAR { Nothing, Card };

struct AttributeRule {
    ULONG id;
    AttributeNeeds needs;
    void (*read)(PSMARTCARD_EXTENSION ext, ULONG state, AttributeValue& value);
};

ULONG StringLength(USHORT length) {
    return length > MAXIMUM_ATTR_STRING_LENGTH ? MAXIMUM_ATTR_STRING_LENGTH : length;
}

// SCARD_ATTR_ICC_PRESENCE: 0 no card, 2 a card present (and, in a reader that swallows
// cards, swallowed), 1 a card present but not yet swallowed, which only a reader that swallows
// cards can report.
UCHAR IccPresence(PSMARTCARD_EXTENSION ext, ULONG state) {
    if (state <= SCARD_ABSENT) return 0;
    const bool swallows = (ext->ReaderCapabilities.MechProperties & SCARD_READER_SWALLOWS) != 0;
    return swallows && state == SCARD_PRESENT ? 1 : 2;
}

const AttributeRule kAttributeRules[] = {
    {SCARD_ATTR_VENDOR_NAME, AttributeNeeds::Nothing,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         v.Bytes(e->VendorAttr.VendorName.Buffer, StringLength(e->VendorAttr.VendorName.Length));
     }},
    {SCARD_ATTR_VENDOR_IFD_TYPE, AttributeNeeds::Nothing,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         v.Bytes(e->VendorAttr.IfdType.Buffer, StringLength(e->VendorAttr.IfdType.Length));
     }},
    {SCARD_ATTR_VENDOR_IFD_VERSION, AttributeNeeds::Nothing,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         const auto& version = e->VendorAttr.IfdVersion;
         v.Ulong((ULONG{version.VersionMajor} << 24) | (ULONG{version.VersionMinor} << 16) |
                 version.BuildNumber);
     }},
    {SCARD_ATTR_VENDOR_IFD_SERIAL_NO, AttributeNeeds::Nothing,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         if (e->VendorAttr.IfdSerialNo.Length == 0) {
             v.status = STATUS_NOT_SUPPORTED;
             return;
         }
         v.Bytes(e->VendorAttr.IfdSerialNo.Buffer, StringLength(e->VendorAttr.IfdSerialNo.Length));
     }},
    {SCARD_ATTR_DEVICE_UNIT, AttributeNeeds::Nothing,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) { v.Ulong(e->VendorAttr.UnitNo); }},
    {SCARD_ATTR_CHANNEL_ID, AttributeNeeds::Nothing,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         // 0xDDDDCCCC: the channel type (the reader type) and the channel number.
         v.Ulong((e->ReaderCapabilities.ReaderType << 16) |
                 (e->ReaderCapabilities.Channel & 0xFFFF));
     }},
    {SCARD_ATTR_CHARACTERISTICS, AttributeNeeds::Nothing,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         v.Ulong(e->ReaderCapabilities.MechProperties);
     }},
    {SCARD_ATTR_PROTOCOL_TYPES, AttributeNeeds::Nothing,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         v.Ulong(e->ReaderCapabilities.SupportedProtocols);
     }},
    {SCARD_ATTR_DEFAULT_CLK, AttributeNeeds::Nothing,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         v.Ulong(e->ReaderCapabilities.CLKFrequency.Default);
     }},
    {SCARD_ATTR_MAX_CLK, AttributeNeeds::Nothing,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         v.Ulong(e->ReaderCapabilities.CLKFrequency.Max);
     }},
    {SCARD_ATTR_DEFAULT_DATA_RATE, AttributeNeeds::Nothing,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         v.Ulong(e->ReaderCapabilities.DataRate.Default);
     }},
    {SCARD_ATTR_MAX_DATA_RATE, AttributeNeeds::Nothing,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         v.Ulong(e->ReaderCapabilities.DataRate.Max);
     }},
    {SCARD_ATTR_MAX_IFSD, AttributeNeeds::Nothing,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         v.Ulong(e->ReaderCapabilities.MaxIFSD);
     }},
    {SCARD_ATTR_POWER_MGMT_SUPPORT, AttributeNeeds::Nothing,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         v.Ulong(e->ReaderCapabilities.PowerMgmtSupport);
     }},
    {SCARD_ATTR_CURRENT_PROTOCOL_TYPE, AttributeNeeds::Nothing,
     [](PSMARTCARD_EXTENSION e, ULONG state, AttributeValue& v) {
         v.Ulong(state == SCARD_SPECIFIC ? e->CardCapabilities.Protocol.Selected : 0);
     }},
    {SCARD_ATTR_ICC_PRESENCE, AttributeNeeds::Nothing,
     [](PSMARTCARD_EXTENSION e, ULONG state, AttributeValue& v) { v.Byte(IccPresence(e, state)); }},
    {SCARD_ATTR_ICC_INTERFACE_STATUS, AttributeNeeds::Nothing,
     [](PSMARTCARD_EXTENSION, ULONG state, AttributeValue& v) {
         v.Byte(state >= SCARD_POWERED ? 1 : 0);
     }},
    {SCARD_ATTR_ATR_STRING, AttributeNeeds::Card,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         v.Bytes(e->CardCapabilities.ATR.Buffer, e->CardCapabilities.ATR.Length);
     }},
    {SCARD_ATTR_CURRENT_CLK, AttributeNeeds::Card,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         v.Ulong(e->ReaderCapabilities.CLKFrequency.Default);
     }},
    {SCARD_ATTR_CURRENT_F, AttributeNeeds::Card,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         const auto& card = e->CardCapabilities;
         if (card.ClockRateConversion == nullptr || card.Fl > 15) {
             v.status = STATUS_INVALID_DEVICE_STATE;
             return;
         }
         v.Ulong(card.ClockRateConversion[card.Fl].F);
     }},
    {SCARD_ATTR_CURRENT_D, AttributeNeeds::Card,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         const auto& card = e->CardCapabilities;
         if (card.BitRateAdjustment == nullptr || card.Dl > 15 ||
             card.BitRateAdjustment[card.Dl].DDivisor == 0) {
             v.status = STATUS_INVALID_DEVICE_STATE;
             return;
         }
         const auto& d = card.BitRateAdjustment[card.Dl];
         v.Ulong(d.DNumerator / d.DDivisor);
     }},
    {SCARD_ATTR_CURRENT_N, AttributeNeeds::Card,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) { v.Ulong(e->CardCapabilities.N); }},
    {SCARD_ATTR_CURRENT_W, AttributeNeeds::Card,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) { v.Ulong(e->CardCapabilities.T0.WI); }},
    {SCARD_ATTR_CURRENT_IFSC, AttributeNeeds::Card,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) {
         v.Ulong(e->CardCapabilities.T1.IFSC);
     }},
    {SCARD_ATTR_CURRENT_IFSD, AttributeNeeds::Card,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) { v.Ulong(e->T1.IFSD); }},
    {SCARD_ATTR_CURRENT_BWT, AttributeNeeds::Card,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) { v.Ulong(e->CardCapabilities.T1.BWT); }},
    {SCARD_ATTR_CURRENT_CWT, AttributeNeeds::Card,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) { v.Ulong(e->CardCapabilities.T1.CWT); }},
    {SCARD_ATTR_CURRENT_EBC_ENCODING, AttributeNeeds::Card,
     [](PSMARTCARD_EXTENSION e, ULONG, AttributeValue& v) { v.Ulong(e->CardCapabilities.T1.EDC); }},
};

bool VendorDefined(ULONG attribute) {
    return (attribute >> 16) == SCARD_CLASS_VENDOR_DEFINED;
}

NTSTATUS ServeVendorAttribute(Request& r) {
    if (r.ext->ReaderFunction[RDF_IOCTL_VENDOR] == nullptr) return STATUS_NOT_SUPPORTED;
    return CallReader(r, RDF_IOCTL_VENDOR, 0);
}

NTSTATUS ServeGetAttribute(Request& r) {
    const ULONG attribute = ReadUlong(r.buffer);
    if (VendorDefined(attribute)) return ServeVendorAttribute(r);
    for (const AttributeRule& rule : kAttributeRules) {
        if (rule.id != attribute) continue;
        const ULONG state = ReadCardState(r.ext);
        if (rule.needs == AttributeNeeds::Card) {
            if (state == SCARD_ABSENT) return STATUS_NO_MEDIA;
            if (state < SCARD_NEGOTIABLE) return STATUS_INVALID_DEVICE_STATE;
        }
        AttributeValue value;
        rule.read(r.ext, state, value);
        if (!NT_SUCCESS(value.status)) return value.status;
        if (value.length > r.outputLength) return STATUS_BUFFER_TOO_SMALL;
        RtlCopyMemory(r.buffer, value.bytes, value.length);
        SetInformation(r, value.length);
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS ServeSetAttribute(Request& r) {
    const ULONG attribute = ReadUlong(r.buffer);
    if (VendorDefined(attribute)) return ServeVendorAttribute(r);
    // The resource manager tells the reader that an application uses it, or no longer does;
    // the library accepts the notice and keeps nothing of it.
    if (attribute == SCARD_ATTR_DEVICE_IN_USE) return STATUS_SUCCESS;
    if (attribute == SCARD_ATTR_SUPRESS_T1_IFS_REQUEST) {
        if (r.inputLength < sizeof(ULONG) + 1) return STATUS_INVALID_PARAMETER;
        Device(r.ext->OsData)->suppressT1IfsRequest = r.buffer[sizeof(ULONG)] != 0 ? TRUE : FALSE;
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_SUPPORTED;
}

// ----- the table ---------------------------------------------------------------------------

constexpr ULONG kUlong = sizeof(ULONG);

const ControlRule kControlRules[] = {
    // code, reader function, smallest input, smallest output, card state, serialised, server
    {IOCTL_SMARTCARD_POWER, RDF_CARD_POWER, kUlong, 0, CardRule::Present, true, ServePower},
    {IOCTL_SMARTCARD_GET_ATTRIBUTE, kNoSlot, kUlong, 0, CardRule::Any, true, ServeGetAttribute},
    {IOCTL_SMARTCARD_SET_ATTRIBUTE, kNoSlot, kUlong, 0, CardRule::Any, true, ServeSetAttribute},
    {IOCTL_SMARTCARD_CONFISCATE, RDF_CARD_CONFISCATE, 0, 0, CardRule::Present, true,
     ServeConfiscate},
    {IOCTL_SMARTCARD_TRANSMIT, RDF_TRANSMIT, sizeof(SCARD_IO_REQUEST), sizeof(SCARD_IO_REQUEST),
     CardRule::Specific, true, ServeTransmit},
    {IOCTL_SMARTCARD_EJECT, RDF_CARD_EJECT, 0, 0, CardRule::Present, true, ServeEject},
    {IOCTL_SMARTCARD_SWALLOW, RDF_READER_SWALLOW, 0, 0, CardRule::Present, true, ServeSwallow},
    {IOCTL_SMARTCARD_IS_PRESENT, RDF_CARD_TRACKING, 0, 0, CardRule::Any, true, ServeTracking},
    {IOCTL_SMARTCARD_IS_ABSENT, RDF_CARD_TRACKING, 0, 0, CardRule::Any, true, ServeTracking},
    {IOCTL_SMARTCARD_SET_PROTOCOL, RDF_SET_PROTOCOL, kUlong, kUlong, CardRule::Negotiated, true,
     ServeSetProtocol},
    // The card state alone, without waiting for a reader function that may block for long.
    {IOCTL_SMARTCARD_GET_STATE, kNoSlot, 0, kUlong, CardRule::Any, false, ServeGetState},
    {IOCTL_SMARTCARD_GET_LAST_ERROR, kNoSlot, 0, kUlong, CardRule::Any, true, ServeLastError},
    {IOCTL_SMARTCARD_GET_PERF_CNTR, kNoSlot, 0, 0, CardRule::Any, false, ServeNotSupported},
};

// Requests with a device-specific function number.
const ControlRule kVendorRule = {0, RDF_IOCTL_VENDOR, 0, 0, CardRule::Any, true, ServeVendor};

bool IsVendorCode(ULONG code) {
    const ULONG function = (code >> 2) & 0xFFF;
    return (code >> 16) == FILE_DEVICE_SMARTCARD && METHOD_FROM_CTL_CODE(code) == METHOD_BUFFERED &&
           function >= SCARD_CTL_FUNCTION_VENDOR_FIRST &&
           function <= SCARD_CTL_FUNCTION_VENDOR_LAST;
}

const ControlRule* FindRule(ULONG code) {
    for (const ControlRule& rule : kControlRules) {
        if (rule.code == code) return &rule;
    }
    return IsVendorCode(code) ? &kVendorRule : nullptr;
}

NTSTATUS CheckCard(PSMARTCARD_EXTENSION ext, CardRule rule) {
    if (rule == CardRule::Any) return STATUS_SUCCESS;
    const ULONG state = ReadCardState(ext);
    if (state == SCARD_ABSENT) return STATUS_NO_MEDIA;
    switch (rule) {
        case CardRule::Negotiated:
            if (state != SCARD_NEGOTIABLE && state != SCARD_SPECIFIC) {
                return STATUS_INVALID_DEVICE_STATE;
            }
            break;
        case CardRule::Specific:
            if (state != SCARD_SPECIFIC) return STATUS_INVALID_DEVICE_STATE;
            break;
        default:
            break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Validate(const Request& r, const ControlRule& rule) {
    if (rule.slot != kNoSlot && r.ext->ReaderFunction[rule.slot] == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if ((r.inputLength != 0 || r.outputLength != 0) && r.buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (r.inputLength < rule.minInput) return STATUS_INVALID_PARAMETER;
    if (r.outputLength < rule.minOutput) return STATUS_BUFFER_TOO_SMALL;
    return STATUS_SUCCESS;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Completes a request the library does not keep pending with the status and the returned
// length; a refused request returns nothing, and no request returns more than its output
// buffer holds.
NTSTATUS Finish(Request& r, NTSTATUS status) {
    if (status == STATUS_PENDING) return status;
    if (r.irp->IoStatus.Information > r.outputLength) {
        char detail[160];
        Format(detail, sizeof(detail),
               "control code 0x%08X: the reader function returned %llu bytes for an "
               "output buffer of %u",
               static_cast<unsigned>(r.code),
               static_cast<unsigned long long>(r.irp->IoStatus.Information),
               static_cast<unsigned>(r.outputLength));
        emu::verifier::Report(emu::Rule::Other, DescribeExtension(r.ext), detail);
        r.irp->IoStatus.Information = r.outputLength;
    }
    return Complete(r.irp, status);
}

}  // namespace
}  // namespace smc

using namespace smc;

extern "C" NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION SmartcardExtension, PIRP Irp) {
    if (Irp == nullptr) return STATUS_INVALID_PARAMETER;
    Irp->IoStatus.Information = 0;
    if (SmartcardExtension == nullptr) return Complete(Irp, STATUS_INVALID_PARAMETER);
    if (SmartcardExtension->Version < SMCLIB_VERSION_REQUIRED ||
        SmartcardExtension->Version > SMCLIB_VERSION) {
        return Complete(Irp, STATUS_UNSUCCESSFUL);
    }
    if (SmartcardExtension->OsData == nullptr) return Complete(Irp, STATUS_DEVICE_REMOVED);

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) {
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    Request request{SmartcardExtension,
                    Irp,
                    stack->Parameters.DeviceIoControl.IoControlCode,
                    static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer),
                    stack->Parameters.DeviceIoControl.InputBufferLength,
                    stack->Parameters.DeviceIoControl.OutputBufferLength};
    const ControlRule* rule = FindRule(request.code);
    if (rule == nullptr) return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);

    NTSTATUS status = Validate(request, *rule);
    if (!NT_SUCCESS(status)) return Complete(Irp, status);

    if (!rule->serialised) return Finish(request, rule->handler(request));

    POS_DEP_DATA os = SmartcardExtension->OsData;
    (void)KeWaitForSingleObject(&os->Mutex, Executive, KernelMode, FALSE, nullptr);
    if (os->CurrentIrp != nullptr && emu::RequestInProgress(os->CurrentIrp)) {
        (void)KeReleaseMutex(&os->Mutex, FALSE);
        return Complete(Irp, STATUS_DEVICE_BUSY);
    }
    os->CurrentIrp = nullptr;
    status = CheckCard(SmartcardExtension, rule->card);
    if (NT_SUCCESS(status)) status = rule->handler(request);
    (void)KeReleaseMutex(&os->Mutex, FALSE);
    return Finish(request, status);
}

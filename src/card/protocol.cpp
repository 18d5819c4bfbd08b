// Protocol selection, made entirely in the driver: the reader frames T=0 and T=1 itself, so no
// packet goes to the reader and no protocol and parameter selection takes place with the card.
//
// A request that names no protocol the card offers is refused and changes nothing: reporting
// success there would leave the card in SCARD_SPECIFIC with no protocol in force.
#include "../link/link.h"
#include "card.h"

namespace {

constexpr ULONG PROTOCOL_REPLY_SIZE = sizeof(ULONG);

BRISVEL_NODISCARD NTSTATUS ReplyProtocol(PSMARTCARD_EXTENSION SmartcardExtension) {
    const ULONG selected = SmartcardExtension->CardCapabilities.Protocol.Selected;
    RtlCopyMemory(SmartcardExtension->IoRequest.ReplyBuffer, &selected, PROTOCOL_REPLY_SIZE);
    if (SmartcardExtension->IoRequest.Information != nullptr) {
        *SmartcardExtension->IoRequest.Information = PROTOCOL_REPLY_SIZE;
    }
    return STATUS_SUCCESS;
}

}  // namespace

_Use_decl_annotations_ NTSTATUS SetProtocol(PSMARTCARD_EXTENSION SmartcardExtension) {
    BRISVEL_ASSERT_PASSIVE();
    if (SmartcardExtension->IoRequest.ReplyBuffer == nullptr ||
        SmartcardExtension->IoRequest.ReplyBufferLength < PROTOCOL_REPLY_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    SCARD_CARD_CAPABILITIES& card = SmartcardExtension->CardCapabilities;
    const ULONG requested = SmartcardExtension->MinorIoControlCode;

    // A requested protocol already in force: the caller is told which one.
    if (GetCardState(SmartcardExtension) == SCARD_SPECIFIC &&
        (card.Protocol.Selected & requested) != 0) {
        return ReplyProtocol(SmartcardExtension);
    }

    // T=1 wins when the caller and the card both allow it.
    const ULONG possible = requested & card.Protocol.Supported;
    if (possible & SCARD_PROTOCOL_T1) {
        card.Protocol.Selected = SCARD_PROTOCOL_T1;
    } else if (possible & SCARD_PROTOCOL_T0) {
        card.Protocol.Selected = SCARD_PROTOCOL_T0;
    } else {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    SetCardState(SmartcardExtension, SCARD_SPECIFIC);
    return ReplyProtocol(SmartcardExtension);
}

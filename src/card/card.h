// Card services: the smart-card library's reader functions for card power and ATR, APDU
// transmit and protocol selection, and the device-control gate. Everything the other
// subsystems may call of it is declared here.
#pragma once

#include "../seam.h"

// Tags of the library's remove lock, one per kind of holder, so that a hold left behind names
// the path that took it. Each is the tag's characters as they lie in memory.
enum : ULONG {
    REMOVE_LOCK_TAG_IOCTL = 0x74636F49,  // "Ioct": device control
    REMOVE_LOCK_TAG_POWER = 0x00506F77,  // "woP": power
    REMOVE_LOCK_TAG_PNP = 0x00506E50,    // "PnP": Plug and Play
};

// The longest command APDU that TransmitApdu sends: AddDevice sizes the library's request buffer
// to MIN_BUFFER_SIZE, and the request carries the APDU behind its SCARD_IO_REQUEST header. Only
// short APDUs are served.
constexpr ULONG TRANSMIT_APDU_MAX_SIZE = MIN_BUFFER_SIZE - sizeof(SCARD_IO_REQUEST);

// The RDF_CARD_POWER reader function: power down, cold reset or warm reset, by
// MinorIoControlCode; the ATR in IoRequest.ReplyBuffer.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    CardPower(_Inout_ PSMARTCARD_EXTENSION SmartcardExtension);
// The RDF_TRANSMIT reader function: one command APDU to the card and its response back.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    TransmitApdu(_Inout_ PSMARTCARD_EXTENSION SmartcardExtension);
// The RDF_SET_PROTOCOL reader function.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    SetProtocol(_Inout_ PSMARTCARD_EXTENSION SmartcardExtension);
// The IRP_MJ_DEVICE_CONTROL dispatch routine: the gate in front of the smart-card library.
_Dispatch_type_(IRP_MJ_DEVICE_CONTROL) DRIVER_DISPATCH DispatchDeviceControl;

// Card services: the smart-card library's reader functions for card power and ATR, APDU
// transmit and protocol selection, and the device-control gate. Everything the other
// subsystems may call of it is declared here.
#pragma once

#include "../seam.h"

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

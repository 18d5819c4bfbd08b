// PIN pad and vendor services: the vendor requests, feature discovery, PIN properties and the
// PIN entry procedure. Everything the other subsystems may call of it is declared here.
#pragma once

#include "../seam.h"

// The RDF_IOCTL_VENDOR reader function: every device-control request the smart-card library
// does not serve itself.
_IRQL_requires_max_(PASSIVE_LEVEL) BRISVEL_NODISCARD NTSTATUS
    VendorIoctl(_Inout_ PSMARTCARD_EXTENSION SmartcardExtension);

// The driver's records for one plugged reader, built as device creation and USB configuration
// build them, for the programs and tests that exercise the reader link on its own: a device
// object of a host driver attached above the reader's PDO, the records with their events and
// mutex, the smart-card library's initialisation, and the configured pipes. The host driver
// answers device control through the library (so an application's tracking request reaches
// CardTracking) and lets create, close and cleanup succeed.
#pragma once

#include <string>

#include "link/link.h"
#include "sim/machine.hpp"

namespace tools {

class LinkDevice {
 public:
    LinkDevice() = default;
    ~LinkDevice() { Destroy(); }
    LinkDevice(const LinkDevice&) = delete;
    LinkDevice& operator=(const LinkDevice&) = delete;

    // Builds the records above `reader`; on failure `error` says which step failed.
    NTSTATUS Create(sim::PluggedReader& reader, std::string* error = nullptr);
    // As removal does: ends a tracking request, stops the standing read, aborts both pipes,
    // waits for the transfers to end, shuts the library down, frees the records, detaches and
    // deletes the device object. Returns the transfers still outstanding afterwards (0).
    uint64_t Destroy();

    PDEVICE_OBJECT Fdo() const { return fdo_; }
    PDEVICE_EXTENSION DevExt() const { return devExt_; }
    PSMARTCARD_EXTENSION Smartcard() const { return &devExt_->SmartcardExtension; }
    READER_EXTENSION* Reader() const { return devExt_->SmartcardExtension.ReaderExtension; }

 private:
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_EXTENSION devExt_ = nullptr;
    bool initialized_ = false;
};

// Sends one URB to `lower` and waits for it.
NTSTATUS SubmitUrb(PDEVICE_OBJECT lower, PURB urb);

}  // namespace tools

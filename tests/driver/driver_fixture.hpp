// The fixture of the driver frame's tests: a machine with the real driver loaded through
// DriverEntry, readers plugged on the emulated bus with a recording lower filter under the
// driver's device, and helpers that read like the system's and an application's story.
#pragma once

#include <memory>
#include <vector>

#include "../common/emu_fixture.hpp"
#include "driver/driver.h"
#include "emu/smclib_host.hpp"
#include "lower_filter.hpp"
#include "sim/machine.hpp"

namespace drivertest {

constexpr ULONG kPoolTag = BRISVEL_POOL_TAG;

class DriverTest : public emu::testing::EmuTest {
 protected:
    struct Plugged {
        sim::PluggedReader* reader;
        std::unique_ptr<LowerFilter> filter;
    };

    explicit DriverTest(emu::KernelConfig config = {}) : EmuTest(std::move(config)) {
        UnitBitmap = 0;
        DeviceCount = 0;
        machine_ = std::make_unique<sim::Machine>();
    }

    void TearDown() override {
        // Removes every device and unloads the driver; the unload fails the verifier when the
        // driver left pool or requests behind.
        machine_.reset();
        plugged_.clear();
        EmuTest::TearDown();
    }

    void Load() { ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS); }

    // Plugs a reader with a lower filter above its PDO; the driver is not yet involved.
    sim::PluggedReader& Plug(sim::ReaderConfig config = {},
                             emu::usb::Descriptors descriptors = emu::usb::descriptors::Reader()) {
        Plugged p;
        p.reader = &machine_->Plug(std::move(config), std::move(descriptors));
        p.filter = std::make_unique<LowerFilter>(p.reader->Pdo());
        plugged_.push_back(std::move(p));
        return *plugged_.back().reader;
    }

    LowerFilter& Filter(const sim::PluggedReader& reader) {
        for (Plugged& p : plugged_) {
            if (p.reader == &reader) return *p.filter;
        }
        throw std::logic_error("reader not plugged by the fixture");
    }

    // Loads the driver if needed, plugs a reader, creates and starts its device.
    sim::PluggedReader& PlugAndStart(sim::ReaderConfig config = {}) {
        if (machine_->driver() == nullptr) Load();
        sim::PluggedReader& reader = Plug(std::move(config));
        EXPECT_EQ(machine_->AddAndStart(reader), STATUS_SUCCESS);
        return reader;
    }

    // The same, with a card in the reader before the start's status query.
    sim::PluggedReader& PlugCardAndStart(sim::ReaderConfig config = {}) {
        if (machine_->driver() == nullptr) Load();
        sim::PluggedReader& reader = Plug(std::move(config));
        reader.InsertCard(std::make_shared<sim::IsoCard>());
        EXPECT_EQ(machine_->AddAndStart(reader), STATUS_SUCCESS);
        return reader;
    }

    // IOCTL_SMARTCARD_POWER with a cold reset, dispatched on a thread of its own.
    static std::unique_ptr<sim::PendingIo> ColdResetOnThread(sim::FileHandle& handle) {
        static const ULONG coldReset = SCARD_COLD_RESET;
        return handle.SubmitOnThread(IOCTL_SMARTCARD_POWER,
                                     {reinterpret_cast<const uint8_t*>(&coldReset), sizeof(ULONG)},
                                     64);
    }

    // The driver's device of the reader: the top of its stack while the driver is attached.
    static PDEVICE_OBJECT Fdo(const sim::PluggedReader& reader) {
        PDEVICE_OBJECT top = reader.Top();
        return top != nullptr && top->DriverObject != nullptr &&
                       top->DriverObject->DriverInit == DriverEntry
                   ? top
                   : nullptr;
    }
    static PDEVICE_EXTENSION DevExt(const sim::PluggedReader& reader) {
        PDEVICE_OBJECT fdo = Fdo(reader);
        return fdo != nullptr ? static_cast<PDEVICE_EXTENSION>(fdo->DeviceExtension) : nullptr;
    }
    static PSMARTCARD_EXTENSION Smartcard(const sim::PluggedReader& reader) {
        return &DevExt(reader)->SmartcardExtension;
    }
    static READER_EXTENSION* Reader(const sim::PluggedReader& reader) {
        return Smartcard(reader)->ReaderExtension;
    }
    static ULONG CardState(const sim::PluggedReader& reader) {
        return Smartcard(reader)->ReaderCapabilities.CurrentState;
    }

    std::unique_ptr<sim::Machine> machine_;
    std::vector<Plugged> plugged_;
};

// The four bytes of a ULONG argument, as an application passes it.
inline std::vector<uint8_t> Ulong(ULONG value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    return std::vector<uint8_t>(bytes, bytes + sizeof(value));
}

inline sim::IoResult Control(sim::FileHandle& handle, ULONG code, const std::vector<uint8_t>& input,
                             ULONG outputLength) {
    return handle.Control(code, input, outputLength);
}

// Counts of what went down through a filter.
inline size_t CountUrbs(const LowerFilter& filter, USHORT function) {
    size_t n = 0;
    for (const SeenUrb& urb : filter.Urbs()) n += urb.function == function ? 1 : 0;
    return n;
}

}  // namespace drivertest

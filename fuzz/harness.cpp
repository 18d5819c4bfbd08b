#include "harness.hpp"

#include <cstdio>
#include <cstdlib>

#include "driver/driver.h"
#include "sim/card.hpp"

namespace fuzzing {

void Fail(const std::string& reason) {
    std::fprintf(stderr, "fuzz check failed: %s\n", reason.c_str());
    if (!emu::verifier::Clean()) std::fprintf(stderr, "%s\n", emu::verifier::Describe().c_str());
    std::abort();
}

Bytes Ulong(ULONG value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

Session::Session(bool wireModel) {
    UnitBitmap = 0;
    DeviceCount = 0;
    emu::faults::Reset();
    machine_ = std::make_unique<sim::Machine>();
    // The bus trace is not read here and would only grow.
    machine_->bus().SetTraceOptions({.enabled = false});
    machine_->SetWireModel(wireModel);
    if (machine_->LoadDriver(DriverEntry) != STATUS_SUCCESS) Fail("DriverEntry failed");
}

Session::~Session() {
    if (file_) {
        (void)file_->Cleanup();
        (void)file_->Close();
        file_.reset();
    }
    machine_.reset();
    if (!emu::verifier::Clean()) Fail("verifier breach");
    if (emu::Pool().outstanding != 0) {
        Fail(std::to_string(emu::Pool().outstanding) + " pool blocks left after unload");
    }
    if (emu::OutstandingIrps() != 0) Fail("requests left after unload");
    if (UnitBitmap != 0) Fail("a unit number was not given back");
}

sim::PluggedReader& Session::Plug(emu::usb::Descriptors descriptors) {
    reader_ = &machine_->Plug({}, std::move(descriptors));
    reader_->InsertCard(std::make_shared<sim::IsoCard>());
    return *reader_;
}

bool Session::StartAndOpen(sim::PluggedReader& reader) {
    if (!NT_SUCCESS(machine_->AddAndStart(reader))) return false;
    file_ = machine_->Open(reader);
    if (!NT_SUCCESS(file_->OpenStatus())) {
        file_.reset();
        return false;
    }
    return true;
}

std::unique_ptr<sim::PendingIo> Session::Submit(ULONG code, std::span<const uint8_t> input,
                                                ULONG outputLength) {
    return file_->SubmitOnThread(code, input, outputLength);
}

void Session::Removal() {
    if (removed_ || reader_ == nullptr) return;
    removed_ = true;
    (void)machine_->SurpriseRemove(*reader_, true);
}

sim::IoResult Session::Collect(sim::PendingIo& io, ULONG outputLength) {
    std::optional<sim::IoResult> r = io.Wait(kLimitMs);
    if (!r) {
        (void)io.Cancel();
        r = io.Wait(kLimitMs);
    }
    if (!r) {
        Removal();
        r = io.Wait(kLimitMs);
    }
    if (!r) Fail("a request outlived its cancel and the surprise removal of its reader");
    if (r->status == STATUS_PENDING) Fail("a request completed with STATUS_PENDING");
    if (r->information > outputLength || r->output.size() > outputLength) {
        Fail("a request returned " + std::to_string(r->information) + " bytes for a buffer of " +
             std::to_string(outputLength));
    }
    return *r;
}

sim::IoResult Session::Request(ULONG code, std::span<const uint8_t> input, ULONG outputLength) {
    if (!file_) return sim::IoResult{.status = STATUS_INVALID_DEVICE_STATE};
    std::unique_ptr<sim::PendingIo> io = Submit(code, input, outputLength);
    return Collect(*io, outputLength);
}

sim::IoResult Session::RequestBoundingEntry(ULONG code, std::span<const uint8_t> input,
                                            ULONG outputLength, int64_t openMs, bool thenShutdown) {
    if (!file_) return sim::IoResult{.status = STATUS_INVALID_DEVICE_STATE};
    std::unique_ptr<sim::PendingIo> io = Submit(code, input, outputLength);
    if (!io->Wait(openMs)) {
        reader_->keypad().PressAfterMs(0, sim::Key::Cancel());
        if (thenShutdown && !io->Wait(openMs)) machine_->Shutdown();
    }
    return Collect(*io, outputLength);
}

}  // namespace fuzzing

// Test support for the emulated USB bus: a booted kernel with a bus, a scripted device model,
// and requests sent to a physical device object the way a function driver sends them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/emu_fixture.hpp"
#include "emu/bus.hpp"
#include "emu/kernel.hpp"
#include "emu/usb.h"

namespace usbtest {

using emu::usb::Bus;
using emu::usb::Descriptors;
using emu::usb::Fault;
using emu::usb::Port;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kIn = 0x81;
constexpr uint8_t kOut = 0x02;

// A device model whose answers a test scripts: it takes, echoes or NAKs OUT packets, and
// records what it saw.
class ScriptedFunction : public emu::usb::Function {
 public:
    enum class Mode { Take, Echo, Nak };

    bool TakeOut(uint8_t endpoint, const uint8_t* data, size_t length) override {
        std::lock_guard lock(mu_);
        if (mode_ == Mode::Nak) {
            ++naks_;
            return false;
        }
        outs_.emplace_back(endpoint, Bytes(data, data + length));
        if (mode_ == Mode::Echo) port_->SendIn(kIn, Bytes(data, data + length));
        return true;
    }
    void Configured(bool configured) override {
        std::lock_guard lock(mu_);
        configurations_.push_back(configured);
    }
    void Unplugged() override { unplugged_ = true; }

    void Attach(Port& port) { port_ = &port; }
    void SetMode(Mode mode) {
        std::lock_guard lock(mu_);
        mode_ = mode;
    }
    std::vector<std::pair<uint8_t, Bytes>> Outs() {
        std::lock_guard lock(mu_);
        return outs_;
    }
    int Naks() {
        std::lock_guard lock(mu_);
        return naks_;
    }
    std::vector<bool> Configurations() {
        std::lock_guard lock(mu_);
        return configurations_;
    }
    bool WasUnplugged() const { return unplugged_; }

 private:
    std::mutex mu_;
    Port* port_ = nullptr;
    Mode mode_ = Mode::Take;
    std::vector<std::pair<uint8_t, Bytes>> outs_;
    std::vector<bool> configurations_;
    int naks_ = 0;
    std::atomic<bool> unplugged_{false};
};

// One request sent to the bus, with what its completion routine observed.
struct Submission {
    PIRP irp = nullptr;
    KEVENT done;
    std::atomic<bool> calling{false};
    std::thread::id caller;
    // Written by the completion routine before it signals `done`.
    int completions = 0;
    NTSTATUS status = STATUS_PENDING;
    KIRQL irql = 0;
    std::string thread;
    bool insideCall = false;
    emu::Ticks when = 0;
    uint64_t sequence = 0;
    // Storage for the request's URB and transfer buffer.
    URB urb{};
    std::array<uint8_t, 256> buffer{};
};

// A booted kernel with a bus; the verifier must stay silent.
class UsbTest : public emu::testing::EmuTest {
 protected:
    UsbTest() = default;
    explicit UsbTest(emu::KernelConfig config) : EmuTest(std::move(config)) {}

    void SetUp() override { bus_ = std::make_unique<Bus>(); }

    void TearDown() override {
        bus_.reset();  // ends whatever is still outstanding
        for (auto& s : submissions_) {
            if (s->irp != nullptr) IoFreeIrp(s->irp);
        }
        submissions_.clear();
        EmuTest::TearDown();
    }

    Port& Plug(Descriptors descriptors = emu::usb::descriptors::Reader()) {
        Port& port = bus_->Plug(std::move(descriptors), function_);
        function_.Attach(port);
        return port;
    }

    // Sends the submission's URB (or `urb`) to the PDO as a function driver does: a request of
    // its own with a completion routine that keeps the request.
    NTSTATUS Send(Submission& s, PDEVICE_OBJECT pdo, PURB urb = nullptr) {
        Prepare(s, pdo, urb);
        return Call(s, pdo);
    }
    void Prepare(Submission& s, PDEVICE_OBJECT pdo, PURB urb = nullptr) {
        KeInitializeEvent(&s.done, NotificationEvent, FALSE);
        s.irp = IoAllocateIrp(pdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s.irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb != nullptr ? urb : &s.urb;
        IoSetCompletionRoutine(s.irp, OnComplete, &s, TRUE, TRUE, TRUE);
    }
    NTSTATUS Call(Submission& s, PDEVICE_OBJECT pdo) {
        s.caller = std::this_thread::get_id();
        s.calling = true;
        const NTSTATUS status = IofCallDriver(pdo, s.irp);
        s.calling = false;
        return status;
    }

    Submission& NewSubmission() {
        submissions_.push_back(std::make_unique<Submission>());
        return *submissions_.back();
    }

    // Submits a bulk or interrupt transfer of `length` bytes; OUT data comes from `data`.
    Submission& Transfer(Port& port, USBD_PIPE_HANDLE pipe, uint32_t length, bool in,
                         const Bytes& data = {}, NTSTATUS* returned = nullptr) {
        Submission& s = NewSubmission();
        std::copy(data.begin(), data.end(), s.buffer.begin());
        UsbBuildInterruptOrBulkTransferRequest(
            &s.urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, s.buffer.data(), nullptr,
            length, in ? USBD_TRANSFER_DIRECTION_IN : USBD_TRANSFER_DIRECTION_OUT, nullptr);
        const NTSTATUS status = Send(s, port.Pdo());
        if (returned != nullptr) *returned = status;
        return s;
    }

    Submission& PipeRequest(Port& port, USHORT function, USBD_PIPE_HANDLE pipe,
                            NTSTATUS* returned = nullptr) {
        Submission& s = NewSubmission();
        s.urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
        s.urb.UrbHeader.Function = function;
        s.urb.UrbPipeRequest.PipeHandle = pipe;
        const NTSTATUS status = Send(s, port.Pdo());
        if (returned != nullptr) *returned = status;
        return s;
    }

    Submission& GetDescriptor(Port& port, UCHAR type, uint32_t length,
                              NTSTATUS* returned = nullptr) {
        Submission& s = NewSubmission();
        UsbBuildGetDescriptorRequest(&s.urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type,
                                     0, 0, s.buffer.data(), nullptr, length, nullptr);
        const NTSTATUS status = Send(s, port.Pdo());
        if (returned != nullptr) *returned = status;
        return s;
    }

    // Waits (in virtual time) for the submission's completion; false when `ms` passed first.
    static bool Wait(Submission& s, int64_t ms = 5000) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -ms * 10000;
        return KeWaitForSingleObject(&s.done, Executive, KernelMode, FALSE, &timeout) ==
               STATUS_SUCCESS;
    }

    // Waits and returns the completed request's status.
    static NTSTATUS Completed(Submission& s) {
        EXPECT_TRUE(Wait(s)) << "the request did not complete";
        return s.status;
    }

    struct Configuration {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        std::vector<USBD_PIPE_INFORMATION> pipes;  // of every interface, in order
        std::vector<USBD_INTERFACE_INFORMATION> interfaces;
        USBD_CONFIGURATION_HANDLE handle = nullptr;

        USBD_PIPE_HANDLE Pipe(uint8_t endpoint) const {
            for (const auto& p : pipes) {
                if (p.EndpointAddress == endpoint) return p.PipeHandle;
            }
            return nullptr;
        }
    };

    // Configures the device through URBs as a function driver does: reads the descriptors,
    // finds the interfaces with USBD_ParseConfigurationDescriptorEx, builds the request with
    // USBD_CreateConfigurationRequestEx and submits it.
    Configuration Configure(Port& port) {
        Configuration result;
        Submission& header = GetDescriptor(port, USB_CONFIGURATION_DESCRIPTOR_TYPE, 9);
        if (Completed(header) != STATUS_SUCCESS) return result;
        const uint16_t total = static_cast<uint16_t>(header.buffer[2] | (header.buffer[3] << 8));
        Submission& whole = GetDescriptor(port, USB_CONFIGURATION_DESCRIPTOR_TYPE, total);
        if (Completed(whole) != STATUS_SUCCESS) return result;
        auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(whole.buffer.data());

        std::vector<USBD_INTERFACE_LIST_ENTRY> list;
        for (LONG number = 0; number < 256 && list.size() < config->bNumInterfaces; ++number) {
            PUSB_INTERFACE_DESCRIPTOR found =
                USBD_ParseConfigurationDescriptorEx(config, config, number, 0, -1, -1, -1);
            if (found != nullptr) list.push_back({found, nullptr});
        }
        list.push_back({nullptr, nullptr});
        PURB urb = USBD_CreateConfigurationRequestEx(config, list.data());
        if (urb == nullptr) {
            result.status = STATUS_INSUFFICIENT_RESOURCES;
            return result;
        }
        Submission& select = NewSubmission();
        Send(select, port.Pdo(), urb);
        result.status = Completed(select);
        if (NT_SUCCESS(result.status)) {
            result.handle = urb->UrbSelectConfiguration.ConfigurationHandle;
            for (const auto& entry : list) {
                if (entry.Interface == nullptr) continue;
                result.interfaces.push_back(*entry.Interface);
                for (ULONG i = 0; i < entry.Interface->NumberOfPipes; ++i) {
                    result.pipes.push_back(entry.Interface->Pipes[i]);
                }
            }
        }
        ExFreePool(urb);
        return result;
    }

    std::unique_ptr<Bus> bus_;
    ScriptedFunction function_;
    std::deque<std::unique_ptr<Submission>> submissions_;

 private:
    static NTSTATUS OnComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
        (void)device;
        static std::atomic<uint64_t> sequence{0};
        auto* s = static_cast<Submission*>(context);
        ++s->completions;
        s->status = irp->IoStatus.Status;
        s->irql = KeGetCurrentIrql();
        s->thread = emu::CurrentThreadName();
        s->insideCall = s->calling.load() && std::this_thread::get_id() == s->caller;
        s->when = emu::Now();
        s->sequence = ++sequence;
        KeSetEvent(&s->done, IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
};

}  // namespace usbtest

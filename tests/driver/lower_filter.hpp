// A lower filter between the physical device object and the driver's device: it passes every
// request down unchanged and records what it saw, and a test can make it fail chosen
// requests, as a lower driver that refuses them would. It removes itself from the stack when
// the removal passes through it, as a filter driver does; its device object is deleted with
// the filter.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "emu/kernel.hpp"
#include "emu/usb.h"

namespace drivertest {

// One URB that went down through the filter.
struct SeenUrb {
    USHORT function;
    UCHAR descriptorType = 0;         // descriptor requests
    ULONG requestedLength = 0;        // descriptor requests
    USBD_PIPE_HANDLE pipe = nullptr;  // pipe requests
};

// A request the filter ends itself with `status` instead of passing it down.
struct FilterFault {
    UCHAR major;
    int minor = -1;           // -1: any
    int urbFunction = -1;     // internal device control: the URB's function (-1: any)
    int descriptorType = -1;  // descriptor requests: the type (-1: any)
    uint32_t skip = 0;        // matching requests passed down before the fault applies
    NTSTATUS status = STATUS_UNSUCCESSFUL;
};

class LowerFilter {
 public:
    // Attaches above `pdo`; the driver's device attaches above the filter.
    explicit LowerFilter(PDEVICE_OBJECT pdo);
    ~LowerFilter();
    LowerFilter(const LowerFilter&) = delete;
    LowerFilter& operator=(const LowerFilter&) = delete;

    PDEVICE_OBJECT Device() const { return device_; }

    void Fail(const FilterFault& fault);
    // Runs when IRP_MN_REMOVE_DEVICE reaches the filter from above, before it goes on down:
    // the device above has then marked itself removed but not yet deleted itself.
    void OnRemove(std::function<void()> hook);
    std::vector<SeenUrb> Urbs() const;
    std::vector<UCHAR> PnpMinors() const;
    // IRP_MJ_* seen, in order, PnP and internal device control excluded.
    std::vector<UCHAR> Majors() const;
    void Clear();

 private:
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);
    NTSTATUS Handle(PIRP irp);

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<SeenUrb> urbs_;
    std::vector<UCHAR> pnp_;
    std::vector<UCHAR> majors_;
    std::optional<FilterFault> fault_;
    std::function<void()> onRemove_;
};

}  // namespace drivertest

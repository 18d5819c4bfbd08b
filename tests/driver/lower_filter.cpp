#include "lower_filter.hpp"

namespace drivertest {

namespace {

struct FilterExtension {
    LowerFilter* self;
};

}  // namespace

LowerFilter::LowerFilter(PDEVICE_OBJECT pdo) {
    driver_ = emu::CreateHostDriver(u"\\Driver\\TestLowerFilter");
    for (auto& slot : driver_->MajorFunction) slot = Dispatch;
    if (IoCreateDevice(driver_, sizeof(FilterExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                       &device_) != STATUS_SUCCESS) {
        device_ = nullptr;
        return;
    }
    static_cast<FilterExtension*>(device_->DeviceExtension)->self = this;
    lower_ = IoAttachDeviceToDeviceStack(device_, pdo);
    device_->Flags |= DO_POWER_PAGABLE;  // inherited from the PDO, as a filter must
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
}

LowerFilter::~LowerFilter() {
    if (device_ != nullptr) {
        if (lower_ != nullptr) IoDetachDevice(lower_);
        IoDeleteDevice(device_);
    }
    emu::DeleteHostDriver(driver_);
}

void LowerFilter::Fail(const FilterFault& fault) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
}

void LowerFilter::OnRemove(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onRemove_ = std::move(hook);
}

std::vector<SeenUrb> LowerFilter::Urbs() const {
    std::lock_guard lock(mutex_);
    return urbs_;
}

std::vector<UCHAR> LowerFilter::PnpMinors() const {
    std::lock_guard lock(mutex_);
    return pnp_;
}

std::vector<UCHAR> LowerFilter::Majors() const {
    std::lock_guard lock(mutex_);
    return majors_;
}

void LowerFilter::Clear() {
    std::lock_guard lock(mutex_);
    urbs_.clear();
    pnp_.clear();
    majors_.clear();
}

NTSTATUS LowerFilter::Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    return static_cast<FilterExtension*>(device->DeviceExtension)->self->Handle(irp);
}

NTSTATUS LowerFilter::Handle(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const UCHAR major = stack->MajorFunction;
    const UCHAR minor = stack->MinorFunction;
    int urbFunction = -1;
    int descriptorType = -1;
    bool fail = false;
    NTSTATUS failStatus = STATUS_UNSUCCESSFUL;
    {
        std::lock_guard lock(mutex_);
        if (major == IRP_MJ_INTERNAL_DEVICE_CONTROL &&
            stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
            auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
            SeenUrb seen{urb->UrbHeader.Function};
            if (seen.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
                seen.descriptorType = urb->UrbControlDescriptorRequest.DescriptorType;
                seen.requestedLength = urb->UrbControlDescriptorRequest.TransferBufferLength;
                descriptorType = seen.descriptorType;
            } else if (seen.function == URB_FUNCTION_ABORT_PIPE) {
                seen.pipe = urb->UrbPipeRequest.PipeHandle;
            }
            urbFunction = seen.function;
            // The packet transfers of the link are not recorded: the bus trace shows them.
            if (seen.function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) urbs_.push_back(seen);
        } else if (major == IRP_MJ_PNP) {
            pnp_.push_back(minor);
        } else if (major != IRP_MJ_INTERNAL_DEVICE_CONTROL) {
            majors_.push_back(major);
        }
        if (fault_ && fault_->major == major && (fault_->minor == -1 || fault_->minor == minor) &&
            (fault_->urbFunction == -1 || fault_->urbFunction == urbFunction) &&
            (fault_->descriptorType == -1 || fault_->descriptorType == descriptorType)) {
            if (fault_->skip > 0) {
                --fault_->skip;
            } else {
                fail = true;
                failStatus = fault_->status;
                fault_.reset();
            }
        }
    }
    if (major == IRP_MJ_PNP && minor == IRP_MN_REMOVE_DEVICE) {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook.swap(onRemove_);
        }
        if (hook) hook();
    }
    if (fail) {
        irp->IoStatus.Status = failStatus;
        irp->IoStatus.Information = 0;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return failStatus;
    }
    PDEVICE_OBJECT lower = lower_;
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = IofCallDriver(lower, irp);
    // The filter leaves the stack with the removal; its device object goes with the filter,
    // once the device above it has been deleted too.
    if (major == IRP_MJ_PNP && minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(lower_);
        lower_ = nullptr;
    }
    return status;
}

}  // namespace drivertest

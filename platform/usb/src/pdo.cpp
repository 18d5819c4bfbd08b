// The physical device object's dispatch routines: URB submission, Plug and Play, power and
// the rest, as the bus driver under a function driver serves them.
#include "bus_impl.hpp"

namespace emu::usb::detail {
namespace {

NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    return PortImpl::From(device)->Submit(irp,
                                          static_cast<PURB>(stack->Parameters.Others.Argument1));
}

// The bus has no use for a PDO's own state changes beyond removal: every state request
// succeeds, as for a device that is present and healthy.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    // An armed failure replaces the request's work: the device did not start, the
    // capabilities could not be read, and so on.
    const NTSTATUS failure =
        PortImpl::From(device)->TakeIrpFault(IrpFault::Major::Pnp, stack->MinorFunction, -1);
    if (!NT_SUCCESS(failure)) {
        irp->IoStatus.Status = failure;
        irp->IoStatus.Information = 0;
        IofCompleteRequest(irp, IO_NO_INCREMENT);
        return failure;
    }
    switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_REMOVE_DEVICE:
            // The port is disabled: the configuration and its pipes are gone, and anything
            // still queued on them ends as cancelled before the removal completes.
            PortImpl::From(device)->UnconfigureOnBusThread();
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_DEVICE_RELATIONS: {
            // The bus answers the target-device query with the PDO itself, in pool the
            // requester frees with ExFreePool. The emulation keeps no object reference
            // counts, so the reference Windows takes on the PDO has nothing to count. Other
            // relations are the bus's to enumerate, and a USB function has none.
            if (stack->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) break;
            auto* relations = static_cast<PDEVICE_RELATIONS>(
                AllocateSystemPool(sizeof(DEVICE_RELATIONS), 0x52627355));  // "UsbR"
            if (relations == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            relations->Count = 1;
            relations->Objects[0] = device;
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            status = STATUS_SUCCESS;
            break;
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            // Only version 1 of the structure exists, and its whole size must be there: a
            // query of another version, or one too short for the structure, fails and leaves
            // the caller's structure as it was.
            if (caps == nullptr || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            PortImpl::From(device)->FillCapabilities(caps);
            status = STATUS_SUCCESS;
            break;
        }
        default:
            break;  // a bus driver leaves requests it does not handle as they came
    }
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Set-power requests complete later, on the bus thread at DISPATCH_LEVEL, one after the other,
// as a real bus driver may complete them: a function driver's power completion routine must
// not wait. Query-power and the rest complete at once in the caller's thread.
NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PortImpl* port = PortImpl::From(device);
    const UCHAR minor = stack->MinorFunction;
    const bool typed = minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER;
    const NTSTATUS failure = port->TakeIrpFault(
        IrpFault::Major::Power, minor, typed ? static_cast<int>(stack->Parameters.Power.Type) : -1);
    NTSTATUS status = irp->IoStatus.Status;
    switch (minor) {
        case IRP_MN_SET_POWER:
            IoMarkIrpPending(irp);
            port->QueueSetPower(irp, NT_SUCCESS(failure) ? STATUS_SUCCESS : failure);
            return STATUS_PENDING;
        case IRP_MN_QUERY_POWER:
            status = STATUS_SUCCESS;
            break;
        default:
            break;  // no wake support: wait-wake and power sequence stay as they came
    }
    if (!NT_SUCCESS(failure)) status = failure;
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    NTSTATUS status = irp->IoStatus.Status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// A USB device's PDO lets a handle be opened and closed on its stack; whatever the function
// driver above serves decides the rest.
NTSTATUS DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    return CompleteWith(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchOther(PDEVICE_OBJECT device, PIRP irp) {
    (void)device;
    return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace

void InstallPdoDispatch(PDRIVER_OBJECT driver) {
    for (auto& slot : driver->MajorFunction) slot = DispatchOther;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
}

}  // namespace emu::usb::detail

// Fault arming: faults a test arms on a port, and the one place that decides which of them a
// URB takes when it is submitted.
#include "bus_impl.hpp"

namespace emu::usb::detail {
namespace {

bool FaultMatches(const Fault& fault, const Request& request) {
    const USHORT function = request.function;
    const bool transfer = IsTransfer(function);
    const bool in = request.in;
    if (fault.urbFunction != -1 && fault.urbFunction != function) return false;
    if (fault.descriptorType != -1 && (function != URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ||
                                       fault.descriptorType != request.descriptorType)) {
        return false;
    }
    if (fault.direction != -1 && (!transfer || fault.direction != (in ? 1 : 0))) return false;
    switch (fault.kind) {
        case Fault::Kind::NeverCompleteOut:
            return transfer && !in;
        case Fault::Kind::ShortIn:
            return transfer && in;
        case Fault::Kind::Stall:
            return transfer;
        default:
            return true;
    }
}

}  // namespace

// Whether the fault applies to this matching URB, or lets it go by as one of those it skips.
bool SkipsThisOne(ArmedFault& armed) {
    if (armed.skipping == 0) return false;
    --armed.skipping;
    return true;
}

// Consumes one use of an armed fault; a fault armed for a count is dropped after its last use.
static std::vector<ArmedFault>::iterator Consume(std::vector<ArmedFault>& faults,
                                                 std::vector<ArmedFault>::iterator it) {
    if (it->remaining != 0 && --it->remaining == 0) return faults.erase(it);
    return it + 1;
}

// A matching RefuseAtOnce wins and consumes nothing else.
bool PortImpl::TakeRefusalLocked(const Request& request, NTSTATUS* status, USBD_STATUS* usbd) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        const Fault& f = it->fault;
        if (f.kind != Fault::Kind::RefuseAtOnce || !FaultMatches(f, request) || SkipsThisOne(*it)) {
            continue;
        }
        *status = f.status;
        *usbd = f.usbdStatus;
        Consume(faults_, it);
        return true;
    }
    return false;
}

// Otherwise the URB takes the first matching fault of each kind, in the order they were armed.
void PortImpl::TakeFaultsLocked(Request& request) {
    bool taken[Fault::kKinds] = {};
    for (auto it = faults_.begin(); it != faults_.end();) {
        const Fault& f = it->fault;
        const auto kind = static_cast<size_t>(f.kind);
        // A refusal that matched skipped this URB already.
        if (f.kind == Fault::Kind::RefuseAtOnce || taken[kind] || !FaultMatches(f, request) ||
            SkipsThisOne(*it)) {
            ++it;
            continue;
        }
        taken[kind] = true;
        switch (f.kind) {
            case Fault::Kind::RefuseAtOnce:
                break;
            case Fault::Kind::FailAfterPending:
                request.fail = true;
                request.failStatus = f.status;
                request.failUsbd = f.usbdStatus;
                break;
            case Fault::Kind::NeverCompleteOut:
                request.nakForever = true;
                break;
            case Fault::Kind::ShortIn:
                request.shortLength = f.length;
                break;
            case Fault::Kind::Delay:
                request.notBefore = request.submitted + f.delayMs * kTicksPerMs;
                break;
            case Fault::Kind::Stall:
                request.stall = true;
                break;
        }
        it = Consume(faults_, it);
    }
}

NTSTATUS PortImpl::TakeIrpFault(IrpFault::Major major, UCHAR minor, int powerType) {
    std::lock_guard lock(bus_.mu);
    for (auto it = irpFaults_.begin(); it != irpFaults_.end(); ++it) {
        const IrpFault& f = it->fault;
        if (f.major != major || f.minorFunction != minor) continue;
        if (f.powerType != -1 && f.powerType != powerType) continue;
        const NTSTATUS status = f.status;
        if (it->remaining != 0 && --it->remaining == 0) irpFaults_.erase(it);
        return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace emu::usb::detail

// Fault arming: faults a test arms on a port, and the one place that decides which of them a
// URB takes when it is submitted.
#include "bus_impl.hpp"

namespace emu::usb::detail {
namespace {

bool FaultMatches(const Fault& fault, USHORT function, bool transfer, bool in) {
    if (fault.urbFunction != -1 && fault.urbFunction != function) return false;
    if (fault.direction != -1 && (!transfer || fault.direction != (in ? 1 : 0))) return false;
    switch (fault.kind) {
        case Fault::Kind::NeverCompleteOut:
            return transfer && !in;
        case Fault::Kind::ShortIn:
            return transfer && in;
        default:
            return true;
    }
}

}  // namespace

// Consumes one use of an armed fault; a fault armed for a count is dropped after its last use.
static std::vector<ArmedFault>::iterator Consume(std::vector<ArmedFault>& faults,
                                                 std::vector<ArmedFault>::iterator it) {
    if (it->remaining != 0 && --it->remaining == 0) return faults.erase(it);
    return it + 1;
}

// A matching RefuseAtOnce wins and consumes nothing else.
bool PortImpl::TakeRefusalLocked(const Request& request, NTSTATUS* status, USBD_STATUS* usbd) {
    const bool transfer = IsTransfer(request.function);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        const Fault& f = it->fault;
        if (f.kind != Fault::Kind::RefuseAtOnce ||
            !FaultMatches(f, request.function, transfer, request.in)) {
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
    const bool transfer = IsTransfer(request.function);
    bool taken[static_cast<size_t>(Fault::Kind::Delay) + 1] = {};
    for (auto it = faults_.begin(); it != faults_.end();) {
        const Fault& f = it->fault;
        const auto kind = static_cast<size_t>(f.kind);
        if (taken[kind] || !FaultMatches(f, request.function, transfer, request.in)) {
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
        }
        it = Consume(faults_, it);
    }
}

}  // namespace emu::usb::detail

// The emulated kernel's scenario: a host bus device with a function device above it, requests
// that complete synchronously and asynchronously, a time-out in virtual time, and a verifier
// breach caught and printed.
#include "kernel_demo.hpp"

#include <chrono>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "emu/kernel.hpp"

namespace {

constexpr ULONG kEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kSlowEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kFaulty = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The bus device: answers kEcho at once; kSlowEcho 40 ms later from its own thread at
// DISPATCH_LEVEL, as a USB bus completes transfers.
struct Bus {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    std::vector<emu::Thread> completions;
};
Bus* g_bus = nullptr;

NTSTATUS BusDispatch(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    ULONG length = sl->Parameters.DeviceIoControl.InputBufferLength;
    irp->IoStatus.Information = length;  // the system buffer already holds the input: echo it
    if (sl->Parameters.DeviceIoControl.IoControlCode != kSlowEcho) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    }
    IoMarkIrpPending(irp);
    g_bus->completions.emplace_back("bus completion", [device, irp] {
        emu::SleepMs(40);
        emu::DeviceContext context(device);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        KeLowerIrql(old);
    });
    return STATUS_PENDING;
}

// The function driver: passes requests down with a completion routine that carries the
// pending mark, except kFaulty, which it completes twice.
NTSTATUS CarryPending(PDEVICE_OBJECT, PIRP irp, PVOID) {
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

NTSTATUS FunctionDispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* lower = *static_cast<PDEVICE_OBJECT*>(device->DeviceExtension);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (sl->Parameters.DeviceIoControl.IoControlCode == kFaulty) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoCompleteRequest(irp, IO_NO_INCREMENT);  // the deliberate fault
        return STATUS_SUCCESS;
    }
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, CarryPending, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(lower, irp);
}

NTSTATUS FunctionEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = FunctionDispatch;
    DbgPrint("demo function driver loaded\n");
    return STATUS_SUCCESS;
}

const char* StatusName(NTSTATUS s) {
    switch (s) {
        case STATUS_SUCCESS:
            return "STATUS_SUCCESS";
        case STATUS_PENDING:
            return "STATUS_PENDING";
        case STATUS_TIMEOUT:
            return "STATUS_TIMEOUT";
        default:
            return "another status";
    }
}

// Sends one request to `device` and waits for it; prints both statuses and the reply.
bool Request(std::FILE* out, PDEVICE_OBJECT device, ULONG code, const char* what,
             NTSTATUS expectedReturn) {
    char in[] = "hello reader";
    char reply[32] = {};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    emu::NameObject(&done, "demo request done");
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, in, sizeof in, reply, sizeof reply,
                                             FALSE, &done, &iosb);
    int64_t sentAt = emu::NowMs();
    NTSTATUS returned = IoCallDriver(device, irp);
    if (returned == STATUS_PENDING)
        (void)KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    std::fprintf(out,
                 "  %s: IoCallDriver returned %s, completed at %" PRId64 " ms (sent at %" PRId64
                 " ms) with %s, %lu bytes back: \"%s\"\n",
                 what, StatusName(returned), emu::NowMs(), sentAt, StatusName(iosb.Status),
                 static_cast<unsigned long>(iosb.Information), reply);
    return returned == expectedReturn && iosb.Status == STATUS_SUCCESS &&
           std::strcmp(reply, in) == 0;
}

}  // namespace

int RunKernelDemo(std::FILE* out) {
    bool ok = true;
    emu::Kernel kernel;  // virtual clock
    std::fprintf(out, "booted the emulated kernel (virtual clock at %" PRId64 " ms)\n",
                 emu::NowMs());

    Bus bus;
    g_bus = &bus;
    bus.driver = emu::CreateHostDriver(u"demobus");
    bus.driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = BusDispatch;
    (void)IoCreateDevice(bus.driver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &bus.device);
    emu::NameObject(bus.device, "demo bus device");

    PDRIVER_OBJECT driver = nullptr;
    ok &= NT_SUCCESS(emu::LoadDriver(FunctionEntry, u"demofunction", &driver));
    PDEVICE_OBJECT fdo = nullptr;
    ok &= NT_SUCCESS(IoCreateDevice(driver, sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_SMARTCARD,
                                    0, FALSE, &fdo));
    *static_cast<PDEVICE_OBJECT*>(fdo->DeviceExtension) =
        IoAttachDeviceToDeviceStack(fdo, bus.device);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    emu::NameObject(fdo, "demo function device");
    std::vector<std::string> log = emu::DebugLog();
    std::fprintf(out,
                 "loaded a function driver (debugger: \"%s\") and attached it above a bus "
                 "device (stack size %d)\n",
                 log.empty() ? "" : log.back().c_str(), fdo->StackSize);

    std::fprintf(out, "requests through the stack:\n");
    ok &= Request(out, fdo, kEcho, "completed at once        ", STATUS_SUCCESS);
    ok &= Request(out, fdo, kSlowEcho, "completed by the bus thread", STATUS_PENDING);
    for (auto& t : bus.completions) t.Join();

    KEVENT never;
    KeInitializeEvent(&never, SynchronizationEvent, FALSE);
    emu::NameObject(&never, "an event nobody sets");
    LARGE_INTEGER limit;
    limit.QuadPart = -50000LL * 10000;  // 50 s, relative
    int64_t before = emu::NowMs();
    auto wallStart = std::chrono::steady_clock::now();
    NTSTATUS waited = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &limit);
    double wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wallStart)
            .count();
    std::fprintf(out,
                 "a 50-second wait: %s after %" PRId64
                 " ms of virtual time, %.3f ms of wall "
                 "time\n",
                 StatusName(waited), emu::NowMs() - before, wallMs);
    ok &= waited == STATUS_TIMEOUT && emu::NowMs() - before == 50000;

    std::fprintf(out, "a faulty dispatch routine that completes its request twice:\n");
    {
        char in[4] = {};
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(kFaulty, fdo, in, sizeof in, nullptr, 0, FALSE,
                                                 &done, &iosb);
        (void)IoCallDriver(fdo, irp);
    }
    std::vector<emu::Breach> breaches = emu::verifier::Breaches();
    std::string described = emu::verifier::Describe();
    std::fprintf(out, "  the verifier caught it: %s", described.c_str());
    ok &= breaches.size() == 1 && breaches[0].rule == emu::Rule::IrpCompletedTwice;
    emu::verifier::Clear();

    IoDetachDevice(bus.device);
    IoDeleteDevice(fdo);
    emu::UnloadDriver(driver);
    emu::DeleteHostDriver(bus.driver);
    g_bus = nullptr;
    ok &= emu::verifier::Clean() && emu::Pool().outstanding == 0 && emu::OutstandingIrps() == 0;
    std::fprintf(out, "unloaded the driver: %s\n",
                 emu::verifier::Clean() ? "nothing left behind" : "breaches at unload");
    return ok ? 0 : 1;
}

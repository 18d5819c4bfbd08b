// What the smart-card library takes from the system it runs on, on the host: the emulated
// kernel's pool and verifier, a short guard and the identity of the calling thread, and the
// text of breach reports. The Windows kernel build of the library (windows/smclib) supplies
// the same names from the Windows kernel; the library's sources use nothing else of either.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "emu/kernel.hpp"
#include "emu/ntkernel.h"
#include "emu/smclib_host.hpp"

namespace smc {

// Text of a breach report.
using Text = std::string;
inline Text Decimal(unsigned long long value) {
    return std::to_string(value);
}

// Formats into a fixed buffer, always terminated.
inline void Format(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, size, format, args);
    va_end(args);
}

// A guard held only for a few instructions, never across a wait, at any IRQL.
using Guard = std::mutex;
using GuardLock = std::lock_guard<std::mutex>;

using ThreadId = std::thread::id;
inline ThreadId CurrentThread() {
    return std::this_thread::get_id();
}

}  // namespace smc

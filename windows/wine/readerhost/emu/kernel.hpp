// What the reader's firmware model (sim/) takes from the emulated kernel, for its Win32 build in
// the Wine stage: the clock's unit. The model reads time only through sim::Clock, which the
// reader host implements on the Windows clock.
#pragma once

#include <cstdint>

namespace emu {

using Ticks = int64_t;  // 100-nanosecond units
constexpr Ticks kTicksPerMs = 10000;

}  // namespace emu

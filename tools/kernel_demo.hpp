// The emulated kernel's own scenario for the command-line program.
#pragma once

#include <cstdio>

// Boots the emulation, sends requests through a two-device stack (completed at once and
// completed later on another thread), waits out a time-out in virtual time, and lets a faulty
// routine be caught by the verifier. Prints what happened; returns 0 when every step behaved
// as expected.
int RunKernelDemo(std::FILE* out);

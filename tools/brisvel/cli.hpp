// The command line of brisvel: common options, subcommands, exit codes. The driver's entry
// point is a parameter so that the tests can run the same program over a deliberately faulty
// driver.
#pragma once

#include "emu/ntkernel.h"

namespace brisvel {

int Main(int argc, char** argv, PDRIVER_INITIALIZE entry);

}  // namespace brisvel

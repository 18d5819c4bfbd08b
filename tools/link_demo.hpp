// The reader-link scenario of the command-line program.
#pragma once

#include <cstdio>

// Runs the scenario on a fresh emulated system and prints what happened; 0 when everything
// went as the scenario expects.
int RunLinkDemo(std::FILE* out);

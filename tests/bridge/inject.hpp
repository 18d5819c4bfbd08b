// Reaches the emulated kernel for the tests that also include pcsc-lite's headers (the two
// declare the Windows types differently, so they never meet in one translation unit).
#pragma once

#include <string>

namespace bridge_test {
// Reports a breach of the completed-twice rule to the running kernel's verifier.
void ReportBreach(const std::string& object, const std::string& detail);
}  // namespace bridge_test

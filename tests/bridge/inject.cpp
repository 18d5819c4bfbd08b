/*
 * Hands a test's object and detail to the emulated kernel's verifier, always under the same rule.
 */
#include "inject.hpp"

#include "emu/kernel.hpp"

namespace bridge_test {
void ReportBreach(const std::string& object, const std::string& detail) {
    emu::verifier::Report(emu::Rule::IrpCompletedTwice, object, detail);
}
}  // namespace bridge_test

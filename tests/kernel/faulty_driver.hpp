// A faulty driver of the verifier's tables: a small stack whose routines break one rule, run
// to its end; the verifier must name that rule, and only it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "emu/kernel.hpp"
#include "test_devices.hpp"

namespace emu::testing {

struct FaultyDriver {
    const char* name;
    Rule rule;
    std::function<void(TestStack&)> run;
    // What the breach's detail must name: the documented bug check and its I/O error code or
    // parameter, the rule, or the routine's page.
    const char* cites = nullptr;
    ULONG ntddiVersion = NTDDI_WIN10;
};

// Printed by name, so that the test listing is the same in every build.
inline void PrintTo(const FaultyDriver& c, std::ostream* os) {
    *os << c.name;
}

// Runs the driver on a fresh two-device stack, checks that exactly its rule was breached and
// that the breach cites what it should, and clears the breaches for the fixture's tear-down.
inline void ExpectItsOwnRuleOnly(const FaultyDriver& driver) {
    {
        TestStack stack(2);
        driver.run(stack);
        stack.Dismantle();
    }
    std::vector<Rule> rules;
    for (const Breach& b : verifier::Breaches()) rules.push_back(b.rule);
    EXPECT_EQ(rules, std::vector<Rule>{driver.rule}) << verifier::Describe();
    if (driver.cites != nullptr && !verifier::Breaches().empty()) {
        EXPECT_NE(verifier::Breaches()[0].detail.find(driver.cites), std::string::npos)
            << verifier::Breaches()[0].detail;
    }
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    verifier::Clear();
}

}  // namespace emu::testing

// The GoogleTest fixture every component's tests start from: it boots one emulated kernel per
// test (virtual clock unless the test asks otherwise) and fails the test at tear-down when the
// verifier saw any breach, printing what it saw.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "emu/kernel.hpp"

namespace emu::testing {

class EmuTest : public ::testing::Test {
 protected:
    explicit EmuTest(KernelConfig config = {}) : kernel_(std::move(config)) {}

    // A fixture that provokes breaches on purpose clears them (verifier::Clear) after
    // checking them, or overrides this.
    void TearDown() override { EXPECT_TRUE(verifier::Clean()) << verifier::Describe(); }

    // The rules of the breaches seen so far, in order.
    static std::vector<Rule> BreachRules() {
        std::vector<Rule> rules;
        for (const Breach& b : verifier::Breaches()) rules.push_back(b.rule);
        return rules;
    }

    Kernel kernel_;
};

}  // namespace emu::testing

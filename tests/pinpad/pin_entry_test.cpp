// The PIN entry features, step by step and direct, against the reader's pad and an ISO card.
#include <gtest/gtest.h>

#include "pinpad/pinpad_fixture.hpp"

namespace pinpadtest {
namespace {}  // namespace
}  // namespace pinpadtest

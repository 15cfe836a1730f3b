// The umbrella header stands on its own: every family compiles together in one unit.
#include "core/SwitcherCore.h"

#include <gtest/gtest.h>

TEST(SwitcherCore, UmbrellaHeaderReachesEveryFamily) {
    auto request = SwitcherCore::WindowRequest::make(1, 1, SwitcherCore::WindowOperation::activate);
    EXPECT_TRUE(request.has_value());
}

#pragma once

// A simulated desktop that a test builds step by step, on the ManualScheduler.

#include "platform/Host.h"
#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace testsupport {

// A scene the test builds step by step (`builder`, with one display), then starts as a desktop
// with its Host.
struct SimStage {
    SimStage() { builder.display(); }

    // The desktop of the scene built so far; a test failure when the scene is not valid.
    void start() {
        std::string error;
        desktop = builder.desktop(&error);
        ASSERT_TRUE(desktop) << error;
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
    }

    const platform::Host& host() const { return sim->host(); }
    platform::Accessibility& ax() const { return sim->host().accessibility; }
    platform::AXElement element(std::uint32_t window) const {
        return *desktop->windowElement(window);
    }

    platform::ManualScheduler scheduler;
    platform::sim::SceneBuilder builder;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
};

} // namespace testsupport

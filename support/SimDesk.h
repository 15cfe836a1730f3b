#pragma once

// A simulated desktop with its Host on the ManualScheduler, for tests of what runs on it: one
// display of 1440 x 900 points with a 25-point menu bar, unless `edit` changes the scene first.

#include "platform/Host.h"
#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct SimDesk {
    explicit SimDesk(const std::function<void(platform::sim::SceneBuilder&)>& edit = {}) {
        platform::sim::SceneBuilder builder;
        builder.display();
        if (edit) {
            edit(builder);
        }
        desktop = builder.desktop();
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
    }

    const platform::Host& host() const { return sim->host(); }
    // The details of the events of `kind` in the desktop's log, in order.
    std::vector<std::string> details(platform::sim::EventKind kind) const {
        std::vector<std::string> result;
        for (const auto& event : desktop->events(kind)) {
            result.push_back(event.detail);
        }
        return result;
    }

    platform::ManualScheduler scheduler;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
};

} // namespace testsupport

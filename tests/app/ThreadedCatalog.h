#pragma once

// Helpers for catalog tests on real threads: waiting on the main loop, and letting go of a
// service.

#include "SwitcherApp/WindowService.h"
#include "platform/Runtime.h"
#include "platform/sim/Desktop.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace servicetest {

// Runs the main loop until `condition` holds, testing it at least every 5 ms so that changes
// made on other threads are seen; false when `timeout` seconds pass first.
inline bool runMainLoopUntil(platform::Scheduler& scheduler, double timeout,
                             const std::function<bool()>& condition) {
    std::atomic<bool> expired{false};
    auto timer = scheduler.mainLoop().makeTimer(timeout, 0, [&] { expired = true; });
    auto poll = scheduler.mainLoop().makeTimer(0.005, 0.005, [] {});
    scheduler.mainLoop().runUntil([&] { return expired.load() || condition(); });
    return condition();
}

// Shuts `service` down and lets it go. Nothing is waited for afterwards: once `shutdown`
// returns the queues and threads have stopped and every observer of every application the
// service saw is released, so the desktop may go at once. True when no observer of `pids` is
// left and the test held the last reference.
inline bool releaseService(std::shared_ptr<SwitcherApp::WindowService>& service,
                           const platform::sim::Desktop& desktop,
                           const std::vector<std::int32_t>& pids) {
    service->shutdown();
    const bool observersGone = std::all_of(pids.begin(), pids.end(), [&](std::int32_t pid) {
        return desktop.observerCount(pid) == 0;
    });
    const bool lastReference = service.use_count() == 1;
    service.reset();
    return observersGone && lastReference;
}

} // namespace servicetest

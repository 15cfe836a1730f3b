#pragma once

// Helpers for catalog tests on real threads: waiting on the main loop, and letting go of a
// service whose last reference may drop on one of its own workers.

#include "SwitcherApp/WindowService.h"
#include "platform/Runtime.h"
#include "platform/sim/Desktop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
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

// Drops the test's reference to `service` and waits, 20 s at most, until the service is gone
// and has released every observer of `pids`: the last reference may drop on a worker whose
// slice was still running, and teardown then finishes there.
inline bool releaseService(std::shared_ptr<SwitcherApp::WindowService>& service,
                           const platform::sim::Desktop& desktop,
                           const std::vector<std::int32_t>& pids) {
    std::weak_ptr<SwitcherApp::WindowService> weak = service;
    service.reset();
    const auto gone = [&] {
        return weak.expired() && std::all_of(pids.begin(), pids.end(), [&](std::int32_t pid) {
                   return desktop.observerCount(pid) == 0;
               });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gone() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return gone();
}

} // namespace servicetest

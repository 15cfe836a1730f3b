// The simulated screen capture on real threads: captures asked for from several threads
// complete on the facility's own queue while the desktop changes.

#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace platform;
using namespace platform::sim;

// Uses a real ThreadScheduler, so handlers run on other threads. The counters are atomics, and the
// test polls for completion instead of driving a clock.
TEST(SimScreenCaptureThreads, CapturesCompleteOnTheFacilitysQueueWhileTheDesktopChanges) {
    SceneBuilder builder;
    builder.display();
    const auto pid = builder.application("App");
    const auto window =
        builder.window(pid, "Window", [](WindowSpec& w) { w.capture.delay = 0.001; });
    auto desktop = builder.desktop();
    ASSERT_TRUE(desktop);
    posix::ThreadScheduler scheduler;
    SimHost sim(scheduler, desktop);
    ScreenCapture& capture = sim.host().screenCapture;

    constexpr int threads = 4;
    constexpr int rounds = 50;
    std::atomic<int> images{0};
    std::atomic<int> completions{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < threads; ++t) {
        askers.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                const ContentFilter filter =
                    capture.windowFilter(ShareableWindow{window, {0, 0, 100, 100}, true, pid});
                capture.captureImage(filter, {.width = 20, .height = 10},
                                     [&](std::shared_ptr<const Image> image, auto) {
                                         // Adds 1 for a delivered image and 0 for a failure, so
                                         // images equals completions only if every capture drew.
                                         images += image != nullptr;
                                         ++completions;
                                     });
            }
        });
    }
    // The main thread edits the window's title while the askers are still submitting captures.
    for (int i = 0; i < rounds; ++i) {
        desktop->editWindow(window, [&](WindowSpec& w) { w.title = std::to_string(i); });
    }
    for (auto& asker : askers) {
        asker.join();
    }
    // Waits up to 30 s for all 4 × 50 = 200 completions. On a timeout the expectations below
    // report the shortfall.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (completions < threads * rounds && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(completions.load(), threads * rounds);
    EXPECT_EQ(images.load(), threads * rounds);
}

} // namespace

/*
 * Stresses the Desktop model from several threads at once, with writers renaming windows and
 * readers copying attributes and window lists. The single listener appends to an unguarded vector,
 * so the test depends on listener calls never overlapping, and checks that each change is heard
 * once, in sequence order, while the listener can still read the model.
 */
#include "platform/sim/SceneBuilder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace platform;
using namespace platform::sim;

// Several threads change and read the model at once; listeners hear every change exactly once,
// in the order the changes were made, and may read the model while they do.
TEST(SimDesktopThreads, ConcurrentChangesReachListenersOnceInOrder) {
    SceneBuilder builder;
    builder.display();
    auto pid = builder.application("App");
    std::vector<std::uint32_t> windows;
    for (int i = 0; i < 4; ++i) {
        windows.push_back(builder.window(pid, "Window " + std::to_string(i)));
    }
    auto desktop = builder.desktop();
    ASSERT_TRUE(desktop);

    std::vector<std::uint64_t> heard;
    std::atomic<bool> listenerReadModel{false};
    // Listener calls must not overlap, since `heard` is a plain vector with no lock.
    desktop->addListener([&](const Event& event) {
        heard.push_back(event.sequence);
        listenerReadModel = !desktop->scene().windows.empty();
    });

    constexpr int rounds = 200;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < windows.size(); ++t) {
        // One writer thread per window, each renaming its own window `rounds` times.
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                desktop->editWindow(windows[t],
                                    [&](WindowSpec& w) { w.title = std::to_string(i); });
            }
        });
    }
    // Two reader threads run alongside the writers and change nothing.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                AXValue value;
                desktop->copyAttributeValue(desktop->applicationElement(pid), "AXWindows", value);
                auto list = desktop->windowList(WindowListOption::all, 0);
                EXPECT_TRUE(list && list->array());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    // 4 windows × 200 rounds gives 800 changes, each heard once.
    ASSERT_EQ(heard.size(), windows.size() * rounds);
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
    // Sorted with no two equal neighbours means strictly increasing sequence numbers, so no change
    // was reported twice.
    EXPECT_EQ(std::adjacent_find(heard.begin(), heard.end()), heard.end());
    EXPECT_TRUE(listenerReadModel);
    EXPECT_EQ(desktop->count(EventKind::windowChanged), windows.size() * rounds);
    // Only the readers' window-list copies count as windowListRead, 2 × 200 = 400; the attribute
    // reads add nothing to it.
    EXPECT_EQ(desktop->count(EventKind::windowListRead), 2u * rounds);
}

} // namespace

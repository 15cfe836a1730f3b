// Observer delivery on a real run-loop thread while other threads change the model.

#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform;
using namespace platform::sim;
using namespace std::chrono_literals;

// Runs a job on `loop` and waits for it: everything the loop took before has finished.
void barrier(RunLoop& loop) {
    std::mutex mutex;
    std::condition_variable done;
    bool ran = false;
    loop.post([&] {
        std::lock_guard lock(mutex);
        ran = true;
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 20s, [&] { return ran; }));
}

TEST(SimObserversThreads, DeliveriesFollowTheChangesOnTheLoopAndStopWithTheObserver) {
    constexpr int writers = 4;
    constexpr int changes = 150;
    SceneBuilder builder;
    builder.display();
    auto pid = builder.application("App");
    std::vector<std::uint32_t> windows;
    for (int i = 0; i < writers; ++i) {
        windows.push_back(builder.window(pid, "0"));
    }
    auto desktop = builder.desktop();
    ASSERT_TRUE(desktop);
    posix::ThreadScheduler scheduler;
    SimHost sim(scheduler, desktop);
    auto& ax = sim.host().accessibility;
    auto thread = scheduler.makeRunLoopThread("Window observations");

    struct Heard {
        std::uint32_t window;
        int title;
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Heard> heard;
    bool offLoop = false;
    AXObserver observer;
    ASSERT_EQ(
        ax.createObserver(
            pid,
            [&](const AXObserver&, const AXElement& element, std::string_view, void*) {
                // The model is free to read: its lock is not held during a callback.
                AXValue title;
                std::uint32_t number = 0;
                auto getWindow = ax.lookUpGetWindow();
                bool read = getWindow(element, number) == AXError::success &&
                            ax.copyAttributeValue(element, "AXTitle", title) == AXError::success;
                std::lock_guard lock(mutex);
                offLoop = offLoop || !thread->loop().isCurrent() || !read;
                // The title read now may be newer than the change heard; what counts
                // is the order of the windows.
                heard.push_back({number, read ? std::stoi(std::get<std::string>(title)) : -1});
                arrived.notify_all();
            },
            observer),
        AXError::success);
    ax.addObserverToRunLoop(observer, thread->loop());
    for (auto w : windows) {
        ASSERT_EQ(
            ax.addNotification(observer, *desktop->windowElement(w), "AXTitleChanged", nullptr),
            AXError::success);
    }

    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
        threads.emplace_back([&, w = windows[i]] {
            for (int k = 1; k <= changes; ++k) {
                desktop->editWindow(w, [k](WindowSpec& s) { s.title = std::to_string(k); });
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, 30s, [&] {
            return heard.size() == static_cast<std::size_t>(writers * changes);
        }));
        EXPECT_FALSE(offLoop);
    }
    // The windows were heard in the order the model recorded their changes.
    auto log = desktop->events(EventKind::windowChanged);
    ASSERT_EQ(log.size(), heard.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
        ASSERT_EQ(heard[i].window, log[i].window) << "delivery " << i;
    }

    // Once the last handle is gone and the loop has finished what it took, nothing more comes,
    // though another thread keeps changing the model.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int k = changes + 1; !stop.load(); ++k) {
            desktop->editWindow(windows[0], [k](WindowSpec& s) { s.title = std::to_string(k); });
        }
    });
    std::this_thread::sleep_for(5ms);
    observer.reset();
    barrier(thread->loop());
    std::size_t after = 0;
    {
        std::lock_guard lock(mutex);
        after = heard.size();
    }
    std::this_thread::sleep_for(20ms);
    stop.store(true);
    writer.join();
    barrier(thread->loop());
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard.size(), after);
    EXPECT_TRUE(desktop->subscriptions(*desktop->windowElement(windows[1])).empty());
}

} // namespace

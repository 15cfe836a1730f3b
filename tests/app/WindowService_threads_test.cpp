// The window service on real threads: it starts, discovers, follows a launch, suspends,
// resumes and tears down with work in flight, under ThreadSanitizer in the threads build.

#include "SwitcherApp/WindowService.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"
#include "tests/app/ThreadedCatalog.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace SwitcherApp;
using platform::sim::ProcessSpec;

constexpr double kTimeout = 20;

class WindowServiceThreads : public testsupport::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        builder.display();
        for (int a = 0; a < 5; ++a) {
            const auto pid = builder.application("App " + std::to_string(a));
            pids.push_back(pid);
            for (int w = 0; w < 4; ++w) {
                builder.window(pid, "Window " + std::to_string(w));
            }
        }
        desktop = builder.desktop();
        ASSERT_TRUE(desktop);
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        service = WindowService::make(
            sim->host(), UpdateWindowOrderStore(
                             "local.test", [] { return std::optional<std::string>("boot"); },
                             [] { return 1.0; }));
        service->onDiscoverySlice = [this](const DiscoverySliceReport& report) {
            if (report.finished) {
                const std::lock_guard lock(mutex);
                finished.insert(report.pid);
                scheduler.mainLoop().post([] {}); // the main loop tests its condition after a job
            }
        };
    }
    void TearDown() override {
        release();
        sim.reset();
        TempFolderTest::TearDown();
    }

    // Drops the test's reference and waits until the service is gone. A slice in flight holds
    // it until the slice ends, and the last reference may then drop on a worker, where the
    // teardown releases the observers after the reference count reached zero: wait for both,
    // since the desktop must outlive them.
    bool release() { return servicetest::releaseService(service, *desktop, pids); }

    bool runUntil(const std::function<bool()>& condition) {
        return servicetest::runMainLoopUntil(scheduler, kTimeout, condition);
    }
    bool finishedAll(const std::vector<std::int32_t>& wanted) {
        const std::lock_guard lock(mutex);
        for (auto pid : wanted) {
            if (!finished.contains(pid)) {
                return false;
            }
        }
        return true;
    }
    // A value read on the state queue.
    template <typename T> T onState(std::function<T(WindowService&)> read) {
        std::promise<T> promise;
        auto future = promise.get_future();
        std::weak_ptr<WindowService> weak = service;
        service->state().post([weak, &promise, read] {
            if (auto self = weak.lock()) {
                promise.set_value(read(*self));
            }
        });
        return future.get();
    }

    platform::posix::ThreadScheduler scheduler;
    platform::sim::SceneBuilder builder;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::shared_ptr<WindowService> service;
    std::vector<std::int32_t> pids;
    std::mutex mutex;
    std::set<std::int32_t> finished;
};

TEST_F(WindowServiceThreads, StartsFollowsALaunchSuspendsAndResumes) {
    service->start();
    ASSERT_TRUE(runUntil([&] { return finishedAll(pids); }));
    EXPECT_EQ(onState<std::size_t>([](WindowService& s) { return s.allRecords().size(); }), 20u);

    ProcessSpec late;
    late.pid = 900;
    late.name = "Late";
    late.launchDate = 1'700'000'900;
    ASSERT_TRUE(desktop->launch(late));
    ASSERT_TRUE(runUntil([&] { return finishedAll({900}); }));
    // A regular application without windows: offered as an entry.
    EXPECT_TRUE(onState<bool>([](WindowService& s) {
        return s.apps().contains(900) && s.apps().at(900).applicationEntry.has_value();
    }));

    service->setSuspended(true);
    EXPECT_TRUE(onState<bool>([](WindowService& s) { return s.suspended(); }));
    {
        const std::lock_guard lock(mutex);
        finished.clear();
    }
    service->setSuspended(false);
    ASSERT_TRUE(runUntil([&] { return finishedAll(pids); })); // resumption rescans everything
    EXPECT_EQ(onState<std::size_t>([](WindowService& s) { return s.allRecords().size(); }), 21u);
}

TEST_F(WindowServiceThreads, TearsDownWhileSlicesRun) {
    ASSERT_TRUE(desktop->editProcess(pids.front(), [](ProcessSpec& p) { p.messageDelay = 0.005; }));
    service->start();
    // Let some slices start, then drop the service with passes, retries and the repair timer
    // pending; the observation thread and the queues stop without running anything of it.
    ASSERT_TRUE(runUntil([&] {
        const std::lock_guard lock(mutex);
        return !finished.empty();
    }));
    EXPECT_TRUE(release()); // the service and every observer of it are gone
}

} // namespace

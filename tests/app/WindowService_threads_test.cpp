// The window service on real threads: it starts, discovers, follows a launch, suspends,
// resumes and tears down with work in flight, under ThreadSanitizer in the threads build.

#include "SwitcherApp/WindowService.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"
#include "support/WindowServiceTesting.h"
#include "tests/app/ThreadedCatalog.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace SwitcherApp;
using Testing = SwitcherApp::WindowServiceTesting;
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
        service = WindowService::make(sim->host(), WindowServiceTesting::orderStore());
        service->onDiscoverySlice = [this](const DiscoverySliceReport& report) {
            merged.fetch_add(1);
            if (report.finished) {
                const std::lock_guard lock(mutex);
                finished.insert(report.pid);
                scheduler.mainLoop().post([] {}); // the main loop tests its condition after a job
            }
        };
    }
    void TearDown() override {
        EXPECT_TRUE(release()); // the service, its threads and every observer of it are gone
        sim.reset();
        TempFolderTest::TearDown();
    }

    // Shuts the service down and lets it go: afterwards nothing of it runs or holds an
    // observer, without waiting, so the desktop may go at once. A second call does nothing.
    bool release() { return !service || servicetest::releaseService(service, *desktop, pids); }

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
    platform::posix::ThreadScheduler scheduler;
    platform::sim::SceneBuilder builder;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::shared_ptr<WindowService> service;
    std::vector<std::int32_t> pids;
    std::atomic<int> merged{0};
    std::mutex mutex;
    std::set<std::int32_t> finished;
};

TEST_F(WindowServiceThreads, StartsFollowsALaunchSuspendsAndResumes) {
    service->start();
    ASSERT_TRUE(runUntil([&] { return finishedAll(pids); }));
    EXPECT_EQ(Testing::onState(*service, Testing::allRecords).size(), 20u);

    ProcessSpec late;
    late.pid = 900;
    late.name = "Late";
    late.launchDate = 1'700'000'900;
    ASSERT_TRUE(desktop->launch(late));
    pids.push_back(late.pid); // its observer must be gone at teardown too
    ASSERT_TRUE(runUntil([&] { return finishedAll({900}); }));
    // A regular application without windows: offered as an entry.
    EXPECT_TRUE(Testing::onState(*service, [](WindowService& s) {
        return Testing::apps(s).contains(900) && Testing::apps(s).at(900).applicationEntry;
    }));

    service->setSuspended(true);
    EXPECT_TRUE(Testing::onState(*service, Testing::suspended));
    {
        const std::lock_guard lock(mutex);
        finished.clear();
    }
    service->setSuspended(false);
    ASSERT_TRUE(runUntil([&] { return finishedAll(pids); })); // resumption rescans everything
    EXPECT_EQ(Testing::onState(*service, Testing::allRecords).size(), 21u);
}

TEST_F(WindowServiceThreads, StateQueueWorkOnAnotherThreadStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    service->start();
    ASSERT_TRUE(runUntil([&] { return finishedAll(pids); }));
    EXPECT_DEATH(
        {
            scheduler.mainLoop().post([this] { Testing::publishSnapshot(*service); });
            servicetest::runMainLoopUntil(scheduler, 5, [] { return false; });
        },
        "Catalog must run on \"Window state\"");
    EXPECT_DEATH(
        {
            Testing::state(*service).post([this] {
                service->refreshApplications(WindowService::Rescan::yes, WindowService::Force::no);
            });
            servicetest::runMainLoopUntil(scheduler, 5, [] { return false; });
        },
        "WindowService.refreshApplications must run on the main thread");
}

TEST_F(WindowServiceThreads, TearsDownWhileSlicesRun) {
    // The first application answers slowly, so its slices are still reading when the others
    // have finished: the service goes with passes, retries and the repair timer pending, and a
    // slice inside it that must finish first.
    ASSERT_TRUE(desktop->editProcess(pids.front(), [](ProcessSpec& p) { p.messageDelay = 0.02; }));
    service->start();
    ASSERT_TRUE(runUntil([&] { return finishedAll({pids.begin() + 1, pids.end()}); }));
    EXPECT_TRUE(release()); // the service, its threads and every observer of it are gone
}

TEST_F(WindowServiceThreads, AServiceShutDownRunsNothingOfItsBacklog) {
    // Many slow applications: their passes queue up for far longer than the test runs.
    platform::sim::SceneBuilder more(desktop->scene());
    for (int a = 0; a < 20; ++a) {
        const auto pid = more.application("Slow " + std::to_string(a),
                                          [](ProcessSpec& p) { p.messageDelay = 0.01; });
        ASSERT_TRUE(desktop->launch(more.scene().processes.back()));
        for (int w = 0; w < 8; ++w) {
            more.window(pid, "Window " + std::to_string(w));
            ASSERT_TRUE(desktop->addWindow(more.scene().windows.back()));
        }
        pids.push_back(pid);
    }
    service->start();
    ASSERT_TRUE(runUntil([&] { return merged.load() > 0; }));
    const auto started = std::chrono::steady_clock::now();
    service->shutdown();
    // Only the slices already running finished; the backlog is dropped, not worked off.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    const std::uint64_t reads = desktop->count(platform::sim::EventKind::attributeRead);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(desktop->count(platform::sim::EventKind::attributeRead), reads);
}

} // namespace

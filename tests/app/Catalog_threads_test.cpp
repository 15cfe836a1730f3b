// The whole window catalog on real threads and the simulated desktop: start, discovery and
// publication, an activation the activator confirms, a window closed through the close gate,
// a save of the window order for an update relaunch, suspension and teardown. Under
// ThreadSanitizer in the threads build.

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
#include <thread>

namespace {

using namespace SwitcherApp;
using Testing = SwitcherApp::WindowServiceTesting;

constexpr double kTimeout = 20;

class CatalogThreads : public testsupport::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        builder.display();
        for (int a = 0; a < 3; ++a) {
            const auto pid = builder.application("App " + std::to_string(a));
            pids.push_back(pid);
            for (int w = 0; w < 3; ++w) {
                windows.push_back(builder.window(pid, "Window " + std::to_string(w)));
            }
        }
        builder.activate(pids.front());
        desktop = builder.desktop();
        ASSERT_TRUE(desktop);
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        service = WindowService::make(sim->host(), store());
        service->onSnapshot = [this](std::shared_ptr<const WindowSnapshot> snapshot) {
            latest = std::move(snapshot); // main thread, like every reader of `latest`
        };
    }
    void TearDown() override {
        EXPECT_TRUE(release());
        sim.reset();
        TempFolderTest::TearDown();
    }

    static UpdateWindowOrderStore store() {
        return UpdateWindowOrderStore(
            "local.test", [] { return std::optional<std::string>("boot"); }, [] { return 1.0; });
    }

    bool release() { return servicetest::releaseService(service, *desktop, pids); }

    bool runUntil(const std::function<bool()>& condition) {
        return servicetest::runMainLoopUntil(scheduler, kTimeout, condition);
    }
    bool published(std::uint32_t id) const { return latest && latest->record(id) != nullptr; }

    platform::posix::ThreadScheduler scheduler;
    platform::sim::SceneBuilder builder;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::shared_ptr<WindowService> service;
    std::shared_ptr<const WindowSnapshot> latest;
    std::vector<std::int32_t> pids;
    std::vector<std::uint32_t> windows;
};

TEST_F(CatalogThreads, ActivatesClosesSavesAndSuspendsWithEverythingRunning) {
    service->start();
    ASSERT_TRUE(runUntil([&] { return latest && latest->windows().size() == windows.size(); }));

    // The activator resolves the frontmost application's front window and confirms it.
    const std::uint32_t front = windows.front();
    const auto findID = [&](std::uint32_t serverID) {
        for (const WindowRecord& record : latest->windows()) {
            if (record.serverID == serverID) {
                return record.id;
            }
        }
        return std::uint32_t{0};
    };
    const std::uint32_t targetID = findID(front);
    ASSERT_NE(targetID, 0u);
    std::promise<std::optional<WindowRecord>> resolved;
    service->resolveRecord(targetID, WindowService::WithRecords::no,
                           [&](std::optional<WindowRecord> record, std::vector<WindowRecord>) {
                               resolved.set_value(record);
                           });
    const std::optional<WindowRecord> target = resolved.get_future().get();
    ASSERT_TRUE(target);
    IntentClock clock;
    const std::uint64_t intent = clock.advance();
    // As the activator does once it read the window in front.
    service->confirmActivated(*target, intent, clock, sim->host().clock.uptimeNanoseconds());
    ASSERT_TRUE(runUntil([&] { return latest->focusedID() == targetID; }));

    // A close command on another window of it: the gate holds focus back while the window goes.
    const std::uint32_t closing = windows[1];
    const std::uint32_t closingID = findID(closing);
    std::promise<std::optional<WindowRecord>> closingRecord;
    service->resolveRecord(closingID, WindowService::WithRecords::no,
                           [&](std::optional<WindowRecord> record, std::vector<WindowRecord>) {
                               closingRecord.set_value(record);
                           });
    const std::optional<WindowRecord> record = closingRecord.get_future().get();
    ASSERT_TRUE(record);
    std::promise<void> began;
    service->beginClose(*record, 1, [&] { began.set_value(); });
    began.get_future().get();
    ASSERT_TRUE(desktop->removeWindow(closing));
    service->scheduleCloseRefresh(*record);
    service->finishClose(*record, 1, true);
    service->retireWindow(*record);
    ASSERT_TRUE(runUntil(
        [&] { return !published(closingID) && latest->windows().size() == windows.size() - 1; }));

    // Save the order for a relaunch; a focus read landing during the write may make one attempt
    // outdated, so the shell's answer is awaited a few times.
    bool saved = false;
    for (int attempt = 0; attempt < 5 && !saved; ++attempt) {
        std::atomic<int> answer{-1};
        service->saveUpdateOrder([&](bool ok) { answer = ok; });
        ASSERT_TRUE(runUntil([&] { return answer.load() >= 0; }));
        saved = answer.load() == 1;
    }
    EXPECT_TRUE(saved);
    const auto written = store().load(false);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->size(), windows.size() - 1);

    // Suspended: nothing more is saved, and the receipt the shell discards goes.
    service->setSuspended(true);
    EXPECT_TRUE(Testing::onState(*service, Testing::suspended));
    std::atomic<int> answer{-1};
    service->saveUpdateOrder([&](bool ok) { answer = ok; });
    ASSERT_TRUE(runUntil([&] { return answer.load() >= 0; }));
    EXPECT_EQ(answer.load(), 0);
    service->discardUpdateOrder();
    ASSERT_TRUE(runUntil([&] { return !store().load(false).has_value(); }));

    // Teardown (TearDown) with the close refresh and the repair timer still pending.
}

} // namespace

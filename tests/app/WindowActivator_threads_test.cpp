// The activator on real threads over the catalog and the simulated desktop: one input thread
// sends bursts of commits and commands while activations, their reads and the commands run on
// the activator's queues. Every accepted command settles exactly once. Under ThreadSanitizer in
// the threads build.

#include "SwitcherApp/WindowActivator.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"
#include "tests/app/ThreadedCatalog.h"
#include "tests/app/WindowServiceTesting.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <thread>

namespace {

using namespace SwitcherApp;
using SwitcherCore::WindowOperation;

constexpr double kTimeout = 30;

class ActivatorThreads : public testsupport::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        builder.display();
        for (int a = 0; a < 4; ++a) {
            const auto pid = builder.application("App " + std::to_string(a));
            pids.push_back(pid);
            for (int w = 0; w < 4; ++w) {
                builder.window(pid, "Window " + std::to_string(w));
            }
        }
        builder.activate(pids.front());
        desktop = builder.desktop();
        ASSERT_TRUE(desktop);
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        service = WindowService::make(sim->host(), WindowServiceTesting::orderStore());
        service->onSnapshot = [this](std::shared_ptr<const WindowSnapshot> snapshot) {
            latest = std::move(snapshot);
        };
    }
    void TearDown() override {
        if (activator) {
            activator->shutdown();
            activator.reset();
        }
        EXPECT_TRUE(servicetest::releaseService(service, *desktop, pids));
        sim.reset();
        TempFolderTest::TearDown();
    }

    bool runUntil(const std::function<bool()>& condition) {
        return servicetest::runMainLoopUntil(scheduler, kTimeout, condition);
    }

    platform::posix::ThreadScheduler scheduler;
    platform::sim::SceneBuilder builder;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::shared_ptr<WindowService> service;
    std::shared_ptr<WindowActivator> activator;
    std::shared_ptr<const WindowSnapshot> latest;
    std::vector<std::int32_t> pids;
    IntentClock clock;
};

TEST_F(ActivatorThreads, BurstsFromOneInputThreadSettleEveryAcceptedCommandOnce) {
    service->start();
    ASSERT_TRUE(runUntil([&] { return latest && latest->windows().size() == 16; }));
    std::vector<std::uint32_t> ids;
    for (const auto& record : latest->windows()) {
        ids.push_back(record.id);
    }

    activator = WindowActivator::make(sim->host(), service, clock);
    std::map<std::uint32_t, int> settledByID;
    std::size_t settledCount = 0;
    activator->onCommandSettled = [&](std::uint32_t id, WindowOperation, bool) {
        ++settledByID[id];
        ++settledCount;
    };

    // The input thread: bursts of commits (most replaced before they are taken) and commands,
    // some for ids the catalog does not know, with short pauses between bursts.
    std::map<std::uint32_t, int> acceptedByID;
    std::size_t accepted = 0;
    std::uint64_t lastIntent = 0;
    std::atomic<bool> inputDone{false};
    std::thread input([&] {
        std::minstd_rand random(7);
        for (int burst = 0; burst < 40; ++burst) {
            // Every command takes a new intent too, so the commits come last: the newest stays
            // current until the next burst.
            for (int i = 0; i < 3; ++i) {
                const std::uint32_t id =
                    random() % 4 == 0 ? 700'000 + burst : ids[random() % ids.size()];
                const auto operation = random() % 3 == 0 ? WindowOperation::quitApplication
                                                         : WindowOperation::closeWindow;
                if (activator->enqueueCommand(id, clock.advance(), operation)) {
                    ++acceptedByID[id];
                    ++accepted;
                }
            }
            for (int i = 0; i < 5; ++i) {
                lastIntent = clock.advance();
                activator->requestActivation(ids[random() % ids.size()], lastIntent);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + burst % 5));
        }
        inputDone.store(true, std::memory_order_release);
    });
    const bool finished = runUntil([&] {
        return inputDone.load(std::memory_order_acquire) && settledCount == accepted &&
               activator->hasSettled(lastIntent);
    });
    input.join();
    ASSERT_TRUE(finished) << settledCount << " of " << accepted << " commands settled";
    EXPECT_GT(accepted, 0u);
    EXPECT_EQ(settledByID, acceptedByID);
    EXPECT_GT(desktop->count(platform::sim::EventKind::actionPerformed), 0u);
    // Nothing settles twice: no settlement comes after the last one was due.
    EXPECT_FALSE(
        servicetest::runMainLoopUntil(scheduler, 1.5, [&] { return settledCount > accepted; }));
}

} // namespace

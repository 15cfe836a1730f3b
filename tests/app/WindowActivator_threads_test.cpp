// The activator on real threads over the catalog and the simulated desktop: an input thread
// sends commits and commands while activations, their reads, closes, quits, their observations
// and reopening run on the activator's queues and the main thread. Every accepted command
// settles exactly once. Under ThreadSanitizer in the threads build.

#include "SwitcherApp/WindowActivator.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"
#include "support/WindowServiceTesting.h"
#include "tests/app/ThreadedCatalog.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace SwitcherApp;
using platform::sim::ProcessSpec;
using platform::sim::WindowSpec;
using SwitcherCore::WindowOperation;

constexpr double kTimeout = 30;

class ActivatorThreads : public testsupport::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        builder.display();
    }
    void TearDown() override {
        if (activator) {
            activator->shutdown();
            activator.reset();
        }
        if (service) {
            EXPECT_TRUE(servicetest::releaseService(service, *desktop, pids));
        }
        sim.reset();
        TempFolderTest::TearDown();
    }

    std::int32_t application(std::string name, const std::function<void(ProcessSpec&)>& edit = {}) {
        pids.push_back(builder.application(std::move(name), edit));
        return pids.back();
    }

    // Starts the catalog on the scene built so far, then the activator once the catalog has
    // published `destinations`.
    void start(std::size_t destinations) {
        desktop = builder.desktop();
        ASSERT_TRUE(desktop);
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        service = WindowService::make(sim->host(), WindowServiceTesting::orderStore());
        service->onSnapshot = [this](std::shared_ptr<const WindowSnapshot> snapshot) {
            latest = std::move(snapshot); // main thread, like every reader of `latest`
        };
        service->start();
        ASSERT_TRUE(runUntil([&] { return latest && latest->windows().size() == destinations; }));
        activator = WindowActivator::make(sim->host(), service, clock);
        activator->onCommandSettled = [this](std::uint32_t id, WindowOperation, bool succeeded) {
            settled.emplace_back(id, succeeded);
        };
        activator->onResult = [this](std::string_view text) { results.emplace_back(text); };
    }

    // The catalog id of the destination of `pid` titled `title` ("" for its application entry).
    std::uint32_t idOf(std::int32_t pid, std::string_view title) const {
        for (const auto& record : latest->windows()) {
            if (record.process.pid == pid && record.title == title) {
                return record.id;
            }
        }
        ADD_FAILURE() << "no destination \"" << title << "\" of " << pid;
        return 0;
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
    // Main thread.
    std::vector<std::pair<std::uint32_t, bool>> settled;
    std::vector<std::string> results;
};

TEST_F(ActivatorThreads, BurstsFromOneInputThreadSettleEveryAcceptedCommandOnce) {
    for (int a = 0; a < 4; ++a) {
        const auto pid = application("App " + std::to_string(a));
        for (int w = 0; w < 4; ++w) {
            builder.window(pid, "Window " + std::to_string(w));
        }
    }
    builder.activate(pids.front());
    ASSERT_NO_FATAL_FAILURE(start(16));
    std::vector<std::uint32_t> ids;
    for (const auto& record : latest->windows()) {
        ids.push_back(record.id);
    }

    // The input thread: bursts of commands, some for ids the catalog does not know, then
    // commits (most replaced before they are taken), with short pauses between bursts.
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
        return inputDone.load(std::memory_order_acquire) && settled.size() == accepted &&
               activator->hasSettled(lastIntent);
    });
    input.join();
    ASSERT_TRUE(finished) << settled.size() << " of " << accepted << " commands settled";
    EXPECT_GT(accepted, 0u);
    std::map<std::uint32_t, int> settledByID;
    for (const auto& [id, succeeded] : settled) {
        ++settledByID[id];
    }
    EXPECT_EQ(settledByID, acceptedByID);
    EXPECT_GT(desktop->count(platform::sim::EventKind::actionPerformed), 0u);
    // Nothing settles twice: no settlement comes after the last one was due.
    EXPECT_FALSE(
        servicetest::runMainLoopUntil(scheduler, 1.5, [&] { return settled.size() > accepted; }));
}

TEST_F(ActivatorThreads, ClosesQuitsAndReopeningOfSeveralApplicationsAtOnce) {
    // Windows that close; a window that asks to save; an application that quits a little
    // later; one that asks to save; one without windows, reopened.
    const auto closing = application("Closing");
    for (int w = 0; w < 3; ++w) {
        builder.window(closing, "Closing " + std::to_string(w));
    }
    const auto saving = application("Saving");
    builder.window(saving, "Unsaved", [](WindowSpec& w) {
        w.closeButton.action = platform::sim::CloseAction::showsSheet;
    });
    const auto quitting = application("Quitting", [](ProcessSpec& p) { p.quitDelay = 0.2; });
    builder.window(quitting, "Quitting 0");
    const auto careful = application(
        "Careful", [](ProcessSpec& p) { p.quitAnswer = platform::sim::QuitAnswer::asksToSave; });
    builder.window(careful, "Careful 0");
    const auto idle = application("Idle");
    builder.activate(closing);
    ASSERT_NO_FATAL_FAILURE(start(7));

    struct Command {
        std::uint32_t id;
        WindowOperation operation;
        bool succeeds;
    };
    const std::vector<Command> commands = {
        {idOf(closing, "Closing 0"), WindowOperation::closeWindow, true},
        {idOf(closing, "Closing 1"), WindowOperation::closeWindow, true},
        {idOf(closing, "Closing 2"), WindowOperation::closeWindow, true},
        {idOf(saving, "Unsaved"), WindowOperation::closeWindow, false},
        {idOf(quitting, "Quitting 0"), WindowOperation::quitApplication, true},
        {idOf(careful, "Careful 0"), WindowOperation::quitApplication, false},
    };
    const std::uint32_t entry = idOf(idle, "");
    std::uint64_t last = 0;
    std::atomic<bool> inputDone{false};
    // The input thread queues each command with its own intent, then commits the entry.
    std::thread input([&] {
        for (const Command& c : commands) {
            EXPECT_TRUE(activator->enqueueCommand(c.id, clock.advance(), c.operation));
        }
        last = clock.advance();
        activator->requestActivation(entry, last);
        inputDone.store(true, std::memory_order_release);
    });
    const bool finished = runUntil([&] {
        return inputDone.load(std::memory_order_acquire) && settled.size() == commands.size() &&
               activator->hasSettled(last);
    });
    input.join();
    ASSERT_TRUE(finished) << settled.size() << " of " << commands.size() << " settled";
    std::map<std::uint32_t, bool> expected;
    for (const Command& c : commands) {
        expected[c.id] = c.succeeds;
    }
    const std::map<std::uint32_t, bool> outcomes(settled.begin(), settled.end());
    EXPECT_EQ(outcomes, expected);
    // Only the newest intent reports: the reopened application came forward.
    EXPECT_EQ(results, std::vector<std::string>{"Ready"});
    EXPECT_EQ(desktop->scene().frontmost, idle);
    EXPECT_TRUE(sim->host().workspace.runningApplication(quitting)->terminated);
    EXPECT_FALSE(sim->host().workspace.runningApplication(careful)->terminated);
    EXPECT_FALSE(servicetest::runMainLoopUntil(scheduler, 1.5,
                                               [&] { return settled.size() > commands.size(); }));
}

} // namespace

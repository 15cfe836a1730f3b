// The input driver on real threads: its own "Switcher input" thread, taps fed from the test's
// thread, enabling and disabling from other threads, teardown and restart; under
// ThreadSanitizer in the threads build.

#include "KeyboardDriverFixture.h"
#include "SwitcherApp/WindowService.h"
#include "platform/posix/ThreadScheduler.h"
#include "tests/app/ThreadedCatalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace drivertest;

// Seconds that waitFor runs the main loop before it gives up on a condition.
constexpr double kTimeout = 20;

// Fixture for the driver on a real ThreadScheduler with a display and a front application. The
// destructor shuts the driver down so its thread stops before the members it uses are destroyed.
class DriverThreads : public ::testing::Test {
protected:
    DriverThreads() {
        builder.display();
        builder.activate(builder.application("Front"));
    }
    ~DriverThreads() override {
        if (driver) {
            driver->shutdown();
        }
    }

    // Builds the desktop and a driver whose snapshot holds `windows` records with ids 1 to n, pids
    // from 601 and launch date 1.0.
    void makeDriver(std::size_t windows = 4) {
        std::string error;
        desktop = builder.desktop(&error);
        ASSERT_TRUE(desktop) << error;
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        std::vector<WindowRecord> records;
        for (std::size_t i = 0; i < windows; ++i) {
            WindowRecord record;
            record.id = static_cast<std::uint32_t>(i + 1);
            record.process = SwitcherApp::ProcessKey{static_cast<std::int32_t>(601 + i), 1.0};
            records.push_back(record);
        }
        driver = KeyboardDriver::make(
            sim->host(), activator, clock, interaction,
            std::make_shared<const WindowSnapshot>(1, 1, std::move(records), 1, true,
                                                   std::vector<SwitcherApp::PreparedDisplay>{}));
        // Frames arrive off the main thread, so they are kept under mutex. The empty job wakes the
        // main loop so that a pending waitFor checks its condition again.
        driver->onFrame = [this](const InputFrame& frame) {
            const std::lock_guard lock(mutex);
            frames.push_back(frame);
            scheduler.mainLoop().post([] {}); // the main loop tests its condition after a job
        };
        driver->onAvailability = [this](bool available) { availability.push_back(available); };
    }

    // Runs the main loop until the condition holds or kTimeout passes, and returns whether it
    // held.
    bool waitFor(const std::function<bool()>& condition) {
        return servicetest::runMainLoopUntil(scheduler, kTimeout, condition);
    }
    bool lastFrameActive() {
        const std::lock_guard lock(mutex);
        return !frames.empty() && frames.back().active;
    }
    bool available() { return !availability.empty() && availability.back(); }
    // The key tap is the second of the two taps, so with any other count it is treated as off.
    bool keyTapEnabled() {
        const auto taps = desktop->eventTaps();
        return taps.size() == 2 && taps[1].enabled;
    }
    // Runs a no-op on the input thread and waits for it: everything posted before has run.
    bool drain() {
        // Set on the input thread and read on the main thread, hence atomic; the posted empty job
        // wakes the main loop to read it.
        std::atomic<bool> done{false};
        driver->performOnInputThread([&] {
            done = true;
            scheduler.mainLoop().post([] {});
        });
        return waitFor([&] { return done.load(); });
    }

    platform::posix::ThreadScheduler scheduler;
    platform::sim::SceneBuilder builder;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    RecordingActivator activator;
    SwitcherApp::IntentClock clock;
    std::atomic<std::uint64_t> interaction{0};
    std::shared_ptr<KeyboardDriver> driver;
    std::mutex mutex;
    std::vector<InputFrame> frames;
    std::vector<bool> availability; // main thread
};

TEST(InputContinuityThreads, ChangesFromTwoThreadsAtOnceAreNeverLost) {
    // Each set() adds one to the count above the state's low bit. Two threads make 50,000 changes
    // each, so the count shifted right must be 100,000, which it is only if no update is lost.
    SwitcherApp::InputContinuity continuity;
    constexpr int changes = 50'000;
    std::atomic<int> ready{0};
    const auto toggle = [&](bool first) {
        // Both threads start changing at once.
        ready.fetch_add(1);
        // Spins until both threads have arrived, so the two loops overlap.
        while (ready.load() < 2) {
        }
        for (int i = 0; i < changes; ++i) {
            // The two threads alternate the value in opposite phases: the first sets true on even
            // i, the second false on even i.
            continuity.set(((i % 2) == 0) == first);
        }
    };
    std::thread a(toggle, true);
    std::thread b(toggle, false);
    a.join();
    b.join();
    EXPECT_EQ(continuity.state.load() >> 1, 2u * changes);
}

TEST_F(DriverThreads, StartFromSeveralThreadsMakesOneThread) {
    makeDriver();
    std::vector<std::thread> starters;
    // Four threads call start() at once, yet exactly two taps must be created and availability
    // reported true once.
    for (int i = 0; i < 4; ++i) {
        starters.emplace_back([this] { driver->start(); });
    }
    for (auto& starter : starters) {
        starter.join();
    }
    ASSERT_TRUE(waitFor([&] { return available(); }));
    EXPECT_EQ(desktop->count(platform::sim::EventKind::eventTapCreated), 2u);
    EXPECT_EQ(availability, (std::vector<bool>{true}));
}

TEST_F(DriverThreads, WithoutTrustAvailabilityIsReportedLost) {
    builder.scene().accessibilityTrusted = false;
    makeDriver();
    driver->start();
    ASSERT_TRUE(waitFor([&] { return !availability.empty(); }));
    EXPECT_EQ(availability, (std::vector<bool>{false}));
    // With no key tap the thread ends on its own, without a shutdown.
    EXPECT_TRUE(waitFor([&] { return !driver->hasThread(); }));
}

TEST_F(DriverThreads, AKeyTapTimeoutAbandonsTheSessionAndTheTapComesBack) {
    makeDriver();
    driver->start();
    driver->setEnabled(true);
    ASSERT_TRUE(waitFor([&] { return available() && keyTapEnabled(); }));
    auto& keys = sim->eventInput();
    // Command-Tab from the test's thread opens a session on the input thread.
    keys.modifier(SimEventInput::command, true);
    keys.press(SimEventInput::tab);
    ASSERT_TRUE(waitFor([&] { return lastFrameActive(); }));

    const auto taps = desktop->eventTaps();
    // taps[1] is the key tap; a timeout must abandon the session and the tap must come back on.
    desktop->disableEventTap(taps[1].id, platform::EventType::tapDisabledByTimeout);
    ASSERT_TRUE(waitFor([&] { return !lastFrameActive() && keyTapEnabled(); }));
    keys.modifier(SimEventInput::command, false);
    // drain() makes sure the Command release has been handled before the check that nothing was
    // activated.
    ASSERT_TRUE(drain());
    EXPECT_TRUE(activator.activations().empty());
}

TEST_F(DriverThreads, EnablingAndDisablingRaceTheInputThread) {
    makeDriver();
    driver->start();
    driver->setEnabled(true);
    ASSERT_TRUE(waitFor([&] { return available() && keyTapEnabled(); }));
    constexpr int changes = 200;
    // The toggling thread starts with false and ends with true after 200 calls, racing the
    // Command-Tab presses below.
    std::thread switcher([&] {
        for (int i = 0; i < changes; ++i) {
            driver->setEnabled(i % 2 == 1);
        }
    });
    auto& keys = sim->eventInput();
    for (int i = 0; i < 50; ++i) {
        keys.modifier(SimEventInput::command, true);
        keys.press(SimEventInput::tab);
        keys.modifier(SimEventInput::command, false);
    }
    switcher.join();
    driver->setEnabled(true);
    ASSERT_TRUE(drain());
    ASSERT_TRUE(waitFor([&] { return keyTapEnabled(); }));
    // Every setEnabled call counts, even one that leaves the value unchanged: the 200 toggles plus
    // the test's two enabling calls give 202.
    EXPECT_EQ(driver->continuity().load() >> 1, std::uint64_t{changes} + 2);
    EXPECT_FALSE(clock.suspended.load());

    // Input works again.
    keys.modifier(SimEventInput::command, true);
    keys.press(SimEventInput::tab);
    EXPECT_TRUE(waitFor([&] { return lastFrameActive(); }));
}

TEST_F(DriverThreads, TeardownThenRestartWithFreshTaps) {
    makeDriver();
    driver->start();
    driver->setEnabled(true);
    ASSERT_TRUE(waitFor([&] { return available(); }));
    const auto first = desktop->eventTaps();
    driver->shutdown();
    EXPECT_FALSE(driver->hasThread());
    EXPECT_TRUE(desktop->eventTaps().empty());
    ASSERT_TRUE(waitFor([&] { return !available(); }));

    driver->start();
    ASSERT_TRUE(waitFor([&] { return available(); }));
    EXPECT_EQ(availability, (std::vector<bool>{true, false, true}));
    const auto taps = desktop->eventTaps();
    ASSERT_EQ(taps.size(), 2u);
    EXPECT_GT(taps[0].id, first[1].id);

    // The driver's own end: its last reference goes while its thread runs, here or in a job of
    // the input thread; either way the taps go with it. The driver is gone only once its
    // destructor has finished, whichever thread ran it: its callbacks, its first members, are
    // destroyed last, so the test holds a token in one of them and waits for that to go too.
    std::weak_ptr<KeyboardDriver> weak = driver;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> destroyed = token;
    // The token rides in a callback, which is destroyed last with the driver, so its expiry shows
    // the destructor has finished; the wrapper keeps forwarding to the previous callback.
    driver->onAvailability = [token = std::move(token),
                              previous = std::move(driver->onAvailability)](bool available) {
        previous(available);
    };
    sim->eventInput().pointer(platform::EventType::mouseMoved, {1, 1});
    driver.reset();
    // The driver and its taps go together whichever thread drops the last reference.
    EXPECT_TRUE(waitFor([&] { return weak.expired() && desktop->eventTaps().empty(); }));
    EXPECT_TRUE(waitFor([&] { return destroyed.expired(); }));
}

TEST_F(DriverThreads, EveryUpdateWaitIsAnsweredOnceWhileTeardownAndEnablingRaceIt) {
    makeDriver();
    constexpr int rounds = 20;
    // One counter per request, two requests per round.
    std::vector<std::atomic<int>> answers(2 * rounds);
    std::atomic<bool> stop{false};
    // Flips input on and off, on two times in three, for as long as the rounds last.
    std::thread switcher([&] {
        for (int i = 0; !stop.load(); ++i) {
            driver->setEnabled(i % 3 != 0);
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < rounds; ++round) {
        driver->start();
        // Waits until the thread has its run loop or has already ended, so each request meets
        // either state.
        ASSERT_TRUE(waitFor([&] { return driver->hasRunLoop() || !driver->hasThread(); }));
        for (int k = 0; k < 2; ++k) {
            // The first request of a pair may be replaced by the second; only the second is sure
            // to be answered.
            driver->requestUpdateTermination(
                [&answers, index = 2 * round + k](bool) { answers[index].fetch_add(1); });
        }
        driver->shutdown();
    }
    stop = true;
    switcher.join();
    // A request replaced by the next one is dropped unanswered; every other one is answered
    // exactly once.
    ASSERT_TRUE(waitFor([&] {
        for (int round = 0; round < rounds; ++round) {
            if (answers[2 * round + 1].load() == 0) {
                return false;
            }
        }
        return true;
    }));
    // Keeps the main loop running another 0.1 s so that a late second answer would still be
    // counted.
    servicetest::runMainLoopUntil(scheduler, 0.1, [] { return false; });
    for (int i = 0; i < 2 * rounds; ++i) {
        // No request is answered twice, and the second of every pair is answered once.
        EXPECT_LE(answers[i].load(), 1) << i;
        if (i % 2 == 1) {
            EXPECT_EQ(answers[i].load(), 1) << i;
        }
    }
}

TEST_F(DriverThreads, SnapshotsFromTheCatalogArriveDuringSessions) {
    const auto first = builder.application("Atlas");
    const auto second = builder.application("Harbor");
    for (int w = 0; w < 3; ++w) {
        builder.window(first, "Atlas " + std::to_string(w));
        builder.window(second, "Harbor " + std::to_string(w));
    }
    // The driver starts with an empty snapshot; the window service provides the real ones.
    makeDriver(0);
    auto service = SwitcherApp::WindowService::make(
        sim->host(),
        SwitcherApp::UpdateWindowOrderStore(
            "local.test", [] { return std::optional<std::string>("boot"); }, [] { return 1.0; }));
    SwitcherApp::DisplayPreparer preparer(sim->host());
    std::atomic<std::uint64_t> published{0};
    // Each publication is prepared and its revision recorded, then handed to the input thread. The
    // weak pointer makes a job that outlives the driver do nothing.
    service->onSnapshot = [&](std::shared_ptr<const WindowSnapshot> snapshot) {
        auto prepared = preparer.preparingDisplays(*snapshot);
        published = prepared->revision();
        driver->performOnInputThread([weak = std::weak_ptr(driver), prepared] {
            if (auto self = weak.lock()) {
                self->refreshSnapshot(prepared);
            }
        });
    };
    driver->start();
    driver->setEnabled(true);
    service->start();
    ASSERT_TRUE(waitFor([&] { return available() && published.load() > 0; }));

    auto& keys = sim->eventInput();
    // Window numbers run from 501, one new window per round.
    std::uint32_t number = 500;
    for (int round = 0; round < 10; ++round) {
        keys.modifier(SimEventInput::command, true);
        keys.press(SimEventInput::tab);
        // Windows come and go while the session runs.
        platform::sim::WindowSpec window;
        window.number = ++number;
        window.owner = round % 2 == 0 ? first : second;
        window.title = "New " + std::to_string(round);
        window.frame = {100, 100, 400, 300};
        window.spaces = {desktop->scene().displays[0].currentSpace};
        window.object = 1000 + number;
        ASSERT_TRUE(desktop->addWindow(window));
        // Each round after the first removes the previous round's window, so windows both appear
        // and disappear during sessions.
        if (round > 0) {
            ASSERT_TRUE(desktop->removeWindow(number - 1));
        }
        // Gives the service 50 ms to publish while the session is still open.
        servicetest::runMainLoopUntil(scheduler, 0.05, [] { return false; });
        keys.modifier(SimEventInput::command, false);
    }
    // Once the sessions are over, the latest publication is the ready snapshot.
    const auto readyRevision = [&] {
        // Shared so the job can still write safely if waitFor gives up before the job runs.
        auto revision = std::make_shared<std::atomic<std::uint64_t>>(0);
        driver->performOnInputThread([this, revision] {
            *revision = driver->ready()->revision();
            scheduler.mainLoop().post([] {});
        });
        waitFor([&] { return revision->load() != 0; });
        return revision->load();
    };
    // Asked again until the ready snapshot's revision equals the latest one published.
    EXPECT_TRUE(waitFor([&] { return readyRevision() == published.load(); }));
    service->shutdown();
}

} // namespace

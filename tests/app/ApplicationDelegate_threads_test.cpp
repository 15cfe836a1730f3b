// The running application on real threads, with the catalog, the input thread and keystay (a
// stand-in) running. SIGTERM, with the quit alert up in its modal run or not, ends in one
// ordinary terminate request and the shutdown, and the run ends. Sessions typed while the main
// thread is busy leave the session keys as the newest frame says.
#include "SwitcherApp/ApplicationDelegate.h"
#include "platform/interface/AppleEvent.h"
#include "platform/interface/Application.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"
#include "tests/app/ThumbnailServiceFixture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

using platform::sim::EventKind;
using SwitcherApp::ApplicationDelegate;

class DelegateThreadsTest : public testsupport::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        testsupport::writeExecutable(path("keystay"), "#!/bin/sh\nprintf 1\nexec cat >/dev/null\n");
        builder.display();
        const auto atlas = builder.application("Atlas");
        builder.window(atlas, "Start Page");
        builder.window(atlas, "Notes");
        builder.activate(atlas);
        // A launch at login opens no window; without previews no request is pending at the end.
        builder.scene().launchEvent = platform::AppleEvent{
            platform::fourCharCode("aevt"),
            platform::fourCharCode("oapp"),
            {{platform::fourCharCode("prdt"), platform::fourCharCode("lgit")}}};
        builder.scene().screenCapture.permitted = false;
        desktop = builder.desktop();
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop,
                                                       platform::Bundle{folder(), {}});
        delegate = ApplicationDelegate::make(
            sim->host(), false, [] { return std::make_shared<thumbnailtest::FakeConnection>(); });
        application().setDelegate(delegate);
    }
    void TearDown() override {
        application().setDelegate(nullptr);
        delegate.reset();
        sim.reset();
        TempFolderTest::TearDown();
    }

    platform::Application& application() { return sim->host().interfaceObjects.application(); }

    // Runs the application; `whenRunning` once switching runs (keystay up, the key tap there).
    // A run that does not end within 20 s fails and is ended.
    void run(std::function<void()> whenRunning) {
        platform::MainLoop& main = scheduler.mainLoop();
        bool started = false;
        const platform::Timer poll = main.makeTimer(0, 0.01, [&] {
            if (!started && delegate->shortcuts()->process() &&
                delegate->inputRecovery().available()) {
                started = true;
                whenRunning();
            }
        });
        const platform::Timer limit = main.makeTimer(20, 0, [this] {
            ADD_FAILURE() << "the run did not end";
            application().replyToApplicationShouldTerminate(true);
            application().terminate(nullptr);
        });
        application().run();
        EXPECT_TRUE(started);
    }
    // Waits until the input thread has run what the keys typed so far set off, the flush and
    // the hand-off of its frame included: the taps run the keys before the first hop, and the
    // flush they signalled before the second.
    void inputHandedOff() {
        SwitcherApp::KeyboardDriver& keyboard = *delegate->keyboard();
        std::promise<void> done;
        keyboard.performOnInputThread(
            [&] { keyboard.performOnInputThread([&] { done.set_value(); }); });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    std::size_t terminateRequests() const {
        std::size_t count = 0;
        for (const auto& event : desktop->events(EventKind::applicationChanged)) {
            count += event.detail == "terminate requested" ? 1 : 0;
        }
        return count;
    }

    platform::posix::ThreadScheduler scheduler;
    platform::sim::SceneBuilder builder;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::shared_ptr<ApplicationDelegate> delegate;
};

TEST_F(DelegateThreadsTest, SigtermWithEveryThreadRunningEndsTheRunThroughTheShutdown) {
    run([] { ASSERT_EQ(::kill(::getpid(), SIGTERM), 0); });
    EXPECT_TRUE(application().isTerminated());
    EXPECT_TRUE(delegate->lifecycle().terminating());
    EXPECT_EQ(terminateRequests(), 1u);
    EXPECT_FALSE(delegate->shortcuts()->process()) << "keystay's input was closed";
    delegate->awaitHelpers(2);
    EXPECT_EQ(delegate->shortcuts()->childCount(), 0u);
    // Every service joins its threads.
    delegate.reset();
}

TEST_F(DelegateThreadsTest, SessionsTypedWhileTheMainThreadIsBusyLeaveTheKeysToTheNewestFrame) {
    using Keys = platform::sim::SimEventInput;
    // Whether the session keys are on, and how many hot keys are registered, each time the main
    // thread looks.
    std::vector<std::pair<bool, std::size_t>> seen;
    const auto look = [&] {
        seen.emplace_back(delegate->shortcuts()->active(), desktop->hotKeys().size());
    };
    // Each key's frames are handed off before the next key comes.
    enum class Key { commandDown, commandUp, tab };
    const auto type = [&](std::initializer_list<Key> keys) {
        for (const Key key : keys) {
            if (key == Key::tab) {
                sim->eventInput().press(Keys::tab);
            } else {
                sim->eventInput().modifier(Keys::command, key == Key::commandDown);
            }
            inputHandedOff();
        }
    };
    run([&] {
        look();
        // A session ends with a commit and the next one begins, all before the main thread
        // looks; then that one ends and a third one comes and goes.
        type({Key::commandDown, Key::tab, Key::commandUp, Key::commandDown, Key::tab});
        scheduler.mainLoop().post([&] {
            look();
            type({Key::tab, Key::commandUp, Key::commandDown, Key::tab, Key::commandUp});
            scheduler.mainLoop().post([&] {
                look();
                ::kill(::getpid(), SIGTERM);
            });
        });
    });
    EXPECT_EQ(seen,
              (std::vector<std::pair<bool, std::size_t>>{{false, 2}, {true, 20}, {false, 2}}));
}

TEST_F(DelegateThreadsTest, SigtermDuringTheQuitAlertClosesItAndQuitsOnce) {
    run([this] {
        // The signal comes while the alert runs modally.
        scheduler.mainLoop().postAfter(0.2, [] { ::kill(::getpid(), SIGTERM); });
        ASSERT_TRUE(sim->menus().open());
        ASSERT_TRUE(sim->menus().choose("Quit Tovaline"));
    });
    EXPECT_TRUE(application().isTerminated());
    EXPECT_EQ(delegate->quitConfirmation()->alert(), nullptr);
    EXPECT_TRUE(delegate->quitConfirmation()->interrupted());
    EXPECT_EQ(terminateRequests(), 1u) << "the interrupted alert does not quit again";
    EXPECT_EQ(desktop->events(EventKind::windowOrderedFront).size(),
              desktop->events(EventKind::windowOrderedOut).size());
}

} // namespace

// SIGTERM reaching the running application on real threads: the catalog, the input thread and
// keystay (a stand-in) are running, or the quit alert is up in its modal run. Either way the
// signal ends in one ordinary terminate request and the shutdown, and the run ends.
#include "SwitcherApp/ApplicationDelegate.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"
#include "tests/app/ThumbnailServiceFixture.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>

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

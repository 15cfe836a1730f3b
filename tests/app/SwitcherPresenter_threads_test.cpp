#include "support/PresenterFixture.h"
#include "tests/app/ThreadedCatalog.h"

#include "platform/posix/ThreadScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace presentertest {
namespace {

using SwitcherApp::SwitcherPresenter;

// The presenter on real threads: frames come from an input thread of its own, as the driver's
// flush sends them, while the main loop applies them; pointer surfaces go back to that thread.
struct ThreadedWorld {
    ThreadedWorld() {
        platform::sim::SceneBuilder builder;
        builder.display();
        desktop = builder.desktop();
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        input = scheduler.makeRunLoopThread("Switcher input");
        driver = std::make_shared<FakeDriver>(scheduler.clock(), &input->loop());
        driver->enable();
        previews = std::make_shared<FakePreviews>();
        presenter = SwitcherPresenter::make(sim->host(), driver, previews);
        typography = SwitcherApp::CardTypography::read(sim->host().screens);
    }
    ~ThreadedWorld() {
        input.reset(); // nothing more reaches the presenter from the input thread
        presenter.reset();
    }

    // Posts a frame from the input thread, the way the driver's flush does.
    void sendFromInputThread(InputFrame frame) {
        input->loop().post([this, frame = std::move(frame)]() mutable {
            presenter->post(driver->change(std::move(frame)));
            sent.fetch_add(1);
        });
    }
    InputFrame frame(std::uint64_t session, std::shared_ptr<const WindowSnapshot> snapshot,
                     std::int64_t index, double beganAt) const {
        InputFrame frame;
        frame.session = session;
        frame.display = SwitcherApp::DisplayPreparer::prepare(
                            sim->host().screens.screens(),
                            static_cast<std::int64_t>(snapshot->windows().size()), typography)
                            .front();
        frame.snapshot = std::move(snapshot);
        frame.index = index;
        frame.active = true;
        frame.beganAt = beganAt;
        return frame;
    }
    bool waitFor(const std::function<bool()>& condition) {
        return servicetest::runMainLoopUntil(scheduler, 20, condition);
    }

    platform::posix::ThreadScheduler scheduler;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::unique_ptr<platform::RunLoopThread> input;
    std::shared_ptr<FakeDriver> driver;
    std::shared_ptr<FakePreviews> previews;
    std::shared_ptr<SwitcherPresenter> presenter;
    SwitcherApp::CardTypography typography;
    std::atomic<int> sent{0};
};

TEST(SwitcherPresenterThreads, FramesFromTheInputThreadEndInTheNewestState) {
    ThreadedWorld world;
    const auto snapshot = snapshotOf(windows(12), 1);
    const double began = world.scheduler.clock().uptimeSeconds() - 1;
    constexpr int frames = 500;
    for (int i = 0; i < frames; ++i) {
        world.sendFromInputThread(world.frame(1, snapshot, i % 12, began));
    }
    // The last frame moves to a card none of the others chose last.
    world.sendFromInputThread(world.frame(1, snapshot, 5, began));
    ASSERT_TRUE(world.waitFor([&] {
        return world.sent.load() == frames + 1 && world.presenter->lastFrame() &&
               world.presenter->lastFrame()->stamp == world.driver->displayStamp().load();
    }));
    EXPECT_TRUE(world.presenter->panel()->isVisible());
    EXPECT_EQ(world.presenter->selectedIndex(), 5);
    int selected = 0;
    for (const auto& card : world.presenter->cardPool().cards()) {
        selected += card->isSelected() ? 1 : 0;
    }
    EXPECT_EQ(selected, 1);
}

TEST(SwitcherPresenterThreads, TheInputThreadTakesThePublishedSurfaceAndLetsItGoAtTheEnd) {
    ThreadedWorld world;
    const double began = world.scheduler.clock().uptimeSeconds() - 1;
    world.sendFromInputThread(world.frame(1, snapshotOf(windows(3), 1), 1, began));
    ASSERT_TRUE(world.waitFor([&] { return world.driver->pointerSession().load() == 1; }));
    ASSERT_TRUE(world.presenter->publishedPointerSurface());
    EXPECT_EQ(world.driver->acceptedSurface(), world.presenter->publishedPointerSurface());

    // The catalog changes during the session: the input thread drops its surface and sends
    // the new list, and the presenter hands the surface over again.
    auto records = windows(3);
    records[0].title = "Renamed";
    auto refreshed = world.frame(1, snapshotOf(records, 2), 1, began);
    world.input->loop().post([&world, refreshed]() mutable {
        world.driver->withdrawSurface();
        world.presenter->post(world.driver->change(std::move(refreshed)));
    });
    ASSERT_TRUE(world.waitFor([&] {
        return world.driver->offers().size() == 2 && world.driver->pointerSession().load() == 1;
    }));

    // The session ends without a commit: the panel goes, the surface is withdrawn and the
    // input thread resyncs its motion tap.
    InputFrame ended = world.frame(1, snapshotOf(records, 2), 1, began);
    ended.active = false;
    world.sendFromInputThread(ended);
    ASSERT_TRUE(world.waitFor([&] { return !world.presenter->lastFrame(); }));
    EXPECT_FALSE(world.presenter->panel()->isVisible());
    EXPECT_EQ(world.driver->pointerSession().load(), 0u);
}

} // namespace
} // namespace presentertest

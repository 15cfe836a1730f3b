// The input driver and the switcher presenter together on real threads: keys from the test's
// thread reach the driver's taps on "Switcher input", its frames reach the panel on the main
// loop, and the panel's pointer surface goes back to the input thread; under ThreadSanitizer in
// the threads build.

#include "KeyboardDriverFixture.h"
#include "platform/posix/ThreadScheduler.h"
#include "support/PresenterFixture.h"
#include "tests/app/ThreadedCatalog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace drivertest;

class DriverPresenterThreads : public ::testing::Test {
protected:
    DriverPresenterThreads() {
        platform::sim::SceneBuilder builder;
        builder.display();
        builder.activate(builder.application("Front"));
        std::string error;
        desktop = builder.desktop(&error);
        EXPECT_TRUE(desktop) << error;
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
    }
    ~DriverPresenterThreads() override {
        if (driver) {
            driver->shutdown(); // no frame reaches the presenter after this
        }
        presenter.reset();
    }

    // `count` windows of distinct applications, with the screen's prepared display.
    std::shared_ptr<const WindowSnapshot> windows(std::size_t count) {
        std::vector<WindowRecord> records;
        for (std::size_t i = 0; i < count; ++i) {
            WindowRecord record;
            record.id = static_cast<std::uint32_t>(i + 1);
            record.process = SwitcherApp::ProcessKey{static_cast<std::int32_t>(601 + i), 1.0};
            record.applicationName = "App " + std::to_string(601 + i);
            record.title = "Window " + std::to_string(record.id);
            records.push_back(std::move(record));
        }
        const auto displays = SwitcherApp::DisplayPreparer::prepare(
            sim->host().screens.screens(), static_cast<std::int64_t>(records.size()),
            SwitcherApp::CardTypography::read(sim->host().screens));
        return std::make_shared<const WindowSnapshot>(1, 1, std::move(records), 1, true, displays);
    }

    void present(std::size_t count) {
        driver = KeyboardDriver::make(sim->host(), activator, clock, interaction, windows(count));
        previews = std::make_shared<presentertest::FakePreviews>();
        presenter = SwitcherApp::SwitcherPresenter::make(sim->host(), driver, previews);
        driver->onFrame = [weak = std::weak_ptr(presenter)](const InputFrame& frame) {
            if (auto presenter = weak.lock()) {
                presenter->post(frame);
            }
        };
        driver->onAvailability = [this](bool available) { this->available = available; };
        driver->start();
        driver->setEnabled(true);
    }

    bool waitFor(const std::function<bool()>& condition) {
        return servicetest::runMainLoopUntil(scheduler, 20, condition);
    }
    // The driver has its taps and input is on: keys posted from now on reach a session.
    bool ready() {
        return waitFor([&] {
            const auto taps = desktop->eventTaps();
            return available && taps.size() == 2 && taps[1].enabled;
        });
    }

    platform::posix::ThreadScheduler scheduler;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    RecordingActivator activator;
    SwitcherApp::IntentClock clock;
    std::atomic<std::uint64_t> interaction{0};
    std::shared_ptr<KeyboardDriver> driver;
    std::shared_ptr<presentertest::FakePreviews> previews;
    std::shared_ptr<SwitcherApp::SwitcherPresenter> presenter;
    bool available = false; // main thread
};

TEST_F(DriverPresenterThreads, AHeldSessionShowsThePanelAndThePointerPicksACard) {
    present(6);
    ASSERT_TRUE(ready());
    auto& keys = sim->eventInput();
    keys.modifier(SimEventInput::command, true);
    keys.keyDown(SimEventInput::tab);

    // The panel shows once the hold has passed, and its pointer surface reaches the driver.
    ASSERT_TRUE(waitFor([&] { return presenter->panel() && presenter->panel()->isVisible(); }));
    EXPECT_EQ(presenter->selectedIndex(), 1);
    std::optional<SwitcherCore::PointerSurface> surface;
    ASSERT_TRUE(waitFor([&] {
        surface = presenter->publishedPointerSurface();
        return surface && driver->pointerSession().load() == surface->session;
    }));

    // A move over the fifth card selects it on the input thread, and the panel follows.
    const auto origin = surface->layout.origin(4);
    keys.pointer(platform::EventType::mouseMoved,
                 {surface->viewport.minX() + origin.x + surface->layout.cardWidth() / 2,
                  surface->viewport.minY() + origin.y + surface->layout.cardHeight() / 2});
    ASSERT_TRUE(waitFor([&] { return presenter->selectedIndex() == 4; }));

    // Releasing Command commits to that card's window and the panel goes.
    keys.keyUp(SimEventInput::tab);
    keys.modifier(SimEventInput::command, false);
    ASSERT_TRUE(waitFor([&] { return !activator.activations().empty(); }));
    EXPECT_EQ(activator.activations().front().id, 5u);
    EXPECT_TRUE(waitFor([&] { return !presenter->panel()->isVisible(); }));
}

TEST_F(DriverPresenterThreads, QuickSwitchesNeverShowThePanel) {
    present(4);
    ASSERT_TRUE(ready());
    auto& keys = sim->eventInput();
    for (int round = 0; round < 20; ++round) {
        keys.modifier(SimEventInput::command, true);
        keys.press(SimEventInput::tab);
        keys.modifier(SimEventInput::command, false);
    }
    ASSERT_TRUE(waitFor([&] { return activator.activations().size() == 20; }));
    // Longer than the hold: a panel that was going to show would have shown by now.
    servicetest::runMainLoopUntil(scheduler, 0.3, [] { return false; });
    EXPECT_EQ(desktop->count(platform::sim::EventKind::panelOrderedFront), 0u);
}

} // namespace

// The input driver and the switcher presenter together on the simulated desktop: frames from
// real taps reach the panel, and the panel's pointer surface reaches the driver.

#include "KeyboardDriverFixture.h"
#include "support/PresenterFixture.h"

namespace {

using namespace drivertest;
using platform::sim::EventKind;

// Runs a real KeyboardDriver with a SwitcherPresenter on the manual scheduler, so hold timing is
// stepped exactly.
class DriverPresenterTest : public DriverFixture {
protected:
    void present(std::size_t count) {
        start(windows(count));
        previews = std::make_shared<presentertest::FakePreviews>();
        presenter = SwitcherApp::SwitcherPresenter::make(host(), driver, previews);
        // Replaces the fixture's recorder, so frames go to the presenter instead of the frames
        // list. The weak pointer keeps the driver from holding the presenter alive; once it is
        // gone, frames are dropped.
        driver->onFrame = [weak = std::weak_ptr(presenter)](const InputFrame& frame) {
            if (auto presenter = weak.lock()) {
                presenter->post(frame);
            }
        };
    }
    bool shown() { return presenter->panel()->isVisible(); }

    std::shared_ptr<presentertest::FakePreviews> previews;
    std::shared_ptr<SwitcherApp::SwitcherPresenter> presenter;
};

TEST_F(DriverPresenterTest, AHeldCommandTabShowsThePanelAndThePointerSurfaceReachesTheDriver) {
    present(6);
    commandDown();
    keys().keyDown(SimEventInput::tab);
    settle();
    EXPECT_FALSE(shown());
    // Not shown at 0.11 s but shown at 0.13 s: the hold threshold lies between.
    scheduler.advance(0.11);
    EXPECT_FALSE(shown());
    scheduler.advance(0.02);
    EXPECT_TRUE(shown());
    // Index 1 is the second window, the one a single Tab moves to.
    EXPECT_EQ(presenter->selectedIndex(), 1);

    // The presenter handed its surface over; the driver took it and hit-tests with it.
    const auto surface = presenter->publishedPointerSurface();
    ASSERT_TRUE(surface);
    EXPECT_EQ(driver->pointerSession().load(), surface->session);
    // Layout origins are relative to the surface, so the viewport's minimum is added to reach
    // screen coordinates.
    const auto origin = surface->layout.origin(4);
    keys().pointer(EventType::mouseMoved,
                   {surface->viewport.minX() + origin.x + surface->layout.cardWidth() / 2,
                    surface->viewport.minY() + origin.y + surface->layout.cardHeight() / 2});
    settle();
    EXPECT_EQ(driver->cursor().index, 4);
    EXPECT_EQ(presenter->selectedIndex(), 4);

    keys().keyUp(SimEventInput::tab);
    commandUp();
    ASSERT_EQ(activator.activations().size(), 1u);
    // Card 4 holds window id 5, since snapshot ids run from 1.
    EXPECT_EQ(activator.activations()[0].id, 5u);
}

TEST_F(DriverPresenterTest, AQuickSwitchNeverShowsThePanel) {
    present(4);
    commandTab();
    // 0.05 s is below the hold, so the release commits without the panel ever ordering front.
    scheduler.advance(0.05);
    commandUp();
    scheduler.advance(1);
    EXPECT_FALSE(shown());
    EXPECT_EQ(desktop->count(EventKind::panelOrderedFront), 0u);
    EXPECT_EQ(activator.activations().size(), 1u);
}

} // namespace

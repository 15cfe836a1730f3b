/*
 * Tests the driver's periodic watchdog, which runs every watchdogInterval and acts on keyboard
 * state the tap did not report, together with the key-repeat timing read from the desktop. The
 * cases cover fallbacks for out-of-range repeat settings and Tab auto-repeat while held. They also
 * cover lost Tab and Command releases, Command releases hidden by secure input, Option pressed
 * with Command, and a polled Shift in sessions that hot keys began.
 */
#include "KeyboardDriverFixture.h"

#include <cmath>
#include <limits>

namespace {

using namespace drivertest;
using platform::EventFlags;
using platform::sim::Desktop;

class WatchdogTest : public DriverFixture {
protected:
    // A session that hot keys began while secure input hides the keys from the tap.
    void protectedSession() {
        desktop->setSecureInput(true);
        commandDown();
        // Under secure input the tap sees no keys, so the hot key opens the session, at index 1.
        hotKey(1, true);
        ASSERT_TRUE(driver->isActive());
    }
    // One watchdog period; tests advance whole ticks so each check gets a chance to run.
    static constexpr double tick = KeyboardDriver::watchdogInterval;
};

// A delay of 0, infinity, NaN or -1 becomes 0.4. An interval of 0.005 comes out as 0.016, while
// NaN or -1 gives 0.06.
TEST_F(WatchdogTest, KeyRepeatSettingsOutsideTheirRangeTakeTheFallbacks) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double infinity = std::numeric_limits<double>::infinity();
    const struct {
        double delay, interval, expectedDelay, expectedInterval;
    } cases[] = {
        {0, 0.05, 0.4, 0.05},       {infinity, 0.05, 0.4, 0.05}, {nan, 0.05, 0.4, 0.05},
        {0.25, 0.005, 0.25, 0.016}, {0.25, nan, 0.25, 0.06},     {-1, -1, 0.4, 0.06},
    };
    makeDesktop();
    for (const auto& c : cases) {
        desktop->setKeyRepeat(c.delay, c.interval);
        // A fresh driver for each case, made after setKeyRepeat, so each reads that case's
        // settings.
        const auto made = KeyboardDriver::make(sim->host(), activator, clock, interaction,
                                               WindowSnapshot::empty());
        EXPECT_EQ(made->held().delay(), c.expectedDelay) << c.delay;
        EXPECT_EQ(made->held().interval(), c.expectedInterval) << c.interval;
    }
}

// With delay 0.3 and interval 0.05, the index is still 1 at 0.29. It is 2 after the first repeat
// at 0.3, then 3 and 4 after the repeats at 0.35 and 0.40. After the key-up the index stays 4 and
// the session stays open.
TEST_F(WatchdogTest, AHeldTabStepsAfterTheDelayThenOncePerIntervalUntilReleased) {
    makeDesktop();
    desktop->setKeyRepeat(0.3, 0.05);
    start(windows(9));
    holdTab();
    const struct {
        double at;
        std::int64_t index;
    } checkpoints[] = {{0.29, 1}, {0.32, 2}, {0.38, 3}, {0.43, 4}};
    double elapsed = 0;
    for (const auto& c : checkpoints) {
        scheduler.advance(c.at - elapsed);
        elapsed = c.at;
        EXPECT_EQ(driver->cursor().index, c.index) << c.at;
    }
    keys().keyUp(SimEventInput::tab);
    scheduler.advance(0.5);
    EXPECT_EQ(driver->cursor().index, 4);
    EXPECT_TRUE(driver->isActive());
}

TEST_F(WatchdogTest, ALostTabReleaseStopsTheRepeatOnceTheKeyIsSeenUp) {
    makeDesktop();
    desktop->setKeyRepeat(0.3, 0.05);
    start(windows(9));
    holdTab();
    scheduler.advance(0.1);
    // The release never reaches the tap, so only the watchdog seeing the key up can stop the
    // repeat. It does so before the 0.3 s delay, keeping index 1.
    keys().keyUp(SimEventInput::tab, SimEventInput::Route::lost);
    scheduler.advance(1);
    EXPECT_EQ(driver->cursor().index, 1);
    EXPECT_FALSE(driver->held().isHolding());
}

// With the modifier flags cleared and no event, the next tick treats Command as released and
// commits window 2 at index 1.
TEST_F(WatchdogTest, UnderSecureInputASilentCommandReleaseCommitsWithinATick) {
    start(windows(3));
    protectedSession();
    desktop->setModifierFlags(0);
    scheduler.advance(tick);
    EXPECT_FALSE(driver->isActive());
    ASSERT_EQ(activator.activations().size(), 1u);
    EXPECT_EQ(activator.activations()[0].id, 2u);
}

// The first tick after a lost Command release leaves the session open; the second cancels it
// without a commit.
TEST_F(WatchdogTest, ALostCommandReleaseCancelsAtTheSecondTick) {
    start(windows(3));
    commandTab();
    keys().modifier(SimEventInput::command, false, SimEventInput::Route::lost);
    scheduler.advance(tick);
    EXPECT_TRUE(driver->isActive()) << "one tick may be ahead of the tap";
    scheduler.advance(tick);
    EXPECT_FALSE(driver->isActive());
    EXPECT_FALSE(lastFrame().commit);
    EXPECT_TRUE(activator.activations().empty());
}

// Ticks fall due before the release event is handled. Whether the modifier state changes before or
// after the taps see the release, the switch still commits exactly once.
TEST_F(WatchdogTest, ATickThatSeesCommandUpBeforeTheTapDoesNotCancelTheSwitch) {
    for (const auto timing :
         {Desktop::ModifierStateTiming::beforeTaps, Desktop::ModifierStateTiming::afterTaps}) {
        SCOPED_TRACE(static_cast<int>(timing));
        const auto before = activator.activations().size();
        start(windows(3));
        desktop->setModifierStateTiming(timing);
        commandTab();
        // The input thread is late: its tick is due before it gets to the release event.
        scheduler.clock().spend(2 * tick);
        keys().modifier(SimEventInput::command, false);
        settle();
        EXPECT_FALSE(driver->isActive());
        EXPECT_EQ(activator.activations().size(), before + 1);
        driver->shutdown();
        driver.reset();
        desktop.reset();
    }
}

// Option with Command is not acted on when its event arrives; the next tick ends the session
// without a commit.
TEST_F(WatchdogTest, OptionWithCommandEndsTheSession) {
    start(windows(3));
    commandTab();
    keys().modifier(SimEventInput::option, true);
    settle();
    EXPECT_TRUE(driver->isActive());
    scheduler.advance(tick);
    EXPECT_FALSE(driver->isActive());
    commandUp();
    EXPECT_TRUE(activator.activations().empty());
}

// In a hot-key session a polled Shift steps back once however long it is held, moving from 1 to 0
// over ten ticks. Releasing it and pressing again steps once more, wrapping to 3.
TEST_F(WatchdogTest, ShiftHeldInAProtectedSessionStepsBackOnce) {
    start(windows(4));
    protectedSession();
    ASSERT_EQ(driver->cursor().index, 1);
    desktop->setModifierFlags(EventFlags::command | EventFlags::shift);
    scheduler.advance(10 * tick);
    EXPECT_EQ(driver->cursor().index, 0);
    // Shift goes up and down again: one more step.
    desktop->setModifierFlags(EventFlags::command);
    scheduler.advance(tick);
    desktop->setModifierFlags(EventFlags::command | EventFlags::shift);
    scheduler.advance(tick);
    EXPECT_EQ(driver->cursor().index, 3);
}

// A session the tap started ignores Shift seen only by polling, so the index stays 1.
TEST_F(WatchdogTest, AnUnprotectedSessionIgnoresAPolledShift) {
    start(windows(4));
    commandTab();
    desktop->setModifierFlags(EventFlags::command | EventFlags::shift);
    scheduler.advance(10 * tick);
    EXPECT_EQ(driver->cursor().index, 1);
}

} // namespace

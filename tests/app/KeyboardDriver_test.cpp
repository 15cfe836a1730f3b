/*
 * Drives KeyboardDriver on the fixture's simulated desktop and checks only what it leaves behind:
 * the event taps on the desktop, the availability values it reports, the frames it publishes, the
 * activations the activator records, and shared counters such as continuity, generation, display
 * stamp and pointer version. Each test starts the driver on a window snapshot, feeds key and
 * pointer events, and calls settle() so that queued input-thread work has run before it asserts.
 * Methods that must run on the input thread are called through onInput; calling them from the test
 * thread aborts the program.
 */
#include "KeyboardDriverFixture.h"

namespace {

using namespace drivertest;
using platform::EventFlags;

using DriverTest = DriverFixture;

// ---- Thread, taps and availability

TEST_F(DriverTest, StartTwiceMakesOneThreadWithAKeyTapAndADisabledMotionTap) {
    // The fixture's start() has already started the driver, so this second start must not add a
    // thread or taps: exactly two taps exist and availability is reported true only once.
    start(windows(2));
    driver->start();
    settle();
    const auto taps = desktop->eventTaps();
    ASSERT_EQ(taps.size(), 2u);
    // Taps are listed motion first, then key. The motion tap exists from the start but stays
    // disabled, while the key tap is enabled.
    EXPECT_EQ(taps[0].mask, KeyboardDriver::motionMask);
    EXPECT_FALSE(taps[0].enabled);
    EXPECT_EQ(taps[1].mask, KeyboardDriver::keyMask);
    EXPECT_TRUE(taps[1].enabled);
    EXPECT_EQ(availability, (std::vector<bool>{true}));
}

TEST_F(DriverTest, WithoutAKeyTapTheThreadTearsDownAtOnce) {
    // Without accessibility trust no key tap can be made, so start() reports false and the thread
    // and run loop are already gone when it returns.
    builder.scene().accessibilityTrusted = false;
    start(windows(2));
    EXPECT_EQ(availability, (std::vector<bool>{false}));
    EXPECT_FALSE(driver->hasThread());
    EXPECT_FALSE(driver->hasRunLoop());
    EXPECT_TRUE(desktop->eventTaps().empty());
    bool ran = false;
    // settle() would run this job if it had been queued, so ran staying false shows the work was
    // dropped rather than left waiting.
    driver->performOnInputThread([&] { ran = true; });
    settle();
    EXPECT_FALSE(ran) << "work for a thread that does not run is dropped";
}

TEST_F(DriverTest, ShutdownTearsDownAndAStartMakesFreshTaps) {
    start(windows(3));
    // Kept so the restarted taps can be compared with these by id.
    commandTab();
    const auto firstTaps = desktop->eventTaps();
    // shutdown() removes the thread and both taps and publishes the inactive frame before it
    // returns; the false availability is only seen after settle().
    driver->shutdown();
    EXPECT_FALSE(driver->hasThread());
    EXPECT_TRUE(desktop->eventTaps().empty());
    EXPECT_FALSE(lastFrame().active) << "teardown publishes a final inactive frame";
    settle();
    EXPECT_EQ(availability, (std::vector<bool>{true, false}));

    const auto framesBefore = frames.size();
    // Key events after teardown reach no tap, so the frame count must not move.
    commandUp();
    EXPECT_EQ(frames.size(), framesBefore) << "no frames after teardown";

    driver->start();
    settle();
    EXPECT_EQ(availability, (std::vector<bool>{true, false, true}));
    const auto taps = desktop->eventTaps();
    ASSERT_EQ(taps.size(), 2u);
    // The new taps have larger ids than the old key tap (firstTaps[1]), which shows they were
    // created anew rather than reused.
    EXPECT_GT(taps[0].id, firstTaps[1].id);
    commandTab();
    EXPECT_TRUE(driver->isActive());
}

TEST_F(DriverTest, ADriverLetGoBeforeItsThreadRanEndsCleanly) {
    // The restarted thread has not run yet when the last reference goes. The driver must still be
    // destroyed at once, so the weak pointer expires, and it must leave no taps.
    start(windows(2));
    driver->shutdown();
    driver->start();
    std::weak_ptr<KeyboardDriver> weak = driver;
    driver.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(desktop->eventTaps().empty());
}

TEST_F(DriverTest, ADeadKeyTapPortEndsTheThread) {
    start(windows(2));
    // With the key tap's port invalidated, reset(true) on the input thread ends the thread and
    // reports availability false.
    desktop->invalidateEventTap(keyTap());
    onInput([this] { driver->reset(true); });
    EXPECT_FALSE(driver->hasThread());
    EXPECT_EQ(availability, (std::vector<bool>{true, false}));
}

TEST_F(DriverTest, WithoutAMotionTapPointerMotionComesThroughTheKeyTap) {
    // The system refuses the motion tap only.
    class NoMotionTap final : public platform::EventInput {
    public:
        // Wraps the simulator's event input and forwards every call unchanged except a tap request
        // with exactly the motion mask.
        explicit NoMotionTap(platform::EventInput& real) : real_(real) {}
        std::unique_ptr<platform::EventTap>
        createTap(platform::EventTapLocation location, platform::EventTapPlacement placement,
                  platform::EventTapOptions options, std::uint64_t mask,
                  platform::EventTapCallback callback) override {
            // Returning nullptr is how the wrapper refuses the tap.
            if (mask == KeyboardDriver::motionMask) {
                return nullptr;
            }
            return real_.createTap(location, placement, options, mask, std::move(callback));
        }
        std::uint64_t flagsState() override { return real_.flagsState(); }
        bool keyState(std::uint16_t keyCode) override { return real_.keyState(keyCode); }
        bool isSecureEventInputEnabled() override { return real_.isSecureEventInputEnabled(); }
        double keyRepeatDelay() override { return real_.keyRepeatDelay(); }
        double keyRepeatInterval() override { return real_.keyRepeatInterval(); }
        SwitcherCore::Point pointerLocation() override { return real_.pointerLocation(); }
        double secondsSinceLastEvent() override { return real_.secondsSinceLastEvent(); }
        std::uint32_t pressedMouseButtons() override { return real_.pressedMouseButtons(); }

    private:
        platform::EventInput& real_;
    };
    makeDesktop();
    NoMotionTap events(sim->eventInput());
    const auto& h = sim->host();
    // A copy of the simulator's host in which only the event input is the wrapper; every other
    // service is the simulator's own.
    swapped = std::make_unique<platform::Host>(
        platform::Host{h.scheduler, h.clock, h.accessibility, h.windowServer, h.workspace,
                       h.screens, h.bundle, h.identifiers, h.interfaceObjects, events,
                       h.screenCapture, h.hotKeys, h.memoryPressure, h.defaults, h.updater});
    start(windows(5));
    // With the motion tap refused, the driver makes one tap whose mask combines the key and motion
    // masks, so pointer motion still reaches it.
    ASSERT_EQ(desktop->eventTaps().size(), 1u);
    EXPECT_EQ(desktop->eventTaps()[0].mask, KeyboardDriver::keyMask | KeyboardDriver::motionMask);

    commandTab();
    const auto surface = showCards();
    // Moving the pointer to the center of card 3 must move the cursor to index 3 through that
    // combined tap.
    keys().pointer(EventType::mouseMoved, cardCenter(surface, 3));
    settle();
    EXPECT_EQ(driver->cursor().index, 3);
    driver->shutdown();
}

TEST_F(DriverTest, InputThreadWorkCalledElsewhereStopsTheProgram) {
    start(windows(2));
    const auto next = windows(3);
    // Input-thread methods called from the test thread abort with a message that names the thread;
    // after shutdown the message adds that the thread does not run.
    EXPECT_DEATH(driver->installSnapshot(next),
                 "KeyboardDriver.installSnapshot must run on \"Switcher input\"");
    driver->shutdown();
    EXPECT_DEATH(driver->reset(false), "KeyboardDriver.reset must run on \"Switcher input\", "
                                       "which does not run");
}

// ---- Recovery of taps the system switched off

TEST_F(DriverTest, AKeyTapTimeoutAbandonsTheSessionAndTheNextFlushReArmsTheTap) {
    start(windows(3));
    commandTab();
    // Saved to show that abandoning the session advances the generation.
    const std::uint64_t generation = clock.generation.load();
    // A timeout disabling the key tap abandons the open session: the last frame has no commit, the
    // generation advances, and the tap is on again after the flush.
    desktop->disableEventTap(keyTap(), EventType::tapDisabledByTimeout);
    settle();
    EXPECT_FALSE(driver->isActive());
    EXPECT_FALSE(lastFrame().commit);
    EXPECT_GT(clock.generation.load(), generation);
    EXPECT_TRUE(desktop->eventTaps()[1].enabled) << "re-enabled at the flush";
    // Releasing Command after the abandoned session must activate nothing.
    commandUp();
    EXPECT_TRUE(activator.activations().empty());
}

TEST_F(DriverTest, LosingTheMotionTapAbandonsASessionThatNeedsThePointer) {
    start(windows(3));
    commandTab();
    showCards();
    // The motion tap is the first of the two taps.
    const std::uint64_t motion = desktop->eventTaps()[0].id;
    ASSERT_TRUE(desktop->eventTaps()[0].enabled);
    // With cards shown the session needs the pointer, so losing the motion tap ends it, and the
    // motion tap stays off afterwards.
    desktop->disableEventTap(motion, EventType::tapDisabledByUserInput);
    settle();
    EXPECT_FALSE(driver->isActive());
    EXPECT_FALSE(desktop->eventTaps()[0].enabled);

    // Without cards nobody needs the pointer: a lost motion tap changes nothing.
    commandUp();
    scheduler.advance(1);
    commandTab();
    desktop->disableEventTap(motion, EventType::tapDisabledByTimeout);
    settle();
    EXPECT_TRUE(driver->isActive());
}

TEST_F(DriverTest, WhileInputIsDisabledEveryEventPassesUntouched) {
    start(windows(3));
    // Disabling input turns the key tap off once the input thread has run.
    driver->setEnabled(false);
    settle();
    EXPECT_FALSE(desktop->eventTaps()[1].enabled) << "the key tap follows";
    // The tap is off; events that still reach the callback pass too, and Command-Tab goes on to
    // the system's own hot key, which a state file that cannot be read leaves on.
    ::setenv("TOVALINE_SYMBOLIC_HOTKEYS", "/nonexistent/symbolic-hotkeys", 1);
    // Switched back on by hand so that events reach the callback even though input is disabled.
    desktop->setEventTapEnabled(keyTap(), true);
    commandTab();
    EXPECT_FALSE(driver->isActive());
    // The Command-Tab went on to the system hot key exactly once instead of opening a session.
    EXPECT_EQ(desktop->count(platform::sim::EventKind::systemHotKeyUsed), 1u);
    EXPECT_FALSE(passedEvent(EventType::keyUp, SimEventInput::tab)) << "it follows its key-down";
    EXPECT_TRUE(passedEvent(EventType::flagsChanged, SimEventInput::command));
}

TEST_F(DriverTest, DisablingWithoutAThreadChangesOnlyTheSharedValues) {
    makeDesktop();
    // make() without start() gives a driver with no thread, so setEnabled can only change the
    // atomic values below.
    driver = KeyboardDriver::make(sim->host(), activator, clock, interaction, windows(2));
    driver->setEnabled(false);
    // continuity holds a change count above its low bit and the enabled state in the low bit: 2 is
    // one change with input off, and 5 below is two changes with input on.
    EXPECT_EQ(driver->continuity().load(), 2u);
    EXPECT_TRUE(clock.suspended.load());
    // Disabling suspends the clock but leaves the generation at 1; enabling lifts the suspension
    // and advances it to 2.
    EXPECT_EQ(clock.generation.load(), 1u);
    // The display stamp and pointer version are untouched by either change.
    EXPECT_EQ(driver->displayStamp().load(), 1u);
    EXPECT_EQ(driver->pointerVersion().load(), 1u);
    driver->setEnabled(true);
    EXPECT_EQ(driver->continuity().load(), 5u);
    EXPECT_FALSE(clock.suspended.load());
    EXPECT_EQ(clock.generation.load(), 2u);
    settle();
    // Enabling alone opens no session.
    EXPECT_FALSE(driver->isActive());
}

TEST_F(DriverTest, TeardownForgetsCommandsWhoseSettlementCanNoLongerArrive) {
    start(windows(3));
    commandTab();
    press(13); // Command-W on window 2
    // The Command-W waits for a settlement, which the teardown below makes impossible.
    ASSERT_EQ(driver->pendingCommandCount(), 1u);
    commandUp();
    // The shutdown and restart must drop that pending command; otherwise it could still refuse a
    // later commit to window 2.
    driver->shutdown();
    driver->start();
    settle();
    scheduler.advance(1);
    commandTab();
    commandUp();
    ASSERT_EQ(activator.activations().size(), 1u) << "a commit to window 2 is not refused";
    EXPECT_EQ(activator.activations()[0].id, 2u);
}

// ---- Frames

TEST_F(DriverTest, ChangesBeforeAFlushGiveOneFrameWithTheLatestStamp) {
    start(windows(5));
    commandTab();
    const auto before = frames.size();
    // Two Tab presses before one settle give a single frame. The index moves two steps further to
    // 3, and the frame carries the latest display stamp and continuity, whose low bit is set while
    // input is enabled.
    keys().press(SimEventInput::tab);
    keys().press(SimEventInput::tab);
    settle();
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_EQ(lastFrame().stamp, driver->displayStamp().load());
    EXPECT_EQ(lastFrame().index, 3);
    EXPECT_EQ(lastFrame().continuity, driver->continuity().load());
    EXPECT_EQ(lastFrame().continuity & 1, 1u);
}

TEST_F(DriverTest, ACommitOvertakenByTypingEndsWithoutACommit) {
    start(windows(3));
    commandTab();
    // Releasing Command commits, and a key pressed before the flush overtakes it. The activation
    // is still recorded once, but the last frame is inactive and has no commit.
    keys().modifier(SimEventInput::command, false);
    keys().press(0);
    settle();
    EXPECT_EQ(activator.activations().size(), 1u);
    EXPECT_FALSE(lastFrame().active);
    EXPECT_FALSE(lastFrame().commit);
}

TEST_F(DriverTest, TheHandOffLastsUntilTheActivationFinishesOrAtMostAFewMoments) {
    start(windows(3));
    commandTab();
    commandUp();
    const auto commit = *lastFrame().commit;
    // 0.05 s after the commit, 0.10 s of hand-off still remain. An intent other than the commit's
    // gets 0, and so does the commit's own once its activation has finished for presentation.
    scheduler.advance(0.05);
    EXPECT_NEAR(driver->handoffDelay(commit.intent, commit.committedAt), 0.10, 1e-9);
    EXPECT_EQ(driver->handoffDelay(commit.intent + 1, commit.committedAt), 0);
    activator.finishedForPresentation.raise(commit.intent);
    EXPECT_EQ(driver->handoffDelay(commit.intent, commit.committedAt), 0);
}

TEST_F(DriverTest, APointerSurfaceAnnouncedBeforeANewerOneIsIgnored) {
    start(windows(6));
    commandTab();
    const InputFrame frame = lastFrame();
    const auto& layout = frame.display->layout;
    // A surface for the frame's session that spans the layout's full width and visible height,
    // with its origin at 0, 0.
    SwitcherCore::PointerSurface surface(
        frame.session, SwitcherCore::Rect(0, 0, layout.width(), layout.visibleHeight()), layout, 0);
    // fetch_add returns the value before the increment, so older and newer are the two versions
    // just announced, newer being the later one.
    const std::uint64_t older = driver->pointerVersion().fetch_add(1) + 1;
    const std::uint64_t newer = driver->pointerVersion().fetch_add(1) + 1;
    const auto hover = [&](std::int64_t card) {
        keys().pointer(EventType::mouseMoved, cardCenter(surface, card));
        settle();
        return driver->cursor().index == card;
    };
    // A surface installed under an older version than the latest one announced is ignored, so
    // hovering card 4 leaves the cursor where it was.
    onInput([&] { driver->installPointerSurface(surface, older); });
    EXPECT_FALSE(hover(4));
    // Under the newest version the surface takes effect, hovering works, and the pointer session
    // becomes the frame's session.
    onInput([&] { driver->installPointerSurface(surface, newer); });
    EXPECT_TRUE(hover(4));
    EXPECT_EQ(driver->pointerSession().load(), frame.session);
}

TEST_F(DriverTest, TheSnapshotInstalledIsTheOneTheNextSessionBeginsOn) {
    start(windows(2));
    const auto next = windows(4);
    std::weak_ptr<const WindowSnapshot> first = driver->ready();
    // installSnapshot runs on the input thread. It makes next the ready snapshot and releases the
    // previous one, so no other reference keeps it alive.
    onInput([&] { driver->installSnapshot(next); });
    EXPECT_EQ(driver->ready(), next);
    EXPECT_TRUE(first.expired()) << "released on the retirement queue";
    commandTab();
    EXPECT_EQ(lastFrame().snapshot, next);
}

} // namespace

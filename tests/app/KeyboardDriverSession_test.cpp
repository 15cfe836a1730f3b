/*
 * Drives whole switching sessions with simulated keys, hot keys and pointer events. Each test
 * checks what the driver does with them: the cursor index, the frames it presents, the activations
 * and window commands sent to the recording activator, and which events pass on to applications. A
 * session opens with Command-Tab and ends by commit, cancel, typing or a click. Tests read state
 * after settle or after helpers such as press and commandUp. Between sessions the scheduler
 * advances a second, so a new Command-Tab is not taken as a quick re-press.
 */
#include "KeyboardDriverFixture.h"

#include "core/InputNavigation.h"

#include <functional>

namespace {

using namespace drivertest;
using SwitcherApp::PresentationCommit;

using SessionTest = DriverFixture;

// Key codes: W queues a close of the selected window, Q quits its application, and A stands for
// ordinary typing that ends a session.
constexpr std::uint16_t keyW = 13;
constexpr std::uint16_t keyQ = 12;
constexpr std::uint16_t keyA = 0;

// On four windows, Command-Tab opens at index 1 (window 2). The release activates window 2 with
// the clock's generation as its intent, and the last frame's commit carries that same intent and
// the commit time.
TEST_F(SessionTest, AQuickCommandTabCommitsToThePreviousWindow) {
    start(windows(4));
    commandTab();
    const InputFrame& open = lastFrame();
    EXPECT_TRUE(open.active);
    EXPECT_EQ(open.index, 1);
    EXPECT_EQ(open.beganAt, scheduler.now());
    ASSERT_TRUE(open.display);
    EXPECT_EQ(open.snapshot, driver->ready());

    commandUp();
    // Read after the release so it can be compared with both the activation's intent and the
    // frame's commit.
    const std::uint64_t intent = clock.generation.load();
    EXPECT_EQ(activator.activations(), (std::vector<RecordingActivator::Activation>{{2, intent}}));
    EXPECT_FALSE(lastFrame().active);
    EXPECT_EQ(lastFrame().commit, (PresentationCommit{intent, scheduler.now()}));
    // Tab is the switcher's; the Command changes go on to the application.
    EXPECT_EQ(passed(), (std::vector<std::string>{"type 12 key 55", "type 12 key 55"}));
}

// Each step acts, settles, then checks the cursor. From index 1 on five windows, Tab goes forward
// and each Shift key going down steps back. A Shift going up does not move the cursor. Left from 0
// wraps to 4 and Right from 4 wraps to 0.
TEST_F(SessionTest, HoldingKeepsTheSessionWhileTabShiftAndArrowsMoveTheSelection) {
    start(windows(5));
    commandTab();
    struct Step {
        const char* what;
        std::function<void()> act;
        std::int64_t index;
    };
    const Step steps[] = {
        {"Tab", [&] { press(SimEventInput::tab); }, 2},
        {"left Shift down", [&] { keys().modifier(SimEventInput::shift, true); }, 1},
        {"right Shift down too", [&] { keys().modifier(SimEventInput::rightShift, true); }, 0},
        {"left Shift up", [&] { keys().modifier(SimEventInput::shift, false); }, 0},
        {"Tab with Shift held", [&] { press(SimEventInput::tab); }, 1},
        {"right Shift up", [&] { keys().modifier(SimEventInput::rightShift, false); }, 1},
        {"Left", [&] { press(SimEventInput::leftArrow); }, 0},
        {"Left wraps", [&] { press(SimEventInput::leftArrow); }, 4},
        {"Right wraps", [&] { press(SimEventInput::rightArrow); }, 0},
    };
    for (const Step& step : steps) {
        step.act();
        settle();
        EXPECT_EQ(driver->cursor().index, step.index) << step.what;
        // Right after the left Shift is released the right one is still down, so held().shift must
        // stay true.
        if (std::string(step.what) == "left Shift up") {
            EXPECT_TRUE(driver->held().shift) << "the right Shift still holds";
        }
    }
    EXPECT_FALSE(driver->held().shift);
    // Five seconds with Command still held must neither commit nor end the session.
    scheduler.advance(5);
    EXPECT_TRUE(driver->isActive());
    EXPECT_TRUE(activator.activations().empty());
    EXPECT_EQ(lastFrame().index, 0);
}

// Up and Down move by rows of the display's grid. The expected index is walked through
// GridNavigation with the layout's real column count, starting from the opening index 1, so the
// test follows any column count above one.
TEST_F(SessionTest, UpAndDownMoveByRowsOfTheDisplaysGrid) {
    start(windows(12));
    commandTab();
    const std::int64_t columns = lastFrame().display->layout.columns();
    ASSERT_GT(columns, 1);
    SwitcherCore::GridNavigation grid(12, columns);
    std::int64_t expected = 1;
    for (const std::uint16_t key :
         {SimEventInput::downArrow, SimEventInput::downArrow, SimEventInput::upArrow,
          SimEventInput::upArrow, SimEventInput::upArrow}) {
        press(key);
        expected = grid.vertical(expected, key == SimEventInput::downArrow ? 1 : -1);
        EXPECT_EQ(driver->cursor().index, expected);
    }
}

// Escape ends the session without a commit, while Return and keypad Enter commit. The Command
// release afterwards adds nothing, so activations grow by one only for the committing keys.
TEST_F(SessionTest, EscapeCancelsWhileReturnAndKeypadEnterCommit) {
    start(windows(3));
    const struct {
        std::uint16_t key;
        bool commits;
    } cases[] = {{SimEventInput::escape, false},
                 {SimEventInput::returnKey, true},
                 {SimEventInput::keypadEnter, true}};
    for (const auto& c : cases) {
        // Spaces the sessions a second apart so none is taken as a quick re-press of the last.
        scheduler.advance(1);
        const auto before = activator.activations().size();
        commandTab();
        press(c.key);
        EXPECT_FALSE(driver->isActive()) << c.key;
        EXPECT_EQ(lastFrame().commit.has_value(), c.commits) << c.key;
        commandUp();
        EXPECT_EQ(activator.activations().size(), before + (c.commits ? 1 : 0)) << c.key;
        // Its key-up was owed and swallowed with the press.
        EXPECT_FALSE(passedEvent(EventType::keyUp, c.key)) << c.key;
    }
}

// Owners 601, 602, 602, 603 with entry 4 as an application entry. The session opens on id 2, so W
// closes id 2, and a repeated W on it adds no command. Q then quits 602, which also owns id 3.
TEST_F(SessionTest, CloseAndQuitQueueCommandsAndKeepTheSession) {
    SnapshotSpec spec{.owners = {601, 602, 602, 603}};
    spec.applicationEntries = {4};
    start(snapshot(spec));
    commandTab();
    press(keyW);
    press(keyW);
    EXPECT_TRUE(driver->isActive());
    ASSERT_EQ(activator.commands().size(), 1u) << "a second close of one window adds nothing";
    EXPECT_EQ(activator.commands()[0].id, 2u);
    EXPECT_EQ(activator.commands()[0].operation, WindowOperation::closeWindow);

    press(keyQ);
    ASSERT_EQ(activator.commands().size(), 2u);
    EXPECT_EQ(activator.commands()[1].operation, WindowOperation::quitApplication);

    // Window 3 belongs to the quitting application: committing it does nothing.
    press(SimEventInput::rightArrow);
    // Right moved to id 3, whose application is quitting, so neither an activation nor a commit
    // follows.
    commandUp();
    EXPECT_TRUE(activator.activations().empty());
    EXPECT_FALSE(lastFrame().commit);

    // An application entry can be quit, not closed.
    scheduler.advance(1);
    // Two Rights from index 1 reach index 3, the application entry 4. W adds no command there, but
    // Q adds a quit for id 4, making three pending.
    commandTab();
    press(SimEventInput::rightArrow);
    press(SimEventInput::rightArrow);
    press(keyW);
    EXPECT_EQ(activator.commands().size(), 2u);
    press(keyQ);
    ASSERT_EQ(activator.commands().size(), 3u);
    EXPECT_EQ(activator.commands()[2].id, 4u);
    EXPECT_EQ(driver->pendingCommandCount(), 3u);
}

// Seventeen closes send only 16 commands, because at most 16 may be pending. Settling one lets the
// next close go out (17 sent, 16 pending). With activator capacity 0 the next close is refused and
// the pending count stays 16 instead of reaching 17.
TEST_F(SessionTest, AtMostSixteenCommandsWaitAndARefusedOneLeavesNothing) {
    start(windows(17));
    commandTab();
    // Right after each W, so every close targets a different window.
    for (int i = 0; i < 17; ++i) {
        press(keyW);
        press(SimEventInput::rightArrow);
    }
    EXPECT_EQ(activator.commands().size(), 16u);
    EXPECT_EQ(driver->pendingCommandCount(), 16u);

    // One settles: the next close goes out.
    const auto first = activator.commands()[0];
    // Reports the first command as settled, freeing one of the 16 pending slots.
    onInput([&] { driver->commandSettled(first.id, first.operation, true); });
    press(keyW);
    EXPECT_EQ(activator.commands().size(), 17u);

    // Activation refuses: nothing stays pending.
    activator.capacity = 0;
    press(SimEventInput::rightArrow);
    press(keyW);
    EXPECT_EQ(driver->pendingCommandCount(), 16u);
}

// Hovering card 4 moves the cursor there, but a click commits the clicked card 3 (id 4), and
// neither mouse event passes through. A later click outside every card cancels the session and
// passes the press on.
TEST_F(SessionTest, AClickOnACardCommitsAndOneOutsideCancelsAndPasses) {
    start(windows(6));
    commandTab();
    const auto surface = showCards();
    EXPECT_TRUE(desktop->eventTaps()[0].enabled) << "the motion tap runs while cards show";

    keys().pointer(EventType::mouseMoved, cardCenter(surface, 4));
    settle();
    EXPECT_EQ(driver->cursor().index, 4);
    keys().pointer(EventType::leftMouseDown, cardCenter(surface, 3));
    keys().pointer(EventType::leftMouseUp, cardCenter(surface, 3));
    settle();
    ASSERT_EQ(activator.activations().size(), 1u);
    EXPECT_EQ(activator.activations()[0].id, 4u);
    EXPECT_TRUE(lastFrame().commit);
    EXPECT_FALSE(passedEvent(EventType::leftMouseDown));
    EXPECT_FALSE(passedEvent(EventType::leftMouseUp));
    commandUp();
    EXPECT_EQ(activator.activations().size(), 1u);

    scheduler.advance(1);
    commandTab();
    showCards();
    // Ten points past the viewport's right edge, outside every card.
    keys().pointer(EventType::leftMouseDown, {surface.viewport.maxX() + 10, 10});
    settle();
    EXPECT_FALSE(driver->isActive());
    EXPECT_TRUE(passedEvent(EventType::leftMouseDown));
    commandUp();
    EXPECT_EQ(activator.activations().size(), 1u);
}

// A key that is not the switcher's ends the session without commit and reaches the application as
// a key-down.
TEST_F(SessionTest, TypingEndsTheSessionAndReachesTheApplication) {
    start(windows(3));
    commandTab();
    press(keyA);
    EXPECT_FALSE(driver->isActive());
    EXPECT_TRUE(passedEvent(EventType::keyDown, keyA));
    EXPECT_FALSE(lastFrame().commit);
    commandUp();
    EXPECT_TRUE(activator.activations().empty());
}

// The W press, its repeat and its key-up produce one close command, and only the Command change
// passes. The arrow keys are then tested: each repeat moves again.
TEST_F(SessionTest, OwedKeyUpsAndRepeatsAreSwallowedButArrowRepeatsMove) {
    start(windows(5));
    commandTab();
    keys().keyDown(keyW);
    keys().keyDown(keyW, true);
    keys().keyUp(keyW);
    settle();
    EXPECT_EQ(activator.commands().size(), 1u);
    EXPECT_TRUE(passed().size() == 1u) << "only the Command change passed";

    keys().keyDown(SimEventInput::downArrow);
    settle();
    const auto afterPress = driver->cursor().index;
    keys().keyDown(SimEventInput::rightArrow);
    keys().keyDown(SimEventInput::rightArrow, true);
    settle();
    // Right and its repeat each step forward once, wrapping over five windows.
    EXPECT_EQ(driver->cursor().index, (afterPress + 2) % 5) << "an arrow repeat moves again";
    keys().keyUp(SimEventInput::rightArrow);
    keys().keyUp(SimEventInput::downArrow);

    // Tab released after Command: the session is over, its key-up still owed.
    keys().keyDown(SimEventInput::tab);
    // Command goes up while Tab is still down, ending the session with Tab's key-up still owed.
    commandUp();
    keys().keyUp(SimEventInput::tab);
    settle();
    EXPECT_FALSE(passedEvent(EventType::keyUp, SimEventInput::tab));
    EXPECT_FALSE(passedEvent(EventType::keyDown, SimEventInput::rightArrow));
}

// interaction holds the uptime of the last outside interaction. The consumed Tab leaves it at 0,
// while a passed right-click and a passed key-down each set it to the current uptime.
TEST_F(SessionTest, OnlyPassedKeyDownsAndClicksCountAsOutsideInteraction) {
    start(windows(3));
    commandTab();
    EXPECT_EQ(interaction.load(), 0u) << "the consumed Tab is the switcher's";
    commandUp();
    scheduler.advance(1);
    keys().pointer(EventType::rightMouseDown, {5, 5});
    settle();
    EXPECT_EQ(interaction.load(), scheduler.clock().uptimeNanoseconds());
    scheduler.advance(1);
    press(keyA);
    EXPECT_EQ(interaction.load(), scheduler.clock().uptimeNanoseconds());
}

// A Command-Tab 0.25 s after the previous commit opens at index 0, while one 0.3 s after opens at
// the usual index 1. The quick re-press window therefore ends between those two delays.
TEST_F(SessionTest, PressingAgainQuicklyGoesBackToTheWindowLeft) {
    start(windows(4));
    for (const auto& [delay, index] : {std::pair{0.25, 0}, std::pair{0.3, 1}}) {
        scheduler.advance(1);
        commandTab();
        commandUp();
        scheduler.advance(delay);
        commandTab();
        EXPECT_EQ(driver->cursor().index, index) << delay;
        press(SimEventInput::escape);
        commandUp();
    }
}

// With quickSwitchReady false and focus on window 3, the session opens at index 2. The Command
// release activates nothing. A click on card 0 still commits id 1.
TEST_F(SessionTest, BeforeTheOrderIsReadyTheFocusedWindowIsSelectedAndOnlyAClickCommits) {
    SnapshotSpec spec{.owners = {601, 602, 603, 604}};
    spec.focused = 3;
    spec.quickSwitchReady = false;
    start(snapshot(spec));
    commandTab();
    EXPECT_EQ(driver->cursor().index, 2);
    commandUp();
    EXPECT_TRUE(activator.activations().empty());

    scheduler.advance(1);
    commandTab();
    const auto surface = showCards();
    keys().pointer(EventType::leftMouseDown, cardCenter(surface, 0));
    settle();
    ASSERT_EQ(activator.activations().size(), 1u);
    EXPECT_EQ(activator.activations()[0].id, 1u);
}

// Under secure input the tap sees nothing, so hot key events drive the session. A hot key press
// older than allowed, or older than the last delivered one, is dropped and leaves the index
// unchanged.
TEST_F(SessionTest, HotKeysDriveASessionThatSecureInputHidesFromTheTap) {
    start(windows(4));
    desktop->setSecureInput(true);
    commandDown();
    hotKey(1, true);
    ASSERT_TRUE(driver->isActive());
    EXPECT_EQ(driver->cursor().index, 1);
    hotKey(1, false);
    EXPECT_FALSE(driver->held().tab);

    scheduler.advance(0.01);
    hotKey(14, true, 1.0); // a second old
    EXPECT_EQ(driver->cursor().index, 1);
    hotKey(14, true);
    EXPECT_EQ(driver->cursor().index, 2);
    hotKey(14, false);
    hotKey(12, true, 0.005); // earlier than the last one delivered
    EXPECT_EQ(driver->cursor().index, 2);

    // Command-Shift-Tab released by letting go of Shift only: not a release of the hot key.
    desktop->setModifierFlags(platform::EventFlags::command | platform::EventFlags::shift);
    scheduler.advance(0.01);
    hotKey(2, true);
    EXPECT_EQ(driver->cursor().index, 3);
    desktop->setModifierFlags(platform::EventFlags::command);
    hotKey(2, false);
    // The hot key release came with Command still down after only Shift went up, so the driver
    // keeps Tab held.
    EXPECT_TRUE(driver->held().tab);

    // This hot key ends the session with a commit of id 4, the window at index 3.
    hotKey(24, true);
    EXPECT_FALSE(driver->isActive());
    ASSERT_EQ(activator.activations().size(), 1u);
    EXPECT_EQ(activator.activations()[0].id, 4u);
}

// A hot key press stamped with the time of a Tab the tap already consumed must not step the cursor
// a second time.
TEST_F(SessionTest, AHotKeyPressTheTapAlreadyHandledIsIgnored) {
    start(windows(4));
    commandTab();
    ASSERT_EQ(driver->cursor().index, 1);
    hotKey(1, true); // at the time of the Tab the tap swallowed
    EXPECT_EQ(driver->cursor().index, 1);
}

} // namespace

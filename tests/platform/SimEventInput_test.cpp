/*
 * Tests the simulated event input: taps created through SimEventInput run their callbacks on a
 * run-loop thread that ManualScheduler drives, so nothing reaches them until the scheduler runs.
 * Events pass taps newest first, a tap swallows by returning true, and what no tap swallows is
 * recorded as delivered to the key application. The fixture's tap() records each callback in
 * `seen`, and delivered() and seenBy() turn the model's event log and that record into comparable
 * strings. Other tests cover secure input, disable notices, trust, keyboard and modifier state,
 * routing to the process's own key window, and reported settings.
 */
#include "platform/ManualScheduler.h"
#include "platform/interface/Application.h"
#include "platform/interface/Controls.h"
#include "platform/interface/View.h"
#include "platform/interface/Window.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace platform;
using namespace platform::sim;

// Masks for the key and flags-changed events and for pointer motion.
constexpr std::uint64_t keys = eventMaskBit(EventType::keyDown) | eventMaskBit(EventType::keyUp) |
                               eventMaskBit(EventType::flagsChanged);
constexpr std::uint64_t motion =
    eventMaskBit(EventType::mouseMoved) | eventMaskBit(EventType::leftMouseDragged);

// What one tap's callback saw, with the run loop it ran on.
struct Seen {
    std::string tap;
    std::uint32_t type = 0;
    std::uint16_t keyCode = 0;
    std::uint64_t flags = 0;
    bool onLoop = false;
};

class SimEventInputTest : public ::testing::Test {
protected:
    // Each test's scene starts with an active application named Front, the one delivered() expects
    // to receive input.
    SimEventInputTest() {
        app = builder.application("Front");
        builder.activate(app);
    }

    void start() {
        std::string error;
        desktop = builder.desktop(&error);
        ASSERT_TRUE(desktop) << error;
        sim = std::make_unique<SimHost>(scheduler, desktop);
        // The taps' run-loop thread exists only after start().
        thread = scheduler.makeRunLoopThread("Taps");
    }

    // A tap named `name` on the run loop, swallowing the key codes in `swallow`.
    std::unique_ptr<EventTap> tap(std::string name, std::uint64_t mask,
                                  std::vector<std::uint16_t> swallow = {}) {
        // createTap returns null when the model refuses, so tap() passes null through without
        // adding it to a run loop.
        auto made = input().createTap(
            EventTapLocation::session, EventTapPlacement::headInsert, EventTapOptions::default_,
            mask, [this, name, swallow](std::uint32_t type, const InputEvent& event) {
                seen.push_back(
                    Seen{name, type, event.keyCode, event.flags, thread->loop().isCurrent()});
                // Returning true swallows the event, so no later tap and no application sees it.
                return std::find(swallow.begin(), swallow.end(), event.keyCode) != swallow.end();
            });
        if (made) {
            made->addToRunLoop(thread->loop());
        }
        return made;
    }

    SimEventInput& input() { return sim->eventInput(); }
    // Cuts each delivered-event detail at " flags" so flag values stay out of comparisons, and
    // checks that each one went to the Front application.
    std::vector<std::string> delivered() {
        std::vector<std::string> texts;
        for (const auto& e : desktop->events(EventKind::inputEventDelivered)) {
            EXPECT_EQ(e.pid, app);
            texts.push_back(e.detail.substr(0, e.detail.find(" flags")));
        }
        return texts;
    }
    // Formats each callback as "name type/keyCode" and checks that each one ran on the run loop.
    std::vector<std::string> seenBy() {
        std::vector<std::string> names;
        for (const auto& s : seen) {
            EXPECT_TRUE(s.onLoop);
            names.push_back(s.tap + " " + std::to_string(s.type) + "/" + std::to_string(s.keyCode));
        }
        return names;
    }

    ManualScheduler scheduler;
    SceneBuilder builder;
    std::int32_t app = 0;
    std::shared_ptr<Desktop> desktop;
    std::unique_ptr<SimHost> sim;
    std::unique_ptr<RunLoopThread> thread;
    std::vector<Seen> seen;
};

// The tap added last sees an event first, and each tap only gets the types in its mask.
TEST_F(SimEventInputTest, NewestTapFirstOnItsRunLoopAndWhatNoneSwallowsReachesTheApplication) {
    start();
    auto older = tap("older", keys);
    auto newer = tap("newer", keys, {SimEventInput::tab});
    auto pointer = tap("pointer", motion);

    // The newer tap swallows Tab, so the older tap never sees it and the application never gets
    // it.
    input().keyDown(SimEventInput::tab);
    input().keyDown(13);
    input().pointer(EventType::mouseMoved, {40, 50});
    input().pointer(EventType::leftMouseDown, {40, 50});
    EXPECT_TRUE(seen.empty()) << "taps run on their run loop, not in the poster's call";
    scheduler.runUntilIdle();

    // The recorded order interleaves events: key 13 reaches the older tap only after the pointer
    // tap saw the move.
    EXPECT_EQ(seenBy(), (std::vector<std::string>{"newer 10/48", "newer 10/13", "pointer 5/0",
                                                  "older 10/13"}));
    // The leftMouseDown, which no tap asks for, is delivered first, then the move and key 13; Tab
    // is absent.
    EXPECT_EQ(delivered(),
              (std::vector<std::string>{"type 1 key 0", "type 5 key 0", "type 10 key 13"}));
    EXPECT_EQ(desktop->count(EventKind::eventTapCreated), 3u);
}

// A disabled tap, a removed tap and a tap on no run loop receive nothing, and an event no tap
// takes still reaches the application.
TEST_F(SimEventInputTest, DisabledRemovedAndOffLoopTapsReceiveNothing) {
    start();
    auto first = tap("first", keys);
    auto second = tap("second", keys);
    // This tap would swallow everything, but it is never added to a run loop, so it receives
    // nothing.
    auto loose = input().createTap(EventTapLocation::session, EventTapPlacement::headInsert,
                                   EventTapOptions::default_, keys, [this](auto, const auto&) {
                                       seen.push_back(Seen{"loose"});
                                       return true;
                                   });
    ASSERT_TRUE(loose && loose->isEnabled() && loose->isValid());

    second->setEnabled(false);
    input().keyDown(1);
    // Disabled between posting and delivery: the event goes past it.
    first->setEnabled(false);
    scheduler.runUntilIdle();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(delivered().size(), 1u);

    first->setEnabled(true);
    // Destroying the tap removes it from the model, leaving first and the loose tap.
    second.reset();
    input().keyDown(2);
    scheduler.runUntilIdle();
    EXPECT_EQ(seenBy(), (std::vector<std::string>{"first 10/2"}));
    EXPECT_EQ(desktop->eventTaps().size(), 2u);
}

// Under secure input, taps miss key and flags-changed events but still see the pointer, and all
// four events reach the application.
TEST_F(SimEventInputTest, SecureInputHidesKeysButNotThePointer) {
    start();
    auto all = tap("all", keys | motion | eventMaskBit(EventType::leftMouseDown));
    desktop->setSecureInput(true);
    EXPECT_TRUE(input().isSecureEventInputEnabled());
    input().keyDown(SimEventInput::tab);
    input().keyUp(SimEventInput::tab);
    input().modifier(SimEventInput::command, true);
    input().pointer(EventType::leftMouseDown, {1, 2});
    scheduler.runUntilIdle();
    EXPECT_EQ(seenBy(), (std::vector<std::string>{"all 1/0"}));
    EXPECT_EQ(delivered().size(), 4u);
    // The state still follows the keyboard.
    EXPECT_EQ(input().flagsState(), EventFlags::command);
    EXPECT_TRUE(input().keyState(SimEventInput::command));
}

// A disable notice reaches the tap even though its mask lacks it, and the tap stays off until
// enabled; an invalidated tap cannot be enabled again.
TEST_F(SimEventInputTest, NoticesReachTheTapWhateverItsMaskAndLeaveItOff) {
    start();
    auto pointer = tap("pointer", motion);
    desktop->disableEventTap(desktop->eventTaps()[0].id, EventType::tapDisabledByTimeout);
    EXPECT_FALSE(pointer->isEnabled());
    scheduler.runUntilIdle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, EventType::tapDisabledByTimeout);
    input().pointer(EventType::mouseMoved, {3, 3});
    scheduler.runUntilIdle();
    EXPECT_EQ(seen.size(), 1u);

    pointer->setEnabled(true);
    // After this the tap is invalid, so setEnabled(true) below has no effect.
    desktop->invalidateEventTap(desktop->eventTaps()[0].id);
    EXPECT_FALSE(pointer->isValid());
    pointer->setEnabled(true);
    EXPECT_FALSE(pointer->isEnabled()) << "a dead port cannot be enabled again";
}

// Taps need accessibility trust, and the model can refuse creation even with trust; neither
// refusal counts as eventTapCreated.
TEST_F(SimEventInputTest, CreationNeedsTrustAndCanBeRefused) {
    builder.scene().accessibilityTrusted = false;
    start();
    EXPECT_EQ(tap("untrusted", keys), nullptr);
    // Drops the untrusted model so start() can build a fresh one from the changed scene.
    desktop = nullptr;

    builder.scene().accessibilityTrusted = true;
    start();
    desktop->refuseEventTaps(true);
    EXPECT_EQ(tap("refused", keys), nullptr);
    desktop->refuseEventTaps(false);
    EXPECT_NE(tap("made", keys), nullptr);
    EXPECT_EQ(desktop->count(EventKind::eventTapCreated), 1u);
}

// Left and right modifier keys are tracked apart, each event carries the flags current when it was
// posted, and a lost event changes state without reaching taps.
TEST_F(SimEventInputTest, EventsChangeTheKeyboardStateAndCarryIt) {
    start();
    auto all = tap("all", keys);
    scheduler.advance(0.5);
    const std::uint64_t stamp = scheduler.clock().uptimeNanoseconds();

    input().modifier(SimEventInput::command, true);
    input().modifier(SimEventInput::rightShift, true);
    // Shift stays set until both Shift keys are up, so seen[3] still carries it after the right
    // key is released.
    input().modifier(SimEventInput::shift, true);
    input().modifier(SimEventInput::rightShift, false);
    EXPECT_EQ(input().flagsState(), EventFlags::command | EventFlags::shift)
        << "Shift stays while the left key is down";
    input().modifier(SimEventInput::shift, false);
    input().keyDown(SimEventInput::tab, true);
    EXPECT_TRUE(input().keyState(SimEventInput::tab));
    // A lost event changes key state, but no tap gets it, so six callbacks are recorded instead of
    // seven.
    input().keyUp(SimEventInput::tab, SimEventInput::Route::lost);
    EXPECT_FALSE(input().keyState(SimEventInput::tab)) << "a lost event still changes the state";
    scheduler.runUntilIdle();

    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[1].flags, EventFlags::command | EventFlags::shift);
    EXPECT_EQ(seen[3].flags, EventFlags::command | EventFlags::shift);
    EXPECT_EQ(seen[4].flags, EventFlags::command);
    EXPECT_EQ(seen[5].type, EventType::keyDown);
    EXPECT_EQ(input().flagsState(), EventFlags::command);

    // Silent changes: no event at all.
    desktop->setModifierFlags(0);
    desktop->setKeyDown(SimEventInput::command, false);
    scheduler.runUntilIdle();
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_EQ(input().flagsState(), 0u);
    EXPECT_FALSE(input().keyState(SimEventInput::command));

    std::vector<InputEvent> stamped;
    auto stamps = input().createTap(EventTapLocation::session, EventTapPlacement::headInsert,
                                    EventTapOptions::default_, keys,
                                    [&](std::uint32_t, const InputEvent& event) {
                                        stamped.push_back(event);
                                        return false;
                                    });
    stamps->addToRunLoop(thread->loop());
    // The clock has not moved since `stamp` was taken, so the event's timestamp equals it; the
    // second argument marks the event as autorepeat.
    input().keyDown(SimEventInput::tab, true);
    scheduler.runUntilIdle();
    ASSERT_EQ(stamped.size(), 1u);
    EXPECT_EQ(stamped[0].timestamp, stamp);
    EXPECT_TRUE(stamped[0].autorepeat);
}

// By default a modifier change reaches the flags state when posted; with afterTaps it lands only
// once the taps have run, even when a tap swallows the event.
TEST_F(SimEventInputTest, AModifierChangeReachesTheFlagsBeforeOrAfterTheTapsSeeIt) {
    start();
    std::vector<std::uint64_t> flagsInCallback;
    auto watcher = input().createTap(EventTapLocation::session, EventTapPlacement::headInsert,
                                     EventTapOptions::default_, keys,
                                     [&](std::uint32_t, const InputEvent& event) {
                                         flagsInCallback.push_back(input().flagsState());
                                         return event.keyCode == SimEventInput::shift;
                                     });
    watcher->addToRunLoop(thread->loop());
    input().modifier(SimEventInput::command, true);
    EXPECT_EQ(input().flagsState(), EventFlags::command);
    scheduler.runUntilIdle();

    desktop->setModifierStateTiming(Desktop::ModifierStateTiming::afterTaps);
    input().modifier(SimEventInput::command, false);
    EXPECT_EQ(input().flagsState(), EventFlags::command) << "not before the taps saw it";
    scheduler.runUntilIdle();
    EXPECT_EQ(input().flagsState(), 0u);
    // A swallowed change lands too.
    input().modifier(SimEventInput::shift, true);
    scheduler.runUntilIdle();
    EXPECT_EQ(input().flagsState(), EventFlags::shift);
    // The callbacks saw command at post time, command still set under afterTaps, and 0 before the
    // swallowed Shift landed.
    EXPECT_EQ(flagsInCallback,
              (std::vector<std::uint64_t>{EventFlags::command, EventFlags::command, 0}));
}

// Keys no tap swallows go to the active application: first the scene's front app, then process 900
// with its key window once that activates, and back after setFrontmost.
TEST_F(SimEventInputTest,
       KeysNoTapSwallowsReachTheActiveApplicationsKeyWindowUntilAnotherIsInFront) {
    // Gives the simulated process's own application pid 900, which the pid list below expects
    // after activate().
    builder.scene().ownPid = 900;
    start();
    auto switcher = tap("switcher", keys, {SimEventInput::tab});
    // The application's window: a local monitor takes Escape, Return clicks the default button.
    SimInterfaceObjects& objects = sim->interfaceObjects();
    Application& application = objects.application();
    auto window = std::make_shared<Window>(objects, SwitcherCore::Rect(0, 0, 200, 100), 0,
                                           BackingStore::buffered, false);
    window->setContentView(std::make_shared<View>());
    int clicks = 0;
    auto button = std::make_shared<Button>(objects.screens(), "OK", [&] { ++clicks; });
    window->contentView()->addSubview(button);
    window->setDefaultButton(button);
    std::vector<std::uint16_t> monitored;
    // The monitor swallows Escape by returning nothing and passes the rest on, so Return reaches
    // the window and clicks its default button.
    EventMonitor monitor = application.addLocalMonitorForEvents(
        keyDownEventMask, [&](const WindowEvent& event) -> std::optional<WindowEvent> {
            EXPECT_EQ(event.window, window.get());
            monitored.push_back(event.keyCode);
            return event.keyCode == SimEventInput::escape ? std::nullopt
                                                          : std::optional<WindowEvent>(event);
        });
    window->makeKeyAndOrderFront();
    const auto typeKeys = [&] {
        for (std::uint16_t key :
             {SimEventInput::tab, SimEventInput::escape, SimEventInput::returnKey}) {
            // press sends a key down and a key up.
            input().press(key);
        }
        scheduler.runUntilIdle();
    };

    typeKeys(); // the scene's front application has the keyboard
    application.activate(true);
    typeKeys();
    // Only the round while process 900 is active reaches the monitor, which sees key downs only.
    EXPECT_EQ(monitored,
              (std::vector<std::uint16_t>{SimEventInput::escape, SimEventInput::returnKey}))
        << "the tap swallowed Tab";
    EXPECT_EQ(clicks, 1);
    desktop->setFrontmost(app);
    typeKeys();
    EXPECT_EQ(monitored.size(), 2u);
    EXPECT_EQ(clicks, 1);

    // Escape and Return, down and up, in each round.
    std::vector<std::int32_t> pids;
    for (const auto& e : desktop->events(EventKind::inputEventDelivered)) {
        pids.push_back(e.pid);
    }
    // Four deliveries per round: Escape and Return, down and up, with Tab swallowed by the tap.
    EXPECT_EQ(pids, (std::vector<std::int32_t>{app, app, app, app, 900, 900, 900, 900, app, app,
                                               app, app}));
}

// Pointer location follows pointer events and direct setting, and key repeat settings are returned
// exactly as set, including NaN, infinity and negative values.
TEST_F(SimEventInputTest, PointerAndKeyRepeatSettingsAreReportedAsTheyAre) {
    start();
    input().pointer(EventType::mouseMoved, {12.5, 40});
    EXPECT_EQ(input().pointerLocation(), (SwitcherCore::Point{12.5, 40}));
    desktop->setPointerLocation({3, 4});
    EXPECT_EQ(input().pointerLocation(), (SwitcherCore::Point{3, 4}));

    desktop->setKeyRepeat(std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(input().keyRepeatDelay()));
    EXPECT_EQ(input().keyRepeatInterval(), std::numeric_limits<double>::infinity());
    desktop->setKeyRepeat(-1, 0.005);
    EXPECT_EQ(input().keyRepeatDelay(), -1);
    EXPECT_EQ(input().keyRepeatInterval(), 0.005);
}

} // namespace

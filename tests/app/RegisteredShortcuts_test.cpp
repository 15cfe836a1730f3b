// The switcher's hot keys on the simulated desktop, wired to the input driver as the shell wires
// them: presses and releases forwarded to the input thread with the continuity token and the
// pointer, and the session keys following the current frames. keystay is a stand-in that
// answers "1" and reads its input to the end; the hot-key state file says the system's own
// Command-Tab is off, as keystay leaves it.

#include "KeyboardDriverFixture.h"
#include "SwitcherApp/RegisteredShortcuts.h"
#include "tests/support/TempFolder.h"

#include <string>
#include <vector>

namespace {

using namespace drivertest;
using platform::HotKeyEvent;
using platform::HotKeyEventClass;
using platform::HotKeyEventKind;
using platform::sim::EventKind;
using SwitcherApp::RegisteredShortcuts;

constexpr std::uint16_t returnKey = SimEventInput::returnKey;

// The fixture runs a keystay script from the temp folder as the bundle, so RegisteredShortcuts
// launches it through the simulated host and no real hot-key state is touched.
class ShortcutsTest : public DriverFixture {
protected:
    ShortcutsTest() {
        // The script writes the status byte "1" and then copies its input to nowhere, so it stays
        // alive and the shortcuts stay available until its input is closed.
        testsupport::writeExecutable(temp.path("keystay"),
                                     "#!/bin/sh\nprintf 1\nexec cat >/dev/null\n");
        // The tests treat "0.0." as the state with the system's Command-Tab off, which is what
        // keystay itself leaves.
        testsupport::writeFile(temp.path("symbolic-hotkeys"), "0.0.");
        desktop = builder.desktop();
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop,
                                                       platform::Bundle{temp.folder(), {}});
    }
    ~ShortcutsTest() override {
        // Shutdown runs in the destructor body, before members such as temp are destroyed, so
        // keystay is stopped while its folder still exists.
        if (shortcuts) {
            shortcuts->shutdown();
        }
    }

    // The driver on `count` windows, and the shortcuts wired to it with keystay running.
    void launch(std::size_t count = 4) {
        start(windows(count));
        shortcuts = RegisteredShortcuts::make(sim->host());
        // The text is recorded at once, but the continuity token and the pointer location are read
        // here, when the hot key arrives, and copied into the closure, not read later when the
        // input thread runs it.
        shortcuts->onShortcut = [this](std::uint32_t id, bool isDown, double time) {
            forwarded.push_back(std::to_string(id) + (isDown ? " down" : " up"));
            const std::uint64_t token = driver->continuity().load();
            const auto location = sim->host().eventInput.pointerLocation();
            driver->performOnInputThread([driver = driver, token, isDown, id, time, location] {
                driver->deliverShortcut(token, isDown, id, time, location);
            });
        };
        driver->onFrame = [this](const InputFrame& frame) {
            frames.push_back(frame);
            // Posting to the main loop means setActive runs only after the frame has been handed
            // over, so a test sees the session keys change only after settle() has run the loop.
            scheduler.mainLoop().post([this, frame] { applySessionShortcuts(frame); });
        };
        shortcuts->update(true);
        settle();
        ASSERT_TRUE(shortcuts->available());
    }
    // The shell's frame hook: only a frame that is still current changes the session keys.
    void applySessionShortcuts(const InputFrame& frame) {
        // A frame passes only if its continuity has the low bit set and both continuity and stamp
        // still equal the driver's values. For example, a frame with continuity 3 and a matching
        // stamp calls setActive, but once the driver has moved on to 4 it is ignored, so a late
        // post cannot bring back an ended session's keys.
        if ((frame.continuity & 1) != 0 && frame.continuity == driver->continuity().load() &&
            frame.stamp == driver->displayStamp().load()) {
            shortcuts->setActive(frame.active);
        }
    }

    // The IDs come back in the order the desktop lists its registered hot keys, and the tests
    // compare that order exactly.
    std::vector<std::uint32_t> registered() {
        std::vector<std::uint32_t> ids;
        for (const auto& hotKey : desktop->hotKeys()) {
            ids.push_back(hotKey.id.id);
        }
        return ids;
    }
    // IDs 1 and 2 plus 10 through 27: 20 IDs, the full set registered while a session is active.
    std::vector<std::uint32_t> allShortcuts() {
        std::vector<std::uint32_t> ids{1, 2};
        for (std::uint32_t id = 10; id <= 27; ++id) {
            ids.push_back(id);
        }
        return ids;
    }
    std::vector<std::string> handled() {
        std::vector<std::string> texts;
        for (const auto& e : desktop->events(EventKind::hotKeyEventHandled)) {
            texts.push_back(e.detail);
        }
        return texts;
    }
    // With no id the event carries no hot-key ID at all, so the event that has none can be tested.
    // settle() lets the handler run before the test checks anything.
    void postHotKey(std::uint32_t signature, std::optional<std::uint32_t> id) {
        HotKeyEvent event{HotKeyEventClass::keyboard, HotKeyEventKind::pressed, scheduler.now(),
                          std::nullopt};
        if (id) {
            event.hotKeyID = platform::EventHotKeyID{signature, *id};
        }
        desktop->postHotKeyEvent(event);
        settle();
    }

    testsupport::TempFolder temp;
    std::shared_ptr<RegisteredShortcuts> shortcuts;
    std::vector<std::string> forwarded;
};

// Under secure input the keys reach the switcher only as hot keys. So "1 down"/"1 up" must drive
// the session, and registering every key depends on the posted frame hook.
TEST_F(ShortcutsTest, UnderSecureInputCommandTabAndTheSessionKeysArriveAsHotKeys) {
    launch();
    EXPECT_EQ(registered(), (std::vector<std::uint32_t>{1, 2}));
    desktop->setSecureInput(true);
    commandDown();
    press(SimEventInput::tab);
    EXPECT_EQ(forwarded, (std::vector<std::string>{"1 down", "1 up"}));
    ASSERT_TRUE(driver->isActive());
    EXPECT_EQ(driver->cursor().index, 1);
    EXPECT_TRUE(shortcuts->active());
    EXPECT_EQ(registered(), allShortcuts()) << "the session keys follow the frame";

    press(SimEventInput::rightArrow);
    EXPECT_EQ(driver->cursor().index, 2);
    press(SimEventInput::escape);
    EXPECT_FALSE(driver->isActive());
    EXPECT_TRUE(activator.activations().empty());
    EXPECT_EQ(registered(), (std::vector<std::uint32_t>{1, 2}));
    // Escape ended the session through its hot key, so no key-down reached the front application.
    EXPECT_FALSE(passedEvent(EventType::keyDown, SimEventInput::escape));
}

TEST_F(ShortcutsTest, APressThatBothTheTapAndAHotKeySeeStepsOnce) {
    launch();
    // Here each press arrives twice, through the tap and as a hot key; the cursor moving from 1 to
    // 2 shows each press still steps once.
    desktop->setHotKeysSeeSwallowedEvents(true);
    commandTab();
    EXPECT_EQ(driver->cursor().index, 1);
    press(SimEventInput::tab);
    EXPECT_EQ(driver->cursor().index, 2);
    EXPECT_EQ(forwarded, (std::vector<std::string>{"1 down", "1 up", "1 down", "1 up"}))
        << "every press also came as a hot key";
}

TEST_F(ShortcutsTest, AProtectedCommandReturnCommitsAndItsHotKeysStayUntilItsReleaseArrives) {
    launch();
    desktop->setSecureInput(true);
    commandDown();
    press(SimEventInput::tab);
    keys().keyDown(returnKey);
    settle();
    EXPECT_FALSE(driver->isActive());
    ASSERT_EQ(activator.activations().size(), 1u);
    // Return committed the session, yet 24 and 25 stay registered because the release of Return is
    // still owed.
    EXPECT_EQ(registered(), (std::vector<std::uint32_t>{1, 2, 24, 25}));
    EXPECT_TRUE(shortcuts->terminalReleases().owes(returnKey));

    keys().keyDown(returnKey); // a second press while the release is owed
    settle();
    EXPECT_EQ(forwarded.back(), "24 down") << "dropped";
    // A second press during the owed release is dropped, so "24 down" appears once only.
    EXPECT_EQ(std::count(forwarded.begin(), forwarded.end(), "24 down"), 1);

    keys().keyUp(returnKey);
    settle();
    EXPECT_EQ(forwarded.back(), "24 up");
    EXPECT_FALSE(shortcuts->terminalReleases().hasPendingReleases());
    EXPECT_EQ(registered(), (std::vector<std::uint32_t>{1, 2}));
    // Once the release arrives the owed keys are unregistered, and the key-up was still taken by
    // the hot key rather than passed on.
    EXPECT_FALSE(passedEvent(EventType::keyUp, returnKey)) << "the hot key took it";
}

TEST_F(ShortcutsTest, AnOwedReleaseThatNeverComesIsDroppedASecondAfterItsPress) {
    launch();
    desktop->setSecureInput(true);
    // With refire on modifier change, releasing Shift makes the system send the
    // Command-Shift-Return release early, and that release is dropped.
    desktop->setHotKeysRefireOnModifierChange(true);
    commandDown();
    press(SimEventInput::tab);
    keys().modifier(SimEventInput::shift, true);
    keys().keyDown(returnKey);
    settle();
    ASSERT_EQ(activator.activations().size(), 1u);

    // Shift goes up before Return: the system releases Command-Shift-Return at once, and the
    // release is dropped as a change of Shift alone while Command stays down.
    keys().modifier(SimEventInput::shift, false);
    keys().keyUp(returnKey);
    settle();
    EXPECT_EQ(forwarded.back(), "25 down");
    EXPECT_TRUE(shortcuts->terminalReleases().owes(returnKey));
    EXPECT_EQ(registered(), (std::vector<std::uint32_t>{1, 2, 24, 25}));

    // At 0.99 s after the press the release is still owed; another 0.02 s takes it past one
    // second, and the owed release and keys 24 and 25 go.
    scheduler.advance(0.99);
    EXPECT_EQ(registered(), (std::vector<std::uint32_t>{1, 2, 24, 25}));
    scheduler.advance(0.02);
    EXPECT_FALSE(shortcuts->terminalReleases().hasPendingReleases());
    EXPECT_EQ(registered(), (std::vector<std::uint32_t>{1, 2}));

    // Command-Return outside a session is the front application's again.
    keys().press(returnKey);
    settle();
    EXPECT_TRUE(passedEvent(EventType::keyDown, returnKey));
    // Nothing new was forwarded: the last entry is still the "25 down" from before.
    EXPECT_EQ(forwarded.back(), "25 down");
}

TEST_F(ShortcutsTest, OnlyOurOwnKnownHotKeysAreDelivered) {
    launch();
    const std::uint32_t ours = RegisteredShortcuts::signature;
    // IDs 3, 9 and 28 carry our signature but map to no key code. They are marked handled with
    // status 0 yet never forwarded.
    for (const std::uint32_t id : {3u, 9u, 28u}) {
        EXPECT_FALSE(RegisteredShortcuts::keyCode(id)) << id;
        postHotKey(ours, id);
    }
    postHotKey(platform::fourCharCode("ABCD"), 1);
    postHotKey(ours, std::nullopt);
    EXPECT_TRUE(forwarded.empty());
    // The foreign signature and the event with no ID come back with the other status, so the
    // system can pass them on.
    EXPECT_EQ(handled(), (std::vector<std::string>{"kind 5 signature KQZT id 3 status 0",
                                                   "kind 5 signature KQZT id 9 status 0",
                                                   "kind 5 signature KQZT id 28 status 0",
                                                   "kind 5 signature ABCD id 1 status -9874",
                                                   "kind 5 no id status -9874"}));

    // Session keys outside a session owe nothing; nothing at all once keystay has stopped.
    postHotKey(ours, 20);
    shortcuts->update(false);
    postHotKey(ours, 1);
    EXPECT_TRUE(forwarded.empty());
}

// A refused Command-Tab registration is all or nothing: no keystay, no hot keys and no handler are
// left behind.
TEST_F(ShortcutsTest, ARefusedCommandTabAbortsTheStartUntilTheRetry) {
    start(windows(2));
    shortcuts = RegisteredShortcuts::make(sim->host());
    desktop->refuseHotKeyID(1, true);
    shortcuts->update(true);
    settle();
    EXPECT_FALSE(shortcuts->process());
    EXPECT_EQ(shortcuts->childCount(), 0u) << "nothing launched";
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(desktop->hotKeyHandlerCount(), 0u);

    desktop->refuseHotKeyID(1, false);
    // At 1.9 s the retry delay has not passed, so this update launches nothing; by 2.1 s it has,
    // and the retry succeeds.
    scheduler.advance(1.9);
    shortcuts->update(true);
    EXPECT_FALSE(shortcuts->process());
    scheduler.advance(0.2);
    shortcuts->update(true);
    settle();
    EXPECT_TRUE(shortcuts->available());
    EXPECT_EQ(registered(), (std::vector<std::uint32_t>{1, 2}));
}

} // namespace

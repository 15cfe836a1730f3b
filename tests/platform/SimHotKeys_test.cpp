// The simulated hot keys: registration, presses and releases on the main loop after the taps,
// the system's own Command-Tab read from the hot-key state file, and the knobs.

#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using namespace platform;
using namespace platform::sim;

// Every hot key these tests register carries this signature, which is why handled events show up
// in the desktop's log as "signature KQZT".
constexpr std::uint32_t ours = fourCharCode("KQZT");
constexpr std::uint32_t cmd = HotKeyModifiers::cmdKey;
// Command-Shift is registered as a combination separate from Command alone, because a hot key
// matches only its exact modifier set.
constexpr std::uint32_t cmdShift = HotKeyModifiers::cmdKey | HotKeyModifiers::shiftKey;
constexpr std::uint16_t returnKey = SimEventInput::returnKey;
constexpr std::uint16_t tab = SimEventInput::tab;

// The fixture's temp folder holds the "symbolic-hotkeys" state file that the host reads for the
// system's own hot keys.
class SimHotKeysTest : public testsupport::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        builder.display();
        app = builder.application("Front");
        builder.activate(app);
        desktop = builder.desktop();
        sim = std::make_unique<SimHost>(scheduler, desktop);
        // keystay holds the system's own Command-Tab off unless a test says otherwise.
        systemHotKeys("0.0.");
    }
    // Installed handlers are dropped first, while the host that installed them still exists; then
    // the host goes, and only then the folder holding the state file.
    void TearDown() override {
        handlers.clear();
        sim.reset();
        TempFolderTest::TearDown();
    }

    // Rewrites the state file in place. The cases below put key 1's state in the first character
    // and key 2's in the third, with '1' reading as on and '0' as off.
    void systemHotKeys(const std::string& state) {
        testsupport::writeFile(path("symbolic-hotkeys"), state);
    }

    // A handler that records what it is asked as "name kind/id" and answers `status`.
    void handler(std::string name, OSStatus status = HotKeyStatus::noErr) {
        // The handler listens for both kinds of keyboard hot-key event; the records show pressed
        // as 5 and released as 6.
        static constexpr EventTypeSpec types[] = {
            {HotKeyEventClass::keyboard, HotKeyEventKind::pressed},
            {HotKeyEventClass::keyboard, HotKeyEventKind::released}};
        auto installed = sim->hotKeys().installEventHandler(
            types, [this, name, status](const HotKeyEvent& event) {
                // Handlers must run on the main loop, never on the thread that fed the key in.
                EXPECT_TRUE(scheduler.isMainThread());
                // Events without an id are recorded with "-", such as the one posted in the last
                // test.
                heard.push_back(name + " " + std::to_string(event.kind) + "/" +
                                (event.hotKeyID ? std::to_string(event.hotKeyID->id) : "-"));
                times.push_back(event.time);
                return status;
            });
        ASSERT_TRUE(installed);
        // A handler stays installed only while its handle is kept here; popping or clearing the
        // vector removes it.
        handlers.push_back(std::move(installed));
    }
    // Returns null when the registration is refused, as the refusal test checks.
    std::unique_ptr<RegisteredHotKey> hotKey(std::uint32_t id, std::uint32_t key,
                                             std::uint32_t modifiers) {
        return sim->hotKeys().registerEventHotKey(key, modifiers, EventHotKeyID{ours, id});
    }

    SimEventInput& keys() { return sim->eventInput(); }
    // Handlers run only when the main loop runs, so the loop is drained before the recorded lines
    // are taken and cleared.
    std::vector<std::string> hear() {
        scheduler.runUntilIdle();
        return std::exchange(heard, {});
    }
    std::vector<std::string> details(EventKind kind) {
        std::vector<std::string> texts;
        for (const auto& e : desktop->events(kind)) {
            texts.push_back(e.detail);
        }
        return texts;
    }
    // Counts only the events that reached the application, meaning modifier changes and keys that
    // no hot key or tap took.
    std::size_t delivered() { return desktop->count(EventKind::inputEventDelivered); }

    ManualScheduler scheduler;
    SceneBuilder builder;
    std::int32_t app = 0;
    std::shared_ptr<Desktop> desktop;
    std::unique_ptr<SimHost> sim;
    std::vector<std::unique_ptr<InstalledEventHandler>> handlers;
    std::vector<std::string> heard;
    std::vector<double> times;
};

TEST_F(SimHotKeysTest, AHotKeyIsPressedAtKeyDownAndReleasedAtKeyUpWithItsExactModifiers) {
    handler("h");
    auto commandTab = hotKey(1, tab, cmd);
    auto commandShiftTab = hotKey(2, tab, cmdShift);
    ASSERT_TRUE(commandTab && commandShiftTab);

    keys().modifier(SimEventInput::command, true);
    scheduler.advance(0.25);
    keys().keyDown(tab);
    // With Command held, the key-down fires id 1; the auto-repeat that follows fires nothing
    // further.
    keys().keyDown(tab, true); // a repeat of the held key adds nothing
    EXPECT_TRUE(heard.empty()) << "handlers run on the main loop";
    EXPECT_EQ(hear(), (std::vector<std::string>{"h 5/1"}));
    EXPECT_EQ(times.back(), scheduler.now()) << "the event's time";
    // By default a held hot key is not re-matched when modifiers change, so its release still
    // waits for the key-up.
    keys().modifier(SimEventInput::shift, true); // no effect on the held hot key
    keys().keyUp(tab);
    EXPECT_EQ(hear(), (std::vector<std::string>{"h 6/1"}));
    // With Command and Shift now both held, the same key matches id 2 and not id 1.
    keys().press(tab);
    EXPECT_EQ(hear(), (std::vector<std::string>{"h 5/2", "h 6/2"}));

    // Other modifiers, or none, are another combination: the key passes.
    keys().modifier(SimEventInput::option, true);
    keys().press(tab);
    keys().modifier(SimEventInput::command, false);
    keys().modifier(SimEventInput::shift, false);
    keys().modifier(SimEventInput::option, false);
    keys().press(tab);
    EXPECT_TRUE(hear().empty());
    // Only the flag changes and the four Tabs that no hot key took reached the application.
    EXPECT_EQ(delivered(), 6u + 4u);

    // Dropping the handle unregisters id 2, so the Command-Shift-Tab press below matches nothing;
    // id 1 does not match it either, since its modifiers differ.
    commandShiftTab.reset();
    EXPECT_EQ(details(EventKind::hotKeyUnregistered), (std::vector<std::string>{"id 2"}));
    keys().modifier(SimEventInput::command, true);
    keys().modifier(SimEventInput::shift, true);
    keys().press(tab);
    EXPECT_TRUE(hear().empty());
}

// The tap sits at the head of the session on its own run-loop thread and swallows every Tab it
// sees.
TEST_F(SimHotKeysTest, HotKeysComeAfterTheTapsAndStillSeeWhatSecureInputHidesFromThem) {
    handler("h");
    auto commandTab = hotKey(1, tab, cmd);
    auto thread = scheduler.makeRunLoopThread("Taps");
    std::vector<std::uint16_t> tapped;
    auto tap = keys().createTap(EventTapLocation::session, EventTapPlacement::headInsert,
                                EventTapOptions::default_,
                                eventMaskBit(EventType::keyDown) | eventMaskBit(EventType::keyUp),
                                [&](std::uint32_t, const InputEvent& event) {
                                    tapped.push_back(event.keyCode);
                                    return event.keyCode == tab; // swallows Tab
                                });
    tap->addToRunLoop(thread->loop());
    keys().modifier(SimEventInput::command, true);

    // Hot keys come after the taps, so a swallowed Tab reaches no hot key by default.
    keys().press(tab);
    EXPECT_TRUE(hear().empty()) << "the tap swallowed it";
    // With this switch on, hot keys also see events a tap has swallowed.
    desktop->setHotKeysSeeSwallowedEvents(true);
    keys().press(tab);
    EXPECT_EQ(hear(), (std::vector<std::string>{"h 5/1", "h 6/1"}));
    desktop->setHotKeysSeeSwallowedEvents(false);

    // Under secure input the tap sees nothing while the hot key still fires.
    desktop->setSecureInput(true);
    keys().press(tab);
    EXPECT_EQ(hear(), (std::vector<std::string>{"h 5/1", "h 6/1"}));
    // Four taps: the down and up of each of the two presses made before secure input.
    EXPECT_EQ(tapped.size(), 4u) << "the tap saw nothing under secure input";
    // Both earlier Tabs were swallowed and the third was taken by the hot key, so only the Command
    // flag change reached the application.
    EXPECT_EQ(delivered(), 1u) << "only the Command key-down";
}

TEST_F(SimHotKeysTest, TheSystemsOwnCommandTabTakesTheKeyWhileTheStateFileReadsItOn) {
    handler("h");
    auto commandTab = hotKey(1, tab, cmd);
    auto commandShiftTab = hotKey(2, tab, cmdShift);
    keys().modifier(SimEventInput::command, true);

    // Each case gives a state-file content, whether Shift is held, the lines our handler should
    // record, and the system hot-key ids expected to take the press. A key whose state reads as on
    // takes its combination ahead of our registration.
    const struct {
        const char* state;
        bool shift;
        std::vector<std::string> heard;
        std::vector<std::string> system;
    } cases[] = {
        {"1.1.", false, {}, {"1"}},
        {"1.1.", true, {}, {"2"}},
        {"0.1.", false, {"h 5/1", "h 6/1"}, {}},
        {"0.1.", true, {}, {"2"}},
        {"", false, {}, {"1"}}, // a short file reads as on
        {"0F0F", true, {"h 5/2", "h 6/2"}, {}},
    };
    for (const auto& c : cases) {
        systemHotKeys(c.state);
        keys().modifier(SimEventInput::shift, c.shift);
        // The log is cleared after the Shift change, so the details and the delivered count cover
        // this press alone.
        desktop->clearEvents();
        keys().press(tab);
        EXPECT_EQ(hear(), c.heard) << c.state << " shift " << c.shift;
        EXPECT_EQ(details(EventKind::systemHotKeyUsed), c.system) << c.state;
        // The key-up goes wherever its key-down went, so in every case neither one reaches the
        // application.
        EXPECT_EQ(delivered(), 0u) << "the key-up follows its key-down";
    }
}

TEST_F(SimHotKeysTest, TheSystemsOwnHotKeysAreReadWithoutWaitingForAWrite) {
    HotKeys& hotKeys = sim->hotKeys();
    systemHotKeys("0.1.");
    EXPECT_EQ(hotKeys.isSymbolicHotKeyEnabled(1), false);
    EXPECT_EQ(hotKeys.isSymbolicHotKeyEnabled(2), true);
    EXPECT_EQ(hotKeys.isSymbolicHotKeyEnabled(3), std::nullopt);
    // While a write holds the file there is no answer, at once.
    const int held = ::open(path("symbolic-hotkeys").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(hotKeys.isSymbolicHotKeyEnabled(1), std::nullopt);
    ::close(held);
}

TEST_F(SimHotKeysTest, RegistrationsAreRefusedByIdAndForATakenCombination) {
    // The expected log below shows this refusal as status -9879 and a taken combination as -9878.
    desktop->refuseHotKeyID(1, true);
    EXPECT_FALSE(hotKey(1, tab, cmd));
    desktop->refuseHotKeyID(1, false);
    auto first = hotKey(1, tab, cmd);
    EXPECT_TRUE(first);
    EXPECT_FALSE(hotKey(3, tab, cmd)) << "the combination is taken";
    desktop->takeHotKeyCombination(returnKey, cmd, true);
    EXPECT_FALSE(hotKey(24, returnKey, cmd)) << "another application holds it";
    desktop->takeHotKeyCombination(returnKey, cmd, false);
    // The registration succeeds once the other holder lets the combination go.
    auto commandReturn = hotKey(24, returnKey, cmd);
    EXPECT_TRUE(commandReturn);
    first.reset();
    // This handle is a temporary destroyed at the end of the statement, so id 3 is registered and
    // at once unregistered.
    EXPECT_TRUE(hotKey(3, tab, cmd)) << "free again";

    EXPECT_EQ(
        details(EventKind::hotKeyRegistered),
        (std::vector<std::string>{
            "id 1 key 48 modifiers 256 status -9879", "id 1 key 48 modifiers 256 status 0",
            "id 3 key 48 modifiers 256 status -9878", "id 24 key 36 modifiers 256 status -9878",
            "id 24 key 36 modifiers 256 status 0", "id 3 key 48 modifiers 256 status 0"}));
    // Only Command-Return, id 24, is still held: id 1 was reset and id 3 went with its temporary.
    ASSERT_EQ(desktop->hotKeys().size(), 1u) << "the last one went with its handle";
    EXPECT_EQ(desktop->hotKeys()[0].id, (EventHotKeyID{ours, 24}));
}

// Id 25 is pressed first because Command and Shift are both down when Return goes down.
TEST_F(SimHotKeysTest, AModifierChangeCanReFireTheHeldHotKey) {
    handler("h");
    auto commandReturn = hotKey(24, returnKey, cmd);
    auto commandShiftReturn = hotKey(25, returnKey, cmdShift);
    keys().modifier(SimEventInput::command, true);
    keys().modifier(SimEventInput::shift, true);

    keys().keyDown(returnKey);
    EXPECT_EQ(hear(), (std::vector<std::string>{"h 5/25"}));
    keys().modifier(SimEventInput::shift, false);
    // By default, releasing Shift does not release the held hot key.
    EXPECT_TRUE(hear().empty()) << "by default the release waits for the key";
    keys().keyUp(returnKey);
    EXPECT_EQ(hear(), (std::vector<std::string>{"h 6/25"}));

    // With this switch on, a modifier change releases the held hot key at once, and the later
    // key-up then has nothing to release and reaches the application.
    desktop->setHotKeysRefireOnModifierChange(true);
    keys().modifier(SimEventInput::shift, true);
    keys().keyDown(returnKey);
    keys().modifier(SimEventInput::shift, false);
    EXPECT_EQ(hear(), (std::vector<std::string>{"h 5/25", "h 6/25"})) << "at once";
    desktop->clearEvents();
    keys().keyUp(returnKey);
    EXPECT_TRUE(hear().empty());
    EXPECT_EQ(delivered(), 1u) << "the key-up released nothing";
}

TEST_F(SimHotKeysTest, HandlersAreAskedNewestFirstUntilOneHandlesTheEvent) {
    handler("older");
    // This handler is installed last and declines the event, so the older handler is asked after
    // it.
    handler("newer", HotKeyStatus::eventNotHandledErr);
    auto commandTab = hotKey(1, tab, cmd);
    keys().modifier(SimEventInput::command, true);
    keys().keyDown(tab);
    EXPECT_EQ(hear(), (std::vector<std::string>{"newer 5/1", "older 5/1"}));

    // Events the system hands over as they come: another application's, one without an id.
    desktop->postHotKeyEvent(HotKeyEvent{HotKeyEventClass::keyboard, HotKeyEventKind::released, 1.0,
                                         EventHotKeyID{fourCharCode("ABCD"), 7}});
    // Events the system posts, even with another signature, go through the same chain of handlers.
    EXPECT_EQ(hear(), (std::vector<std::string>{"newer 6/7", "older 6/7"}));
    handlers.pop_back();
    desktop->postHotKeyEvent(
        HotKeyEvent{HotKeyEventClass::keyboard, HotKeyEventKind::pressed, 1.0, std::nullopt});
    EXPECT_EQ(hear(), (std::vector<std::string>{"older 5/-"}));
    // With no handler left, the key-up is logged with status -9874 and not as handled.
    handlers.clear();
    keys().keyUp(tab);
    EXPECT_TRUE(hear().empty());
    EXPECT_EQ(details(EventKind::hotKeyEventHandled),
              (std::vector<std::string>{
                  "kind 5 signature KQZT id 1 status 0", "kind 6 signature ABCD id 7 status 0",
                  "kind 5 no id status 0", "kind 6 signature KQZT id 1 status -9874"}));

    // While installation is refused, the call returns null and no handler is counted.
    desktop->refuseHotKeyHandlers(true);
    EXPECT_FALSE(sim->hotKeys().installEventHandler(
        {}, [](const HotKeyEvent&) { return HotKeyStatus::noErr; }));
    EXPECT_EQ(desktop->hotKeyHandlerCount(), 0u);
}

} // namespace

/*
 * Tests the quit confirmation on a simulated desktop. QuitWorld builds the confirmation with a
 * runner that shows the alert modally and a hook that activates the application, and installs a
 * delegate that counts terminate requests. Because show() blocks until the modal run ends, each
 * test first posts timed actions to the main loop. Those actions run inside the modal run, where
 * they inspect the alert, type keys, click buttons or interrupt. Once show() returns, the test
 * checks that the alert is gone and how many terminate requests reached the delegate.
 */
#include "SwitcherApp/AppQuitConfirmation.h"
#include "platform/EventInput.h"
#include "platform/interface/Alert.h"
#include "platform/interface/Application.h"
#include "tests/support/SimDesk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using platform::EventFlags;
using platform::TerminateReply;
using platform::sim::EventKind;
using platform::sim::SimEventInput;
using SwitcherApp::AppQuitConfirmation;

// The application with a delegate that counts terminate requests, and the confirmation as the
// delegate makes it: the alert runs modally, and the application comes forward first.
struct QuitWorld : testsupport::SimDesk {
    // Answering later leaves the application with a termination outstanding instead of ending it,
    // so a test can count requests and still inspect the application afterwards.
    struct Counting final : platform::ApplicationDelegate {
        void applicationDidFinishLaunching() override {}
        bool applicationShouldHandleReopen(bool) override { return false; }
        TerminateReply applicationShouldTerminate(const void*) override {
            ++requests;
            return TerminateReply::later;
        }
        int requests = 0;
    };

    // The delegate member is declared before the confirmation, so it exists before the
    // confirmation is built. The activation hook captures this and is only used once the alert is
    // shown, which is after construction.
    QuitWorld()
        : delegate(std::make_shared<Counting>()),
          confirmation(
              host().interfaceObjects, [](platform::Alert& alert) { return alert.runModal(); },
              [this] { app().activate(true); }, "Tovaline") {
        app().setDelegate(delegate);
    }
    platform::Application& app() { return host().interfaceObjects.application(); }
    // The person does `act` at `seconds` while the alert runs.
    void at(double seconds, std::function<void()> act) {
        scheduler.mainLoop().postAfter(seconds, std::move(act));
    }
    void type(std::uint16_t key, std::uint64_t flags = 0) {
        sim->application().typeKey(key, flags);
    }
    // Returns what the simulated click reports. The quit test expects true for the first click,
    // which is the one that answers the alert.
    bool choose(const char* button) { return sim->application().clickAlertButton(button); }

    std::shared_ptr<Counting> delegate;
    AppQuitConfirmation confirmation;
};

// At one second the alert is inspected from inside its own modal run. Cancel is both the first
// button and the default, and the quit button has no key equivalent, so no key reaches it. The
// alert window is the application's modal window, and the hook has brought the application
// forward.
TEST(QuitConfirmation, TheAlertAsksWithCancelAsTheDefault) {
    QuitWorld world;
    world.at(1, [&] {
        const platform::Alert* alert = world.confirmation.alert();
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->alertStyle(), platform::AlertStyle::informational);
        EXPECT_EQ(alert->messageText(), "Quit Tovaline?");
        EXPECT_EQ(alert->informativeText(),
                  "Window switching will return to macOS until you open Tovaline again.");
        ASSERT_EQ(alert->buttons().size(), 2u);
        EXPECT_EQ(alert->buttons()[0]->title(), "Cancel");
        EXPECT_EQ(alert->window().defaultButton(), alert->buttons()[0]);
        EXPECT_EQ(alert->buttons()[1]->title(), "Quit Tovaline");
        EXPECT_EQ(alert->buttons()[1]->keyEquivalent(), "");
        EXPECT_EQ(world.app().modalWindow(), &alert->window());
        EXPECT_TRUE(world.app().isActive()) << "the application came forward";
        world.choose("Cancel");
    });
    world.confirmation.show();
    EXPECT_FALSE(world.confirmation.alert());
    EXPECT_EQ(world.delegate->requests, 0);
    // The first window brought forward is the alert, described by its message and its buttons in
    // order.
    EXPECT_EQ(world.desktop->events(EventKind::windowOrderedFront).front().detail,
              "alert: Quit Tovaline? [Cancel] [Quit Tovaline]");
}

// Each row is one keystroke. closes says whether that key alone dismisses the alert. Plain or
// Shift-Escape, Return and Enter close it, while Escape with Command, Option or Control, and Q
// with or without Command, leave it up.
TEST(QuitConfirmation, ReturnAndEscapeCancelEscapeWithCommandOptionOrControlDoesNot) {
    const struct {
        const char* name;
        std::uint16_t key;
        std::uint64_t flags;
        bool closes;
    } cases[] = {
        {"Return", SimEventInput::returnKey, 0, true},
        {"Enter", SimEventInput::keypadEnter, 0, true},
        {"Escape", SimEventInput::escape, 0, true},
        {"Shift-Escape", SimEventInput::escape, EventFlags::shift, true},
        {"Command-Escape", SimEventInput::escape, EventFlags::command, false},
        {"Option-Escape", SimEventInput::escape, EventFlags::option, false},
        {"Control-Escape", SimEventInput::escape, EventFlags::control, false},
        {"Q", 12, 0, false},
        {"Command-Q", 12, EventFlags::command, false},
    };
    // Each row gets a fresh world. The key comes at 1 s. At 1.5 s the test records whether the
    // alert is still up and chooses Cancel, which ends the run for the rows whose key left the
    // alert open. In the other rows upAfterKey stays false.
    for (const auto& c : cases) {
        QuitWorld world;
        bool upAfterKey = false;
        world.at(1, [&] { world.type(c.key, c.flags); });
        world.at(1.5, [&] {
            upAfterKey = world.confirmation.alert() != nullptr;
            world.choose("Cancel");
        });
        world.confirmation.show();
        EXPECT_EQ(upAfterKey, !c.closes) << c.name;
        // No key, Command-Q included, ever sends a terminate request.
        EXPECT_EQ(world.delegate->requests, 0) << c.name;
    }
}

// The timer first fires at 2 s and then every 2 s, so it fires at 2, 4 and 6 before the choice at
// 7 s. That gives 3 ticks and shows the main loop keeps running timers under the modal alert.
TEST(QuitConfirmation, QuitTerminatesOnceAndTimersFireWhileTheAlertIsUp) {
    QuitWorld world;
    int ticks = 0;
    auto timer = world.scheduler.mainLoop().makeTimer(2, 2, [&] { ++ticks; });
    world.at(7, [&] {
        // The first choice answers; clicks that follow before the run ends change nothing.
        EXPECT_TRUE(world.choose("Quit Tovaline"));
        world.choose("Cancel");
        world.choose("Quit Tovaline");
    });
    world.confirmation.show();
    // The quit choice produces exactly one request, and because the delegate answers later the
    // termination stays outstanding.
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(world.delegate->requests, 1);
    EXPECT_TRUE(world.app().isTerminationOutstanding());
    // Closing the alert orders its window out, and that is the last window event recorded.
    EXPECT_EQ(world.desktop->events(EventKind::windowOrderedOut).back().detail, "alert: gone");
}

// Covers four things: a repeated show while the alert is up, an interrupt, an interrupt with
// nothing up, and a quit click interrupted in the same turn.
TEST(QuitConfirmation, AnInterruptClosesTheAlertWithoutQuittingAndASecondShowDoesNotStack) {
    QuitWorld world;
    world.at(1, [&] {
        world.confirmation.show(); // the menu's Quit again: ignored
        // Still one alert brought forward, so the inner show added none.
        EXPECT_EQ(world.desktop->count(EventKind::windowOrderedFront), 1u);
        world.confirmation.interrupt();
        EXPECT_TRUE(world.confirmation.interrupted());
        // The interrupt hides the window at once, but alert() still returns it until the run
        // unwinds.
        EXPECT_FALSE(world.confirmation.alert()->window().isVisible());
    });
    world.confirmation.show();
    EXPECT_FALSE(world.confirmation.alert());
    EXPECT_EQ(world.delegate->requests, 0);
    world.confirmation.interrupt(); // nothing is up

    // Quit chosen and interrupted in the same turn still does not quit.
    world.at(1, [&] {
        // Quit is clicked and interrupt is called in the same posted action, before the run can
        // act on the click, and the interrupt wins.
        world.choose("Quit Tovaline");
        world.confirmation.interrupt();
    });
    world.confirmation.show();
    EXPECT_EQ(world.delegate->requests, 0);

    // The monitor went with the alert: Escape reaches nothing later.
    EXPECT_EQ(
        world.confirmation.filterKeyDown({platform::EventType::keyDown, 53, 0, "\x1b", nullptr})
            .has_value(),
        true);
}

} // namespace

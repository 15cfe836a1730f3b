/*
 * Tests NativeWindowActivation on a simulated desktop with one display and two Spaces. It covers
 * capturing the origin the user leaves, preparing a hidden destination Space by setting its front
 * process, and restoring the origin once the Space switch has landed. World builds the scene,
 * starts the SimHost and the activation, and offers helpers that build WindowRecords and read
 * scene state; scene edits go on its builder before start(). Table-driven cases cover each
 * condition that suppresses capture, preparation or restore, each missing system function, and a
 * full round trip through the delayed Space switch.
 */
#include "SwitcherApp/NativeWindowActivation.h"

#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string_view>

namespace {

using namespace SwitcherApp;
using platform::AccessibilitySymbol;
using platform::WindowServerSymbol;
using platform::sim::EventKind;
using platform::sim::ProcessSpec;
using platform::sim::SceneBuilder;
using platform::sim::WindowSpec;
using Origin = NativeWindowActivation::OriginContext;

// One display with two Spaces. "Here" is in front with its window on the shown Space; "There"
// has the target window on the other Space. The switch a front-process request starts lands
// 0.3 s later.
struct World {
    World() {
        display = builder.display();
        shown = builder.scene().displays[0].currentSpace;
        away = builder.space(display);
        here = builder.application("Here");
        there = builder.application("There");
        hereWindow = builder.window(here, "Here 1");
        // The target lives only on the away Space, so reaching it requires a Space switch.
        target = builder.window(there, "There 1", [&](WindowSpec& w) { w.spaces = {away}; });
        builder.activate(here);
        builder.scene().spaceSwitchDelay = 0.3;
    }

    // Builds the desktop from the builder, so every scene edit must come before this call.
    void start() {
        std::string error;
        desktop = builder.desktop(&error);
        ASSERT_TRUE(desktop) << error;
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        native = std::make_unique<NativeWindowActivation>(sim->host());
    }

    // The launch date taken with the pid tells a process apart from a later one that reuses the
    // pid.
    ProcessKey key(std::int32_t pid) {
        return ProcessKey{pid, sim->host().workspace.runningApplication(pid)->launchDate};
    }
    platform::ProcessSerialNumber psn(std::int32_t pid) {
        platform::ProcessSerialNumber process;
        // processForPID answers 0 on success.
        EXPECT_EQ(desktop->processForPID(pid, process), 0);
        return process;
    }
    // The record's id is the window number plus 1000, so it never equals serverID, which is the
    // window number itself.
    WindowRecord record(std::uint32_t window) {
        auto scene = desktop->scene();
        auto spec = std::find_if(scene.windows.begin(), scene.windows.end(),
                                 [&](const auto& w) { return w.number == window; });
        WindowRecord r;
        r.id = window + 1000;
        r.process = key(spec->owner);
        r.element = *desktop->windowElement(window);
        r.serverID = window;
        r.title = spec->title;
        return r;
    }
    std::uint64_t current() { return desktop->scene().displays[0].currentSpace; }
    std::optional<std::int32_t> frontmost() { return desktop->scene().frontmost; }
    std::uint64_t spaceFrontRequests() { return desktop->count(EventKind::spaceFrontProcessSet); }

    // The activation's own request: the target process forward with its window.
    void bringTargetForward() {
        ASSERT_TRUE(native->frontWindow);
        // The activation's frontWindow function must exist and answer 0 for the target's process
        // and window.
        EXPECT_EQ(native->frontWindow(psn(there), target, 512), 0);
    }

    platform::ManualScheduler scheduler;
    SceneBuilder builder;
    std::uint32_t display = 0;
    std::uint64_t shown = 0;
    std::uint64_t away = 0;
    std::int32_t here = 0;
    std::int32_t there = 0;
    std::uint32_t hereWindow = 0;
    std::uint32_t target = 0;
    std::uint32_t extra = 0;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::unique_ptr<NativeWindowActivation> native;
};

// A currency check that always reports the intent as current.
const std::function<bool()> always = [] { return true; };

TEST(NativeWindowActivation, CapturesTheSpaceTheUserLeavesForAnotherApplication) {
    World w;
    w.start();
    // The origin holds the connection, the shown Space the user leaves, the target's Spaces
    // ({away}), and the front application's process serial number and key.
    auto origin = w.native->captureOrigin(w.record(w.target));
    ASSERT_TRUE(origin);
    EXPECT_EQ(*origin, (Origin{platform::sim::Desktop::connectionID, w.shown,
                               SwitcherCore::SpaceSet{w.away}, w.psn(w.here), w.key(w.here)}));
}

TEST(NativeWindowActivation, CapturesNothingWithoutAnOriginWorthKeeping) {
    struct Case {
        const char* name;
        std::function<void(World&)> scene;
        // The record to capture for; the target window when absent.
        std::function<WindowRecord(World&)> record = nullptr;
    };
    // Each case removes one condition that capture needs, so captureOrigin must answer nullopt.
    const Case cases[] = {
        {"target and foreground window of the same application",
         [](World& w) {
             // A second window of the front application on the away Space, used as the target, so
             // the user does not leave for another application.
             w.extra =
                 w.builder.window(w.here, "Here 2", [&](WindowSpec& s) { s.spaces = {w.away}; });
         },
         [](World& w) { return w.record(w.extra); }},
        {"no application in front", [](World& w) { w.builder.scene().frontmost.reset(); }},
        {"the foreground application has no focused window",
         [](World& w) { w.builder.windowSpec(w.hereWindow).minimized = true; }},
        {"the focused window's number cannot be read",
         [](World& w) {
             // Reading this attribute fails, so the focused window's number is unknown.
             w.builder.windowSpec(w.hereWindow).attributes["_AXUIElementGetWindow"].error =
                 platform::AXError::cannotComplete;
         }},
        {"the target shares the origin Space",
         [](World& w) {
             w.builder.windowSpec(w.target).spaces = {w.shown, w.away};
         }},
        {"the target is on no known Space",
         [](World& w) { w.builder.windowSpec(w.target).spaces = {}; }},
        {"the foreground window is on two shown Spaces",
         [](World& w) {
             // A second display, with the foreground window on the shown Spaces of both displays,
             // so no single origin Space exists.
             w.builder.display();
             w.builder.windowSpec(w.hereWindow).spaces = {w.shown,
                                                          w.builder.scene().displays[1].spaces[0]};
         }},
        {"the target has no window-server number", nullptr,
         [](World& w) {
             auto r = w.record(w.target);
             r.serverID.reset();
             return r;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        if (c.scene) {
            c.scene(w);
        }
        w.start();
        auto record = c.record ? c.record(w) : w.record(w.target);
        EXPECT_EQ(w.native->captureOrigin(record), std::nullopt);
    }

    // On two Spaces of which one is shown, that one is the origin.
    World w;
    // The foreground window is on the shown Space and on a second Space of another display that is
    // not shown.
    w.builder.display();
    auto second = w.builder.space(2);
    w.builder.windowSpec(w.hereWindow).spaces = {w.shown, second};
    w.start();
    auto origin = w.native->captureOrigin(w.record(w.target));
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->space, w.shown);
}

TEST(NativeWindowActivation, EachMissingFunctionTurnsItsRoutesOff) {
    struct Case {
        std::string_view symbol;
        bool captures;
        bool prepares;
        bool restores;
    };
    // For each missing function, whether capture, preparation and restore still work.
    const Case cases[] = {
        {WindowServerSymbol::mainConnectionID, false, false, false},
        {WindowServerSymbol::copySpacesForWindows, false, false, true},
        {WindowServerSymbol::copyManagedDisplaySpaces, false, false, false},
        {WindowServerSymbol::getProcessForPID, false, true, true},
        {WindowServerSymbol::spaceSetFrontPSN, false, false, false},
        {WindowServerSymbol::setFrontProcessWithOptions, true, true, true},
        {AccessibilitySymbol::getWindow, false, true, true},
    };
    // A context as a full capture gives it, for the restore with the function missing.
    World reference;
    // Captured with every function present, so the restore in each case has a full context to work
    // from.
    reference.start();
    const auto captured = reference.native->captureOrigin(reference.record(reference.target));
    ASSERT_TRUE(captured);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        World w;
        w.builder.missingSymbol(c.symbol);
        w.start();
        EXPECT_EQ(w.native->captureOrigin(w.record(w.target)).has_value(), c.captures);

        // Intent 1 with a check that is always current, so only the missing function decides
        // whether a front request is made.
        w.native->prepareDestination(w.record(w.target), w.psn(w.there), 1, always);
        EXPECT_EQ(w.spaceFrontRequests(), c.prepares ? 1u : 0u);

        // Moves to the target's Space, so the restore sees the switch as landed.
        ASSERT_TRUE(w.desktop->setCurrentSpace(w.display, w.away));
        IntentClock clock;
        const auto intent = clock.advance();
        EXPECT_EQ(w.native->restoreOrigin(*captured, clock, intent).has_value(), c.restores);
    }
}

TEST(NativeWindowActivation, PreparesAHiddenSpaceOnlyWhileTheIntentStaysCurrent) {
    struct Case {
        const char* name;
        std::function<void(World&)> scene;
        // Answers of the currency check in turn; it then answers false.
        std::vector<bool> current;
        // Runs at the first currency check.
        std::function<void(World&)> meanwhile;
        bool prepares;
    };
    const Case cases[] = {
        {"a window on one hidden Space", nullptr, {true, true}, nullptr, true},
        {"a window on the shown Space",
         [](World& w) { w.builder.windowSpec(w.target).spaces = {w.shown}; },
         {true, true},
         nullptr,
         false},
        {"a window on two Spaces",
         [](World& w) {
             w.builder.windowSpec(w.target).spaces = {w.shown, w.away};
         },
         {true, true},
         nullptr,
         false},
        {"an intent that is stale from the start", nullptr, {false}, nullptr, false},
        {"a newer intent between the Space checks", nullptr, {true, false}, nullptr, false},
        {"the Space came on screen between the checks",
         nullptr,
         {true, true},
         [](World& w) { ASSERT_TRUE(w.desktop->setCurrentSpace(w.display, w.away)); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        if (c.scene) {
            c.scene(w);
        }
        w.start();
        std::size_t asked = 0;
        // Runs the case's side effect just before the first answer, then answers from the list in
        // order.
        auto isCurrent = [&] {
            if (asked == 0 && c.meanwhile) {
                c.meanwhile(w);
            }
            // asked advances only while it is in range, so every later call answers false.
            return asked < c.current.size() && c.current[asked++];
        };
        w.native->prepareDestination(w.record(w.target), w.psn(w.there), 7, isCurrent);
        EXPECT_EQ(w.spaceFrontRequests(), c.prepares ? 1u : 0u);
        if (c.prepares) {
            // The preparation made the target's process the front process of the away Space.
            EXPECT_EQ(w.desktop->scene().spaceFrontProcesses.at(w.away), w.there);
        }
    }

    // A target whose process was replaced under the same pid is not prepared for.
    World w;
    w.start();
    auto record = w.record(w.target);
    // A launch date that differs from the running application's, as if the pid now belonged to
    // another process.
    record.process.launchDate = 1.0;
    w.native->prepareDestination(record, w.psn(w.there), 7, always);
    EXPECT_EQ(w.spaceFrontRequests(), 0u);
}

TEST(NativeWindowActivation, RestoresTheOriginOnlyOnceTheSwitchLandedAndTheIntentIsCurrent) {
    struct Case {
        const char* name;
        // Runs after the switch to the target's Space landed.
        std::function<void(World&, IntentClock&)> after;
        bool restores;
    };
    const Case cases[] = {
        {"the system switched to the target's Space", nullptr, true},
        {"the user went back to the origin Space",
         [](World& w, IntentClock&) {
             ASSERT_TRUE(w.desktop->setCurrentSpace(w.display, w.shown));
         },
         false},
        {"the user moved on to a third Space",
         [](World& w, IntentClock&) {
             ASSERT_TRUE(
                 w.desktop->setCurrentSpace(w.display, w.builder.scene().displays[0].spaces[2]));
         },
         false},
        {"a newer intent", [](World&, IntentClock& clock) { clock.advance(); }, false},
        {"intents suspended", [](World&, IntentClock& clock) { clock.suspended.store(true); },
         false},
        {"the origin application quit",
         [](World& w, IntentClock&) { ASSERT_TRUE(w.desktop->terminate(w.here)); }, false},
        {"the origin application quit and its pid came back",
         [](World& w, IntentClock&) {
             ASSERT_TRUE(w.desktop->terminate(w.here));
             ASSERT_TRUE(w.desktop->launch(ProcessSpec{.pid = w.here, .launchDate = 1.9e9}));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        // A third Space for the case that moves on to it as spaces[2].
        w.builder.space(w.display);
        w.start();
        IntentClock clock;
        const auto intent = clock.advance();
        const auto origin = w.native->captureOrigin(w.record(w.target));
        ASSERT_TRUE(origin);
        // This front request starts the switch, which lands after the scene's 0.3 s delay.
        w.bringTargetForward();
        // Before the switch lands the user is still on the origin Space.
        EXPECT_EQ(w.native->restoreOrigin(*origin, clock, intent), std::nullopt);
        // Lets the switch land; the user is then on the target's Space.
        w.scheduler.advance(0.3);
        ASSERT_EQ(w.current(), w.away);
        if (c.after) {
            c.after(w, clock);
        }
        const auto result = w.native->restoreOrigin(*origin, clock, intent);
        EXPECT_EQ(result.has_value(), c.restores);
        if (c.restores) {
            // A successful restore answers 0 and makes Here the front process of the origin Space.
            EXPECT_EQ(*result, 0);
            EXPECT_EQ(w.desktop->scene().spaceFrontProcesses.at(w.shown), w.here);
        }
    }
}

// The whole native route on the model: capture, the front request, the preparation, the
// switch after its delay, the restore, and the user's way back.
TEST(NativeWindowActivation, TheUserComesBackToTheApplicationTheyLeft) {
    for (bool restore : {true, false}) {
        SCOPED_TRACE(restore ? "with the restore" : "without the restore");
        World w;
        // The target's Space last had another application in front.
        auto stale = w.builder.application("Stale");
        w.builder.scene().spaceFrontProcesses[w.away] = stale;
        w.start();
        IntentClock clock;
        const auto intent = clock.advance();
        const auto targetRecord = w.record(w.target);

        const auto origin = w.native->captureOrigin(targetRecord);
        ASSERT_TRUE(origin);
        w.bringTargetForward();
        // The currency check follows the clock, so the preparation happens only while this intent
        // is the newest.
        w.native->prepareDestination(targetRecord, w.psn(w.there), intent,
                                     [&] { return clock.isCurrent(intent); });
        // The dispatch result is built by hand from status 0 and the captured origin.
        const NativeWindowActivation::DispatchResult dispatched{0, origin};
        EXPECT_EQ(w.frontmost(), w.there);

        w.scheduler.advance(0.3);
        EXPECT_EQ(w.current(), w.away);
        // The preparation kept the target's process in front after the switch.
        EXPECT_EQ(w.frontmost(), w.there);

        if (restore) {
            EXPECT_EQ(w.native->restoreOrigin(*dispatched.origin, clock, intent), 0);
        }
        // Going back to the origin Space brings Here to the front only if the restore ran; without
        // it, There stays in front.
        ASSERT_TRUE(w.desktop->setCurrentSpace(w.display, w.shown));
        EXPECT_EQ(w.frontmost(), restore ? w.here : w.there);
    }
}

} // namespace

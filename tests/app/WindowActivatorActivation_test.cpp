// Activating a window and confirming it: the routes an activation takes, the reads that confirm
// it at their times, the one correction, the Space the user came from, and the activations that
// give up or are overtaken.

#include "tests/app/WindowActivatorFixture.h"

#include "platform/Log.h"

#include <algorithm>

namespace activatortest {
namespace {

using platform::LogCapture;
using platform::LogCategory;
using platform::WindowServerSymbol;

constexpr double tolerance = 1e-9;

// One display with two Spaces. "Here" is frontmost with "Here 1"; "There" has "There 1" in front
// of "There 2" on the shown Space and "There Away" on the other one.
class WindowActivatorActivationTest : public WindowActivatorFixture {
protected:
    void SetUp() override {
        WindowActivatorFixture::SetUp();
        shown = builder.scene().displays[0].currentSpace;
        away = builder.space(builder.scene().displays[0].id);
        here = builder.application("Here");
        there = builder.application("There");
        hereWindow = builder.window(here, "Here 1");
        there1 = builder.window(there, "There 1");
        there2 = builder.window(there, "There 2");
        thereAway = builder.window(there, "There Away", [&](WindowSpec& w) { w.spaces = {away}; });
        builder.activate(here);
        builder.scene().spaceSwitchDelay = 0.3;
    }

    // Commits `window` now and runs two seconds; the commit's time is `committedAt`.
    std::uint64_t activate(std::uint32_t window) {
        committedAt = scheduler.now();
        const std::uint64_t intent = commit(id(window));
        scheduler.advance(2);
        return intent;
    }
    // When the n-th result came, in seconds after the commit.
    double resultAfter(std::size_t n = 0) const { return results.at(n).at - committedAt; }
    std::uint64_t count(EventKind kind) const { return desktop->count(kind); }

    std::uint64_t shown = 0, away = 0;
    std::int32_t here = 0, there = 0;
    std::uint32_t hereWindow = 0, there1 = 0, there2 = 0, thereAway = 0;
    double committedAt = 0;
};

TEST_F(WindowActivatorActivationTest, LogsWhichNativeRoutesExist) {
    LogCapture log;
    startBoth();
    EXPECT_TRUE(log.contains(
        "Native selected-window activation available: true; origin Space preservation: true"));

    auto missing = SwitcherApp::WindowActivator::make(sim->host(), service, clock);
    desktop->setSymbolAvailable(WindowServerSymbol::spaceSetFrontPSN, false);
    desktop->setSymbolAvailable(WindowServerSymbol::setFrontProcessWithOptions, false);
    log.clear();
    missing = SwitcherApp::WindowActivator::make(sim->host(), service, clock);
    EXPECT_TRUE(log.contains(
        "Native selected-window activation available: false; origin Space preservation: false"));
}

TEST_F(WindowActivatorActivationTest,
       AWindowOnTheShownSpaceIsConfirmedFromTheFirstReadAfterSixtyMs) {
    LogCapture log;
    startBoth();
    const std::uint64_t intent = activate(there2);

    // No native route; the application, not active, is activated; raise, main, focus and the
    // key transfer follow, each message with the activation's timeout.
    EXPECT_EQ(count(EventKind::frontProcessRequested), 0u);
    EXPECT_EQ(count(EventKind::activationRequested), 1u);
    EXPECT_EQ(calls(EventKind::actionPerformed, there2), std::vector<std::string>{"AXRaise"});
    EXPECT_EQ(calls(EventKind::attributeSet, there2),
              (std::vector<std::string>{"AXMain", "AXFocused"}));
    for (auto kind : {EventKind::actionPerformed, EventKind::attributeSet}) {
        for (const auto& e : desktop->events(kind)) {
            EXPECT_FLOAT_EQ(e.timeout, activationMessagingTimeout) << e.detail;
        }
    }
    EXPECT_EQ(calls(EventKind::eventRecordPosted, there2), std::vector<std::string>{"key window"});
    EXPECT_TRUE(log.contains("Activation dispatched: native=-1 originDeferred=false main=0 "
                             "raise=0 focus=0"));

    // Reads near 0.01, 0.05 and 0.13 s: the match at 0.01 s finishes the presentation (once,
    // although the later reads match again) but a match counts only from 0.06 s on.
    ASSERT_EQ(texts(), std::vector<std::string>{"Ready"});
    EXPECT_NEAR(resultAfter(), 0.13, tolerance);
    ASSERT_EQ(presentations.size(), 1u);
    EXPECT_NEAR(presentations[0].at - committedAt, 0.01, tolerance);
    EXPECT_EQ(presentations[0].intent, intent);
    EXPECT_TRUE(
        log.contains("Selected window system focus and visibility confirmed after settling"));
    EXPECT_EQ(ActivatorTesting::settledForUpdate(*activator), intent);
    EXPECT_TRUE(activator->hasSettled(intent));
    // The catalog heard of the activation.
    EXPECT_EQ(Testing::onState(*service, [](WindowService& s) { return Testing::focusedID(s); }),
              id(there2));
}

TEST_F(WindowActivatorActivationTest, AWindowOnAnotherSpaceComesThroughTheNativeRoute) {
    LogCapture log;
    startBoth();
    committedAt = scheduler.now();
    const std::uint64_t intent = commit(id(thereAway));
    scheduler.runUntilIdle();

    // The native route: the front request, then the destination Space prepared for "There"
    // before the switch lands, then Accessibility and the key transfer.
    const auto fronts = desktop->events(EventKind::frontProcessRequested);
    ASSERT_EQ(fronts.size(), 1u);
    EXPECT_EQ(fronts[0].window, thereAway);
    EXPECT_EQ(fronts[0].detail, "options 512");
    const auto prepared = desktop->events(EventKind::spaceFrontProcessSet);
    ASSERT_EQ(prepared.size(), 1u);
    EXPECT_EQ(prepared[0].pid, there);
    EXPECT_EQ(prepared[0].detail, "space " + std::to_string(away));
    EXPECT_EQ(calls(EventKind::eventRecordPosted, thereAway),
              std::vector<std::string>{"key window"});
    EXPECT_TRUE(log.contains("Activation dispatched: native=0 originDeferred=true main=0 "
                             "raise=0 focus=0"));
    // The application came forward through the front request, not the workspace.
    EXPECT_EQ(count(EventKind::activationRequested), 0u);

    // Nothing is confirmed before 0.35 s. The switch lands at 0.3 s; the read at 0.61 s matches
    // and gives the origin Space its front process back, deciding nothing; 0.93 s confirms.
    scheduler.advance(0.35);
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(presentations.empty());
    scheduler.advance(2);
    ASSERT_EQ(texts(), std::vector<std::string>{"Ready"});
    EXPECT_NEAR(resultAfter(), 0.93, tolerance);
    ASSERT_EQ(presentations.size(), 1u);
    EXPECT_NEAR(presentations[0].at - committedAt, 0.61, tolerance);
    EXPECT_EQ(ActivatorTesting::settledForUpdate(*activator), intent);

    const auto scene = desktop->scene();
    const auto restored = desktop->events(EventKind::spaceFrontProcessSet);
    ASSERT_EQ(restored.size(), 2u);
    EXPECT_EQ(restored[1].pid, here);
    EXPECT_EQ(scene.spaceFrontProcesses.at(shown), here);
    // Restoring sets the origin Space's front process only: the user stays on the target's.
    EXPECT_EQ(scene.displays[0].currentSpace, away);
    EXPECT_EQ(scene.frontmost, there);
}

TEST_F(WindowActivatorActivationTest, AWindowWithoutServerNumberMatchesOnItsElementAlone) {
    builder.missingSymbol(platform::AccessibilitySymbol::getWindow);
    startBoth();
    // Without window numbers the catalog admits the application's main window.
    const WindowRecord* found = nullptr;
    for (const WindowRecord& r : app(there)->windows) {
        found = r.title == "There 1" ? &r : found;
    }
    ASSERT_NE(found, nullptr);
    const WindowRecord target = *found;
    EXPECT_FALSE(target.serverID);
    committedAt = scheduler.now();
    commit(target.id);
    scheduler.advance(2);
    EXPECT_EQ(texts(), std::vector<std::string>{"Ready"});
    EXPECT_NEAR(resultAfter(), 0.13, tolerance);
}

TEST_F(WindowActivatorActivationTest, AMinimizedWindowIsBroughtBackBeforeItIsRaised) {
    builder.windowSpec(there2).minimized = true;
    startBoth();
    activate(there2);
    EXPECT_EQ(calls(EventKind::attributeSet, there2),
              (std::vector<std::string>{"AXMinimized", "AXMain", "AXFocused"}));
    EXPECT_LT(firstEvent(EventKind::attributeSet, there2, "AXMinimized"),
              firstEvent(EventKind::actionPerformed, there2, "AXRaise"));
    EXPECT_EQ(texts(), std::vector<std::string>{"Ready"});
}

TEST_F(WindowActivatorActivationTest, AFailingFrontRequestFallsBackToTheWorkspace) {
    LogCapture log;
    builder.scene().frontProcessError = 1004;
    startBoth();
    activate(thereAway);
    EXPECT_TRUE(log.contains("Activation dispatched: native=1004 originDeferred=false main=0 "
                             "raise=0 focus=0"));
    EXPECT_EQ(count(EventKind::activationRequested), 1u);
    EXPECT_EQ(calls(EventKind::actionPerformed, thereAway), std::vector<std::string>{"AXRaise"});
}

TEST_F(WindowActivatorActivationTest, AnInvalidElementIsFoundAgainAndReplacedInTheCatalog) {
    // The catalog does not hear of the replacement, so its record keeps the stale element.
    builder.processSpec(there).unsupportedNotifications = {"AXUIElementDestroyed",
                                                           "AXWindowCreated"};
    startBoth();
    const platform::AXElement stale = element(there2);
    ASSERT_EQ(record(there2).element, stale);
    ASSERT_TRUE(desktop->replaceElement(there2));
    activate(there2);
    EXPECT_EQ(calls(EventKind::actionPerformed, there2), std::vector<std::string>{"AXRaise"});
    EXPECT_EQ(texts(), std::vector<std::string>{"Ready"});
    EXPECT_EQ(record(there2).element, element(there2));
}

TEST_F(WindowActivatorActivationTest, AnInvalidElementThatCannotBeFoundOnlyAsksForARescan) {
    builder.processSpec(there).unsupportedNotifications = {"AXUIElementDestroyed",
                                                           "AXWindowCreated"};
    startBoth();
    const std::size_t passes = slicesOf(there).size();
    // Neither the window list nor a remote token reaches the window any more.
    ASSERT_TRUE(desktop->editWindow(there2, [](WindowSpec& w) {
        w.listed = false;
        w.remoteNumber.reset();
    }));
    ASSERT_TRUE(desktop->replaceElement(there2));
    const std::uint64_t intent = activate(there2);
    EXPECT_EQ(count(EventKind::actionPerformed), 0u);
    EXPECT_EQ(count(EventKind::attributeSet), 0u);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(ActivatorTesting::settledForUpdate(*activator), intent);
    EXPECT_EQ(activator->finishedForPresentation.latest.load(), intent);
    EXPECT_GT(slicesOf(there).size(), passes);
}

TEST_F(WindowActivatorActivationTest, AnotherInstanceOnThePidIsLeftAlone) {
    startBoth();
    // The workspace now reports another launch of that pid; the catalog has not caught up.
    ASSERT_TRUE(desktop->editProcess(there, [](ProcessSpec& p) { *p.launchDate += 60; }));
    const auto reads = count(EventKind::attributeRead);
    const std::uint64_t intent = activate(there2);
    EXPECT_EQ(count(EventKind::attributeSet) + count(EventKind::actionPerformed) +
                  count(EventKind::activationRequested) + count(EventKind::frontProcessRequested),
              0u);
    // Only the catalog read anything meanwhile, with its own timeout.
    for (const auto& e : desktop->events(EventKind::attributeRead)) {
        if (e.sequence > reads) {
            EXPECT_NE(e.timeout, activationMessagingTimeout) << e.detail;
        }
    }
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(ActivatorTesting::settledForUpdate(*activator), intent);
}

TEST_F(WindowActivatorActivationTest, AnApplicationIgnoringItsFirstRequestsIsCorrectedOnce) {
    LogCapture log;
    // It ignores the workspace's activation, the raise, main and focus.
    builder.processSpec(there).ignoredRequests = 4;
    startBoth();
    std::vector<double> corrections;
    desktop->addListener([&](const platform::sim::Event& e) {
        if (e.kind == EventKind::frontmostChanged && e.detail == "front process request") {
            corrections.push_back(scheduler.now() - committedAt);
        }
    });
    activate(there2);
    // The third read (0.13 s) finds the window visible without focus and corrects once; the
    // next read confirms.
    ASSERT_EQ(corrections.size(), 1u);
    EXPECT_NEAR(corrections[0], 0.13, tolerance);
    EXPECT_EQ(calls(EventKind::actionPerformed, there2),
              (std::vector<std::string>{"AXRaise", "AXRaise"}));
    const auto lines = log.texts(LogCategory::activation);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Applied one focus correction to the now-visible selected window"),
              1);
    ASSERT_EQ(texts(), std::vector<std::string>{"Ready"});
    EXPECT_NEAR(resultAfter(), 0.29, tolerance);
}

TEST_F(WindowActivatorActivationTest, AWindowThatNeverGetsFocusIsReportedAfterTheSixthRead) {
    LogCapture log;
    builder.processSpec(there).ignoredRequests = 1000;
    builder.scene().frontProcessError = 1004;
    startBoth();
    const std::uint64_t intent = activate(there2);
    ASSERT_EQ(texts(), std::vector<std::string>{"Could not confirm the selected window"});
    EXPECT_NEAR(resultAfter(), 0.93, tolerance);
    ASSERT_EQ(presentations.size(), 1u);
    EXPECT_NEAR(presentations[0].at - committedAt, 0.93, tolerance);
    EXPECT_EQ(ActivatorTesting::settledForUpdate(*activator), intent);
    EXPECT_TRUE(log.contains("Selected window focus or visibility not confirmed"));
    // The correction was tried once; its front request failed, so it made no Accessibility call.
    EXPECT_EQ(count(EventKind::frontProcessRequested), 1u);
    EXPECT_EQ(calls(EventKind::actionPerformed, there2), std::vector<std::string>{"AXRaise"});
    EXPECT_FALSE(log.contains("Applied one focus correction to the now-visible selected window"));
}

TEST_F(WindowActivatorActivationTest, ANewerCommitBetweenRaiseAndFocusStopsTheOlderActivation) {
    startBoth();
    desktop->addListener([&](const platform::sim::Event& e) {
        if (e.kind == EventKind::windowChanged && e.window == there2 && e.detail == "raised") {
            clock.advance();
        }
    });
    const auto focusReads = [&] {
        const auto reads = desktop->events(EventKind::attributeRead);
        return std::count_if(reads.begin(), reads.end(),
                             [](const auto& e) { return e.detail == "AXFocusedApplication"; });
    };
    const auto readsBefore = focusReads();
    const std::uint64_t intent = activate(there2);
    EXPECT_EQ(calls(EventKind::actionPerformed, there2), std::vector<std::string>{"AXRaise"});
    EXPECT_TRUE(calls(EventKind::attributeSet, there2).empty());
    EXPECT_TRUE(calls(EventKind::eventRecordPosted, there2).empty());
    EXPECT_EQ(focusReads(), readsBefore);
    EXPECT_TRUE(results.empty());
    // The older intent was given up: settled, its presentation finished.
    EXPECT_EQ(ActivatorTesting::settledForUpdate(*activator), intent);
}

} // namespace
} // namespace activatortest

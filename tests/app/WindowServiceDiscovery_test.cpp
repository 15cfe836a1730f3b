#include "tests/app/WindowServiceFixture.h"

#include <gmock/gmock.h>

#include <set>

namespace {

using namespace servicetest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::vector<std::int64_t> scanned(const std::vector<DiscoverySliceReport>& reports) {
    std::vector<std::int64_t> result;
    for (const auto& r : reports) {
        result.push_back(r.scanned);
    }
    return result;
}

// MARK: Slices

TEST_F(WindowServiceFixture, DiscoversSeveralApplicationsInBudgetedSlices) {
    const auto big = builder.application("Big");
    for (int i = 0; i < 20; ++i) {
        builder.window(big, "Big " + std::to_string(i));
    }
    const auto small = builder.application("Small");
    for (int i = 0; i < 3; ++i) {
        builder.window(small, "Small " + std::to_string(i));
    }
    startService();

    // 8, 8 and 4 candidates, then one slice for the remote stage, which has nothing left to
    // find once every window on screen was reached.
    const auto bigSlices = slicesOf(big);
    ASSERT_EQ(bigSlices.size(), 4u);
    EXPECT_THAT(scanned(bigSlices), ElementsAre(8, 8, 4, 0));
    EXPECT_TRUE(bigSlices.back().remoteStage);
    EXPECT_TRUE(bigSlices.back().finished);
    EXPECT_THAT(scanned(slicesOf(small)), ElementsAre(3, 0));
    EXPECT_EQ(app(big)->windows.size(), 20u);
    EXPECT_EQ(app(small)->windows.size(), 3u);
    EXPECT_TRUE(app(big)->inventoryReady);
    EXPECT_FALSE(app(big)->scanning);
    EXPECT_FALSE(app(big)->continuation.has_value());
    // Each report counts the applications still in discovery after its merge: the small one
    // finishes while the big one goes on, and the last report finds none.
    EXPECT_EQ(slicesOf(small).back().applicationsInDiscovery, 1);
    EXPECT_EQ(bigSlices.front().applicationsInDiscovery, 2);
    EXPECT_EQ(slices.back().applicationsInDiscovery, 0);

    // Ids are unique across applications and all join the order.
    std::set<std::uint32_t> ids;
    for (const auto& record : Testing::onState(*service, Testing::allRecords)) {
        EXPECT_TRUE(ids.insert(record.id).second);
        EXPECT_EQ(record.kind, WindowRecord::Kind::window);
    }
    EXPECT_EQ(ids.size(), 23u);
    EXPECT_EQ(Testing::mru(*service).order().size(), 23u);
    // Records keep their window numbers, titles and the application's presentation.
    const WindowRecord& first = app(small)->windows.front();
    EXPECT_EQ(first.title, "Small 0");
    EXPECT_TRUE(first.serverID.has_value());
    EXPECT_EQ(first.applicationName, "Small");
    EXPECT_EQ(first.process, app(small)->descriptor.key);

    // A rescan with nothing changed keeps every id.
    const auto before = Testing::onState(*service, Testing::allRecords);
    service->refreshApplications(WindowService::Rescan::yes, WindowService::Force::no);
    scheduler.runUntilIdle();
    const auto after = Testing::onState(*service, Testing::allRecords);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].id, before[i].id);
    }
}

TEST_F(WindowServiceFixture, SlowApplicationsStopEachSliceAfterItsBudget) {
    const auto slow = builder.application("Slow", [](ProcessSpec& p) {
        p.messageDelay = 0.01;
        p.activationPolicy = platform::ActivationPolicy::accessory; // no bootstrap rescans
    });
    for (int i = 0; i < 12; ++i) {
        builder.window(slow, "Slow " + std::to_string(i));
    }
    startService();
    const auto reports = slicesOf(slow);
    ASSERT_GE(reports.size(), 3u);
    std::int64_t total = 0;
    for (const auto& r : reports) {
        total += r.scanned;
        if (r.scanned > 0) {
            EXPECT_LT(r.scanned, 8); // the time budget, not the count, ended the slice
        }
    }
    EXPECT_EQ(total, 12);
    EXPECT_EQ(app(slow)->windows.size(), 12u);
}

TEST_F(WindowServiceFixture, HungApplicationCostsNoMoreThanItsTimeouts) {
    const auto hung = builder.application("Hung", [](ProcessSpec& p) { p.hung = true; });
    builder.window(hung, "Stuck");
    const auto editor = builder.application("Editor");
    builder.window(editor, "Notes");
    startService();

    // Every message to the hung application ends at the catalog's 0.04 s timeout: three
    // subscriptions, the window list, the focused and the main window.
    const auto reports = slicesOf(hung);
    ASSERT_FALSE(reports.empty());
    // (With no candidate the same slice also runs one bounded remote-probing step.)
    EXPECT_LE(reports.front().seconds,
              6 * 0.04 + RemoteWindowDiscovery::probeBudget + remoteProbeMessagingTimeout + 1e-6);
    EXPECT_THAT(titles(hung), IsEmpty());
    EXPECT_FALSE(app(hung)->inventoryReady);
    EXPECT_FALSE(app(hung)->applicationEntry.has_value());
    EXPECT_THAT(titles(editor), ElementsAre("Notes"));
}

TEST_F(WindowServiceFixture, ARescanWhileASliceRunsDropsItsWindowsAndStartsAFreshPass) {
    // Reads slow enough that the first bootstrap retry (0.1 s) rescans while the slice runs.
    const auto editor =
        builder.application("Editor", [](ProcessSpec& p) { p.messageDelay = 0.02; });
    builder.window(editor, "Notes");
    startService();
    const auto reports = slicesOf(editor);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_TRUE(reports.front().stale);
    EXPECT_FALSE(reports.back().stale);
    EXPECT_THAT(titles(editor), ElementsAre("Notes"));
    EXPECT_EQ(desktop->observerCount(editor), 1u); // the stale slice's observer was kept
    EXPECT_EQ(app(editor)->subscriptions.size(), 3u);
}

TEST_F(WindowServiceFixture, ASliceOvertakenBeforeItBeginsReadsNothing) {
    const auto editor = builder.application("Editor");
    builder.window(editor, "Notes");
    builder.window(editor, "Draft");
    startService();
    const std::size_t before = slices.size();

    // The second rescan finds the first one's slice queued: that slice is stale before it runs.
    Testing::state(*service).post([this, editor] {
        Testing::rescanApplication(*service, editor, false);
        Testing::rescanApplication(*service, editor, false);
    });
    scheduler.runUntilIdle();
    ASSERT_GE(slices.size(), before + 2);
    const DiscoverySliceReport& overtaken = slices[before];
    EXPECT_TRUE(overtaken.stale);
    EXPECT_EQ(overtaken.scanned, 0);
    EXPECT_FALSE(overtaken.remoteStage);
    EXPECT_FALSE(slices.back().stale);
    EXPECT_THAT(titles(editor), UnorderedElementsAre("Notes", "Draft"));
}

// MARK: Remote discovery

TEST_F(WindowServiceFixture, FindsWindowsOnAnotherSpaceThroughRemoteDiscovery) {
    const auto other = builder.space(builder.scene().displays.front().id);
    const auto editor = builder.application("Editor");
    builder.window(editor, "Here");
    const auto away = builder.window(editor, "Away", [&](WindowSpec& w) { w.spaces = {other}; });
    startService();
    EXPECT_THAT(titles(editor), UnorderedElementsAre("Here", "Away"));
    const auto& windows = app(editor)->windows;
    const auto found = std::find_if(windows.begin(), windows.end(),
                                    [&](const WindowRecord& r) { return r.serverID == away; });
    ASSERT_NE(found, windows.end());
    EXPECT_EQ(found->element, element(away));
    EXPECT_TRUE(app(editor)->recoveredHandles.contains(away));
    // It accepted a window: the back-off starts again from 15 s.
    EXPECT_EQ(app(editor)->probeDelay, 15);
    EXPECT_EQ(app(editor)->nextProbeAt, scheduler.now() + 15);
}

TEST_F(WindowServiceFixture, RemoteProbingBacksOffWhileItFindsNothing) {
    const auto other = builder.space(builder.scene().displays.front().id);
    const auto editor = builder.application("Editor", [](ProcessSpec& p) {
        p.activationPolicy = platform::ActivationPolicy::accessory; // no bootstrap series
    });
    builder.window(editor, "Here");
    const auto unreachable = builder.window(editor, "Unreachable", [&](WindowSpec& w) {
        w.spaces = {other};
        w.remoteNumber.reset();
    });
    startService();
    EXPECT_EQ(app(editor)->probeDelay, 30);
    std::vector<double> delays = {app(editor)->probeDelay};
    double nextProbeAt = app(editor)->nextProbeAt;
    // The repair timer rescans every 15 s; a pass before `nextProbeAt` with no new target
    // skips probing and leaves the schedule alone.
    for (int i = 0; i < 60 && delays.size() < 7; ++i) {
        const double now = scheduler.now() + 15;
        scheduler.advance(15);
        if (app(editor)->nextProbeAt != nextProbeAt) {
            EXPECT_GE(now, nextProbeAt);
            delays.push_back(app(editor)->probeDelay);
            nextProbeAt = app(editor)->nextProbeAt;
        }
    }
    EXPECT_THAT(delays, ElementsAre(30, 60, 120, 240, 300, 300, 300));

    // The window becomes reachable a little ahead of the cursor: the next probing pass
    // accepts it and the back-off starts again from 15 s.
    const auto next = app(editor)->probe.next;
    ASSERT_TRUE(
        desktop->editWindow(unreachable, [&](WindowSpec& w) { w.remoteNumber = next + 5; }));
    for (int i = 0; i < 25 && app(editor)->probeDelay != 15; ++i) {
        scheduler.advance(15);
    }
    EXPECT_THAT(titles(editor), UnorderedElementsAre("Here", "Unreachable"));
    EXPECT_EQ(app(editor)->probeDelay, 15);
}

// MARK: Evidence of gone windows

TEST_F(WindowServiceFixture, InvalidElementsAreWatchedOnlyWhenTheWindowIsOnNoSpace) {
    // Without an observer, nothing announces the windows' new elements.
    const auto editor = builder.application("Editor", [](ProcessSpec& p) {
        p.activationPolicy = platform::ActivationPolicy::accessory;
        p.observerError = platform::AXError::cannotComplete;
    });
    const auto onScreen = builder.window(editor, "On screen");
    const auto nowhere = builder.window(editor, "Nowhere");
    startService();
    ASSERT_EQ(app(editor)->windows.size(), 2u);

    // Both windows get new objects that no list reaches; one of them also leaves every Space.
    for (auto number : {onScreen, nowhere}) {
        ASSERT_TRUE(desktop->editWindow(number, [](WindowSpec& w) { w.listed = false; }));
        ASSERT_TRUE(desktop->replaceElement(number));
    }
    ASSERT_TRUE(desktop->editWindow(nowhere, [](WindowSpec& w) {
        w.spaces.clear();
        w.onScreen = false;
    }));
    scheduler.advance(WindowServerInventory::cacheLifetime);
    service->refreshApplications(WindowService::Rescan::yes, WindowService::Force::no);
    scheduler.runUntilIdle();

    const AppState& state = *app(editor);
    EXPECT_EQ(state.windows.size(), 2u); // nothing removed on invalid evidence alone
    EXPECT_THAT(state.lostRoots.unresolved(), UnorderedElementsAre(onScreen, nowhere));
    EXPECT_TRUE(state.invalidRecovery.needsRetry()); // only the window on no Space
    EXPECT_TRUE(state.invalidRetryScheduled);
    // The retry 0.3 s later rescans; still invalid after 0.25 s, the window is released for
    // retirement and the watch ends.
    scheduler.advance(0.3);
    EXPECT_FALSE(app(editor)->invalidRetryScheduled);
    EXPECT_FALSE(app(editor)->invalidRecovery.needsRetry());
}

TEST_F(WindowServiceFixture, RejectedWindowsLeaveTheCatalog) {
    const auto editor = builder.application("Editor", [](ProcessSpec& p) {
        p.activationPolicy = platform::ActivationPolicy::accessory;
    });
    builder.window(editor, "Document");
    const auto palette = builder.window(editor, "Palette");
    startService();
    ASSERT_THAT(titles(editor), ElementsAre("Document", "Palette"));
    ASSERT_TRUE(desktop->editWindow(palette, [](WindowSpec& w) {
        w.subrole = "AXFloatingWindow";
        w.title = "Tools";
    }));
    scheduler.runUntilIdle(); // the title notification rescans
    EXPECT_THAT(titles(editor), ElementsAre("Document"));
}

TEST_F(WindowServiceFixture, PassesPruneOnlyTheRestoredWindowsThatAreGone) {
    const auto editor = builder.application("Editor", [](ProcessSpec& p) {
        p.activationPolicy = platform::ActivationPolicy::accessory;
    });
    const auto notes = builder.window(editor, "Notes");
    startService();
    const double launched = *app(editor)->descriptor.key.launchDate;
    const UpdateWindowIdentity application{editor, launched, std::nullopt};
    const UpdateWindowIdentity present{editor, launched, notes};
    const UpdateWindowIdentity gone{editor, launched, 4242};
    const UpdateWindowIdentity quit{editor + 50, launched, std::nullopt};
    Testing::restoredOrder(*service) = RestoredWindowOrder{{gone, application, present, quit}, {}};

    // The registration keeps the running processes; the pass drops the window the server no
    // longer lists, and publication the application's own identity, since its windows are
    // catalogued and stand for it.
    service->refreshApplications(WindowService::Rescan::yes, WindowService::Force::no);
    scheduler.runUntilIdle();
    ASSERT_TRUE(Testing::restoredOrder(*service).has_value());
    EXPECT_THAT(Testing::restoredOrder(*service)->order, ElementsAre(present));
}

// MARK: Observers and notifications

TEST_F(WindowServiceFixture, NotificationsKeepTheRecordsCurrentBetweenPasses) {
    const auto editor = builder.application("Editor", [](ProcessSpec& p) {
        p.activationPolicy = platform::ActivationPolicy::accessory;
    });
    const auto notes = builder.window(editor, "Notes");
    startService();
    const auto application = desktop->applicationElement(editor);
    EXPECT_THAT(desktop->subscriptions(application),
                ElementsAre("AXFocusedWindowChanged", "AXMainWindowChanged", "AXWindowCreated"));
    EXPECT_EQ(desktop->subscriptions(element(notes)).size(), 6u);
    EXPECT_EQ(app(editor)->observerRetry.delay, 15);
    EXPECT_EQ(app(editor)->observerRetry.deadline, 0);

    ASSERT_TRUE(desktop->editWindow(notes, [](WindowSpec& w) { w.title = "Notes (edited)"; }));
    scheduler.runUntilIdle();
    EXPECT_THAT(titles(editor), ElementsAre("Notes (edited)"));

    ASSERT_TRUE(desktop->editWindow(notes, [](WindowSpec& w) { w.minimized = true; }));
    scheduler.runUntilIdle();
    ASSERT_EQ(app(editor)->windows.size(), 1u);
    EXPECT_TRUE(app(editor)->windows.front().minimized);

    WindowSpec created;
    created.number = 800;
    created.owner = editor;
    created.title = "Created";
    created.object = 80;
    created.frame = SwitcherCore::Rect(60, 60, 500, 400);
    created.spaces = builder.scene().displays.front().spaces;
    ASSERT_TRUE(desktop->addWindow(created));
    scheduler.runUntilIdle();
    EXPECT_THAT(titles(editor), ElementsAre("Notes (edited)", "Created"));
    EXPECT_THAT(app(editor)->notificationHints, ElementsAre(element(800)));
    EXPECT_EQ(desktop->subscriptions(element(800)).size(), 6u);
}

TEST_F(WindowServiceFixture, HintsKeepTheThirtyTwoNewestWindows) {
    const auto editor = builder.application("Editor", [](ProcessSpec& p) {
        p.activationPolicy = platform::ActivationPolicy::accessory;
    });
    startService();
    // Past the window list's cache, so that the passes see the new windows' entries.
    scheduler.advance(WindowServerInventory::cacheLifetime);
    std::vector<platform::AXElement> created;
    for (std::uint32_t i = 0; i < 33; ++i) {
        WindowSpec w;
        w.number = 600 + i;
        w.owner = editor;
        w.title = "W" + std::to_string(i);
        w.object = 100 + i;
        w.frame = SwitcherCore::Rect(10, 40, 300, 200);
        w.spaces = builder.scene().displays.front().spaces;
        ASSERT_TRUE(desktop->addWindow(w));
        created.push_back(element(w.number));
    }
    scheduler.runUntilIdle();
    const auto& hints = app(editor)->notificationHints;
    ASSERT_EQ(hints.size(), 32u);
    EXPECT_EQ(hints.front(), created[1]);
    EXPECT_EQ(hints.back(), created[32]);
    EXPECT_EQ(app(editor)->windows.size(), 33u);
}

TEST_F(WindowServiceFixture, ObserverCreationBacksOffWhileItFails) {
    const auto helper = builder.application("Helper", [](ProcessSpec& p) {
        p.activationPolicy = platform::ActivationPolicy::accessory;
        p.observerError = platform::AXError::cannotComplete;
    });
    startService();
    const double start = scheduler.now();
    std::vector<double> attempts;
    std::size_t seen = 0;
    const auto note = [&] {
        for (; seen < count(EventKind::observerCreated, helper); ++seen) {
            attempts.push_back(scheduler.now() - start);
        }
    };
    note();
    for (int i = 0; i < 24; ++i) { // the repair timer rescans every 15 s for 6 minutes
        scheduler.advance(15);
        note();
    }
    EXPECT_THAT(attempts, ElementsAre(0, 15, 45, 105, 225, 345));
    EXPECT_FALSE(app(helper)->observer);
}

TEST_F(WindowServiceFixture, AnUnsupportedNotificationCountsAsSubscribed) {
    const auto editor = builder.application(
        "Editor", [](ProcessSpec& p) { p.unsupportedNotifications = {"AXMainWindowChanged"}; });
    builder.window(editor, "Notes");
    startService();
    EXPECT_EQ(app(editor)->subscriptions.size(), 3u);
    EXPECT_EQ(app(editor)->observerRetry.delay, 15);
    EXPECT_EQ(app(editor)->observerRetry.deadline, 0);
}

// MARK: Teardown

TEST_F(WindowServiceFixture, TearsDownWithWorkInFlight) {
    const auto editor =
        builder.application("Editor", [](ProcessSpec& p) { p.messageDelay = 0.01; });
    for (int i = 0; i < 10; ++i) {
        builder.window(editor, "W" + std::to_string(i));
    }
    make();
    service->start();
    scheduler.advance(0.05); // slices, timers and retries are pending
    std::weak_ptr<WindowService> weak = service;
    service.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(desktop->observerCount(editor), 0u);
    scheduler.advance(30); // nothing left runs
}

} // namespace

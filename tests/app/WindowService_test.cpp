/*
 * Exercises WindowService against a simulated desktop: the fixture's builder describes processes
 * and windows, make() builds the service without starting it, and startService() starts it. The
 * scheduler runs the service's queues and virtual time, through runUntilIdle() for queued work and
 * advance() for timers. Each test changes the desktop or calls the service, drives the scheduler,
 * then reads internal state through Testing accessors: registered applications, revisions, slices,
 * observers, entries and the most-recently-used order. Checks of lifecycle and suspension run
 * before and after start, so ordering against start() matters in several tests.
 */
#include "tests/app/WindowServiceFixture.h"

#include <gmock/gmock.h>

namespace {

using namespace servicetest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Collects the registered pids in the iteration order of Testing::apps; ElementsAre compares
// element by element, so tests using this helper also check that order.
std::vector<std::int32_t> pids(const WindowService& service) {
    std::vector<std::int32_t> result;
    for (const auto& [pid, app] : Testing::apps(service)) {
        result.push_back(pid);
    }
    return result;
}

// MARK: Queues and lifecycle

TEST_F(WindowServiceFixture, BuildsItsExecutorsAndStartsNothing) {
    builder.application("Editor", [](ProcessSpec&) {});
    // Built but not started: the checks below show that construction alone registers nothing,
    // installs no workspace observer and reads no attribute, even after the queues have run.
    make();
    EXPECT_EQ(Testing::state(*service).label(), "Window state");
    EXPECT_EQ(Testing::readers(*service).label(), "Window discovery");
    // Both reader executors allow two jobs at once, while the state executor's concurrency is not
    // checked here.
    EXPECT_EQ(Testing::readers(*service).maxConcurrent(), 2);
    EXPECT_EQ(Testing::focusReaders(*service).label(), "Focus observation");
    EXPECT_EQ(Testing::focusReaders(*service).maxConcurrent(), 2);
    EXPECT_EQ(Testing::observationThread(*service).label(), "Window observations");
    scheduler.runUntilIdle();
    EXPECT_FALSE(Testing::started(*service));
    EXPECT_THAT(pids(*service), IsEmpty());
    EXPECT_EQ(Testing::workspaceObserverCount(*service), 0u);
    // Zero attribute reads shows that no discovery ran before start().
    EXPECT_EQ(desktop->count(EventKind::attributeRead), 0u);
}

TEST_F(WindowServiceFixture, StartsOnceAndRegistersTheRunningApplicationsInPidOrder) {
    const auto editor = builder.application("Editor");
    const auto helper = builder.application("Helper", [](ProcessSpec& p) {
        p.activationPolicy = platform::ActivationPolicy::accessory;
    });
    builder.application("Daemon", [](ProcessSpec& p) {
        p.activationPolicy = platform::ActivationPolicy::prohibited;
    });
    const auto unnamed = builder.application("", [](ProcessSpec& p) { p.name.reset(); });
    builder.application("Gone", [](ProcessSpec& p) { p.terminated = true; });
    make();
    service->start();
    // The second start() must be ignored; otherwise the applications would register again and the
    // incarnations below would not be exactly 1, 2 and 3.
    service->start();
    scheduler.runUntilIdle();

    EXPECT_TRUE(Testing::started(*service));
    EXPECT_EQ(Testing::workspaceObserverCount(*service), 6u);
    EXPECT_TRUE(Testing::hasRepairTimer(*service));
    EXPECT_TRUE(Testing::startupRequested(*service));
    // Daemon has the prohibited policy and Gone is terminated, so neither is registered; the
    // process without a name still is.
    ASSERT_THAT(pids(*service), ElementsAre(editor, helper, unnamed));
    // Incarnations are handed out from 1 in registration order, which here is pid order.
    EXPECT_EQ(app(editor)->incarnation, 1u);
    EXPECT_EQ(app(helper)->incarnation, 2u);
    EXPECT_EQ(app(unnamed)->incarnation, 3u);
    EXPECT_EQ(app(editor)->descriptor.name, "Editor");
    // A missing process name is replaced by "Application".
    EXPECT_EQ(app(unnamed)->descriptor.name, "Application");
    EXPECT_TRUE(app(editor)->descriptor.regular);
    EXPECT_FALSE(app(helper)->descriptor.regular);
    EXPECT_EQ(app(editor)->descriptor.bundleIdentifier, "local.sim.editor");
    // One presentation per registered application: three, matching the three pids above.
    EXPECT_EQ(Testing::presentationCount(*service), 3u);
}

// observesApplication is called directly with a built RunningApplication, so no service or
// scheduler is involved.
TEST(WindowServiceRegistration, ObservesEveryRunningApplicationButItsOwnAndProhibitedOnes) {
    constexpr std::int32_t own = 77;
    struct Case {
        const char* name;
        std::int32_t pid;
        bool terminated;
        platform::ActivationPolicy policy;
        bool observed;
    };
    // Most cases share pid 501 and differ in one field, so each case isolates one reason for
    // exclusion; only the pid equal to own shows the own-process rule.
    const Case cases[] = {
        {"regular", 501, false, platform::ActivationPolicy::regular, true},
        {"accessory", 501, false, platform::ActivationPolicy::accessory, true},
        {"prohibited", 501, false, platform::ActivationPolicy::prohibited, false},
        {"terminated", 501, true, platform::ActivationPolicy::regular, false},
        {"its own process", own, false, platform::ActivationPolicy::regular, false},
    };
    for (const Case& c : cases) {
        platform::RunningApplication application;
        application.pid = c.pid;
        application.terminated = c.terminated;
        application.activationPolicy = c.policy;
        EXPECT_EQ(SwitcherApp::observesApplication(application, own), c.observed) << c.name;
    }
}

// Each EXPECT_DEATH expects the guard message naming the executor the call requires.
TEST_F(WindowServiceFixture, WorkOffItsQueueStopsTheProcess) {
    builder.window(builder.application("Editor"), "Draft");
    startService();
    const WindowRecord draft = record(100);
    // The catalog on the main thread with no job running, which never counts as a queue.
    EXPECT_DEATH(Testing::catalog(*service).applyBeginClose(draft, 1, [] {}),
                 "Catalog must run on \"Window state\"");
    // From a job of the main loop, and the other way round.
    EXPECT_DEATH(
        {
            scheduler.mainLoop().post([&] { Testing::publishSnapshot(*service); });
            scheduler.runUntilIdle();
        },
        "Catalog must run on \"Window state\"");
    // The reverse case: a main-thread-only call made from a job on the state queue.
    EXPECT_DEATH(
        {
            Testing::state(*service).post([&] { service->setSuspended(true); });
            scheduler.runUntilIdle();
        },
        "WindowService.setSuspended must run on the main thread");
}

TEST_F(WindowServiceFixture, ShutdownDropsTheBacklogAndItsAnswersAndReleasesEveryObserver) {
    const auto editor = builder.application("Editor");
    builder.window(editor, "Draft");
    const auto viewer = builder.application("Viewer");
    builder.activate(editor);
    startService();
    const WindowRecord draft = record(100);
    ASSERT_GT(desktop->observerCount(editor), 0u);

    // Work waiting on every queue: a rescan's slice, a close-refresh series, a save, answers.
    std::vector<std::string> answered;
    service->requestRescan(draft);
    service->scheduleCloseRefresh(draft);
    // The save's completion is expected never to run after shutdown, since no fallback answer was
    // given for it.
    service->saveUpdateOrder([&](bool) { answered.push_back("save"); }); // promised: no fallback
    service->beginClose(draft, 7, [&] { answered.push_back("close"); });
    // orElse carries a fallback answer (no record, empty list); shutdown delivers it instead of
    // dropping it, which is why "none" is the only answer recorded.
    service->resolveRecord(draft.id, WindowService::WithRecords::no,
                           WindowService::RecordCompletion::orElse(
                               [&](std::optional<WindowRecord> found, std::vector<WindowRecord>) {
                                   answered.push_back(found ? "found" : "none");
                               },
                               std::nullopt, std::vector<WindowRecord>{}));
    // Attribute reads so far; any later read would show that some queued or timed work survived
    // shutdown.
    const std::uint64_t reads = desktop->count(EventKind::attributeRead);

    service->shutdown();
    // Only the answer with a fallback is given, and nothing of the catalog runs any more.
    EXPECT_EQ(answered, std::vector<std::string>{"none"});
    EXPECT_EQ(desktop->observerCount(editor), 0u);
    EXPECT_EQ(desktop->observerCount(viewer), 0u);
    EXPECT_FALSE(Testing::hasRepairTimer(*service));
    EXPECT_EQ(Testing::workspaceObserverCount(*service), 0u);
    // Thirty seconds spans two periods of the repair timer, so a timer that was still alive would
    // have caused reads.
    scheduler.advance(30);
    EXPECT_EQ(desktop->count(EventKind::attributeRead), reads);
    EXPECT_EQ(answered, std::vector<std::string>{"none"});

    // Later calls change nothing.
    service->start();
    service->refreshApplications(WindowService::Rescan::yes, WindowService::Force::yes);
    service->requestRescan(draft);
    service->shutdown();
    scheduler.advance(1);
    EXPECT_EQ(desktop->count(EventKind::attributeRead), reads);
    EXPECT_EQ(Testing::workspaceObserverCount(*service), 0u);
}

// lifecycleRevision counts only real transitions: false while not suspended leaves 0, two trues
// give 1, and the following false gives 2.
TEST_F(WindowServiceFixture, SuspensionChangesOnlyOnARealChange) {
    builder.application("Editor");
    make();
    service->setSuspended(false); // nothing was suspended
    EXPECT_EQ(Testing::lifecycleRevision(*service), 0u);
    service->setSuspended(true);
    service->setSuspended(true);
    // The revision has moved before the scheduler runs, whereas the suspended flags are checked
    // only after runUntilIdle.
    EXPECT_EQ(Testing::lifecycleRevision(*service), 1u);
    scheduler.runUntilIdle();
    EXPECT_TRUE(Testing::suspended(*service));
    EXPECT_TRUE(Testing::readers(*service).isSuspended());
    EXPECT_TRUE(Testing::focusReaders(*service).isSuspended());
    // Resuming before start releases the queues but registers nothing.
    service->setSuspended(false);
    scheduler.runUntilIdle();
    EXPECT_EQ(Testing::lifecycleRevision(*service), 2u);
    EXPECT_FALSE(Testing::suspended(*service));
    EXPECT_FALSE(Testing::readers(*service).isSuspended());
    // Resuming before start releases the reader queues but registers no application.
    EXPECT_THAT(pids(*service), IsEmpty());
}

TEST_F(WindowServiceFixture, WhileSuspendedNothingRegistersAndResumingRescansEverything) {
    const auto editor = builder.application("Editor");
    builder.window(editor, "Notes");
    startService();
    // Both revisions are captured so that suspension can be shown to bump each of them by exactly
    // one.
    const auto revision = app(editor)->revision;
    const auto foregroundRevision = Testing::foregroundRevision(*service);

    service->setSuspended(true);
    scheduler.runUntilIdle();
    EXPECT_EQ(app(editor)->revision, revision + 1); // a pass in flight would be stale now
    EXPECT_EQ(Testing::foregroundRevision(*service), foregroundRevision + 1);
    // Suspension leaves the bootstrap series at attempt zero.
    EXPECT_EQ(app(editor)->bootstrapAttempt, 0);

    ProcessSpec late;
    late.pid = 900;
    late.name = "Late";
    late.launchDate = 1'700'000'500;
    // A launch while suspended is not registered; app(900) stays null until resume.
    ASSERT_TRUE(desktop->launch(late));
    scheduler.runUntilIdle();
    EXPECT_EQ(app(900), nullptr);

    const auto slicesBefore = slicesOf(editor).size();
    service->setSuspended(false);
    scheduler.runUntilIdle();
    ASSERT_NE(app(900), nullptr);
    // Resuming registers the late process and rescans editor, adding slices.
    EXPECT_GT(slicesOf(editor).size(), slicesBefore);
    EXPECT_THAT(titles(editor), ElementsAre("Notes"));
}

// Timer arithmetic: no change at 14.9 s, one rescan at 15.0 s and a second at 30.0 s; the
// accessory policy keeps bootstrap retries from moving the revision as well.
TEST_F(WindowServiceFixture, RepairTimerRescansEveryFifteenSeconds) {
    const auto editor = builder.application("Editor", [](ProcessSpec& p) {
        p.activationPolicy = platform::ActivationPolicy::accessory; // no bootstrap series
    });
    startService();
    const auto revision = app(editor)->revision;
    scheduler.advance(14.9);
    EXPECT_EQ(app(editor)->revision, revision);
    scheduler.advance(0.1);
    EXPECT_EQ(app(editor)->revision, revision + 1);
    scheduler.advance(15);
    EXPECT_EQ(app(editor)->revision, revision + 2);
}

// MARK: Registration and workspace events

TEST_F(WindowServiceFixture, WorkspaceEventsKeepTheApplicationsCurrent) {
    const auto editor = builder.application("Editor");
    const auto viewer = builder.application("Viewer");
    builder.scene().frontmost = editor;
    startService();
    EXPECT_EQ(Testing::foreground(*service), editor);

    // Launch: registered by the notification, with a pass of its own.
    ProcessSpec mail;
    mail.pid = 700;
    mail.name = "Mail";
    mail.launchDate = 1'700'000'100;
    // The launch notification alone registers pid 700 and gives it its own pass, hence the slices.
    ASSERT_TRUE(desktop->launch(mail));
    scheduler.runUntilIdle();
    ASSERT_NE(app(700), nullptr);
    EXPECT_FALSE(slicesOf(700).empty());

    // Activation: a new foreground and a fresh bootstrap series for it.
    const auto foregroundRevision = Testing::foregroundRevision(*service);
    ASSERT_TRUE(desktop->setFrontmost(viewer));
    scheduler.runUntilIdle();
    EXPECT_EQ(Testing::foreground(*service), viewer);
    EXPECT_EQ(Testing::foregroundRevision(*service), foregroundRevision + 1);
    // The earlier focus is forgotten; a frontmost application without windows is the focused
    // destination through its entry.
    ASSERT_TRUE(app(viewer)->applicationEntry.has_value());
    // With no windows, viewer's focused destination is its application entry.
    EXPECT_EQ(Testing::focusedID(*service), app(viewer)->applicationEntry->id);
    EXPECT_TRUE(app(viewer)->bootstrapScheduled);

    // Hide: the application is rescanned with its back-off reset.
    const auto revision = app(editor)->revision;
    // Hiding is observed through the process spec; the descriptor follows, and the revision rises
    // because of the rescan.
    ASSERT_TRUE(desktop->editProcess(editor, [](ProcessSpec& p) { p.hidden = true; }));
    scheduler.runUntilIdle();
    EXPECT_TRUE(app(editor)->descriptor.hidden);
    EXPECT_GT(app(editor)->revision, revision);

    // Quit: the state goes, and with it the observer.
    EXPECT_EQ(desktop->observerCount(700), 1u);
    ASSERT_TRUE(desktop->terminate(700));
    scheduler.runUntilIdle();
    EXPECT_EQ(app(700), nullptr);
    EXPECT_EQ(desktop->observerCount(700), 0u);

    // No frontmost application (nothing is activated, so the next refresh finds out).
    ASSERT_TRUE(desktop->setFrontmost(std::nullopt));
    service->refreshApplications(WindowService::Rescan::no, WindowService::Force::no);
    scheduler.runUntilIdle();
    EXPECT_FALSE(Testing::foreground(*service).has_value());
}

TEST_F(WindowServiceFixture, KeepsTheFirstNameAndIconUntilTheProcessQuits) {
    const auto editor =
        builder.application("Editor", [](ProcessSpec& p) { p.newIconEachRead = true; });
    builder.window(editor, "Notes");
    startService();
    const auto icon = app(editor)->descriptor.icon;
    ASSERT_TRUE(icon);
    // Renaming a running process must not change the stored name, the icon, or the name copied
    // into its window records.
    ASSERT_TRUE(desktop->editProcess(editor, [](ProcessSpec& p) { p.name = "Renamed"; }));
    service->refreshApplications(WindowService::Rescan::yes, WindowService::Force::no);
    scheduler.runUntilIdle();
    EXPECT_EQ(app(editor)->descriptor.name, "Editor");
    EXPECT_EQ(app(editor)->descriptor.icon, icon);
    ASSERT_FALSE(app(editor)->windows.empty());
    EXPECT_EQ(app(editor)->windows.front().icon, icon);
    EXPECT_EQ(app(editor)->windows.front().applicationName, "Editor");

    // The same pid relaunched: a new AppState with a new incarnation, in one registration,
    // and the new process's own name.
    const auto incarnation = app(editor)->incarnation;
    // Terminate then launch with the same pid: the later launchDate sets the new descriptor key,
    // and the incarnation rises.
    ASSERT_TRUE(desktop->terminate(editor));
    ProcessSpec again;
    again.pid = editor;
    again.name = "Renamed";
    again.launchDate = 1'800'000'000;
    ASSERT_TRUE(desktop->launch(again));
    scheduler.runUntilIdle();
    ASSERT_NE(app(editor), nullptr);
    EXPECT_GT(app(editor)->incarnation, incarnation);
    EXPECT_EQ(app(editor)->descriptor.name, "Renamed");
    EXPECT_EQ(app(editor)->descriptor.key.launchDate, 1'800'000'000);
}

TEST_F(WindowServiceFixture, RegistrationWithoutRescanStartsPassesOnlyForNewApplications) {
    const auto editor = builder.application("Editor", [](ProcessSpec& p) {
        p.activationPolicy = platform::ActivationPolicy::accessory;
    });
    startService();
    const auto before = slicesOf(editor).size();
    const auto revision = app(editor)->revision;
    // Rescan::no adds no slices and keeps the revision for an application already registered;
    // Rescan::yes afterwards does add slices.
    service->refreshApplications(WindowService::Rescan::no, WindowService::Force::no);
    scheduler.runUntilIdle();
    EXPECT_EQ(slicesOf(editor).size(), before);
    EXPECT_EQ(app(editor)->revision, revision);
    service->refreshApplications(WindowService::Rescan::yes, WindowService::Force::no);
    scheduler.runUntilIdle();
    EXPECT_GT(slicesOf(editor).size(), before);
}

// MARK: Bootstrap retries

TEST_F(WindowServiceFixture, BootstrapSeriesRunsFiveRetriesForTheFrontmostApplicationOnly) {
    // A background-only helper without windows: nothing to wait for while it is not in front.
    const auto helper = builder.application("Helper", [](ProcessSpec& p) {
        p.activationPolicy = platform::ActivationPolicy::accessory;
    });
    startService();
    EXPECT_EQ(app(helper)->bootstrapAttempt, 0);
    EXPECT_FALSE(app(helper)->bootstrapScheduled);

    // Becoming frontmost is what starts the series; before this the helper had no attempt
    // scheduled.
    ASSERT_TRUE(desktop->setFrontmost(helper));
    scheduler.runUntilIdle();
    // Retries about 0.1, 0.4, 1.1, 2.6 and 5.6 s after the series starts; each one schedules
    // the next until five have run.
    struct Step {
        double advance;
        std::int64_t attempt;
        bool scheduled;
    };
    // Advances are relative; cumulative times are 0, 0.099, 0.1, 0.4, 1.1, 2.6, 5.599 and 5.6 s.
    // Attempt 2 appears at 0.1 s, 5 at 2.6 s, and at 5.6 s nothing further is scheduled while the
    // attempt count stays 5.
    const std::vector<Step> steps = {{0, 1, true},     {0.099, 1, true}, {0.001, 2, true},
                                     {0.3, 3, true},   {0.7, 4, true},   {1.5, 5, true},
                                     {2.999, 5, true}, {0.001, 5, false}};
    // Captured after the series has begun, so the +5 below counts only the retries traced in the
    // loop.
    const auto revision = app(helper)->revision;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        scheduler.advance(steps[i].advance);
        EXPECT_EQ(app(helper)->bootstrapAttempt, steps[i].attempt);
        EXPECT_EQ(app(helper)->bootstrapScheduled, steps[i].scheduled);
    }
    EXPECT_EQ(app(helper)->revision, revision + 5); // each retry rescanned
}

// MARK: Application entries

TEST_F(WindowServiceFixture, ApplicationsWithoutWindowsAreOfferedAsEntries) {
    const auto empty = builder.application("Empty");
    const auto finder = builder.application(
        "Finder", [](ProcessSpec& p) { p.bundleIdentifier = "com.apple.finder"; });
    const auto helper = builder.application("Helper", [](ProcessSpec& p) {
        p.activationPolicy = platform::ActivationPolicy::accessory;
    });
    // Reading AXWindows fails with cannotComplete, so this application never has a complete
    // inventory.
    const auto unreadable = builder.application("Unreadable", [](ProcessSpec& p) {
        platform::sim::AttributeOverride failing;
        failing.error = platform::AXError::cannotComplete;
        p.attributes["AXWindows"] = failing;
    });
    const auto editor = builder.application("Editor");
    const auto notes = builder.window(editor, "Notes");
    startService();

    ASSERT_TRUE(app(empty)->applicationEntry.has_value());
    const WindowRecord& entry = *app(empty)->applicationEntry;
    EXPECT_EQ(entry.kind, WindowRecord::Kind::application);
    EXPECT_EQ(entry.process, app(empty)->descriptor.key);
    EXPECT_EQ(entry.element, desktop->applicationElement(empty));
    EXPECT_EQ(entry.applicationName, "Empty");
    EXPECT_EQ(entry.title, "");
    EXPECT_FALSE(entry.serverID.has_value());
    // No entry for the process with that bundle identifier, for the accessory helper, or for the
    // application whose window list could not be read.
    EXPECT_FALSE(app(finder)->applicationEntry.has_value());
    EXPECT_FALSE(app(helper)->applicationEntry.has_value());
    EXPECT_FALSE(app(unreadable)->inventoryReady);
    EXPECT_FALSE(app(unreadable)->applicationEntry.has_value());
    EXPECT_TRUE(app(editor)->inventoryReady);
    EXPECT_FALSE(app(editor)->applicationEntry.has_value());

    // The last window closes: an entry after the next completed pass, with a new id each time.
    std::vector<std::uint32_t> entryIDs;
    std::uint32_t open = notes;
    // Two rounds, each closing the open window and adding a new one, so that two entry ids can be
    // compared.
    for (std::uint32_t round = 0; round < 2; ++round) {
        ASSERT_TRUE(desktop->removeWindow(open));
        // Removing the window sends no notification that the service acts on here; the repair
        // timer's rescan at 15 s is what shows the window gone.
        scheduler.advance(15); // the repair timer's pass proves the window gone
        ASSERT_TRUE(app(editor)->applicationEntry.has_value()) << round;
        EXPECT_THAT(titles(editor), IsEmpty());
        entryIDs.push_back(app(editor)->applicationEntry->id);

        WindowSpec window;
        // New server numbers 500 and 501 and objects 5000 and 5001 keep each round's window
        // distinct from the one removed.
        window.number = open = 500 + round;
        window.owner = editor;
        window.title = "Again";
        window.object = 5000 + round;
        window.frame = SwitcherCore::Rect(40, 60, 500, 400);
        window.spaces = builder.scene().displays.front().spaces;
        ASSERT_TRUE(desktop->addWindow(window));
        scheduler.runUntilIdle(); // the creation notification rescans at once
        EXPECT_FALSE(app(editor)->applicationEntry.has_value()) << round;
        EXPECT_THAT(titles(editor), ElementsAre("Again"));
    }
    // Each new entry gets a fresh id rather than reusing the previous one.
    EXPECT_NE(entryIDs[0], entryIDs[1]);
    // Every record takes part in the most-recently-used order.
    EXPECT_EQ(Testing::mru(*service).order().size(),
              Testing::onState(*service, Testing::allRecords).size());
}

} // namespace

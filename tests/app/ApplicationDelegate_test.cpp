// The application delegate on the simulated desktop and the ManualScheduler: start-up, launch
// and reopen, the status pass, permission requests and settings, system events, setup, the menu
// and the ordered shutdown. keystay is a stand-in that answers "1" and reads its input to the
// end; the preview worker is a scripted connection.
#include "SwitcherApp/ApplicationDelegate.h"
#include "SwitcherApp/ApplicationLaunch.h"
#include "platform/ManualScheduler.h"
#include "platform/interface/Alert.h"
#include "platform/interface/AppleEvent.h"
#include "platform/interface/Application.h"
#include "platform/interface/StackView.h"
#include "platform/interface/Window.h"
#include "platform/sim/DesktopMenus.h"
#include "platform/sim/DesktopUpdater.h"
#include "platform/sim/PanelRenderer.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SceneFile.h"
#include "platform/sim/SimHost.h"
#include "support/ThumbnailServiceFixture.h"
#include "support/WindowServiceTesting.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using platform::AppleEvent;
using platform::fourCharCode;
using platform::sim::EventKind;
using SwitcherApp::ApplicationDelegate;
using SwitcherApp::DefaultsKey;
using SwitcherApp::LaunchEventCode;
using SwitcherApp::SettingsDestination;
using SwitcherApp::SetupProgress;

// Two open-application events. The launch cases show that the plain one (a person opening the
// application) can bring a window forward, while the one with login-item property data shows
// nothing on its own.
const AppleEvent personLaunch{LaunchEventCode::coreEvents, LaunchEventCode::openApplication, {}};
const AppleEvent loginLaunch{LaunchEventCode::coreEvents,
                             LaunchEventCode::openApplication,
                             {{LaunchEventCode::propertyData, LaunchEventCode::loginItem}}};

// An inventory request for one window.
SwitcherApp::PreviewCommand inventoryOf(std::uint32_t window) {
    SwitcherApp::PreviewCommand command;
    command.inventoryIDs = {window};
    return command;
}

// The completion of a request nobody waits for: it may be refused, or dropped unrun.
SwitcherApp::PreviewConnecting::Completion unheeded() {
    return SwitcherApp::PreviewConnecting::Completion::orElse([](const auto&) {}, {});
}

// Fixture for the delegate tests. SetUp writes the keystay script and builds a scene with one
// display, a second Space on it, and an active application with two windows. launch() turns the
// scene into a desktop, so any scene setting must be changed before launch(). Loops call TearDown
// and SetUp themselves to start each case fresh.
class DelegateTest : public testsupport::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        // After its answer the script keeps reading, so the process lives until its input is
        // closed. The shutdown test relies on this to check that keystay stops.
        testsupport::writeExecutable(path("keystay"), "#!/bin/sh\nprintf 1\nexec cat >/dev/null\n");
        display = builder.display();
        otherSpace = builder.space(display);
        const auto atlas = builder.application("Atlas");
        builder.window(atlas, "Start Page");
        builder.window(atlas, "Notes");
        builder.activate(atlas);
    }
    void TearDown() override {
        // sim is null when a case never launched. Checking it lets TearDown run twice in a row, as
        // the case loops need.
        if (sim) {
            application().setDelegate(nullptr);
        }
        // The delegate is built over the host, so it goes before the host, and only after it has
        // been detached from the application.
        delegate.reset();
        sim.reset();
        TempFolderTest::TearDown();
    }

    // The desktop of the scene, the delegate over it, launched. `defaults` are set first.
    void launch(bool relaunch = false, std::vector<std::string_view> defaults = {}) {
        std::string error;
        // A fresh desktop is made from the builder's scene on every launch, so earlier scene edits
        // in a case take effect here.
        desktop = builder.desktop(&error);
        ASSERT_TRUE(desktop) << error;
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop,
                                                       platform::Bundle{folder(), bundleInfo});
        // Defaults are written before the delegate is made, so it sees them during start-up, as a
        // returning user's would be.
        for (const std::string_view key : defaults) {
            sim->defaults().setBool(true, key);
        }
        // The factory hands out whichever connection the fixture holds when it is called. start()
        // in the update tests swaps in a new one before relaunching.
        delegate = ApplicationDelegate::make(sim->host(), relaunch, [this] { return connection; });
        application().setDelegate(delegate);
        application().finishLaunching();
        // Runs the work posted during launch, so tests start from a settled state.
        settle();
    }
    void settle() { scheduler.runUntilIdle(); }
    // One status pass later.
    void pass() { scheduler.advance(ApplicationDelegate::statusInterval); }

    platform::Application& application() { return sim->host().interfaceObjects.application(); }
    platform::sim::SimMenus& menus() { return sim->menus(); }
    bool defaultSet(std::string_view key) { return sim->defaults().boolForKey(key); }
    // The status line as a person sees it: none while hidden.
    std::optional<std::string> statusLine() const {
        const auto& line = delegate->statusMenu()->statusLine();
        return line.isHidden() ? std::nullopt : std::optional(line.title());
    }
    std::size_t count(EventKind kind) const { return desktop->events(kind).size(); }
    std::vector<std::string> details(EventKind kind) const {
        std::vector<std::string> result;
        for (const auto& event : desktop->events(kind)) {
            result.push_back(event.detail);
        }
        return result;
    }
    bool setupShown() const {
        const auto& setup = delegate->setupIntroduction();
        return setup && setup->window() && setup->window()->isVisible();
    }
    bool aboutShown() {
        return application().aboutPanel() && application().aboutPanel()->isVisible();
    }
    // Bit 0 of the keyboard's continuity word is what these tests treat as input being enabled.
    bool inputEnabled() const { return (delegate->keyboard()->continuity().load() & 1) != 0; }
    bool keystayRuns() const { return delegate->shortcuts()->process().has_value(); }

    platform::ManualScheduler scheduler;
    platform::PropertyDictionary bundleInfo;
    platform::sim::SceneBuilder builder;
    std::uint32_t display = 0;
    std::uint64_t otherSpace = 0;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::shared_ptr<thumbnailtest::FakeConnection> connection =
        std::make_shared<thumbnailtest::FakeConnection>();
    std::shared_ptr<ApplicationDelegate> delegate;
};

// ---- Start-up

TEST_F(DelegateTest, StartUpBuildsTheShellThenRunsThePassBeforeTheSetupWindowComesForward) {
    // With Accessibility untrusted and no launch event set, the setup window appears after the
    // menu-bar shell and after the status line has been updated.
    builder.scene().accessibilityTrusted = false;
    launch();
    // The interface in the order a person sees it appear.
    std::vector<std::string> seen;
    for (const auto& event : desktop->events()) {
        if (event.kind == EventKind::applicationChanged ||
            event.kind == EventKind::menuItemChanged ||
            event.kind == EventKind::windowOrderedFront) {
            seen.push_back(event.detail);
        }
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{
                  "activation policy accessory",
                  "status: Accessibility permission required",
                  "window: \"Tovaline\" Enable window switching [Open Accessibility Settings]",
                  "activated ignoring other applications",
                  // The launch brings the application's own window forward once more.
                  "activated ignoring other applications",
              }));
    const auto& button = delegate->statusItem()->button();
    EXPECT_EQ(button.title, "T") << "no status image ships";
    EXPECT_EQ(button.toolTip, "Tovaline");
    EXPECT_EQ(delegate->statusItem()->menu(), delegate->statusMenu()->menu());
    EXPECT_TRUE(delegate->hasPermissionTimer());
    // The event tap count stays 0 until trust is granted, as the status pass test shows it going
    // to 2 afterwards.
    EXPECT_EQ(count(EventKind::eventTapCreated), 0u) << "input waits for the permission";
    EXPECT_FALSE(keystayRuns());
    // Every service exists from launch on, the catalog suspended.
    EXPECT_TRUE(delegate->activator() && delegate->keyboard() && delegate->thumbnails() &&
                delegate->presenter() && delegate->updates() && delegate->quitConfirmation());
    // No update feed is configured here, so the update state is the empty default.
    EXPECT_EQ(delegate->readUpdateState(), SwitcherApp::UpdateMenuState{});
    EXPECT_FALSE(delegate->canInstallAutomatically());
}

// ---- Launch and reopen

struct LaunchCase {
    const char* name;
    std::optional<AppleEvent> event;
    bool relaunch = false;
    bool trusted = true;
    bool previews = true;
    std::vector<std::string_view> defaults{};
    // Then the person opens the application again (with the current event of a reopen).
    bool reopen = false;
    // What is on screen at the end: "setup", "about" or "nothing".
    const char* shown = "nothing";
};

// The table shows the rules. A login launch or no event shows nothing, even when untrusted, and so
// does an update relaunch. A person's launch shows setup when a permission is missing, unless both
// introductions have already been presented, and shows About otherwise. A reopen shows setup when
// Accessibility is untrusted or setup was started but not completed.
TEST_F(DelegateTest, LaunchesAndReopensBringTheRightWindowForward) {
    const std::vector<std::string_view> introduced = {DefaultsKey::accessIntroductionPresented,
                                                      DefaultsKey::previewIntroductionPresented};
    const LaunchCase cases[] = {
        {"login item", loginLaunch, false, false, true, {}, false, "nothing"},
        {"no event", std::nullopt, false, false, true, {}, false, "nothing"},
        {"person, untrusted", personLaunch, false, false, true, {}, false, "setup"},
        {"update relaunch", personLaunch, true, false, true, {}, false, "nothing"},
        {"person, previews missing", personLaunch, false, true, false, {}, false, "setup"},
        {"person, previews missing, introduced", personLaunch, false, true, false, introduced,
         false, "about"},
        {"person, all allowed", personLaunch, false, true, true, {}, false, "about"},
        {"reopen, all allowed", loginLaunch, false, true, true, {}, true, "about"},
        {"reopen, untrusted", loginLaunch, false, false, true, {}, true, "setup"},
        {"reopen, setup unfinished",
         loginLaunch,
         false,
         true,
         true,
         {DefaultsKey::setupIntroductionStarted},
         true,
         "setup"},
        {"reopen, setup finished",
         loginLaunch,
         false,
         true,
         true,
         {DefaultsKey::setupIntroductionStarted, DefaultsKey::setupIntroductionCompleted},
         true,
         "about"},
    };
    for (const LaunchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // TEST_F runs SetUp and TearDown once per test, so each row resets the fixture by hand to
        // get a fresh scene and defaults.
        TearDown();
        SetUp();
        builder.scene().launchEvent = c.event;
        builder.scene().accessibilityTrusted = c.trusted;
        builder.scene().screenCapture.permitted = c.previews;
        launch(c.relaunch, c.defaults);
        if (c.reopen) {
            // Every reopen row uses the login launch, so nothing may be shown before the reopen.
            // Otherwise the reopen would prove nothing.
            ASSERT_FALSE(setupShown() || aboutShown());
            application().reopen();
            settle();
        }
        const std::string shown = setupShown() ? "setup" : aboutShown() ? "about" : "nothing";
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(delegate->isUpdateRelaunch(), c.relaunch);
    }
}

TEST_F(DelegateTest, AReopenFrontsAMiniaturizedSetupWindowAndNothingWhileTerminating) {
    builder.scene().accessibilityTrusted = false;
    launch();
    platform::Window* setup = delegate->setupIntroduction()->window();
    // A reopen restores the minimized setup window and makes it key, rather than showing About.
    setup->miniaturize();
    application().reopen();
    settle();
    EXPECT_FALSE(setup->isMiniaturized());
    EXPECT_TRUE(setup->isKeyWindow());
    EXPECT_FALSE(aboutShown());

    setup->miniaturize();
    // The delegate's reply to terminate puts it into terminating, and the reopen that follows must
    // leave the window minimized.
    application().terminate(nullptr);
    application().reopen();
    settle();
    EXPECT_TRUE(setup->isMiniaturized()) << "a reopen while terminating is ignored";
}

// ---- The status pass

TEST_F(DelegateTest, TheStatusPassFollowsTheAccessibilityPermission) {
    builder.scene().accessibilityTrusted = false;
    launch();
    EXPECT_EQ(statusLine(), "Accessibility permission required");
    // Launch alone does not ask the system for permission, so the system prompt is never marked as
    // requested.
    EXPECT_FALSE(defaultSet(DefaultsKey::accessSystemPromptRequested));

    // Granted: the next pass starts the catalog and the input thread; keystay follows in the
    // pass the key tap's report runs, once the tap is there.
    desktop->setAccessibilityTrusted(true);
    // One pass after the grant creates both taps, enables input, marks the Accessibility
    // introduction presented and clears the status line.
    pass();
    EXPECT_EQ(count(EventKind::eventTapCreated), 2u);
    EXPECT_TRUE(inputEnabled());
    EXPECT_TRUE(delegate->inputRecovery().available());
    EXPECT_TRUE(keystayRuns());
    EXPECT_EQ(statusLine(), std::nullopt);
    EXPECT_TRUE(defaultSet(DefaultsKey::accessIntroductionPresented));
    pass();
    // A further pass with trust unchanged must not start input a second time.
    EXPECT_EQ(count(EventKind::eventTapCreated), 2u) << "started once";

    // Revoked: the next pass stops keystay, disables input and says why.
    desktop->setAccessibilityTrusted(false);
    pass();
    EXPECT_FALSE(keystayRuns());
    EXPECT_FALSE(inputEnabled());
    EXPECT_EQ(statusLine(), "Accessibility permission required");
    const auto changes = count(EventKind::menuItemChanged);
    pass();
    EXPECT_EQ(count(EventKind::menuItemChanged), changes) << "the same text changes nothing";

    // Granted again: input comes back at once, keystay after its 2 s pause.
    desktop->setAccessibilityTrusted(true);
    pass();
    EXPECT_TRUE(inputEnabled());
    EXPECT_EQ(statusLine(), std::nullopt);
    pass();
    EXPECT_TRUE(keystayRuns());
}

// With taps refused, each start fails at once and the recovery moves its retry deadline. The loop
// passes time and records each new deadline as its distance from the current time, collecting five
// moves at most within a 1000 s bound. The retry delay doubles from 15 s and stays at 120 s.
TEST_F(DelegateTest, AnUnavailableKeyTapIsRetriedAfter15_30_60_120AndThen120Seconds) {
    builder.scene().accessibilityTrusted = false;
    launch();
    // Granted, but the key tap cannot be made: each start ends at once, unavailable.
    desktop->refuseEventTaps(true);
    desktop->setAccessibilityTrusted(true);
    std::vector<double> delays;
    double deadline = delegate->inputRecovery().retry().deadline;
    const double began = scheduler.now();
    // The 1000 s bound keeps the loop from running forever if the deadline stops moving.
    while (delays.size() < 5 && scheduler.now() - began < 1000) {
        pass();
        const double next = delegate->inputRecovery().retry().deadline;
        if (next != deadline) {
            delays.push_back(next - scheduler.now());
            deadline = next;
        }
    }
    EXPECT_EQ(delays, (std::vector<double>{15, 30, 60, 120, 120}));
    EXPECT_EQ(statusLine(), "Keyboard access is unavailable");
    EXPECT_FALSE(keystayRuns());

    // Once taps are allowed again, the next due retry succeeds. The 2000 s bound from the start
    // covers at most one 120 s wait after the earlier part.
    desktop->refuseEventTaps(false);
    while (!delegate->inputRecovery().available() && scheduler.now() - began < 2000) {
        pass();
    }
    EXPECT_TRUE(delegate->inputRecovery().available());
    EXPECT_EQ(statusLine(), std::nullopt);
}

// ---- Requests and settings

struct RequestCase {
    const char* name;
    std::function<void(ApplicationDelegate&)> act;
    bool trusted = false;
    bool previews = false;
    std::vector<std::string_view> defaults{};
    bool refuseURLs = false;
    // What followed.
    std::vector<std::string> urls{};
    std::size_t prompts = 0;
    std::size_t captureRequests = 0;
    std::size_t loginSettings = 0;
    bool setup = false;
    std::optional<std::string> status{};
};

// Every row launches at login, so no setup window is up beforehand.
TEST_F(DelegateTest, RequestsAndSettingsOpenWhatTheyShould) {
    const std::string accessibilityPane =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
    const std::string capturePane =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
    const auto request = [](ApplicationDelegate& d) { d.requestAccess(); };
    const auto requestPreviews = [](ApplicationDelegate& d) { d.requestPreviewAccess(); };
    const auto open = [](SettingsDestination destination) {
        return [destination](ApplicationDelegate& d) { d.openSettings(destination); };
    };
    // The rows show the rules. The first Accessibility request shows the system prompt and opens
    // the pane, while a repeat only opens the pane. The first preview request asks for screen
    // capture access. A row whose permission is missing opens the setup window instead of System
    // Settings. A refused URL sets the status line to an error. The Login Items row opens the
    // login items settings without any URL.
    const RequestCase cases[] = {
        {"Accessibility, first request",
         request,
         false,
         true,
         {},
         false,
         {accessibilityPane},
         1,
         0,
         0,
         false,
         "Accessibility permission required"},
        {"Accessibility, asked before",
         request,
         false,
         true,
         {DefaultsKey::accessSystemPromptRequested},
         false,
         {accessibilityPane},
         0,
         0,
         0,
         false,
         "Accessibility permission required"},
        {"Accessibility, trusted", request, true, true},
        {"previews, first request", requestPreviews, true, false, {}, false, {capturePane}, 0, 1},
        {"previews, asked before",
         requestPreviews,
         true,
         false,
         {DefaultsKey::previewSystemPromptRequested},
         false,
         {capturePane}},
        {"previews, granted", requestPreviews, true, true},
        {"Accessibility row, untrusted",
         open(SettingsDestination::accessibility),
         false,
         true,
         {},
         false,
         {},
         0,
         0,
         0,
         true,
         "Accessibility permission required"},
        {"Accessibility row, trusted",
         open(SettingsDestination::accessibility),
         true,
         true,
         {},
         false,
         {accessibilityPane}},
        {"Accessibility row, refused",
         open(SettingsDestination::accessibility),
         true,
         true,
         {},
         true,
         {"refused " + accessibilityPane},
         0,
         0,
         0,
         false,
         "Could not open System Settings"},
        {"Screen Recording row, missing",
         open(SettingsDestination::screenRecording),
         true,
         false,
         {},
         false,
         {},
         0,
         0,
         0,
         true},
        {"Screen Recording row, granted",
         open(SettingsDestination::screenRecording),
         true,
         true,
         {},
         false,
         {capturePane}},
        {"Login Items row",
         open(SettingsDestination::loginItems),
         true,
         true,
         {},
         false,
         {},
         0,
         0,
         1},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        builder.scene().launchEvent = loginLaunch;
        builder.scene().accessibilityTrusted = c.trusted;
        builder.scene().screenCapture.permitted = c.previews;
        builder.scene().openURLRefused = c.refuseURLs;
        launch(false, c.defaults);
        c.act(*delegate);
        settle();
        // A refused open is still recorded as a URL event, with the refused prefix.
        EXPECT_EQ(details(EventKind::urlOpened), c.urls);
        EXPECT_EQ(count(EventKind::accessibilityPromptShown), c.prompts);
        EXPECT_EQ(count(EventKind::screenCaptureAccessRequested), c.captureRequests);
        EXPECT_EQ(count(EventKind::loginItemsSettingsOpened), c.loginSettings);
        EXPECT_EQ(setupShown(), c.setup);
        EXPECT_EQ(statusLine(), c.status);
    }
}

// ---- System events

TEST_F(DelegateTest, SleepPausesSwitchingUntilTheLastSleeperWakes) {
    launch();
    ASSERT_TRUE(keystayRuns() && inputEnabled());
    desktop->setAsleep(platform::sim::Desktop::SleepSource::screens, true);
    settle();
    EXPECT_EQ(statusLine(), "Paused");
    EXPECT_FALSE(keystayRuns());
    EXPECT_FALSE(inputEnabled());
    EXPECT_TRUE(delegate->thumbnails()->sleeping());

    // The machine sleeps too, then wakes while the screens still sleep: still paused.
    desktop->setAsleep(platform::sim::Desktop::SleepSource::system, true);
    desktop->setAsleep(platform::sim::Desktop::SleepSource::system, false);
    settle();
    // Here the sleep count reads 2 although the system has already woken, and input stays off
    // while the screens sleep.
    EXPECT_EQ(delegate->lifecycle().sleeping(), 2);
    EXPECT_EQ(statusLine(), "Paused");
    EXPECT_FALSE(inputEnabled());

    const double before = delegate->updateSettledAt();
    // The half second makes the settle time recorded at wake strictly later than the one captured
    // before.
    scheduler.advance(0.5);
    desktop->setAsleep(platform::sim::Desktop::SleepSource::screens, false);
    settle();
    EXPECT_EQ(statusLine(), std::nullopt);
    EXPECT_TRUE(inputEnabled());
    EXPECT_FALSE(delegate->thumbnails()->sleeping());
    EXPECT_GT(delegate->updateSettledAt(), before);
    // Input returns at wake, but keystay returns only at the next pass.
    pass();
    EXPECT_TRUE(keystayRuns());
}

TEST_F(DelegateTest, ALockedScreenStopsPreviewsAndSpaceAndDisplayChangesReachThePanel) {
    launch();
    EXPECT_FALSE(delegate->thumbnails()->sleeping());
    // The lock is noticed by the status pass, not at once, and it stops previews only. Switching
    // itself stays on.
    desktop->setScreenLocked(true);
    pass();
    EXPECT_TRUE(delegate->thumbnails()->sleeping());
    EXPECT_EQ(statusLine(), std::nullopt) << "switching goes on under a locked screen";
    desktop->setScreenLocked(false);
    pass();
    EXPECT_FALSE(delegate->thumbnails()->sleeping());

    // A second display: the next snapshot has both, and the catalog rescans.
    const auto displays = delegate->latest()->displays().size();
    // Display changes reach the delegate as events, so settling is enough here and no pass is
    // needed.
    desktop->setDisplayFrame(2, {1440, 0, 1280, 800});
    settle();
    EXPECT_EQ(delegate->latest()->displays().size(), displays + 1);
    desktop->removeDisplay(2);
    settle();
    EXPECT_EQ(delegate->latest()->displays().size(), displays);

    // A change of Space rebuilds the panel.
    const auto panel = delegate->presenter()->panel();
    ASSERT_TRUE(desktop->setCurrentSpace(display, otherSpace));
    settle();
    // A new panel object, not an updated old one, shows that the Space change rebuilt it.
    EXPECT_NE(delegate->presenter()->panel(), panel);
}

TEST_F(DelegateTest, AnApplicationWithTheRealPidOfThisProcessIsCataloguedShownAndSwitchedTo) {
    // On a freshly booted machine the program can really run as a pid the scene gives one of
    // its applications: the model gives the program another.
    const auto real = static_cast<std::int32_t>(::getpid());
    const auto harbor =
        builder.application("Harbor", [&](platform::sim::ProcessSpec& p) { p.pid = real; });
    builder.window(harbor, "Inbox");
    launch();
    pass();
    ASSERT_TRUE(delegate->latest());
    const auto& windows = delegate->latest()->windows();
    const auto inbox = std::ranges::find_if(
        windows, [&](const SwitcherApp::WindowRecord& w) { return w.process.pid == real; });
    ASSERT_NE(inbox, windows.end()) << "catalogued";
    EXPECT_EQ(inbox->title, "Inbox");
    // The window's position in the catalog is the number of Tab presses needed to select it, since
    // selection starts at the front window.
    const auto index = inbox - windows.begin();
    ASSERT_GT(index, 0) << "Atlas is in front";

    // Command held, Tab until its card is selected: the panel shows it.
    sim->eventInput().modifier(platform::sim::SimEventInput::command, true);
    for (std::int64_t i = 0; i < index; ++i) {
        sim->eventInput().press(platform::sim::SimEventInput::tab);
    }
    // Waiting past the presenter's hold time is what makes the panel appear while Command is held.
    scheduler.advance(SwitcherApp::SwitcherPresenter::holdDuration + 0.05);
    const auto& panel = delegate->presenter()->panel();
    ASSERT_TRUE(panel && panel->isVisible());
    EXPECT_EQ(delegate->presenter()->selectedIndex(), index);
    // The selected card is drawn with '#'.
    const std::string text = platform::sim::renderPanelText(*panel, desktop->screens());
    EXPECT_NE(text.find("# Harbor "), std::string::npos) << text;
    EXPECT_NE(text.find("# Inbox "), std::string::npos) << text;

    // Letting Command go switches to it.
    sim->eventInput().modifier(platform::sim::SimEventInput::command, false);
    // One second is enough for the switch that follows releasing Command to reach the desktop.
    scheduler.advance(1);
    const auto front = desktop->frontWindow();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->pid, real);
    EXPECT_EQ(front->title, "Inbox");
}

// ---- Setup

TEST_F(DelegateTest, TheSetupWindowLeadsThroughThePermissionsAndRemembersItsSteps) {
    builder.scene().accessibilityTrusted = false;
    builder.scene().screenCapture.permitted = false;
    launch();
    const auto& setup = *delegate->setupIntroduction();
    EXPECT_EQ(setup.progress().step, SetupProgress::Step::accessibility);
    EXPECT_TRUE(defaultSet(DefaultsKey::setupIntroductionStarted));
    EXPECT_TRUE(defaultSet(DefaultsKey::accessIntroductionPresented));
    EXPECT_FALSE(defaultSet(DefaultsKey::previewIntroductionPresented));

    // The button shows the system prompt and opens the settings pane, both exactly once.
    sim->application().clickWindowButton("Open Accessibility Settings");
    settle();
    EXPECT_EQ(count(EventKind::accessibilityPromptShown), 1u);
    EXPECT_EQ(count(EventKind::urlOpened), 1u);

    // The timer notices the grant.
    desktop->setAccessibilityTrusted(true);
    // The grant is only noticed by the status pass, which moves setup on to previews and marks
    // that introduction presented.
    pass();
    EXPECT_EQ(setup.progress().step, SetupProgress::Step::previews);
    EXPECT_TRUE(defaultSet(DefaultsKey::previewIntroductionPresented));
    // Not Now skips previews without completing setup, and only Start Switching completes it and
    // closes the window.
    sim->application().clickWindowButton("Not Now");
    settle();
    EXPECT_EQ(setup.progress().step, SetupProgress::Step::trySwitching);
    EXPECT_FALSE(defaultSet(DefaultsKey::setupIntroductionCompleted));
    sim->application().clickWindowButton("Start Switching");
    settle();
    EXPECT_EQ(setup.progress().step, std::nullopt);
    EXPECT_TRUE(defaultSet(DefaultsKey::setupIntroductionCompleted));
    EXPECT_FALSE(setupShown());
}

// ---- The menu and the quit confirmation

TEST_F(DelegateTest, TheMenuShowsThePermissionsAndItsItemsReachTheDelegate) {
    // Accessibility keeps its default here and the label reads Allowed, while previews are denied
    // and the login item needs approval, so the three rows show three different states.
    builder.scene().launchEvent = loginLaunch;
    builder.scene().screenCapture.permitted = false;
    builder.scene().loginItemStatus = platform::LoginItemStatus::requiresApproval;
    launch();
    // The rows read the permissions and the login item of the system.
    ASSERT_TRUE(menus().open());
    const auto& menu = *delegate->statusMenu();
    EXPECT_EQ(menu.accessibility().accessibilityLabel(),
              "Accessibility. Allowed. Open System Settings.");
    EXPECT_EQ(menu.screenRecording().accessibilityLabel(),
              "Screen Recording. Not allowed. Open System Settings.");
    EXPECT_EQ(menu.loginItems().accessibilityLabel(),
              "Launch at Login. Not enabled. Allow Tovaline in Login Items. Open System Settings.");
    EXPECT_EQ(menu.versionItem().title(), "Version Unknown") << "the bundle has no version";
    ASSERT_TRUE(menus().choose("About Tovaline"));
    settle();
    EXPECT_TRUE(aboutShown());
    EXPECT_EQ(application().aboutPanelOptions()->applicationName, "Tovaline");

    // The Screen Recording row opens the setup window while previews are missing.
    ASSERT_TRUE(menus().open());
    // While previews are missing, the Screen Recording row opens setup at the previews step
    // instead of System Settings.
    ASSERT_TRUE(menus().choose("Screen Recording"));
    settle();
    EXPECT_TRUE(setupShown());
    EXPECT_EQ(delegate->setupIntroduction()->progress().step, SetupProgress::Step::previews);
}

TEST_F(DelegateTest, QuitFromTheMenuAsksFirstAndOnlyItsQuitButtonTerminates) {
    builder.scene().launchEvent = loginLaunch;
    launch();
    // The menu's Quit blocks in the modal alert, so the action for the alert is posted 0.1 s ahead
    // and runs inside that run.
    const auto chooseQuitThen = [this](std::function<void()> inAlert) {
        scheduler.mainLoop().postAfter(0.1, std::move(inAlert));
        ASSERT_TRUE(menus().open());
        ASSERT_TRUE(menus().choose("Quit Tovaline"));
        settle();
    };
    // The alert comes up laid out, centred on the screen: its texts and buttons stacked inside
    // it, one after the other. Escape and Return choose Cancel.
    chooseQuitThen([this] {
        const platform::Alert* alert = delegate->quitConfirmation()->alert();
        ASSERT_NE(alert, nullptr);
        const SwitcherCore::Rect frame = alert->window().frame();
        const SwitcherCore::Rect area =
            sim->host().interfaceObjects.screens().screens().front().visibleFrame;
        EXPECT_NEAR(frame.midX(), area.midX(), 0.5);
        EXPECT_NEAR(frame.midY(), area.midY(), 0.5);
        // The content view is taken to be a stack. Each arranged view must have height and start
        // at or after the end of the one before, and the last must end inside the window.
        const auto& stack = static_cast<const platform::StackView&>(*alert->window().contentView());
        double end = 0;
        for (const auto& view : stack.arrangedSubviews()) {
            EXPECT_GT(view->frame().height(), 0);
            EXPECT_GE(view->frame().minY(), end);
            end = view->frame().maxY();
        }
        EXPECT_LE(end, frame.height());
        sim->application().typeKey(53);
    });
    // Escape has closed the alert without quitting. The next case closes it with Return, also
    // without terminating.
    EXPECT_EQ(delegate->quitConfirmation()->alert(), nullptr);
    chooseQuitThen([this] { sim->application().typeKey(36); });
    EXPECT_FALSE(delegate->lifecycle().terminating());
    EXPECT_FALSE(application().isTerminated());

    chooseQuitThen([this] { sim->application().clickAlertButton("Quit Tovaline"); });
    // Only the Quit button starts the shutdown. It finishes at the drain limit, because the fake
    // worker never answers.
    EXPECT_TRUE(delegate->lifecycle().terminating());
    scheduler.advance(ApplicationDelegate::drainLimit);
    EXPECT_TRUE(application().isTerminated());
    // Quit again once terminating does nothing.
    delegate->confirmQuit();
    EXPECT_EQ(delegate->quitConfirmation()->alert(), nullptr);
}

// ---- Shutdown

TEST_F(DelegateTest, TheShutdownRunsInOrderAndAnswersOncePreviewRequestsAreGone) {
    launch();
    ASSERT_TRUE(keystayRuns() && inputEnabled());
    // A request the worker never answers.
    connection->request(inventoryOf(7), {}, unheeded());
    ASSERT_GT(connection->pendingCount(), 0u);
    // The shutdown takes steps at once: it stops the permission timer, closes keystay's input,
    // disables input, shuts previews down and unregisters hot keys. The application itself only
    // ends after draining.
    application().terminate(nullptr);
    const double began = scheduler.now();
    EXPECT_TRUE(delegate->lifecycle().terminating());
    EXPECT_FALSE(delegate->hasPermissionTimer());
    EXPECT_FALSE(keystayRuns()) << "keystay's input closed";
    EXPECT_FALSE(inputEnabled());
    EXPECT_TRUE(delegate->thumbnails()->shuttingDown());
    EXPECT_FALSE(application().isTerminated());
    EXPECT_FALSE(desktop->events(EventKind::hotKeyUnregistered).empty());

    // A second request while draining changes nothing.
    application().terminate(nullptr);
    // Using the 3 s limit named later in this file, 2.95 s falls short of the limit and 3.05 s
    // passes it, so termination lands at the limit and not at the next look.
    scheduler.advance(2.95);
    EXPECT_FALSE(application().isTerminated());
    scheduler.advance(0.1);
    EXPECT_TRUE(application().isTerminated());
    EXPECT_LE(scheduler.now() - began, ApplicationDelegate::drainLimit + 0.05 + 1e-9);
    EXPECT_EQ(statusLine(), std::nullopt);
}

TEST_F(DelegateTest, AnAnsweredRequestLetsTheShutdownEndAtTheNextLook) {
    launch();
    connection->request(inventoryOf(7), {}, unheeded());
    ASSERT_GT(connection->pendingCount(), 0u);
    application().terminate(nullptr);
    scheduler.advance(0.2);
    EXPECT_FALSE(application().isTerminated());
    // The worker is killed: its requests end.
    connection->exitWorker();
    scheduler.advance(ApplicationDelegate::drainInterval);
    EXPECT_TRUE(application().isTerminated());
}

// ---- Updates

// 32 bytes in base64.
constexpr std::string_view updateKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The delegate with the simulated update framework: version 1.0 (build 1) with complete update
// settings, and a feed that offers 1.1 (build 2), installed on quit or at once.
class DelegateUpdateTest : public DelegateTest {
protected:
    using UpdateStatus = SwitcherApp::UpdateStatus;

    // bundleInfo must be complete before start() writes it to Info.json. The feed file offers a
    // newer build, so the update reads ready right after launch.
    void SetUp() override {
        DelegateTest::SetUp();
        namespace key = platform::updateSetting;
        bundleInfo = {{"CFBundleShortVersionString", "1.0"},
                      {"CFBundleVersion", "1"},
                      {std::string(key::feedURL), "https://updates.example.com/feed"},
                      {std::string(key::publicKey), std::string(updateKey)},
                      {std::string(key::automaticChecks), true},
                      {std::string(key::automaticUpdates), true},
                      {std::string(key::systemProfiling), false},
                      {std::string(key::sendsProfileInfo), false},
                      {std::string(key::verifiesBeforeExtraction), true}};
        // Launched at login: no setup window is up. Applications with launch dates, so the
        // window order can be saved.
        builder.scene().launchEvent = loginLaunch;
        // Each process gets a distinct, increasing launch date, so the saved window order can name
        // the applications.
        double launchedAt = 1.7e9;
        for (auto& process : builder.scene().processes) {
            process.launchDate = launchedAt++;
        }
        // The window order is saved only with a boot session to tie it to.
        testsupport::writeFile(path("boot_id"), "b7d2c1e0-5a3f-4e21-9c44-0f6a8d2e7b15\n");
        testsupport::writeFile(path("sim") / "update-feed.json",
                               R"({"items": [{"version": "2", "shortVersion": "1.1"}]})");
    }
    // A fresh desktop, preview worker and delegate, the update downloaded and offered; the
    // user's last input now.
    void start() {
        // On a repeat start, the old delegate and host are dropped and a new preview connection is
        // made, so no pending request or worker state carries into the next case.
        if (sim) {
            application().setDelegate(nullptr);
            delegate.reset();
            sim.reset();
            connection = std::make_shared<thumbnailtest::FakeConnection>();
        }
        testsupport::writeFile(
            path("Info.json"),
            platform::sim::propertyToJSON(platform::PropertyValue(bundleInfo)).dump());
        launch();
        // The menu must show the update ready and installable before any case begins.
        ASSERT_EQ(delegate->readUpdateState(),
                  (SwitcherApp::UpdateMenuState{UpdateStatus::ready, true}));
        // Typing now sets the idle clock to zero, so idle waits are measured from the end of
        // start().
        type();
    }
    // A key typed now.
    void type() { sim->eventInput().press(platform::sim::SimEventInput::keyNames[8].keyCode); }
    // Status passes until `seconds` from now have passed.
    void passFor(double seconds) {
        // Runs whole passes while the next one still ends by the deadline, with a tolerance of
        // 1e-9 against drift in the float sums. For example, with a 298 s wait every pass that
        // fits is run and none beyond it.
        const double end = scheduler.now() + seconds;
        while (scheduler.now() + ApplicationDelegate::statusInterval <= end + 1e-9) {
            pass();
        }
    }
    bool installed() const { return sim->updater().relaunchRequested(); }
    bool terminating() { return delegate->lifecycle().terminating(); }
    // Whether the shutdown is under way; then lets it end (the fake preview worker ends only at
    // the time limit).
    bool shutsDown() {
        if (!terminating()) {
            return false;
        }
        scheduler.advance(ApplicationDelegate::drainLimit);
        return application().isTerminated();
    }
    SwitcherApp::BackgroundUpdater& updates() const { return *delegate->updates(); }
    // An update relaunch under way as the framework would start it. An automatic one finds the
    // user idle: the 300 s pass while secure input holds the install back.
    void relaunchRequested(bool automatic) {
        if (automatic) {
            desktop->setSecureInput(true);
            passFor(SwitcherApp::BackgroundUpdater::automaticInstallIdleSeconds);
            desktop->setSecureInput(false);
        }
        // The updater flags make this termination an update relaunch, so terminate enters the
        // pending update path instead of the ordinary shutdown.
        updates().isRelaunching = true;
        updates().automaticInstallationRequested = automatic;
        application().terminate(nullptr);
    }
};

// The install needs 300 s of idle input. At 298 s nothing has happened, and at 302 s the window
// order has been saved, the shutdown runs and the relaunch is requested.
TEST_F(DelegateUpdateTest, AnAutomaticInstallWaitsFor300IdleSecondsAnd60AfterTheLastSettle) {
    start();
    passFor(298);
    EXPECT_FALSE(terminating());
    EXPECT_EQ(delegate->readUpdateState().status, UpdateStatus::ready);
    passFor(4);
    EXPECT_TRUE(ApplicationDelegate::findsUpdateReceipt(sim->host())) << "the order was saved";
    EXPECT_TRUE(shutsDown());
    EXPECT_TRUE(installed());

    // Each settle moment starts the 60 s again.
    const std::vector<std::pair<std::string, std::function<void()>>> settles = {
        {"Space", [this] { this->delegate->activeSpaceChanged(); }},
        {"display", [this] { this->delegate->screenParametersChanged(); }},
        {"wake",
         [this] {
             this->delegate->lifecycleChanged(true, ApplicationDelegate::SleepSource::system);
             this->delegate->lifecycleChanged(false, ApplicationDelegate::SleepSource::system);
         }},
        {"key tap", [this] { this->delegate->inputAvailabilityChanged(true); }},
    };
    // Each settle restarts a 60 s wait. A settle at 280 s followed by 58 s reaches 338 s, past the
    // 300 s idle but only 58 s after the settle, so it still holds. Four more seconds make 62 s
    // after the settle, and the install goes ahead.
    for (const auto& [name, change] : settles) {
        SCOPED_TRACE(name);
        start();
        passFor(280);
        change();
        passFor(58);
        EXPECT_FALSE(terminating());
        passFor(4);
        EXPECT_TRUE(shutsDown());
    }
}

// Each row turns one condition on, confirms that 400 s of passes start nothing, then turns it off.
// The next 360 s are enough for either the 300 s idle wait or the 60 s settle wait to run out.
TEST_F(DelegateUpdateTest, EachConditionAloneHoldsTheAutomaticInstallBack) {
    struct Case {
        const char* name;
        std::function<void(bool)> set;
    };
    const std::vector<Case> cases = {
        {"modifier",
         [this](bool on) {
             this->desktop->setModifierFlags(on ? platform::EventFlags::option : 0);
         }},
        {"mouse button", [this](bool on) { this->desktop->setPressedMouseButtons(on ? 2 : 0); }},
        {"full screen",
         [this](bool on) {
             this->desktop->setPresentationOptions(on ? platform::PresentationOptions::fullScreen
                                                      : 0);
         }},
        {"menu open",
         [this](bool on) { on ? void(this->menus().open()) : void(this->menus().close()); }},
        {"secure input", [this](bool on) { this->desktop->setSecureInput(on); }},
        {"screen locked", [this](bool on) { this->desktop->setScreenLocked(on); }},
        // A request the worker holds on to: not even retiring the worker ends it.
        {"previews pending",
         [this](bool on) {
             // deferRetirement keeps the request alive through worker retirement, so only
             // exitWorker clears it when the condition ends.
             this->connection->deferRetirement = on;
             on ? void(this->connection->request(inventoryOf(7), {}, unheeded()))
                : this->connection->exitWorker();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        c.set(true);
        passFor(400);
        EXPECT_FALSE(terminating());
        EXPECT_FALSE(delegate->updateTerminationPending());
        EXPECT_EQ(delegate->readUpdateState().status, UpdateStatus::ready);
        c.set(false);
        passFor(360);
        EXPECT_TRUE(shutsDown()) << "installs once the condition is gone";
    }
}

TEST_F(DelegateUpdateTest, AUserInstallWaitsThroughAnOpenSessionAndAQuitAlertClosesForIt) {
    start();
    // A quit alert is up when the install is chosen.
    scheduler.mainLoop().postAfter(0.1, [this] {
        // Holding Command and pressing Tab opens a switching session while the quit alert is up.
        // Choosing the install then closes the alert through an interrupt.
        sim->eventInput().modifier(platform::sim::SimEventInput::command, true);
        sim->eventInput().press(platform::sim::SimEventInput::tab);
        delegate->runUpdate();
    });
    ASSERT_TRUE(menus().open());
    ASSERT_TRUE(menus().choose("Quit Tovaline"));
    settle();
    EXPECT_TRUE(delegate->quitConfirmation()->interrupted());
    EXPECT_EQ(delegate->quitConfirmation()->alert(), nullptr);
    ASSERT_TRUE(delegate->updateTerminationPending());
    // While Command is held, the install stays pending for all 30 s without terminating. Releasing
    // Command ends the session, and the install follows within a second.
    scheduler.advance(30);
    EXPECT_FALSE(terminating()) << "waits while the session is open";
    EXPECT_TRUE(delegate->updateTerminationPending());
    sim->eventInput().modifier(platform::sim::SimEventInput::command, false);
    scheduler.advance(1);
    EXPECT_TRUE(shutsDown());
    EXPECT_TRUE(installed());
}

TEST_F(DelegateUpdateTest, ATerminationSignalCancelsAPendingRelaunchAndQuitsWithoutAReceipt) {
    // The signal comes once the window order's save has begun on the catalog's queue.
    const auto signalWhileSaving = [this](bool automatic) {
        // The check re-posts itself on the catalog's queue until the order save is pending, then
        // signals on the main loop. It holds only a weak reference to itself, so the function does
        // not keep itself alive.
        auto look = std::make_shared<std::function<void()>>();
        *look = [this, weak = std::weak_ptr(look)] {
            if (delegate->updateOrderPending()) {
                scheduler.mainLoop().post([this] { delegate->receiveTerminationSignal(); });
            } else if (const auto again = weak.lock()) {
                SwitcherApp::WindowServiceTesting::state(*delegate->service()).post(*again);
            }
        };
        relaunchRequested(automatic);
        SwitcherApp::WindowServiceTesting::state(*delegate->service()).post(*look);
        settle();
    };
    // Four moments for the signal: a user install waiting on an open session, an automatic install
    // before input has answered, and either kind while its order is being saved.
    const std::vector<std::pair<std::string, std::function<void()>>> moments = {
        {"user install, session open",
         [this] {
             sim->eventInput().modifier(platform::sim::SimEventInput::command, true);
             sim->eventInput().press(platform::sim::SimEventInput::tab);
             relaunchRequested(false);
             scheduler.advance(30);
             EXPECT_TRUE(delegate->updateTerminationPending()) << "waits for the session";
             delegate->receiveTerminationSignal();
         }},
        {"automatic install, input not yet answered",
         [this] {
             relaunchRequested(true);
             delegate->receiveTerminationSignal();
         }},
        {"user install, order being saved", [signalWhileSaving] { signalWhileSaving(false); }},
        {"automatic install, order being saved", [signalWhileSaving] { signalWhileSaving(true); }},
    };
    for (const auto& [name, signalWhilePending] : moments) {
        SCOPED_TRACE(name);
        start();
        signalWhilePending();
        // In every moment the signal drops the pending relaunch. The ordinary shutdown ends the
        // application, and even after the save limit no receipt exists, so no relaunch install
        // follows.
        EXPECT_FALSE(delegate->updateTerminationPending());
        EXPECT_TRUE(shutsDown()) << "the ordinary shutdown, answered within its 3 s";
        scheduler.advance(ApplicationDelegate::orderSaveLimit);
        EXPECT_FALSE(ApplicationDelegate::findsUpdateReceipt(sim->host()));
    }
}

// Each refusal is tried for both automatic and user installs, with and without a signal arriving
// while the relaunch is pending.
TEST_F(DelegateUpdateTest, ARefusedRelaunchLeavesTheApplicationRunningUnlessASignalWaits) {
    struct Refusal {
        const char* name;
        std::function<void()> cause;
        bool orderLost;
        // The menu afterwards: the install offered again, or the framework's failure.
        UpdateStatus status = UpdateStatus::ready;
    };
    const std::vector<Refusal> refusals = {
        {"input busy",
         [this] { delegate->inputIdleForUpdate(false, delegate->updateTerminationGeneration()); },
         false},
        // Without a boot session the receipt cannot be written.
        {"order not saved", [this] { std::filesystem::remove(path("boot_id")); }, true},
        {"order saved too late",
         [this] {
             // The catalog is busy for 2.5 s from the moment the save begins (none begins
             // once a signal has ended the relaunch).
             auto hold = std::make_shared<std::function<void()>>();
             *hold = [this, weak = std::weak_ptr(hold)] {
                 if (delegate->updateOrderPending()) {
                     // Spends 2.5 s of clock time on the catalog's queue while the save is
                     // pending, which pushes it past the save limit.
                     sim->host().clock.spend(ApplicationDelegate::orderSaveLimit + 0.5);
                 } else if (const auto again = weak.lock();
                            again && delegate->updateTerminationPending()) {
                     SwitcherApp::WindowServiceTesting::state(*delegate->service()).post(*again);
                 }
             };
             SwitcherApp::WindowServiceTesting::state(*delegate->service()).post(*hold);
             settle();
         },
         true},
        {"framework gives up",
         [this] {
             // Reports an error to the updater, which leaves the menu showing a failure instead of
             // offering the install again.
             updates().updateFailed({"UpdateFramework", 3001, "broken", 0, std::nullopt});
         },
         false, UpdateStatus::failed},
    };
    for (const Refusal& refusal : refusals) {
        for (const bool automatic : {true, false}) {
            for (const bool signalled : {false, true}) {
                SCOPED_TRACE(std::string(refusal.name) + (automatic ? ", automatic" : ", user") +
                             (signalled ? ", SIGTERM while pending" : ""));
                start();
                relaunchRequested(automatic);
                ASSERT_TRUE(delegate->updateTerminationPending());
                if (signalled) {
                    delegate->receiveTerminationSignal();
                }
                refusal.cause();
                // The advance outlasts both the save limit and the drain, so any refused or
                // signalled path has finished by the checks below.
                scheduler.advance(ApplicationDelegate::orderSaveLimit +
                                  ApplicationDelegate::drainLimit + 1);
                EXPECT_FALSE(delegate->updateTerminationPending());
                EXPECT_FALSE(ApplicationDelegate::findsUpdateReceipt(sim->host()));
                // Without a signal, the application keeps running with input back on. With one,
                // the ordinary shutdown ends it.
                EXPECT_EQ(application().isTerminated(), signalled)
                    << "a remembered signal ends the application by the ordinary shutdown";
                if (signalled) {
                    continue;
                }
                EXPECT_TRUE(inputEnabled());
                EXPECT_EQ(delegate->readUpdateState().status, refusal.status);
                // The postponed notice appears only when a user install lost its window order. An
                // automatic install says nothing.
                EXPECT_EQ(statusLine(),
                          refusal.orderLost && !automatic
                              ? std::optional<std::string>(ApplicationDelegate::updatePostponedText)
                              : std::nullopt);
            }
        }
    }
}

} // namespace

// What the simulated desktop offers the application shell: the permissions and their requests,
// opened URLs and the login item, sleep and wake, displays, and the screen lock.

#include "platform/ScreenCapture.h"
#include "support/SimDesk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::WorkspaceNotification;
using platform::sim::Desktop;
using platform::sim::EventKind;
using platform::sim::SceneBuilder;
using SwitcherCore::Rect;

// Adds to the shared SimDesk fixture a log of workspace notifications, in the order the main loop
// delivers them.
struct Desk : testsupport::SimDesk {
    using SimDesk::SimDesk;
    // The workspace notifications heard on the main loop, by their system names.
    std::vector<std::string>& listen(std::vector<WorkspaceNotification> notifications) {
        // Every notification gets its own observer appending to the same vector. The returned
        // reference stays valid while the Desk lives.
        for (const auto notification : notifications) {
            host().workspace.addObserver(notification, [this](const platform::WorkspaceEvent& e) {
                heard.emplace_back(platform::workspaceNotificationName(e.notification));
            });
        }
        return heard;
    }
    std::vector<std::string> heard;
};

// Both permissions start denied. Across the three trust checks only one prompt is recorded, and
// requestAccess records one request while returning false.
TEST(SimShellPermissions, TrustAndCaptureAreOneStateWithTheirRequestsRecorded) {
    Desk desk([](SceneBuilder& b) {
        b.scene().accessibilityTrusted = false;
        b.scene().screenCapture.permitted = false;
    });
    auto& ax = desk.host().accessibility;
    auto& capture = desk.host().screenCapture;
    EXPECT_FALSE(ax.isProcessTrusted());
    EXPECT_FALSE(ax.isProcessTrustedWithOptions(true));
    EXPECT_FALSE(ax.isProcessTrustedWithOptions(false));
    EXPECT_FALSE(capture.requestAccess());
    EXPECT_EQ(desk.desktop->count(EventKind::accessibilityPromptShown), 1u);
    EXPECT_EQ(desk.desktop->count(EventKind::screenCaptureAccessRequested), 1u);

    // The trust that event taps obey is the one the application reads.
    EXPECT_TRUE(desk.desktop->setAccessibilityTrusted(true));
    EXPECT_TRUE(ax.isProcessTrustedWithOptions(true));
    // Once trusted, asking with a prompt option shows no further prompt.
    EXPECT_EQ(desk.desktop->count(EventKind::accessibilityPromptShown), 1u) << "no prompt: trusted";
    // Creating the tap succeeds only because the trust set above is the same state the tap checks.
    EXPECT_TRUE(desk.desktop->createEventTap(
        0, [](std::uint32_t, const platform::InputEvent&) { return false; }));
    desk.desktop->editScreenCapture(
        [](platform::sim::ScreenCaptureSpec& c) { c.permitted = true; });
    EXPECT_TRUE(capture.preflightAccess());
    EXPECT_TRUE(capture.requestAccess());
    // Only the setAccessibilityTrusted change is logged as a trust change, as "granted".
    EXPECT_EQ(desk.details(EventKind::accessibilityTrustChanged),
              std::vector<std::string>{"granted"});
}

TEST(SimShellWorkspace, OpenedURLsAndLoginItemsSettingsAreRecordedAndCanBeRefused) {
    // Each pass builds a new Desk, so its event log starts empty.
    for (const bool refused : {false, true}) {
        Desk desk([&](SceneBuilder& b) {
            b.scene().openURLRefused = refused;
            b.scene().loginItemStatus = platform::LoginItemStatus::requiresApproval;
        });
        auto& workspace = desk.host().workspace;
        // A refused open returns false and is still logged, with "refused " before the URL.
        EXPECT_EQ(workspace.openURL("x-apple.systempreferences:pane"), !refused);
        workspace.openLoginItemsSettings();
        // The login item status is reported as the scene set it, whether or not opening is
        // refused.
        EXPECT_EQ(workspace.mainApplicationLoginItemStatus(),
                  platform::LoginItemStatus::requiresApproval);
        EXPECT_EQ(desk.details(EventKind::urlOpened),
                  std::vector<std::string>{refused ? "refused x-apple.systempreferences:pane"
                                                   : "x-apple.systempreferences:pane"});
        EXPECT_EQ(desk.details(EventKind::loginItemsSettingsOpened),
                  std::vector<std::string>{refused ? "refused" : ""});
    }
}

TEST(SimShellWorkspace, SleepAndWakeOfTheSystemAndTheScreensAreAnnouncedOncePerChange) {
    Desk desk;
    auto& heard = desk.listen({WorkspaceNotification::willSleep, WorkspaceNotification::didWake,
                               WorkspaceNotification::screensDidSleep,
                               WorkspaceNotification::screensDidWake});
    using Source = Desktop::SleepSource;
    EXPECT_TRUE(desk.desktop->setAsleep(Source::screens, true));
    EXPECT_TRUE(desk.desktop->setAsleep(Source::system, true));
    // setAsleep returns false when the source is already in the asked state, and nothing is
    // announced for it.
    EXPECT_FALSE(desk.desktop->setAsleep(Source::system, true)) << "asleep already";
    EXPECT_TRUE(desk.desktop->setAsleep(Source::system, false));
    EXPECT_TRUE(desk.desktop->setAsleep(Source::screens, false));
    EXPECT_TRUE(heard.empty()) << "delivered on the main loop";
    // Notifications are queued to the main loop and arrive only now, in the order of the four
    // accepted changes.
    desk.scheduler.runUntilIdle();
    EXPECT_EQ(heard, (std::vector<std::string>{"NSWorkspaceScreensDidSleepNotification",
                                               "NSWorkspaceWillSleepNotification",
                                               "NSWorkspaceDidWakeNotification",
                                               "NSWorkspaceScreensDidWakeNotification"}));
    EXPECT_EQ(desk.details(EventKind::powerChanged),
              (std::vector<std::string>{"screens asleep", "system asleep", "system awake",
                                        "screens awake"}));
}

TEST(SimShellScreens, DisplaysComeGoAndResizeWithTheScreenParametersAnnounced) {
    std::uint32_t window = 0;
    Desk desk([&](SceneBuilder& b) {
        const auto second = b.display();
        const auto pid = b.application("Atlas");
        window = b.window(pid, "Doc", [&](platform::sim::WindowSpec& w) {
            w.spaces = {b.scene().displays[1].currentSpace};
        });
        (void)second;
    });
    auto& heard = desk.listen({WorkspaceNotification::applicationDidChangeScreenParameters,
                               WorkspaceNotification::activeSpaceDidChange});
    ASSERT_EQ(desk.host().screens.screens().size(), 2u);

    // Display 3 does not exist yet, so setting its frame adds it.
    EXPECT_TRUE(desk.desktop->setDisplayFrame(3, Rect(2880, 0, 1920, 1080))); // plugged in
    EXPECT_TRUE(desk.desktop->setDisplayFrame(2, Rect(1440, 0, 1280, 800)));  // resized
    // The first display must keep its origin, so a frame at x = 10 is refused. Removing it, or an
    // unknown id, is refused too.
    EXPECT_FALSE(desk.desktop->setDisplayFrame(1, Rect(10, 0, 1440, 900)))
        << "the first display stays at the origin";
    EXPECT_FALSE(desk.desktop->removeDisplay(1));
    EXPECT_FALSE(desk.desktop->removeDisplay(9));
    // The window on display 2's Space moves to display 1's current Space.
    EXPECT_TRUE(desk.desktop->removeDisplay(2)); // unplugged: its window comes to display 1
    desk.scheduler.runUntilIdle();

    const auto scene = desk.desktop->scene();
    ASSERT_EQ(scene.displays.size(), 2u);
    EXPECT_EQ(scene.displays[1].id, 3u);
    // The top 25 points are taken from the visible frame: 1080 − 25 = 1055 high, starting at y =
    // 25.
    EXPECT_EQ(scene.displays[1].visibleFrame, Rect(2880, 25, 1920, 1055));
    EXPECT_EQ(scene.windows.front().number, window);
    EXPECT_EQ(scene.windows.front().spaces,
              std::vector<std::uint64_t>{scene.displays[0].currentSpace});
    // One screen-parameters notification for each of the three accepted changes. No active-Space
    // change is heard even though the window moved Spaces.
    EXPECT_EQ(heard,
              std::vector<std::string>(3, "NSApplicationDidChangeScreenParametersNotification"));
}

TEST(SimShellSession, LockingTheScreenMarksTheSessionDictionaryAndKeepsItsOtherEntries) {
    Desk desk([](SceneBuilder& b) {
        b.scene().screenCapture.session = platform::PropertyValue(platform::PropertyDictionary{
            {std::string(platform::SessionKey::onConsole), true}, {"kCGSSessionUserIDKey", 501}});
    });
    auto& capture = desk.host().screenCapture;
    // A missing dictionary, a missing entry or a false entry all count as unlocked.
    const auto locked = [&] {
        const auto session = capture.currentSessionDictionary();
        const auto* entry = session ? session->find(platform::SessionKey::screenIsLocked) : nullptr;
        return entry != nullptr && entry->truth() == true;
    };
    EXPECT_FALSE(locked());
    desk.desktop->setScreenLocked(true);
    EXPECT_TRUE(locked());
    // Locking adds its entry and keeps the user id the scene provided.
    EXPECT_EQ(capture.currentSessionDictionary()->find("kCGSSessionUserIDKey")->integer(), 501);
    desk.desktop->setScreenLocked(false);
    EXPECT_FALSE(locked());

    // A session the system could not read gets one on the console.
    desk.desktop->editScreenCapture([](platform::sim::ScreenCaptureSpec& c) { c.session.reset(); });
    desk.desktop->setScreenLocked(true);
    EXPECT_TRUE(locked());
    // The dictionary created for the lock marks the session as on the console.
    EXPECT_EQ(capture.currentSessionDictionary()->find(platform::SessionKey::onConsole)->truth(),
              true);
}

} // namespace

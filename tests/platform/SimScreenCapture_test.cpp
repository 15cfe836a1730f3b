/*
 * Tests the simulated screen-capture facility: its permission, session and version answers, the
 * listing of shareable windows, and single-window captures by stream or screenshot. The fixture
 * records a scene in a SceneBuilder, and start() turns it into a Desktop and a SimHost driven by a
 * ManualScheduler. Tests therefore edit builder.scene() before start() and use the Desktop's edit
 * calls afterwards. list() and shoot() make asynchronous requests whose handlers write into shared
 * result structs. Each test advances the scheduler's clock to decide how much of that work has run
 * before it checks the results.
 */
#include "platform/ManualScheduler.h"
#include "platform/sim/PixelPattern.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace platform;
using namespace platform::sim;

// "Mail" with a window on screen, one on another Space, one that is not shareable and one in
// the desktop's layer.
class SimScreenCaptureTest : public ::testing::Test {
protected:
    // Only window numbers and the pid are kept. The order of these builder calls is the order
    // list(false, false) reports the listed windows: inbox, elsewhere, wallpaper.
    SimScreenCaptureTest() {
        const auto display = builder.display();
        const auto away = builder.space(display);
        mail = builder.application("Mail");
        inbox = builder.window(
            mail, "Inbox", [](WindowSpec& w) { w.frame = SwitcherCore::Rect(10, 40, 1000, 500); });
        elsewhere = builder.window(mail, "Drafts", [&](WindowSpec& w) { w.spaces = {away}; });
        secret = builder.window(mail, "Secret", [](WindowSpec& w) { w.capture.shareable = false; });
        wallpaper = builder.window(mail, "Wallpaper", [](WindowSpec& w) { w.layer = -2; });
    }

    // Builds the desktop from the scene as it is now, so a later builder.scene() edit has no
    // effect. A failed build prints the builder's error message.
    void start() {
        std::string error;
        desktop = builder.desktop(&error);
        ASSERT_TRUE(desktop) << error;
        sim = std::make_unique<SimHost>(scheduler, desktop);
    }
    // Valid only after start(), since sim is null until then.
    ScreenCapture& capture() { return sim->host().screenCapture; }

    // Copies what one shareableContent handler received. called stays false if the handler had not
    // run when the copy was taken. ids() uses content.value(), which throws
    // std::bad_optional_access when the answer carried no content.
    struct Content {
        bool called = false;
        bool onMainThread = true;
        std::optional<ShareableContent> content;
        std::optional<CaptureError> error;
        std::vector<std::uint32_t> ids() const {
            std::vector<std::uint32_t> ids;
            for (const auto& w : content.value().windows) {
                ids.push_back(w.windowID);
            }
            return ids;
        }
    };
    // The result is shared with the handler so it stays valid whenever the handler runs. The
    // returned copy shows only what happened within `wait` seconds. For example, with contentDelay
    // 0.5 a wait of 0.5 is needed, while the default 0 only runs work that is already due.
    Content list(bool excludeDesktop, bool onScreenOnly, double wait = 0) {
        auto result = std::make_shared<Content>();
        capture().shareableContent(excludeDesktop, onScreenOnly,
                                   [this, result](auto content, auto error) {
                                       result->called = true;
                                       result->onMainThread = scheduler.isMainThread();
                                       result->content = std::move(content);
                                       result->error = error;
                                   });
        scheduler.advance(wait);
        return *result;
    }

    // Returned by pointer so a test can start several captures and inspect them after advancing
    // the clock.
    struct Captured {
        bool called = false;
        std::shared_ptr<const Image> image;
        std::optional<CaptureError> error;
    };
    // Starts a capture of `window` through a stream or as a screenshot.
    std::shared_ptr<Captured> shoot(std::uint32_t window, std::int64_t width, std::int64_t height,
                                    bool screenshot = false) {
        // The window as listed now; as only its number when the list has no such window.
        ShareableWindow target{window};
        // With the default zero query delay this listing answers at once. If it fails, or the
        // window is not listed (unshareable or removed), target keeps only the window number.
        if (const auto content = list(false, false).content) {
            for (const auto& w : content->windows) {
                // Keeps the last entry whose number matches. Window numbers are expected to be
                // unique.
                target = w.windowID == window ? w : target;
            }
        }
        auto result = std::make_shared<Captured>();
        auto handler = [result](std::shared_ptr<const Image> image, auto error) {
            result->called = true;
            result->image = std::move(image);
            result->error = error;
        };
        // A filter for an unlisted window carries only its number. For the unshareable window this
        // makes the capture answer noCaptureSource.
        const ContentFilter filter = capture().windowFilter(target);
        // The desktop logs the two paths differently in captureRequested details, as "screenshot
        // WxH" or "stream WxH".
        if (screenshot) {
            capture().captureScreenshot(filter, {.width = width, .height = height},
                                        std::move(handler));
        } else {
            capture().captureImage(filter, {.width = width, .height = height}, std::move(handler));
        }
        return result;
    }

    // Declared before sim, so it outlives it: members are destroyed in reverse order of
    // declaration.
    ManualScheduler scheduler;
    SceneBuilder builder;
    // Process id of the application, which listed windows report as owningApplication.
    std::int32_t mail = 0;
    std::uint32_t inbox = 0;
    std::uint32_t elsewhere = 0;
    std::uint32_t secret = 0;
    std::uint32_t wallpaper = 0;
    std::shared_ptr<Desktop> desktop;
    std::unique_ptr<SimHost> sim;
};

} // namespace

// The default scene grants access, has a console session and reports major version 15. One
// accepted edit raises exactly one screenCaptureChanged event.
TEST_F(SimScreenCaptureTest, AnswersThePermissionTheSessionAndTheSystemVersion) {
    start();
    EXPECT_TRUE(capture().preflightAccess());
    EXPECT_EQ(capture().currentSessionDictionary(),
              PropertyValue(PropertyDictionary{{std::string(SessionKey::onConsole), true}}));
    EXPECT_EQ(capture().operatingSystemMajorVersion(), 15);

    ASSERT_TRUE(desktop->editScreenCapture([](ScreenCaptureSpec& c) {
        c.permitted = false;
        c.session.reset();
        c.systemVersion = 26;
    }));
    EXPECT_FALSE(capture().preflightAccess());
    EXPECT_EQ(capture().currentSessionDictionary(), std::nullopt);
    EXPECT_EQ(capture().operatingSystemMajorVersion(), 26);
    EXPECT_EQ(desktop->count(EventKind::screenCaptureChanged), 1u);
    // A negative query delay is refused, and editScreenCapture returns false.
    EXPECT_FALSE(desktop->editScreenCapture([](ScreenCaptureSpec& c) { c.contentDelay = -1; }));
}

// Set on the builder's scene before start() so the desktop is built with the delay.
TEST_F(SimScreenCaptureTest, ListsShareableWindowsOnTheFacilitysQueueAfterTheQueryDelay) {
    builder.scene().screenCapture.contentDelay = 0.5;
    start();
    auto early = std::make_shared<bool>(false);
    capture().shareableContent(true, true, [early](auto, auto) { *early = true; });
    // At 0.4 s the handler is still pending. It runs once the clock reaches the 0.5 s delay.
    scheduler.advance(0.4);
    EXPECT_FALSE(*early);
    scheduler.advance(0.1);
    EXPECT_TRUE(*early);

    const Content all = list(false, false, 0.5);
    // The answer arrives off the main thread, on the facility's own queue.
    EXPECT_FALSE(all.onMainThread);
    // The unshareable window is left out. The window on the other Space is listed but marked not
    // on screen.
    EXPECT_EQ(all.ids(), (std::vector<std::uint32_t>{inbox, elsewhere, wallpaper}));
    const ShareableWindow& first = all.content->windows.front();
    EXPECT_EQ(first.frame, SwitcherCore::Rect(10, 40, 1000, 500));
    EXPECT_TRUE(first.isOnScreen);
    EXPECT_EQ(first.owningApplication, mail);
    EXPECT_FALSE(all.content->windows[1].isOnScreen);
    // With both flags set, only the on-screen window outside the desktop layer remains.
    EXPECT_EQ(list(true, true, 0.5).ids(), std::vector<std::uint32_t>{inbox});
    EXPECT_EQ(desktop->events(EventKind::shareableContentRequested).back().detail,
              "on screen only");

    // Each fault resets the spec to its defaults before one edit, so faults never stack. The
    // answer is expected with no wait, which needs the default delay to be zero.
    struct Fault {
        const char* name;
        std::function<void(ScreenCaptureSpec&)> edit;
        std::optional<std::int64_t> error; // none: neither content nor error
    };
    const std::vector<Fault> faults = {
        {"not permitted", [](auto& c) { c.permitted = false; }, CaptureErrorCode::userDeclined},
        {"error", [](auto& c) { c.contentError = -3812; }, -3812},
        {"missing", [](auto& c) { c.contentMissing = true; }, std::nullopt},
    };
    for (const Fault& fault : faults) {
        ASSERT_TRUE(desktop->editScreenCapture([&](ScreenCaptureSpec& c) {
            c = ScreenCaptureSpec{};
            fault.edit(c);
        }));
        const Content answer = list(false, false);
        EXPECT_TRUE(answer.called) << fault.name;
        EXPECT_FALSE(answer.content) << fault.name;
        EXPECT_EQ(answer.error,
                  fault.error ? std::optional(CaptureError{*fault.error}) : std::nullopt)
            << fault.name;
    }
}

TEST_F(SimScreenCaptureTest, CapturesDrawThePatternAtTheAskedSizePlusTheWindowsDeltas) {
    start();
    const auto shot = shoot(inbox, 512, 256, true);
    scheduler.runUntilIdle();
    ASSERT_TRUE(shot->called && shot->image);
    const auto expected = patternImage(inbox, "Inbox", 512, 256);
    const auto& pixels = *shot->image->pixels;
    EXPECT_EQ(pixels.width, 512);
    EXPECT_EQ(pixels.height, 256);
    // 4 bytes per pixel: 512 × 256 × 4 = 524288 bytes are compared with the reference pattern for
    // this window number and title.
    EXPECT_TRUE(std::equal(pixels.bytes.get(), pixels.bytes.get() + 512 * 256 * 4,
                           expected->pixels->bytes.get()));
    EXPECT_EQ(desktop->events(EventKind::captureRequested).back().detail, "screenshot 512x256");

    // The content deltas change the filter's rect: 1000 + 2 = 1002 wide and 500 − 1.5 = 498.5
    // high, at the origin. The image deltas change the delivered size: 100 + 3 = 103 by 50 − 1 =
    // 49. The delay holds the capture back for 2 s.
    ASSERT_TRUE(desktop->editWindow(inbox, [](WindowSpec& w) {
        w.capture.contentWidthDelta = 2;
        w.capture.contentHeightDelta = -1.5;
        w.capture.imageWidthDelta = 3;
        w.capture.imageHeightDelta = -1;
        w.capture.delay = 2;
    }));
    // The first listed window is inbox.
    const ContentFilter filter = capture().windowFilter(list(false, false).content->windows[0]);
    EXPECT_EQ(filter.contentRect, SwitcherCore::Rect(0, 0, 1002, 498.5));
    const auto late = shoot(inbox, 100, 50);
    scheduler.advance(1.9);
    EXPECT_FALSE(late->called);
    scheduler.advance(0.1);
    ASSERT_TRUE(late->image);
    EXPECT_EQ(late->image->pixels->width, 103);
    EXPECT_EQ(late->image->pixels->height, 49);
    EXPECT_EQ(desktop->events(EventKind::captureRequested).back().detail, "stream 100x50");
}

TEST_F(SimScreenCaptureTest, CapturesFailHangOrDrawNothingAsTheSceneSays) {
    builder.window(mail, "Hung", [](WindowSpec& w) { w.capture.hung = true; });
    builder.window(mail, "Broken", [](WindowSpec& w) { w.capture.error = -3811; });
    start();
    // The fixture added four windows at indices 0–3, so the two added here sit at 4 and 5.
    const auto hung = builder.scene().windows[4].number;
    const auto broken = builder.scene().windows[5].number;

    struct Case {
        const char* name;
        std::shared_ptr<Captured> result;
        std::optional<std::int64_t> error;
    };
    // All three captures start before any time passes. "too small" asks for a width of 1 and is
    // answered with neither image nor error.
    const std::vector<Case> table = {
        {"error", shoot(broken, 100, 50), -3811},
        {"not shareable", shoot(secret, 100, 50), CaptureErrorCode::noCaptureSource},
        {"too small", shoot(inbox, 1, 50), std::nullopt},
    };
    // The hung window never answers. elsewhere is removed after its capture is asked for but
    // before it runs, so that capture ends with noCaptureSource.
    const auto stuck = shoot(hung, 100, 50);
    const auto gone = shoot(elsewhere, 100, 50);
    ASSERT_TRUE(desktop->removeWindow(elsewhere));
    // An hour is far beyond any delay in this scene, so every capture that can finish has
    // finished.
    scheduler.advance(3600);
    for (const Case& test : table) {
        EXPECT_TRUE(test.result->called) << test.name;
        EXPECT_FALSE(test.result->image) << test.name;
        EXPECT_EQ(test.result->error,
                  test.error ? std::optional(CaptureError{*test.error}) : std::nullopt)
            << test.name;
    }
    EXPECT_FALSE(stuck->called);
    EXPECT_EQ(gone->error, CaptureError{CaptureErrorCode::noCaptureSource});

    // Withdrawing permission makes a new capture fail with userDeclined.
    ASSERT_TRUE(desktop->editScreenCapture([](ScreenCaptureSpec& c) { c.permitted = false; }));
    const auto declined = shoot(inbox, 100, 50);
    scheduler.runUntilIdle();
    EXPECT_EQ(declined->error, CaptureError{CaptureErrorCode::userDeclined});
}

// Windows without a listEntry report sharingState 1. Scene window 1's entry sets 0, and the list
// is expected to keep scene order.
TEST_F(SimScreenCaptureTest, TheWindowListSaysEachWindowIsSharedUnlessItsEntrySaysOtherwise) {
    builder.scene().windows[1].listEntry = {{std::string(WindowKey::sharingState), 0}};
    start();
    const auto list = sim->host().windowServer.copyWindowList(WindowListOption::all, 0);
    ASSERT_TRUE(list && list->array());
    const auto sharing = [&](std::size_t i) {
        return (*list->array())[i].find(WindowKey::sharingState)->integer();
    };
    EXPECT_EQ(sharing(0), 1);
    EXPECT_EQ(sharing(1), 0);
}

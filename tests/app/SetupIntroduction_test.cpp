/*
 * Tests for a three-step setup window covering accessibility, previews, then trying the switcher.
 * The current step is derived from two permission flags plus a "Not Now" deferral that counts only
 * at the previews step. Presenting builds the window and shows that step's texts, buttons and
 * indicator. Button clicks either request a permission or bring the step up to date, and the last
 * step completes. Closing the window ends the introduction without completing it, and presenting
 * it again starts afresh. Further tests check the window's geometry and the icon it picks.
 */
#include "SwitcherApp/SetupIntroduction.h"
#include "platform/interface/Color.h"
#include "platform/interface/Controls.h"
#include "platform/interface/Text.h"
#include "platform/interface/View.h"
#include "platform/interface/Window.h"
#include "tests/support/SimDesk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using platform::Rect;
using platform::sim::EventKind;
using SwitcherApp::SetupIntroduction;
using SwitcherApp::SetupProgress;
using Step = SetupProgress::Step;

// A simulated desktop with the introduction built on its host. The callbacks read `permissions` at
// each call, so a test can change the grants between steps, and they record requests and presented
// steps in order.
struct SetupWorld : testsupport::SimDesk {
    explicit SetupWorld(const std::function<void(platform::sim::SceneBuilder&)>& edit = {})
        : SimDesk(edit) {
        setup = SetupIntroduction::make(
            host(), {.permissions = [this] { return permissions; },
                     .requestAccessibility = [this] { calls.push_back("request accessibility"); },
                     .requestPreviews = [this] { calls.push_back("request previews"); },
                     .completed = [this] { calls.push_back("completed"); },
                     .presented = [this](Step step) { presented.push_back(step); }});
    }
    // The step is empty once the introduction has completed or its window was closed.
    std::optional<Step> step() const { return setup->progress().step; }

    SetupIntroduction::Permissions permissions{};
    std::vector<std::string> calls;
    std::vector<Step> presented;
    std::shared_ptr<SetupIntroduction> setup;
};

TEST(SetupSteps, TheStepFollowsThePermissionsAndAPutOffPreview) {
    const struct {
        bool accessibility;
        bool previews;
        bool deferred;
        Step step;
    } cases[] = {
        {false, false, false, Step::accessibility}, {false, true, false, Step::accessibility},
        {false, false, true, Step::accessibility},  {true, false, false, Step::previews},
        {true, false, true, Step::trySwitching},    {true, true, false, Step::trySwitching},
    };
    // Missing accessibility always gives the accessibility step. With accessibility granted, the
    // previews step applies unless previews are granted or were put off.
    for (const auto& c : cases) {
        SetupProgress progress;
        progress.previewsDeferred = c.deferred;
        EXPECT_EQ(progress.derivedStep(c.accessibility, c.previews), c.step)
            << c.accessibility << c.previews << c.deferred;
    }
    // "Not Now" counts on the previews step only.
    SetupProgress progress{Step::accessibility, false};
    // At the accessibility step the deferral is ignored and not recorded.
    progress.deferPreviews(true);
    EXPECT_EQ(progress.step, Step::accessibility);
    EXPECT_FALSE(progress.previewsDeferred);
    progress.step = Step::previews;
    // At the previews step the deferral is recorded even with a false argument, and the step then
    // falls back to accessibility.
    progress.deferPreviews(false);
    EXPECT_EQ(progress.step, Step::accessibility) << "Accessibility went missing meanwhile";
    EXPECT_TRUE(progress.previewsDeferred);
}

TEST(SetupSteps, EachStepShowsItsTextsIndicatorAndButtons) {
    const struct {
        bool accessibility;
        bool previews;
        Step step;
        const char* heading;
        const char* primary;
        bool later;
        const char* indicator;
    } cases[] = {
        {false, false, Step::accessibility, "Enable window switching",
         "Open Accessibility Settings", false, "Step 1 of 3: Window switching"},
        {true, false, Step::previews, "Enable window previews", "Enable Window Previews", true,
         "Step 2 of 3: Window previews"},
        {true, true, Step::trySwitching, "Try \u2318Tab", "Start Switching", false,
         "Step 3 of 3: Try \u2318Tab"},
    };
    // Each case uses a fresh world, so exactly one step has been presented.
    for (const auto& c : cases) {
        SetupWorld world;
        world.permissions = {c.accessibility, c.previews};
        world.setup->present();
        EXPECT_EQ(world.step(), c.step);
        EXPECT_EQ(world.presented, std::vector<Step>{c.step});
        const auto& texts = SetupIntroduction::text(c.step);
        EXPECT_EQ(world.setup->heading().text(), c.heading);
        EXPECT_EQ(world.setup->detail().text(), texts.detail);
        EXPECT_EQ(world.setup->note().text(), texts.note);
        EXPECT_EQ(world.setup->primaryButton().title(), c.primary);
        EXPECT_EQ(world.setup->laterButton().isHidden(), !c.later) << c.heading;
        const auto& indicator = world.setup->stepIndicator();
        // The indicator reports the step's integer value as its accessibility value.
        EXPECT_EQ(indicator.accessibilityValue(), static_cast<std::int64_t>(c.step));
        EXPECT_EQ(indicator.accessibilityLabel(), c.indicator);
        EXPECT_EQ(indicator.accessibilityRole(), "AXProgressIndicator");
        // Presenting makes the window key and activates the application.
        EXPECT_TRUE(world.setup->window()->isKeyWindow());
        EXPECT_TRUE(world.host().interfaceObjects.application().isActive());
    }
}

TEST(SetupSteps, WithBothPermissionsTheTryIsCurrentAfterTwoFilledDots) {
    // The recorder keeps only rounded fills with a positive radius, plus every stroke. Each is
    // keyed by its rounded centre x, and strokes also by colour and width; an accent-coloured
    // stroke marks the current dot.
    struct Recorder final : platform::GraphicsContext {
        void fillRoundedRect(Rect rect, double radius, const platform::Color&) override {
            if (radius > 0) {
                shapes.push_back("filled " + std::to_string(std::lround(rect.midX())));
            }
        }
        void strokeRoundedRect(Rect rect, double, const platform::Color& color,
                               double width) override {
            shapes.push_back((color == platform::Color::system(platform::SystemColor::controlAccent)
                                  ? "current "
                                  : "ahead ") +
                             std::to_string(std::lround(rect.midX())) + " " +
                             std::to_string(std::lround(width)));
        }
        void drawText(std::string_view, Rect, const platform::Font&, const platform::Color&,
                      platform::TextAlignment) override {}
        std::vector<std::string> shapes;
    };
    SetupWorld world;
    world.permissions = {true, true};
    world.setup->present();
    Recorder recorder;
    // Both earlier steps are done, so their dots are filled. The third dot is the current one and
    // is stroked with width 2, so no dot is ahead.
    world.setup->stepIndicator().draw(recorder);
    // 452 points wide: dots at 64, 226 and 388.
    EXPECT_EQ(recorder.shapes,
              (std::vector<std::string>{"filled 64", "filled 226", "current 388 2"}));
}

TEST(SetupFlow, ButtonsRequestOrBringTheStepUpToDateAndTheTryEndsTheIntroduction) {
    SetupWorld world;
    world.setup->present();
    // With accessibility still missing, the first click asks for it.
    world.setup->primaryClicked();
    EXPECT_EQ(world.calls, std::vector<std::string>{"request accessibility"});

    // Granted in System Settings before the timer noticed: the click only moves on.
    world.permissions.accessibility = true;
    // The permission is now granted, so this click re-derives the step to previews without a
    // second request, and calls stays at 1.
    world.setup->primaryClicked();
    EXPECT_EQ(world.step(), Step::previews);
    EXPECT_EQ(world.calls.size(), 1u);
    world.setup->primaryClicked();
    EXPECT_EQ(world.calls.back(), "request previews");

    // "Not Now": the try, and a refresh keeps it although previews are still missing.
    world.setup->laterClicked();
    EXPECT_EQ(world.step(), Step::trySwitching);
    // The refresh re-derives the step, but the deferral keeps it at trying even though previews
    // are still not granted.
    world.setup->refresh();
    EXPECT_EQ(world.step(), Step::trySwitching);
    EXPECT_EQ(world.presented,
              (std::vector<Step>{Step::accessibility, Step::previews, Step::trySwitching}));

    // Clicking at the last step completes the introduction: the step clears, the window hides and
    // the application hides.
    world.setup->primaryClicked();
    EXPECT_EQ(world.calls.back(), "completed");
    EXPECT_FALSE(world.step());
    EXPECT_FALSE(world.setup->window()->isVisible());
    EXPECT_TRUE(world.host().interfaceObjects.application().isHidden());
    // Once finished, clicks and refreshes are ignored, and calls stays at request accessibility,
    // request previews and completed.
    world.setup->primaryClicked();
    world.setup->refresh();
    EXPECT_EQ(world.calls.size(), 3u) << "nothing once finished";
}

TEST(SetupFlow, ClosingTheWindowEndsItUncompletedAndALaterPresentationStartsAfresh) {
    SetupWorld world;
    world.permissions = {true, false};
    world.setup->present();
    world.setup->laterClicked();
    ASSERT_EQ(world.step(), Step::trySwitching);
    // The window's own close button ends the introduction without calling completed.
    world.sim->application().clickCloseButton(*world.setup->window());
    EXPECT_FALSE(world.step());
    EXPECT_TRUE(world.calls.empty()) << "not completed";
    world.setup->refresh();
    EXPECT_FALSE(world.step());

    // Presenting again drops the earlier deferral, so permissions of {true, false} give the
    // previews step.
    world.setup->present();
    EXPECT_EQ(world.step(), Step::previews) << "the earlier Not Now is forgotten";
    EXPECT_TRUE(world.setup->window()->isVisible());

    // Permissions that change under an open window move it along at the next refresh.
    world.permissions = {false, false};
    // A refresh while the window is open re-derives the step from the current permissions.
    world.setup->refresh();
    EXPECT_EQ(world.step(), Step::accessibility);
}

TEST(SetupWindow, TheWindowFitsItsStepKeepingItsTopLeftCornerAndShowsWhatAPersonReads) {
    SetupWorld world(
        [](platform::sim::SceneBuilder& b) { b.scene().screenCapture.systemVersion = 26; });
    world.setup->present();
    platform::Window& window = *world.setup->window();
    EXPECT_EQ(window.title(), "Tovaline");
    EXPECT_FALSE(window.settings().releasedWhenClosed);
    EXPECT_EQ(window.settings().animationBehavior, platform::WindowAnimationBehavior::none);
    // The width is fixed at 500, and a centre x of 720 is half of the 1440-point visible width.
    const Rect first = window.frame();
    EXPECT_EQ(first.width(), 500);
    // Centred on the screen (1440 x 875 visible) before it took its height.
    EXPECT_EQ(first.midX(), 720);
    const auto& content = *window.contentView();
    ASSERT_EQ(content.subviews().size(), 1u);
    const auto& stack = *content.subviews().front();
    // The window height is the stack's height rounded up plus a 24-point margin above and below
    // (48), and the stack sits at (24, 24).
    EXPECT_EQ(first.height(), std::ceil(stack.frame().height()) + 48);
    EXPECT_EQ(stack.frame().origin, (platform::Point{24, 24}));

    world.permissions = {true, false};
    world.setup->refresh();
    const Rect second = window.frame();
    EXPECT_NE(second.height(), first.height()) << "the previews step says more";
    // Keeping minX and maxY while the height changes keeps the top-left corner fixed.
    EXPECT_EQ(second.minX(), first.minX());
    EXPECT_EQ(second.maxY(), first.maxY());

    EXPECT_EQ(world.setup->primaryButton().tintProminence(), 2);
    // The two buttons form a key-view loop, and no initial first responder is set.
    EXPECT_EQ(world.setup->laterButton().nextKeyView().get(), &world.setup->primaryButton());
    EXPECT_EQ(world.setup->primaryButton().nextKeyView().get(), &world.setup->laterButton());
    EXPECT_FALSE(window.initialFirstResponder());

    const auto shown = world.desktop->events(EventKind::windowOrderedFront);
    ASSERT_EQ(shown.size(), 1u);
    // The ordered-front event describes the window by its title, its heading and its primary
    // button title.
    EXPECT_EQ(shown.front().detail,
              "window: \"Tovaline\" Enable window switching [Open Accessibility Settings]");
    // A person clicks the button the window shows.
    EXPECT_TRUE(world.sim->application().clickWindowButton("Not Now"));
    // The permissions are {true, false} after the refresh above, so Not Now at the previews step
    // moves on to trying.
    EXPECT_EQ(world.step(), Step::trySwitching);
}

TEST(SetupWindow, TheIconIsTheBundlesOwnOrElseTheApplications) {
    // Runs once without and once with a bundled image under the application's name.
    for (const bool bundled : {false, true}) {
        SetupWorld world;
        if (bundled) {
            world.sim->interfaceObjects().addImage("Tovaline");
        }
        world.setup->present();
        const platform::ImageView* icon = nullptr;
        // A depth-first walk over the content view that keeps the last image view it finds.
        const std::function<void(const platform::View&)> find = [&](const platform::View& view) {
            if (const auto* image = dynamic_cast<const platform::ImageView*>(&view)) {
                icon = image;
            }
            for (const auto& subview : view.subviews()) {
                find(*subview);
            }
        };
        find(*world.setup->window()->contentView());
        ASSERT_NE(icon, nullptr);
        // Without a bundled image the application icon is used. Either way the label is the
        // application name and the size is 40 by 40.
        EXPECT_EQ(icon->image()->name, bundled ? "Tovaline" : "NSApplicationIcon");
        EXPECT_EQ(icon->accessibilityLabel(), "Tovaline");
        EXPECT_EQ(icon->frame().size, (SwitcherCore::Size{40, 40}));
    }
}

} // namespace

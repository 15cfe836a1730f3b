/*
 * Checks views, panels and the workspace on the simulated desk: frames that follow their
 * superview's resizing, and rectangles converted through flipped and scrolled views to window and
 * screen. It also covers scrolling that moves the clip view least, bounds-change observers served
 * on the main loop, and label widths set by a ratio per weight. Further tests cover system colours
 * resolved to device RGB, updateLayer run only for views needing display, and panels shown and
 * hidden with the desktop log recording each change. The reduce-transparency option is read live
 * and announced when it changes.
 */
#include "platform/InterfaceObjects.h"
#include "platform/interface/Color.h"
#include "platform/interface/Controls.h"
#include "platform/interface/ScrollView.h"
#include "platform/interface/View.h"
#include "platform/interface/Window.h"
#include "tests/support/SimDesk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using platform::Autoresizing;
using platform::Color;
using platform::Panel;
using platform::Point;
using platform::Rect;
using platform::SystemColor;
using platform::View;
using platform::sim::EventKind;

// A view with its origin at the top, so y grows downward inside it.
class Flipped final : public View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
};

using Desk = testsupport::SimDesk;

TEST(InterfaceViews, SubviewsFollowTheSidesTheyAreSetToFollow) {
    auto root = std::make_shared<View>(Rect(0, 0, 100, 50));
    auto both = std::make_shared<View>(Rect(10, 5, 80, 40));
    both->setAutoresizingMask(Autoresizing::width | Autoresizing::height);
    auto wide = std::make_shared<View>(Rect(10, 5, 80, 40));
    wide->setAutoresizingMask(Autoresizing::width);
    auto fixed = std::make_shared<View>(Rect(10, 5, 80, 40));
    auto inner = std::make_shared<View>(Rect(0, 0, 80, 40));
    inner->setAutoresizingMask(Autoresizing::width | Autoresizing::height);
    root->addSubview(both);
    root->addSubview(wide);
    root->addSubview(fixed);
    both->addSubview(inner);

    // The root grows 200 points wider and 30 shorter. Views that follow width or height take the
    // whole change and keep their origin and margins, so 80 becomes 280 and 40 becomes 10.
    root->setFrame(Rect(7, 7, 300, 20));
    EXPECT_EQ(both->frame(), Rect(10, 5, 280, 10));
    EXPECT_EQ(inner->frame(), Rect(0, 0, 280, 10)); // nested views follow in turn
    EXPECT_EQ(wide->frame(), Rect(10, 5, 280, 40));
    EXPECT_EQ(fixed->frame(), Rect(10, 5, 80, 40));
    // The bounds keep their own origin at zero, whatever the frame's origin.
    EXPECT_EQ(root->bounds(), Rect(0, 0, 300, 20));

    // A view taken into another superview leaves the first one.
    auto other = std::make_shared<View>();
    // Moving fixed into other takes it out of root, which leaves two subviews there.
    other->addSubview(fixed);
    EXPECT_EQ(fixed->superview(), other.get());
    EXPECT_EQ(root->subviews().size(), 2u);
    fixed->removeFromSuperview();
    EXPECT_EQ(fixed->superview(), nullptr);
    EXPECT_TRUE(other->subviews().empty());
}

TEST(InterfaceViews, RectanglesConvertThroughFlippedAndScrolledViewsToTheScreen) {
    Desk desk;
    Panel panel(desk.host().interfaceObjects, Rect(100, 200, 400, 300),
                platform::nonactivatingPanelStyle, platform::BackingStore::buffered, false);
    auto content = std::make_shared<View>();
    panel.setContentView(content);
    EXPECT_EQ(content->frame(), Rect(0, 0, 400, 300));
    EXPECT_EQ(content->window(), &panel);

    // A scroll view 50 points up from the bottom, showing a flipped document scrolled down by
    // 30 points.
    auto scroll = std::make_shared<platform::ScrollView>(Rect(20, 50, 300, 200));
    content->addSubview(scroll);
    auto document = std::make_shared<Flipped>(Rect(0, 0, 300, 600));
    scroll->setDocumentView(document);
    // With a flipped document, the clip view reports flipped too, so the scroll point of 30 counts
    // down from the document's top.
    EXPECT_TRUE(scroll->contentView().isFlipped());
    scroll->contentView().scrollToPoint({0, 30});
    auto card = std::make_shared<Flipped>(Rect(10, 40, 100, 60));
    document->addSubview(card);
    EXPECT_EQ(card->window(), &panel);

    // The scroll view sits in the unflipped content view, so its frame comes through unchanged.
    EXPECT_EQ(scroll->convertRectToWindow(scroll->bounds()), Rect(20, 50, 300, 200));
    // The card's top is 40 - 30 = 10 points below the scroll view's top edge (at y 250).
    EXPECT_EQ(card->convertRectToWindow(card->bounds()), Rect(30, 180, 100, 60));
    // Inside the flipped card, a rectangle at its top stays at the top.
    EXPECT_EQ(card->convertRectToWindow(Rect(0, 0, 10, 10)), Rect(30, 230, 10, 10));
    // With its top at 240, the 60-point card reaches down to 180, and it starts at x 20 + 10 = 30.
    // A rectangle 10 points from the card's top spans 230 to 240. On screen, the panel's origin
    // adds 100 and 200.
    EXPECT_EQ(panel.convertRectToScreen(Rect(30, 180, 100, 60)), Rect(130, 380, 100, 60));

    // Detached, the tree belongs to no panel.
    panel.setContentView(nullptr);
    // Removing the content view detaches the whole tree, down to the card inside the scrolled
    // document.
    EXPECT_EQ(card->window(), nullptr);
}

TEST(InterfaceViews, ScrollingToARectangleMovesTheClipViewTheLeastThatShowsIt) {
    auto scroll = std::make_shared<platform::ScrollView>(Rect(0, 0, 200, 100));
    auto document = std::make_shared<Flipped>(Rect(0, 0, 200, 500));
    scroll->setDocumentView(document);
    platform::ClipView& clip = scroll->contentView();

    struct Case {
        const char* what;
        double startY;
        Rect target;
        double expectedY;
    };
    // The clip view shows 100 of the document's 500 points. Below: 150 + 40 − 100 = 90. Taller
    // than the view: its top, 150. Beyond the document: 480 + 60 − 100 = 440, held to 500 − 100 =
    // 400. Before the document: −20, held to 0.
    const Case cases[] = {
        {"below: its bottom edge comes to the bottom", 0, Rect(0, 150, 50, 40), 90},
        {"above: its top edge comes to the top", 200, Rect(0, 120, 50, 40), 120},
        {"already visible: nothing moves", 100, Rect(0, 120, 50, 40), 100},
        {"taller than the view: its top comes to the top", 0, Rect(0, 150, 50, 300), 150},
        {"beyond the document: the view stops at its end", 0, Rect(0, 480, 50, 60), 400},
        {"before the document: the view stops at its start", 100, Rect(0, -20, 50, 40), 0},
    };
    for (const Case& c : cases) {
        clip.scrollToPoint({0, c.startY});
        document->scrollRectToVisible(c.target);
        EXPECT_EQ(clip.bounds().origin, (Point{0, c.expectedY})) << c.what;
    }
    // A view with no scroll view above it has nothing to scroll and answers false.
    EXPECT_FALSE(std::make_shared<View>()->scrollRectToVisible(Rect(0, 0, 1, 1)));
}

TEST(InterfaceViews, BoundsChangesReachTheirObserversOnTheMainLoopLater) {
    platform::ManualScheduler scheduler;
    auto view = std::make_shared<View>(Rect(0, 0, 10, 10));
    int heard = 0;
    auto observation = view->observeBoundsChanges(scheduler.mainLoop(), [&] { ++heard; });

    view->setBoundsOrigin({0, 5}); // the view does not post yet
    scheduler.runUntilIdle();
    EXPECT_EQ(heard, 0);

    // Posting stays off until it is turned on. Once it is on, a change reaches the observer only
    // when the loop runs.
    view->setPostsBoundsChangedNotifications(true);
    view->setBoundsOrigin({0, 6});
    EXPECT_EQ(heard, 0) << "posted, not called in place";
    scheduler.runUntilIdle();
    EXPECT_EQ(heard, 1);
    view->setBoundsOrigin({0, 6}); // unchanged
    scheduler.runUntilIdle();
    EXPECT_EQ(heard, 1);

    // An observation that ends before its posted run hears nothing more.
    view->setBoundsOrigin({0, 7});
    observation.reset();
    scheduler.runUntilIdle();
    EXPECT_EQ(heard, 1);
}

TEST(InterfaceViews, LabelsMeasureCodePointsInTheFontsWidthRatio) {
    // The widths per weight: the three weights used here pick 0.5, 0.6 and 0.8.
    Desk desk([](platform::sim::SceneBuilder& b) {
        b.scene().fonts.textWidthRatio = {0.5, 0.6, 0.7, 0.8};
    });
    platform::Label label(desk.host().screens);
    struct Case {
        std::string text;
        platform::FontWeight weight;
        double expected;
    };
    const Case cases[] = {
        {"Atlas", platform::FontWeight::regular, 5 * 10 * 0.5},
        {"Atlas", platform::FontWeight::medium, 5 * 10 * 0.6},
        {"Caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80", platform::FontWeight::bold, 7 * 10 * 0.8},
        {"", platform::FontWeight::regular, 0},
    };
    // The width is code points × size × ratio. The UTF-8 case counts 7 code points, not its bytes,
    // so it measures 7 × 10 × 0.8 = 56.
    for (const Case& c : cases) {
        label.setText(c.text);
        label.setFont({10, c.weight});
        EXPECT_DOUBLE_EQ(label.fittingWidth(), c.expected) << c.text;
    }
    // A negative size measures as zero.
    EXPECT_EQ(desk.host().screens.textWidth("abc", -1, platform::FontWeight::regular), 0);
}

TEST(InterfaceViews, ColoursResolveToDeviceRGBKeepingTheirOpacity) {
    const Color label = Color::system(SystemColor::label);
    ASSERT_TRUE(label.usingDeviceRGB());
    EXPECT_FALSE(label.usingDeviceRGB()->systemName());
    // The label colour resolves with its opacity of 0.85 and loses its system name. An alpha set
    // on a system colour survives resolving.
    EXPECT_DOUBLE_EQ(label.usingDeviceRGB()->alpha(), 0.85);
    EXPECT_DOUBLE_EQ(
        Color::system(SystemColor::windowBackground).withAlpha(0.9).usingDeviceRGB()->alpha(), 0.9);
    EXPECT_DOUBLE_EQ(Color::system(SystemColor::clear).usingDeviceRGB()->alpha(), 0);
    const Color rgb = Color::deviceRGB(0.1, 0.2, 0.3, 0.4);
    // A device RGB colour resolves to itself.
    EXPECT_EQ(rgb.usingDeviceRGB(), rgb);
}

TEST(InterfaceViews, DisplayingRunsUpdateLayerOnlyForViewsThatNeedIt) {
    struct Counting final : View {
        bool wantsUpdateLayer() const override { return true; }
        void updateLayer() override { ++updates; }
        int updates = 0;
    };
    auto root = std::make_shared<View>();
    auto counting = std::make_shared<Counting>();
    root->addSubview(counting);
    // A new view starts out needing display, so the first pass runs updateLayer and clears the
    // mark. The next pass finds nothing to do.
    root->displayIfNeeded();
    EXPECT_EQ(counting->updates, 1);
    EXPECT_FALSE(counting->needsDisplay());
    root->displayIfNeeded();
    EXPECT_EQ(counting->updates, 1);
    counting->setNeedsDisplay(true);
    root->displayIfNeeded();
    EXPECT_EQ(counting->updates, 2);
}

TEST(InterfaceObjectsOnTheDesktop, TheMainLoopDisplaysTheWindowsOnScreenOnceAtTheEndOfATurn) {
    struct Counting final : View {
        bool wantsUpdateLayer() const override { return true; }
        void updateLayer() override { ++updates; }
        int updates = 0;
    };
    Desk desk;
    auto panel = std::make_shared<Panel>(desk.host().interfaceObjects, Rect(0, 0, 40, 30),
                                         platform::nonactivatingPanelStyle,
                                         platform::BackingStore::buffered, false);
    panel->setContentView(std::make_shared<View>());
    auto counting = std::make_shared<Counting>();
    panel->contentView()->addSubview(counting);
    // A run of the main loop through what is ready and a job a second later: the updates that
    // job sees were made when the loop was about to wait for it.
    auto turn = [&] {
        // -1 marks that the job has not run yet, so runUntil keeps turning until it has.
        int seen = -1;
        platform::MainLoop& main = desk.scheduler.mainLoop();
        // The job a second away makes the loop wait, and the display pass comes just before that
        // wait, so the job sees its result.
        main.postAfter(1, [&] { seen = counting->updates; });
        main.runUntil([&] { return seen >= 0; });
        return seen;
    };

    EXPECT_EQ(turn(), 0) << "off screen";
    panel->orderFrontRegardless();
    desk.scheduler.runUntilIdle();
    EXPECT_EQ(counting->updates, 0) << "the test scheduler's own runs display nothing";
    EXPECT_EQ(turn(), 1);
    EXPECT_FALSE(counting->needsDisplay());
    EXPECT_EQ(turn(), 1) << "nothing changed";
    counting->setNeedsDisplay(true);
    EXPECT_EQ(turn(), 2);
    // Marked off screen, it is displayed once back on screen.
    panel->orderOut();
    counting->setNeedsDisplay(true);
    // A view marked while off screen is not displayed. The mark stays until the panel is back in
    // front.
    EXPECT_EQ(turn(), 2);
    panel->orderFrontRegardless();
    EXPECT_EQ(turn(), 3);
}

TEST(InterfaceObjectsOnTheDesktop, PanelsOnAndOffScreenAndNotificationsAreLogged) {
    Desk desk;
    auto& system = desk.sim->interfaceObjects();
    auto panel = std::make_shared<Panel>(desk.host().interfaceObjects, Rect(10, 20, 30, 40),
                                         platform::nonactivatingPanelStyle,
                                         platform::BackingStore::buffered, false);
    panel->configure({.accessibilityLabel = "Tovaline"});

    panel->orderOut(); // not on screen: nothing happens
    panel->orderFrontRegardless();
    // Ordering front again while the panel is visible logs nothing more.
    panel->orderFrontRegardless();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(system.visiblePanels(), std::vector<Panel*>{panel.get()});
    panel->orderOut();
    EXPECT_TRUE(system.visiblePanels().empty());
    panel->orderFrontRegardless();
    panel.reset(); // a panel that goes away goes off screen
    EXPECT_TRUE(system.visiblePanels().empty());

    // There are two entries: the first order in front and the one after orderOut. The two
    // ordered-out entries come from orderOut and from the release.
    EXPECT_EQ(desk.details(EventKind::panelOrderedFront),
              (std::vector<std::string>{"\"Tovaline\" (10, 20, 30, 40)",
                                        "\"Tovaline\" (10, 20, 30, 40)"}));
    EXPECT_EQ(desk.desktop->count(EventKind::panelOrderedOut), 2u);

    View button;
    button.setAccessibilityLabel("Atlas, Start Page");
    // The notification is logged with its name and the view's accessibility label.
    desk.host().interfaceObjects.postAccessibilityNotification(
        button, platform::selectedChildrenChangedNotification);
    EXPECT_EQ(desk.details(EventKind::interfaceNotificationPosted),
              std::vector<std::string>{"AXSelectedChildrenChanged \"Atlas, Start Page\""});

    // A closed panel stays off screen.
    Panel closed(desk.host().interfaceObjects, Rect(0, 0, 1, 1), 0,
                 platform::BackingStore::buffered, false);
    // Once the panel is closed, ordering it in front no longer shows it.
    closed.close();
    closed.orderFrontRegardless();
    EXPECT_FALSE(closed.isVisible());
}

TEST(WorkspaceDisplayOptions, ReduceTransparencyIsReadLiveAndAnnouncedWhenItChanges) {
    Desk desk;
    auto& workspace = desk.host().workspace;
    int heard = 0;
    const auto token =
        workspace.addObserver(platform::WorkspaceNotification::accessibilityDisplayOptionsDidChange,
                              [&](const platform::WorkspaceEvent& event) {
                                  // The display option belongs to no application, so the event
                                  // names none.
                                  EXPECT_FALSE(event.application);
                                  ++heard;
                              });
    EXPECT_FALSE(workspace.accessibilityDisplayShouldReduceTransparency());

    // The new value reads back at once, while the notification waits for the main loop.
    ASSERT_TRUE(desk.desktop->setReduceTransparency(true));
    EXPECT_TRUE(workspace.accessibilityDisplayShouldReduceTransparency());
    EXPECT_EQ(heard, 0) << "delivered on the main loop";
    desk.scheduler.runUntilIdle();
    EXPECT_EQ(heard, 1);

    ASSERT_TRUE(desk.desktop->setReduceTransparency(true)); // no change, no notification
    desk.scheduler.runUntilIdle();
    EXPECT_EQ(heard, 1);
    // Only the one real change reached the desktop log.
    EXPECT_EQ(desk.desktop->count(EventKind::workspaceNotificationPosted), 1u);
    workspace.removeObserver(token);
}

} // namespace

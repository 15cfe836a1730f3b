/*
 * Exercises the switcher presenter in a simulated world with a fake scheduler. Each test builds a
 * PresenterWorld, delivers active or ended input frames the way the driver would, advances
 * simulated time, and then checks several outcomes: whether the panel is visible, which desktop
 * events were recorded, which cards are selected and drawn, what preview requests were made, and
 * which pointer surface was handed back to the driver. The two helpers read the presenter's card
 * pool by position, so tests can refer to cards by their index in the snapshot.
 */
#include "platform/interface/View.h"
#include "tests/app/PresenterFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace presentertest {
namespace {

using platform::Rect;
using platform::sim::EventKind;
using SwitcherApp::SwitcherPresenter;
using SwitcherApp::WindowCard;

// Uses at() on the pool, so asking for a card past the pool's end throws std::out_of_range and
// fails the test instead of reading past the vector.
const WindowCard& cardAt(const PresenterWorld& world, std::size_t index) {
    return *world.presenter->cardPool().cards().at(index);
}

// Collects the pool positions whose card reports itself selected, in ascending order. Tests
// compare the result with a one-element vector to prove exactly one card is selected, or with an
// empty one to prove none is.
std::vector<std::size_t> selectedCards(const PresenterWorld& world) {
    std::vector<std::size_t> result;
    const auto& cards = world.presenter->cardPool().cards();
    for (std::size_t i = 0; i < cards.size(); ++i) {
        if (cards[i]->isSelected()) {
            result.push_back(i);
        }
    }
    return result;
}

// ---- Timing

TEST(SwitcherPresenterTiming, ThePanelShowsAtTheHoldTimeOrAtOnceWhenTheFrameIsLater) {
    // Each case pairs how late the first frame arrives with how much longer the panel must wait.
    // The two always add up to the 0.12 hold, or the wait is zero once the lateness reaches it: 0
    // waits 0.12, 0.05 waits 0.07, and 0.12 or 0.2 show at once.
    struct Case {
        double lateness; // how long after the session's begin its first frame arrives
        double revealAfter;
    };
    const Case cases[] = {{0, 0.12}, {0.05, 0.07}, {0.12, 0}, {0.2, 0}};
    for (const Case& c : cases) {
        PresenterWorld world;
        // Backdating beganAt makes the hold count from the session's begin rather than from when
        // the frame arrives.
        const double began = world.now() - c.lateness;
        world.deliver(world.active(1, snapshotOf(windows(3), 1), 1, began));
        if (c.revealAfter > 0) {
            // Stopping one millisecond short checks that the reveal is not early; the next advance
            // checks that it is not late.
            world.scheduler.advance(c.revealAfter - 0.001);
            EXPECT_FALSE(world.visible()) << "lateness " << c.lateness;
            world.scheduler.advance(0.001);
        }
        EXPECT_TRUE(world.visible()) << "lateness " << c.lateness;
        // Each case has a fresh world, so exactly one order-front event shows the reveal ran once
        // and the later frame did not re-show the panel.
        EXPECT_EQ(world.count(EventKind::panelOrderedFront), 1u);
        EXPECT_EQ(world.presenter->selectedIndex(), 1);
    }
}

// The session commits at 0.08, before the 0.12 hold. The armed reveal must then stay inert even
// after a full second, and the ended frame clears lastFrame.
TEST(SwitcherPresenterTiming, AQuickSwitchNeverShowsThePanel) {
    PresenterWorld world;
    const auto first = world.active(1, snapshotOf(windows(3), 1), 1, world.now());
    world.deliver(first);
    world.scheduler.advance(0.08);
    world.deliver(world.ended(first, PresentationCommit{1, world.now()}));
    world.scheduler.advance(1);
    EXPECT_FALSE(world.visible());
    EXPECT_EQ(world.count(EventKind::panelOrderedFront), 0u);
    EXPECT_FALSE(world.presenter->lastFrame());
}

TEST(SwitcherPresenterTiming, FramesThatTheDriverHasOvertakenAreIgnored) {
    struct Case {
        const char* what;
        std::function<void(PresenterWorld&, InputFrame&)> spoil;
    };
    // Each case leaves the frame overtaken by the driver's state. In the third case the stamp is
    // refreshed to the current one and the frame is still rejected, so a matching stamp alone does
    // not make a frame current.
    const Case cases[] = {
        {"a later change moved the stamp on",
         [](PresenterWorld& w, InputFrame&) { w.driver->change(InputFrame{}); }},
        {"input was disabled since", [](PresenterWorld& w, InputFrame&) { w.driver->disable(); }},
        {"input was disabled and enabled again since",
         [](PresenterWorld& w, InputFrame& f) {
             w.driver->disable();
             w.driver->enable();
             f.stamp = w.driver->displayStamp().load();
         }},
        {"the frame's token says input was off",
         [](PresenterWorld&, InputFrame& f) { f.continuity &= ~1ULL; }},
    };
    for (const Case& c : cases) {
        PresenterWorld world;
        // beganAt lies a second back, so an accepted frame would show at once. The not-visible
        // expectation therefore tests rejection, not the hold.
        InputFrame frame = world.active(1, snapshotOf(windows(3), 1), 1, world.now() - 1);
        c.spoil(world, frame);
        world.deliver(frame);
        EXPECT_FALSE(world.presenter->lastFrame()) << c.what;
        EXPECT_FALSE(world.visible()) << c.what;
        // An empty pool shows the frame was turned away before any cards were built.
        EXPECT_TRUE(world.presenter->cardPool().cards().empty()) << c.what;
    }
}

TEST(SwitcherPresenterTiming, AnActiveFrameWithoutADisplayEndsThePanel) {
    PresenterWorld world;
    InputFrame frame = world.active(1, snapshotOf(windows(3), 1), 1, world.now() - 1);
    world.deliver(frame);
    ASSERT_TRUE(world.visible());
    frame.display.reset();
    // The frame without a display goes through the driver's change, so it is the newest frame
    // rather than an overtaken one, and it must take the shown panel down with one order-out
    // event.
    world.deliver(world.driver->change(frame));
    EXPECT_FALSE(world.visible());
    EXPECT_FALSE(world.presenter->lastFrame());
    EXPECT_EQ(world.count(EventKind::panelOrderedOut), 1u);
}

// Three frames are posted before the main loop runs. One task runs, applying index 3, and only one
// accessibility notification is posted, so indices 1 and 2 never reached the views.
TEST(SwitcherPresenterTiming, OnlyTheNewestOfFramesPostedTogetherIsApplied) {
    PresenterWorld world;
    const auto snapshot = snapshotOf(windows(4), 1);
    const double began = world.now() - 1;
    world.presenter->post(world.active(1, snapshot, 1, began));
    world.presenter->post(world.active(1, snapshot, 2, began));
    world.presenter->post(world.active(1, snapshot, 3, began));
    EXPECT_EQ(world.scheduler.runUntilIdle(), 1u);
    EXPECT_EQ(world.presenter->selectedIndex(), 3);
    EXPECT_EQ(selectedCards(world), std::vector<std::size_t>{3});
    EXPECT_EQ(world.count(EventKind::interfaceNotificationPosted), 1u);
}

// ---- Hand-off

struct Shown {
    // Starts a session that is shown at once with card 2 selected. Running the input work lets the
    // driver accept the pointer surface before any commit.
    Shown() {
        first = world.active(1, snapshotOf(windows(3), 1), 2, world.now() - 1);
        world.deliver(first);
        world.driver->runInputWork();
    }
    void commit() {
        // Clearing earlier requests leaves only the request the commit itself makes. Intent 7 is
        // what the finished-activation test matches.
        world.previews->requests.clear();
        world.deliver(world.ended(first, PresentationCommit{7, world.now()}));
    }
    PresenterWorld world;
    InputFrame first;
};

// After a commit the cards stay up for 0.15 with mouse events ignored. They go at 0.150 rather
// than 0.149, and the panel takes mouse events again afterwards.
TEST(SwitcherPresenterHandoff, ACommitKeepsTheCardsForAtMostTheHoldAfterIt) {
    Shown shown;
    PresenterWorld& world = shown.world;
    ASSERT_TRUE(world.driver->acceptedSurface());
    ASSERT_EQ(world.driver->pointerSession().load(), 1u);
    const auto motionSyncs = world.driver->motionSyncs;
    shown.commit();

    EXPECT_TRUE(world.visible());
    EXPECT_TRUE(world.presenter->panel()->ignoresMouseEvents());
    EXPECT_EQ(world.presenter->selectedIndex(), 2);
    EXPECT_EQ(selectedCards(world), std::vector<std::size_t>{2});
    EXPECT_FALSE(cardAt(world, 0).isHidden());
    // No previews are wanted, the pointer surface is withdrawn.
    ASSERT_EQ(world.previews->requests.size(), 1u);
    // An empty id list with no resolution stops all preview capture for the ended session.
    EXPECT_TRUE(world.previews->requests[0].ids.empty());
    EXPECT_FALSE(world.previews->requests[0].resolution);
    EXPECT_EQ(world.driver->pointerSession().load(), 0u);
    world.driver->runInputWork();
    // Withdrawing the surface makes the next input work resync the motion tap once.
    EXPECT_EQ(world.driver->motionSyncs, motionSyncs + 1);

    world.scheduler.advance(0.149);
    EXPECT_TRUE(world.visible());
    world.scheduler.advance(0.001);
    EXPECT_FALSE(world.visible());
    EXPECT_FALSE(world.presenter->panel()->ignoresMouseEvents());
    EXPECT_FALSE(world.presenter->lastFrame());
}

// The dismiss comes 0.05 into the 0.15 hand-off. The 0.2 advance passes the time the old timer
// would have fired, so a visible panel proves that timer no longer hides anything.
TEST(SwitcherPresenterHandoff, DismissEndsTheHandOffEarlyAndItsTimerThenDoesNothing) {
    Shown shown;
    PresenterWorld& world = shown.world;
    shown.commit();
    world.scheduler.advance(0.05);
    world.presenter->dismiss();
    EXPECT_FALSE(world.visible());
    // The next session shows while the first one's hand-off would still have run.
    world.deliver(world.active(2, snapshotOf(windows(3), 1), 1, world.now() - 1));
    world.scheduler.advance(0.2);
    EXPECT_TRUE(world.visible());
}

TEST(SwitcherPresenterHandoff, ACommitWhoseActivationFinishedHidesAtOnce) {
    Shown shown;
    // The driver reports intent 7 as already finished, which matches the commit's intent, so no
    // hand-off hold is kept.
    shown.world.driver->finishedIntent = 7;
    shown.commit();
    EXPECT_FALSE(shown.world.visible());
}

// A new session arriving during the hand-off takes down the old panel at once. It lays out its own
// two cards with card 0 selected and restores mouse events, then waits its own 0.12 hold from
// beganAt set to now.
TEST(SwitcherPresenterHandoff, ANewSessionEndsTheHandOffBeforeItsOwnLayout) {
    Shown shown;
    PresenterWorld& world = shown.world;
    shown.commit();
    ASSERT_TRUE(world.visible());

    const auto next = snapshotOf(windows(2), 1); // the same revision, a new session
    world.deliver(world.active(2, next, 0, world.now()));
    EXPECT_FALSE(world.visible()) << "the old panel went; the new one waits for its hold";
    EXPECT_FALSE(world.presenter->panel()->ignoresMouseEvents());
    EXPECT_EQ(world.presenter->lastFrame()->session, 2u);
    EXPECT_EQ(selectedCards(world), std::vector<std::size_t>{0});
    EXPECT_EQ(world.presenter->cardPool().cards().size(), 2u);
    world.scheduler.advance(0.12);
    EXPECT_TRUE(world.visible());
    // The first session's hand-off timer was cancelled with it.
    world.scheduler.advance(0.2);
    EXPECT_TRUE(world.visible());
}

// ---- Mends

TEST(SwitcherPresenterMends, AQuickRepressWhoseLastFrameWasCoalescedStillShowsItsPanel) {
    PresenterWorld world;
    const double start = world.now();
    const auto snapshot = snapshotOf(windows(3), 1);
    const auto first = world.active(1, snapshot, 1, start);
    world.deliver(first); // arms the reveal for start + 0.12
    world.scheduler.advance(0.05);
    // The first session commits and the second begins before the main loop runs: only the
    // second session's first frame is applied.
    world.presenter->post(world.ended(first, PresentationCommit{1, world.now()}));
    world.presenter->post(world.active(2, snapshot, 1, world.now()));
    world.scheduler.runUntilIdle();
    // Advancing 0.12 from the second session's begin reaches that session's own reveal time.
    world.scheduler.advance(0.12);
    EXPECT_TRUE(world.visible()) << "the second session reveals at its own hold time";
}

// The refresh keeps three cards and only changes a title under revision 2. The presenter must
// still offer a surface again after the driver withdrew its own, which the second offer and the
// session going back to 1 show.
TEST(SwitcherPresenterMends, ARefreshWithTheSameCardCountHandsTheSurfaceOverAgain) {
    PresenterWorld world;
    const auto frame = world.active(1, snapshotOf(windows(3), 1), 0, world.now() - 1);
    world.deliver(frame);
    world.driver->runInputWork();
    ASSERT_EQ(world.driver->pointerSession().load(), 1u);

    // The catalog changed a title: the driver drops its surface and sends the new list.
    auto records = windows(3);
    records[1].title = "Renamed";
    world.driver->withdrawSurface();
    world.deliver(world.active(1, snapshotOf(records, 2), 0, frame.beganAt));
    world.driver->runInputWork();
    EXPECT_EQ(world.driver->offers().size(), 2u);
    EXPECT_EQ(world.driver->pointerSession().load(), 1u) << "hover and click work again";
    EXPECT_EQ(cardAt(world, 1).title().text(), "Renamed");
}

TEST(SwitcherPresenterMends, OnlyAWindowsCardIsSelectedAndAskedForAPreview) {
    PresenterWorld world;
    // The pool is prepared with five cards while the snapshot holds two. Indices 2 and 4 land on
    // existing cards that have no window, and -1 lands on none, so nothing may be selected in any
    // of these cases.
    world.presenter->cardPool().preparedCount = 5;
    world.presenter->cardPool().prepare(5);
    const auto snapshot = snapshotOf(windows(2), 1);
    for (const std::int64_t index : {2, 4, -1}) {
        world.deliver(world.active(1, snapshot, index, world.now() - 1));
        EXPECT_FALSE(world.presenter->selectedIndex()) << index;
        EXPECT_TRUE(selectedCards(world).empty()) << index;
    }
    // A display laid out for more cards than the snapshot holds asks only for its windows.
    auto frame = world.active(1, snapshot, 1, world.now() - 1);
    // The display is laid out for five cards, but only the snapshot's two window ids are
    // requested: id 2 first, because it is the selected index 1, then id 1.
    frame.display = world.display(5);
    frame.snapshot = snapshotOf(windows(2), 2);
    world.deliver(frame);
    ASSERT_FALSE(world.previews->requests.empty());
    EXPECT_EQ(world.previews->requests.back().ids, (std::vector<std::uint32_t>{2, 1}));
    // A refresh of all cards has to cope with a pool larger than the snapshot; returning normally
    // is the check.
    world.previews->onChange(std::nullopt);
}

// ---- The view tree

TEST(SwitcherPresenterViews, CardsSitWhereTheLayoutPutsThemInACentredPanel) {
    // Seven windows are laid out. Each card's frame must be its layout origin with the layout's
    // card size, and app names run from App 1.
    PresenterWorld world;
    const auto frame = world.active(1, snapshotOf(windows(7), 1), 1, world.now() - 1);
    world.deliver(frame);
    const auto& layout = frame.display->layout;
    ASSERT_EQ(world.presenter->cardPool().cards().size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        const auto origin = layout.origin(static_cast<std::int64_t>(i));
        EXPECT_EQ(cardAt(world, i).frame(),
                  Rect(origin.x, origin.y, layout.cardWidth(), layout.cardHeight()))
            << i;
        EXPECT_EQ(cardAt(world, i).appName().text(), "App " + std::to_string(i + 1));
    }
    const Rect panel = world.presenter->panel()->frame();
    EXPECT_EQ(panel.midX(), frame.display->area.midX());
    EXPECT_EQ(panel.midY(), frame.display->area.midY());
    // The panel shows only the visible height, while the content view spans the full content
    // height that the scroll view pans over.
    EXPECT_EQ(panel.size, (SwitcherCore::Size{layout.width(), layout.visibleHeight()}));
    EXPECT_EQ(world.presenter->content().frame(),
              Rect(0, 0, layout.width(), layout.contentHeight()));
    EXPECT_TRUE(world.presenter->emptyLabel().isHidden());
    EXPECT_EQ(world.count(EventKind::panelOrderedFront), 1u);
    // The notification names the selected card: index 1 is App 2, Window 2.
    EXPECT_EQ(world.desktop->events(EventKind::interfaceNotificationPosted).back().detail,
              "AXSelectedChildrenChanged \"App 2, Window 2\"");

    // The surface handed to the input thread covers the scroll view in pointer coordinates.
    const auto& surface = world.presenter->publishedPointerSurface();
    ASSERT_TRUE(surface);
    const double top = world.host().screens.screens().front().frame.maxY();
    // The viewport flips into pointer coordinates against the first screen's top. For example,
    // with a top of 900, a panel maxY of 600 and a height of 300, the viewport y is 300.
    EXPECT_EQ(surface->viewport,
              Rect(panel.minX(), top - panel.maxY(), panel.width(), panel.height()));
    EXPECT_EQ(surface->offsetY, 0);
    EXPECT_EQ(surface->session, 1u);
}

// An empty snapshot still shows the panel, with the scroll view hidden and one line of "No
// windows" centred vertically. Nothing is selected.
TEST(SwitcherPresenterViews, ASessionWithoutWindowsShowsNoWindowsCentred) {
    PresenterWorld world;
    const auto frame = world.active(1, snapshotOf({}, 1), 0, world.now() - 1);
    world.deliver(frame);
    ASSERT_TRUE(world.visible());
    const auto& label = world.presenter->emptyLabel();
    EXPECT_FALSE(label.isHidden());
    EXPECT_TRUE(world.presenter->scroll().isHidden());
    EXPECT_EQ(label.text(), "No windows");
    const double panelHeight = world.presenter->panel()->frame().height();
    EXPECT_DOUBLE_EQ(label.frame().midY(), panelHeight / 2);
    EXPECT_EQ(label.frame().height(), world.typography.textHeight);
    EXPECT_FALSE(world.presenter->selectedIndex());
}

// 20 windows in 4 columns on a low screen: five rows, of which a little more than two show.
struct Scrolling {
    // A 600-point-tall visible area on a 625-point screen leaves too little height for five rows
    // of cards.
    Scrolling()
        : world([](platform::sim::SceneBuilder& b) {
              b.scene().displays[0].frame = Rect(0, 0, 1440, 625);
              b.scene().displays[0].visibleFrame = Rect(0, 25, 1440, 600);
          }) {}
    PresenterWorld world;
};

// Selecting the last card, 19, scrolls so that the shown bounds end 8 points below its frame. The
// published surface then carries the new offset and one further offer.
TEST(SwitcherPresenterViews, TheSelectionScrollsIntoViewWithAMarginAndTheSurfaceFollows) {
    Scrolling scrolling;
    PresenterWorld& world = scrolling.world;
    const auto snapshot = snapshotOf(windows(20), 1);
    const auto frame = world.active(1, snapshot, 0, world.now() - 1);
    world.deliver(frame);
    const auto& layout = frame.display->layout;
    ASSERT_EQ(layout.columns(), 4);
    ASSERT_LT(layout.visibleHeight(), layout.contentHeight());
    world.driver->runInputWork();
    const auto firstOffers = world.driver->offers().size();

    world.deliver(world.active(1, snapshot, 19, frame.beganAt));
    const Rect shown = world.presenter->scroll().contentView().bounds();
    EXPECT_EQ(shown.maxY(), cardAt(world, 19).frame().maxY() + 8);

    // The scroll reached the main loop: the surface carries the new offset, and the newly
    // visible rows are asked for, the selected card first.
    const auto& surface = world.presenter->publishedPointerSurface();
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->offsetY, shown.minY());
    world.driver->runInputWork();
    EXPECT_EQ(world.driver->offers().size(), firstOffers + 1);
    // Window ids are index + 1. The selected card's id 20 leads, followed by every other visible
    // card in layout order.
    std::vector<std::uint32_t> expected{20};
    for (const std::int64_t index : layout.visibleIndices(shown)) {
        if (index != 19) {
            expected.push_back(static_cast<std::uint32_t>(index + 1));
        }
    }
    ASSERT_GT(expected.front(), 1u);
    EXPECT_EQ(world.previews->requests.back().ids, expected);
    EXPECT_EQ(world.previews->requests.back().resolution, frame.display->captureResolution);

    // Back to the first card: the card that scrolled out returns to its icon.
    world.previews->images[20] =
        std::make_shared<const platform::Image>(platform::Image{"preview 20", {256, 144}});
    world.previews->onChange(20);
    EXPECT_FALSE(cardAt(world, 19).showingFallback());
    world.deliver(world.active(1, snapshot, 0, frame.beganAt));
    const double top = cardAt(world, 0).frame().minY() - 8;
    EXPECT_EQ(world.presenter->scroll().contentView().bounds().minY(), top);
    EXPECT_TRUE(cardAt(world, 19).showingFallback());
    EXPECT_EQ(world.presenter->publishedPointerSurface()->offsetY, top);
}

// marked lists the cards whose preview view is waiting to redraw. Each displayIfNeeded call clears
// these marks between steps.
TEST(SwitcherPresenterViews, AChangedPreviewRedrawsOnlyItsCard) {
    PresenterWorld world;
    world.deliver(world.active(1, snapshotOf(windows(4), 1), 1, world.now() - 1));
    platform::View& content = *world.presenter->panel()->contentView();
    content.displayIfNeeded();
    auto marked = [&] {
        std::vector<std::size_t> result;
        const auto& cards = world.presenter->cardPool().cards();
        for (std::size_t i = 0; i < cards.size(); ++i) {
            if (cards[i]->preview().needsDisplay()) {
                result.push_back(i);
            }
        }
        return result;
    };

    const auto image =
        std::make_shared<const platform::Image>(platform::Image{"preview 3", {256, 144}});
    world.previews->images[3] = image;
    // Id 3 belongs to card 2, so only that card redraws and now holds the new image.
    world.previews->onChange(3);
    EXPECT_EQ(marked(), std::vector<std::size_t>{2});
    EXPECT_EQ(cardAt(world, 2).preview().image(), image);
    content.displayIfNeeded();

    // An unknown id and an unchanged image must both leave every card unmarked.
    world.previews->onChange(99); // not in the session
    world.previews->onChange(3);  // the same image again
    EXPECT_TRUE(marked().empty());

    // Without an id every visible card asks again; only the one whose image changed redraws.
    world.previews->images.erase(3);
    // With the image erased, the refresh by no id redraws only card 2, which goes back to its
    // fallback.
    world.previews->onChange(std::nullopt);
    EXPECT_EQ(marked(), std::vector<std::size_t>{2});
    EXPECT_TRUE(cardAt(world, 2).showingFallback());
}

// Moving the selection from 1 to 2 only redraws those two cards. No new surface is offered, and
// the preview order puts id 3 first, then the rest in index order.
TEST(SwitcherPresenterViews, ASelectionOnlyFrameNeitherLaysOutNorRepublishes) {
    PresenterWorld world;
    const auto snapshot = snapshotOf(windows(4), 1);
    const auto frame = world.active(1, snapshot, 1, world.now() - 1);
    world.deliver(frame);
    world.presenter->panel()->contentView()->displayIfNeeded();
    world.driver->runInputWork();
    const auto offers = world.driver->offers().size();

    world.deliver(world.active(1, snapshot, 2, frame.beganAt));
    EXPECT_EQ(selectedCards(world), std::vector<std::size_t>{2});
    EXPECT_TRUE(cardAt(world, 1).needsDisplay());
    EXPECT_TRUE(cardAt(world, 2).needsDisplay());
    EXPECT_FALSE(cardAt(world, 0).needsDisplay());
    EXPECT_FALSE(cardAt(world, 3).needsDisplay());
    world.driver->runInputWork();
    EXPECT_EQ(world.driver->offers().size(), offers);
    // The previews are asked for again with the new selection first.
    EXPECT_EQ(world.previews->requests.back().ids, (std::vector<std::uint32_t>{3, 1, 2, 4}));
}

// Rebuilding closes the old panel and shows a new one at the same frame with the backdrop as its
// content. This adds one order-out event and a second order-front event.
TEST(SwitcherPresenterViews, ARebuiltPanelShowsAgainWhereTheOldOneWas) {
    PresenterWorld world;
    world.deliver(world.active(1, snapshotOf(windows(3), 1), 1, world.now() - 1));
    const auto old = world.presenter->panel();
    const Rect frame = old->frame();
    world.presenter->rebuildPanel();
    const auto& panel = world.presenter->panel();
    EXPECT_NE(panel, old);
    EXPECT_TRUE(old->isClosed());
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->frame(), frame);
    EXPECT_EQ(panel->settings(), SwitcherApp::PassivePanel::switcherSettings());
    EXPECT_EQ(panel->contentView().get(), &world.presenter->backdrop());
    EXPECT_TRUE(world.presenter->backdrop().presented());
    EXPECT_EQ(world.count(EventKind::panelOrderedFront), 2u);
    EXPECT_EQ(world.count(EventKind::panelOrderedOut), 1u);

    // After a dismiss a rebuilt panel stays off screen.
    world.presenter->dismiss();
    // After a dismiss there is nothing to show, so a rebuild leaves the panel hidden.
    world.presenter->rebuildPanel();
    EXPECT_FALSE(world.visible());
}

// A prepared count of 2 stands for the catalog's count. The session grows the pool to 5, and
// dismissing shrinks it back, zeroes the session count, unpresents the backdrop and requests no
// previews.
TEST(SwitcherPresenterViews, DismissingReturnsThePoolToTheCatalogsCount) {
    PresenterWorld world;
    world.presenter->cardPool().preparedCount = 2;
    world.deliver(world.active(1, snapshotOf(windows(5), 1), 1, world.now() - 1));
    EXPECT_EQ(world.presenter->cardPool().cards().size(), 5u);
    EXPECT_EQ(world.presenter->cardPool().sessionCount, 5);
    world.presenter->dismiss();
    EXPECT_EQ(world.presenter->cardPool().cards().size(), 2u);
    EXPECT_FALSE(world.presenter->cardPool().sessionCount);
    EXPECT_FALSE(world.presenter->backdrop().presented());
    EXPECT_TRUE(world.previews->requests.back().ids.empty());
}

// The reveal is still pending because the session began now. The weak pointer expiring right after
// the reset proves the timer and the preview callback hold no strong reference, and both must then
// run without a presenter.
TEST(SwitcherPresenterViews, TimersOutliveNoPresenter) {
    PresenterWorld world;
    world.deliver(world.active(1, snapshotOf(windows(3), 1), 1, world.now()));
    std::weak_ptr<SwitcherPresenter> weak = world.presenter;
    world.presenter.reset();
    EXPECT_TRUE(weak.expired());
    world.scheduler.advance(1); // the armed reveal finds no presenter
    world.previews->onChange(std::nullopt);
}

} // namespace
} // namespace presentertest

/*
 * Tests how a pointer position becomes a card and how mouse events become switcher actions.
 * PointerSurface ties a session id, a viewport rectangle, a CardLayout and a vertical scroll
 * offset together, and answers index() for a screen point. PointerSelection::handle takes an
 * event, that point, whether a session is active, the current session id and an optional surface.
 * It returns commit, select, consume, pass or cancel, and owesLeftUp records that a swallowed
 * press still owes its drags and release. The helpers below build one fixed seven-card surface
 * shared by the tests.
 */
#include "core/InputNavigation.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

using SwitcherCore::CardLayout;
using SwitcherCore::CardMetrics;
using SwitcherCore::Point;
using SwitcherCore::PointerSelection;
using SwitcherCore::PointerSurface;
using SwitcherCore::Rect;
using Action = SwitcherCore::PointerSelection::Action;
using Event = SwitcherCore::PointerSelection::Event;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();

// 7 cards of 288 x 210 in 3 columns (content width 928): rows at content y 20, 242 and 464,
// columns at x 20, 320 and 620; the single card of the last row at x 320.
CardLayout sevenCards() {
    // From the coordinates above, cards are 288 wide with a 12-point gap (the first ends at 308,
    // the next starts at 320) and 210 tall with a 12-point row gap (230 to 242). The content width
    // is 20 + 3 × 288 + 2 × 12 + 20 padding = 928.
    return CardLayout(7, 1000, 2000, CardMetrics(1512, 13, 17));
}

constexpr double viewportX = 100;
constexpr double viewportY = 50;

// The viewport is exactly the content width. The default session 7 matches the session id every
// handle call passes, so surface(6) stands for an earlier session.
PointerSurface surface(std::uint64_t session = 7, double offsetY = 0) {
    return PointerSurface(session, Rect(viewportX, viewportY, 928, 800), sevenCards(), offsetY);
}

// A point given in content coordinates of an unscrolled surface.
Point at(double x, double y) {
    // Only the viewport origin is added; with a scroll offset, the content point under at(x, y)
    // lies at y plus the offset.
    return Point{viewportX + x, viewportY + y};
}

} // namespace

// Edges are half-open: a card's left and top edges are inside it, while its right edge at 20 + 288
// = 308 is not, and the viewport's right edge at 100 + 928 = 1028 is outside too. For example,
// at(400, 300) falls in column 320 to 608 and row 242 to 452, giving the second row's middle card,
// index 4. at(400, 500) lies in the last row, 464 to 674, whose single card spans 320 to 608.
TEST(PointerSurface, HitTestsCardsGapsAndEdges) {
    const PointerSurface shown = surface();
    struct Case {
        const char* name;
        Point point;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"top-left corner of the first card", at(20, 20), 0},
        {"left padding", at(19.9, 100), std::nullopt},
        {"top padding", at(100, 19.9), std::nullopt},
        {"right edge of a card is outside it", at(308, 100), std::nullopt},
        {"gap between cards", at(314, 100), std::nullopt},
        {"next card", at(320, 100), 1},
        {"last column", at(907.9, 229.9), 2},
        {"right padding", at(910, 100), std::nullopt},
        {"gap between rows", at(100, 235), std::nullopt},
        {"second row", at(400, 300), 4},
        {"short last row, centred", at(400, 500), 6},
        {"left of the short row", at(100, 500), std::nullopt},
        {"right of the short row", at(700, 500), std::nullopt},
        {"under the last row", at(400, 680), std::nullopt},
        {"bottom padding", at(400, 790), std::nullopt},
        {"left of the viewport", Point{99.9, 100}, std::nullopt},
        {"viewport's right edge", Point{1028, 100}, std::nullopt},
        {"NaN point", Point{qnan, 100}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown.index(c.point), c.expected) << c.name;
    }

    // Scrolled by 200: viewport y 300 shows content y 500, in the last row.
    EXPECT_EQ(surface(7, 200).index(at(400, 300)), 6);
    // Content y is 10 + 200 = 210, still inside the first row (20 to 230), so column 1 gives card
    // 1.
    EXPECT_EQ(surface(7, 200).index(at(400, 10)), 1);

    // A layout of no cards, with no metrics, hits nothing anywhere.
    const PointerSurface empty(7, Rect(0, 0, 900, 600), CardLayout(0, 1000, 600, std::nullopt), 0);
    EXPECT_EQ(empty.index(Point{60, 60}), std::nullopt);
}

// Positions that do not convert to a row or column give no card, rather than an undefined
// conversion.
TEST(PointerSurface, NonFiniteOffsetsAndViewportsGiveNoCard) {
    // ±1e300 is finite, yet like the NaN and infinite offsets it yields no card.
    for (double offset : {qnan, inf, -inf, 1e300, -1e300}) {
        EXPECT_EQ(surface(7, offset).index(at(400, 100)), std::nullopt) << offset;
    }
    // An infinite viewport yields no card, even at the origin.
    const PointerSurface infinite(7, Rect::infinite(), sevenCards(), 0);
    EXPECT_EQ(infinite.index(Point{0, 0}), std::nullopt);
    EXPECT_EQ(infinite.index(Point{1e300, 1e300}), std::nullopt);
    const PointerSurface nanViewport(7, Rect(qnan, 0, 900, 600), sevenCards(), 0);
    EXPECT_EQ(nanViewport.index(Point{400, 100}), std::nullopt);
    // A viewport far from the origin still answers in its own frame.
    const PointerSurface far(7, Rect(-1e15, 1e15, 928, 800), sevenCards(), 0);
    // Both offsets are integers below 2^53, so the sums are exact and the point lands at content
    // (400, 300), card 4, as in the unscrolled surface.
    EXPECT_EQ(far.index(Point{-1e15 + 400, 1e15 + 300}), 4);
}

// Each case uses a fresh selection and session 7. In an active session, a left press on a card
// commits, one elsewhere inside the viewport is consumed, and one outside it cancels; only commit
// and consume leave owesLeftUp set. A missing surface, or one from session 6, cancels presses and
// passes moves. Moves select a card or pass, another button cancels, and with no active session
// every event passes.
TEST(PointerSelection, ClicksCommitSelectOrCancel) {
    const std::optional<PointerSurface> shown = surface(7);
    struct Case {
        const char* name;
        Event event;
        Point point;
        bool active;
        std::optional<PointerSurface> surface;
        Action expected;
        bool owesAfter;
    } cases[] = {
        {"click on a card commits", Event::leftDown, at(400, 300), true, shown, Action::commit(4),
         true},
        {"click in a gap is swallowed", Event::leftDown, at(314, 100), true, shown,
         Action::consume(), true},
        {"click in the padding is swallowed", Event::leftDown, at(5, 5), true, shown,
         Action::consume(), true},
        {"click outside the panel cancels", Event::leftDown, Point{0, 0}, true, shown,
         Action::cancel(), false},
        {"click without a surface cancels", Event::leftDown, at(400, 300), true, std::nullopt,
         Action::cancel(), false},
        {"surface of an earlier session: click cancels", Event::leftDown, at(400, 300), true,
         surface(6), Action::cancel(), false},
        {"surface of an earlier session: move passes", Event::moved, at(400, 300), true, surface(6),
         Action::pass(), false},
        {"move over a card selects", Event::moved, at(400, 300), true, shown, Action::select(4),
         false},
        {"move over a gap passes", Event::moved, at(314, 100), true, shown, Action::pass(), false},
        {"other button cancels", Event::otherDown, at(400, 300), true, shown, Action::cancel(),
         false},
        {"no session: click passes", Event::leftDown, at(400, 300), false, shown, Action::pass(),
         false},
        {"no session: other button passes", Event::otherDown, at(400, 300), false, shown,
         Action::pass(), false},
        {"nothing owed: release passes", Event::leftUp, at(400, 300), true, shown, Action::pass(),
         false},
        {"nothing owed: drag passes", Event::leftDragged, at(400, 300), true, shown, Action::pass(),
         false},
    };
    for (const auto& c : cases) {
        PointerSelection selection;
        EXPECT_EQ(selection.handle(c.event, c.point, c.active, 7, c.surface), c.expected) << c.name;
        EXPECT_EQ(selection.owesLeftUp, c.owesAfter) << c.name;
    }
}

// After a committing press, drags and the release are consumed even with no session and no
// surface. The release clears owesLeftUp, so a second release passes.
TEST(PointerSelection, SwallowedPressOwesItsDragsAndRelease) {
    const std::optional<PointerSurface> shown = surface(7);
    PointerSelection selection;
    EXPECT_EQ(selection.handle(Event::leftDown, at(20, 20), true, 7, shown), Action::commit(0));
    EXPECT_TRUE(selection.needsMotionEvents(false, false));
    // The session ended with the commit; the drags and the release are still ours.
    EXPECT_EQ(selection.handle(Event::leftDragged, at(30, 30), false, 7, std::nullopt),
              Action::consume());
    EXPECT_EQ(selection.handle(Event::leftDragged, at(40, 40), false, 7, std::nullopt),
              Action::consume());
    EXPECT_EQ(selection.handle(Event::leftUp, at(40, 40), false, 7, std::nullopt),
              Action::consume());
    EXPECT_FALSE(selection.owesLeftUp);
    EXPECT_EQ(selection.handle(Event::leftUp, at(40, 40), false, 7, std::nullopt), Action::pass());

    // The press in the gap is consumed and owes a release; reset drops that debt, so the release
    // passes.
    selection.handle(Event::leftDown, at(314, 100), true, 7, shown);
    selection.reset();
    EXPECT_EQ(selection.handle(Event::leftUp, at(314, 100), true, 7, shown), Action::pass());
}

// needsMotionEvents is true when both arguments are true, and otherwise only while owesLeftUp is
// set.
TEST(PointerSelection, MotionEventsOnlyWhileCardsCanBeHitOrAReleaseIsOwed) {
    PointerSelection selection;
    EXPECT_TRUE(selection.needsMotionEvents(true, true));
    EXPECT_FALSE(selection.needsMotionEvents(false, true));
    EXPECT_FALSE(selection.needsMotionEvents(true, false));
    selection.owesLeftUp = true;
    EXPECT_TRUE(selection.needsMotionEvents(false, false));
}

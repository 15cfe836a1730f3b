/*
 * Tests how a frozen switcher list follows the live window set. SessionPruning keeps the frozen
 * entries that are still live and moves the selection to the nearest retained card. SessionRefresh
 * builds on that: it puts live replacements in place of vanished cards, inserts windows revealed
 * by a recent close next to the closed card, and reports the new list, the selected index and the
 * added ids. ApplicationCommitGuard and SwitchSession are tested on their own. Most tests are
 * tables fed through one constructor call per row.
 */
#include "core/SessionList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

using SwitcherCore::ApplicationCommitGuard;
using SwitcherCore::CloseFollowup;
using SwitcherCore::SessionPruning;
using SwitcherCore::SessionRefresh;
using SwitcherCore::SwitchSession;

namespace {

using IDs = std::vector<std::uint32_t>;
using Indices = std::vector<std::int64_t>;

// A process identity as the input driver uses it: compared with ==, not hashed.
struct Process {
    int pid;
    // Process has only equality, so these templates are exercised with owners that cannot be
    // hashed or ordered.
    friend bool operator==(const Process&, const Process&) = default;
};

// There are two owners; whether a live window belongs to P or Q decides whether a close by one
// process can reveal it.
const Process P{10};
const Process Q{20};

using Refresh = SessionRefresh<Process>;
using Followup = CloseFollowup<Process>;

constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

} // namespace

// One pruning row holds the frozen list, the live ids, the selection before and preferPrevious. It
// then gives the expected retained positions in the frozen list and the expected selection among
// them.
struct PruningCase {
    IDs frozen;
    std::unordered_set<std::uint32_t> live;
    std::int64_t selectedIndex;
    bool preferPrevious;
    Indices retained;
    std::int64_t selected;
};

// With 30 selected (index 2) and only 10 and 40 live, preferring the previous card selects 10 at
// retained position 0, and otherwise 40 at position 1. A selection beyond the end takes the last
// retained card when preferring the previous one and the first otherwise. With nothing live, the
// selection is 0.
TEST(SessionPruning, SelectionMovesToTheNearestRetainedCard) {
    const IDs list{10, 20, 30, 40};
    const PruningCase cases[] = {
        {list, {10, 40}, 2, true, {0, 3}, 0},
        {list, {10, 40}, 2, false, {0, 3}, 1},
        {list, {10, 40}, 3, true, {0, 3}, 1},
        {list, {10, 40}, 3, false, {0, 3}, 1},
        {list, {}, 2, true, {}, 0},
        {list, {}, 2, false, {}, 0},
        // Nothing on the preferred side: the first retained card.
        {list, {20, 40}, 0, true, {1, 3}, 0},
        {list, {10, 20}, 3, false, {0, 1}, 0},
        // Selected index outside the list.
        {list, {20, 40}, 7, true, {1, 3}, 1},
        {list, {20, 40}, 7, false, {1, 3}, 0},
        {list, {20, 40}, -1, false, {1, 3}, 0},
        {list, {20, 40}, int64Max, true, {1, 3}, 1},
        {list, {20, 40}, int64Max, false, {1, 3}, 0},
        {list, {20, 40}, int64Min, true, {1, 3}, 0},
        {list, {30, 40}, int64Min, false, {2, 3}, 0},
        {{}, {10}, 0, true, {}, 0},
    };
    for (const PruningCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "selected " << c.selectedIndex << " previous "
                                        << c.preferPrevious << " live " << c.live.size());
        const SessionPruning<std::uint32_t> pruning(c.frozen, c.live, c.selectedIndex,
                                                    c.preferPrevious);
        EXPECT_EQ(pruning.retainedIndices, c.retained);
        EXPECT_EQ(pruning.selectedIndex, c.selected);
    }
}

// replacements maps a frozen id to its candidate successors; added lists the ids in windows that
// were not in frozen, in the order they were placed.
struct RefreshCase {
    std::string name;
    IDs frozen;
    Refresh::LiveWindows live;
    std::int64_t selectedIndex;
    std::vector<Followup> followups;
    double now;
    Refresh::Replacements replacements;
    bool preferPrevious;
    IDs windows;
    std::int64_t selected;
    IDs added;
};

void expectRefresh(const RefreshCase& c) {
    SCOPED_TRACE(c.name);
    const Refresh refresh(c.frozen, c.live, c.selectedIndex, c.followups, c.now, c.replacements,
                          c.preferPrevious);
    EXPECT_EQ(refresh.windows, c.windows);
    EXPECT_EQ(refresh.selectedIndex, c.selected);
    EXPECT_EQ(refresh.added, c.added);
}

// Rows: frozen, live, selected index, follow-ups, now, replacements, prefer previous
//       -> windows, selected index, added.
// clang-format off
TEST(SessionRefresh, FrozenListStaysStableWhileWindowsVanishOrAreReplaced) {
    // In the replacement rows, 2 has vanished and its candidates 7, 3 and 9 are tried in order: 7
    // is live and new, so it takes position 1; 3 is already listed and 9 is not live. When 7 is
    // already claimed by card 1, card 2 gets 8 instead. A selected card that vanishes without a
    // replacement hands the selection to the next retained card, or to the first if it was last.
    const RefreshCase cases[] = {
        {"nothing changed",
         {1, 2, 3}, {{1, P}, {2, P}, {3, Q}, {4, Q}}, 2, {}, 0, {}, false,
         {1, 2, 3}, 2, {}},
        {"a vanished card is dropped, the selection stays on its card",
         {1, 2, 3}, {{1, P}, {3, P}}, 2, {}, 0, {}, false,
         {1, 3}, 1, {}},
        {"replacement takes the vanished card's place and the selection",
         {1, 2, 3}, {{1, P}, {3, P}, {7, P}}, 1, {}, 0, {{2, {7, 3, 9}}}, false,
         {1, 7, 3}, 1, {7}},
        {"preferring the previous card ignores the replacement's claim",
         {1, 2, 3}, {{1, P}, {3, P}, {7, P}}, 1, {}, 0, {{2, {7, 3, 9}}}, true,
         {1, 7, 3}, 0, {7}},
        {"a replacement is added once; the selection takes the first one collected for its card",
         {1, 2}, {{7, P}, {8, P}}, 1, {}, 0, {{1, {7}}, {2, {7, 8}}}, false,
         {7, 8}, 1, {7, 8}},
        {"a selected card with no live replacement falls to the next card",
         {1, 2, 3}, {{1, P}, {3, P}}, 1, {}, 0, {{2, {9}}}, false,
         {1, 3}, 1, {}},
        {"a selected last card falls back to the first retained",
         {1, 2, 3}, {{1, P}, {2, P}}, 2, {}, 0, {}, false,
         {1, 2}, 0, {}},
        {"out-of-range selection comes from pruning",
         {1, 2, 3}, {{1, P}, {3, P}}, 9, {}, 0, {}, false,
         {1, 3}, 0, {}},
        {"out-of-range selection, preferring the previous card",
         {1, 2, 3}, {{1, P}, {3, P}}, 9, {}, 0, {}, true,
         {1, 3}, 1, {}},
        {"negative selection",
         {1, 2, 3}, {{2, P}, {3, P}}, -4, {}, 0, {}, false,
         {2, 3}, 0, {}},
        {"everything vanished",
         {1, 2, 3}, {{8, P}}, 1, {}, 0, {}, false,
         {}, 0, {}},
        {"empty list",
         {}, {{8, P}}, 0, {}, 0, {}, true,
         {}, 0, {}},
    };
    for (const RefreshCase& c : cases) {
        expectRefresh(c);
    }
}

// closeOf5 closes window 5 of P with baseline 100. The windows it reveals are P's live ids above
// 100 that are not yet listed, so 101 and 103; 102 belongs to Q and 99 is below the baseline.
TEST(SessionRefresh, WindowsRevealedByACloseGoNextToTheClosedCard) {
    // Followup(target, owner, baseline, next, position, deadline)
    const Followup closeOf5(5, P, 100, 6, 1, 10.0);
    const Followup closeOf4(4, P, 100, 5, 0, 10.0);
    const Followup closeOf6(6, Q, 100, std::nullopt, 2, 10.0);
    const Followup lostTarget(5, P, 100, 6, 7, 10.0);
    const Followup lostTargetBadPosition(5, P, 100, 6, -3, 10.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Followup nanDeadline(5, P, 100, 6, 1, nan);

    // Live ids below the baseline or of another process are not revealed by the close.
    const Refresh::LiveWindows withNew{{4, P},   {5, P},   {6, Q}, {103, P},
                                       {101, P}, {102, Q}, {99, P}};
    const Refresh::LiveWindows targetGone{{4, P}, {6, Q}, {101, P}, {103, P}};

    // Revealed windows go right after the target in ascending order. When the target is gone, they
    // go at the position of its next window and take a selection left on the target; with both
    // gone, they use position, clamped into the list. A follow-up applies while now is at most the
    // deadline and lapses on NaN. closeOf6 runs first and puts 102 after 6, and the selection on 6
    // moves from 2 to 4. An id already placed as a replacement is not revealed again.
    const RefreshCase cases[] = {
        {"block after the target, ascending",
         {4, 5, 6}, withNew, 0, {closeOf5}, 5, {}, false,
         {4, 5, 101, 103, 6}, 0, {101, 103}},
        {"the selected target keeps the selection",
         {4, 5, 6}, withNew, 1, {closeOf5}, 5, {}, false,
         {4, 5, 101, 103, 6}, 1, {101, 103}},
        {"target gone: block at the window that followed it, and it takes the selection",
         {4, 5, 6}, targetGone, 1, {closeOf5}, 5, {}, false,
         {4, 101, 103, 6}, 1, {101, 103}},
        {"target gone, preferring the previous card",
         {4, 5, 6}, targetGone, 1, {closeOf5}, 5, {}, true,
         {4, 101, 103, 6}, 0, {101, 103}},
        {"target and next gone: the old position, kept inside the list",
         {4, 5, 6}, {{4, P}, {101, P}}, 0, {lostTarget}, 5, {}, false,
         {4, 101}, 0, {101}},
        {"a negative position inserts at the front",
         {4, 5, 6}, {{4, P}, {101, P}}, 0, {lostTargetBadPosition}, 5, {}, false,
         {101, 4}, 1, {101}},
        {"a deadline equal to now still applies",
         {4, 5, 6}, withNew, 0, {closeOf5}, 10.0, {}, false,
         {4, 5, 101, 103, 6}, 0, {101, 103}},
        {"a moment past the deadline it has lapsed",
         {4, 5, 6}, withNew, 0, {closeOf5}, std::nextafter(10.0, 11.0), {}, false,
         {4, 5, 6}, 0, {}},
        {"a NaN now lapses it",
         {4, 5, 6}, withNew, 0, {closeOf5}, nan, {}, false,
         {4, 5, 6}, 0, {}},
        {"a NaN deadline lapses it",
         {4, 5, 6}, withNew, 0, {nanDeadline}, 5, {}, false,
         {4, 5, 6}, 0, {}},
        {"the second follow-up of a process finds nothing left",
         {4, 5, 6}, withNew, 0, {closeOf5, closeOf4}, 5, {}, false,
         {4, 5, 101, 103, 6}, 0, {101, 103}},
        {"follow-ups of two processes each insert their own block, in follow-up order",
         {4, 5, 6}, withNew, 2, {closeOf6, closeOf5}, 5, {}, false,
         {4, 5, 101, 103, 6, 102}, 4, {102, 101, 103}},
        {"a replacement is never revealed again by a close",
         {4, 5}, {{5, P}, {101, P}, {102, P}}, 0, {closeOf5}, 5, {{4, {101}}}, false,
         {101, 5, 102}, 0, {101, 102}},
        {"a follow-up with nothing new changes nothing",
         {4, 5, 6}, {{4, P}, {5, P}, {6, P}}, 2, {closeOf5}, 5, {}, false,
         {4, 5, 6}, 2, {}},
    };
    for (const RefreshCase& c : cases) {
        expectRefresh(c);
    }
}
// clang-format on

TEST(ApplicationCommitGuard, KeyboardCommitsNeedADeliberateChoice) {
    // allows blocks one id only: after replacedSelection(8), a call with false is refused for 8
    // but not for 9, and a call with true always passes. deliberatelySelected lifts that block,
    // and a nullopt replacement blocks nothing. waitForRestoredTarget refuses every id called with
    // false, and deliberatelySelected does not clear that wait.
    ApplicationCommitGuard guard;
    EXPECT_TRUE(guard.allows(8, false));

    guard.replacedSelection(8);
    EXPECT_FALSE(guard.allows(8, false));
    EXPECT_TRUE(guard.allows(9, false));
    EXPECT_TRUE(guard.allows(8, true));

    guard.deliberatelySelected();
    EXPECT_TRUE(guard.allows(8, false));

    guard.replacedSelection(std::nullopt);
    EXPECT_TRUE(guard.allows(8, false));

    guard.waitForRestoredTarget();
    EXPECT_FALSE(guard.allows(9, false));
    EXPECT_TRUE(guard.allows(9, true));
    guard.deliberatelySelected();
    EXPECT_FALSE(guard.allows(9, false));
    EXPECT_TRUE(guard.awaitingRestoredTarget);
}

// A session of several windows starts on index 1 and wraps any step modulo its length: from 20, +2
// reaches 10, −1 reaches 30 and −7 reaches 20. An empty session has no selection and stays at
// index 0; a single window stays selected.
TEST(SwitchSession, StartsOnTheSecondWindowAndWrapsBothWays) {
    SwitchSession<std::uint32_t> empty({});
    EXPECT_EQ(empty.selected(), std::nullopt);
    empty.step(1);
    empty.step(int64Min);
    EXPECT_EQ(empty.selectedIndex(), 0);

    SwitchSession<std::uint32_t> single({7});
    EXPECT_EQ(single.selected(), 7u);
    single.step(-1);
    EXPECT_EQ(single.selected(), 7u);

    SwitchSession<std::uint32_t> session({10, 20, 30});
    EXPECT_EQ(session.selectedIndex(), 1);
    EXPECT_EQ(session.selected(), 20u);
    session.step(2);
    EXPECT_EQ(session.selected(), 10u);
    session.step(-1);
    EXPECT_EQ(session.selected(), 30u);
    session.step(-7);
    EXPECT_EQ(session.selected(), 20u);
    // Extreme steps wrap like any other: both are +1 modulo 3.
    session.step(int64Min);
    EXPECT_EQ(session.selected(), 30u);
    session.step(int64Max);
    EXPECT_EQ(session.selected(), 10u);
}

#include "core/WindowOrder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using SwitcherCore::WindowMRU;
using IDs = std::vector<std::uint32_t>;

TEST(WindowMRU, ReconcileKeepsOrderDropsTheDeadAndAppendsNewcomersOnce) {
    WindowMRU<std::uint32_t> mru;
    mru.reconcile({3, 1, 2});
    EXPECT_EQ(mru.order(), (IDs{3, 1, 2}));

    mru.didFocus(1, 5);
    mru.reconcile({2, 4, 3, 4});
    EXPECT_EQ(mru.order(), (IDs{3, 2, 4}));
    EXPECT_EQ(mru.observationTime(1), std::nullopt);

    // A returning id is a new window: it starts without a stamp, at the end.
    mru.reconcile({1, 2, 3, 4});
    EXPECT_EQ(mru.order(), (IDs{3, 2, 4, 1}));
    EXPECT_EQ(mru.observationTime(1), std::nullopt);

    mru.reconcile({});
    EXPECT_TRUE(mru.order().empty());
}

TEST(WindowMRU, AppendAddsOnlyNewcomersAndDropsNothing) {
    WindowMRU<std::uint32_t> mru;
    mru.reconcile({3, 1, 2});
    mru.didFocus(2, 5);
    mru.append({4, 1, 5, 4});
    EXPECT_EQ(mru.order(), (IDs{2, 3, 1, 4, 5}));
    EXPECT_EQ(mru.observationTime(2), 5u);
    // An appended id can be focused at once.
    mru.didFocus(5, 6);
    EXPECT_EQ(mru.order(), (IDs{5, 2, 3, 1, 4}));
}

TEST(WindowMRU, FocusStampsOrderStrictlyAndIgnoreOlderReports) {
    WindowMRU<std::uint32_t> mru;
    mru.reconcile({1, 2, 3});

    mru.didFocus(9, 5); // unknown: nothing at all, not even the clock
    EXPECT_EQ(mru.order(), (IDs{1, 2, 3}));
    EXPECT_EQ(mru.clock(), 0u);

    mru.didFocus(3, 10);
    EXPECT_EQ(mru.order(), (IDs{3, 1, 2}));
    mru.didFocus(2, 7); // older than 3's focus: goes after it
    EXPECT_EQ(mru.order(), (IDs{3, 2, 1}));
    mru.didFocus(3, 10); // equal stamp: nothing
    mru.didFocus(2, 6);  // older stamp for the same id: nothing
    EXPECT_EQ(mru.order(), (IDs{3, 2, 1}));
    EXPECT_EQ(mru.observationTime(2), 7u);
    EXPECT_EQ(mru.clock(), 10u);

    mru.didFocus(1); // now: the stamp after the newest
    EXPECT_EQ(mru.order(), (IDs{1, 3, 2}));
    EXPECT_EQ(mru.observationTime(1), 11u);
    EXPECT_EQ(mru.clock(), 11u);

    mru.didFocus(2, 0); // stamp 0 is never newer than "never seen"
    EXPECT_EQ(mru.observationTime(2), 7u);
}

TEST(WindowMRU, RepeatedStampLeavesTiesWhereTheyAre) {
    WindowMRU<std::uint32_t> mru;
    mru.reconcile({1, 2, 3});
    mru.didFocus(1, 10);
    mru.didFocus(2, 10); // ties go after the window already holding the stamp
    EXPECT_EQ(mru.order(), (IDs{1, 2, 3}));
    mru.didFocus(1, 10); // a repeated report must not move 1 behind its tie
    EXPECT_EQ(mru.order(), (IDs{1, 2, 3}));
}

TEST(WindowMRU, LateReportLandsAmongTheFocusedAheadOfTheUnfocused) {
    WindowMRU<std::uint32_t> mru;
    mru.reconcile({1, 2, 3, 4, 5});
    mru.didFocus(5, 30);
    mru.didFocus(4, 10);
    mru.didFocus(3, 20);
    EXPECT_EQ(mru.order(), (IDs{5, 3, 4, 1, 2}));
    mru.didFocus(2, 15);
    EXPECT_EQ(mru.order(), (IDs{5, 3, 2, 4, 1}));
    mru.didFocus(4, 40);
    EXPECT_EQ(mru.order(), (IDs{4, 5, 3, 2, 1}));
}

TEST(WindowMRU, InitialOrderArrangesOnlyTheNeverFocused) {
    WindowMRU<std::uint32_t> mru;
    mru.reconcile({1, 2, 3, 4, 5});
    mru.didFocus(4, 10);
    EXPECT_EQ(mru.order(), (IDs{4, 1, 2, 3, 5}));

    // 6 is new; 9 is unknown and skipped; 4 has a stamp and keeps its place; 1 and 6, absent from
    // the initial order, follow in their present order.
    mru.reconcile({1, 2, 3, 4, 5, 6}, {9, 5, 4, 3, 5, 2});
    EXPECT_EQ(mru.order(), (IDs{4, 5, 3, 2, 1, 6}));

    WindowMRU<std::uint32_t> fresh;
    fresh.reconcile({10, 20, 30}, {});
    EXPECT_EQ(fresh.order(), (IDs{10, 20, 30}));
    fresh.reconcile({10, 20, 30}, {30, 10, 20});
    EXPECT_EQ(fresh.order(), (IDs{30, 10, 20}));
}

TEST(WindowMRU, WorksForAnyHashableID) {
    WindowMRU<std::string> mru;
    mru.reconcile({"a", "b"});
    mru.didFocus("b");
    EXPECT_EQ(mru.order(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(mru.observationTime("b"), 1u);
}

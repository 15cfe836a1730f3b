#include "core/InputNavigation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

using SwitcherCore::GridNavigation;
using SwitcherCore::SessionCursor;

namespace {
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
} // namespace

TEST(SessionCursor, BeginSelectsThePreviousWindowWithinTheList) {
    struct Case {
        std::int64_t count;
        std::optional<std::int64_t> initialIndex;
        std::int64_t expectedCount, expectedIndex;
    } cases[] = {
        {5, std::nullopt, 5, 1},
        {1, std::nullopt, 1, 0},
        {3, 7, 3, 2},
        {3, -4, 3, 0},
        {0, 2, 0, 0},
        {4, 0, 4, 0},
        {4, int64Min, 4, 0},
        // A negative count is an empty list, not a list with a negative length.
        {-3, std::nullopt, 0, 0},
        {-3, 2, 0, 0},
        {int64Min, 5, 0, 0},
    };
    for (const auto& c : cases) {
        SessionCursor cursor{9, 9};
        cursor.begin(c.count, c.initialIndex);
        EXPECT_EQ(cursor, (SessionCursor{c.expectedCount, c.expectedIndex}))
            << c.count << " " << c.initialIndex.value_or(-999);
    }
}

TEST(SessionCursor, StepWrapsInBothDirections) {
    struct Case {
        std::int64_t count, index, delta, expected;
    } cases[] = {
        {4, 0, -1, 3},
        {4, 0, 9, 1},
        {4, 3, 1, 0},
        {4, 2, -6, 0},
        {4, 1, int64Max, 0},
        {4, 1, int64Min, 1},
        {int64Max, int64Max - 1, 1, 0},
        {int64Max, 0, -1, int64Max - 1},
        {int64Max, int64Max - 1, int64Max, int64Max - 1},
        {0, 0, 5, 0}, // an empty list: nothing moves
    };
    for (const auto& c : cases) {
        SessionCursor cursor{c.count, c.index};
        cursor.step(c.delta);
        EXPECT_EQ(cursor.index, c.expected) << c.count << " " << c.index << " " << c.delta;
    }
}

TEST(SessionCursor, SelectAcceptsOnlyIndicesInTheList) {
    SessionCursor cursor;
    cursor.begin(3, 0);
    EXPECT_TRUE(cursor.select(2));
    EXPECT_EQ(cursor.index, 2);
    EXPECT_FALSE(cursor.select(3));
    EXPECT_FALSE(cursor.select(-1));
    EXPECT_EQ(cursor.index, 2);

    // Rows of 2 and 1: the single card sits centred under the gap, so Up rounds to the right.
    cursor.vertical(-1, 2);
    EXPECT_EQ(cursor.index, 1);
}

// Rows are centred, so Up and Down keep the visual column, also across a short last row.
TEST(GridNavigation, VerticalMovesKeepTheVisualColumn) {
    struct Case {
        std::int64_t count, columns, from, direction, expected;
    } cases[] = {
        // 7 cards in 3 columns: rows of 3, 3 and 1.
        {7, 3, 4, 1, 6},
        {7, 3, 3, 1, 6},
        {7, 3, 5, 1, 6},
        {7, 3, 6, 1, 1},
        {7, 3, 0, -1, 6},
        {7, 3, 0, 1, 3},
        {7, 3, 6, -1, 4},
        {7, 3, 2, -1, 6},
        // 5 cards in 3 columns: rows of 3 and 2.
        {5, 3, 2, 1, 4},
        {5, 3, 1, 1, 4},
        {5, 3, 0, 1, 3},
        {5, 3, 3, -1, 1},
        {5, 3, 4, -1, 2},
        // 11 cards in 5 columns: rows of 5, 5 and 1.
        {11, 5, 5, 1, 10},
        {11, 5, 9, 1, 10},
        {11, 5, 10, -1, 7},
        {11, 5, 10, 1, 2},
        // One row: the selection moves by one card and wraps.
        {4, 5, 3, 1, 0},
        {4, 5, 0, -1, 3},
        {4, 5, 1, 1, 2},
        // Any positive direction is one row down, any negative one row up.
        {7, 3, 1, 5, 4},
        {7, 3, 4, -7, 1},
        // No move: the index is only clamped into the list.
        {5, 3, 9, 0, 4},
        {5, 3, -3, 0, 0},
        {1, 3, 0, 1, 0},
        {0, 3, 4, 1, 0},
        {-2, 3, 4, 1, 0},
        // An index outside the list moves from the nearest card.
        {7, 3, 42, 1, 1},
        {7, 3, -5, 1, 3},
        // Fewer than one column counts as one.
        {3, 0, 0, 1, 1},
        {3, -4, 0, -1, 2},
        // Extreme sizes wrap without overflow.
        {int64Max, 1, int64Max - 1, 1, 0},
        {int64Max, 1, 0, -1, int64Max - 1},
        {int64Max, int64Max, int64Max - 1, 1, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GridNavigation(c.count, c.columns).vertical(c.from, c.direction), c.expected)
            << c.count << " cards, " << c.columns << " columns, from " << c.from << " by "
            << c.direction;
    }
    EXPECT_EQ(GridNavigation(-2, 0).count(), 0);
    EXPECT_EQ(GridNavigation(-2, 0).columns(), 1);
}

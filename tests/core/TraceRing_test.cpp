/*
 * Tests a fixed-capacity ring built from a capacity and a zero-valued element. A push onto a full
 * ring is refused and counted, and takeDroppedCount returns that count and clears it. A pop on an
 * empty ring gives nullopt and changes nothing. Elements come out in push order across wraparound,
 * and any capacity that is not a positive power of two aborts.
 */
#include "core/TraceRing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

using SwitcherCore::TraceRing;

// Sixteen pushes fill a ring of 16, so the 17th is refused. Reading the count clears it: the next
// read gives 0, and two more refusals give 2.
TEST(TraceRing, FullRingRefusesAndCountsEachLoss) {
    TraceRing<std::uint64_t> ring(16, 0);
    for (std::uint64_t i = 0; i < 16; ++i) {
        EXPECT_TRUE(ring.push(i));
    }
    EXPECT_FALSE(ring.push(16));
    EXPECT_EQ(ring.takeDroppedCount(), 1u);
    EXPECT_EQ(ring.takeDroppedCount(), 0u);
    EXPECT_FALSE(ring.push(17));
    EXPECT_FALSE(ring.push(18));
    EXPECT_EQ(ring.takeDroppedCount(), 2u);

    // A refused push overwrote nothing.
    for (std::uint64_t i = 0; i < 16; ++i) {
        EXPECT_EQ(ring.pop(), i);
    }
    EXPECT_EQ(ring.pop(), std::nullopt);
}

TEST(TraceRing, WrapsAroundInPushOrder) {
    TraceRing<std::uint64_t> ring(16, 0);
    for (std::uint64_t i = 0; i < 16; ++i) {
        ASSERT_TRUE(ring.push(i));
    }
    EXPECT_EQ(ring.pop(), 0u);
    // The freed slot 0 takes element 16.
    EXPECT_TRUE(ring.push(16));
    EXPECT_FALSE(ring.push(17));
    // After one pop and one push the ring holds 1 through 16. Only the refused 17 was dropped, so
    // the count is 1.
    for (std::uint64_t i = 1; i <= 16; ++i) {
        EXPECT_EQ(ring.pop(), i);
    }
    EXPECT_EQ(ring.pop(), std::nullopt);
    EXPECT_EQ(ring.takeDroppedCount(), 1u);

    // Many laps of a small ring, half full at a time.
    TraceRing<std::uint64_t> small(4, 0);
    std::uint64_t next = 0;
    // This makes 200 pushes through 4 slots, so the positions go round the ring 50 times and the
    // order must survive every wrap.
    for (std::uint64_t lap = 0; lap < 100; ++lap) {
        ASSERT_TRUE(small.push(2 * lap));
        ASSERT_TRUE(small.push(2 * lap + 1));
        ASSERT_EQ(small.pop(), next++);
        ASSERT_EQ(small.pop(), next++);
    }
    EXPECT_EQ(small.pop(), std::nullopt);
}

TEST(TraceRing, EmptyPopChangesNothing) {
    // Capacity 1 is the smallest accepted: one element fills it, and it can be filled again once
    // popped.
    TraceRing<std::uint64_t> ring(1, 0);
    EXPECT_EQ(ring.pop(), std::nullopt);
    EXPECT_EQ(ring.pop(), std::nullopt);
    EXPECT_TRUE(ring.push(7));
    EXPECT_FALSE(ring.push(8));
    EXPECT_EQ(ring.pop(), 7u);
    EXPECT_EQ(ring.pop(), std::nullopt);
    EXPECT_TRUE(ring.push(9));
    EXPECT_EQ(ring.pop(), 9u);
    EXPECT_EQ(ring.takeDroppedCount(), 1u);
}

TEST(TraceRing, CopiesWholeRecords) {
    struct Record {
        std::uint64_t a;
        double b;
        std::int32_t c;
    };
    TraceRing<Record> ring(2, Record{0, 0, 0});
    ASSERT_TRUE(ring.push(Record{1, 2.5, -3}));
    const auto out = ring.pop();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->a, 1u);
    EXPECT_EQ(out->b, 2.5);
    EXPECT_EQ(out->c, -3);
    // capacity() reports the number the ring was built with.
    EXPECT_EQ(ring.capacity(), 2);
}

TEST(TraceRingDeathTest, CapacityMustBeAPowerOfTwoAboveZero) {
    // 0 and the negatives fail "above zero", and 3, 12 and 17 are not powers of two. Each
    // construction must abort with a message containing "power of two".
    for (const std::int64_t capacity : {0, -1, -16, 3, 12, 17}) {
        SCOPED_TRACE(capacity);
        EXPECT_DEATH(TraceRing<std::uint64_t>(capacity, 0), "power of two");
    }
}

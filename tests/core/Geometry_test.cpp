/*
 * Checks Rect's edge cases. The null rectangle stays null through intersection and inset, and it
 * acts as the identity for union. The infinite rectangle holds any point and leaves an intersected
 * rectangle unchanged. Containment is half-open, and negative sizes are standardised. An inset or
 * intersection can come out empty and still not be null.
 */
#include "core/Geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using SwitcherCore::Point;
using SwitcherCore::Rect;

TEST(Geometry, NullRectangleIsEmptyAndAbsorbsQueries) {
    Rect null = Rect::null();
    EXPECT_TRUE(null.isNull());
    EXPECT_TRUE(null.isEmpty());
    EXPECT_FALSE(null.contains(Point{0, 0}));
    EXPECT_EQ(null, Rect::null());
    EXPECT_TRUE(null.intersection(Rect(0, 0, 10, 10)).isNull());
    EXPECT_EQ(null.unionWith(Rect(1, 2, 3, 4)), Rect(1, 2, 3, 4));
    EXPECT_TRUE(null.inset(1, 1).isNull());
}

TEST(Geometry, InfiniteRectangleContainsFarPoints) {
    Rect inf = Rect::infinite();
    EXPECT_TRUE(inf.isInfinite());
    EXPECT_FALSE(inf.isEmpty());
    EXPECT_TRUE(inf.contains(Point{1e300, -1e300}));
    EXPECT_EQ(inf.intersection(Rect(5, 5, 1, 1)), Rect(5, 5, 1, 1));
}

TEST(Geometry, ContainmentIsHalfOpen) {
    Rect r(10, 20, 100, 50);
    struct Case {
        Point p;
        bool inside;
    } cases[] = {
        {{10, 20}, true},   {{109.999, 69.999}, true}, {{110, 40}, false},
        {{50, 70}, false},  {{9.999, 40}, false},      {{NAN, 40}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.contains(c.p), c.inside) << c.p.x << "," << c.p.y;
    }
    // A zero-width rectangle holds no point, not even one on its left edge, because the half-open
    // range from 0 to 0 is empty.
    EXPECT_FALSE(Rect(0, 0, 0, 10).contains(Point{0, 5}));
}

TEST(Geometry, NegativeSizesAreStandardised) {
    Rect flipped(110, 70, -100, -50);
    EXPECT_EQ(flipped.standardized(), Rect(10, 20, 100, 50));
    // Equality holds against the flipped form, so == compares rectangles after standardising them.
    EXPECT_EQ(flipped, Rect(10, 20, 100, 50));
    EXPECT_TRUE(flipped.contains(Point{10, 20}));
    EXPECT_DOUBLE_EQ(flipped.maxX(), 110);
    EXPECT_DOUBLE_EQ(flipped.minY(), 20);
}

TEST(Geometry, InsetGivesNullWhenASideGoesNegative) {
    // Each inset takes 2 × 28 = 56 off a side. A height of 60 keeps 4, and 56 keeps exactly 0,
    // which is still a rectangle. A height of 50 would leave −6, which gives null.
    EXPECT_EQ(Rect(0, 0, 100, 60).inset(28, 28), Rect(28, 28, 44, 4));
    EXPECT_EQ(Rect(0, 0, 100, 56).inset(28, 28), Rect(28, 28, 44, 0));
    EXPECT_TRUE(Rect(0, 0, 100, 50).inset(28, 28).isNull());
    // A negative inset grows the rectangle by the same amounts on every side.
    EXPECT_EQ(Rect(0, 0, 10, 10).inset(-5, -5), Rect(-5, -5, 20, 20));
}

TEST(Geometry, IntersectionAndItsEmptiness) {
    Rect a(0, 0, 10, 10);
    EXPECT_EQ(a.intersection(Rect(5, 5, 10, 10)), Rect(5, 5, 5, 5));
    EXPECT_TRUE(a.intersects(Rect(5, 5, 10, 10)));
    // Touching edges share a line, which is empty but not null.
    Rect touching = a.intersection(Rect(10, 0, 5, 5));
    EXPECT_FALSE(touching.isNull());
    EXPECT_TRUE(touching.isEmpty());
    EXPECT_FALSE(a.intersects(Rect(10, 0, 5, 5)));
    EXPECT_TRUE(a.intersection(Rect(20, 20, 1, 1)).isNull());
}

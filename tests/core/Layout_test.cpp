/*
 * Tests the switcher's card geometry. CardMetrics derives thumbnail, header and card sizes from a
 * display width, a font size and a text height. PreviewResolution holds a clamped capture size and
 * fits a source size into it. CardLayout places a count of cards of those metrics into a padded,
 * centred grid within an available width and height, and it lists the cards a rectangle overlaps.
 * Non-finite, negative and extreme inputs appear throughout to fix the fallbacks and bounds each
 * type keeps.
 */
#include "core/Layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

using SwitcherCore::CardLayout;
using SwitcherCore::CardMetrics;
using SwitcherCore::Point;
using SwitcherCore::PreviewResolution;
using SwitcherCore::Rect;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();
constexpr double huge = std::numeric_limits<double>::max();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// Cards of 288 x 210.
CardMetrics smallCards() {
    // 1512 / 6 = 252 is below the 256 minimum, so the thumbnail is 256 × 144 and the card is 256 +
    // 32 = 288 wide.
    return CardMetrics(1512, 13, 17);
}

// 7 cards in 3 columns: rows at y 20, 242 and 464 (210 high), columns at x 20, 320 and 620
// (288 wide), the single card of the last row centred at x 320.
CardLayout sevenCards() {
    // Three cards and two gaps span 3 × 288 + 2 × 12 = 888. So the lone card of the last row
    // starts at 20 + (888 − 288) / 2 = 320.
    return CardLayout(7, 1000, 500, smallCards());
}

std::vector<std::int64_t> upTo(std::int64_t n) {
    std::vector<std::int64_t> all(static_cast<std::size_t>(n));
    std::iota(all.begin(), all.end(), 0);
    return all;
}

} // namespace

TEST(CardMetrics, SizesFollowTheDisplayWidth) {
    struct Case {
        double displayWidth, textHeight;
        double thumbnailWidth, thumbnailHeight, headerHeight, cardWidth, cardHeight, fallbackIcon;
    } cases[] = {
        {1512, 17, 256, 144, 26, 288, 210, 88},  // 252 is raised to 256
        {1800, 17, 300, 169, 26, 332, 235, 101}, // 168.75 rounds up
        {2560, 17, 336, 189, 26, 368, 255, 112}, // 426 is capped at 336; 113 at 112
        {1542, 30, 257, 145, 30, 289, 215, 88},  // a tall text line sets the header
        {qnan, 17, 256, 144, 26, 288, 210, 88},  {inf, 17, 256, 144, 26, 288, 210, 88},
        {-2000, 17, 256, 144, 26, 288, 210, 88},
    };
    // In every row the thumbnail width is displayWidth / 6 kept within 256 to 336, and the card is
    // 32 wider than the thumbnail. Card height is previewY + thumbnailHeight + 16, for example 26
    // + 24 + 144 + 16 = 210. A NaN, infinite or negative display width gives the 256 minimum.
    for (const auto& c : cases) {
        const CardMetrics m(c.displayWidth, 13, c.textHeight);
        SCOPED_TRACE(c.displayWidth);
        EXPECT_EQ(m.thumbnailWidth(), c.thumbnailWidth);
        EXPECT_EQ(m.thumbnailHeight(), c.thumbnailHeight);
        EXPECT_EQ(m.headerHeight(), c.headerHeight);
        EXPECT_EQ(m.previewY(), c.headerHeight + 24);
        EXPECT_EQ(m.cardWidth(), c.cardWidth);
        EXPECT_EQ(m.cardHeight(), c.cardHeight);
        EXPECT_EQ(m.fallbackIconSize(), c.fallbackIcon);
        EXPECT_EQ(m.appNameX(), 44);
        EXPECT_EQ(CardMetrics::iconSize, 26);
    }
}

TEST(CardMetrics, FontAndTextHeightFallBackWhenNotPositive) {
    struct Case {
        double fontSize, textHeight, expectedFont, expectedText;
    } cases[] = {
        {13, 17, 13, 17},     {0, -3, 15, 20},    {14, 16.2, 14, 17},
        {qnan, qnan, 15, 20}, {inf, inf, 15, 20}, {-inf, 0, 15, 20},
    };
    // A font size or text height that is not finite or positive falls back to 15 or 20. A valid
    // text height rounds up, so 16.2 becomes 17.
    for (const auto& c : cases) {
        const CardMetrics m(1512, c.fontSize, c.textHeight);
        EXPECT_EQ(m.fontSize(), c.expectedFont) << c.fontSize;
        EXPECT_EQ(m.textHeight(), c.expectedText) << c.textHeight;
    }
}

TEST(CardMetrics, CaptureResolutionScalesByAtMostTwo) {
    struct Case {
        double displayWidth, scale;
        std::int64_t width, height;
    } cases[] = {
        {1512, 2, 512, 288},   {1512, 1, 256, 144},   {2560, 2, 672, 378},
        {2560, 3, 672, 378},   {2560, 0.5, 336, 189}, {2560, qnan, 336, 189},
        {2560, inf, 336, 189}, {2560, 1.5, 504, 284}, // 283.5 rounds up
    };
    // The scale is kept between 1 and 2, and a non-finite scale counts as 1. The result is the
    // thumbnail size times that scale: 336 × 1.5 = 504 and 189 × 1.5 = 283.5, which rounds to 284.
    for (const auto& c : cases) {
        EXPECT_EQ(CardMetrics(c.displayWidth, 13, 17).captureResolution(c.scale),
                  PreviewResolution(c.width, c.height))
            << c.displayWidth << " at " << c.scale;
    }
}

TEST(PreviewResolution, ClampsAndCompares) {
    EXPECT_EQ(PreviewResolution(0, 5000).width(), 1);
    EXPECT_EQ(PreviewResolution(0, 5000).height(), 378);
    // Each side is clamped to at least 1. Width is capped at 672 and height at 378, twice the
    // largest thumbnail.
    EXPECT_EQ(PreviewResolution(-3, std::numeric_limits<std::int64_t>::min()),
              PreviewResolution(1, 1));
    EXPECT_EQ(PreviewResolution(700, 100).width(), 672);
    EXPECT_TRUE(PreviewResolution(512, 288).covers(PreviewResolution(512, 288)));
    EXPECT_TRUE(PreviewResolution(512, 288).covers(PreviewResolution(256, 144)));
    EXPECT_FALSE(PreviewResolution(512, 288).covers(PreviewResolution(600, 100)));
    EXPECT_FALSE(PreviewResolution(512, 288).covers(PreviewResolution(100, 300)));
}

TEST(PreviewResolution, FittingKeepsTheAspectAndRoundsHalfAwayFromZero) {
    struct Case {
        PreviewResolution box;
        double sourceWidth, sourceHeight;
        std::int64_t width, height;
    } cases[] = {
        {{512, 288}, 100, 50, 200, 100}, // enlarged at most twofold
        {{512, 288}, 2000, 1000, 512, 256}, {{512, 288}, 1024, 573, 512, 287}, // 286.5 rounds up
        {{512, 288}, 573, 1024, 161, 288},                                     // 161.15
        {{512, 288}, 0, 10, 1, 1},          {{512, 288}, 10, -5, 1, 1},
        {{512, 288}, qnan, 10, 1, 1},       {{512, 288}, 10, inf, 1, 1},
        {{512, 288}, 1e-300, 1e-300, 1, 1}, // a speck stays at least one pixel
        {{512, 288}, huge, 1, 512, 1},      {{672, 378}, 10000, 10, 672, 1},
    };
    // The source is scaled by the smaller of the two box ratios, capped at 2, and then each side
    // is rounded. For example, 1024 × 573 scales by 0.5 to 286.5, which rounds to 287. A zero,
    // negative, NaN or infinite source side gives 1 × 1, and a side that rounds to 0 is kept at 1.
    for (const auto& c : cases) {
        EXPECT_EQ(c.box.fitting(c.sourceWidth, c.sourceHeight),
                  PreviewResolution(c.width, c.height))
            << c.sourceWidth << " x " << c.sourceHeight;
    }
}

TEST(CardLayout, GridOfSevenCards) {
    const CardLayout layout = sevenCards();
    EXPECT_EQ(layout.columns(), 3); // trunc(972 / 300)
    EXPECT_EQ(layout.rows(), 3);
    EXPECT_EQ(layout.count(), 7);
    // width is 3 × 288 + 2 × 12 + 2 × 20 = 928, and contentHeight is 3 × 210 + 2 × 12 + 40 = 694.
    // visibleHeight is cut to the 500 available.
    EXPECT_EQ(layout.width(), 928);
    EXPECT_EQ(layout.contentHeight(), 694);
    EXPECT_EQ(layout.visibleHeight(), 500);
    EXPECT_EQ(layout.origin(0), (Point{20, 20}));
    EXPECT_EQ(layout.origin(2), (Point{620, 20}));
    EXPECT_EQ(layout.origin(4), (Point{320, 242}));
    EXPECT_EQ(layout.origin(6), (Point{320, 464})); // the short row is centred
    EXPECT_EQ(layout.cardWidth(), 288);
    EXPECT_EQ(layout.cardHeight(), 210);
    EXPECT_EQ(CardLayout::gap, 12);
    EXPECT_EQ(CardLayout::padding, 20);
}

TEST(CardLayout, ShortRowCanStartOnAHalfPoint) {
    // Cards 289 wide in 3 columns: content 931, a row of two is 590 wide.
    const CardLayout layout(5, 1000, 500, CardMetrics(1542, 13, 17));
    EXPECT_EQ(layout.columns(), 3);
    // The row of two is centred in the 891-wide content: 20 + (891 − 590) / 2 = 170.5.
    EXPECT_EQ(layout.origin(3).x, 170.5);
    EXPECT_EQ(layout.origin(4).x, 170.5 + 301);
}

TEST(CardLayout, ColumnsRowsAndHeights) {
    struct Case {
        const char* name;
        std::int64_t count;
        double availableWidth, availableHeight;
        std::int64_t columns, rows;
        double width, contentHeight, visibleHeight;
    } cases[] = {
        {"two cards in a wide area", 2, 5000, 1000, 2, 1, 628, 250, 250},
        {"one card in a narrow area", 1, 100, 1000, 1, 1, 328, 250, 250},
        {"a row short of the width", 4, 1000, 1000, 3, 2, 928, 472, 472},
        {"at least one row is visible", 7, 1000, 100, 3, 3, 928, 694, 250},
        {"no cards: one line of text", 0, 1000, 1000, 1, 0, 328, 57, 57},
        {"a negative count is no cards", -5, 1000, 1000, 1, 0, 328, 57, 57},
        {"NaN width: one column", 3, qnan, 1000, 1, 3, 328, 694, 694},
        {"infinite width: one column", 3, inf, 1000, 1, 3, 328, 694, 694},
        {"negative infinite width: one column", 3, -inf, 1000, 1, 3, 328, 694, 694},
        {"huge width: as many columns as cards", 5, huge, 1000, 5, 1, 1528, 250, 250},
        {"infinite height shows all", 7, 1000, inf, 3, 3, 928, 694, 694},
    };
    // In these rows columns stay between 1 and the count, and a width that is not finite gives 1.
    // With no cards there are no rows, and the height is 17 + 40 = 57, one text line plus padding.
    // visibleHeight never drops below one row, 210 + 40 = 250.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CardLayout layout(c.count, c.availableWidth, c.availableHeight, smallCards());
        EXPECT_EQ(layout.columns(), c.columns);
        EXPECT_EQ(layout.rows(), c.rows);
        EXPECT_EQ(layout.width(), c.width);
        EXPECT_EQ(layout.contentHeight(), c.contentHeight);
        EXPECT_EQ(layout.visibleHeight(), c.visibleHeight);
    }
}

TEST(CardLayout, DefaultMetricsFollowTheAvailableWidth) {
    const CardLayout layout(3, 1800, 1000, std::nullopt);
    // Without given metrics, the layout builds CardMetrics from the available width with the 15
    // and 20 font and text fallbacks. An infinite width uses 256 × 6, the display width at the
    // thumbnail minimum.
    EXPECT_EQ(layout.metrics(), CardMetrics(1800, 15, 20));
    EXPECT_EQ(layout.cardWidth(), 332);

    const CardLayout unbounded(3, inf, 1000, std::nullopt);
    EXPECT_EQ(unbounded.metrics(), CardMetrics(256 * 6, 15, 20));
    EXPECT_EQ(unbounded.columns(), 1);

    // Counts far beyond any screen stay within the integer range.
    const CardLayout most(int64Max, huge, 1000, smallCards());
    EXPECT_EQ(most.columns(), int64Max);
    EXPECT_EQ(most.rows(), 1);
    const CardLayout tallest(int64Max, 1000, 1000, smallCards());
    // 2^63 − 1 leaves remainder 1 when divided by 3, so int64Max / 3 + 1 is the exact ceiling of
    // the row count.
    EXPECT_EQ(tallest.rows(), int64Max / 3 + 1);
}

TEST(CardLayout, VisibleIndices) {
    const CardLayout layout = sevenCards();
    // In the corner case, Rect(600, 460, 30, 10) reaches x 630 and y 470. It overlaps card 6,
    // which spans x 320 to 608 and y 464 to 674.
    struct Case {
        const char* name;
        Rect rect;
        std::vector<std::int64_t> expected;
    } cases[] = {
        {"the whole content", Rect(0, 0, 928, 694), upTo(7)},
        {"the panel's visible part", Rect(0, 0, 928, 500), upTo(7)},
        {"the first row only", Rect(0, 0, 928, 231), {0, 1, 2}},
        {"in the gap between rows", Rect(0, 231, 928, 10), {}},
        {"touching both rows' edges", Rect(0, 230, 928, 12), {}},
        {"overlapping both rows", Rect(0, 229, 928, 14), upTo(6)},
        {"in the gap between columns", Rect(309, 0, 10, 694), {}},
        {"the corner of the short row", Rect(600, 460, 30, 10), {6}},
        {"beside the short row", Rect(0, 464, 300, 210), {}},
        {"negative size", Rect(928, 694, -928, -694), upTo(7)},
        {"no width", Rect(0, 0, 0, 694), {}},
        {"far above", Rect(0, -1e300, 928, 10), {}},
        {"far below", Rect(0, 1e300, 928, 10), {}},
        {"huge and finite", Rect(-1e300, -1e300, 2e300, 2e300), upTo(7)},
        {"largest size", Rect(0, 0, huge, huge), upTo(7)},
        {"null", Rect::null(), {}},
        {"infinite", Rect::infinite(), {}},
        {"NaN origin", Rect(qnan, 0, 928, 694), {}},
        {"NaN size", Rect(0, 0, 928, qnan), {}},
        {"infinite size", Rect(0, 0, inf, 694), {}},
        {"infinite origin", Rect(-inf, 0, 928, 694), {}},
    };
    // A card is listed only when the standardised rectangle overlaps it with positive area.
    // Touching edges, a zero width, gaps, and null, infinite or non-finite rectangles give none,
    // while huge finite rectangles give all seven.
    for (const auto& c : cases) {
        EXPECT_EQ(layout.visibleIndices(c.rect), c.expected) << c.name;
    }
    EXPECT_TRUE(
        CardLayout(0, 1000, 500, smallCards()).visibleIndices(Rect(0, 0, 928, 694)).empty());
}

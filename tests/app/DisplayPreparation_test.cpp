/*
 * Tests DisplayPreparer, which turns the host's screens into prepared displays attached to a
 * window snapshot, and derives card typography from the system font. Each prepared display carries
 * an id from the screen number, its frame in top-left global coordinates, a card area in
 * bottom-left screen coordinates inset 28 points on each side, a card grid and a preview capture
 * size. The fixture builds the simulated desktop lazily on the first host() call, so each test
 * must set up its displays and fonts before that call. snapshotOf supplies plain numbered windows
 * with no displays.
 */
#include "SwitcherApp/DisplayPreparation.h"

#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using SwitcherApp::CardTypography;
using SwitcherApp::DisplayPreparer;
using SwitcherApp::PreparedDisplay;
using SwitcherApp::WindowRecord;
using SwitcherApp::WindowSnapshot;
using SwitcherCore::CardLayout;
using SwitcherCore::CardMetrics;
using SwitcherCore::Rect;

class DisplayPreparationTest : public ::testing::Test {
protected:
    platform::ManualScheduler scheduler;
    platform::sim::SceneBuilder scene;
    std::unique_ptr<platform::sim::SimHost> sim;

    // The desktop is made once, from whatever the scene holds at the first call; displays or fonts
    // changed afterwards are not seen.
    const platform::Host& host() {
        if (!sim) {
            std::string error;
            auto desktop = scene.desktop(&error);
            EXPECT_NE(desktop, nullptr) << error;
            sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        }
        return sim->host();
    }

    // Window ids start at 1, so no id is zero; revision 3 and publish time 42 are checked later to
    // survive preparation.
    static std::shared_ptr<const WindowSnapshot> snapshotOf(std::size_t count) {
        std::vector<WindowRecord> windows(count);
        for (std::size_t index = 0; index < count; ++index) {
            windows[index].id = static_cast<std::uint32_t>(index + 1);
        }
        return std::make_shared<const WindowSnapshot>(3, 42, std::move(windows), std::nullopt, true,
                                                      std::vector<PreparedDisplay>{});
    }
};

TEST_F(DisplayPreparationTest, TypographyComesFromTheSystemFont) {
    scene.scene().fonts.systemFontSize = 13;
    scene.scene().fonts.lineHeightRatio = {1.2, 1.3, 1.2, 1.2}; // regular, medium, ...
    DisplayPreparer preparer(host());
    // 15 points; the medium weight's 19.5-point line is the taller one.
    EXPECT_EQ(preparer.typography(), (CardTypography{15, 22}));
}

// The sliver is 40 points wide, less than the 56 that two 28-point insets take.
TEST_F(DisplayPreparationTest, EachScreenGetsItsFrameAreaGridAndPreviewSize) {
    // The primary display with its menu bar; a larger one above it without a screen number at
    // backing scale 1; a sliver to the right, narrower than the two insets together.
    scene.display();
    scene.display([](platform::sim::DisplaySpec& d) {
        d.frame = Rect(-200, -1080, 1920, 1080);
        d.visibleFrame = Rect(-200, -1080, 1920, 1000);
        d.screenNumber.reset();
        d.backingScale = 1;
    });
    scene.display([](platform::sim::DisplaySpec& d) {
        d.frame = Rect(1440, 0, 40, 900);
        d.visibleFrame = Rect(1440, 0, 40, 900);
    });
    DisplayPreparer preparer(host());
    const CardTypography text = preparer.typography();
    const auto source = snapshotOf(5);
    const auto prepared = preparer.preparingDisplays(*source);

    ASSERT_EQ(prepared->displays().size(), 3u);
    struct Expected {
        std::uint32_t id;
        Rect frame; // top-left global
        Rect area;  // bottom-left screen coordinates
        double metricsWidth;
        double scale;
    };
    // For the second display: its visible bottom is at top-left y -80, and with a 900-point
    // primary that becomes bottom-left y 900 + 80 = 980. Adding the 28-point inset gives 1008, and
    // the height is 1000 - 56 = 944.
    const Expected expected[] = {
        {1, Rect(0, 0, 1440, 900), Rect(28, 28, 1440 - 56, 875 - 56), 1440, 2},
        // Above the primary: a negative y at the top left, a positive one at the bottom left.
        {0, Rect(-200, -1080, 1920, 1080), Rect(-172, 900 + 80 + 28, 1920 - 56, 1000 - 56), 1920,
         1},
        {3, Rect(1440, 0, 40, 900), Rect::null(), 40, 2},
    };
    // Each expected grid lays out 5 cards in the area's size, but its metrics use the screen's
    // full width. The capture size comes from those metrics at the screen's backing scale.
    for (std::size_t index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        const PreparedDisplay& display = prepared->displays()[index];
        const Expected& want = expected[index];
        const CardMetrics metrics(want.metricsWidth, text.fontSize, text.textHeight);
        EXPECT_EQ(display.id, want.id);
        EXPECT_EQ(display.frame, want.frame);
        EXPECT_EQ(display.area, want.area);
        EXPECT_EQ(display.layout, CardLayout(5, want.area.width(), want.area.height(), metrics));
        EXPECT_EQ(display.captureResolution, metrics.captureResolution(want.scale));
    }
    // The sliver has no area, and its grid still has a column.
    EXPECT_GE(prepared->displays()[2].layout.columns(), 1);

    // Pointer locations are in the frames' coordinates.
    EXPECT_EQ(prepared->display({0, -500})->id, 0u);
    // (1450, 10) lies inside the sliver's frame; (5000, 5000) lies in no frame and falls back to
    // the first display.
    EXPECT_EQ(prepared->display({1450, 10})->id, 3u);
    EXPECT_EQ(prepared->display({5000, 5000})->id, 1u);
}

// Integral values within the unsigned 32-bit range are kept as the id. A missing value, a string,
// a negative, a fraction, or 2^32 itself all give 0.
TEST_F(DisplayPreparationTest, ScreenNumberIsAnExactUnsignedNumberOrZero) {
    const std::vector<std::pair<std::optional<platform::PropertyValue>, std::uint32_t>> cases = {
        {platform::PropertyValue(69732928), 69732928},
        {platform::PropertyValue(7.0), 7},
        {platform::PropertyValue(std::int64_t{0xFFFFFFFF}), 0xFFFFFFFF},
        {std::nullopt, 0},
        {platform::PropertyValue("7"), 0},
        {platform::PropertyValue(-1), 0},
        {platform::PropertyValue(7.5), 0},
        {platform::PropertyValue(std::int64_t{0x100000000}), 0},
    };
    std::vector<platform::Screen> screens;
    for (const auto& [number, expected] : cases) {
        // The screens differ only in their screen number, so any difference in id comes from that
        // property.
        screens.push_back({Rect(0, 0, 800, 600), Rect(0, 0, 800, 600), number, 2});
    }
    const auto displays = DisplayPreparer::prepare(screens, 0, CardTypography{15, 22});
    ASSERT_EQ(displays.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        EXPECT_EQ(displays[index].id, cases[index].second) << index;
    }
}

// The second snapshot is prepared from one that already has displays; it is still a distinct
// object, and its displays are equal to the first's.
TEST_F(DisplayPreparationTest, PreparingMakesNewSnapshotsAndLeavesTheSourceAlone) {
    scene.display();
    DisplayPreparer preparer(host());
    const auto source = snapshotOf(0);
    const auto first = preparer.preparingDisplays(*source);
    const auto second = preparer.preparingDisplays(*first);
    EXPECT_NE(first, second);
    EXPECT_TRUE(source->displays().empty());
    ASSERT_EQ(first->displays().size(), 1u);
    EXPECT_EQ(first->displays(), second->displays());
    EXPECT_EQ(first->revision(), 3u);
    EXPECT_EQ(first->publishedAt(), 42u);
    // No windows: a grid for no cards, still one column wide.
    EXPECT_EQ(first->displays()[0].layout.count(), 0);
    EXPECT_GE(first->displays()[0].layout.columns(), 1);
}

// No display is added to the scene, so the host has no screens. A point lookup then yields null
// instead of a fallback display, and the windows are kept.
TEST_F(DisplayPreparationTest, NoScreensGiveNoDisplays) {
    DisplayPreparer preparer(host());
    const auto prepared = preparer.preparingDisplays(*snapshotOf(2));
    EXPECT_TRUE(prepared->displays().empty());
    EXPECT_EQ(prepared->display({0, 0}), nullptr);
    EXPECT_EQ(prepared->windows().size(), 2u);
}

// Posting to a serial queue runs the preparation off the main thread. runUntilIdle drains the
// queue inside the death statement, and the abort message must contain "main thread".
TEST_F(DisplayPreparationTest, PreparingOffTheMainThreadStopsTheProgram) {
    scene.display();
    DisplayPreparer preparer(host());
    auto queue = scheduler.makeSerialQueue("Window state");
    const auto source = snapshotOf(1);
    EXPECT_DEATH(
        {
            queue->post([&] { preparer.preparingDisplays(*source); });
            scheduler.runUntilIdle();
        },
        "main thread");
}

} // namespace

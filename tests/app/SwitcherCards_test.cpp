/*
 * Tests for the switcher's window cards, their pool, the backdrop and the floating panel. A card
 * is configured from a window record, and text widths are fixed by the scene's font ratio, so the
 * name and title frames can be computed by hand. The title appears only when it says more than the
 * name, a fallback icon stands in until a preview arrives, and selection changes the fill and the
 * text colours. The pool keeps its cards across resizes. The backdrop shows its blur only while
 * presented and while transparency is allowed, and follows the workspace setting while alive. The
 * panel never takes focus.
 */
#include "SwitcherApp/SwitcherBackdrop.h"
#include "SwitcherApp/SwitcherPanel.h"
#include "platform/interface/Color.h"
#include "platform/interface/Controls.h"
#include "platform/interface/Text.h"
#include "platform/interface/View.h"
#include "platform/interface/Window.h"
#include "tests/support/SimDesk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using platform::Color;
using platform::Rect;
using platform::SystemColor;
using SwitcherApp::CardTypography;
using SwitcherApp::SwitcherBackdrop;
using SwitcherApp::WindowCard;
using SwitcherApp::WindowRecord;
using SwitcherCore::CardMetrics;

// Text 10 points high, characters 0.5 of the size wide: a name of n characters is 7.5 n points
// wide in the card font of 15 points.
struct Cards : testsupport::SimDesk {
    Cards()
        : SimDesk([](platform::sim::SceneBuilder& b) {
              // A ratio of 0.5 for every font makes text widths predictable.
              b.scene().fonts.textWidthRatio = {0.5, 0.5, 0.5, 0.5};
          }),
          typography(CardTypography::read(sim->host().screens)) {}
    // A card starts with an empty frame and takes the fixture's metrics.
    std::shared_ptr<WindowCard> card() {
        auto made = std::make_shared<WindowCard>(sim->host().screens, typography, Rect());
        made->setMetrics(metrics);
        return made;
    }
    // Each record has id 1 and shares the fixture's icon, so tests can compare image pointers.
    WindowRecord record(std::string name, std::string title) const {
        WindowRecord r;
        r.id = 1;
        r.applicationName = std::move(name);
        r.title = std::move(title);
        r.icon = icon;
        return r;
    }

    CardTypography typography;
    // 1512 points wide: 256 x 144 thumbnails, cards 288 x 210.
    CardMetrics metrics{1512, 15, 17};
    std::shared_ptr<const platform::Image> icon =
        std::make_shared<const platform::Image>(platform::Image{"Atlas", {128, 128}});
};

TEST(WindowCards, TheTitleShowsOnlyWhenItSaysMoreThanTheName) {
    Cards cards;
    struct Case {
        const char* name;
        const char* title;
        bool shown;
    };
    // The title is compared with the name after trimming whitespace, including non-ASCII spaces
    // and separators, at both ends. An empty or all-whitespace title is hidden, while one letter
    // outside ASCII is enough content to show.
    const Case cases[] = {
        {"Atlas", "Start Page", true},
        {"Atlas", "Atlas", false},
        {"Atlas", "  Atlas\n", false},
        {" Atlas\t", "Atlas", false},
        {"Atlas",
         "\xC2\xA0"
         "Atlas\xE2\x80\xA8",
         false}, // no-break space, line separator
        {"Atlas", "", false},
        {"Atlas", " \r\n ", false},
        {"Atlas", "Atlas 2", true},
        {"Atlas", "\xC3\xA9", true}, // one letter outside ASCII
    };
    for (const Case& c : cases) {
        auto card = cards.card();
        card->configure(cards.record(c.name, c.title));
        EXPECT_EQ(!card->title().isHidden(), c.shown) << c.name << "|" << c.title;
        // A hidden title keeps empty text, and the accessibility label joins the name and a shown
        // title with a comma.
        EXPECT_EQ(card->title().text(), c.shown ? c.title : "") << c.title;
        EXPECT_EQ(card->accessibilityLabel(),
                  c.shown ? std::string(c.name) + ", " + c.title : std::string(c.name));
    }
}

TEST(WindowCards, TheNameTakesTheWholeWidthOrAtMostHalfBesideATitle) {
    Cards cards;
    const CardMetrics& m = cards.metrics;
    const double available = m.cardWidth() - m.appNameX() - 12; // 288 - 44 - 12 = 232
    // The text is centred in the header, offset by the 12-point top inset.
    const double y = (m.headerHeight() - m.textHeight()) / 2 + 12;
    struct Case {
        const char* what;
        std::string name;
        std::string title;
        double nameWidth;
    };
    // Trace: 40 characters are 300 points wide. Alone the name is clipped to 232; beside a title
    // it is capped at floor((232 - 8) / 2) = 112. "Atlas" needs ceil(5 x 7.5) = 38, which is under
    // the cap.
    const Case cases[] = {
        {"no title", std::string(40, 'n'), "", available},
        {"a long name beside a title", std::string(40, 'n'), "Doc",
         std::floor((available - 8) / 2)},
        {"a short name keeps its width", "Atlas", "Doc", std::ceil(5 * 7.5)},
    };
    for (const Case& c : cases) {
        auto card = cards.card();
        card->configure(cards.record(c.name, c.title));
        EXPECT_EQ(card->appName().frame(), Rect(m.appNameX(), y, c.nameWidth, m.textHeight()))
            << c.what;
        if (!c.title.empty()) {
            // The title starts 8 points after the name and ends 12 points short of the card's
            // right edge.
            const double x = m.appNameX() + c.nameWidth + 8;
            EXPECT_EQ(card->title().frame(), Rect(x, y, m.cardWidth() - 12 - x, m.textHeight()))
                << c.what;
        }
    }
    // The name is measured again only when it changes.
    auto card = cards.card();
    card->configure(cards.record("Atlas", "Doc"));
    EXPECT_EQ(card->appNameWidth(), std::ceil(5 * 7.5));
    card->configure(cards.record("Quill Editor", "Doc"));
    // A 12-character name measures ceil(12 x 7.5) = 90.
    EXPECT_EQ(card->appNameWidth(), std::ceil(12 * 7.5));
}

TEST(WindowCards, AccessibilityTellsWhatKindOfDestinationACardIs) {
    Cards cards;
    struct Case {
        WindowRecord::Kind kind;
        bool minimized;
        std::optional<std::string> help;
    };
    const Case cases[] = {
        {WindowRecord::Kind::window, false, std::nullopt},
        {WindowRecord::Kind::window, true, "Minimized window"},
        {WindowRecord::Kind::application, false, "Running application with no open windows"},
    };
    auto card = cards.card(); // one card, reconfigured: help is cleared again too
    // Help is set only for a minimized window or an application without windows, and a plain
    // window clears it.
    for (const Case& c : cases) {
        WindowRecord record = cards.record("Atlas", "Doc");
        record.kind = c.kind;
        record.minimized = c.minimized;
        card->configure(record);
        EXPECT_EQ(card->accessibilityHelp(), c.help);
        EXPECT_TRUE(card->isAccessibilityElement());
        EXPECT_EQ(card->accessibilityRole(), "AXButton");
    }
}

TEST(WindowCards, APreviewFillsTheAreaAndTheIconSitsCentredAtItsOwnSize) {
    Cards cards;
    const CardMetrics& m = cards.metrics;
    auto card = cards.card();
    card->placeIcon(); // as the presenter lays a card out
    card->layoutPreview();
    card->configure(cards.record("Atlas", "Doc"));
    // The small application icon is 26 by 26 at (12, 12).
    EXPECT_EQ(card->appIcon().frame(), Rect(12, 12, 26, 26));
    EXPECT_EQ(card->appIcon().image(), cards.icon);

    // The icon: 88 points (0.6 of 144, raised to 88) in the middle of the area.
    const Rect area(16, m.previewY(), m.thumbnailWidth(), m.thumbnailHeight());
    EXPECT_TRUE(card->showingFallback());
    EXPECT_EQ(card->preview().image(), cards.icon);
    EXPECT_EQ(card->preview().frame(), Rect(area.midX() - 44, area.midY() - 44, 88, 88));
    EXPECT_EQ(card->preview().imageScaling(), platform::ImageScaling::proportionallyUpOrDown);

    const auto image =
        std::make_shared<const platform::Image>(platform::Image{"preview", {512, 288}});
    // A 512 by 288 preview fills the thumbnail area exactly and is only ever scaled down.
    card->setPreview(image);
    EXPECT_FALSE(card->showingFallback());
    EXPECT_EQ(card->preview().image(), image);
    EXPECT_EQ(card->preview().frame(), area);
    EXPECT_EQ(card->preview().imageScaling(), platform::ImageScaling::proportionallyDown);

    // Configuring again always starts from the icon.
    card->configure(cards.record("Atlas", "Doc"));
    EXPECT_TRUE(card->showingFallback());
    EXPECT_EQ(card->preview().image(), cards.icon);
}

TEST(WindowCards, ASelectedCardDrawsItsSelectionAndLightText) {
    struct Recorder final : platform::GraphicsContext {
        void fillRoundedRect(Rect rect, double radius, const Color& color) override {
            calls.push_back({"fill", rect, radius, color, 0});
        }
        void strokeRoundedRect(Rect rect, double radius, const Color& color,
                               double width) override {
            calls.push_back({"stroke", rect, radius, color, width});
        }
        void drawText(std::string_view, Rect, const platform::Font&, const Color&,
                      platform::TextAlignment) override {}
        struct Call {
            std::string what;
            Rect rect;
            double radius;
            Color color;
            double width;
        };
        std::vector<Call> calls;
    };
    Cards cards;
    auto card = cards.card();
    // The frame is set and the card displayed, so needsDisplay starts clear.
    card->setFrame(Rect(0, 0, 288, 210));
    card->configure(cards.record("Atlas", "Doc"));
    card->displayIfNeeded();

    Recorder idle;
    card->draw(idle);
    // An unselected card draws nothing of its own.
    EXPECT_TRUE(idle.calls.empty());
    EXPECT_EQ(card->appName().textColor(), *Color::system(SystemColor::label).usingDeviceRGB());

    card->setSelected(true);
    EXPECT_TRUE(card->needsDisplay());
    EXPECT_TRUE(card->isAccessibilitySelected());
    const Color light = *Color::system(SystemColor::alternateSelectedControlText).usingDeviceRGB();
    EXPECT_EQ(card->appName().textColor(), light);
    EXPECT_EQ(card->title().textColor(), light);
    Recorder selected;
    card->draw(selected);
    // The selection fill is inset 2 points on each side (288 - 4 = 284, 210 - 4 = 206) with radius
    // 9, and a focus stroke of width 3 follows it.
    ASSERT_EQ(selected.calls.size(), 2u);
    EXPECT_EQ(selected.calls[0].what, "fill");
    EXPECT_EQ(selected.calls[0].rect, Rect(2, 2, 284, 206));
    EXPECT_EQ(selected.calls[0].radius, 9);
    EXPECT_EQ(selected.calls[0].color, Color::system(SystemColor::selectedContentBackground));
    EXPECT_EQ(selected.calls[1].what, "stroke");
    EXPECT_EQ(selected.calls[1].color, Color::system(SystemColor::keyboardFocusIndicator));
    EXPECT_EQ(selected.calls[1].width, 3);

    card->displayIfNeeded();
    card->setSelected(true); // already selected: left alone
    EXPECT_FALSE(card->needsDisplay());
}

TEST(WindowCardPools, ThePoolGrowsShrinksAndEmptiesKeepingItsCards) {
    Cards cards;
    auto content = std::make_shared<SwitcherApp::FlippedView>();
    // The pool places its cards in `content` and keeps them hidden.
    SwitcherApp::WindowCardPool pool(cards.scheduler, cards.sim->host().screens, cards.typography,
                                     content);
    pool.prepare(3);
    ASSERT_EQ(pool.cards().size(), 3u);
    const auto first = pool.cards();
    for (const auto& card : first) {
        EXPECT_TRUE(card->isHidden());
        EXPECT_EQ(card->superview(), content.get());
    }
    pool.prepare(5);
    EXPECT_EQ(pool.cards().size(), 5u);
    EXPECT_EQ(pool.cards()[2], first[2]) << "cards are kept, not remade";
    // Shrinking removes the surplus cards from `content`, so the kept first[2] has no superview.
    pool.prepare(2);
    EXPECT_EQ(content->subviews().size(), 2u);
    EXPECT_EQ(first[2]->superview(), nullptr);
    pool.prepare(2);
    EXPECT_EQ(pool.cards()[1], first[1]);
    pool.prepare(0);
    EXPECT_TRUE(pool.cards().empty());
    EXPECT_TRUE(content->subviews().empty());
    // A negative count aborts.
    EXPECT_DEATH(pool.prepare(-1), "negative count");
}

TEST(SwitcherBackdrops, TheBlurShowsOnlyWhilePresentedAndTransparencyIsAllowed) {
    struct Case {
        SwitcherBackdrop::Style style;
        bool reduce;
        bool blurWhilePresented;
        Color background;
    };
    const Color window = Color::system(SystemColor::windowBackground);
    // The blur shows only for the blur style without reduced transparency. Otherwise the
    // background is the window colour, opaque when reduced and 0.9 alpha for the plain style.
    const Case cases[] = {
        {SwitcherBackdrop::Style::blur, false, true, Color::system(SystemColor::clear)},
        {SwitcherBackdrop::Style::blur, true, false, window.withAlpha(1.0)},
        {SwitcherBackdrop::Style::plain, false, false, window.withAlpha(0.9)},
        {SwitcherBackdrop::Style::plain, true, false, window.withAlpha(1.0)},
    };
    for (const Case& c : cases) {
        Cards cards;
        auto backdrop = SwitcherBackdrop::make(
            cards.sim->host().workspace, c.style, [&] { return c.reduce; }, Rect(0, 0, 50, 40));
        EXPECT_EQ(backdrop->layer()->cornerRadius, 16);
        EXPECT_TRUE(backdrop->layer()->masksToBounds);
        EXPECT_EQ(backdrop->subviews().size(), c.style == SwitcherBackdrop::Style::blur ? 1u : 0u);
        // The effect stays hidden until the backdrop is presented and hides again when it is not.
        EXPECT_TRUE(backdrop->effect().isHidden());
        backdrop->setPresented(true);
        EXPECT_EQ(!backdrop->effect().isHidden(), c.blurWhilePresented);
        backdrop->displayIfNeeded();
        EXPECT_EQ(backdrop->layer()->backgroundColor, c.background);
        backdrop->setPresented(false);
        EXPECT_TRUE(backdrop->effect().isHidden());
    }
}

TEST(SwitcherBackdrops, TheWorkspaceSettingIsFollowedWhileTheBackdropLives) {
    Cards cards;
    // Made without a style or a reader, the backdrop takes reduced transparency from the workspace
    // setting.
    auto backdrop = SwitcherBackdrop::make(cards.sim->host().workspace, Rect(0, 0, 50, 40));
    EXPECT_EQ(backdrop->effect().frame(), Rect(0, 0, 50, 40));
    backdrop->setPresented(true);
    EXPECT_FALSE(backdrop->effect().isHidden());

    cards.desktop->setReduceTransparency(true);
    // The change arrives through a workspace notification once the scheduler drains. The effect
    // then hides and the backdrop needs redrawing with the opaque background.
    cards.scheduler.runUntilIdle();
    EXPECT_TRUE(backdrop->effect().isHidden());
    EXPECT_TRUE(backdrop->needsDisplay());
    backdrop->displayIfNeeded();
    EXPECT_EQ(backdrop->layer()->backgroundColor,
              Color::system(SystemColor::windowBackground).withAlpha(1.0));

    // Released, it no longer listens.
    backdrop.reset();
    cards.desktop->setReduceTransparency(false);
    cards.scheduler.runUntilIdle();
    // After the backdrop is released, the count stays at one even though the setting changed
    // again.
    EXPECT_EQ(cards.desktop->count(platform::sim::EventKind::workspaceNotificationPosted), 1u);
}

TEST(PassivePanels, TheSwitcherPanelFloatsEverywhereWithoutTakingFocus) {
    Cards cards;
    auto panel = SwitcherApp::PassivePanel::make(cards.sim->host().interfaceObjects);
    // The panel can become neither key nor main, and it starts with a zero frame.
    EXPECT_FALSE(panel->canBecomeKeyWindow());
    EXPECT_FALSE(panel->canBecomeMainWindow());
    EXPECT_EQ(panel->frame(), Rect(0, 0, 0, 0));
    EXPECT_EQ(panel->styleMask(), 128u);
    EXPECT_EQ(panel->backingType(), platform::BackingStore::buffered);
    EXPECT_FALSE(panel->isDeferred());
    const platform::PanelSettings& s = panel->settings();
    // The panel is transparent with a clear background and a shadow, floats, and stays visible
    // when the application deactivates.
    EXPECT_FALSE(s.opaque);
    EXPECT_EQ(s.backgroundColor, Color::system(SystemColor::clear));
    EXPECT_TRUE(s.hasShadow);
    EXPECT_FALSE(s.hidesOnDeactivate);
    EXPECT_TRUE(s.floatingPanel);
    EXPECT_EQ(s.level, 101);
    EXPECT_EQ(s.collectionBehavior, 262225u);
    EXPECT_TRUE(s.becomesKeyOnlyIfNeeded);
    EXPECT_EQ(s.animationBehavior, platform::WindowAnimationBehavior::none);
    EXPECT_FALSE(s.releasedWhenClosed);
    EXPECT_EQ(s.accessibilityLabel, "Tovaline");
}

} // namespace

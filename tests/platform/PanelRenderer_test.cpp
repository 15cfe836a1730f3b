/*
 * These tests check the simulated panel renderer, which reads a panel's view tree as a text sketch
 * of its cards and draws it into an RGBA Picture that can be saved as PNG. Board is a simulated
 * desk with a second display, plus a panel whose content holds a flipped view for the cards.
 * card() builds each card as the switcher does, and place() sizes the panel and its content
 * together. text() and drawPanel then read that tree, so the cards must be added and placed before
 * either is called.
 */
#include "platform/interface/Color.h"
#include "platform/interface/Controls.h"
#include "platform/interface/View.h"
#include "platform/interface/Window.h"
#include "platform/sim/PanelRenderer.h"

#include "tests/support/SimDesk.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

using platform::Color;
using platform::ImageView;
using platform::Label;
using platform::Panel;
using platform::Rect;
using platform::SystemColor;
using platform::View;

// Reports itself as flipped, so the y of each subview is measured from the top, as the card
// positions in these tests assume.
class Flipped final : public View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
};

// A panel of cards as the switcher builds them: an accessibility button with a name and a title
// label, a small icon view and a large preview view, in a flipped content view.
struct Board : testsupport::SimDesk {
    Board()
        : SimDesk([](platform::sim::SceneBuilder& b) {
              // The first display gets screen number 7, and a second display is added with number
              // 9; the text test expects display 9 for a panel placed past x 1440.
              b.scene().displays[0].screenNumber = platform::PropertyValue(7);
              b.display([](platform::sim::DisplaySpec& d) {
                  d.screenNumber = platform::PropertyValue(9);
              });
          }) {
        panel = std::make_shared<Panel>(sim->host().interfaceObjects, Rect(0, 0, 0, 0), 128,
                                        platform::BackingStore::buffered, false);
        panel->setContentView(std::make_shared<View>());
        panel->contentView()->setWantsLayer(true);
        // The pixel tests read this colour as the background {237, 237, 237, 255} wherever no card
        // covers the panel.
        panel->contentView()->layer()->backgroundColor =
            Color::system(SystemColor::windowBackground);
        content = std::make_shared<Flipped>();
        panel->contentView()->addSubview(content);
    }

    // A 100 x 80 card at (x, y) of the flipped content.
    std::shared_ptr<View> card(double x, double y, const std::string& name,
                               const std::string& title,
                               std::shared_ptr<const platform::Image> image) {
        // Layout: name label at (30, 4), a hidden-when-empty title, a 20 × 20 icon at (4, 4), and
        // an 80 × 45 preview at (10, 30) that falls back to the icon image when no image is given.
        auto card = std::make_shared<Flipped>(Rect(x, y, 100, 80));
        card->setAccessibilityElement(true);
        card->setAccessibilityRole("AXButton");
        auto nameLabel = std::make_shared<Label>(sim->host().screens, name);
        nameLabel->setFrame(Rect(30, 4, 60, 20));
        auto titleLabel = std::make_shared<Label>(sim->host().screens, title);
        titleLabel->setHidden(title.empty());
        auto icon = std::make_shared<ImageView>(Rect(4, 4, 20, 20));
        icon->setImage(this->icon);
        auto preview = std::make_shared<ImageView>(Rect(10, 30, 80, 45));
        preview->setImage(image ? image : this->icon);
        card->addSubview(nameLabel);
        card->addSubview(titleLabel);
        card->addSubview(icon);
        // The preview is added last, and the bitmap test reaches it as subviews().back().
        card->addSubview(preview);
        content->addSubview(card);
        return card;
    }
    void place(Rect frame) {
        // The content view takes the panel's size at the origin, so card coordinates run from the
        // panel's top-left corner.
        panel->setFrame(frame, false);
        content->setFrame(Rect(0, 0, frame.width(), frame.height()));
    }
    std::string text() const {
        return platform::sim::renderPanelText(*panel, sim->host().screens.screens());
    }

    std::shared_ptr<Panel> panel;
    std::shared_ptr<View> content;
    std::shared_ptr<const platform::Image> icon =
        std::make_shared<const platform::Image>(platform::Image{"Quill", {128, 128}});
};

std::shared_ptr<const platform::Image> preview(double width, double height) {
    return std::make_shared<const platform::Image>(platform::Image{"Start Page", {width, height}});
}

TEST(PanelRenderer, TheTextShowsTheCardsAsPlacedWithTheSelectionMarked) {
    Board board;
    // Two full rows of two and a centred last card, on the second display.
    board.place(Rect(1440 + 100, 300, 240, 300));
    board.card(10, 10, "Atlas", "Start Page", preview(512, 288));
    // The selected card is drawn with '#' and '=' borders, and its position among the shown cards
    // gives "selected 2".
    board.card(130, 10, "Harbor", "", nullptr)->setAccessibilitySelected(true);
    board.card(10, 100, "A name far too long for one box", "Inbox", nullptr);
    // A hidden card is neither drawn nor counted, so five added cards give "4 cards".
    board.card(130, 100, "Ledger", "Budget", nullptr)->setHidden(true);
    board.card(70, 190, "Tempo", "Beat", nullptr);

    EXPECT_EQ(board.text(), "panel: display 9, 4 cards, selected 2\n"
                            "+--------------------------+  #==========================#\n"
                            "| Atlas                    |  # Harbor                   #\n"
                            "| Start Page               |  #                          #\n"
                            "| preview 512x288          |  # icon                     #\n"
                            "+--------------------------+  #==========================#\n"
                            "+--------------------------+\n"
                            "| A name far too long f... |\n"
                            "| Inbox                    |\n"
                            "| icon                     |\n"
                            "+--------------------------+\n"
                            "               +--------------------------+\n"
                            "               | Tempo                    |\n"
                            "               | Beat                     |\n"
                            "               | icon                     |\n"
                            "               +--------------------------+\n");
}

TEST(PanelRenderer, AnEmptyPanelShowsItsTextAndAMissingNumberReadsAsZero) {
    Board board;
    board.place(Rect(100, 100, 300, 60));
    board.panel->contentView()->addSubview(
        std::make_shared<Label>(board.sim->host().screens, "No windows"));
    std::vector<platform::Screen> screens = board.sim->host().screens.screens();
    // A display without a screen number reads as 0, as does an empty list of screens below.
    screens.front().screenNumber.reset();
    EXPECT_EQ(platform::sim::renderPanelText(*board.panel, screens),
              "panel: display 0, 0 cards, selected 0\nNo windows\n");
    EXPECT_EQ(platform::sim::renderPanelText(*board.panel, {}),
              "panel: display 0, 0 cards, selected 0\nNo windows\n");
}

class PanelPictures : public testsupport::TempFolderTest {};

TEST_F(PanelPictures, ThePictureHasThePanelsPixelsAndReadsBackAsPNG) {
    struct Selection final : View {
        using View::View;
        void draw(platform::GraphicsContext& context) const override {
            // Fills the view's bounds less 2 points on each side, so a 5-point-tall strip yields
            // red from y 97 to 98.
            context.fillRoundedRect(bounds().inset(2, 2), 4, Color::deviceRGB(1, 0, 0, 1)); // red
        }
    };
    Board board;
    board.place(Rect(0, 0, 120, 100));
    board.card(10, 10, "Atlas", "Doc", preview(16, 9));
    board.content->addSubview(std::make_shared<Selection>(Rect(0, 95, 120, 5)));

    // At scale 2, the 120 × 100-point panel becomes 240 × 200 pixels.
    const platform::sim::Picture image = platform::sim::drawPanel(*board.panel, 2);
    ASSERT_EQ(image.width, 240);
    ASSERT_EQ(image.height, 200);
    auto at = [&](std::int64_t x, std::int64_t y) {
        // Rows are packed with 4 bytes per pixel, so pixel (2, 2) starts at byte (2 × 240 + 2) × 4
        // = 1928.
        const auto* p = &image.rgba[static_cast<std::size_t>((y * image.width + x) * 4)];
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // The 16 x 9 preview sits at its own size in the middle of its view, which is 80 x 45
    // points below the card's header.
    const std::array<int, 4> background{237, 237, 237, 255};
    // The preview view spans (20, 40) to (100, 85) in the content, so its centre is pixel (120,
    // 125). The 16-point-wide image covers pixels 104 to 135, so x 103 falls just outside it.
    EXPECT_NE(at(2 * (20 + 40), 2 * (40 + 22) + 1), background);
    EXPECT_EQ(at(2 * (20 + 40) - 17, 2 * (40 + 22) + 1), background);
    // The view drawn at the content's bottom edge (flipped: y 95 to 100) is red.
    EXPECT_EQ(at(2 * 60, 2 * 97), (std::array<int, 4>{255, 0, 0, 255}));
    // Elsewhere the window background shows.
    EXPECT_EQ(at(2, 2), background);

    const auto file = path("panel.png");
    std::string error;
    ASSERT_TRUE(platform::sim::writePNG(image, file, error)) << error;
    png_image read{};
    read.version = PNG_IMAGE_VERSION;
    // Reads back only the PNG header through libpng's simplified API to compare the stored size.
    ASSERT_TRUE(png_image_begin_read_from_file(&read, file.c_str()));
    EXPECT_EQ(read.width, 240u);
    EXPECT_EQ(read.height, 200u);
    png_image_free(&read);

    // Writing fails into a missing folder and also for an empty Picture.
    EXPECT_FALSE(platform::sim::writePNG(image, "/nonexistent-folder/x.png", error));
    EXPECT_FALSE(platform::sim::writePNG(platform::sim::Picture{}, file, error));
}

TEST(PanelRenderer, ABitmapIsDrawnWithItsPixelsAndNamedByItsPixelSize) {
    // A 2 x 2 bitmap (red, green over blue, half-transparent white, premultiplied) scaled up
    // into a 32 x 32-point preview area of its own shape.
    static const std::array<std::uint8_t, 16> bytes{255, 0, 0,   255, 0,   255, 0,   255,
                                                    0,   0, 255, 255, 128, 128, 128, 128};
    const auto bitmap = platform::Image::bitmap(
        2, 2, 8, std::shared_ptr<const std::uint8_t>(bytes.data(), [](const std::uint8_t*) {}),
        bytes.size());
    ASSERT_TRUE(bitmap);
    Board board;
    board.place(Rect(0, 0, 120, 100));
    auto card = board.card(0, 0, "Atlas", "Doc", bitmap);
    card->subviews().back()->setFrame(Rect(10, 30, 32, 32));
    // A 32 × 32 area with proportional scaling lets each of the 2 × 2 source pixels cover a 16 ×
    // 16-point quadrant.
    std::static_pointer_cast<ImageView>(card->subviews().back())
        ->setImageScaling(platform::ImageScaling::proportionallyUpOrDown);

    EXPECT_NE(board.text().find("| preview 2x2 "), std::string::npos) << board.text();
    // At scale 1, pixels and points coincide, so the samples below are the centres of the
    // quadrants offset by the preview's origin (10, 30).
    const platform::sim::Picture image = platform::sim::drawPanel(*board.panel, 1);
    auto at = [&](std::int64_t x, std::int64_t y) {
        const auto* p = &image.rgba[static_cast<std::size_t>((y * image.width + x) * 4)];
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(at(10 + 8, 30 + 8), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(at(10 + 24, 30 + 8), (std::array<int, 4>{0, 255, 0, 255}));
    EXPECT_EQ(at(10 + 8, 30 + 24), (std::array<int, 4>{0, 0, 255, 255}));
    // Half-transparent white over the light window background stays light and opaque.
    const auto blended = at(10 + 24, 30 + 24);
    EXPECT_GT(blended[0], 230);
    EXPECT_EQ(blended[3], 255);
}

} // namespace

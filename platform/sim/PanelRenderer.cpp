/*
 * Turns a panel's view tree into two outputs: a text drawing of its cards and an RGBA bitmap,
 * which can then be written as a PNG file. For the text, renderPanelText walks the tree to collect
 * cards and loose labels, sorts the cards into rows by their window positions, and draws each card
 * as a fixed-width box filled by cardLines. For the picture, drawPanel sizes a Canvas from the
 * panel frame and scale. paint then walks the tree depth first, filling backgrounds, labels and
 * images and forwarding each view's own draw calls through ViewContext, while narrowing the canvas
 * clip for clipping views. Canvas keeps premultiplied floats and converts them to straight 8-bit
 * RGBA only in picture(), whose result writePNG passes to libpng row by row.
 */
#include "platform/sim/PanelRenderer.h"

#include "platform/Utf8.h"
#include "platform/interface/Color.h"
#include "platform/interface/Controls.h"
#include "platform/interface/ScrollView.h"
#include "platform/interface/Text.h"
#include "platform/interface/View.h"
#include "platform/interface/VisualEffectView.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string_view>

namespace platform::sim {

namespace {

// ---- Text

std::vector<char32_t> codePoints(std::string_view text) {
    // Decodes one sequence at a time with decodeUtf8, keeping its code point and dropping the
    // bytes it used, until no bytes remain.
    std::vector<char32_t> result;
    while (!text.empty()) {
        const Utf8Step step = decodeUtf8(text);
        result.push_back(step.codePoint);
        text.remove_prefix(step.length);
    }
    return result;
}

// The first `count` code points of `text`.
std::string_view prefix(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A byte with top bits 10 continues a sequence; any other byte starts a code point. The
        // comparison uses `seen` before it is incremented, so the cut falls just before start
        // number `count`. For "héllo" and count 2, starts are at bytes 0, 1 and 3; at byte 3
        // `seen` is 2, so bytes 0..2, "hé", are returned.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) {
            return text.substr(0, i);
        }
    }
    // Text with no more than `count` code points is returned whole.
    return text;
}

// `text` in exactly `width` columns: cut with "..." when longer, padded with spaces.
std::string fitted(std::string_view text, std::size_t width) {
    const std::size_t length = countCodePoints(text);
    if (length > width) {
        // Keeps width - 3 code points and adds three dots, making exactly `width` columns. A
        // 30-code-point label at width 24 keeps 21 code points. The only caller passes
        // textColumns, so the subtraction cannot wrap.
        return std::string(prefix(text, width - 3)) + "...";
    }
    // Here length is at most width, so the pad is never negative. Columns are counted as code
    // points, not as display widths.
    return std::string(text) + std::string(width - length, ' ');
}

// ---- Finding cards

bool isCard(const View& view) {
    // Only accessibility elements whose role string is exactly "AXButton" count as cards.
    return view.isAccessibilityElement() && view.accessibilityRole() == "AXButton";
}

// The visible cards and the visible labels outside them, in the order of the tree.
void collect(const View& view, std::vector<const View*>& cards, std::vector<const Label*>& labels) {
    // A hidden view hides its whole subtree, including any cards or labels inside it.
    if (view.isHidden()) {
        return;
    }
    // The walk stops at a card: its labels are read later by cardLines rather than listed as loose
    // labels, and cards nested in a card are never found.
    if (isCard(view)) {
        cards.push_back(&view);
        return;
    }
    // A label is recorded and its subviews are still searched.
    if (const auto* label = dynamic_cast<const Label*>(&view)) {
        labels.push_back(label);
    }
    for (const auto& subview : view.subviews()) {
        collect(*subview, cards, labels);
    }
}

// Only size matters for ranking image views in imageViewsOf; position is ignored.
double area(const Rect& rect) {
    return rect.width() * rect.height();
}

// The card's image views: the one that takes the least room is its icon, the one that takes
// the most its preview area.
std::pair<const ImageView*, const ImageView*> imageViewsOf(const View& card) {
    // Only direct, visible subviews are compared. Because the comparisons are strict, ties keep
    // the first view found. With one image view, both results are the same view; with none, both
    // are null.
    const ImageView* smallest = nullptr;
    const ImageView* largest = nullptr;
    for (const auto& subview : card.subviews()) {
        const auto* image = dynamic_cast<const ImageView*>(subview.get());
        if (image == nullptr || image->isHidden()) {
            continue;
        }
        if (smallest == nullptr || area(image->frame()) < area(smallest->frame())) {
            smallest = image;
        }
        if (largest == nullptr || area(image->frame()) > area(largest->frame())) {
            largest = image;
        }
    }
    return {smallest, largest};
}

std::vector<std::string> cardLines(const View& card) {
    // Labels come from direct subviews in subview order. A hidden label still yields an empty
    // line, so the same label keeps the same line number on every card.
    std::vector<std::string> lines;
    for (const auto& subview : card.subviews()) {
        if (const auto* label = dynamic_cast<const Label*>(subview.get())) {
            lines.push_back(label->isHidden() ? std::string() : label->text());
        }
    }
    // The preview area shows a preview when it shows another image than the card's icon.
    const auto [icon, preview] = imageViewsOf(card);
    const Image* shown = preview != nullptr ? preview->image().get() : nullptr;
    // The preview and icon pointers are set in the same loop, so a non-null preview means the icon
    // is non-null too. With a single image view, the two views are the same and the card reads
    // "icon". The two views must also hold different image objects.
    if (shown != nullptr && preview != icon && preview->image() != icon->image()) {
        // A bitmap names its size in pixels, an image without pixels its size in points.
        const auto width = shown->pixels ? shown->pixels->width : std::lround(shown->size.width);
        const auto height = shown->pixels ? shown->pixels->height : std::lround(shown->size.height);
        // For example, "preview 256x144".
        lines.push_back("preview " + std::to_string(width) + "x" + std::to_string(height));
    } else {
        lines.push_back("icon");
    }
    return lines;
}

std::uint32_t displayUnder(const Panel& panel, const std::vector<Screen>& screens) {
    if (screens.empty()) {
        return 0;
    }
    // The panel's centre picks the screen; when no screen frame contains it, the first screen is
    // used.
    const Point centre{panel.frame().midX(), panel.frame().midY()};
    const auto found = std::find_if(screens.begin(), screens.end(), [&](const Screen& screen) {
        return screen.frame.contains(centre);
    });
    const Screen& screen = found != screens.end() ? *found : screens.front();
    // Either a missing screen number or a failed conversion to uint32 gives display 0.
    return screen.screenNumber ? screen.screenNumber->uint32().value_or(0) : 0;
}

// A box holds 24 text columns plus a border character and a space on each side, 28 in all. Boxes
// sit 2 spaces apart, so one card pitch is 30 text columns.
constexpr std::size_t textColumns = 24;
constexpr std::size_t boxColumns = textColumns + 4;
constexpr std::size_t boxGap = 2;

} // namespace

std::string renderPanelText(const Panel& panel, const std::vector<Screen>& screens) {
    std::vector<const View*> cards;
    std::vector<const Label*> labels;
    // A panel without a content view renders just the header, with 0 cards.
    if (panel.contentView()) {
        collect(*panel.contentView(), cards, labels);
    }
    struct Placed {
        Rect frame; // in the panel, origin at the bottom left
        const View* card;
    };
    std::vector<Placed> placed;
    for (const View* card : cards) {
        // Frames are converted to window coordinates so that cards inside different containers can
        // be compared in one space.
        placed.push_back({card->convertRectToWindow(card->bounds()), card});
    }
    // Rows from the top, cards from the left.
    std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        // Tops within half a point count as the same row. A larger maxY is nearer the top, since
        // the origin is at the bottom left.
        if (std::abs(a.frame.maxY() - b.frame.maxY()) >= 0.5) {
            return a.frame.maxY() > b.frame.maxY();
        }
        return a.frame.minX() < b.frame.minX();
    });
    // The selection is a 1-based position in sorted order, with 0 meaning none. When several cards
    // are selected, the last one counts.
    std::size_t selected = 0;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        if (placed[i].card->isAccessibilitySelected()) {
            selected = i + 1;
        }
    }

    std::string text = "panel: display " + std::to_string(displayUnder(panel, screens)) + ", " +
                       std::to_string(placed.size()) + " cards, selected " +
                       std::to_string(selected) + "\n";
    // Loose labels come one per line in tree order, including empty ones.
    for (const Label* label : labels) {
        text += label->text() + "\n";
    }

    // One card pitch (the distance between neighbours in a row) is one box and its gap; a
    // short, centred row starts that much further in.
    double pitch = 0;
    // `left` is the leftmost card edge over all rows, and `pitch` is the smallest step between
    // neighbouring cards in any row. Cards at x 20, 140 and 260 give left 20 and pitch 120. With
    // only single-card rows, pitch stays 0.
    double left = 0;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        left = i == 0 ? placed[i].frame.minX() : std::min(left, placed[i].frame.minX());
        if (i > 0 && std::abs(placed[i].frame.maxY() - placed[i - 1].frame.maxY()) < 0.5) {
            const double step = placed[i].frame.minX() - placed[i - 1].frame.minX();
            pitch = pitch == 0 ? step : std::min(pitch, step);
        }
    }
    // Each pass handles one row: `end` moves past every following card whose top is within half a
    // point of the row's first card.
    for (std::size_t start = 0; start < placed.size();) {
        std::size_t end = start + 1;
        while (end < placed.size() &&
               std::abs(placed[end].frame.maxY() - placed[start].frame.maxY()) < 0.5) {
            ++end;
        }
        std::vector<std::vector<std::string>> lines(end - start);
        std::size_t height = 0;
        for (std::size_t i = start; i < end; ++i) {
            lines[i - start] = cardLines(*placed[i].card);
            height = std::max(height, lines[i - start].size());
        }
        // The text rows are the top border, the tallest card's lines, and the bottom border.
        std::vector<std::string> rows(height + 2);
        std::size_t column = 0;
        for (std::size_t i = start; i < end; ++i) {
            // The offset counts pitches from the leftmost edge, and each pitch is 30 text columns.
            // With left 20 and pitch 120, a lone centred card at x 80 has offset 0.5 and is placed
            // at column 15; a card at x 140 goes to column 30.
            const double offset = pitch > 0 ? (placed[i].frame.minX() - left) / pitch : 0;
            const auto at = static_cast<std::size_t>(
                std::lround(std::max(offset, 0.0) * static_cast<double>(boxColumns + boxGap)));
            // `column` is the width already written in this row. A card is padded out to its
            // target column; if it is already past that column, it gets the 2-space gap instead,
            // or nothing when it is the row's first card, so boxes never run together.
            const std::size_t indent = at > column ? at - column : (i == start ? 0 : boxGap);
            column += indent + boxColumns;
            const bool chosen = placed[i].card->isAccessibilitySelected();
            // The selected card is outlined with '#' corners and edges and '=' rules; the others
            // use '+', '-' and '|'.
            const std::string edge = chosen ? "#" : "|";
            const std::string border = (chosen ? "#" : "+") +
                                       std::string(boxColumns - 2, chosen ? '=' : '-') +
                                       (chosen ? "#" : "+");
            for (std::size_t r = 0; r < rows.size(); ++r) {
                rows[r] += std::string(indent, ' ');
                // The first and last text rows of each box are its borders.
                if (r == 0 || r + 1 == rows.size()) {
                    rows[r] += border;
                    continue;
                }
                const auto& cardText = lines[i - start];
                // A card with fewer lines than the row's tallest card gets blank lines, so every
                // box in the row has the same height.
                const std::string line = r - 1 < cardText.size() ? cardText[r - 1] : "";
                rows[r] += edge + " " + fitted(line, textColumns) + " " + edge;
            }
        }
        for (const std::string& row : rows) {
            text += row + "\n";
        }
        start = end;
    }
    return text;
}

// ---- Drawing

namespace {

// A 5 x 7 bitmap font for printable ASCII: one byte per row, top first, bit 4 the left column.
constexpr std::array<std::array<std::uint8_t, 7>, 95> glyphs = {{
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, // space
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04}, // !
    {0x0A, 0x0A, 0x0A, 0x00, 0x00, 0x00, 0x00}, // "
    {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}, // #
    {0x04, 0x0F, 0x14, 0x0E, 0x05, 0x1E, 0x04}, // $
    {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}, // %
    {0x0C, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0D}, // &
    {0x04, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00}, // '
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}, // (
    {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}, // )
    {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00}, // *
    {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}, // +
    {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}, // ,
    {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}, // -
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}, // .
    {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}, // /
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, // 0
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}, // 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, // 2
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}, // 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, // 4
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}, // 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, // 6
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}, // 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, // 8
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}, // 9
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}, // :
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x04, 0x08}, // ;
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02}, // <
    {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}, // =
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08}, // >
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}, // ?
    {0x0E, 0x11, 0x01, 0x0D, 0x15, 0x15, 0x0E}, // @
    {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, // A
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}, // B
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}, // C
    {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}, // D
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}, // E
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}, // F
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}, // G
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, // H
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, // I
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}, // J
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}, // K
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}, // L
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}, // M
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}, // N
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, // O
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}, // P
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}, // Q
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}, // R
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}, // S
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}, // T
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, // U
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}, // V
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}, // W
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}, // X
    {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}, // Y
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}, // Z
    {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E}, // [
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00}, // backslash
    {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E}, // ]
    {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00}, // ^
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F}, // _
    {0x08, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00}, // `
    {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F}, // a
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E}, // b
    {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E}, // c
    {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F}, // d
    {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E}, // e
    {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08}, // f
    {0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01, 0x0E}, // g
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11}, // h
    {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E}, // i
    {0x02, 0x00, 0x06, 0x02, 0x02, 0x12, 0x0C}, // j
    {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12}, // k
    {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, // l
    {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11}, // m
    {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}, // n
    {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E}, // o
    {0x00, 0x00, 0x1E, 0x11, 0x1E, 0x10, 0x10}, // p
    {0x00, 0x00, 0x0D, 0x13, 0x0F, 0x01, 0x01}, // q
    {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10}, // r
    {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E}, // s
    {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06}, // t
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D}, // u
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04}, // v
    {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A}, // w
    {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}, // x
    {0x00, 0x00, 0x11, 0x11, 0x0F, 0x01, 0x0E}, // y
    {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F}, // z
    {0x02, 0x04, 0x04, 0x08, 0x04, 0x04, 0x02}, // {
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}, // |
    {0x08, 0x04, 0x04, 0x02, 0x04, 0x04, 0x08}, // }
    {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00}, // ~
}};

// Straight (not premultiplied) colour components, expected to lie from 0 to 1.
struct RGBA {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 0;
};

RGBA resolve(const Color& color) {
    // A colour that cannot be converted to device RGB becomes transparent black, which blend then
    // skips because its alpha is 0.
    const Color rgb = color.usingDeviceRGB().value_or(Color::deviceRGB(0, 0, 0, 0));
    return {rgb.red(), rgb.green(), rgb.blue(), rgb.alpha()};
}

// A pixel area: [x0, x1) x [y0, y1), rows from the top.
struct Box {
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;
    // Disjoint boxes give a negative width or height. Callers either check for that or their pixel
    // loops simply do not run.
    Box intersect(const Box& o) const {
        return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
    }
    double width() const { return x1 - x0; }
    double height() const { return y1 - y0; }
};

// A point is inside when it lies in the box and within r of its nearest point on the box shrunk by
// r on each side, which the clamps find. The radius is capped at half the shorter side, so radius
// 50 on a 40 x 20 box becomes 10, giving pill-shaped ends.
bool insideRounded(double x, double y, const Box& box, double radius) {
    if (x < box.x0 || x >= box.x1 || y < box.y0 || y >= box.y1) {
        return false;
    }
    const double r = std::max(0.0, std::min(radius, std::min(box.width(), box.height()) / 2));
    const double cx = std::clamp(x, box.x0 + r, box.x1 - r);
    const double cy = std::clamp(y, box.y0 + r, box.y1 - r);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

class Canvas {
public:
    // The canvas starts fully transparent, four floats per pixel, and its clip starts as the whole
    // canvas.
    Canvas(std::int64_t width, std::int64_t height, double scale, double panelHeight)
        : width_(width), height_(height), scale_(scale), panelHeight_(panelHeight),
          pixels_(static_cast<std::size_t>(width * height) * 4, 0.0f),
          clip_{0, 0, static_cast<double>(width), static_cast<double>(height)} {}

    double scale() const { return scale_; }
    const Box& clip() const { return clip_; }
    void setClip(const Box& clip) { clip_ = clip; }

    // A rectangle of the panel (origin at the bottom left) in pixels.
    Box toPixels(const Rect& rect) const {
        // Flips y from the panel's bottom-left origin to pixel rows counted from the top. With
        // panel height 100 and scale 2, a rect from y 10 to 30 covers pixel rows 140 to 180.
        const Rect r = rect.standardized();
        return {r.minX() * scale_, (panelHeight_ - r.maxY()) * scale_, r.maxX() * scale_,
                (panelHeight_ - r.minY()) * scale_};
    }

    // Source-over with straight colour and a coverage of the pixel.
    void blend(std::int64_t x, std::int64_t y, const RGBA& c, double coverage = 1) {
        // Pixels outside the canvas or clip, and fully transparent paint, are skipped. Stored
        // values are premultiplied, so the new colour is scaled by its alpha: 50% red over opaque
        // black stores red 0.5 with alpha 1.
        const double a = c.alpha * coverage;
        if (x < 0 || y < 0 || x >= width_ || y >= height_ || x < clip_.x0 || x >= clip_.x1 ||
            y < clip_.y0 || y >= clip_.y1 || a <= 0) {
            return;
        }
        float* p = &pixels_[static_cast<std::size_t>((y * width_ + x) * 4)];
        const auto keep = static_cast<float>(1 - a);
        p[0] = static_cast<float>(c.red * a) + p[0] * keep;
        p[1] = static_cast<float>(c.green * a) + p[1] * keep;
        p[2] = static_cast<float>(c.blue * a) + p[2] * keep;
        p[3] = static_cast<float>(a) + p[3] * keep;
    }

    // Only pixels whose centres pass `inside` are painted, each at full coverage, so edges are not
    // anti-aliased. The bounds are first cut to the clip and then widened to whole pixels.
    template <typename Inside> void fill(const Box& bounds, const RGBA& color, Inside inside) {
        const Box area = bounds.intersect(clip_);
        for (auto y = static_cast<std::int64_t>(std::floor(area.y0));
             y < static_cast<std::int64_t>(std::ceil(area.y1)); ++y) {
            for (auto x = static_cast<std::int64_t>(std::floor(area.x0));
                 x < static_cast<std::int64_t>(std::ceil(area.x1)); ++x) {
                if (inside(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5)) {
                    blend(x, y, color);
                }
            }
        }
    }
    void fillRounded(const Box& box, double radius, const RGBA& color) {
        fill(box, color, [&](double x, double y) { return insideRounded(x, y, box, radius); });
    }
    // The ring is centred on the box edge: a pixel is painted when it is inside the outer box and
    // outside the inner one. Line width 2 on a box spanning 10 to 50 paints between 9 and 51 but
    // not between 11 and 49.
    void strokeRounded(const Box& box, double radius, const RGBA& color, double lineWidth) {
        const double h = lineWidth / 2;
        const Box outer{box.x0 - h, box.y0 - h, box.x1 + h, box.y1 + h};
        const Box inner{box.x0 + h, box.y0 + h, box.x1 - h, box.y1 - h};
        fill(outer, color, [&](double x, double y) {
            return insideRounded(x, y, outer, radius + h) &&
                   !insideRounded(x, y, inner, std::max(0.0, radius - h));
        });
    }

    // One line of text with its top left at (x, y), glyphs `size` pixels per font pixel and
    // `advance` pixels apart, at most `columns` characters (cut with "..." when longer).
    void text(std::string_view line, double x, double y, std::int64_t size, double advance,
              std::size_t columns, const RGBA& color) {
        std::vector<char32_t> points = codePoints(line);
        // When columns is under 3, the text is only cut, with no dots; drawImage relies on this
        // with one column to draw a single initial.
        if (points.size() > columns) {
            points.resize(columns >= 3 ? columns - 3 : columns);
            if (columns >= 3) {
                points.insert(points.end(), 3, U'.');
            }
        }
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Anything outside printable ASCII draws as '?', which keeps the glyph index from 0 to
            // 94.
            const char32_t c = points[i] >= 32 && points[i] < 127 ? points[i] : U'?';
            const auto& glyph = glyphs[static_cast<std::size_t>(c - 32)];
            const double left = x + static_cast<double>(i) * advance;
            for (std::int64_t row = 0; row < 7; ++row) {
                for (std::int64_t col = 0; col < 5; ++col) {
                    // Bit 4 is the leftmost font column, so column `col` is read by shifting right
                    // by 4 - col.
                    if ((glyph[static_cast<std::size_t>(row)] >> (4 - col) & 1) == 0) {
                        continue;
                    }
                    // Each font pixel becomes a size x size block, so a glyph covers 5 x size by 7
                    // x size pixels.
                    for (std::int64_t dy = 0; dy < size; ++dy) {
                        for (std::int64_t dx = 0; dx < size; ++dx) {
                            blend(static_cast<std::int64_t>(left) + col * size + dx,
                                  static_cast<std::int64_t>(y) + row * size + dy, color);
                        }
                    }
                }
            }
        }
    }

    // Colours are un-premultiplied by dividing by alpha; fully transparent pixels come out as all
    // zeros.
    Picture picture() const {
        Picture result;
        result.width = width_;
        result.height = height_;
        result.rgba.resize(pixels_.size());
        for (std::size_t i = 0; i < pixels_.size(); i += 4) {
            const float a = pixels_[i + 3];
            for (std::size_t k = 0; k < 3; ++k) {
                const float straight = a > 0 ? pixels_[i + k] / a : 0;
                result.rgba[i + k] =
                    static_cast<std::uint8_t>(std::lround(std::clamp(straight, 0.0f, 1.0f) * 255));
            }
            result.rgba[i + 3] =
                static_cast<std::uint8_t>(std::lround(std::clamp(a, 0.0f, 1.0f) * 255));
        }
        return result;
    }

private:
    std::int64_t width_;
    std::int64_t height_;
    double scale_;
    double panelHeight_;
    std::vector<float> pixels_; // premultiplied
    Box clip_;
};

// One line of text in `box`: each character `advance` pixels wide (the glyphs as large as that
// allows), cut at the box's width, aligned within it and centred vertically.
void drawTextLine(Canvas& canvas, std::string_view text, const Box& box, double advance,
                  TextAlignment alignment, const RGBA& color) {
    // Empty text draws nothing.
    const std::size_t count = countCodePoints(text);
    if (count == 0) {
        return;
    }
    // About 5.5 advance pixels are allowed per font pixel, so an advance of 11 draws glyphs at
    // size 2. The size is never below 1.
    const auto size = std::max<std::int64_t>(1, static_cast<std::int64_t>(advance / 5.5));
    // Only whole characters that fit are kept: a box 100 pixels wide at advance 11 holds 9.
    const auto columns = static_cast<std::size_t>(std::max(0.0, std::floor(box.width() / advance)));
    const std::size_t length = std::min(columns, count);
    double x = box.x0;
    // Alignment uses the length actually drawn. Five characters at advance 11 in a 100-pixel box
    // start 22.5 pixels in when centred, and 45 pixels in when right-aligned.
    if (alignment == TextAlignment::center) {
        x += (box.width() - static_cast<double>(length) * advance) / 2;
    } else if (alignment == TextAlignment::right) {
        x += box.width() - static_cast<double>(length) * advance;
    }
    // Centred on the glyph height of 7 x size pixels.
    const double y = box.y0 + (box.height() - 7.0 * static_cast<double>(size)) / 2;
    // Passing `columns` lets the canvas cut a longer line and end it with dots.
    canvas.text(text, x, y, size, advance, columns, color);
}

// Draws into the canvas in a view's bounds coordinates.
class ViewContext final : public GraphicsContext {
public:
    // Rects arrive in the view's bounds coordinates. Radii and line widths are given in points and
    // scaled by the canvas scale.
    ViewContext(Canvas& canvas, const View& view) : canvas_(canvas), view_(view) {}
    void fillRoundedRect(Rect rect, double radius, const Color& color) override {
        canvas_.fillRounded(box(rect), radius * canvas_.scale(), resolve(color));
    }
    void strokeRoundedRect(Rect rect, double radius, const Color& color,
                           double lineWidth) override {
        canvas_.strokeRounded(box(rect), radius * canvas_.scale(), resolve(color),
                              lineWidth * canvas_.scale());
    }
    void drawText(std::string_view text, Rect rect, const Font& font, const Color& color,
                  TextAlignment alignment) override {
        // Each character advances 0.55 of the font size: 13 points at scale 2 gives 14.3 pixels,
        // and so size-2 glyphs.
        drawTextLine(canvas_, text, box(rect), font.size * 0.55 * canvas_.scale(), alignment,
                     resolve(color));
    }

private:
    Box box(const Rect& rect) const { return canvas_.toPixels(view_.convertRectToWindow(rect)); }
    Canvas& canvas_;
    const View& view_;
};

// The size an image is drawn at in `box` (pixels) for the view's scaling.
Box fittedBox(const Box& box, double width, double height, ImageScaling scaling) {
    // An image with no area gets an empty box at the corner, so nothing is drawn.
    if (width <= 0 || height <= 0) {
        return {box.x0, box.y0, box.x0, box.y0};
    }
    double factor = 1;
    switch (scaling) {
    // The image is stretched to fill the whole box.
    case ImageScaling::axesIndependently:
        return box;
    case ImageScaling::none:
        factor = 1;
        break;
    case ImageScaling::proportionallyDown:
        // Images are only shrunk, never enlarged: 200 x 100 pixels into a 100 x 100 box gives
        // factor 0.5, drawn 100 x 50 starting 25 pixels down.
        factor = std::min({1.0, box.width() / width, box.height() / height});
        break;
    case ImageScaling::proportionallyUpOrDown:
        factor = std::min(box.width() / width, box.height() / height);
        break;
    }
    const double w = width * factor;
    const double h = height * factor;
    // Whatever the scaling, the result is centred in the box, even when it is larger than the box.
    const double x = box.x0 + (box.width() - w) / 2;
    const double y = box.y0 + (box.height() - h) / 2;
    return {x, y, x + w, y + h};
}

// A bitmap scaled into `box`, each canvas pixel taking the source pixel under its centre.
void drawPixels(Canvas& canvas, const Image::Pixels& pixels, const Box& box) {
    // Sampling uses the full box rather than the clipped area, so clipping crops the image instead
    // of rescaling it.
    const Box area = box.intersect(canvas.clip());
    if (area.width() <= 0 || area.height() <= 0) {
        return;
    }
    // The steps are source pixels per canvas pixel: 256 source pixels across 128 canvas pixels
    // gives 2, so every other source pixel is taken.
    const double stepX = static_cast<double>(pixels.width) / box.width();
    const double stepY = static_cast<double>(pixels.height) / box.height();
    for (auto y = static_cast<std::int64_t>(std::floor(area.y0)); y < std::ceil(area.y1); ++y) {
        // The clamp keeps sample positions at the box's fractional edges inside the bitmap.
        const auto sourceY = std::clamp<std::int64_t>(
            static_cast<std::int64_t>((static_cast<double>(y) + 0.5 - box.y0) * stepY), 0,
            pixels.height - 1);
        const auto row = pixels.row(sourceY);
        for (auto x = static_cast<std::int64_t>(std::floor(area.x0)); x < std::ceil(area.x1); ++x) {
            const auto sourceX = std::clamp<std::int64_t>(
                static_cast<std::int64_t>((static_cast<double>(x) + 0.5 - box.x0) * stepX), 0,
                pixels.width - 1);
            // Four bytes per source pixel, with alpha last.
            const std::uint8_t* p = &row[static_cast<std::size_t>(sourceX) * 4];
            const double alpha = p[3] / 255.0;
            if (alpha <= 0) {
                continue;
            }
            // The canvas blends straight colour; the bitmap's is premultiplied.
            canvas.blend(x, y,
                         {p[0] / 255.0 / alpha, p[1] / 255.0 / alpha, p[2] / 255.0 / alpha, alpha});
        }
    }
}

// A bitmap as its pixels; an image without pixels (an icon) as a rounded tile in a colour of its
// name, with the name's initial.
void drawImage(Canvas& canvas, const ImageView& view, const Box& box) {
    const Image* image = view.image().get();
    if (image == nullptr) {
        return;
    }
    // The image's size in points, times the scale, gives its natural pixel size for fittedBox.
    const Box tile = fittedBox(box, image->size.width * canvas.scale(),
                               image->size.height * canvas.scale(), view.imageScaling());
    if (image->pixels) {
        drawPixels(canvas, *image->pixels, tile);
        return;
    }
    // The name is mixed in byte by byte with xor and multiply, so the same name always gets the
    // same tile colour.
    std::uint32_t hash = 2166136261u;
    for (const char c : image->name) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    }
    // Each channel takes one byte of the hash, mapped to the range 0.25 to 0.75, so tiles stay
    // mid-toned behind the white initial.
    const RGBA colour{0.25 + (hash & 0xFF) / 510.0, 0.25 + (hash >> 8 & 0xFF) / 510.0,
                      0.25 + (hash >> 16 & 0xFF) / 510.0, 1};
    // Corners are rounded by 22% of the tile's shorter side.
    canvas.fillRounded(tile, std::min(tile.width(), tile.height()) * 0.22, colour);
    // The initial's 7 font rows take about 45% of the shorter side: a 64-pixel tile gives size 4.
    const auto size =
        std::max<std::int64_t>(1, std::lround(std::min(tile.width(), tile.height()) * 0.45 / 7));
    // The first code point; anything outside ASCII draws as '?'.
    const std::string initial(prefix(image->name, 1));
    // With advance 0 and one column, a single opaque white glyph is drawn, centred in the tile.
    canvas.text(initial, tile.x0 + (tile.width() - 5.0 * static_cast<double>(size)) / 2,
                tile.y0 + (tile.height() - 7.0 * static_cast<double>(size)) / 2, size, 0, 1,
                {1, 1, 1, 1});
}

void drawLabel(Canvas& canvas, const Label& label, const Box& box) {
    const std::size_t count = countCodePoints(label.text());
    // A label with empty text draws nothing.
    if (count == 0) {
        return;
    }
    // Each character takes the room the label measures for it; the glyphs are as large as
    // that room allows.
    const double measured = label.fittingWidth() / static_cast<double>(count) * canvas.scale();
    // Falls back to 0.55 of the font size when the measured width is zero, negative or not finite.
    const double advance = std::isfinite(measured) && measured > 0
                               ? measured
                               : label.font().size * 0.55 * canvas.scale();
    drawTextLine(canvas, label.text(), box, advance, label.alignment(), resolve(label.textColor()));
}

void paint(Canvas& canvas, const View& view) {
    // Painting order is background, then the view's own content, then its draw calls, then its
    // subviews, so children paint over their parents.
    if (view.isHidden()) {
        return;
    }
    const Box box = canvas.toPixels(view.convertRectToWindow(view.bounds()));
    const Layer* layer = view.layer();
    const double radius = layer != nullptr ? layer->cornerRadius * canvas.scale() : 0;
    if (layer != nullptr && layer->backgroundColor) {
        canvas.fillRounded(box, radius, resolve(*layer->backgroundColor));
    }
    if (dynamic_cast<const VisualEffectView*>(&view) != nullptr) {
        // A visual effect view is covered with a fixed translucent light fill, drawn over any
        // layer background.
        canvas.fillRounded(box, radius, {0.94, 0.94, 0.95, 0.92}); // frosted light material
    } else if (const auto* label = dynamic_cast<const Label*>(&view)) {
        drawLabel(canvas, *label, box);
    } else if (const auto* image = dynamic_cast<const ImageView*>(&view)) {
        drawImage(canvas, *image, box);
    }
    ViewContext context(canvas, view);
    view.draw(context);

    // The clip is narrowed only for subviews and restored afterwards, so a clipping view or
    // masking layer limits its descendants but not itself or its siblings.
    const Box saved = canvas.clip();
    if (dynamic_cast<const ClipView*>(&view) != nullptr ||
        (layer != nullptr && layer->masksToBounds)) {
        canvas.setClip(saved.intersect(box));
    }
    for (const auto& subview : view.subviews()) {
        paint(canvas, *subview);
    }
    canvas.setClip(saved);
}

} // namespace

Picture drawPanel(const Panel& panel, double scale) {
    // A scale that is out of range or not finite falls back to 1.
    if (!std::isfinite(scale) || scale < 0.25 || scale > 4) {
        scale = 1;
    }
    const Rect frame = panel.frame();
    // Sizes are rounded up, so a 400.5 x 300 point frame at scale 2 gives 801 x 600 pixels.
    const auto width = static_cast<std::int64_t>(std::ceil(frame.width() * scale));
    const auto height = static_cast<std::int64_t>(std::ceil(frame.height() * scale));
    Canvas canvas(width, height, scale, frame.height());
    if (panel.contentView()) {
        paint(canvas, *panel.contentView());
    }
    return canvas.picture();
}

bool writePNG(const Picture& picture, const std::filesystem::path& file, std::string& error) {
    // The size must fit libpng's 32-bit dimensions, and the buffer must hold exactly width x
    // height x 4 bytes.
    if (picture.width <= 0 || picture.height <= 0 || picture.width > 0x7FFFFFFF ||
        picture.height > 0x7FFFFFFF ||
        picture.rgba.size() != static_cast<std::size_t>(picture.width * picture.height * 4)) {
        error = "the picture has no pixels or a size that does not match them";
        return false;
    }
    // The file is closed by the unique_ptr on every return path.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(file.c_str(), "wb"),
                                                        &std::fclose);
    if (!out) {
        error = "cannot create " + file.string();
        return false;
    }
    // No error callbacks are installed, so libpng reports failures by jumping to the setjmp below.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // A failure to create either libpng structure ends here, because info stays null whenever png
    // does.
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        error = "libpng could not start";
        return false;
    }
    // The row pointers point into the picture's own buffer, top row first, each width x 4 bytes
    // past the previous one.
    std::vector<png_const_bytep> rows(static_cast<std::size_t>(picture.height));
    for (std::size_t y = 0; y < rows.size(); ++y) {
        rows[y] = &picture.rgba[y * static_cast<std::size_t>(picture.width) * 4];
    }
    // libpng reports its failures by jumping back here; nothing above holds a resource that
    // the jump would skip releasing.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        error = "libpng failed writing " + file.string();
        return false;
    }
    png_init_io(png, out.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
                 static_cast<png_uint_32>(picture.height), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The API takes non-const row pointers, hence the cast.
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Flushing reports write errors for data that is still buffered after libpng finishes.
    if (std::fflush(out.get()) != 0) {
        error = "cannot write " + file.string();
        return false;
    }
    return true;
}

} // namespace platform::sim

#pragma once

// Card geometry of the switcher panel: the size of one card on a display, the grid of cards for
// an available area, and the pixel size of a window preview. Lengths are points (double) unless
// marked as pixels. Card positions are content coordinates: origin at the top-left corner of the
// panel's content, y growing downwards, row 0 at the top.

#include "core/Geometry.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace SwitcherCore {

// The pixel size of a window preview; always 1...672 wide and 1...378 high (twice the largest
// thumbnail, so a preview is never larger than a card at a backing scale of 2).
class PreviewResolution {
public:
    static constexpr std::int64_t maximumWidth = 672;
    static constexpr std::int64_t maximumHeight = 378;

    // Clamps each dimension into its range.
    PreviewResolution(std::int64_t width, std::int64_t height);

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }

    // At least as large as `other` in both dimensions.
    bool covers(const PreviewResolution& other) const {
        return width_ >= other.width_ && height_ >= other.height_;
    }

    // A source of the given size scaled to fit this box, keeping its aspect ratio and enlarging
    // a small source at most twofold; 1 x 1 for a source without a finite, positive size.
    PreviewResolution fitting(double sourceWidth, double sourceHeight) const;

    friend bool operator==(const PreviewResolution&, const PreviewResolution&) = default;

private:
    std::int64_t width_;
    std::int64_t height_;
};

// The size of one card and of its parts on a display.
class CardMetrics {
public:
    static constexpr double iconSize = 26;

    // displayWidth: width of the display's visible area. A font size or text height that is not
    // finite and positive takes the system's usual 15 and 20.
    CardMetrics(double displayWidth, double fontSize, double textHeight);

    double thumbnailWidth() const { return thumbnailWidth_; }
    double thumbnailHeight() const { return thumbnailHeight_; }
    double fontSize() const { return fontSize_; }
    double textHeight() const { return textHeight_; }

    double cardWidth() const { return thumbnailWidth_ + 32; }
    double headerHeight() const { return std::max(textHeight_, iconSize); }
    // Top of the preview area within the card.
    double previewY() const { return headerHeight() + 12 + 12; }
    double cardHeight() const { return thumbnailHeight_ + previewY() + 16; }
    // Where the application name starts, right of the icon.
    double appNameX() const { return iconSize + 12 + 6; }
    // The large icon drawn in a card that has no preview.
    double fallbackIconSize() const;

    // The pixels to capture for one card on a display with this backing scale (1 or 2; anything
    // else that is not finite and at least 1 counts as 1, anything above 2 as 2).
    PreviewResolution captureResolution(double backingScale) const;

    friend bool operator==(const CardMetrics&, const CardMetrics&) = default;

private:
    double thumbnailWidth_;
    double thumbnailHeight_;
    double fontSize_;
    double textHeight_;
};

// The grid of cards for a number of cards in an available area. Every row is centred, so a
// short last row starts further in than the full rows above it.
class CardLayout {
public:
    static constexpr double gap = 12;     // between cards, horizontally and vertically
    static constexpr double padding = 20; // around the grid

    // Without metrics the card size follows the available width with the usual font. An
    // available width that is not finite gives one column.
    CardLayout(std::int64_t count, double availableWidth, double availableHeight,
               std::optional<CardMetrics> metrics);

    std::int64_t columns() const { return columns_; }
    std::int64_t rows() const { return rows_; }
    // The content width of the panel.
    double width() const { return width_; }
    // The full height of the card grid with its padding.
    double contentHeight() const { return contentHeight_; }
    // The height the panel shows; the rest scrolls.
    double visibleHeight() const { return visibleHeight_; }
    const CardMetrics& metrics() const { return metrics_; }
    std::int64_t count() const { return count_; }
    double cardWidth() const { return metrics_.cardWidth(); }
    double cardHeight() const { return metrics_.cardHeight(); }

    // The top-left corner of card `index`, for 0 <= index < count.
    Point origin(std::int64_t index) const;

    // The cards whose frames intersect `rect` (content coordinates), ascending. Empty for the
    // null or infinite rectangle and for a rectangle with an edge that is not finite.
    std::vector<std::int64_t> visibleIndices(const Rect& rect) const;

    friend bool operator==(const CardLayout&, const CardLayout&) = default;

private:
    CardMetrics metrics_;
    std::int64_t count_;
    std::int64_t columns_;
    std::int64_t rows_;
    double width_;
    double contentHeight_;
    double visibleHeight_;
};

} // namespace SwitcherCore

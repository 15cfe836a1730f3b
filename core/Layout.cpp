#include "core/Layout.h"

#include <cmath>

namespace SwitcherCore {

namespace {

// A whole-numbered double clamped into lo...hi and only then converted, so that a NaN, an
// infinity or a value beyond the integer range never reaches the conversion. NaN gives lo.
std::int64_t clampedWhole(double value, std::int64_t lo, std::int64_t hi) {
    if (!(value > static_cast<double>(lo))) {
        return lo;
    }
    // static_cast<double>(hi) may round up past hi (even to 2^63); a whole value below it is
    // still at most hi, so the conversion below is defined.
    if (value >= static_cast<double>(hi)) {
        return hi;
    }
    return static_cast<std::int64_t>(value);
}

} // namespace

// --- PreviewResolution

PreviewResolution::PreviewResolution(std::int64_t width, std::int64_t height)
    : width_(std::clamp<std::int64_t>(width, 1, maximumWidth)),
      height_(std::clamp<std::int64_t>(height, 1, maximumHeight)) {}

PreviewResolution PreviewResolution::fitting(double sourceWidth, double sourceHeight) const {
    if (!std::isfinite(sourceWidth) || !std::isfinite(sourceHeight) || !(sourceWidth > 0) ||
        !(sourceHeight > 0)) {
        return PreviewResolution(1, 1);
    }
    const double factor = std::min({static_cast<double>(width_) / sourceWidth,
                                    static_cast<double>(height_) / sourceHeight, 2.0});
    // std::round rounds half away from zero.
    return PreviewResolution(clampedWhole(std::round(sourceWidth * factor), 1, maximumWidth),
                             clampedWhole(std::round(sourceHeight * factor), 1, maximumHeight));
}

// --- CardMetrics

CardMetrics::CardMetrics(double displayWidth, double fontSize, double textHeight)
    : thumbnailWidth_(std::isfinite(displayWidth)
                          ? std::clamp(std::floor(displayWidth / 6), 256.0, 336.0)
                          : 256.0),
      thumbnailHeight_(std::ceil(thumbnailWidth_ * 9 / 16)),
      fontSize_(std::isfinite(fontSize) && fontSize > 0 ? fontSize : 15.0),
      textHeight_(std::isfinite(textHeight) && textHeight > 0 ? std::ceil(textHeight) : 20.0) {}

double CardMetrics::fallbackIconSize() const {
    return std::clamp(std::floor(thumbnailHeight_ * 0.6), 88.0, 112.0);
}

PreviewResolution CardMetrics::captureResolution(double backingScale) const {
    const double scale =
        std::isfinite(backingScale) && backingScale >= 1 ? std::min(backingScale, 2.0) : 1.0;
    // Both products are at most 2 x 336 and 2 x 189: the conversions cannot overflow.
    return PreviewResolution(static_cast<std::int64_t>(std::ceil(scale * thumbnailWidth_)),
                             static_cast<std::int64_t>(std::ceil(scale * thumbnailHeight_)));
}

// --- CardLayout

CardLayout::CardLayout(std::int64_t count, double availableWidth, double availableHeight,
                       std::optional<CardMetrics> metrics)
    : metrics_(metrics.value_or(CardMetrics(availableWidth, 15, 20))),
      count_(std::max<std::int64_t>(count, 0)) {
    const double cardW = metrics_.cardWidth();
    const double cardH = metrics_.cardHeight();

    // Columns that fit beside each other, never more than there are cards and at least one.
    // The division stays in double until it is clamped into 1...max(count, 1); a width that is
    // not finite has no meaningful fit and gets one column.
    const std::int64_t mostColumns = std::max<std::int64_t>(count_, 1);
    columns_ = 1;
    if (std::isfinite(availableWidth)) {
        const double fit = std::trunc((availableWidth - 2 * padding + gap) / (cardW + gap));
        columns_ = clampedWhole(fit, 1, mostColumns);
    }
    rows_ = count_ / columns_ + (count_ % columns_ != 0 ? 1 : 0);

    const auto columns = static_cast<double>(columns_);
    const auto rows = static_cast<double>(rows_);
    width_ = cardW * columns + gap * (columns - 1) + 2 * padding;
    // Without cards the panel shows one line of text.
    const double grid = count_ >= 1 ? cardH * rows + gap * (rows - 1) : metrics_.textHeight();
    contentHeight_ = grid + 2 * padding;
    // At least one full row stays visible, and never more than the content.
    visibleHeight_ = std::min(std::max(availableHeight, cardH + 2 * padding), contentHeight_);
}

Point CardLayout::origin(std::int64_t index) const {
    const std::int64_t row = index / columns_;
    const std::int64_t column = index % columns_;
    const double cardW = cardWidth();
    // Cards in this row: only the last row can be short. Kept in double so that an index
    // outside the grid cannot overflow.
    const double inRow = std::min(static_cast<double>(count_) - static_cast<double>(row) * columns_,
                                  static_cast<double>(columns_));
    const double rowWidth = cardW * inRow + gap * std::max(inRow - 1, 0.0);
    return Point{(cardW + gap) * static_cast<double>(column) + (width_ - rowWidth) / 2,
                 padding + (cardHeight() + gap) * static_cast<double>(row)};
}

std::vector<std::int64_t> CardLayout::visibleIndices(const Rect& rect) const {
    std::vector<std::int64_t> result;
    if (count_ < 1 || rect.isNull() || rect.isInfinite()) {
        return result;
    }
    const double minX = rect.minX();
    const double minY = rect.minY();
    const double maxX = rect.maxX();
    const double maxY = rect.maxY();
    if (!std::isfinite(minX) || !std::isfinite(minY) || !std::isfinite(maxX) ||
        !std::isfinite(maxY)) {
        return result;
    }

    const double cardW = cardWidth();
    const double cardH = cardHeight();
    const double pitch = cardH + gap;
    // One row more on each side, so that a card the rectangle's edges touch is examined too.
    const std::int64_t first = clampedWhole(std::floor((minY - padding) / pitch) - 1, 0, rows_ - 1);
    const std::int64_t last = clampedWhole(std::floor((maxY - padding) / pitch) + 1, 0, rows_ - 1);

    for (std::int64_t row = first; row <= last; ++row) {
        const std::int64_t start = row * columns_;
        const std::int64_t end = start + std::min(count_ - start, columns_);
        const double x0 = origin(start).x;
        const double y = padding + pitch * static_cast<double>(row);
        for (std::int64_t index = start; index < end; ++index) {
            const Rect frame(x0 + (cardW + gap) * static_cast<double>(index - start), y, cardW,
                             cardH);
            if (frame.intersects(rect)) {
                result.push_back(index);
            }
        }
    }
    return result;
}

} // namespace SwitcherCore

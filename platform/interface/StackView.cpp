/*
 * Lays out a stack's shown arranged views as a column or a row, and reports the size that fits
 * them. shown() drops hidden views, and for rows both fittingSize and layout size the views
 * through rowSizes, so measuring and placing agree. Flexible views are remembered by raw pointer
 * beside the owning arranged list. layout sets each frame and recurses into nested stacks.
 */
#include "platform/interface/StackView.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace platform {

void StackView::addArrangedSubview(std::shared_ptr<View> view, bool flexible) {
    if (!view) {
        return;
    }
    if (flexible) {
        // The raw pointer is only ever compared, in isFlexible, and never dereferenced.
        flexible_.push_back(view.get());
    }
    arranged_.push_back(view);
    addSubview(std::move(view));
}

std::vector<const View*> StackView::shown() const {
    std::vector<const View*> views;
    for (const auto& view : arranged_) {
        if (!view->isHidden()) {
            views.push_back(view.get());
        }
    }
    return views;
}

bool StackView::isFlexible(const View* view) const {
    return std::find(flexible_.begin(), flexible_.end(), view) != flexible_.end();
}

SwitcherCore::Size StackView::fittingSize(double width) const {
    const std::vector<const View*> views = shown();
    // One spacing goes between each neighbouring pair: three shown views with spacing 8 add 16.
    const double gaps = views.empty() ? 0 : spacing_ * static_cast<double>(views.size() - 1);
    if (orientation_ == StackOrientation::vertical) {
        double height = gaps;
        double widest = 0;
        for (const View* view : views) {
            const SwitcherCore::Size size = view->fittingSize(width);
            height += size.height;
            widest = std::max(widest, size.width);
        }
        // A finite width is reported as it is; an unbounded one takes the widest child's fitting
        // width.
        return {std::isfinite(width) ? width : widest, height};
    }
    const std::vector<SwitcherCore::Size> sizes = rowSizes(views, width);
    double along = gaps;
    double across = 0;
    for (const SwitcherCore::Size& size : sizes) {
        along += size.width;
        across = std::max(across, size.height);
    }
    // A row never reports less than a finite width it is offered, even when its views fit in less.
    return {std::isfinite(width) ? std::max(width, along) : along, across};
}

std::vector<SwitcherCore::Size> StackView::rowSizes(const std::vector<const View*>& views,
                                                    double width) const {
    // The views that are not flexible keep the width they fit; the flexible ones share what is
    // left of `width` and take the height they need at that width.
    double fixed = views.empty() ? 0 : spacing_ * static_cast<double>(views.size() - 1);
    std::size_t flexibleCount = 0;
    std::vector<SwitcherCore::Size> sizes(views.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
        if (isFlexible(views[i])) {
            ++flexibleCount;
        } else {
            // Fixed views are measured with an unbounded width, so they get their natural width.
            sizes[i] = views[i]->fittingSize(HUGE_VAL);
            fixed += sizes[i].width;
        }
    }
    // With width 300, spacing 8 and views fixed 60, flexible, flexible: fixed = 16 + 60 = 76, and
    // each share = 224 / 2 = 112. An unbounded width gives flexible views zero width.
    const double share = flexibleCount == 0 || !std::isfinite(width)
                             ? 0
                             : std::max(0.0, width - fixed) / static_cast<double>(flexibleCount);
    for (std::size_t i = 0; i < views.size(); ++i) {
        if (isFlexible(views[i])) {
            sizes[i] = {share, views[i]->fittingSize(share).height};
        }
    }
    return sizes;
}

void StackView::layout() {
    const std::vector<const View*> views = shown();
    const double width = bounds().size.width;
    const double height = bounds().size.height;
    const auto place = [](const View* view, Rect frame) {
        // shown() hands out const pointers, but they point at subviews this stack owns and must
        // move.
        auto* target = const_cast<View*>(view);
        target->setFrame(frame);
        // Nested stacks are laid out at once; other views only receive their frame.
        if (auto* stack = dynamic_cast<StackView*>(target)) {
            stack->layout();
        }
    };
    if (orientation_ == StackOrientation::vertical) {
        double y = 0;
        for (const View* view : views) {
            const SwitcherCore::Size size = view->fittingSize(width);
            const double w =
                alignment_ == StackAlignment::width ? width : std::min(size.width, width);
            const double x = alignment_ == StackAlignment::centerX ? (width - w) / 2 : 0;
            place(view, Rect(x, y, w, size.height));
            y += size.height + spacing_;
        }
        return;
    }
    const std::vector<SwitcherCore::Size> sizes = rowSizes(views, width);
    double x = 0;
    for (std::size_t i = 0; i < views.size(); ++i) {
        // Heights are capped at the stack's height. centerY splits the leftover height evenly
        // above and below, and every other alignment puts the view at y 0.
        const double h = std::min(sizes[i].height, height);
        const double y = alignment_ == StackAlignment::centerY ? (height - h) / 2 : 0;
        place(views[i], Rect(x, y, sizes[i].width, h));
        x += sizes[i].width + spacing_;
    }
}

} // namespace platform

/*
 * Keeps a scroll view's visible origin inside its document. The clip view's first subview is the
 * document, constrainScrollPoint clamps a requested origin to the document's standardized frame,
 * and scrollToPoint applies the result as the clip view's bounds origin.
 */
#include "platform/interface/ScrollView.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace platform {

bool ClipView::isFlipped() const {
    const View* document = documentView();
    return document != nullptr && document->isFlipped();
}

View* ClipView::documentView() const {
    return subviews().empty() ? nullptr : subviews().front().get();
}

Point ClipView::constrainScrollPoint(Point origin) const {
    const View* document = documentView();
    if (document == nullptr) {
        return origin;
    }
    const Rect area = document->frame().standardized();
    // NaN or infinity falls to the minimum. A document narrower than the clip view gives a max
    // below the min, so the min wins: a document at x 0 that is 100 wide in a 300-wide clip gives
    // a range of 0..-200, which yields 0.
    auto clamp = [](double value, double min, double max) {
        if (!std::isfinite(value)) {
            return min;
        }
        return std::max(min, std::min(value, std::max(min, max)));
    };
    return Point{clamp(origin.x, area.minX(), area.maxX() - bounds().size.width),
                 clamp(origin.y, area.minY(), area.maxY() - bounds().size.height)};
}

void ClipView::scrollToPoint(Point origin) {
    setBoundsOrigin(constrainScrollPoint(origin));
}

ScrollView::ScrollView(Rect frame) : View(frame) {
    clip_ = std::make_shared<ClipView>(Rect(0, 0, frame.size.width, frame.size.height));
    clip_->setAutoresizingMask(Autoresizing::width | Autoresizing::height);
    addSubview(clip_);
}

void ScrollView::setDocumentView(std::shared_ptr<View> view) {
    // Removes every subview, not only the first, so afterwards the clip view holds at most the new
    // document.
    while (!clip_->subviews().empty()) {
        clip_->subviews().front()->removeFromSuperview();
    }
    if (view) {
        clip_->addSubview(std::move(view));
    }
}

} // namespace platform

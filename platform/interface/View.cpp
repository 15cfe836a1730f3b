/*
 * Implements the view tree. Each view owns its subviews through shared pointers and points back to
 * its superview. A frame change resizes the bounds and autoresizes the subviews, and marking a
 * view for display tells the root's window. Coordinate conversion climbs the superview chain and
 * honours flipped views; scrollRectToVisible uses it to reach the nearest clip view. Bounds-origin
 * changes are posted to observers on their executors, and destroying a ViewObservation switches
 * its observer off.
 */
#include "platform/interface/View.h"

#include "platform/interface/Menu.h"
#include "platform/interface/ScrollView.h"
#include "platform/interface/Window.h"

#include <algorithm>
#include <utility>

namespace platform {

// Shared between the view's list and the tasks it posts, so a task queued before the observation
// ends sees active as false and skips the handler.
struct View::BoundsObserver {
    Executor* queue = nullptr;
    std::function<void()> handler;
    bool active = true;
};

View::View(Rect frame) : frame_(frame), bounds_(0, 0, frame.size.width, frame.size.height) {}

// Subviews held elsewhere would otherwise keep a pointer to a destroyed superview.
View::~View() {
    for (const auto& subview : subviews_) {
        subview->superview_ = nullptr;
    }
}

void View::setFrame(Rect frame) {
    const SwitcherCore::Size oldSize = frame_.size;
    frame_ = frame;
    // Only a size change touches bounds, subviews and display; a move changes nothing else.
    if (oldSize != frame.size) {
        bounds_.size = frame.size;
        resizeSubviews(oldSize);
        markForDisplay();
    }
}

void View::resizeSubviews(SwitcherCore::Size oldSize) {
    const double dw = frame_.size.width - oldSize.width;
    const double dh = frame_.size.height - oldSize.height;
    for (const auto& subview : subviews_) {
        const Autoresizing mask = subview->autoresizing_;
        if (mask == Autoresizing::none) {
            continue;
        }
        Rect frame = subview->frame_;
        // A flexible side takes the whole size change, floored at zero: a parent going from 200 to
        // 150 wide shrinks a 30-wide subview to 0, not to -20.
        if (has(mask, Autoresizing::width)) {
            frame.size.width = std::max(0.0, frame.size.width + dw);
        }
        if (has(mask, Autoresizing::height)) {
            frame.size.height = std::max(0.0, frame.size.height + dh);
        }
        subview->setFrame(frame);
    }
}

void View::setBoundsOrigin(Point origin) {
    if (origin == bounds_.origin) {
        return;
    }
    bounds_.origin = origin;
    markForDisplay();
    // Observers hear of a change only when the view posts bounds changes, and then through their
    // queue rather than at once.
    if (!postsBoundsChanges_) {
        return;
    }
    for (const auto& observer : boundsObservers_) {
        observer->queue->post([observer] {
            if (observer->active) {
                observer->handler();
            }
        });
    }
}

void View::setHidden(bool hidden) {
    if (hidden_ != hidden) {
        hidden_ = hidden;
        markForDisplay();
    }
}

bool View::isHiddenOrHasHiddenAncestor() const {
    for (const View* view = this; view != nullptr; view = view->superview_) {
        if (view->hidden_) {
            return true;
        }
    }
    return false;
}

void View::addSubview(std::shared_ptr<View> view) {
    if (!view || view.get() == this) {
        return;
    }
    // A view has only one superview, so adding it moves it, and the old parent is marked for
    // display.
    if (view->superview_ != nullptr) {
        view->removeFromSuperview();
    }
    view->superview_ = this;
    subviews_.push_back(std::move(view));
    markForDisplay();
}

void View::removeFromSuperview() {
    View* parent = superview_;
    if (parent == nullptr) {
        return;
    }
    // Keeps this view alive until it is out of the list.
    auto& list = parent->subviews_;
    const auto found = std::find_if(list.begin(), list.end(),
                                    [this](const auto& view) { return view.get() == this; });
    if (found != list.end()) {
        std::shared_ptr<View> self = std::move(*found);
        list.erase(found);
        superview_ = nullptr;
        parent->markForDisplay();
        return;
    }
    superview_ = nullptr;
}

Window* View::window() const {
    const View* root = this;
    while (root->superview_ != nullptr) {
        root = root->superview_;
    }
    // Only the root records its window or menu item, so every view below it finds these by
    // climbing.
    return root->window_;
}

MenuItem* View::enclosingMenuItem() const {
    const View* root = this;
    while (root->superview_ != nullptr) {
        root = root->superview_;
    }
    return root->menuItem_;
}

SwitcherCore::Size View::fittingSize(double) const {
    return frame_.size;
}

void View::removeTrackingArea(const TrackingArea& area) {
    const auto found = std::find(trackingAreas_.begin(), trackingAreas_.end(), area);
    if (found != trackingAreas_.end()) {
        trackingAreas_.erase(found);
    }
}

void View::setWantsLayer(bool wantsLayer) {
    if (wantsLayer && !layer_) {
        layer_.emplace();
    } else if (!wantsLayer) {
        layer_.reset();
    }
}

void View::draw(GraphicsContext&) const {}

void View::setNeedsDisplay(bool needsDisplay) {
    if (needsDisplay) {
        markForDisplay();
    } else {
        // Clearing the flag does not touch the window; only marking tells it.
        needsDisplay_ = false;
    }
}

void View::markForDisplay() {
    // A view already marked has told its window (or had none to tell, and a tree joins a
    // window only by marking the view it joins or as the window's new content).
    if (needsDisplay_) {
        return;
    }
    needsDisplay_ = true;
    if (Window* shown = window()) {
        shown->setViewsNeedDisplay(true);
    }
}

void View::displayIfNeeded() {
    if (needsDisplay_) {
        // Cleared first: a view that marks itself again while it updates is displayed again.
        needsDisplay_ = false;
        // Children are visited whether or not this view was marked.
        if (wantsUpdateLayer()) {
            updateLayer();
        }
    }
    for (const auto& subview : subviews_) {
        subview->displayIfNeeded();
    }
}

Rect View::convertRectToSuperview(Rect rect) const {
    const Rect r = rect.standardized();
    const bool superFlipped = superview_ != nullptr && superview_->isFlipped();
    const double x = frame_.origin.x + (r.origin.x - bounds_.origin.x);
    // With the same flip, offsets carry straight over. With the opposite flip, y is mirrored
    // within the frame: frame y 10, height 100, rect maxY 30 and bounds origin 0 give 10 + 100 -
    // 30 = 80.
    const double y = isFlipped() == superFlipped
                         ? frame_.origin.y + (r.origin.y - bounds_.origin.y)
                         : frame_.origin.y + frame_.size.height - (r.maxY() - bounds_.origin.y);
    return Rect(x, y, r.size.width, r.size.height);
}

Rect View::convertRectToWindow(Rect rect) const {
    if (rect.isNull()) {
        return rect;
    }
    // The loop includes the root itself, so the root's frame origin is added last.
    for (const View* view = this; view != nullptr; view = view->superview_) {
        rect = view->convertRectToSuperview(rect);
    }
    return rect;
}

bool View::scrollRectToVisible(Rect rect) {
    // Carries the rectangle up to the nearest clip view, in each view's bounds coordinates.
    const View* view = this;
    while (view->superview_ != nullptr) {
        auto* clip = dynamic_cast<ClipView*>(view->superview_);
        rect = view->convertRectToSuperview(rect);
        if (clip != nullptr) {
            const Rect visible = clip->bounds();
            const Rect target = rect.standardized();
            // On each axis, a target that starts before the visible range or is longer than it is
            // aligned to its start; one that ends past the range is aligned to its end; otherwise
            // the origin stays. Visible 0..100 and target 80..150 give 50.
            auto axis = [](double min, double length, double targetMin, double targetMax) {
                if (targetMin < min || targetMax - targetMin > length) {
                    return targetMin;
                }
                if (targetMax > min + length) {
                    return targetMax - length;
                }
                return min;
            };
            const Point origin{
                axis(visible.origin.x, visible.size.width, target.minX(), target.maxX()),
                axis(visible.origin.y, visible.size.height, target.minY(), target.maxY())};
            const Point before = clip->bounds().origin;
            clip->scrollToPoint(origin);
            // The origin is clamped by constrainScrollPoint, so a request that clamps back to the
            // current origin reports false.
            return clip->bounds().origin != before;
        }
        view = view->superview_;
    }
    return false;
}

std::unique_ptr<ViewObservation> View::observeBoundsChanges(Executor& queue,
                                                            std::function<void()> handler) {
    auto observer = std::make_shared<BoundsObserver>();
    observer->queue = &queue;
    observer->handler = std::move(handler);
    boundsObservers_.push_back(observer);
    return std::unique_ptr<ViewObservation>(new ViewObservation(weak_from_this(), observer));
}

ViewObservation::~ViewObservation() {
    // Deactivated first, so tasks already posted do nothing even after the view is gone.
    observer_->active = false;
    if (auto view = view_.lock()) {
        std::erase(view->boundsObservers_, observer_);
    }
}

} // namespace platform

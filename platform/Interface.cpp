#include "platform/Interface.h"

#include <algorithm>
#include <cmath>

namespace platform {

// ---- Colours

Color Color::system(SystemColor name) {
    return Color(name, 0, 0, 0, 1);
}

Color Color::deviceRGB(double red, double green, double blue, double alpha) {
    return Color(std::nullopt, red, green, blue, alpha);
}

Color Color::withAlpha(double alpha) const {
    Color color = *this;
    color.alpha_ = alpha;
    return color;
}

std::optional<Color> Color::usingDeviceRGB() const {
    if (!name_) {
        return *this;
    }
    // The system colours in this system's one (light) appearance; a system colour keeps the
    // opacity it was given on top of its own.
    Color rgb = deviceRGB(0, 0, 0, 0);
    switch (*name_) {
    case SystemColor::clear:
        rgb = deviceRGB(0, 0, 0, 0);
        break;
    case SystemColor::label:
        rgb = deviceRGB(0, 0, 0, 0.85);
        break;
    case SystemColor::alternateSelectedControlText:
        rgb = deviceRGB(1, 1, 1, 1);
        break;
    case SystemColor::selectedContentBackground:
        rgb = deviceRGB(0.04, 0.39, 0.88, 1);
        break;
    case SystemColor::keyboardFocusIndicator:
        rgb = deviceRGB(0.04, 0.40, 0.88, 0.5);
        break;
    case SystemColor::windowBackground:
        rgb = deviceRGB(0.93, 0.93, 0.93, 1);
        break;
    }
    return rgb.withAlpha(rgb.alpha_ * alpha_);
}

// ---- View

struct View::BoundsObserver {
    Executor* queue = nullptr;
    std::function<void()> handler;
    bool active = true;
};

View::View(Rect frame) : frame_(frame), bounds_(0, 0, frame.size.width, frame.size.height) {}

View::~View() {
    for (const auto& subview : subviews_) {
        subview->superview_ = nullptr;
    }
}

void View::setFrame(Rect frame) {
    const SwitcherCore::Size oldSize = frame_.size;
    frame_ = frame;
    if (oldSize != frame.size) {
        bounds_.size = frame.size;
        resizeSubviews(oldSize);
        needsDisplay_ = true;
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
    needsDisplay_ = true;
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
        needsDisplay_ = true;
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
    if (view->superview_ != nullptr) {
        view->removeFromSuperview();
    }
    view->superview_ = this;
    subviews_.push_back(std::move(view));
    needsDisplay_ = true;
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
        parent->needsDisplay_ = true;
        return;
    }
    superview_ = nullptr;
}

Panel* View::window() const {
    const View* root = this;
    while (root->superview_ != nullptr) {
        root = root->superview_;
    }
    return root->window_;
}

void View::setWantsLayer(bool wantsLayer) {
    if (wantsLayer && !layer_) {
        layer_.emplace();
    } else if (!wantsLayer) {
        layer_.reset();
    }
}

void View::draw(GraphicsContext&) const {}

void View::displayIfNeeded() {
    if (needsDisplay_) {
        if (wantsUpdateLayer()) {
            updateLayer();
        }
        needsDisplay_ = false;
    }
    for (const auto& subview : subviews_) {
        subview->displayIfNeeded();
    }
}

Rect View::convertRectToSuperview(Rect rect) const {
    const Rect r = rect.standardized();
    const bool superFlipped = superview_ != nullptr && superview_->isFlipped();
    const double x = frame_.origin.x + (r.origin.x - bounds_.origin.x);
    const double y = isFlipped() == superFlipped
                         ? frame_.origin.y + (r.origin.y - bounds_.origin.y)
                         : frame_.origin.y + frame_.size.height - (r.maxY() - bounds_.origin.y);
    return Rect(x, y, r.size.width, r.size.height);
}

Rect View::convertRectToWindow(Rect rect) const {
    if (rect.isNull()) {
        return rect;
    }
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
    observer_->active = false;
    if (auto view = view_.lock()) {
        std::erase(view->boundsObservers_, observer_);
    }
}

// ---- Clip and scroll views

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
    while (!clip_->subviews().empty()) {
        clip_->subviews().front()->removeFromSuperview();
    }
    if (view) {
        clip_->addSubview(std::move(view));
    }
}

// ---- Labels and images

Label::Label(Screens& screens, std::string text) : screens_(screens), text_(std::move(text)) {}

void Label::setText(std::string text) {
    if (text != text_) {
        text_ = std::move(text);
        setNeedsDisplay(true);
    }
}

void Label::setFont(Font font) {
    if (font != font_) {
        font_ = font;
        setNeedsDisplay(true);
    }
}

void Label::setTextColor(Color color) {
    if (color != textColor_) {
        textColor_ = color;
        setNeedsDisplay(true);
    }
}

double Label::fittingWidth() const {
    return text_.empty() ? 0 : screens_.textWidth(text_, font_.size, font_.weight);
}

void ImageView::setImage(std::shared_ptr<const Image> image) {
    if (image != image_) {
        image_ = std::move(image);
        setNeedsDisplay(true);
    }
}

// ---- Panel

Panel::Panel(InterfaceObjects& system, Rect contentRect, std::uint64_t styleMask,
             BackingStore backing, bool defer)
    : system_(system), styleMask_(styleMask), backing_(backing), defer_(defer),
      frame_(contentRect.standardized()) {}

Panel::~Panel() {
    if (visible_) {
        visible_ = false;
        system_.panelOrdered(*this, false);
    }
    if (content_) {
        content_->window_ = nullptr;
    }
}

void Panel::setFrame(Rect frame, bool) {
    frame_ = frame.standardized();
    if (content_) {
        content_->setFrame(Rect(0, 0, frame_.size.width, frame_.size.height));
    }
}

void Panel::setContentView(std::shared_ptr<View> view) {
    if (view == content_) {
        return;
    }
    if (content_) {
        content_->window_ = nullptr;
    }
    content_ = std::move(view);
    if (content_) {
        content_->removeFromSuperview();
        content_->window_ = this;
        content_->setFrame(Rect(0, 0, frame_.size.width, frame_.size.height));
    }
}

Rect Panel::convertRectToScreen(Rect rect) const {
    return rect.offset(frame_.origin.x, frame_.origin.y);
}

void Panel::orderFrontRegardless() {
    if (!visible_ && !closed_) {
        visible_ = true;
        system_.panelOrdered(*this, true);
    }
}

void Panel::orderOut() {
    if (visible_) {
        visible_ = false;
        system_.panelOrdered(*this, false);
    }
}

void Panel::close() {
    orderOut();
    closed_ = true;
}

} // namespace platform

/*
 * Implements the in-memory interface objects. Colours are either device RGB or a system name that
 * resolves to fixed RGB values. Views form a tree in which parents own their subviews through
 * shared pointers and each child keeps a raw pointer to its parent. Changes to frame, visibility
 * or content mark a view for display, and the first mark tells the root's window, whose tree is
 * later walked by displayIfNeeded. Clip and scroll views clamp scrolling to the document view, and
 * labels and buttons size themselves from the Screens text metrics. Stack views lay out their
 * arranged subviews from those fitting sizes and recurse into nested stacks.
 */
#include "platform/Interface.h"

#include <algorithm>
#include <cmath>

namespace platform {

// ---- Colours

Color Color::system(SystemColor name) {
    // A named colour starts fully opaque; its RGB fields stay zero until usingDeviceRGB resolves
    // the name.
    return Color(name, 0, 0, 0, 1);
}

Color Color::deviceRGB(double red, double green, double blue, double alpha) {
    // Having no name marks a colour whose components are used exactly as given.
    return Color(std::nullopt, red, green, blue, alpha);
}

Color Color::withAlpha(double alpha) const {
    Color color = *this;
    // The name is kept, so a system colour given alpha 0.5 later resolves to its own alpha times
    // 0.5.
    color.alpha_ = alpha;
    return color;
}

std::optional<Color> Color::usingDeviceRGB() const {
    // A plain RGB colour converts to itself unchanged.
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
    case SystemColor::controlAccent:
        rgb = deviceRGB(0.0, 0.48, 1.0, 1);
        break;
    case SystemColor::separator:
        rgb = deviceRGB(0, 0, 0, 0.1);
        break;
    case SystemColor::secondaryLabel:
        rgb = deviceRGB(0, 0, 0, 0.5);
        break;
    case SystemColor::selectedMenuItemText:
        rgb = deviceRGB(1, 1, 1, 1);
        break;
    case SystemColor::link:
        rgb = deviceRGB(0.0, 0.41, 0.85, 1);
        break;
    case SystemColor::systemGreen:
        rgb = deviceRGB(0.16, 0.80, 0.25, 1);
        break;
    case SystemColor::systemRed:
        rgb = deviceRGB(1.0, 0.23, 0.19, 1);
        break;
    }
    // Example: label with alpha 0.5 resolves to black at 0.85 × 0.5 = 0.425.
    return rgb.withAlpha(rgb.alpha_ * alpha_);
}

std::optional<Color> Color::blended(double fraction, const Color& other) const {
    // Both ends are resolved to RGB first, and if either conversion gives nothing, so does the
    // blend.
    const auto from = usingDeviceRGB();
    const auto to = other.usingDeviceRGB();
    if (!from || !to) {
        return std::nullopt;
    }
    // A non-finite fraction counts as 0, which returns this colour. Other fractions are clamped to
    // [0, 1]; for example, 0.25 from red 0 to red 1 gives red 0.25.
    const double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    const auto mix = [f](double a, double b) { return a + (b - a) * f; };
    return deviceRGB(mix(from->red_, to->red_), mix(from->green_, to->green_),
                     mix(from->blue_, to->blue_), mix(from->alpha_, to->alpha_));
}

std::string AttributedText::string() const {
    // Concatenates the runs' text with no separator, dropping their attributes.
    std::string text;
    for (const TextRun& run : runs) {
        text += run.text;
    }
    return text;
}

// ---- View

struct View::BoundsObserver {
    // Not owned: every bounds change posts this observer's handler to this queue while the
    // observer is registered.
    Executor* queue = nullptr;
    std::function<void()> handler;
    // Cleared when the observation ends, so a handler already posted but not yet run does nothing.
    bool active = true;
};

// Bounds start at origin zero with the frame's size.
View::View(Rect frame) : frame_(frame), bounds_(0, 0, frame.size.width, frame.size.height) {}

View::~View() {
    // Children may outlive this view through other owners; clearing their back pointers keeps them
    // from reaching a destroyed parent.
    for (const auto& subview : subviews_) {
        subview->superview_ = nullptr;
    }
}

void View::setFrame(Rect frame) {
    const SwitcherCore::Size oldSize = frame_.size;
    frame_ = frame;
    // Only a size change touches bounds and subviews; a pure move neither resizes children nor
    // marks for display.
    if (oldSize != frame.size) {
        bounds_.size = frame.size;
        // The old size is passed so that children grow or shrink by the difference.
        resizeSubviews(oldSize);
        markForDisplay();
    }
}

void View::resizeSubviews(SwitcherCore::Size oldSize) {
    // Example: parent width going from 100 to 130 gives dw 30, so a width-flexible child 50 wide
    // becomes 80; a shrink of 70 would clamp that child at 0.
    const double dw = frame_.size.width - oldSize.width;
    const double dh = frame_.size.height - oldSize.height;
    for (const auto& subview : subviews_) {
        const Autoresizing mask = subview->autoresizing_;
        // Children without an autoresizing mask keep their frame exactly.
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
        // setFrame recurses, so a child whose size changed resizes its own children in turn.
        subview->setFrame(frame);
    }
}

void View::setBoundsOrigin(Point origin) {
    // The same origin again causes neither redisplay nor notifications.
    if (origin == bounds_.origin) {
        return;
    }
    bounds_.origin = origin;
    markForDisplay();
    // The view is redrawn even when bounds changes are not posted.
    if (!postsBoundsChanges_) {
        return;
    }
    for (const auto& observer : boundsObservers_) {
        // Each handler runs later on its own queue. The lambda keeps the observer alive and checks
        // active when it runs, not when it is posted.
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
    // Walks the superview chain, so a hidden ancestor at any level counts.
    for (const View* view = this; view != nullptr; view = view->superview_) {
        if (view->hidden_) {
            return true;
        }
    }
    return false;
}

void View::addSubview(std::shared_ptr<View> view) {
    // A null view or the view itself is ignored.
    if (!view || view.get() == this) {
        return;
    }
    // A view moving from another parent is first taken out of that parent's list, so it is never
    // in two lists.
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
        // The parent, not this view, is marked, because this view has left the tree that reaches
        // the window.
        parent->markForDisplay();
        return;
    }
    // Even when the parent's list does not hold this view, the back pointer is still cleared.
    superview_ = nullptr;
}

Window* View::window() const {
    // Only the root's window field is read; the tree's other views reach the window through it.
    const View* root = this;
    while (root->superview_ != nullptr) {
        root = root->superview_;
    }
    return root->window_;
}

MenuItem* View::enclosingMenuItem() const {
    // Same walk as window(), reading the root's menu item instead.
    const View* root = this;
    while (root->superview_ != nullptr) {
        root = root->superview_;
    }
    return root->menuItem_;
}

// The base view fits its current frame size whatever width is offered; subclasses measure their
// content.
SwitcherCore::Size View::fittingSize(double) const {
    return frame_.size;
}

void View::removeTrackingArea(const TrackingArea& area) {
    // Only the first equal tracking area is removed.
    const auto found = std::find(trackingAreas_.begin(), trackingAreas_.end(), area);
    if (found != trackingAreas_.end()) {
        trackingAreas_.erase(found);
    }
}

void View::setWantsLayer(bool wantsLayer) {
    // Turning layers on keeps a layer already present; turning them off discards it.
    if (wantsLayer && !layer_) {
        layer_.emplace();
    } else if (!wantsLayer) {
        layer_.reset();
    }
}

void View::draw(GraphicsContext&) const {}

// Clearing drops only this view's flag; the window is not told.
void View::setNeedsDisplay(bool needsDisplay) {
    if (needsDisplay) {
        markForDisplay();
    } else {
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
        // A view that does not update through its layer only has its flag cleared here.
        if (wantsUpdateLayer()) {
            updateLayer();
        }
    }
    // Subviews are visited whether or not this view was marked, since a child can be marked on its
    // own.
    for (const auto& subview : subviews_) {
        subview->displayIfNeeded();
    }
}

Rect View::convertRectToSuperview(Rect rect) const {
    // Standardized first, so a rectangle with a negative size is converted by its true corners.
    const Rect r = rect.standardized();
    const bool superFlipped = superview_ != nullptr && superview_->isFlipped();
    const double x = frame_.origin.x + (r.origin.x - bounds_.origin.x);
    // When only one side is flipped, y is mirrored within the frame. Example: frame y 10, height
    // 100, bounds y 0, and a rect at y 20 with height 30 gives 10 + 100 − 50 = 60.
    const double y = isFlipped() == superFlipped
                         ? frame_.origin.y + (r.origin.y - bounds_.origin.y)
                         : frame_.origin.y + frame_.size.height - (r.maxY() - bounds_.origin.y);
    return Rect(x, y, r.size.width, r.size.height);
}

Rect View::convertRectToWindow(Rect rect) const {
    // A null rectangle passes through unchanged.
    if (rect.isNull()) {
        return rect;
    }
    // Each step converts into the next superview's coordinates; the root's step lands in the
    // window's.
    for (const View* view = this; view != nullptr; view = view->superview_) {
        rect = view->convertRectToSuperview(rect);
    }
    return rect;
}

bool View::scrollRectToVisible(Rect rect) {
    // Carries the rectangle up to the nearest clip view, in each view's bounds coordinates.
    const View* view = this;
    while (view->superview_ != nullptr) {
        // The superview is checked before converting, so once converted the rectangle is already
        // in that clip view's bounds coordinates.
        auto* clip = dynamic_cast<ClipView*>(view->superview_);
        rect = view->convertRectToSuperview(rect);
        if (clip != nullptr) {
            const Rect visible = clip->bounds();
            const Rect target = rect.standardized();
            auto axis = [](double min, double length, double targetMin, double targetMax) {
                // On each axis, the origin moves to the target's start if the target lies before
                // the visible part or is longer than it, and aligns to the target's end if it runs
                // past; otherwise it stays. Example: visible 0–100 and target 150–180 give origin
                // 80.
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
            // True only when the clamped scroll actually moved the origin.
            return clip->bounds().origin != before;
        }
        // Only the nearest clip view scrolls; clip views further up are not reached.
        view = view->superview_;
    }
    // With no clip view above, nothing scrolls.
    return false;
}

std::unique_ptr<ViewObservation> View::observeBoundsChanges(Executor& queue,
                                                            std::function<void()> handler) {
    // The observer is shared by the view's list, every posted handler and the returned
    // observation.
    auto observer = std::make_shared<BoundsObserver>();
    observer->queue = &queue;
    observer->handler = std::move(handler);
    boundsObservers_.push_back(observer);
    return std::unique_ptr<ViewObservation>(new ViewObservation(weak_from_this(), observer));
}

ViewObservation::~ViewObservation() {
    // Deactivated before removal, so handlers already queued do nothing.
    observer_->active = false;
    // If the view is already gone, there is no list left to leave.
    if (auto view = view_.lock()) {
        std::erase(view->boundsObservers_, observer_);
    }
}

// ---- Clip and scroll views

bool ClipView::isFlipped() const {
    // A clip view follows its document view's orientation; with no document it is not flipped.
    const View* document = documentView();
    return document != nullptr && document->isFlipped();
}

View* ClipView::documentView() const {
    // The document view is the clip's first subview.
    return subviews().empty() ? nullptr : subviews().front().get();
}

Point ClipView::constrainScrollPoint(Point origin) const {
    const View* document = documentView();
    if (document == nullptr) {
        return origin;
    }
    const Rect area = document->frame().standardized();
    // Example: a document 500 high in a clip 200 high allows y from 0 to 300. A document shorter
    // than the clip allows only its minY, and NaN or infinity goes to the minimum.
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
    // Every scroll is clamped before the bounds move, so observers only ever see reachable
    // origins.
    setBoundsOrigin(constrainScrollPoint(origin));
}

ScrollView::ScrollView(Rect frame) : View(frame) {
    // The clip fills the scroll view and resizes with it in both directions.
    clip_ = std::make_shared<ClipView>(Rect(0, 0, frame.size.width, frame.size.height));
    clip_->setAutoresizingMask(Autoresizing::width | Autoresizing::height);
    addSubview(clip_);
}

void ScrollView::setDocumentView(std::shared_ptr<View> view) {
    // Every current document view is removed, not just the first.
    while (!clip_->subviews().empty()) {
        clip_->subviews().front()->removeFromSuperview();
    }
    // A null view leaves the clip empty.
    if (view) {
        clip_->addSubview(std::move(view));
    }
}

// ---- Labels and images

Label::Label(Screens& screens, std::string text) : screens_(screens), text_(std::move(text)) {}

void Label::setText(std::string text) {
    // Only an actual change marks the label for display; the same holds for the font and colour
    // setters below.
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
    double widest = 0;
    std::string_view rest = text_;
    // Measures each newline-separated line and keeps the widest; no wrapping is applied, and a
    // trailing newline adds no empty line.
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        widest =
            std::max(widest, screens_.textWidth(rest.substr(0, end), font_.size, font_.weight));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return widest;
}

std::vector<std::string> Label::lines(double width) const {
    std::vector<std::string> result;
    // Empty text has no lines, so fittingSize gives it height zero.
    if (text_.empty()) {
        return result;
    }
    const auto measure = [this](std::string_view text) {
        return screens_.textWidth(text, font_.size, font_.weight);
    };
    // An infinite or NaN width, or a mode other than word or character wrapping, keeps each
    // paragraph on one line.
    const bool wraps = std::isfinite(width) && (lineBreakMode_ == LineBreakMode::wordWrapping ||
                                                lineBreakMode_ == LineBreakMode::charWrapping);
    std::string_view rest = text_;
    for (;;) {
        const auto end = rest.find('\n');
        const std::string_view paragraph = rest.substr(0, end);
        std::string line;
        std::size_t at = 0;
        // Splits on single spaces. Consecutive spaces give empty words, so the extra spaces are
        // kept in the line.
        while (at <= paragraph.size()) {
            const auto space = paragraph.find(' ', at);
            const std::string_view word =
                paragraph.substr(at, space == std::string_view::npos ? space : space - at);
            std::string candidate =
                line.empty() ? std::string(word) : line + " " + std::string(word);
            // A word starts a new line only when the current line already holds something, so a
            // word wider than the width still gets a line of its own. Character wrapping breaks at
            // spaces too. Example: at width 50, "aa bb" measuring 60 gives "aa" and "bb".
            if (wraps && !line.empty() && measure(candidate) > width) {
                result.push_back(std::move(line));
                line = std::string(word);
            } else {
                line = std::move(candidate);
            }
            if (space == std::string_view::npos) {
                break;
            }
            at = space + 1;
        }
        // Every paragraph yields at least one line, an empty one for a blank paragraph.
        result.push_back(std::move(line));
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    // A maximumLines of zero or less means no limit; otherwise the later lines are dropped.
    if (maximumLines_ > 0 && result.size() > static_cast<std::size_t>(maximumLines_)) {
        result.resize(static_cast<std::size_t>(maximumLines_));
    }
    return result;
}

SwitcherCore::Size Label::fittingSize(double width) const {
    // The height is the line count times the default line height, and the width is the widest kept
    // line.
    const std::vector<std::string> shown = lines(width);
    double widest = 0;
    for (const std::string& line : shown) {
        widest = std::max(widest, screens_.textWidth(line, font_.size, font_.weight));
    }
    const double lineHeight = screens_.defaultLineHeight(font_.size, font_.weight);
    return {widest, lineHeight * static_cast<double>(shown.size())};
}

// ---- Buttons

Button::Button(Screens& screens, std::string title, std::function<void()> action)
    : screens_(screens), title_(std::move(title)), action_(std::move(action)) {}

void Button::setTitle(std::string title) {
    if (title != title_) {
        title_ = std::move(title);
        setNeedsDisplay(true);
    }
}

bool Button::performClick() {
    // A disabled, hidden or action-less button ignores the click and returns false.
    if (!enabled_ || isHiddenOrHasHiddenAncestor() || !action_) {
        return false;
    }
    // The action may replace the button's own action: it runs from a copy.
    const std::function<void()> action = action_;
    action();
    return true;
}

SwitcherCore::Size Button::fittingSize(double) const {
    // The bezel's padding around one line of the title: this system's metrics.
    const double text = screens_.textWidth(title_, font_.size, font_.weight);
    const double line = screens_.defaultLineHeight(font_.size, font_.weight);
    if (bezel_ == BezelStyle::borderless) {
        return {std::ceil(text), std::ceil(line)};
    }
    // Example: a regular-size title 40 wide with line height 16 gives 64 × 22, since 40 + 24 = 64
    // and max(21, 22) = 22.
    const double padding = controlSize_ == ControlSize::large ? 16 : 12;
    const double height = controlSize_ == ControlSize::large ? 28 : 21;
    return {std::ceil(text + 2 * padding), std::max(height, std::ceil(line + 6))};
}

// ---- Stacks

void StackView::addArrangedSubview(std::shared_ptr<View> view, bool flexible) {
    if (!view) {
        return;
    }
    // Flexible views are remembered only by address; the arranged list owns them.
    if (flexible) {
        flexible_.push_back(view.get());
    }
    arranged_.push_back(view);
    addSubview(std::move(view));
}

std::vector<const View*> StackView::shown() const {
    std::vector<const View*> views;
    for (const auto& view : arranged_) {
        // Only the view's own hidden flag counts here, not its ancestors'.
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
    // Example: three shown views with spacing 8 add 16 for the gaps.
    const double gaps = views.empty() ? 0 : spacing_ * static_cast<double>(views.size() - 1);
    if (orientation_ == StackOrientation::vertical) {
        double height = gaps;
        double widest = 0;
        for (const View* view : views) {
            const SwitcherCore::Size size = view->fittingSize(width);
            height += size.height;
            widest = std::max(widest, size.width);
        }
        // A finite width is taken whole; otherwise the widest child sets it.
        return {std::isfinite(width) ? width : widest, height};
    }
    const std::vector<SwitcherCore::Size> sizes = rowSizes(views, width);
    double along = gaps;
    double across = 0;
    for (const SwitcherCore::Size& size : sizes) {
        along += size.width;
        across = std::max(across, size.height);
    }
    // A horizontal stack is never narrower than the width it is offered.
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
            // HUGE_VAL asks a fixed view for its unconstrained size.
            sizes[i] = views[i]->fittingSize(HUGE_VAL);
            fixed += sizes[i].width;
        }
    }
    // Example: width 300, two fixed views of 100 and 60, and three views with spacing 10 give
    // fixed = 20 + 160 = 180, so the one flexible view gets 120.
    const double share = flexibleCount == 0 || !std::isfinite(width)
                             ? 0
                             : std::max(0.0, width - fixed) / static_cast<double>(flexibleCount);
    for (std::size_t i = 0; i < views.size(); ++i) {
        if (isFlexible(views[i])) {
            // The flexible view's height is measured at the shared width, so a wrapping label
            // grows taller in a narrow share.
            sizes[i] = {share, views[i]->fittingSize(share).height};
        }
    }
    return sizes;
}

void StackView::layout() {
    const std::vector<const View*> views = shown();
    const double width = bounds().size.width;
    const double height = bounds().size.height;
    // Frames are set through const_cast because the shown list holds const pointers; a nested
    // stack is laid out right after its frame is set.
    const auto place = [](const View* view, Rect frame) {
        auto* target = const_cast<View*>(view);
        target->setFrame(frame);
        if (auto* stack = dynamic_cast<StackView*>(target)) {
            stack->layout();
        }
    };
    if (orientation_ == StackOrientation::vertical) {
        double y = 0;
        for (const View* view : views) {
            const SwitcherCore::Size size = view->fittingSize(width);
            // The width alignment stretches each view; otherwise it keeps its fitting width,
            // capped at the stack's, and centerX centres it.
            const double w =
                alignment_ == StackAlignment::width ? width : std::min(size.width, width);
            const double x = alignment_ == StackAlignment::centerX ? (width - w) / 2 : 0;
            place(view, Rect(x, y, w, size.height));
            // Heights are not capped, so the column can run past the stack's height.
            y += size.height + spacing_;
        }
        return;
    }
    const std::vector<SwitcherCore::Size> sizes = rowSizes(views, width);
    double x = 0;
    for (std::size_t i = 0; i < views.size(); ++i) {
        // In a row, heights are capped at the stack's, and centerY centres each view vertically.
        const double h = std::min(sizes[i].height, height);
        const double y = alignment_ == StackAlignment::centerY ? (height - h) / 2 : 0;
        place(views[i], Rect(x, y, sizes[i].width, h));
        x += sizes[i].width + spacing_;
    }
}

void ImageView::setImage(std::shared_ptr<const Image> image) {
    // Images compare by identity, so setting the same pointer again does not redisplay.
    if (image != image_) {
        image_ = std::move(image);
        setNeedsDisplay(true);
    }
}

} // namespace platform

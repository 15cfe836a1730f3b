#pragma once

// Views: the application's retained view tree. Views hold their geometry, visibility, layer and
// accessibility state; a window shows a tree of them on screen. Nothing is drawn here: the system
// side draws what the tree says. Main thread only.
//
// Coordinates: a view's frame is in its superview's coordinates and its bounds in its own; a
// flipped view puts its origin at the top left with y growing downwards. Bounds and frame always
// have the same size.

#include "core/Geometry.h"
#include "platform/Runtime.h"
#include "platform/interface/Color.h"
#include "platform/interface/Text.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using SwitcherCore::Point;
using SwitcherCore::Rect;

// Which sides of a view follow its superview's size. Only width and height are offered: the
// margins stay fixed.
enum class Autoresizing : std::uint8_t {
    none = 0,
    width = 1 << 1,
    height = 1 << 4,
};
constexpr Autoresizing operator|(Autoresizing a, Autoresizing b) {
    return static_cast<Autoresizing>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has(Autoresizing mask, Autoresizing side) {
    return (static_cast<std::uint8_t>(mask) & static_cast<std::uint8_t>(side)) != 0;
}

// What a layer-backed view shows behind its content.
struct Layer {
    double cornerRadius = 0;
    bool masksToBounds = false;
    std::optional<Color> backgroundColor;
    friend bool operator==(const Layer&, const Layer&) = default;
};

// Where a view draws: rectangles in the view's own bounds coordinates. A circle is a rounded
// square whose radius is half its side.
class GraphicsContext {
public:
    virtual ~GraphicsContext() = default;
    virtual void fillRoundedRect(Rect rect, double radius, const Color& color) = 0;
    virtual void strokeRoundedRect(Rect rect, double radius, const Color& color,
                                   double lineWidth) = 0;
    // One line of `text` in `rect`, aligned within its width.
    virtual void drawText(std::string_view text, Rect rect, const Font& font, const Color& color,
                          TextAlignment alignment) = 0;
};

// A region of a view in which the pointer's entering and leaving reach the view
// (mouseEntered, mouseExited). `options` are the system's bits.
struct TrackingArea {
    Rect rect{};
    std::uint64_t options = 0;
    friend bool operator==(const TrackingArea&, const TrackingArea&) = default;
};

// Tracking-area options.
inline constexpr std::uint64_t trackingMouseEnteredAndExited = 0x01;
inline constexpr std::uint64_t trackingActiveAlways = 0x80;
inline constexpr std::uint64_t trackingInVisibleRect = 0x200;

class MenuItem;
class Window;
class ViewObservation;

// A view: a rectangle of a panel with subviews. Superviews own their subviews; a view knows its
// superview without owning it. Views live in std::shared_ptr.
class View : public std::enable_shared_from_this<View> {
public:
    explicit View(Rect frame = {});
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // ---- Geometry

    Rect frame() const { return frame_; }
    // Moves and resizes the view; a new size resizes the bounds (keeping their origin) and the
    // subviews that follow it.
    void setFrame(Rect frame);
    Rect bounds() const { return bounds_; }
    // Scrolls the view's content: the point shown at the view's origin. Tells the observers of
    // bounds changes when it moved and the view posts them.
    void setBoundsOrigin(Point origin);
    virtual bool isFlipped() const { return false; }

    Autoresizing autoresizingMask() const { return autoresizing_; }
    void setAutoresizingMask(Autoresizing mask) { autoresizing_ = mask; }

    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    // Hidden itself or inside a hidden view.
    bool isHiddenOrHasHiddenAncestor() const;

    // The size the view takes when it is laid out `width` points wide (+infinity: as wide as
    // it likes): its own frame's size unless the view knows better (text wraps, a button fits
    // its title, a stack fits what it arranges).
    virtual SwitcherCore::Size fittingSize(double width) const;

    // ---- The tree

    View* superview() const { return superview_; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    // Adds `view` on top of the other subviews, taking it from its previous superview.
    void addSubview(std::shared_ptr<View> view);
    void removeFromSuperview();
    // The window that shows this view's tree; null when none does.
    Window* window() const;
    // The menu item whose view holds this view's tree; null when none does.
    MenuItem* enclosingMenuItem() const;

    // ---- Drawing

    bool needsDisplay() const { return needsDisplay_; }
    // Marking a view in a window's tree tells the window that its views need display.
    void setNeedsDisplay(bool needsDisplay);
    // A layer-backed view has a layer; asking for one creates it.
    bool wantsLayer() const { return layer_.has_value(); }
    void setWantsLayer(bool wantsLayer);
    // Null for a view without a layer.
    Layer* layer() { return layer_ ? &*layer_ : nullptr; }
    const Layer* layer() const { return layer_ ? &*layer_ : nullptr; }
    // A view that sets its layer's properties instead of drawing.
    virtual bool wantsUpdateLayer() const { return false; }
    virtual void updateLayer() {}
    // Draws the view's own content in its bounds coordinates.
    virtual void draw(GraphicsContext& context) const;
    // Marks the view for display (the system's "needs display" with a redraw to follow).
    void redraw() { setNeedsDisplay(true); }
    // Brings every view of this tree that needs display up to date (a view that wants
    // `updateLayer` gets it) and clears the marks; drawing happens when the system draws. The
    // main loop does this for the windows on screen at the end of each of its turns.
    void displayIfNeeded();

    // ---- Coordinates and scrolling

    // A rectangle of this view's bounds in the coordinates of its panel's content: origin at
    // the bottom left of the panel.
    Rect convertRectToWindow(Rect rect) const;
    // Scrolls the nearest enclosing clip view the least that makes `rect` (in this view's
    // bounds coordinates) visible. False when nothing encloses this view or nothing moved.
    bool scrollRectToVisible(Rect rect);

    // ---- Bounds-changed notifications

    bool postsBoundsChangedNotifications() const { return postsBoundsChanges_; }
    void setPostsBoundsChangedNotifications(bool posts) { postsBoundsChanges_ = posts; }
    // Runs `handler` on `queue` after each change of this view's bounds origin while the view
    // posts them, until the observation ends. A change posts one run per observer.
    std::unique_ptr<ViewObservation> observeBoundsChanges(Executor& queue,
                                                          std::function<void()> handler);

    // ---- The pointer. Points are in the view's bounds coordinates.

    virtual void mouseDown(Point) {}
    virtual void mouseUp(Point) {}
    virtual void mouseDragged(Point) {}
    virtual void mouseEntered() {}
    virtual void mouseExited() {}
    const std::vector<TrackingArea>& trackingAreas() const { return trackingAreas_; }
    void addTrackingArea(TrackingArea area) { trackingAreas_.push_back(area); }
    void removeTrackingArea(const TrackingArea& area);
    // The system asks the view to bring its tracking areas up to date (after it moved or was
    // resized); the view replaces its own.
    virtual void updateTrackingAreas() {}
    // The view's tree came into a window or a menu item, or left it.
    virtual void viewDidMoveToWindow() {}

    // ---- Keyboard focus

    // The view that takes keyboard focus after this one; none when the loop ends here.
    std::shared_ptr<View> nextKeyView() const { return nextKeyView_.lock(); }
    void setNextKeyView(const std::shared_ptr<View>& view) { nextKeyView_ = view; }

    // ---- Accessibility

    bool isAccessibilityElement() const { return accessibilityElement_; }
    void setAccessibilityElement(bool element) { accessibilityElement_ = element; }
    const std::string& accessibilityRole() const { return role_; }
    void setAccessibilityRole(std::string role) { role_ = std::move(role); }
    const std::optional<std::string>& accessibilityLabel() const { return label_; }
    void setAccessibilityLabel(std::optional<std::string> label) { label_ = std::move(label); }
    const std::optional<std::string>& accessibilityHelp() const { return help_; }
    void setAccessibilityHelp(std::optional<std::string> help) { help_ = std::move(help); }
    bool isAccessibilitySelected() const { return accessibilitySelected_; }
    void setAccessibilitySelected(bool selected) { accessibilitySelected_ = selected; }
    // The tool tip shown while the pointer rests on the view.
    const std::optional<std::string>& toolTip() const { return toolTip_; }
    void setToolTip(std::optional<std::string> tip) { toolTip_ = std::move(tip); }

protected:
    // Called after the size changed: resizes the subviews that follow it.
    virtual void resizeSubviews(SwitcherCore::Size oldSize);

private:
    friend class Window;
    friend class MenuItem;
    friend class ViewObservation;
    struct BoundsObserver;

    // A rectangle of this view's bounds in its superview's coordinates (its panel's content
    // coordinates for the root of a tree).
    Rect convertRectToSuperview(Rect rect) const;
    // Marks the view for display; a view newly marked tells its window.
    void markForDisplay();

    Rect frame_;
    Rect bounds_;
    Autoresizing autoresizing_ = Autoresizing::none;
    bool hidden_ = false;
    bool needsDisplay_ = true;
    View* superview_ = nullptr;
    Window* window_ = nullptr;     // set on the content view of a window
    MenuItem* menuItem_ = nullptr; // set on the view of a menu item
    std::vector<std::shared_ptr<View>> subviews_;
    std::optional<Layer> layer_;
    bool postsBoundsChanges_ = false;
    std::vector<std::shared_ptr<BoundsObserver>> boundsObservers_;
    bool accessibilityElement_ = false;
    std::string role_;
    std::optional<std::string> label_;
    std::optional<std::string> help_;
    bool accessibilitySelected_ = false;
    std::optional<std::string> toolTip_;
    std::vector<TrackingArea> trackingAreas_;
    std::weak_ptr<View> nextKeyView_;
};

// Ends an observation of a view when destroyed: no run of its handler starts afterwards.
class ViewObservation {
public:
    ~ViewObservation();
    ViewObservation(const ViewObservation&) = delete;
    ViewObservation& operator=(const ViewObservation&) = delete;

private:
    friend class View;
    ViewObservation(std::weak_ptr<View> view, std::shared_ptr<View::BoundsObserver> observer)
        : view_(std::move(view)), observer_(std::move(observer)) {}

    std::weak_ptr<View> view_;
    std::shared_ptr<View::BoundsObserver> observer_;
};

} // namespace platform

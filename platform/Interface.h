#pragma once

// Interface objects: the application's retained view tree and its panels, and the system side
// they report to (`InterfaceObjects`). Views hold their geometry, visibility, layer and
// accessibility state; a panel shows a tree of them on screen. Nothing is drawn here: the system
// side draws what the tree says.
//
// Everything in this header is used on the main thread only.
//
// Coordinates: a panel's frame is in the screen coordinates of the interface framework (origin
// at the bottom left of the first screen, y growing upwards). A view's frame is in its
// superview's coordinates and its bounds in its own; a flipped view puts its origin at the top
// left with y growing downwards. Bounds and frame always have the same size.

#include "core/Geometry.h"
#include "platform/Job.h"
#include "platform/Runtime.h"
#include "platform/Screens.h"
#include "platform/Workspace.h"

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

// ---- Colours

// The system's named colours. They resolve for the appearance they are drawn under; this
// system has one appearance.
enum class SystemColor : std::uint8_t {
    clear,
    label,
    alternateSelectedControlText,
    selectedContentBackground,
    keyboardFocusIndicator,
    windowBackground,
};

// A colour: a named system colour, or components in the device RGB space (0...1, not
// premultiplied).
class Color {
public:
    static Color system(SystemColor name);
    static Color deviceRGB(double red, double green, double blue, double alpha);

    // The name of a system colour; absent for device RGB components.
    std::optional<SystemColor> systemName() const { return name_; }
    // The same colour with another opacity.
    Color withAlpha(double alpha) const;
    // The colour as device RGB components; absent for a colour without such a form.
    std::optional<Color> usingDeviceRGB() const;

    // The components of a device RGB colour (0 for a system colour).
    double red() const { return red_; }
    double green() const { return green_; }
    double blue() const { return blue_; }
    double alpha() const { return alpha_; }

    friend bool operator==(const Color&, const Color&) = default;

private:
    Color(std::optional<SystemColor> name, double red, double green, double blue, double alpha)
        : name_(name), red_(red), green_(green), blue_(blue), alpha_(alpha) {}

    std::optional<SystemColor> name_;
    double red_;
    double green_;
    double blue_;
    double alpha_;
};

// ---- Fonts and text

// The system font of a size and weight.
struct Font {
    double size = 13;
    FontWeight weight = FontWeight::regular;
    friend bool operator==(const Font&, const Font&) = default;
};

enum class TextAlignment : std::uint8_t { left, center, right, natural };
enum class LineBreakMode : std::uint8_t {
    wordWrapping,
    charWrapping,
    clipping,
    truncatingHead,
    truncatingTail,
    truncatingMiddle,
};

// ---- Views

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

// Where a view draws: rectangles in the view's own bounds coordinates.
class GraphicsContext {
public:
    virtual ~GraphicsContext() = default;
    virtual void fillRoundedRect(Rect rect, double radius, const Color& color) = 0;
    virtual void strokeRoundedRect(Rect rect, double radius, const Color& color,
                                   double lineWidth) = 0;
};

class Panel;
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

    // ---- The tree

    View* superview() const { return superview_; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    // Adds `view` on top of the other subviews, taking it from its previous superview.
    void addSubview(std::shared_ptr<View> view);
    void removeFromSuperview();
    // The panel that shows this view's tree; null when none does.
    Panel* window() const;

    // ---- Drawing

    bool needsDisplay() const { return needsDisplay_; }
    void setNeedsDisplay(bool needsDisplay) { needsDisplay_ = needsDisplay; }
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
    // Brings every view of this tree that needs display up to date (a view that wants
    // `updateLayer` gets it) and clears the marks; drawing happens when the system draws.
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

protected:
    // Called after the size changed: resizes the subviews that follow it.
    virtual void resizeSubviews(SwitcherCore::Size oldSize);

private:
    friend class Panel;
    friend class ViewObservation;
    struct BoundsObserver;

    // A rectangle of this view's bounds in its superview's coordinates (its panel's content
    // coordinates for the root of a tree).
    Rect convertRectToSuperview(Rect rect) const;

    Rect frame_;
    Rect bounds_;
    Autoresizing autoresizing_ = Autoresizing::none;
    bool hidden_ = false;
    bool needsDisplay_ = true;
    View* superview_ = nullptr;
    Panel* window_ = nullptr; // set on the content view of a panel
    std::vector<std::shared_ptr<View>> subviews_;
    std::optional<Layer> layer_;
    bool postsBoundsChanges_ = false;
    std::vector<std::shared_ptr<BoundsObserver>> boundsObservers_;
    bool accessibilityElement_ = false;
    std::string role_;
    std::optional<std::string> label_;
    std::optional<std::string> help_;
    bool accessibilitySelected_ = false;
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

// The visible part of a scroll view's document: its bounds origin is the scroll offset, in the
// document's coordinates. Flipped exactly when the document is.
class ClipView final : public View {
public:
    using View::View;

    bool isFlipped() const override;
    // The document view: this view's only subview; null when there is none.
    View* documentView() const;
    bool drawsBackground() const { return drawsBackground_; }
    void setDrawsBackground(bool draws) { drawsBackground_ = draws; }
    // Shows the document from `origin`, kept within the document's frame.
    void scrollToPoint(Point origin);
    // The origin `scrollToPoint` would take for `origin`.
    Point constrainScrollPoint(Point origin) const;

private:
    bool drawsBackground_ = true;
};

enum class BorderType : std::uint8_t { none, line, bezel, groove };

// A view that shows part of a document view through its clip view, which fills it (this
// system's scroll views have no scrollers of their own to draw).
class ScrollView final : public View {
public:
    explicit ScrollView(Rect frame = {});

    ClipView& contentView() const { return *clip_; }
    View* documentView() const { return clip_->documentView(); }
    // Puts `view` in the clip view in place of the previous document.
    void setDocumentView(std::shared_ptr<View> view);

    BorderType borderType() const { return border_; }
    void setBorderType(BorderType border) { border_ = border; }
    bool drawsBackground() const { return drawsBackground_; }
    void setDrawsBackground(bool draws) { drawsBackground_ = draws; }
    bool hasVerticalScroller() const { return verticalScroller_; }
    void setHasVerticalScroller(bool has) { verticalScroller_ = has; }
    bool hasHorizontalScroller() const { return horizontalScroller_; }
    void setHasHorizontalScroller(bool has) { horizontalScroller_ = has; }

private:
    std::shared_ptr<ClipView> clip_;
    BorderType border_ = BorderType::bezel;
    bool drawsBackground_ = true;
    bool verticalScroller_ = false;
    bool horizontalScroller_ = false;
};

// One line (or more) of text that is not edited.
class Label final : public View {
public:
    // `screens` measures the text; it outlives the label.
    explicit Label(Screens& screens, std::string text = {});

    const std::string& text() const { return text_; }
    void setText(std::string text);
    const Font& font() const { return font_; }
    void setFont(Font font);
    const Color& textColor() const { return textColor_; }
    void setTextColor(Color color);
    TextAlignment alignment() const { return alignment_; }
    void setAlignment(TextAlignment alignment) { alignment_ = alignment; }
    LineBreakMode lineBreakMode() const { return lineBreakMode_; }
    void setLineBreakMode(LineBreakMode mode) { lineBreakMode_ = mode; }
    // 0: no limit.
    std::int64_t maximumNumberOfLines() const { return maximumLines_; }
    void setMaximumNumberOfLines(std::int64_t lines) { maximumLines_ = lines; }
    // The width the whole text takes in one line, in the label's font.
    double fittingWidth() const;

private:
    Screens& screens_;
    std::string text_;
    Font font_;
    Color textColor_ = Color::system(SystemColor::label);
    TextAlignment alignment_ = TextAlignment::natural;
    LineBreakMode lineBreakMode_ = LineBreakMode::wordWrapping;
    std::int64_t maximumLines_ = 0;
};

// How an image view fits its image into its bounds.
enum class ImageScaling : std::int64_t {
    proportionallyDown = 0,
    axesIndependently = 1,
    none = 2,
    proportionallyUpOrDown = 3,
};

class ImageView final : public View {
public:
    using View::View;

    const std::shared_ptr<const Image>& image() const { return image_; }
    // Marks the view for display when the image object changes.
    void setImage(std::shared_ptr<const Image> image);
    ImageScaling imageScaling() const { return scaling_; }
    void setImageScaling(ImageScaling scaling) { scaling_ = scaling; }

private:
    std::shared_ptr<const Image> image_;
    ImageScaling scaling_ = ImageScaling::proportionallyDown;
};

// A translucent background that blurs what lies behind it.
enum class VisualEffectMaterial : std::int64_t { popover = 6 };
enum class VisualEffectBlendingMode : std::int64_t { behindWindow = 0, withinWindow = 1 };
enum class VisualEffectState : std::int64_t {
    followsWindowActiveState = 0,
    active = 1,
    inactive = 2,
};

class VisualEffectView final : public View {
public:
    using View::View;

    VisualEffectMaterial material() const { return material_; }
    void setMaterial(VisualEffectMaterial material) { material_ = material; }
    VisualEffectBlendingMode blendingMode() const { return blendingMode_; }
    void setBlendingMode(VisualEffectBlendingMode mode) { blendingMode_ = mode; }
    VisualEffectState state() const { return state_; }
    void setState(VisualEffectState state) { state_ = state; }

private:
    VisualEffectMaterial material_ = VisualEffectMaterial::popover;
    VisualEffectBlendingMode blendingMode_ = VisualEffectBlendingMode::behindWindow;
    VisualEffectState state_ = VisualEffectState::followsWindowActiveState;
};

// ---- Panels

// Style-mask bits of a panel.
inline constexpr std::uint64_t nonactivatingPanelStyle = 1 << 7;

enum class BackingStore : std::int64_t { retained = 0, nonretained = 1, buffered = 2 };

// Collection-behaviour bits: how a panel takes part in Spaces and window cycling.
inline constexpr std::uint64_t canJoinAllSpaces = 1 << 0;
inline constexpr std::uint64_t stationaryWindow = 1 << 4;
inline constexpr std::uint64_t ignoresWindowCycle = 1 << 6;
inline constexpr std::uint64_t canJoinAllApplications = 1 << 18;

// Window levels.
inline constexpr std::int64_t normalWindowLevel = 0;
inline constexpr std::int64_t popUpMenuWindowLevel = 101;

enum class WindowAnimationBehavior : std::int64_t {
    default_ = 0,
    none = 2,
    documentWindow = 3,
    utilityWindow = 4,
    alertPanel = 5,
};

// The settings of a panel that only describe it.
struct PanelSettings {
    bool opaque = true;
    Color backgroundColor = Color::system(SystemColor::windowBackground);
    bool hasShadow = true;
    bool hidesOnDeactivate = true;
    bool floatingPanel = false;
    std::int64_t level = normalWindowLevel;
    std::uint64_t collectionBehavior = 0;
    bool becomesKeyOnlyIfNeeded = false;
    WindowAnimationBehavior animationBehavior = WindowAnimationBehavior::default_;
    bool releasedWhenClosed = true;
    std::optional<std::string> accessibilityLabel;
    friend bool operator==(const PanelSettings&, const PanelSettings&) = default;
};

class InterfaceObjects;

// A panel: a window that shows one content view's tree. It tells the system when it goes on
// and off screen. Panels live in std::shared_ptr; one destroyed while on screen goes off it.
class Panel {
public:
    // The content rectangle in screen coordinates. `system` outlives the panel.
    Panel(InterfaceObjects& system, Rect contentRect, std::uint64_t styleMask, BackingStore backing,
          bool defer);
    virtual ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    virtual bool canBecomeKeyWindow() const { return true; }
    virtual bool canBecomeMainWindow() const { return true; }

    std::uint64_t styleMask() const { return styleMask_; }
    BackingStore backingType() const { return backing_; }
    bool isDeferred() const { return defer_; }
    const PanelSettings& settings() const { return settings_; }
    void configure(PanelSettings settings) { settings_ = std::move(settings); }

    // In screen coordinates. This system's panels have no frame of their own, so the content
    // fills the frame.
    Rect frame() const { return frame_; }
    // Moves and resizes the panel; the content view follows. `display`: draw at once (the system
    // draws a visible panel either way).
    void setFrame(Rect frame, bool display);
    const std::shared_ptr<View>& contentView() const { return content_; }
    // Shows `view` (or nothing) as the content, sized to the panel; the previous content view is
    // detached.
    void setContentView(std::shared_ptr<View> view);
    // A rectangle of the panel's content coordinates in screen coordinates.
    Rect convertRectToScreen(Rect rect) const;

    bool isVisible() const { return visible_; }
    // Puts the panel on screen in front of its level, whichever application is active.
    void orderFrontRegardless();
    void orderOut();
    // Takes the panel off screen for good.
    void close();
    bool isClosed() const { return closed_; }

    // Mouse events pass through to the windows underneath.
    bool ignoresMouseEvents() const { return ignoresMouse_; }
    void setIgnoresMouseEvents(bool ignores) { ignoresMouse_ = ignores; }

private:
    InterfaceObjects& system_;
    const std::uint64_t styleMask_;
    const BackingStore backing_;
    const bool defer_;
    PanelSettings settings_;
    Rect frame_;
    std::shared_ptr<View> content_;
    bool visible_ = false;
    bool closed_ = false;
    bool ignoresMouse_ = false;
};

// ---- The facility

// The accessibility notification that the selected children of an element changed.
inline constexpr std::string_view selectedChildrenChangedNotification = "AXSelectedChildrenChanged";

// The system side of the interface objects: the window server that shows panels and the
// accessibility clients that hear about them. Main thread only.
class InterfaceObjects {
public:
    virtual ~InterfaceObjects() = default;

    // A panel came on screen (`onScreen`) or went off it.
    virtual void panelOrdered(Panel& panel, bool onScreen) = 0;
    // Tells accessibility clients about a change of `element`.
    virtual void postAccessibilityNotification(const View& element,
                                               std::string_view notification) = 0;
};

} // namespace platform

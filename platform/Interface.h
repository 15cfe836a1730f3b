#pragma once

// Interface objects: the application's retained view tree, its windows and panels, alerts, the
// application object, the status item and its menu, and the system side they report to
// (`InterfaceObjects`). Views hold their geometry, visibility, layer and accessibility state; a
// window shows a tree of them on screen. Nothing is drawn here: the system side draws what the
// tree says.
//
// Everything in this header is used on the main thread only.
//
// Coordinates: a window's frame is in the screen coordinates of the interface framework (origin
// at the bottom left of the first screen, y growing upwards). A view's frame is in its
// superview's coordinates and its bounds in its own; a flipped view puts its origin at the top
// left with y growing downwards. Bounds and frame always have the same size.

#include "core/Geometry.h"
#include "platform/EventInput.h"
#include "platform/FourCharCode.h"
#include "platform/Image.h"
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
    controlAccent,
    separator,
    secondaryLabel,
    selectedMenuItemText,
    link,
    systemGreen,
    systemRed,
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
    // This colour mixed with `other`: `fraction` 0 is this colour, 1 is `other` (kept within
    // 0...1), in device RGB; absent when either colour has no device RGB form.
    std::optional<Color> blended(double fraction, const Color& other) const;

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

// A run of text with its attributes: its font and colour, and the address it links to.
struct TextRun {
    std::string text;
    Font font{};
    Color color = Color::system(SystemColor::label);
    std::optional<std::string> link{};
    bool underlined = false;
    friend bool operator==(const TextRun&, const TextRun&) = default;
};

// Text whose parts carry attributes of their own, set as one paragraph of one alignment.
struct AttributedText {
    std::vector<TextRun> runs{};
    TextAlignment alignment = TextAlignment::natural;

    // The characters of every run, in order.
    std::string string() const;
    friend bool operator==(const AttributedText&, const AttributedText&) = default;
};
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
    // How much the label resists being made shorter than its text (1000: required).
    double verticalCompressionResistance() const { return compressionResistance_; }
    void setVerticalCompressionResistance(double priority) { compressionResistance_ = priority; }

    // The text's lines when it is set `width` points wide: each paragraph ("\n" ends one) broken
    // between words where the next word would not fit (word wrapping; a word wider than the
    // width takes a line of its own), at most `maximumNumberOfLines` of them.
    std::vector<std::string> lines(double width) const;
    // As wide as its longest line and as high as its lines in the font's line height.
    SwitcherCore::Size fittingSize(double width) const override;

private:
    Screens& screens_;
    std::string text_;
    Font font_;
    Color textColor_ = Color::system(SystemColor::label);
    TextAlignment alignment_ = TextAlignment::natural;
    LineBreakMode lineBreakMode_ = LineBreakMode::wordWrapping;
    std::int64_t maximumLines_ = 0;
    double compressionResistance_ = 750;
};

enum class BezelStyle : std::uint8_t { rounded, regularSquare, borderless };
enum class ControlSize : std::uint8_t { regular, small, mini, large };

// The key-equivalent characters of the keys that choose buttons.
inline constexpr std::string_view returnKeyEquivalent = "\r";
inline constexpr std::string_view enterKeyEquivalent = "\x03";
inline constexpr std::string_view escapeKeyEquivalent = "\x1b";

// A push button: its title, and the action it performs when it is clicked or its key
// equivalent is typed in its window.
class Button final : public View {
public:
    // `screens` measures the title; it outlives the button.
    explicit Button(Screens& screens, std::string title = {}, std::function<void()> action = {});

    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    void setAction(std::function<void()> action) { action_ = std::move(action); }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    // Clicks the button: its action runs when it is enabled and shown. True when it ran.
    bool performClick();

    // The character that clicks it (say "\r" for Return), and the modifier flags that go with
    // it (EventFlags); empty: none.
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(std::string key) { keyEquivalent_ = std::move(key); }
    std::uint64_t keyEquivalentModifierMask() const { return keyModifiers_; }
    void setKeyEquivalentModifierMask(std::uint64_t flags) { keyModifiers_ = flags; }

    const Font& font() const { return font_; }
    void setFont(Font font) { font_ = font; }
    BezelStyle bezelStyle() const { return bezel_; }
    void setBezelStyle(BezelStyle style) { bezel_ = style; }
    ControlSize controlSize() const { return controlSize_; }
    void setControlSize(ControlSize size) { controlSize_ = size; }
    bool isBordered() const { return bezel_ != BezelStyle::borderless; }
    const std::optional<Color>& bezelColor() const { return bezelColor_; }
    void setBezelColor(std::optional<Color> color) { bezelColor_ = std::move(color); }
    const std::optional<Color>& contentTintColor() const { return tintColor_; }
    void setContentTintColor(std::optional<Color> color) { tintColor_ = std::move(color); }
    // How prominently the button's tint shows (the system's raw value; 0: automatic).
    std::int64_t tintProminence() const { return tintProminence_; }
    void setTintProminence(std::int64_t prominence) { tintProminence_ = prominence; }

    // The title's width and one line plus the bezel's padding for the control size.
    SwitcherCore::Size fittingSize(double width) const override;

private:
    Screens& screens_;
    std::string title_;
    std::function<void()> action_;
    bool enabled_ = true;
    std::string keyEquivalent_;
    std::uint64_t keyModifiers_ = 0;
    Font font_{};
    BezelStyle bezel_ = BezelStyle::rounded;
    ControlSize controlSize_ = ControlSize::regular;
    std::optional<Color> bezelColor_;
    std::optional<Color> tintColor_;
    std::int64_t tintProminence_ = 0;
};

// Visits the shown buttons in the tree of `view` in order (not the views inside a button, nor any
// under a hidden view) until `visit` answers true: that button, or none.
Button* visitShownButtons(View& view, const std::function<bool(Button&)>& visit);

enum class StackOrientation : std::uint8_t { horizontal, vertical };
enum class StackAlignment : std::uint8_t { leading, centerY, centerX, width };

// A view that lines up its arranged views in a row or a column, `spacing` apart, leaving out
// the hidden ones. A column makes each view as wide as the stack (alignment `width`) or keeps
// the width it fits; a row gives each view the width it fits, except flexible views, which share
// what is left, and centres them vertically (`centerY`) or puts them at the top (`leading`).
class StackView final : public View {
public:
    explicit StackView(StackOrientation orientation, Rect frame = {})
        : View(frame), orientation_(orientation) {}

    bool isFlipped() const override { return true; }
    StackOrientation orientation() const { return orientation_; }
    StackAlignment alignment() const { return alignment_; }
    void setAlignment(StackAlignment alignment) { alignment_ = alignment; }
    double spacing() const { return spacing_; }
    void setSpacing(double spacing) { spacing_ = spacing; }

    void addArrangedSubview(std::shared_ptr<View> view, bool flexible = false);
    const std::vector<std::shared_ptr<View>>& arrangedSubviews() const { return arranged_; }

    SwitcherCore::Size fittingSize(double width) const override;
    // Places the arranged views in the stack's bounds, and lays out stacks among them in turn.
    void layout();

private:
    std::vector<const View*> shown() const;
    bool isFlexible(const View* view) const;
    // The size of each view of a row `width` points wide.
    std::vector<SwitcherCore::Size> rowSizes(const std::vector<const View*>& views,
                                             double width) const;

    StackOrientation orientation_;
    StackAlignment alignment_ = StackAlignment::leading;
    double spacing_ = 8;
    std::vector<std::shared_ptr<View>> arranged_;
    std::vector<const View*> flexible_;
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

// ---- Windows and panels

// Style-mask bits of a window.
inline constexpr std::uint64_t titledWindowStyle = 1 << 0;
inline constexpr std::uint64_t closableWindowStyle = 1 << 1;
inline constexpr std::uint64_t miniaturizableWindowStyle = 1 << 2;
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

// The settings of a window that only describe it.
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

// Accessibility subroles of windows: an ordinary window, and an alert's dialog.
inline constexpr std::string_view standardWindowSubrole = "AXStandardWindow";
inline constexpr std::string_view dialogSubrole = "AXDialog";

// An event the application hands to one of its windows: a key typed while the window is key.
struct WindowEvent {
    std::uint32_t type = EventType::keyDown;
    std::uint16_t keyCode = 0;
    // The device-independent modifier flags (EventFlags).
    std::uint64_t modifierFlags = 0;
    // The characters the key types ("\r" for Return, "\x1b" for Escape).
    std::string characters;
    Window* window = nullptr;
};

// The event-mask bit of key-down events.
inline constexpr std::uint64_t keyDownEventMask = eventMaskBit(EventType::keyDown);

class InterfaceObjects;

// What a window tells its delegate.
class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    // The window closes: by its close button or by close().
    virtual void windowWillClose(Window& window) = 0;
};

// A window: a frame on screen that shows one content view's tree. It tells the system when it
// goes on and off screen, and the application keeps track of it (its windows, the key and main
// window). Windows live in std::shared_ptr; one destroyed while on screen goes off it.
class Window {
public:
    // The content rectangle in screen coordinates. `system` outlives the window.
    Window(InterfaceObjects& system, Rect contentRect, std::uint64_t styleMask,
           BackingStore backing, bool defer);
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    virtual bool canBecomeKeyWindow() const { return true; }
    virtual bool canBecomeMainWindow() const { return true; }

    std::uint64_t styleMask() const { return styleMask_; }
    BackingStore backingType() const { return backing_; }
    bool isDeferred() const { return defer_; }
    const PanelSettings& settings() const { return settings_; }
    void configure(PanelSettings settings) { settings_ = std::move(settings); }
    const std::string& title() const { return title_; }
    // A new title is displayed with the views, at the end of the main loop's turn.
    void setTitle(std::string title);
    const std::string& accessibilitySubrole() const { return subrole_; }
    // An alert's window: its subrole is the dialog's.
    bool isAlert() const { return subrole_ == dialogSubrole; }
    void setAccessibilitySubrole(std::string subrole) { subrole_ = std::move(subrole); }

    // In screen coordinates. This system's windows have no frame of their own, so the content
    // fills the frame.
    Rect frame() const { return frame_; }
    // Moves and resizes the window; the content view follows. `display`: draw at once (the
    // system draws a visible window either way).
    void setFrame(Rect frame, bool display);
    // Places the window in the middle of the visible frame of `screen`.
    void center(const Screen& screen);
    const std::shared_ptr<View>& contentView() const { return content_; }
    // Shows `view` (or nothing) as the content, sized to the window; the previous content view
    // is detached.
    void setContentView(std::shared_ptr<View> view);
    // A rectangle of the window's content coordinates in screen coordinates.
    Rect convertRectToScreen(Rect rect) const;

    // Some view of the content's tree needs display. While the window is on screen the main
    // loop displays them at the end of its turn.
    bool viewsNeedDisplay() const { return viewsNeedDisplay_; }
    void setViewsNeedDisplay(bool needDisplay);
    // Brings the views of the content's tree that need display up to date, when some do.
    void displayIfNeeded();

    bool isVisible() const { return visible_; }
    // Puts the window on screen in front of the others of its level, whichever application is
    // active.
    void orderFrontRegardless();
    // Puts the window on screen in front of the application's other windows.
    void orderFront() { orderFrontRegardless(); }
    // Puts the window in front and makes it the key window when it can become one.
    void makeKeyAndOrderFront();
    void orderOut();
    // Closes the window: its delegate hears of it, and it goes off screen. A window released
    // when closed stays off screen for good; another one can be shown again.
    void close();
    // The close button: closes the window.
    void performClose();
    bool isClosed() const { return closed_; }

    bool isKeyWindow() const;
    bool isMainWindow() const;

    // In the Dock: off screen until deminiaturized.
    bool isMiniaturized() const { return miniaturized_; }
    void miniaturize();
    void deminiaturize();

    std::shared_ptr<WindowDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<WindowDelegate>& delegate) { delegate_ = delegate; }

    // The button that Return and Enter click.
    std::shared_ptr<Button> defaultButton() const { return defaultButton_.lock(); }
    void setDefaultButton(const std::shared_ptr<Button>& button) { defaultButton_ = button; }
    // The view that takes keyboard focus first; none: none does.
    std::shared_ptr<View> initialFirstResponder() const { return firstResponder_.lock(); }
    void setInitialFirstResponder(const std::shared_ptr<View>& view) { firstResponder_ = view; }

    // A key typed in the window: Return or Enter without modifiers clicks the default button;
    // otherwise the first shown, enabled button whose key equivalent and modifiers match is
    // clicked. True when a button was clicked.
    bool performKeyEquivalent(const WindowEvent& event);

    // Mouse events pass through to the windows underneath.
    bool ignoresMouseEvents() const { return ignoresMouse_; }
    void setIgnoresMouseEvents(bool ignores) { ignoresMouse_ = ignores; }

private:
    void setVisible(bool visible);

    InterfaceObjects& system_;
    const std::uint64_t styleMask_;
    const BackingStore backing_;
    const bool defer_;
    PanelSettings settings_;
    std::string title_;
    std::string subrole_ = std::string(standardWindowSubrole);
    Rect frame_;
    std::shared_ptr<View> content_;
    bool visible_ = false;
    bool closed_ = false;
    bool miniaturized_ = false;
    bool ignoresMouse_ = false;
    bool viewsNeedDisplay_ = false;
    std::weak_ptr<WindowDelegate> delegate_;
    std::weak_ptr<Button> defaultButton_;
    std::weak_ptr<View> firstResponder_;
};

// A panel: a window that serves another (the switcher's panel, which never becomes key).
class Panel : public Window {
public:
    using Window::Window;
};

// ---- Alerts

enum class AlertStyle : std::int64_t { warning = 0, informational = 1, critical = 2 };

// What a modal run answers.
struct ModalResponse {
    static constexpr std::int64_t stop = -1000;
    static constexpr std::int64_t abort = -1001;
    // An alert's first button; the second is one more, and so on.
    static constexpr std::int64_t firstButton = 1000;
    static constexpr std::int64_t secondButton = 1001;
};

// A message with buttons in a window of its own, run modally. Its first button's key equivalent
// is Return and it is the window's default button; a later button titled "Cancel" takes Escape.
// A button ends the modal run of the alert's window with its response.
class Alert {
public:
    // `system` outlives the alert.
    explicit Alert(InterfaceObjects& system);
    Alert(const Alert&) = delete;
    Alert& operator=(const Alert&) = delete;

    AlertStyle alertStyle() const { return style_; }
    void setAlertStyle(AlertStyle style) { style_ = style; }
    const std::string& messageText() const { return message_->text(); }
    void setMessageText(std::string text);
    const std::string& informativeText() const { return informative_->text(); }
    void setInformativeText(std::string text);
    // Adds a button after the others (shown right to left).
    std::shared_ptr<Button> addButton(std::string title);
    const std::vector<std::shared_ptr<Button>>& buttons() const { return buttons_; }
    Window& window() const { return *window_; }

    // Runs the alert's window modally until a button (or the application) ends the run; the
    // window goes off screen again. Answers the run's response.
    std::int64_t runModal();

private:
    void layout();

    InterfaceObjects& system_;
    AlertStyle style_ = AlertStyle::warning;
    std::shared_ptr<Window> window_;
    std::shared_ptr<Label> message_;
    std::shared_ptr<Label> informative_;
    std::vector<std::shared_ptr<Button>> buttons_;
};

// ---- Menus and the status item

class Menu;

// One entry of a menu: a titled command, a separator, a section header, or a view of its own.
// What the item does when chosen is its action; its target is whatever the action reaches.
class MenuItem : public std::enable_shared_from_this<MenuItem> {
public:
    using Action = std::function<void(MenuItem& sender)>;

    explicit MenuItem(std::string title = {}, Action action = {}, std::string keyEquivalent = {});
    virtual ~MenuItem();
    MenuItem(const MenuItem&) = delete;
    MenuItem& operator=(const MenuItem&) = delete;

    static std::shared_ptr<MenuItem> separator();
    static std::shared_ptr<MenuItem> sectionHeader(std::string title);

    bool isSeparatorItem() const { return separator_; }
    bool isSectionHeader() const { return sectionHeader_; }
    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    bool hasAction() const { return static_cast<bool>(action_); }
    void setAction(Action action) { action_ = std::move(action); }
    const std::string& keyEquivalent() const { return keyEquivalent_; }
    void setKeyEquivalent(std::string key) { keyEquivalent_ = std::move(key); }
    std::int64_t tag() const { return tag_; }
    void setTag(std::int64_t tag) { tag_ = tag; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    const std::optional<std::string>& toolTip() const { return toolTip_; }
    void setToolTip(std::optional<std::string> tip) { toolTip_ = std::move(tip); }
    // A short text beside the title ("Update"); none: no badge.
    const std::optional<std::string>& badge() const { return badge_; }
    void setBadge(std::optional<std::string> badge) { badge_ = std::move(badge); }
    const std::optional<std::string>& accessibilityLabel() const { return label_; }
    void setAccessibilityLabel(std::optional<std::string> label) { label_ = std::move(label); }
    // A name by which the system knows the item; the system reports the changes of named items
    // (say "status": the menu's status line).
    const std::string& identifier() const { return identifier_; }
    void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }

    // A view drawn in place of the title; it is laid out as wide as the menu.
    const std::shared_ptr<View>& view() const { return view_; }
    void setView(std::shared_ptr<View> view);

    // The menu that holds the item; null when none does.
    Menu* menu() const { return menu_; }
    // Highlighted by the keyboard (or the pointer, for an item without a view of its own).
    bool isHighlighted() const;

    // An assistive application presses the item. By default: the item's action runs when the
    // item is enabled, in a menu and has one; true when it ran.
    virtual bool accessibilityPerformPress();

private:
    friend class Menu;
    void changed();

    std::string title_;
    Action action_;
    std::string keyEquivalent_;
    std::int64_t tag_ = 0;
    bool enabled_ = true;
    bool hidden_ = false;
    bool separator_ = false;
    bool sectionHeader_ = false;
    std::optional<std::string> toolTip_;
    std::optional<std::string> badge_;
    std::optional<std::string> label_;
    std::string identifier_;
    std::shared_ptr<View> view_;
    Menu* menu_ = nullptr;
};

class MenuDelegate {
public:
    virtual ~MenuDelegate() = default;
    virtual void menuWillOpen(Menu& menu) = 0;
    virtual void menuDidClose(Menu& menu) = 0;
    // The keyboard (or the pointer) moves the highlight onto `item` (null: off every item).
    virtual void menuWillHighlightItem(Menu& menu, MenuItem* item) = 0;
};

// A menu: items in order, shown while the system tracks it (between open and close).
class Menu {
public:
    // `system` outlives the menu.
    explicit Menu(InterfaceObjects& system, std::string title = {});
    ~Menu();
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    const std::string& title() const { return title_; }
    const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
    // Adds `item` at the end; an item that is in another menu leaves it.
    void addItem(std::shared_ptr<MenuItem> item);
    // The index of `item`; -1 when it is not in this menu.
    std::int64_t indexOfItem(const MenuItem& item) const;

    bool autoenablesItems() const { return autoenables_; }
    void setAutoenablesItems(bool autoenables) { autoenables_ = autoenables; }
    std::shared_ptr<MenuDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<MenuDelegate>& delegate) { delegate_ = delegate; }

    // ---- Tracking: the system opens the menu and the person uses it.

    bool isTracking() const { return tracking_; }
    // The menu opens: the delegate hears of it first, then the system shows it, with the
    // views of its items as wide as the menu and their tracking areas brought up to date.
    void open();
    // Closes an open menu: the system takes it off screen, then the delegate hears of it.
    void cancelTracking();
    MenuItem* highlightedItem() const { return highlighted_; }
    // Moves the highlight (the keyboard's): the delegate hears of it first.
    void highlightItem(MenuItem* item);
    // Runs the action of the item at `index` when it is enabled and has one.
    void performActionForItemAtIndex(std::int64_t index);

    // The width views of items are laid out to.
    static constexpr double minimumWidth = 220;
    double width() const;

private:
    friend class MenuItem;
    void itemChanged(MenuItem& item);
    // Makes the views of the items as wide as the menu.
    void layOutItemViews();

    InterfaceObjects& system_;
    std::string title_;
    std::vector<std::shared_ptr<MenuItem>> items_;
    bool autoenables_ = true;
    bool tracking_ = false;
    MenuItem* highlighted_ = nullptr;
    std::weak_ptr<MenuDelegate> delegate_;
};

// The button of a status item in the menu bar: an image, or a title when it has none.
struct StatusBarButton {
    std::shared_ptr<const Image> image;
    bool imageIsTemplate = false;
    std::string title;
    std::optional<std::string> toolTip;
    std::optional<std::string> accessibilityLabel;
};

// An item of the system's status bar, with the menu its button opens.
class StatusItem {
public:
    // A length that fits the item's content.
    static constexpr double variableLength = -1;

    explicit StatusItem(double length) : length_(length) {}

    double length() const { return length_; }
    StatusBarButton& button() { return button_; }
    const StatusBarButton& button() const { return button_; }
    const std::shared_ptr<Menu>& menu() const { return menu_; }
    void setMenu(std::shared_ptr<Menu> menu) { menu_ = std::move(menu); }

private:
    double length_;
    StatusBarButton button_;
    std::shared_ptr<Menu> menu_;
};

// The system's status bar: the items the application put there, for as long as it holds them.
class StatusBar {
public:
    std::shared_ptr<StatusItem> statusItem(double length);
    // The items that live, oldest first.
    std::vector<std::shared_ptr<StatusItem>> items() const;

private:
    mutable std::vector<std::weak_ptr<StatusItem>> items_;
};

// ---- The application object

// An Apple event as the application receives it: its class, its ID, and its enumerated
// parameters by keyword.
struct AppleEvent {
    struct Parameter {
        std::uint32_t keyword = 0;
        std::uint32_t enumCode = 0;
        friend bool operator==(const Parameter&, const Parameter&) = default;
    };

    std::uint32_t eventClass = 0;
    std::uint32_t eventID = 0;
    std::vector<Parameter> parameters{};

    // The enumerated code of the parameter `keyword`; none when the event has no such
    // parameter.
    std::optional<std::uint32_t> enumParameter(std::uint32_t keyword) const;
    friend bool operator==(const AppleEvent&, const AppleEvent&) = default;
};

// How the application answers a terminate request.
enum class TerminateReply : std::int64_t { cancel = 0, now = 1, later = 2 };

// What the application tells its delegate. `sender` names what asked to terminate (null:
// nothing did); it is only handed back.
class ApplicationDelegate {
public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() = 0;
    // The person opened the application again while it runs. True lets the system do its own
    // part (which here is nothing).
    virtual bool applicationShouldHandleReopen(bool hasVisibleWindows) = 0;
    virtual TerminateReply applicationShouldTerminate(const void* sender) = 0;
};

// The content of the standard About panel.
struct AboutPanelOptions {
    std::string applicationName;
    std::string applicationVersion; // the short version ("1.0")
    std::string version;            // the build ("1")
    AttributedText credits;
    friend bool operator==(const AboutPanelOptions&, const AboutPanelOptions&) = default;
};

// Ends a local event monitor when destroyed or removed.
class EventMonitor {
public:
    EventMonitor() = default;
    EventMonitor(EventMonitor&&) noexcept = default;
    EventMonitor& operator=(EventMonitor&& other) noexcept;
    EventMonitor(const EventMonitor&) = delete;
    EventMonitor& operator=(const EventMonitor&) = delete;
    ~EventMonitor() { remove(); }

    void remove();
    explicit operator bool() const { return static_cast<bool>(entry_); }

private:
    friend class Application;
    struct Entry;
    explicit EventMonitor(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    std::shared_ptr<Entry> entry_;
};

// The application: its delegate, launching and terminating, its activation, its windows with
// the key, main and modal one, modal runs (posted work and timers keep running inside them),
// local event monitors, and the About panel. At the end of each turn of the main loop it
// displays the views that need it in its windows on screen. Main thread only.
class Application {
public:
    // `system` and `scheduler` outlive the application.
    Application(InterfaceObjects& system, Scheduler& scheduler);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    std::shared_ptr<ApplicationDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<ApplicationDelegate>& delegate) { delegate_ = delegate; }

    // ---- Launching

    // Tells the delegate that launching finished, with the event that launched the application
    // as the current Apple event.
    void finishLaunching();
    // Finishes launching, then runs the main loop until the application terminates.
    void run();
    // The system delivers a reopen event: the delegate is asked with it as the current Apple
    // event. Ignored once terminated.
    void reopen();
    // The Apple event being handled now; none outside the handling of one.
    const std::optional<AppleEvent>& currentAppleEvent() const { return currentEvent_; }

    // ---- Terminating

    // Asks the delegate whether to terminate. `now` terminates; `later` leaves one request
    // outstanding until replyToApplicationShouldTerminate (a request while one is outstanding
    // is asked again and answered by the same reply); `cancel` changes nothing.
    void terminate(const void* sender);
    // Answers the outstanding request: true terminates, false leaves the application running.
    // Without an outstanding request it does nothing.
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    // Terminated: every run of the main loop ends, modal runs too.
    bool isTerminated() const { return terminated_; }
    bool isTerminationOutstanding() const { return outstanding_; }

    // ---- Activation

    ActivationPolicy activationPolicy() const { return policy_; }
    bool setActivationPolicy(ActivationPolicy policy);
    // Makes the application active (and shown); `ignoringOtherApps`: even while another one
    // is in use.
    void activate(bool ignoringOtherApps);
    void hide();
    bool isActive() const { return active_; }
    bool isHidden() const { return hidden_; }

    // ---- Windows

    // Every window of the application, in the order they were made.
    std::vector<Window*> windows() const;
    // Its windows on screen, front to back.
    std::vector<Window*> orderedWindows() const;
    Window* keyWindow() const { return key_; }
    Window* mainWindow() const { return main_; }
    // The window of the innermost modal run; null outside one.
    Window* modalWindow() const;

    // ---- Modal runs

    // Shows `window` as the key window and runs the main loop until stopModal or abortModal
    // ends the run (or the application terminates: abort). Answers the run's response.
    std::int64_t runModal(Window& window);
    // Ends the innermost modal run with `response`.
    void stopModal(std::int64_t response = ModalResponse::stop);
    // Ends the innermost modal run with the abort response.
    void abortModal();

    // ---- Events

    using EventFilter = std::function<std::optional<WindowEvent>(const WindowEvent& event)>;
    // A local monitor: each event of `mask` that the application dispatches passes through
    // `filter` first, which may change it or swallow it (none).
    EventMonitor addLocalMonitorForEvents(std::uint64_t mask, EventFilter filter);
    // Dispatches an event: through the local monitors, in the order they were added, then to
    // its window's key equivalents.
    void sendEvent(WindowEvent event);

    // ---- The About panel

    // Shows the standard About panel with `options` in front, making it key.
    void orderFrontStandardAboutPanel(const AboutPanelOptions& options);
    // The About panel once it was shown; null before.
    Window* aboutPanel() const { return about_.get(); }
    const std::optional<AboutPanelOptions>& aboutPanelOptions() const { return aboutOptions_; }
    // The application's icon: the system's generic one when the bundle has none.
    std::shared_ptr<const Image> applicationIconImage() const;

private:
    friend class Window;
    friend class EventMonitor;
    struct ModalSession;

    void windowCreated(Window& window);
    void windowDestroyed(Window& window);
    void windowOrdered(Window& window, bool onScreen);
    void windowBecameKey(Window& window);
    // A window on screen has views that need display.
    void windowNeedsDisplay() { displayPending_ = true; }
    // The main loop's turn ends: displays what needs it in the windows on screen.
    void displayWindows();
    void finishTerminating();

    InterfaceObjects& system_;
    Scheduler& scheduler_;
    bool displayPending_ = false;
    LoopObserver displayObserver_;
    std::weak_ptr<ApplicationDelegate> delegate_;
    std::optional<AppleEvent> currentEvent_;
    bool launched_ = false;
    bool terminated_ = false;
    bool outstanding_ = false;
    ActivationPolicy policy_ = ActivationPolicy::regular;
    bool active_ = false;
    bool hidden_ = false;
    std::vector<Window*> windows_; // in the order they were made
    std::vector<Window*> ordered_; // on screen, front first
    Window* key_ = nullptr;
    Window* main_ = nullptr;
    std::vector<std::unique_ptr<ModalSession>> sessions_;
    std::vector<std::shared_ptr<EventMonitor::Entry>> monitors_;
    std::shared_ptr<Window> about_;
    std::optional<AboutPanelOptions> aboutOptions_;
};

// ---- The facility

// The accessibility notification that the selected children of an element changed.
inline constexpr std::string_view selectedChildrenChangedNotification = "AXSelectedChildrenChanged";

// The image name of the application's icon.
inline constexpr std::string_view applicationIconName = "NSApplicationIcon";

// The system side of the interface objects: the window server that shows windows and menus,
// the accessibility clients that hear about them, the application object and the status bar.
// Main thread only.
class InterfaceObjects {
public:
    virtual ~InterfaceObjects() = default;

    virtual Application& application() = 0;
    virtual StatusBar& statusBar() = 0;
    // Measures text for the views (labels, buttons) the objects make themselves.
    virtual Screens& screens() = 0;
    // The image of that name among the application's resources and the system's named images;
    // none when there is none.
    virtual std::shared_ptr<const Image> imageNamed(std::string_view name) = 0;
    // The Apple event that launched the application; none when it was started without one.
    virtual std::optional<AppleEvent> launchEvent() = 0;

    // A window came on screen (`onScreen`) or went off it.
    virtual void windowOrdered(Window& window, bool onScreen) = 0;
    // A window on screen displayed the views that needed it: what it shows may have changed.
    virtual void windowDisplayed(Window& window) = 0;
    // Tells accessibility clients about a change of `element`.
    virtual void postAccessibilityNotification(const View& element,
                                               std::string_view notification) = 0;
    // A menu opened (`open`) or closed.
    virtual void menuTracked(Menu& menu, bool open) = 0;
    // What a named item shows (its title, its visibility) changed.
    virtual void menuItemChanged(MenuItem& item) = 0;
    // The application did something the system sees: a line such as "activated",
    // "activation policy accessory", "terminated".
    virtual void applicationChanged(std::string_view what) = 0;
};

} // namespace platform

#pragma once

// Windows and panels, and the key events the application hands them. Main thread only.
//
// Coordinates: a window's frame is in the screen coordinates of the interface framework (origin
// at the bottom left of the first screen, y growing upwards).

#include "core/Geometry.h"
#include "platform/EventInput.h"
#include "platform/Screens.h"
#include "platform/interface/Color.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using SwitcherCore::Point;
using SwitcherCore::Rect;

class Button;
class InterfaceObjects;
class View;
class Window;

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

} // namespace platform

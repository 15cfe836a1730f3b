/*
 * Implements windows that keep their own frame, visibility, closed and miniaturized state, and
 * report each change to the application and system objects they were built with. Every change of
 * visibility passes through setVisible, which tells the application and then the system. The
 * content view is kept sized to the frame and linked back through its window_ pointer. Display is
 * deferred: marking sets a flag and asks the application for a display turn only while the window
 * is visible, and displayIfNeeded walks the tree later.
 */
#include "platform/interface/Window.h"

#include "platform/InterfaceObjects.h"
#include "platform/interface/Application.h"
#include "platform/interface/Controls.h"
#include "platform/interface/View.h"

#include <cmath>
#include <utility>

namespace platform {

namespace {

// The modifier flags that take part in key equivalents.
constexpr std::uint64_t keyEquivalentFlags =
    EventFlags::shift | EventFlags::control | EventFlags::option | EventFlags::command;

} // namespace

// frame_ is standardized, so a content rectangle with negative width or height is stored with a
// positive size; the application hears of the window as it is built and again in the destructor.
Window::Window(InterfaceObjects& system, Rect contentRect, std::uint64_t styleMask,
               BackingStore backing, bool defer)
    : system_(system), styleMask_(styleMask), backing_(backing), defer_(defer),
      frame_(contentRect.standardized()) {
    system_.application().windowCreated(*this);
}

Window::~Window() {
    // A window destroyed while on screen goes off it first, so neither the application nor the
    // system keeps an on-screen window that is gone; window_ is cleared so the tree no longer
    // points at it.
    if (visible_) {
        visible_ = false;
        system_.application().windowOrdered(*this, false);
        system_.windowOrdered(*this, false);
    }
    system_.application().windowDestroyed(*this);
    if (content_) {
        content_->window_ = nullptr;
    }
}

// The display flag is not used; the content view is resized to the frame's size at origin (0, 0),
// since content fills the frame.
void Window::setFrame(Rect frame, bool) {
    frame_ = frame.standardized();
    if (content_) {
        content_->setFrame(Rect(0, 0, frame_.size.width, frame_.size.height));
    }
}

void Window::center(const Screen& screen) {
    const Rect area = screen.visibleFrame.standardized();
    // Rounded to whole points: for a visible area whose middle x is 720 and a window 301 wide, x
    // is round(720 - 150.5) = round(569.5) = 570.
    setFrame(Rect(std::round(area.midX() - frame_.size.width / 2),
                  std::round(area.midY() - frame_.size.height / 2), frame_.size.width,
                  frame_.size.height),
             false);
}

void Window::setContentView(std::shared_ptr<View> view) {
    // Setting the same view again returns early, so it is not detached and reattached.
    if (view == content_) {
        return;
    }
    if (content_) {
        content_->window_ = nullptr;
        content_->viewDidMoveToWindow();
    }
    content_ = std::move(view);
    if (content_) {
        // A content view is a root, so it leaves any superview; it is sized to the window before
        // viewDidMoveToWindow so the view sees its final frame.
        content_->removeFromSuperview();
        content_->window_ = this;
        content_->setFrame(Rect(0, 0, frame_.size.width, frame_.size.height));
        content_->viewDidMoveToWindow();
        // Whatever the tree marked before it came here.
        setViewsNeedDisplay(true);
    }
}

Rect Window::convertRectToScreen(Rect rect) const {
    // Only an offset by the frame origin: content coordinates share the frame's origin and upward
    // y.
    return rect.offset(frame_.origin.x, frame_.origin.y);
}

void Window::setViewsNeedDisplay(bool needDisplay) {
    viewsNeedDisplay_ = needDisplay;
    // A window marked while off screen only keeps the flag; setVisible asks for the display turn
    // when it comes on screen.
    if (needDisplay && visible_) {
        system_.application().windowNeedsDisplay();
    }
}

void Window::displayIfNeeded() {
    if (!viewsNeedDisplay_) {
        return;
    }
    // Cleared first: what the views mark while they are displayed comes at the next turn.
    viewsNeedDisplay_ = false;
    if (content_) {
        content_->displayIfNeeded();
    }
    // The views of a window off screen are still brought up to date, but only a visible window is
    // reported to the system as displayed.
    if (visible_) {
        system_.windowDisplayed(*this);
    }
}

void Window::setTitle(std::string title) {
    if (title != title_) {
        title_ = std::move(title);
        setViewsNeedDisplay(true);
    }
}

void Window::setVisible(bool visible) {
    if (visible_ == visible) {
        return;
    }
    visible_ = visible;
    if (visible && viewsNeedDisplay_) {
        system_.application().windowNeedsDisplay();
    }
    system_.application().windowOrdered(*this, visible);
    system_.windowOrdered(*this, visible);
}

void Window::orderFrontRegardless() {
    // A closed window released when closed never returns; any other closed window reopens here,
    // clearing closed_ and miniaturized_.
    if (closed_ && settings_.releasedWhenClosed) {
        return;
    }
    closed_ = false;
    miniaturized_ = false;
    if (visible_) {
        // Already on screen: it only comes in front of the application's other windows.
        system_.application().windowOrdered(*this, true);
        return;
    }
    setVisible(true);
}

void Window::makeKeyAndOrderFront() {
    orderFrontRegardless();
    // visible_ is checked because orderFrontRegardless may have refused a released, closed window.
    if (visible_ && canBecomeKeyWindow()) {
        system_.application().windowBecameKey(*this);
    }
}

void Window::orderOut() {
    setVisible(false);
}

void Window::close() {
    // Closing twice tells the delegate once.
    if (closed_) {
        return;
    }
    // The delegate hears of it while the window is still on screen, as with the system's
    // own windows.
    if (auto delegate = delegate_.lock()) {
        delegate->windowWillClose(*this);
    }
    closed_ = true;
    miniaturized_ = false;
    setVisible(false);
}

void Window::performClose() {
    // Only a window with the closable style answers its close button.
    if ((styleMask_ & closableWindowStyle) != 0) {
        close();
    }
}

bool Window::isKeyWindow() const {
    return system_.application().keyWindow() == this;
}

bool Window::isMainWindow() const {
    return system_.application().mainWindow() == this;
}

void Window::miniaturize() {
    // Only a window on screen can go to the Dock; deminiaturize shows it again only while
    // miniaturized_ is set.
    if (!visible_) {
        return;
    }
    setVisible(false);
    miniaturized_ = true;
}

void Window::deminiaturize() {
    if (miniaturized_) {
        miniaturized_ = false;
        setVisible(true);
    }
}

bool Window::performKeyEquivalent(const WindowEvent& event) {
    if (event.type != EventType::keyDown || !content_) {
        return false;
    }
    // Only shift, control, option and command count, so other flags do not stop a match; Return or
    // Enter with any of these four skips the default button.
    const std::uint64_t flags = event.modifierFlags & keyEquivalentFlags;
    if (flags == 0 &&
        (event.characters == returnKeyEquivalent || event.characters == enterKeyEquivalent)) {
        // With no default button, Return goes on to the search of buttons; with one, its
        // performClick result is returned and no other button is tried.
        if (auto button = defaultButton()) {
            return button->performClick();
        }
    }
    // The first matching button that clicks.
    return visitShownButtons(*content_, [&](Button& button) {
               // Modifiers must equal the button's mask exactly, so a Command button does not
               // answer Command-Shift; an empty key equivalent never matches and disabled buttons
               // are skipped.
               if (button.keyEquivalent().empty() || button.keyEquivalent() != event.characters ||
                   button.keyEquivalentModifierMask() != flags || !button.isEnabled()) {
                   return false;
               }
               return button.performClick();
           }) != nullptr;
}

} // namespace platform

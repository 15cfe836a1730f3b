/*
 * Turns what the application's windows, panels, menus and application object report into entries
 * in the desktop's event log, and routes the desktop's key events back into the application. Each
 * report method asserts the main thread, builds a text with the describe functions and hands it to
 * Desktop::recordInterfaceEvent. The last recorded text of each window and menu item is kept in
 * shownWindows_ and shownItems_, so a later report is logged only when what a person sees has
 * changed. Panels are kept apart, in visible_.
 */
#include "platform/sim/DesktopInterface.h"

#include "platform/Log.h"
#include "platform/interface/Controls.h"
#include "platform/sim/DesktopApplication.h"
#include "platform/sim/DesktopMenus.h"

#include <algorithm>
#include <cstdio>

namespace platform::sim {

// Only kinds that isInterfaceEvent accepts may be recorded; any other kind stops the program
// through fatal. The entry is logged under the application's own process (scene_.ownPid) with
// window 0, and deliver runs only after the lock's scope has ended.
void Desktop::recordInterfaceEvent(EventKind kind, std::string detail) {
    if (!isInterfaceEvent(kind)) {
        fatal("Desktop.recordInterfaceEvent: not an event of the interface objects");
    }
    {
        std::lock_guard lock(mutex_);
        record(kind, scene_.ownPid, 0, std::move(detail));
    }
    deliver();
}

// ---- The facility

namespace {

// An absent text gives "" rather than failing, so a window without a title or label still logs a
// pair of quotes.
std::string inQuotes(const std::optional<std::string>& text) {
    return "\"" + text.value_or("") + "\"";
}

// The first label with text and the titles of the buttons shown, in the order of the tree.
void visibleTexts(const View& view, std::string& headline, std::string& buttons) {
    // A hidden view hides its whole subtree: neither it nor anything below it contributes.
    if (view.isHidden()) {
        return;
    }
    // A label's subviews are still walked. The headline is the first label in pre-order whose text
    // is not empty, because an empty text leaves headline empty for the next label.
    if (const auto* label = dynamic_cast<const Label*>(&view)) {
        if (headline.empty()) {
            headline = label->text();
        }
    } else if (const auto* button = dynamic_cast<const Button*>(&view)) {
        buttons += " [" + button->title() + "]";
        // A button contributes only its own title, and its subviews are not searched. Example: a
        // label "Saved", a hidden label and buttons OK and Cancel give the headline "Saved" and
        // the buttons " [OK] [Cancel]".
        return;
    }
    for (const auto& subview : view.subviews()) {
        visibleTexts(*subview, headline, buttons);
    }
}

} // namespace

std::string SimInterfaceObjects::describe(const Window& panel) {
    const Rect frame = panel.frame();
    char geometry[128];
    // %g drops trailing zeros, so a panel labelled Find at (10, 20) with size 300 by 200 reads
    // "Find" (10, 20, 300, 200).
    std::snprintf(geometry, sizeof geometry, " (%g, %g, %g, %g)", frame.origin.x, frame.origin.y,
                  frame.size.width, frame.size.height);
    return inQuotes(panel.settings().accessibilityLabel) + geometry;
}

std::string SimInterfaceObjects::describeShown(const Window& window) {
    std::string headline;
    std::string buttons;
    if (window.contentView()) {
        visibleTexts(*window.contentView(), headline, buttons);
    }
    if (window.isAlert()) {
        return "alert: " + headline + buttons;
    }
    // The headline gets its leading space only when it is present, so a window titled Prefs with
    // no label and one button Done gives window: "Prefs" [Done].
    return "window: " + inQuotes(window.title()) + (headline.empty() ? "" : " " + headline) +
           buttons;
}

std::string SimInterfaceObjects::describeGone(const Window& window) {
    return window.isAlert() ? "alert: gone" : "window: " + inQuotes(window.title()) + " gone";
}

SimInterfaceObjects::SimInterfaceObjects(std::shared_ptr<Desktop> desktop, Scheduler& scheduler,
                                         Screens& screens)
    : desktop_(std::move(desktop)), scheduler_(scheduler), screens_(screens),
      application_(*this, scheduler) {
    addImage(std::string(applicationIconName));
    // The lambda captures this, so the destructor removes the receiver by the id kept in
    // keyReceiver_. It is registered for the main loop, where dispatchKey asserts that it runs.
    keyReceiver_ =
        desktop_->setApplicationKeyReceiver(scheduler_.mainLoop(), [this](const InputEvent& event) {
            dispatchKey(event.type, event.keyCode, event.flags);
        });
}

SimInterfaceObjects::~SimInterfaceObjects() {
    desktop_->removeApplicationKeyReceiver(keyReceiver_);
}

void SimInterfaceObjects::dispatchKey(std::uint32_t type, std::uint16_t keyCode,
                                      std::uint64_t flags) {
    scheduler_.assertMainThread("SimInterfaceObjects.dispatchKey");
    // A modal window takes every key event, and the key window gets them only when there is none.
    // When neither exists, the event is still sent, with a null window.
    Window* window = application_.modalWindow();
    if (window == nullptr) {
        window = application_.keyWindow();
    }
    application_.sendEvent(
        WindowEvent{type, keyCode, flags, SimApplication::characters(keyCode), window});
}

std::shared_ptr<const Image> SimInterfaceObjects::imageNamed(std::string_view name) {
    const auto found = images_.find(name);
    return found != images_.end() ? found->second : nullptr;
}

void SimInterfaceObjects::addImage(std::string name) {
    // Every image gets a fixed size of 128 by 128. Adding a name again replaces the object, so
    // imageNamed returns a new pointer while earlier holders keep the old one.
    auto image = std::make_shared<const Image>(Image{name, {128, 128}});
    images_.insert_or_assign(std::move(name), std::move(image));
}

std::optional<AppleEvent> SimInterfaceObjects::launchEvent() {
    return desktop_->launchEvent();
}

void SimInterfaceObjects::windowOrdered(Window& window, bool onScreen) {
    scheduler_.assertMainThread(onScreen ? "Window.orderFront" : "Window.orderOut");
    // A panel that goes off screen as it is destroyed is only a window by then: the list of
    // panels on screen still knows it.
    const auto listed = [&window](const Panel* panel) {
        return static_cast<const Window*>(panel) == &window;
    };
    auto* panel = dynamic_cast<Panel*>(&window);
    // A window counts as a panel if it still casts to Panel or if visible_ lists its address. Its
    // old entry is erased before the push, so a panel ordered front twice appears once, at the
    // end.
    if (panel != nullptr || std::any_of(visible_.begin(), visible_.end(), listed)) {
        std::erase_if(visible_, listed);
        if (onScreen) {
            visible_.push_back(panel);
        }
        // Panels log their label and frame and never enter shownWindows_, so windowDisplayed
        // ignores them.
        desktop_->recordInterfaceEvent(
            onScreen ? EventKind::panelOrderedFront : EventKind::panelOrderedOut, describe(window));
        return;
    }
    // Ordering a window out forgets its baseline, so a later orderFront logs the full description
    // again.
    if (!onScreen) {
        shownWindows_.erase(&window);
        desktop_->recordInterfaceEvent(EventKind::windowOrderedOut, describeGone(window));
        return;
    }
    std::string shown = describeShown(window);
    shownWindows_.insert_or_assign(&window, shown);
    desktop_->recordInterfaceEvent(EventKind::windowOrderedFront, std::move(shown));
}

void SimInterfaceObjects::windowDisplayed(Window& window) {
    scheduler_.assertMainThread("Window.displayIfNeeded");
    // Only windows ordered front through windowOrdered are watched. For other windows, and for a
    // redisplay that changes nothing visible, nothing is logged.
    const auto found = shownWindows_.find(&window);
    if (found == shownWindows_.end()) {
        return;
    }
    std::string shown = describeShown(window);
    if (shown == found->second) {
        return;
    }
    found->second = shown;
    desktop_->recordInterfaceEvent(EventKind::windowContentChanged, std::move(shown));
}

void SimInterfaceObjects::postAccessibilityNotification(const View& element,
                                                        std::string_view notification) {
    scheduler_.assertMainThread("InterfaceObjects.postAccessibilityNotification");
    desktop_->recordInterfaceEvent(EventKind::interfaceNotificationPosted,
                                   std::string(notification) + " " +
                                       inQuotes(element.accessibilityLabel()));
}

void SimInterfaceObjects::menuTracked(Menu& menu, bool open) {
    scheduler_.assertMainThread(open ? "Menu.open" : "Menu.cancelTracking");
    desktop_->recordInterfaceEvent(open ? EventKind::menuOpened : EventKind::menuClosed,
                                   open ? SimMenus::describe(menu) : "menu: closed");
}

void SimInterfaceObjects::menuItemChanged(MenuItem& item) {
    scheduler_.assertMainThread("MenuItem changed");
    // Only what a person can see: the text of a shown item, nothing for a hidden one.
    std::string shown = item.isHidden() ? std::string() : item.title();
    // operator[] creates an empty entry on the first report, so an item first reported hidden or
    // untitled logs nothing. Example: item id showing 1.2 logs "id: 1.2", and hiding it later logs
    // "id:".
    std::string& before = shownItems_[item.identifier()];
    if (shown == before) {
        return;
    }
    before = shown;
    desktop_->recordInterfaceEvent(EventKind::menuItemChanged,
                                   item.identifier() + ":" + (shown.empty() ? "" : " " + shown));
}

void SimInterfaceObjects::applicationChanged(std::string_view what) {
    scheduler_.assertMainThread("Application");
    desktop_->recordInterfaceEvent(EventKind::applicationChanged, std::string(what));
    // The change is logged before the active flag moves. Any text that starts with activated sets
    // the flag, hidden or terminated clears it, and every other text leaves it as it is.
    if (what.starts_with("activated")) {
        desktop_->setApplicationActive(true);
    } else if (what == "hidden" || what == "terminated") {
        desktop_->setApplicationActive(false);
    }
}

} // namespace platform::sim

/*
 * Answers the desktop model's launch-event query and acts out a person at the simulated
 * application. Each action first asserts it runs on the main thread, then works through the
 * interface objects: it reopens the application object, dispatches a key, presses a shown button
 * found by title in the alert or the ordered windows, or closes a window. Key codes map to typed
 * characters through a few special keys and then the single-character names in the key table.
 */
#include "platform/sim/DesktopApplication.h"

#include "platform/interface/AppleEvent.h"
#include "platform/interface/Controls.h"
#include "platform/interface/View.h"
#include "platform/sim/DesktopEventInput.h"

#include <functional>

namespace platform::sim {

// The scene's launch event is copied out while the model's lock is held.
std::optional<AppleEvent> Desktop::launchEvent() const {
    std::lock_guard lock(mutex_);
    return scene_.launchEvent;
}

// ---- The person at the application

namespace {

// The first shown button titled `title` in the tree of `view`.
Button* findButton(View& view, std::string_view title) {
    return visitShownButtons(view, [title](Button& button) { return button.title() == title; });
}

} // namespace

void SimApplication::reopen() {
    scheduler_.assertMainThread("SimApplication.reopen");
    objects_.application().reopen();
}

void SimApplication::typeKey(std::uint16_t keyCode, std::uint64_t flags) {
    scheduler_.assertMainThread("SimApplication.typeKey");
    objects_.dispatchKey(EventType::keyDown, keyCode, flags);
}

bool SimApplication::clickAlertButton(std::string_view title) {
    scheduler_.assertMainThread("SimApplication.clickAlertButton");
    Window* alert = objects_.application().modalWindow();
    // Only a modal window that is an alert is searched; no modal window, a modal non-alert or one
    // without a content view gives false.
    if (alert == nullptr || !alert->isAlert() || !alert->contentView()) {
        return false;
    }
    Button* button = findButton(*alert->contentView(), title);
    // Also false when a matching button is found but its click does not go through.
    return button != nullptr && button->performClick();
}

bool SimApplication::clickWindowButton(std::string_view title) {
    scheduler_.assertMainThread("SimApplication.clickWindowButton");
    // Windows are tried in the order orderedWindows gives; the first window holding a matching
    // button decides the result, even when its click fails, and later windows are not tried.
    for (Window* window : objects_.application().orderedWindows()) {
        if (window->isAlert() || !window->contentView()) {
            continue;
        }
        if (Button* button = findButton(*window->contentView(), title)) {
            return button->performClick();
        }
    }
    return false;
}

void SimApplication::clickCloseButton(Window& window) {
    scheduler_.assertMainThread("SimApplication.clickCloseButton");
    window.performClose();
}

std::string SimApplication::characters(std::uint16_t keyCode) {
    switch (keyCode) {
    case SimEventInput::returnKey:
        return std::string(returnKeyEquivalent);
    case SimEventInput::keypadEnter:
        return std::string(enterKeyEquivalent);
    case SimEventInput::escape:
        return std::string(escapeKeyEquivalent);
    case SimEventInput::tab:
        return "\t";
    default:
        break;
    }
    // Letters and digits type their own names.
    for (const auto& key : SimEventInput::keyNames) {
        // Names longer than one character are skipped, so such keys type nothing; a key code not
        // in the table also gives the empty string.
        if (key.keyCode == keyCode && key.name.size() == 1) {
            return std::string(key.name);
        }
    }
    return {};
}

} // namespace platform::sim

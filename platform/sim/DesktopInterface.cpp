#include "platform/sim/DesktopInterface.h"

#include "platform/Log.h"

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace platform::sim {

void Desktop::recordInterfaceEvent(EventKind kind, std::string detail) {
    if (kind != EventKind::panelOrderedFront && kind != EventKind::panelOrderedOut &&
        kind != EventKind::interfaceNotificationPosted) {
        fatal("Desktop.recordInterfaceEvent: not an event of the interface objects");
    }
    std::lock_guard lock(mutex_);
    const std::int32_t pid =
        scene_.ownPid != 0 ? scene_.ownPid : static_cast<std::int32_t>(::getpid());
    record(kind, pid, 0, std::move(detail));
}

// ---- The facility

namespace {

std::string quoted(const std::optional<std::string>& text) {
    return "\"" + text.value_or("") + "\"";
}

} // namespace

std::string SimInterfaceObjects::describe(const Panel& panel) {
    const Rect frame = panel.frame();
    char geometry[128];
    std::snprintf(geometry, sizeof geometry, " (%g, %g, %g, %g)", frame.origin.x, frame.origin.y,
                  frame.size.width, frame.size.height);
    return quoted(panel.settings().accessibilityLabel) + geometry;
}

void SimInterfaceObjects::panelOrdered(Panel& panel, bool onScreen) {
    scheduler_.assertMainThread(onScreen ? "Panel.orderFrontRegardless" : "Panel.orderOut");
    std::erase(visible_, &panel);
    if (onScreen) {
        visible_.push_back(&panel);
    }
    desktop_->recordInterfaceEvent(
        onScreen ? EventKind::panelOrderedFront : EventKind::panelOrderedOut, describe(panel));
}

void SimInterfaceObjects::postAccessibilityNotification(const View& element,
                                                        std::string_view notification) {
    scheduler_.assertMainThread("InterfaceObjects.postAccessibilityNotification");
    desktop_->recordInterfaceEvent(EventKind::interfaceNotificationPosted,
                                   std::string(notification) + " " +
                                       quoted(element.accessibilityLabel()));
}

} // namespace platform::sim

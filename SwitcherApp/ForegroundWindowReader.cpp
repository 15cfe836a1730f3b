#include "SwitcherApp/ForegroundWindowReader.h"

namespace SwitcherApp::ForegroundWindowReader {

using platform::AXElement;
using platform::AXError;

namespace {

// The answers that only say "nothing here": the next source is asked instead.
bool isAbsence(AXError error) {
    return error == AXError::noValue || error == AXError::attributeUnsupported;
}

bool isDecisive(AXError error) {
    return error != AXError::success && !isAbsence(error);
}

std::optional<std::int32_t> pidOf(platform::Accessibility& ax, const AXElement& element) {
    std::int32_t pid = 0;
    if (ax.elementPid(element, pid) != AXError::success) {
        return std::nullopt;
    }
    return pid;
}

} // namespace

std::optional<ProcessKey> workspaceFrontmost(platform::Workspace& workspace) {
    auto front = workspace.frontmostApplication();
    if (!front) {
        return std::nullopt;
    }
    return ProcessKey{front->pid, front->launchDate};
}

ElementRead focusedWindow(platform::Accessibility& ax, const AXElement& application) {
    const ElementRead focused = elementAttribute(ax, application, "AXFocusedWindow");
    if (isDecisive(focused.error)) {
        return focused;
    }
    const ElementRead element = elementAttribute(ax, application, "AXFocusedUIElement");
    if (isAbsence(element.error) || (element.error == AXError::success && !element.element)) {
        return focused;
    }
    if (element.error != AXError::success) {
        return {element.error, std::nullopt};
    }

    // The focused element must belong to the application itself: a view drawn by another
    // process says nothing about this application's windows.
    const auto applicationPid = pidOf(ax, application);
    const auto elementPid = pidOf(ax, *element.element);
    if (!applicationPid || !elementPid || *applicationPid != *elementPid) {
        return {AXError::cannotComplete, std::nullopt};
    }

    // Decides from a role read: a window is taken, anything else leaves "AXFocusedWindow".
    auto byRole = [&](const AXElement& candidate) -> ElementRead {
        const RoleRead read = role(ax, candidate);
        if (isDecisive(read.error)) {
            return {read.error, std::nullopt};
        }
        if (read.error == AXError::success && read.role == "AXWindow") {
            return {AXError::success, candidate};
        }
        return focused;
    };

    // Elements read through elementAttribute already carry the catalog's messaging timeout.
    const ElementRead window = elementAttribute(ax, *element.element, "AXWindow");
    if (window.error == AXError::success && window.element) {
        const auto windowPid = pidOf(ax, *window.element);
        if (!windowPid || *windowPid != *applicationPid) {
            return {AXError::cannotComplete, std::nullopt};
        }
        return byRole(*window.element);
    }
    if (window.error == AXError::success || isAbsence(window.error)) {
        // The focused element may be the window itself.
        return byRole(*element.element);
    }
    return {window.error, std::nullopt};
}

Sample read(const platform::Host& host) {
    platform::Accessibility& ax = host.accessibility;
    const auto before = workspaceFrontmost(host.workspace);

    const AXElement systemWide = ax.systemWide();
    ax.setMessagingTimeout(systemWide, catalogMessagingTimeout);
    const ElementRead focused = elementAttribute(ax, systemWide, "AXFocusedApplication");

    AXElement application;
    bool usedWorkspaceFallback = false;
    if (focused.error == AXError::noValue && before) {
        application = ax.createApplication(before->pid);
        ax.setMessagingTimeout(application, catalogMessagingTimeout);
        usedWorkspaceFallback = true;
    } else if (!focused.element) {
        return {std::nullopt, std::nullopt, focused.error, false};
    } else {
        application = *focused.element;
    }

    const auto pid = pidOf(ax, application);
    if (!pid || !before || before->pid != *pid) {
        return {std::nullopt, std::nullopt, AXError::cannotComplete, usedWorkspaceFallback};
    }

    const ElementRead window = focusedWindow(ax, application);
    // A change of the frontmost application while Accessibility was read shows here.
    const auto after = workspaceFrontmost(host.workspace);
    if (before != after) {
        return {std::nullopt, std::nullopt, AXError::cannotComplete, usedWorkspaceFallback};
    }
    return {before, window.element, window.error, usedWorkspaceFallback};
}

} // namespace SwitcherApp::ForegroundWindowReader

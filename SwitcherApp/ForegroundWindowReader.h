#pragma once

// One consistent sample of the process in front and its focused window. Accessibility (the
// system-wide focused application and its focused window) and the workspace (the frontmost
// application and its launch date) are read together, and the process is left out whenever the
// two do not agree, so that no caller acts on a half-updated state. Stateless: any thread may
// call it; it blocks for the Accessibility reads, each with the catalog's messaging timeout.

#include "SwitcherApp/AccessibilityReaders.h"
#include "SwitcherApp/WindowModel.h"
#include "platform/Host.h"

#include <optional>

namespace SwitcherApp::ForegroundWindowReader {

struct Sample {
    // The foreground process; absent when the sources disagree or a read failed.
    std::optional<ProcessKey> process;
    // The focused window of that process.
    std::optional<platform::AXElement> window;
    // The error of the last decisive read: success when the window was read, cannotComplete
    // for a disagreement between the sources or between pids.
    platform::AXError error = platform::AXError::success;
    // Accessibility had no focused application and the workspace's frontmost one stood in.
    bool usedWorkspaceFallback = false;

    friend bool operator==(const Sample&, const Sample&) = default;
};

// The foreground process and its focused window. A sample without a process is "not known
// yet": read again later.
Sample read(const platform::Host& host);

// The focused window of an application element. The window of the focused element wins over
// "AXFocusedWindow" when it can be established; a focused element of another process gives
// cannotComplete and no window.
ElementRead focusedWindow(platform::Accessibility& ax, const platform::AXElement& application);

// The workspace's frontmost application; absent when there is none.
std::optional<ProcessKey> workspaceFrontmost(platform::Workspace& workspace);

} // namespace SwitcherApp::ForegroundWindowReader

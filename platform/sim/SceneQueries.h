#pragma once

// What a scene shows: which processes run, which windows are listed, on a shown Space or
// focused, and the elements that name them; the menu bar and Spaces of its displays. These read
// one scene, so that a change can compare the scene before it with the scene after it. For the
// simulated desktop's own files.

#include "platform/sim/Scene.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

namespace platform::sim {

// The height of the menu bar at the top of each display.
inline constexpr double menuBarHeight = 25;

// What a display of `frame` shows below its menu bar.
inline SwitcherCore::Rect belowMenuBar(const SwitcherCore::Rect& frame) {
    return SwitcherCore::Rect(frame.origin.x, frame.origin.y + menuBarHeight, frame.size.width,
                              std::max(0.0, frame.size.height - menuBarHeight));
}

// The highest Space of any display; 0 when there is none.
inline std::uint64_t lastSpaceIn(const Scene& scene) {
    std::uint64_t last = 0;
    for (const auto& d : scene.displays) {
        for (auto space : d.spaces) {
            last = std::max(last, space);
        }
    }
    return last;
}

inline const ProcessSpec* runningIn(const Scene& scene, std::int32_t pid) {
    for (const auto& p : scene.processes) {
        if (p.pid == pid && !p.terminated) {
            return &p;
        }
    }
    return nullptr;
}

inline bool onVisibleSpaceIn(const Scene& scene, const WindowSpec& window) {
    for (const auto& d : scene.displays) {
        if (std::find(window.spaces.begin(), window.spaces.end(), d.currentSpace) !=
            window.spaces.end()) {
            return true;
        }
    }
    return false;
}

inline bool isListedIn(const Scene& scene, const WindowSpec& window) {
    if (window.listed) {
        return *window.listed;
    }
    return window.parent == 0 && (window.minimized || onVisibleSpaceIn(scene, window));
}

inline bool isFloating(const WindowSpec& window) {
    return window.subrole == "AXFloatingWindow" || window.subrole == "AXSystemFloatingWindow";
}

// An application's focused window is its frontmost listed window with the role "AXWindow" that
// is not minimized; its main window the frontmost of those that is not floating.
inline bool canHaveFocus(const Scene& scene, const WindowSpec& w, bool main) {
    return w.role == "AXWindow" && !w.minimized && isListedIn(scene, w) && !(main && isFloating(w));
}

inline const WindowSpec* focusedIn(const Scene& scene, std::int32_t pid, bool main) {
    for (const auto& w : scene.windows) {
        if (w.owner == pid && canHaveFocus(scene, w, main)) {
            return &w;
        }
    }
    return nullptr;
}

inline AXElement elementOf(const WindowSpec& w) {
    return AXElement{w.owner, w.object, w.generation};
}

inline std::optional<AXElement> focusedElementIn(const Scene& scene, std::int32_t pid, bool main) {
    if (const WindowSpec* w = focusedIn(scene, pid, main)) {
        return elementOf(*w);
    }
    return std::nullopt;
}

inline AXElement applicationElementOf(std::int32_t pid) {
    return AXElement{pid, applicationObject, 0};
}

inline auto findRunning(Scene& s, std::int32_t pid) {
    return std::find_if(s.processes.begin(), s.processes.end(),
                        [&](const auto& p) { return p.pid == pid && !p.terminated; });
}

inline auto findWindowIn(Scene& s, std::uint32_t number) {
    return std::find_if(s.windows.begin(), s.windows.end(),
                        [&](const auto& w) { return w.number == number; });
}

// Moves the window `number` and the sheets attached to it, each group keeping its order, in
// front of every window from position `from` on (0: in front of every window).
inline void bringForward(Scene& s, std::size_t from, std::uint32_t number) {
    std::stable_partition(
        s.windows.begin() + static_cast<std::ptrdiff_t>(from), s.windows.end(),
        [&](const WindowSpec& w) { return w.number == number || w.parent == number; });
}

// Whether `name` is one of `names`.
template <std::size_t N> bool listed(const std::string_view (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

} // namespace platform::sim

#pragma once

// Which Accessibility windows the switcher lists. Applications expose many elements with the
// role "AXWindow" that nobody switches to: palettes, desktop layers, system dialogs, popovers
// and sheets attached to other windows, invisible utility windows. Admission decides, for one
// element, from its attributes and its window-server entry, whether it is a switchable window,
// not yet decidable, or one of four kinds of surface that is never listed.

#include "SwitcherApp/WindowServerBridge.h"
#include "core/Geometry.h"
#include "platform/Accessibility.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace SwitcherApp {

// One Accessibility window as read, before it becomes a record.
struct RawWindow {
    platform::AXElement element;
    // The window-server number; absent when the private read is missing, fails or gives 0.
    std::optional<std::uint32_t> serverID;
    // "AXTitle", empty when absent.
    std::string title;
    // "AXPosition" and "AXSize".
    SwitcherCore::Rect bounds{0, 0, 0, 0};
    // True only when "AXMinimized" read true.
    bool minimized = false;

    friend bool operator==(const RawWindow&, const RawWindow&) = default;
};

namespace WindowAdmission {

enum class Decision : std::uint8_t {
    accept = 0,          // a switchable window
    pending = 1,         // cannot be decided now (size, level or state not known yet)
    auxiliary = 2,       // a desktop layer, palette or system dialog
    elevatedOverlay = 3, // above the normal window layer
    attachedSurface = 4, // attached to another window (sheet, popover)
    nonInteractive = 5,  // can be neither made main nor focused
};

// Subroles of windows that are never switched to.
inline constexpr std::array<std::string_view, 4> auxiliarySubroles = {
    "AXDesktop", "AXDesktopWindow", "AXFloatingWindow", "AXSystemDialog"};

// The decisions that prove an element is not a switchable window (as opposed to `pending`,
// which only says "not now").
constexpr bool rejects(Decision decision) {
    return decision == Decision::auxiliary || decision == Decision::elevatedOverlay ||
           decision == Decision::attachedSurface || decision == Decision::nonInteractive;
}

struct Result {
    RawWindow window;
    Decision decision = Decision::pending;
    // "AXMinimized" as read; absent when undetermined.
    std::optional<bool> minimized;
    std::optional<std::string> subrole;
};

// What one admission is about. `serverWindow` is the window's entry in the window-server list,
// when there is one; `unlisted` says no catalogued record of the application matches the element
// or its window number; `focusPath` marks the focused-window read, which trusts focus enough to
// admit untitled dialogs and windows whose interaction cannot be proven.
struct Candidate {
    platform::AXElement element;
    std::string_view role;
    std::optional<std::uint32_t> serverID;
    std::optional<ServerWindow> serverWindow;
    std::int32_t pid = 0;
    bool focusPath = false;
    bool unlisted = false;
};

// Reads the element's attributes (each once, bounded by its messaging timeout) and decides.
// The attachment query of `inventory` is asked only for an unlisted window whose parent the
// list does not give. Runs on the calling thread; touches no catalog state.
Result admit(platform::Accessibility& ax, WindowServerInventory& inventory,
             const Candidate& candidate);

} // namespace WindowAdmission

} // namespace SwitcherApp

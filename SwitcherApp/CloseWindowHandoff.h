#pragma once

// Before the switcher closes a window, the close-window hand-off decides whether focus should
// first go to the window right behind it on screen: when the closing window is the focused
// window of the frontmost application and the next window in the window server's front-to-back
// order belongs to another application, that window is focused first and the close follows. If
// the close does not go through and the closing window shows a sheet (a save prompt), focus
// goes back to it. Every step re-checks that the command is still current, that the visible
// Spaces did not change and that the windows are still the same; every failure only means no
// hand-off, and the close goes on.
//
// All calls run synchronously on the command's "Window activation" operation; the object
// holds only what it looked up when it was created.

#include "SwitcherApp/AccessibilityReaders.h"
#include "SwitcherApp/NativeWindowActivation.h"
#include "SwitcherApp/WindowKeyTransfer.h"
#include "SwitcherApp/WindowModel.h"
#include "SwitcherApp/WindowServerBridge.h"
#include "core/ActivationGates.h"
#include "platform/Host.h"

#include <functional>
#include <optional>
#include <vector>

namespace SwitcherApp {

class CloseWindowHandoff {
public:
    // Whether the command is still current (and no outside interaction happened since it was
    // queued).
    using CurrencyCheck = std::function<bool()>;

    struct Plan {
        // The window being closed and the window that takes focus.
        WindowRecord source;
        WindowRecord destination;
        // The Spaces on screen on every display when the plan was made.
        SwitcherCore::SpaceSet spaces;
    };

    explicit CloseWindowHandoff(const platform::Host& host);
    CloseWindowHandoff(const CloseWindowHandoff&) = delete;
    CloseWindowHandoff& operator=(const CloseWindowHandoff&) = delete;

    // The hand-off for closing `source`, with every catalog record to find the destination in;
    // none when focus should stay where it is.
    std::optional<Plan> plan(const WindowRecord& source, const std::vector<WindowRecord>& records,
                             const CurrencyCheck& isCurrent) const;
    // Focuses the plan's destination before the close button is pressed; true when the
    // destination got focus.
    bool execute(const Plan& plan, const CurrencyCheck& isCurrent) const;
    // Brings one window forward: the destination, or the source on the way back.
    bool focusDestination(const WindowRecord& record, const CurrencyCheck& isCurrent) const;
    // Gives focus back to the source; after the close only when it shows a sheet.
    void restoreSource(const Plan& plan, bool afterClose, const CurrencyCheck& isCurrent) const;

    // A running application has the record's pid and launch date and has not terminated.
    bool processAlive(const WindowRecord& record) const;
    // The foreground is the record's process and its focused window is the record's window.
    bool isFocused(const WindowRecord& record) const;

    // Children of a window examined at most, and the time their reading may take.
    static constexpr std::size_t childLimit = 32;
    static constexpr double childBudget = 0.12;
    // Foreground reads that confirm the hand-off, and the pause after each.
    static constexpr int confirmationReads = 3;
    static constexpr double confirmationPause = 0.01;

private:
    // What the children of a window are: how many, and whether a sheet is among those examined.
    struct Children {
        std::size_t count = 0;
        bool sheet = false;
    };
    // The first `childLimit` children of a window, each read with the hand-off's short timeout
    // within `childBudget`; nothing when a read fails or the time runs out.
    std::optional<Children> children(const WindowRecord& record) const;
    // Not full screen, without a sheet and with at most `childLimit` children.
    bool canTakePart(const WindowRecord& record) const;
    // The on-screen windows that could be application windows, front to back; nothing without
    // a window list.
    std::optional<std::vector<ServerWindow>> candidates() const;
    // `source` heads the on-screen windows and `destination`, of another process, is right
    // behind it.
    static bool followsOnScreen(const std::vector<ServerWindow>& windows,
                                const WindowRecord& source, const WindowRecord& destination);

    const platform::Host host_;
    const WindowNumberLookup windowNumbers_;
    const NativeWindowActivation native_;
    const WindowKeyTransfer keyTransfer_;
};

} // namespace SwitcherApp

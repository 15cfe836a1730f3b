/*
 * Decides whether one Accessibility element is a switchable window. `admit` first reads the
 * subrole, frame, minimized state and title. It reads the main, full-screen and interaction flags
 * only when the window's level or subrole lets them change the outcome. It takes a parent from the
 * server entry or, for an unlisted window, from the inventory. A fixed order of tests picks the
 * decision (attachment, role, subrole, interaction, level), and trace events are recorded before
 * the raw window and decision are returned.
 */
#include "SwitcherApp/WindowAdmission.h"

#include "SwitcherApp/AccessibilityReaders.h"
#include "SwitcherApp/WindowServiceTrace.h"

#include <algorithm>

namespace SwitcherApp::WindowAdmission {

namespace {

using SwitcherCore::TraceKind;

// Whether the attribute can be set; undetermined when the query fails.
std::optional<bool> settable(platform::Accessibility& ax, const platform::AXElement& element,
                             std::string_view attribute) {
    bool value = false;
    // Any status other than success leaves the answer undetermined, so a failed query is never
    // read as "not settable".
    if (ax.isAttributeSettable(element, attribute, value) != platform::AXError::success) {
        return std::nullopt;
    }
    return value;
}

bool isFalse(const std::optional<bool>& value) {
    // Only a read that succeeded with false counts, so an undetermined value never proves a
    // negative.
    return value.has_value() && !*value;
}

bool isTrue(const std::optional<bool>& value) {
    // An undetermined value counts as not true.
    return value.value_or(false);
}

bool isAuxiliary(std::string_view subrole) {
    return std::find(auxiliarySubroles.begin(), auxiliarySubroles.end(), subrole) !=
           auxiliarySubroles.end();
}

} // namespace

Result admit(platform::Accessibility& ax, WindowServerInventory& inventory,
             const Candidate& candidate) {
    const platform::AXElement& element = candidate.element;
    Result result;
    result.subrole = stringAttribute(ax, element, "AXSubrole");
    const SwitcherCore::Rect bounds = frame(ax, element);
    result.minimized = flag(ax, element, "AXMinimized");
    std::string title = stringAttribute(ax, element, "AXTitle").value_or(std::string());

    // An absent subrole compares as an empty string, which matches none of the named subroles.
    const std::string_view subrole = result.subrole ? std::string_view(*result.subrole) : "";
    const std::optional<std::int64_t> level =
        candidate.serverWindow ? candidate.serverWindow->level : std::nullopt;
    const bool minimized = isTrue(result.minimized);

    // A normal-layer window that claims no special subrole needs neither read: its main and
    // full-screen states decide nothing below.
    std::optional<bool> main;
    std::optional<bool> fullScreen;
    // Comparing the optional level with 0 is false when the level is absent, so a window with no
    // server entry always takes the reading branch.
    if (level == 0 && subrole != "AXDialog" && subrole != "AXUnknown") {
        main = false;
        fullScreen = false;
    } else {
        main = flag(ax, element, "AXMain");
        // A main window is taken as not full screen, which saves one attribute read.
        fullScreen = isTrue(main) ? std::optional<bool>(false) : flag(ax, element, "AXFullScreen");
    }

    // An unknown subrole hides utility surfaces that can be neither made main nor focused.
    std::optional<bool> mainSettable;
    std::optional<bool> focusedSettable;
    std::optional<bool> focused;
    const bool readsInteraction = subrole == "AXUnknown" && !minimized && !isTrue(main) &&
                                  !isTrue(fullScreen) && !candidate.focusPath;
    if (readsInteraction) {
        mainSettable = settable(ax, element, "AXMain");
        focusedSettable = settable(ax, element, "AXFocused");
        focused = flag(ax, element, "AXFocused");
    }

    // The window this one is attached to; 0 for none or not known.
    std::uint32_t parent = 0;
    if (candidate.serverWindow && candidate.serverWindow->parentID) {
        parent = *candidate.serverWindow->parentID;
    }
    // The inventory is asked only for an unlisted window that has a server number and that the
    // list gave no parent.
    if (candidate.unlisted && candidate.serverID && parent == 0) {
        if (auto asked = inventory.parent(*candidate.serverID, candidate.pid)) {
            parent = *asked;
        }
    }

    const auto dialogTest = [&] {
        const bool untitledDialog = subrole == "AXDialog" && title.empty() && !isTrue(main) &&
                                    !minimized && !candidate.focusPath && !isTrue(fullScreen);
        return untitledDialog ? Decision::pending : Decision::accept;
    };

    Decision decision;
    // Attachment is tested first, so a sheet or popover is rejected as attached whatever its role
    // or subrole.
    if (parent != 0) {
        decision = Decision::attachedSurface;
    } else if (candidate.role != "AXWindow") {
        decision = Decision::pending;
    } else if (isAuxiliary(subrole)) {
        decision = Decision::auxiliary;
    } else if (readsInteraction && isFalse(main) && isFalse(fullScreen) && isFalse(mainSettable) &&
               isFalse(focusedSettable) && isFalse(focused)) {
        decision = Decision::nonInteractive;
    } else if (isTrue(main) || isTrue(fullScreen) || level == 0) {
        const bool hasArea = bounds.size.width > 0 && bounds.size.height > 0;
        // A visible window with no area waits: for example, a 0×0 main window that is not
        // minimized is pending. A minimized one skips the area check.
        decision = !minimized && !hasArea ? Decision::pending : dialogTest();
    } else if (level.has_value()) {
        // Here `!main` tests presence, not value, so an undetermined read of either flag gives
        // pending. Only a nonzero level with both flags known gives an elevated overlay.
        decision = !main || !fullScreen ? Decision::pending : Decision::elevatedOverlay;
    } else {
        // With no level known, only a minimized window goes on to the dialog test.
        decision = minimized ? dialogTest() : Decision::pending;
    }

    if (candidate.unlisted) {
        catalogTrace::record(TraceKind::candidateEvidence, [&](SwitcherCore::TraceEvent& e) {
            e.pid = candidate.pid;
            e.serverWindow = candidate.serverID.value_or(0);
            e.code = static_cast<std::int32_t>(decision);
            // The detail flags a small frame: narrower than 100 or shorter than 50.
            e.detail = bounds.size.width < 100 || bounds.size.height < 50;
        });
        if (readsInteraction) {
            catalogTrace::record(TraceKind::candidateInteraction, [&](SwitcherCore::TraceEvent& e) {
                e.pid = candidate.pid;
                e.serverWindow = candidate.serverID.value_or(0);
                // The settable and focused flags are packed as bits 0, 1 and 2. For example, only
                // focused true gives 4, and all three true give 7.
                e.code = isTrue(mainSettable) | isTrue(focusedSettable) << 1 | isTrue(focused) << 2;
            });
        }
    }
    if (decision == Decision::attachedSurface) {
        catalogTrace::record(TraceKind::surfaceAttached, [&](SwitcherCore::TraceEvent& e) {
            e.pid = candidate.pid;
            e.serverWindow = candidate.serverID.value_or(0);
            e.actualServerWindow = parent;
        });
    }
    if (decision != Decision::accept) {
        catalogTrace::record(TraceKind::candidateRejected, [&](SwitcherCore::TraceEvent& e) {
            e.pid = candidate.pid;
            e.serverWindow = candidate.serverID.value_or(0);
            // Offset by 10 to keep these codes apart from the evidence codes: pending gives 11,
            // attachedSurface 14.
            e.code = 10 + static_cast<std::int32_t>(decision);
        });
    }

    result.window = RawWindow{element, candidate.serverID, std::move(title), bounds, minimized};
    result.decision = decision;
    return result;
}

} // namespace SwitcherApp::WindowAdmission

/*
 * Decides and carries out the close hand-off in three stages that share one Plan. `plan` changes
 * nothing: it checks that the closing window is the focused window of the frontmost application,
 * that the filtered window-server list puts it first with a window of another process second, and
 * that both windows can take part. `execute` and `restoreSource` both go through
 * `focusDestination`, which brings one window forward step by step. The Plan's Spaces set is what
 * they compare the live visible Spaces against, so any Space change after planning ends them.
 */
#include "SwitcherApp/CloseWindowHandoff.h"

#include "SwitcherApp/ForegroundWindowReader.h"
#include "SwitcherApp/WindowServerBridge.h"
#include "core/DevelopmentTrace.h"

#include <algorithm>

namespace SwitcherApp {

using platform::AXError;

namespace {

// Results of the hand-off in the development trace.
enum class Outcome : std::int32_t {
    // Each success has a positive code and its failure the same code negated, so the sign of
    // `event.code` alone tells success from failure.
    handedOff = 1,
    handOffFailed = -1,
    returned = 2,
    returnNotConfirmed = -2,
};

void trace(const CloseWindowHandoff::Plan& plan, Outcome outcome) {
    SwitcherCore::DevelopmentTrace::shared().recordBackground(
        SwitcherCore::TraceKind::closeHandoff, [&](SwitcherCore::TraceEvent& event) {
            // A record without a window-server number is traced as window 0, on both the source
            // and the destination side.
            event.window = plan.source.id;
            event.pid = plan.source.process.pid;
            event.serverWindow = plan.source.serverID.value_or(0);
            event.detail = plan.destination.id;
            event.actualPID = plan.destination.process.pid;
            event.actualServerWindow = plan.destination.serverID.value_or(0);
            event.code = static_cast<std::int32_t>(outcome);
        });
}

// Callers dereference `serverID` right after this test (in `plan`'s find_if and focus comparison),
// so the test must come first in each condition.
bool isWindow(const WindowRecord& record) {
    return record.kind == WindowRecord::Kind::window && !record.minimized && record.serverID;
}

} // namespace

CloseWindowHandoff::CloseWindowHandoff(const platform::Host& host)
    : host_(host), windowNumbers_(host.accessibility), native_(host), keyTransfer_(host) {}

bool CloseWindowHandoff::processAlive(const WindowRecord& record) const {
    return runsInstance(host_.workspace, record.process);
}

// Any failed foreground read counts as not focused, so callers treat a read error the same as
// focus being elsewhere.
bool CloseWindowHandoff::isFocused(const WindowRecord& record) const {
    const auto sample = ForegroundWindowReader::read(host_);
    return sample.error == AXError::success && sample.process == record.process && sample.window &&
           record.matches(*sample.window, windowNumbers_);
}

// Filtering keeps the front-to-back order, so indexes 0 and 1 in `followsOnScreen` and `plan`
// still mean the frontmost window and the one right behind it.
std::optional<std::vector<ServerWindow>> CloseWindowHandoff::candidates() const {
    auto windows = WindowServerInventory::onScreenWindows(host_.windowServer);
    if (windows) {
        std::erase_if(*windows,
                      [](const ServerWindow& w) { return !w.onScreen || !w.discoveryCandidate; });
    }
    return windows;
}

// Example: [41 of pid 100, 57 of pid 200] with source 41/100 and destination 57/200 passes; a
// destination record with number 57 but pid 300 fails, because both number and pid must agree at
// each position.
bool CloseWindowHandoff::followsOnScreen(const std::vector<ServerWindow>& windows,
                                         const WindowRecord& source,
                                         const WindowRecord& destination) {
    // The window right behind the source must belong to another process; a window of the
    // source's own application there means no hand-off, whatever follows it.
    return windows.size() >= 2 && source.serverID && windows[0].id == *source.serverID &&
           windows[0].pid == source.process.pid && windows[1].pid != source.process.pid &&
           destination.serverID && windows[1].id == *destination.serverID &&
           windows[1].pid == destination.process.pid;
}

// Any failure yields nothing, whether "AXChildren" cannot be read or is no array, a role read
// fails, or the budget runs out. `canTakePart` treats nothing as "cannot take part", so a slow or
// unreadable window gets no hand-off.
std::optional<CloseWindowHandoff::Children>
CloseWindowHandoff::children(const WindowRecord& record) const {
    platform::Accessibility& ax = host_.accessibility;
    const double started = host_.clock.uptimeSeconds();
    platform::AXValue value;
    if (ax.copyAttributeValue(record.element, "AXChildren", value) != AXError::success) {
        return std::nullopt;
    }
    const auto* list = std::get_if<std::vector<platform::AXElement>>(&value);
    if (list == nullptr) {
        return std::nullopt;
    }
    // `count` is the size of the whole list, not of the examined part, so a window with 40
    // children reports 40 even though only 32 are read.
    Children found{list->size(), false};
    const std::size_t examined = std::min(list->size(), childLimit);
    for (std::size_t i = 0; i < examined; ++i) {
        // The clock is checked before each read, so the last read can still run past `childBudget`
        // by up to one messaging timeout.
        if (host_.clock.uptimeSeconds() - started >= childBudget) {
            return std::nullopt;
        }
        const platform::AXElement& child = (*list)[i];
        ax.setMessagingTimeout(child, closeHandoffMessagingTimeout);
        const RoleRead read = role(ax, child);
        if (read.error != AXError::success) {
            return std::nullopt;
        }
        // Once any examined child is an "AXSheet", the result stays true.
        found.sheet = found.sheet || read.role == "AXSheet";
    }
    return found;
}

// A full-screen window is rejected before its children are read. Otherwise, a window with 40 plain
// children fails on the count (40 > 32), and one with a sheet fails on the sheet.
bool CloseWindowHandoff::canTakePart(const WindowRecord& record) const {
    if (boolAttribute(host_.accessibility, record.element, "AXFullScreen")) {
        return false;
    }
    const auto found = children(record);
    return found && !found->sheet && found->count <= childLimit;
}

std::optional<CloseWindowHandoff::Plan>
CloseWindowHandoff::plan(const WindowRecord& source, const std::vector<WindowRecord>& records,
                         const CurrencyCheck& isCurrent) const {
    // The cheap checks come before the foreground read. The currency check runs again after the
    // read, because the read can take time in which the command lapses.
    if (!isCurrent() || !native_.resolveProcess || !native_.frontWindow || !processAlive(source) ||
        !canTakePart(source)) {
        return std::nullopt;
    }
    const auto sample = ForegroundWindowReader::read(host_);
    if (sample.error != AXError::success || !isCurrent()) {
        return std::nullopt;
    }
    const auto windows = candidates();
    if (!windows) {
        return std::nullopt;
    }
    // The source is the focused window of the frontmost application.
    const auto focused = sample.window ? windowNumbers_.windowNumber(*sample.window) : std::nullopt;
    if (!focused || !isWindow(source) || sample.process != source.process ||
        *source.serverID != *focused) {
        return std::nullopt;
    }
    if (windows->size() < 2) {
        return std::nullopt;
    }
    // The destination is always the second filtered window; `find_if` takes the first catalog
    // record whose number and pid both match it.
    const ServerWindow& next = (*windows)[1];
    const auto destination =
        std::find_if(records.begin(), records.end(), [&](const WindowRecord& record) {
            return isWindow(record) && *record.serverID == next.id &&
                   record.process.pid == next.pid;
        });
    if (destination == records.end() || !followsOnScreen(*windows, source, *destination) ||
        !processAlive(*destination)) {
        return std::nullopt;
    }
    // Role and number are read live, so a record whose element no longer answers as that same
    // window is rejected even though its stored number matched.
    const RoleRead destinationRole = role(host_.accessibility, destination->element);
    if (destinationRole.role != "AXWindow" ||
        windowNumbers_.windowNumber(destination->element) != next.id ||
        !canTakePart(*destination)) {
        return std::nullopt;
    }
    // An empty Spaces set ends the plan. Otherwise the set becomes the reference that every later
    // `stillValid` compares against.
    auto spaces = native_.visibleSpaces();
    if (spaces.empty() || !isCurrent()) {
        return std::nullopt;
    }
    return Plan{source, *destination, std::move(spaces)};
}

// Everything `plan` checked is checked again, because time passes between planning and execution.
// Returning false before focusing changes nothing, so those paths neither restore nor trace.
bool CloseWindowHandoff::execute(const Plan& plan, const CurrencyCheck& isCurrent) const {
    const CurrencyCheck stillValid = [&] {
        return isCurrent() && native_.visibleSpaces() == plan.spaces;
    };
    if (!stillValid() || !processAlive(plan.source) || !processAlive(plan.destination) ||
        !isFocused(plan.source) ||
        ServerWindow::visibility(host_.windowServer, plan.destination) != true) {
        return false;
    }
    const auto windows = candidates();
    if (!windows || !isWindow(plan.source) || !isWindow(plan.destination) ||
        !followsOnScreen(*windows, plan.source, plan.destination)) {
        return false;
    }
    // The source may already have lost focus part way through, so `restoreSource` is tried with
    // `afterClose` false, which needs no sheet.
    if (!focusDestination(plan.destination, stillValid)) {
        restoreSource(plan, false, isCurrent);
        trace(plan, Outcome::handOffFailed);
        return false;
    }
    // With 3 reads and a 0.01 s pause after each miss, confirmation waits at most about 0.03 s
    // plus the read times. A lapse mid-loop returns false with no restore and no trace.
    for (int attempt = 0; attempt < confirmationReads; ++attempt) {
        if (!stillValid()) {
            return false;
        }
        const auto sample = ForegroundWindowReader::read(host_);
        if (sample.error == AXError::success && sample.process == plan.destination.process &&
            sample.window &&
            (*sample.window == plan.destination.element ||
             windowNumbers_.windowNumber(*sample.window) == plan.destination.serverID)) {
            trace(plan, Outcome::handedOff);
            return true;
        }
        host_.clock.spend(confirmationPause);
    }
    // No read saw the destination focused, by element or by window number, so focus is handed back
    // to the source.
    restoreSource(plan, false, isCurrent);
    trace(plan, Outcome::handOffFailed);
    return false;
}

// A lapsed currency check stops the sequence between steps. True only means every step was issued;
// actual focus is confirmed by the caller, through `execute`'s reads or `restoreSource`'s
// `isFocused`.
bool CloseWindowHandoff::focusDestination(const WindowRecord& record,
                                          const CurrencyCheck& isCurrent) const {
    platform::Accessibility& ax = host_.accessibility;
    if (!isCurrent() || !processAlive(record) ||
        ServerWindow::visibility(host_.windowServer, record) != true) {
        return false;
    }
    if (role(ax, record.element).role != "AXWindow" || !record.serverID ||
        windowNumbers_.windowNumber(record.element) != record.serverID) {
        return false;
    }
    if (!native_.resolveProcess || !native_.frontWindow || !isCurrent()) {
        return false;
    }
    const auto listed = listedWindow(host_.windowServer, record);
    if (!listed || !listed->window.onScreen) {
        return false;
    }
    platform::ProcessSerialNumber process;
    // A non-zero status from either native call counts as failure.
    if (native_.resolveProcess(record.process.pid, process) != 0 || !isCurrent() ||
        native_.frontWindow(process, *record.serverID, NativeWindowActivation::frontWindowOption) !=
            0 ||
        !isCurrent()) {
        return false;
    }
    ax.performAction(record.element, "AXRaise");
    if (!isCurrent()) {
        return false;
    }
    ax.setAttributeValue(record.element, "AXMain", true);
    if (!isCurrent()) {
        return false;
    }
    ax.setAttributeValue(record.element, "AXFocused", true);
    if (!isCurrent()) {
        return false;
    }
    keyTransfer_.transfer(record, isCurrent);
    return true;
}

// Nothing happens unless the destination currently has focus, so focus the user or the application
// moved elsewhere is left alone.
void CloseWindowHandoff::restoreSource(const Plan& plan, bool afterClose,
                                       const CurrencyCheck& isCurrent) const {
    const CurrencyCheck stillValid = [&] {
        return isCurrent() && native_.visibleSpaces() == plan.spaces;
    };
    const WindowRecord& source = plan.source;
    if (!stillValid() || !processAlive(source) ||
        ServerWindow::visibility(host_.windowServer, source) != true) {
        return;
    }
    // The number it has now agrees with the one it had: the same, or none at all.
    if (role(host_.accessibility, source.element).role != "AXWindow" ||
        windowNumbers_.windowNumber(source.element) != source.serverID) {
        return;
    }
    // After the close, the source is brought back only while one of its examined children is a
    // sheet, that is, while a prompt held the close up.
    if (afterClose) {
        const auto found = children(source);
        if (!found || !found->sheet) {
            return;
        }
    }
    if (!isFocused(plan.destination) || !isCurrent()) {
        return;
    }
    // "Returned" is traced only when focusing succeeded and a fresh read confirms the source is
    // focused.
    const bool returned = focusDestination(source, stillValid) && isFocused(source);
    trace(plan, returned ? Outcome::returned : Outcome::returnNotConfirmed);
}

} // namespace SwitcherApp

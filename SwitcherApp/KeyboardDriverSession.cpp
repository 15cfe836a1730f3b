// Session effects: what the key state machine decided, carried out on the input thread. A
// session begins on the ready snapshot, moves its selection, commits the selected window to
// activation, cancels, and queues close and quit commands while keeping its list stable.

#include "SwitcherApp/KeyboardDriver.h"

#include "SwitcherApp/RegisteredShortcuts.h"

#include <algorithm>

namespace SwitcherApp {

using platform::EventFlags;
using SwitcherCore::HeldNavigation;
using SwitcherCore::SwitcherEffect;
using SwitcherCore::SwitcherKey;
using SwitcherCore::WindowOperation;

// Every effect only changes session_ state or calls a helper, and each case ends with break, so
// signalFlush runs once after any effect, including commits and commands that their helpers
// refused.
void KeyboardDriver::apply(SwitcherEffect effect, SwitcherKey key, bool shift, bool protected_,
                           std::uint64_t token, SwitcherCore::Point location) {
    assertOnInputThread("KeyboardDriver.apply");
    switch (effect) {
    case SwitcherEffect::begin:
        begin(shift, protected_, token, location);
        break;
    case SwitcherEffect::next:
        // Each navigation case clears the application commit before moving the cursor; begin and
        // repeatTick do the same before their own moves.
        resetApplicationCommit();
        session_.cursor.step(1);
        // A Tab press that steps starts a Tab hold at this moment, which repeatTick then repeats.
        // A next that came from any other key cancels any hold, so a repeat does not continue
        // under a different key.
        if (key == SwitcherKey::tab) {
            session_.held.press(HeldNavigation::Key::tab, now());
            session_.traceNextTabHold = true;
        } else {
            session_.held.cancel();
        }
        break;
    case SwitcherEffect::previous:
        resetApplicationCommit();
        session_.cursor.step(-1);
        // Only a Shift press that steps backwards starts a Shift hold; a previous from another key
        // cancels the hold.
        if (key == SwitcherKey::shift) {
            session_.held.press(HeldNavigation::Key::shift, now());
        } else {
            session_.held.cancel();
        }
        break;
    case SwitcherEffect::up:
    case SwitcherEffect::down: {
        resetApplicationCommit();
        // The column count comes from the display copied at begin. A reported 0 becomes 1, and a
        // session with no display also uses 1.
        const std::int64_t columns =
            session_.display ? std::max<std::int64_t>(session_.display->layout.columns(), 1) : 1;
        session_.cursor.vertical(effect == SwitcherEffect::up ? -1 : 1, columns);
        break;
    }
    case SwitcherEffect::commit:
        // Return or Enter commits as returnKey and every other committing key as commandRelease,
        // so apply never passes pointerClick on to commit.
        commit(key == SwitcherKey::enter ? CommitKind::returnKey : CommitKind::commandRelease);
        break;
    case SwitcherEffect::cancel:
        // The pending origin and target are cleared, so a later begin cannot take its go-back
        // branch, which needs both.
        session_.monitoredIntent = 0;
        clock_.advance();
        session_.pendingOrigin.reset();
        session_.pendingTarget.reset();
        break;
    case SwitcherEffect::closeWindow:
        requestWindowCommand(WindowOperation::closeWindow);
        break;
    case SwitcherEffect::quitApplication:
        requestWindowCommand(WindowOperation::quitApplication);
        break;
    }
    signalFlush();
}

void KeyboardDriver::begin(bool shift, bool protected_, std::uint64_t token,
                           SwitcherCore::Point location) {
    resetApplicationCommit();
    session_.continuity = token;
    // This is read before the clock advances for the session id below, so the last commit's
    // generation is judged against the clock as it stood before this session.
    const bool intentCurrent = clock_.isCurrent(session_.pendingGeneration);
    const double current = now();
    session_.id = clock_.advance();
    session_.closeFollowups.clear();
    session_.closeSelectionTargets.clear();
    session_.pointerSurface.reset();
    session_.monitoredIntent = 0;
    session_.commandReleasePolled = false;

    // The session must have a ready snapshot; it is dereferenced without a check.
    const WindowSnapshot& snapshot = *session_.ready;
    const auto& windows = snapshot.windows();
    const auto focused = snapshot.focusedID();
    const auto indexOf = [&](std::uint32_t id) -> std::optional<std::int64_t> {
        const std::int64_t* found = snapshot.indexByID().find(id);
        return found ? std::optional(*found) : std::nullopt;
    };
    // The origin is the focused window, else the first listed window, else none. For example, with
    // no focus and windows [7, 3], the origin is 7.
    session_.origin = focused           ? focused
                      : windows.empty() ? std::nullopt
                                        : std::optional(windows.front().id);

    std::optional<std::int64_t> selection;
    if (!snapshot.quickSwitchReady()) {
        // The order is not yet the user's: start on the focused window and commit nothing by
        // keyboard until the restored target arrives.
        session_.applicationCommit.waitForRestoredTarget();
        // This falls back to index 0 both when nothing is focused and when the focused id is not
        // in the snapshot's index.
        selection = (focused ? indexOf(*focused) : std::nullopt).value_or(0);
    } else if (intentCurrent &&
               host_.clock.uptimeNanoseconds() - session_.pendingAt < quickReinvocation &&
               session_.pendingOrigin && session_.pendingTarget &&
               focused == session_.pendingOrigin) {
        // Pressed again before the focus moved: go back to where the user came from.
        if (const auto origin = indexOf(*session_.pendingOrigin)) {
            selection = origin;
            session_.origin = session_.pendingTarget;
        }
    }
    session_.cursor.begin(static_cast<std::int64_t>(windows.size()), selection);

    session_.beganAt = current;
    // A non-empty list starts a Tab hold at the begin time, so the opening Tab held down repeats
    // like any later Tab.
    if (!windows.empty()) {
        session_.held.press(HeldNavigation::Key::tab, current);
        session_.traceNextTabHold = true;
    } else {
        session_.traceNextTabHold = false;
    }
    session_.pointer = location;
    session_.shortcutSession.begin(shift, protected_);
    // The display under the pointer is copied by value into the session, and up and down take
    // their columns from it.
    const PreparedDisplay* display = snapshot.display(location);
    session_.display = display ? std::optional(*display) : std::nullopt;
}

// A pending quit matches every window of the same process, while a pending close matches only the
// same window id.
bool KeyboardDriver::hasPendingCommandFor(const WindowRecord& record) const {
    return std::any_of(session_.pendingCommands.begin(), session_.pendingCommands.end(),
                       [&](const PendingWindowCommand& pending) {
                           return pending.operation == WindowOperation::quitApplication
                                      ? pending.process == record.process
                                      : pending.id == record.id;
                       });
}

// Commit goes ahead only when the session's continuity token is current, the cursor is inside the
// snapshot, the application commit allows the record and no close or quit is pending for it. Each
// of these guards returns silently.
void KeyboardDriver::commit(CommitKind kind) {
    if (!continuity_.isCurrent(session_.continuity)) {
        return;
    }
    const auto& windows = session_.ready->windows();
    if (session_.cursor.index < 0 ||
        session_.cursor.index >= static_cast<std::int64_t>(windows.size())) {
        return;
    }
    const WindowRecord& record = windows[static_cast<std::size_t>(session_.cursor.index)];
    if (!session_.applicationCommit.allows(record.id, kind == CommitKind::pointerClick)) {
        return;
    }
    // Its application is quitting, or the window is closing.
    if (hasPendingCommandFor(record)) {
        return;
    }
    // These three values feed begin's go-back check on the next invocation.
    session_.pendingOrigin = session_.origin;
    session_.pendingTarget = record.id;
    session_.pendingAt = host_.clock.uptimeNanoseconds();
    // A fresh generation per commit becomes the pending generation that begin tests, and also the
    // intent being monitored.
    const std::uint64_t generation = clock_.advance();
    session_.pendingGeneration = generation;
    session_.monitoredIntent = generation;
    activator_.requestActivation(record.id, generation);
}

void KeyboardDriver::requestWindowCommand(WindowOperation operation) {
    const auto& windows = session_.ready->windows();
    if (!continuity_.isCurrent(session_.continuity) || session_.cursor.index < 0 ||
        session_.cursor.index >= static_cast<std::int64_t>(windows.size())) {
        return;
    }
    const auto index = static_cast<std::size_t>(session_.cursor.index);
    const WindowRecord& record = windows[index];
    const bool close = operation == WindowOperation::closeWindow;
    // Closing applies to windows only.
    if (close && record.kind == WindowRecord::Kind::application) {
        return;
    }
    // Once the target passes the earlier checks, the go-back state and the hold are dropped even
    // if the limit or the duplicate check below refuses the command.
    session_.pendingOrigin.reset();
    session_.pendingTarget.reset();
    session_.held.cancel();
    if (session_.pendingCommands.size() >= commandLimit) {
        return;
    }
    // A close counts as a duplicate for the same window id, and a quit for the same process.
    const bool duplicate = std::any_of(
        session_.pendingCommands.begin(), session_.pendingCommands.end(), [&](const auto& pending) {
            return pending.operation == operation &&
                   (close ? pending.id == record.id : pending.process == record.process);
        });
    if (duplicate) {
        return;
    }
    // The clock advances and monitoring stops before the activator is asked. If the activator
    // refuses, nothing is recorded.
    const std::uint64_t generation = clock_.advance();
    session_.monitoredIntent = 0;
    if (!activator_.enqueueCommand(record.id, generation, operation)) {
        return;
    }
    // The command is recorded only after the queue accepted it; commandSettled removes it.
    session_.pendingCommands.push_back(PendingWindowCommand{record.id, record.process, operation});
    // A quit ends here; only a close keeps selection targets and followups.
    if (!close) {
        return;
    }
    // Each id is kept once. At commandLimit the oldest entry is dropped to make room.
    if (std::find(session_.closeSelectionTargets.begin(), session_.closeSelectionTargets.end(),
                  record.id) == session_.closeSelectionTargets.end()) {
        if (session_.closeSelectionTargets.size() >= commandLimit) {
            session_.closeSelectionTargets.erase(session_.closeSelectionTargets.begin());
        }
        session_.closeSelectionTargets.push_back(record.id);
    }
    if (session_.closeFollowups.size() >= commandLimit) {
        session_.closeFollowups.erase(session_.closeFollowups.begin());
    }
    // The followup records the id of the window listed after the closed one. Closing index 2 of 5
    // records windows[3].id, and closing index 4 records none.
    const std::optional<std::uint32_t> next =
        index + 1 < windows.size() ? std::optional(windows[index + 1].id) : std::nullopt;
    session_.closeFollowups.emplace_back(record.id, record.process, session_.maximumKnownWindowID,
                                         next, session_.cursor.index,
                                         now() + closeFollowupLifetime);
}

// The pending entry is removed by window id and operation. Expired followups are pruned whether or
// not the command succeeded.
void KeyboardDriver::commandSettled(std::uint32_t id, WindowOperation operation, bool succeeded) {
    std::erase_if(session_.pendingCommands, [&](const PendingWindowCommand& pending) {
        return pending.id == id && pending.operation == operation;
    });
    if (!succeeded) {
        // The window stays: the session stops expecting it to vanish.
        std::erase_if(session_.closeFollowups,
                      [&](const auto& followup) { return followup.target == id; });
    }
    pruneCloseFollowups();
}

void KeyboardDriver::pruneCloseFollowups() {
    // A followup whose deadline equals the current time survives; only a strictly earlier deadline
    // removes it.
    const double current = now();
    std::erase_if(session_.closeFollowups,
                  [&](const auto& followup) { return followup.deadline < current; });
}

void KeyboardDriver::deliverShortcut(std::uint64_t token, bool isDown, std::uint32_t id,
                                     double time, SwitcherCore::Point location) {
    assertOnInputThread("KeyboardDriver.deliverShortcut");
    // Stale, out of order, after an interruption, or a press the key tap already handled.
    if (!continuity_.isCurrent(token) || !(time >= session_.lastShortcutTime) ||
        !(time > session_.lastInputInterruptionAt) ||
        (isDown && !(time > session_.lastConsumedDownAt))) {
        return;
    }
    const double current = now();
    // Deliveries 1 or more behind now() are dropped, as is a NaN difference.
    if (!(current - time < 1)) {
        return;
    }
    // The last shortcut time advances before the key code lookup, so an unknown id still orders
    // later deliveries.
    session_.lastShortcutTime = time;
    const auto keyCode = RegisteredShortcuts::keyCode(id);
    if (!keyCode) {
        return;
    }
    const SwitcherKey key = SwitcherCore::switcherKey(*keyCode);
    // Outside a session only Command-Tab counts, and the release of a Return or Enter whose
    // press a session swallowed.
    if (key != SwitcherKey::tab && !session_.input.isActive() &&
        !(!isDown && key == SwitcherKey::enter && session_.debt.owes(*keyCode))) {
        return;
    }
    // Ids 1 and 2 share slot 1. Later ids pair up from slot 10, so firstSessionID and
    // firstSessionID + 1 give 10, and + 2 and + 3 give 11.
    const std::uint32_t slot =
        id == 1 || id == 2 ? 1 : ((id - RegisteredShortcuts::firstSessionID) >> 1) + 10;
    const std::uint64_t flags = host_.eventInput.flagsState();
    const bool commandHeld = (flags & EventFlags::command) != 0;
    const bool shiftHeld = (flags & EventFlags::shift) != 0;

    if (!isDown && key == SwitcherKey::enter && session_.debt.consumeUp(*keyCode)) {
        session_.shortcutSession.accept(slot, false);
        session_.flushSource.signal();
        return;
    }
    if (!isDown) {
        // Id 2 and odd ids from 11 up count as registered with Shift.
        const bool registeredWithShift = id == 2 || (id >= 11 && id % 2 == 1);
        if (SwitcherCore::ShortcutSession::modifierOnlyRelease(registeredWithShift, shiftHeld,
                                                               commandHeld)) {
            return;
        }
    }
    if (!session_.shortcutSession.accept(slot, isDown)) {
        return;
    }
    // A Return or Enter press the session accepts is recorded as owed, so its release passes the
    // outside-session gate above.
    if (isDown && key == SwitcherKey::enter) {
        session_.debt.swallowDown(*keyCode);
    }
    // A delivery through the hot keys marks the session protected; the modifier watchdog then
    // feeds the releases the tap cannot see.
    session_.shortcutSession.protectedSession = true;
    if (!isDown && key == SwitcherKey::tab) {
        session_.held.release(HeldNavigation::Key::tab, current);
    }
    // The third field is true for every press; for a release it follows the polled Command flag.
    const SwitcherCore::SwitcherInput input{key, isDown, isDown || commandHeld, false, false};
    const SwitcherCore::InputDecision decision = session_.input.handle(input, hasWindows());
    if (decision.effect) {
        apply(*decision.effect, key, shiftHeld, true, token, location);
    }
}

} // namespace SwitcherApp

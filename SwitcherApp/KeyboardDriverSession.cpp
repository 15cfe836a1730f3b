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

namespace {

// Commit kinds.
constexpr int commandRelease = 0;
constexpr int pointerClick = 1;
constexpr int returnKey = 2;

} // namespace

void KeyboardDriver::apply(SwitcherEffect effect, SwitcherKey key, bool shift, bool protected_,
                           std::uint64_t token, SwitcherCore::Point location) {
    assertOnInputThread("KeyboardDriver.apply");
    switch (effect) {
    case SwitcherEffect::begin:
        begin(shift, protected_, token, location);
        break;
    case SwitcherEffect::next:
        resetApplicationCommit();
        cursor_.step(1);
        if (key == SwitcherKey::tab) {
            held_.press(HeldNavigation::Key::tab, now());
            traceNextTabHold_ = true;
        } else {
            held_.cancel();
        }
        break;
    case SwitcherEffect::previous:
        resetApplicationCommit();
        cursor_.step(-1);
        if (key == SwitcherKey::shift) {
            held_.press(HeldNavigation::Key::shift, now());
        } else {
            held_.cancel();
        }
        break;
    case SwitcherEffect::up:
    case SwitcherEffect::down: {
        resetApplicationCommit();
        const std::int64_t columns =
            sessionDisplay_ ? std::max<std::int64_t>(sessionDisplay_->layout.columns(), 1) : 1;
        cursor_.vertical(effect == SwitcherEffect::up ? -1 : 1, columns);
        break;
    }
    case SwitcherEffect::commit:
        commit(key == SwitcherKey::enter ? returnKey : commandRelease);
        break;
    case SwitcherEffect::cancel:
        monitoredIntent_ = 0;
        clock_.advance();
        pendingOrigin_.reset();
        pendingTarget_.reset();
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
    sessionContinuity_ = token;
    const bool intentCurrent = clock_.isCurrent(pendingGeneration_);
    const double current = now();
    session_ = clock_.advance();
    closeFollowups_.clear();
    closeSelectionTargets_.clear();
    pointerSurface_.reset();
    monitoredIntent_ = 0;
    commandReleasePolled_ = false;

    const WindowSnapshot& snapshot = *ready_;
    const auto& windows = snapshot.windows();
    const auto focused = snapshot.focusedID();
    const auto indexOf = [&](std::uint32_t id) -> std::optional<std::int64_t> {
        const std::int64_t* found = snapshot.indexByID().find(id);
        return found ? std::optional(*found) : std::nullopt;
    };
    sessionOrigin_ = focused           ? focused
                     : windows.empty() ? std::nullopt
                                       : std::optional(windows.front().id);

    std::optional<std::int64_t> selection;
    if (!snapshot.quickSwitchReady()) {
        // The order is not yet the user's: start on the focused window and commit nothing by
        // keyboard until the restored target arrives.
        applicationCommit_.waitForRestoredTarget();
        selection = (focused ? indexOf(*focused) : std::nullopt).value_or(0);
    } else if (intentCurrent && host_.clock.uptimeNanoseconds() - pendingAt_ < quickReinvocation &&
               pendingOrigin_ && pendingTarget_ && focused == pendingOrigin_) {
        // Pressed again before the focus moved: go back to where the user came from.
        if (const auto origin = indexOf(*pendingOrigin_)) {
            selection = origin;
            sessionOrigin_ = pendingTarget_;
        }
    }
    cursor_.begin(static_cast<std::int64_t>(windows.size()), selection);

    beganAt_ = current;
    if (!windows.empty()) {
        held_.press(HeldNavigation::Key::tab, current);
        traceNextTabHold_ = true;
    } else {
        traceNextTabHold_ = false;
    }
    pointer_ = location;
    shortcutSession_.begin(shift, protected_);
    const PreparedDisplay* display = snapshot.display(location);
    sessionDisplay_ = display ? std::optional(*display) : std::nullopt;
}

bool KeyboardDriver::hasPendingCommandFor(const WindowRecord& record) const {
    return std::any_of(pendingCommands_.begin(), pendingCommands_.end(),
                       [&](const PendingWindowCommand& pending) {
                           return pending.operation == WindowOperation::quitApplication
                                      ? pending.process == record.process
                                      : pending.id == record.id;
                       });
}

void KeyboardDriver::commit(int kind) {
    if (!continuity_.isCurrent(sessionContinuity_)) {
        return;
    }
    const auto& windows = ready_->windows();
    if (cursor_.index < 0 || cursor_.index >= static_cast<std::int64_t>(windows.size())) {
        return;
    }
    const WindowRecord& record = windows[static_cast<std::size_t>(cursor_.index)];
    if (!applicationCommit_.allows(record.id, kind == pointerClick)) {
        return;
    }
    // Its application is quitting, or the window is closing.
    if (hasPendingCommandFor(record)) {
        return;
    }
    pendingOrigin_ = sessionOrigin_;
    pendingTarget_ = record.id;
    pendingAt_ = host_.clock.uptimeNanoseconds();
    const std::uint64_t generation = clock_.advance();
    pendingGeneration_ = generation;
    monitoredIntent_ = generation;
    activator_.requestActivation(record.id, generation);
}

void KeyboardDriver::requestWindowCommand(WindowOperation operation) {
    const auto& windows = ready_->windows();
    if (!continuity_.isCurrent(sessionContinuity_) || cursor_.index < 0 ||
        cursor_.index >= static_cast<std::int64_t>(windows.size())) {
        return;
    }
    const auto index = static_cast<std::size_t>(cursor_.index);
    const WindowRecord& record = windows[index];
    const bool close = operation == WindowOperation::closeWindow;
    // Closing applies to windows only.
    if (close && record.kind == WindowRecord::Kind::application) {
        return;
    }
    pendingOrigin_.reset();
    pendingTarget_.reset();
    held_.cancel();
    if (pendingCommands_.size() >= commandLimit) {
        return;
    }
    const bool duplicate =
        std::any_of(pendingCommands_.begin(), pendingCommands_.end(), [&](const auto& pending) {
            return pending.operation == operation &&
                   (close ? pending.id == record.id : pending.process == record.process);
        });
    if (duplicate) {
        return;
    }
    const std::uint64_t generation = clock_.advance();
    monitoredIntent_ = 0;
    if (!activator_.enqueueCommand(record.id, generation, operation)) {
        return;
    }
    pendingCommands_.push_back(PendingWindowCommand{record.id, record.process, operation});
    if (!close) {
        return;
    }
    if (std::find(closeSelectionTargets_.begin(), closeSelectionTargets_.end(), record.id) ==
        closeSelectionTargets_.end()) {
        if (closeSelectionTargets_.size() >= commandLimit) {
            closeSelectionTargets_.erase(closeSelectionTargets_.begin());
        }
        closeSelectionTargets_.push_back(record.id);
    }
    if (closeFollowups_.size() >= commandLimit) {
        closeFollowups_.erase(closeFollowups_.begin());
    }
    const std::optional<std::uint32_t> next =
        index + 1 < windows.size() ? std::optional(windows[index + 1].id) : std::nullopt;
    closeFollowups_.emplace_back(record.id, record.process, maximumKnownWindowID_, next,
                                 cursor_.index, now() + closeFollowupLifetime);
}

void KeyboardDriver::commandSettled(std::uint32_t id, WindowOperation operation, bool succeeded) {
    std::erase_if(pendingCommands_, [&](const PendingWindowCommand& pending) {
        return pending.id == id && pending.operation == operation;
    });
    if (!succeeded) {
        // The window stays: the session stops expecting it to vanish.
        std::erase_if(closeFollowups_, [&](const auto& followup) { return followup.target == id; });
    }
    pruneCloseFollowups();
}

void KeyboardDriver::pruneCloseFollowups() {
    const double current = now();
    std::erase_if(closeFollowups_,
                  [&](const auto& followup) { return followup.deadline < current; });
}

void KeyboardDriver::deliverShortcut(std::uint64_t token, bool isDown, std::uint32_t id,
                                     double time, SwitcherCore::Point location) {
    assertOnInputThread("KeyboardDriver.deliverShortcut");
    // Stale, out of order, after an interruption, or a press the key tap already handled.
    if (!continuity_.isCurrent(token) || !(time >= lastShortcutTime_) ||
        !(time > lastInputInterruptionAt_) || (isDown && !(time > lastConsumedDownAt_))) {
        return;
    }
    const double current = now();
    if (!(current - time < 1)) {
        return;
    }
    lastShortcutTime_ = time;
    const auto keyCode = RegisteredShortcuts::keyCode(id);
    if (!keyCode) {
        return;
    }
    const SwitcherKey key = SwitcherCore::switcherKey(*keyCode);
    // Outside a session only Command-Tab counts, and the release of a Return or Enter whose
    // press a session swallowed.
    if (key != SwitcherKey::tab && !input_.isActive() &&
        !(!isDown && key == SwitcherKey::enter && debt_.owes(*keyCode))) {
        return;
    }
    const std::uint32_t slot =
        id == 1 || id == 2 ? 1 : ((id - RegisteredShortcuts::firstSessionID) >> 1) + 10;
    const std::uint64_t flags = host_.eventInput.flagsState();
    const bool commandHeld = (flags & EventFlags::command) != 0;
    const bool shiftHeld = (flags & EventFlags::shift) != 0;

    if (!isDown && key == SwitcherKey::enter && debt_.consumeUp(*keyCode)) {
        shortcutSession_.accept(slot, false);
        flushSource_.signal();
        return;
    }
    if (!isDown) {
        const bool registeredWithShift = id == 2 || (id >= 11 && id % 2 == 1);
        if (SwitcherCore::ShortcutSession::modifierOnlyRelease(registeredWithShift, shiftHeld,
                                                               commandHeld)) {
            return;
        }
    }
    if (!shortcutSession_.accept(slot, isDown)) {
        return;
    }
    if (isDown && key == SwitcherKey::enter) {
        debt_.swallowDown(*keyCode);
    }
    shortcutSession_.protectedSession = true;
    if (!isDown && key == SwitcherKey::tab) {
        held_.release(HeldNavigation::Key::tab, current);
    }
    const SwitcherCore::SwitcherInput input{key, isDown, isDown || commandHeld, false, false};
    const SwitcherCore::InputDecision decision = input_.handle(input, hasWindows());
    if (decision.effect) {
        apply(*decision.effect, key, shiftHeld, true, token, location);
    }
}

} // namespace SwitcherApp

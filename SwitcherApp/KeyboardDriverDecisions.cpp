// Tap event decisions: one event of the key tap or the motion tap in the switcher's vocabulary,
// and whether it is swallowed. Runs inside the tap callback, so it never blocks and allocates
// nothing.

#include "SwitcherApp/KeyboardDriver.h"

namespace SwitcherApp {

using platform::EventFlags;
using platform::EventType;
using platform::InputEvent;
using SwitcherCore::PointerSelection;
using SwitcherCore::SwitcherInput;
using SwitcherCore::SwitcherKey;

namespace {

constexpr std::uint16_t leftCommandKey = 55;
constexpr std::uint16_t rightCommandKey = 54;
constexpr std::uint16_t leftShiftKey = 56;
constexpr std::uint16_t rightShiftKey = 60;
constexpr std::uint64_t conflictingFlags = EventFlags::control | EventFlags::option;

bool isArrow(std::uint16_t keyCode) {
    return keyCode >= 123 && keyCode <= 126;
}

// The hot-key slot a key's release frees; 0 for keys without one (Tab has its own handling).
std::uint32_t releaseSlot(std::uint16_t keyCode) {
    switch (keyCode) {
    case 53: // Escape
        return 10;
    case 123: // Left
        return 11;
    case 124: // Right
        return 12;
    case 125: // Down
        return 13;
    case 126: // Up
        return 14;
    case 13: // W
        return 15;
    case 12: // Q
        return 16;
    case 36: // Return
        return 17;
    case 76: // keypad Enter
        return 18;
    default:
        return 0;
    }
}

std::optional<PointerSelection::Event> pointerEvent(std::uint32_t type) {
    switch (type) {
    case EventType::mouseMoved:
        return PointerSelection::Event::moved;
    case EventType::leftMouseDown:
        return PointerSelection::Event::leftDown;
    case EventType::leftMouseUp:
        return PointerSelection::Event::leftUp;
    case EventType::leftMouseDragged:
        return PointerSelection::Event::leftDragged;
    case EventType::rightMouseDown:
    case EventType::otherMouseDown:
        return PointerSelection::Event::otherDown;
    default:
        return std::nullopt;
    }
}

// The surface argument of a pointer event while the panel shows none of this session.
const std::optional<SwitcherCore::PointerSurface> noSurface;

double seconds(std::uint64_t nanoseconds) {
    return static_cast<double>(nanoseconds) / 1e9;
}

} // namespace

bool KeyboardDriver::decide(std::uint32_t type, const InputEvent& event, std::uint64_t token) {
    if (type == EventType::tapDisabledByTimeout || type == EventType::tapDisabledByUserInput) {
        abandonSession();
        return false;
    }
    if (!continuity_.isCurrent(token)) {
        return false;
    }
    // Input was disabled and enabled again since the session began: not ours to handle.
    if (input_.isActive() && !continuity_.isCurrent(sessionContinuity_)) {
        return false;
    }
    if (pointerEvent(type)) {
        return decidePointer(type, event);
    }
    if (type == EventType::keyDown || type == EventType::keyUp || type == EventType::flagsChanged) {
        return decideKey(type, event, token);
    }
    return false;
}

bool KeyboardDriver::decideKey(std::uint32_t type, const InputEvent& event, std::uint64_t token) {
    const std::uint16_t keyCode = event.keyCode;
    const bool isKeyDown = type == EventType::keyDown;
    const double current = now();

    // A repeat of a key whose press was swallowed; arrow repeats go on as input.
    if (isKeyDown && event.autorepeat && debt_.owes(keyCode) && !isArrow(keyCode)) {
        return true;
    }

    const bool commandHeld = (event.flags & EventFlags::command) != 0;
    const bool shiftFlag = (event.flags & EventFlags::shift) != 0;
    const bool conflicting = (event.flags & conflictingFlags) != 0;

    SwitcherKey key = SwitcherKey::other;
    bool down = false;
    if (type == EventType::flagsChanged) {
        if (keyCode == leftCommandKey || keyCode == rightCommandKey) {
            key = SwitcherKey::command;
            down = commandHeld;
        } else if (keyCode == leftShiftKey || keyCode == rightShiftKey) {
            key = SwitcherKey::shift;
            const std::uint64_t bit = std::uint64_t{1} << keyCode;
            down = (shiftMask_ & bit) == 0 && shiftFlag;
            shiftMask_ = down ? shiftMask_ | bit : shiftMask_ & ~bit;
            if (!shiftFlag) {
                shiftMask_ = 0;
            }
            const bool shiftWasHeld = shortcutSession_.shift;
            shortcutSession_.shift = shiftFlag;
            // The hot keys already carry this session's Shift.
            if (down && shortcutSession_.protectedSession && shiftWasHeld) {
                return false;
            }
            if (!down && shiftMask_ == 0) {
                held_.release(SwitcherCore::HeldNavigation::Key::shift, current);
            }
        }
    } else {
        key = SwitcherCore::switcherKey(keyCode);
        down = isKeyDown;
    }

    if (isKeyDown) {
        const bool sessionKeyWithCommand = input_.isActive() && commandHeld && !conflicting;
        if (key == SwitcherKey::other ||
            ((key == SwitcherKey::enter || key == SwitcherKey::closeWindow ||
              key == SwitcherKey::quitApplication) &&
             !sessionKeyWithCommand)) {
            noteInterruption(current);
        }
    }

    bool owedRelease = false;
    if (type == EventType::keyUp) {
        owedRelease = debt_.consumeUp(keyCode);
        if (key == SwitcherKey::tab) {
            shortcutSession_.accept(1, false);
            held_.release(SwitcherCore::HeldNavigation::Key::tab, current);
            traceNextTabHold_ = false;
        } else if (const std::uint32_t slot = releaseSlot(keyCode)) {
            shortcutSession_.accept(slot, false);
        }
    }

    const SwitcherInput switcherInput{key, down, commandHeld, conflicting, event.autorepeat};
    const SwitcherCore::InputDecision decision = input_.handle(switcherInput, hasWindows());
    if (decision.effect) {
        apply(*decision.effect, key, shiftFlag, shortcutSession_.protectedSession, token,
              event.location);
    }

    const bool swallow = decision.consume || owedRelease;
    if (swallow && isKeyDown) {
        debt_.swallowDown(keyCode);
        lastConsumedDownAt_ = seconds(event.timestamp);
    }
    return swallow;
}

bool KeyboardDriver::decidePointer(std::uint32_t type, const InputEvent& event) {
    const bool owedBefore = pointerSelection_.owesLeftUp;
    const bool surfaceShown = pointerSession_.load(std::memory_order_acquire) == session_;
    const PointerSelection::Action action =
        pointerSelection_.handle(*pointerEvent(type), event.location, input_.isActive(), session_,
                                 surfaceShown ? pointerSurface_ : noSurface);
    if (owedBefore != pointerSelection_.owesLeftUp) {
        // The motion tap follows at the flush.
        flushSource_.signal();
    }
    using Kind = PointerSelection::Action::Kind;
    const auto inRange = [this](std::int64_t index) { return index >= 0 && index < cursor_.count; };
    switch (action.kind) {
    case Kind::select:
        resetApplicationCommit();
        if (action.index != cursor_.index && inRange(action.index)) {
            cursor_.index = action.index;
            signalFlush();
        }
        return false;
    case Kind::commit:
        lastInputInterruptionAt_ = seconds(event.timestamp);
        if (inRange(action.index)) {
            cursor_.index = action.index;
            if (input_.commitFromPointer()) {
                commit(1);
                signalFlush();
            }
        }
        return true;
    case Kind::consume:
        return true;
    case Kind::pass:
    case Kind::cancel:
        if (type == EventType::leftMouseDown || type == EventType::rightMouseDown ||
            type == EventType::otherMouseDown) {
            noteInterruption(now());
        }
        return false;
    }
    return false;
}

void KeyboardDriver::abandonSession() {
    monitoredIntent_ = 0;
    input_.cancel();
    debt_.reset();
    pointerSelection_.reset();
    shiftMask_ = 0;
    pendingOrigin_.reset();
    pendingTarget_.reset();
    clock_.advance();
    signalFlush();
}

void KeyboardDriver::noteInterruption(double time) {
    lastInputInterruptionAt_ = time;
    if (monitoredIntent_ != 0) {
        // The panel stops waiting for the last commit.
        monitoredIntent_ = 0;
        flushSource_.signal();
    }
    clock_.advance();
    pendingOrigin_.reset();
    pendingTarget_.reset();
    if (input_.isActive()) {
        input_.cancel();
        signalFlush();
    }
}

} // namespace SwitcherApp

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

// These codes are compared only in flagsChanged events. conflictingFlags is set when Control or
// Option is held, and then Enter, close and quit count as interruptions instead of session keys.
constexpr std::uint16_t leftCommandKey = 55;
constexpr std::uint16_t rightCommandKey = 54;
constexpr std::uint16_t leftShiftKey = 56;
constexpr std::uint16_t rightShiftKey = 60;
constexpr std::uint64_t conflictingFlags = EventFlags::control | EventFlags::option;

// Inclusive range of the four codes that releaseSlot labels Left through Up. Autorepeats of these
// keys still reach the session even when their press was swallowed.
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

// decide sends an event to decidePointer only when this answers a value, and decidePointer
// dereferences it again, so the two must list the same types. Right and other-button downs both
// become otherDown.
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

// Event timestamps come in nanoseconds: 1'500'000'000 gives 1.5 s.
double seconds(std::uint64_t nanoseconds) {
    return static_cast<double>(nanoseconds) / 1e9;
}

} // namespace

// A tap the system switched off abandons the session even when the token is stale. Only after that
// check do events from another epoch pass untouched, before any state changes. false always passes
// the event on.
bool KeyboardDriver::decide(std::uint32_t type, const InputEvent& event, std::uint64_t token) {
    if (type == EventType::tapDisabledByTimeout || type == EventType::tapDisabledByUserInput) {
        abandonSession();
        return false;
    }
    // Every enable or disable adds 2 to the continuity state, so a token taken before any toggle
    // fails this equality.
    if (!continuity_.isCurrent(token)) {
        return false;
    }
    // Input was disabled and enabled again since the session began: not ours to handle.
    if (session_.input.isActive() && !continuity_.isCurrent(session_.continuity)) {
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

// Translates a key event into a SwitcherInput and feeds it to the session. The event is swallowed
// when the session consumes it or when it is the release of a swallowed press, so a swallowed down
// never leaks its up.
bool KeyboardDriver::decideKey(std::uint32_t type, const InputEvent& event, std::uint64_t token) {
    const std::uint16_t keyCode = event.keyCode;
    const bool isKeyDown = type == EventType::keyDown;
    const double current = now();

    // A repeat of a key whose press was swallowed; arrow repeats go on as input.
    if (isKeyDown && event.autorepeat && session_.debt.owes(keyCode) && !isArrow(keyCode)) {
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
            // Each Shift key keeps its own bit in shiftMask, at its key code (56 or 60). A change
            // counts as a press only when that bit was clear and the Shift flag is set. Left down,
            // then right down, then left up leaves the flag set and only bit 60 set, so held Shift
            // is released only after the right key also goes up and the flag clears.
            down = (session_.shiftMask & bit) == 0 && shiftFlag;
            session_.shiftMask = down ? session_.shiftMask | bit : session_.shiftMask & ~bit;
            if (!shiftFlag) {
                session_.shiftMask = 0;
            }
            const bool shiftWasHeld = session_.shortcutSession.shift;
            session_.shortcutSession.shift = shiftFlag;
            // The hot keys already carry this session's Shift.
            if (down && session_.shortcutSession.protectedSession && shiftWasHeld) {
                return false;
            }
            if (!down && session_.shiftMask == 0) {
                session_.held.release(SwitcherCore::HeldNavigation::Key::shift, current);
            }
        }
    } else {
        key = SwitcherCore::switcherKey(keyCode);
        down = isKeyDown;
    }

    // A key-down interrupts (it cancels an active session and ends the panel's wait) when it is
    // unknown to the switcher. Enter, close or quit also interrupt when no session runs, when
    // Command is up, or when Control or Option is held.
    if (isKeyDown) {
        const bool sessionKeyWithCommand = session_.input.isActive() && commandHeld && !conflicting;
        if (key == SwitcherKey::other ||
            ((key == SwitcherKey::enter || key == SwitcherKey::closeWindow ||
              key == SwitcherKey::quitApplication) &&
             !sessionKeyWithCommand)) {
            noteInterruption(current);
        }
    }

    bool owedRelease = false;
    // consumeUp answers whether this key's press was swallowed. Tab frees slot 1 and stops its
    // hold; the other listed keys free their slot from releaseSlot.
    if (type == EventType::keyUp) {
        owedRelease = session_.debt.consumeUp(keyCode);
        if (key == SwitcherKey::tab) {
            session_.shortcutSession.accept(1, false);
            session_.held.release(SwitcherCore::HeldNavigation::Key::tab, current);
            session_.traceNextTabHold = false;
        } else if (const std::uint32_t slot = releaseSlot(keyCode)) {
            session_.shortcutSession.accept(slot, false);
        }
    }

    const SwitcherInput switcherInput{key, down, commandHeld, conflicting, event.autorepeat};
    const SwitcherCore::InputDecision decision = session_.input.handle(switcherInput, hasWindows());
    if (decision.effect) {
        apply(*decision.effect, key, shiftFlag, session_.shortcutSession.protectedSession, token,
              event.location);
    }

    // debt records each swallowed press, so its non-arrow autorepeats and its release are
    // swallowed too. lastConsumedDownAt takes the event's own time, not now().
    const bool swallow = decision.consume || owedRelease;
    if (swallow && isKeyDown) {
        session_.debt.swallowDown(keyCode);
        session_.lastConsumedDownAt = seconds(event.timestamp);
    }
    return swallow;
}

// The panel's surface is used only while pointerSession_ names this session. refreshSnapshot
// stores 0 there, so after a list change hits wait for the new surface.
bool KeyboardDriver::decidePointer(std::uint32_t type, const InputEvent& event) {
    const bool owedBefore = session_.pointerSelection.owesLeftUp;
    const bool surfaceShown = pointerSession_.load(std::memory_order_acquire) == session_.id;
    const PointerSelection::Action action = session_.pointerSelection.handle(
        *pointerEvent(type), event.location, session_.input.isActive(), session_.id,
        surfaceShown ? session_.pointerSurface : noSurface);
    if (owedBefore != session_.pointerSelection.owesLeftUp) {
        // The motion tap follows at the flush.
        session_.flushSource.signal();
    }
    using Kind = PointerSelection::Action::Kind;
    // Pointer indices are checked against the cursor's current count: with count 3, only 0 to 2
    // move the selection.
    const auto inRange = [this](std::int64_t index) {
        return index >= 0 && index < session_.cursor.count;
    };
    switch (action.kind) {
    // Hover selection never swallows the event. It drops any application commit, and it flushes
    // only when the index actually changes.
    case Kind::select:
        resetApplicationCommit();
        if (action.index != session_.cursor.index && inRange(action.index)) {
            session_.cursor.index = action.index;
            signalFlush();
        }
        return false;
    // The click is swallowed and stamped as an interruption even when its index is out of range or
    // the session refuses a pointer commit.
    case Kind::commit:
        session_.lastInputInterruptionAt = seconds(event.timestamp);
        if (inRange(action.index)) {
            session_.cursor.index = action.index;
            if (session_.input.commitFromPointer()) {
                commit(CommitKind::pointerClick);
                signalFlush();
            }
        }
        return true;
    case Kind::consume:
        return true;
    // Passed on. Only button-downs interrupt, so moves and drags leave the session and the last
    // commit alone.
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

// Clears the session, all swallow debt, the pointer state and the commit being watched. Advancing
// the clock makes any earlier intent stale, and the flush then re-checks both taps.
void KeyboardDriver::abandonSession() {
    session_.monitoredIntent = 0;
    session_.input.cancel();
    session_.debt.reset();
    session_.pointerSelection.reset();
    session_.shiftMask = 0;
    session_.pendingOrigin.reset();
    session_.pendingTarget.reset();
    clock_.advance();
    signalFlush();
}

// Unlike abandonSession, this keeps the swallow debt, the pointer selection and shiftMask, so
// releases of presses already swallowed are still swallowed. A full flush happens only when a
// session was active.
void KeyboardDriver::noteInterruption(double time) {
    session_.lastInputInterruptionAt = time;
    if (session_.monitoredIntent != 0) {
        // The panel stops waiting for the last commit.
        session_.monitoredIntent = 0;
        session_.flushSource.signal();
    }
    clock_.advance();
    session_.pendingOrigin.reset();
    session_.pendingTarget.reset();
    if (session_.input.isActive()) {
        session_.input.cancel();
        signalFlush();
    }
}

} // namespace SwitcherApp

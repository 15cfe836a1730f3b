// The two timers that keep a session honest when events do not arrive. The modifier watchdog
// polls the real modifier state during a session: under secure input the tap sees no keys, the
// hot keys deliver the presses, and only polling notices Command or Shift going up. The repeat
// timer steps the selection while Tab or Shift is held, and polls the physical Tab key so that a
// release nobody reported still ends the repeat.

#include "SwitcherApp/KeyboardDriver.h"

namespace SwitcherApp {

using platform::EventFlags;
using SwitcherCore::HeldNavigation;
using SwitcherCore::SwitcherInput;
using SwitcherCore::SwitcherKey;

namespace {

constexpr std::uint16_t tabKeyCode = 48;

// Command held with neither Control nor Option.
bool commandAlone(std::uint64_t flags) {
    return (flags & (EventFlags::control | EventFlags::option | EventFlags::command)) ==
           EventFlags::command;
}

} // namespace

void KeyboardDriver::watchModifiers() {
    assertOnInputThread("KeyboardDriver.watchModifiers");
    if (session_.input.isActive()) {
        pruneCloseFollowups();
        pollModifiers();
    }
}

void KeyboardDriver::pollModifiers() {
    platform::EventInput& events = host_.eventInput;
    if (events.isSecureEventInputEnabled()) {
        session_.shortcutSession.observeProtection(true);
    }
    const std::uint64_t flags = events.flagsState();
    if ((flags & (EventFlags::control | EventFlags::option)) != 0) {
        endSession();
        return;
    }
    const bool protectedSession = session_.shortcutSession.protectedSession;
    SwitcherInput fed;
    if ((flags & EventFlags::command) != 0) {
        session_.commandReleasePolled = false;
        if (!protectedSession) {
            return;
        }
        if ((flags & EventFlags::shift) == 0) {
            session_.shortcutSession.shift = false;
            session_.held.release(HeldNavigation::Key::shift, now());
            return;
        }
        if (session_.shortcutSession.shift) {
            return;
        }
        session_.shortcutSession.shift = true;
        fed = SwitcherInput{SwitcherKey::shift, true, true, false, false};
    } else if (protectedSession) {
        fed = SwitcherInput{SwitcherKey::command, false, false, false, false};
    } else {
        // The tap may not have run the release event yet: a normal switch commits through it.
        // Only a release two ticks in a row see was lost.
        if (!session_.commandReleasePolled) {
            session_.commandReleasePolled = true;
            return;
        }
        endSession();
        return;
    }
    const SwitcherCore::InputDecision decision = session_.input.handle(fed, hasWindows());
    if (decision.effect) {
        apply(*decision.effect, fed.key, fed.key == SwitcherKey::shift, true, session_.continuity,
              session_.pointer);
    }
}

void KeyboardDriver::repeatTick() {
    assertOnInputThread("KeyboardDriver.repeatTick");
    if (!session_.input.isActive() || !session_.held.isHolding()) {
        session_.repeatTimer.park();
        return;
    }
    platform::EventInput& events = host_.eventInput;
    const std::uint64_t flags = events.flagsState();
    const double current = now();
    if (!commandAlone(flags)) {
        session_.held.cancel();
        session_.repeatTimer.park();
        return;
    }
    if (session_.held.isTabHeld() && !session_.shortcutSession.protectedSession) {
        session_.traceNextTabHold = false;
        session_.held.observePhysicalTab(events.keyState(tabKeyCode), current);
    }
    if ((flags & EventFlags::shift) == 0) {
        session_.held.release(HeldNavigation::Key::shift, current);
    }
    if (!session_.held.isHolding()) {
        session_.repeatTimer.park();
        return;
    }
    if (const auto step = session_.held.step(current)) {
        session_.cursor.step(*step);
        resetApplicationCommit();
        signalFlush();
    }
}

} // namespace SwitcherApp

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
    return ((flags >> 18) & 7) == 4;
}

} // namespace

void KeyboardDriver::watchModifiers() {
    assertOnInputThread("KeyboardDriver.watchModifiers");
    if (input_.isActive()) {
        pruneCloseFollowups();
        pollModifiers();
    }
}

void KeyboardDriver::pollModifiers() {
    platform::EventInput& events = host_.eventInput;
    if (events.isSecureEventInputEnabled()) {
        shortcutSession_.observeProtection(true);
    }
    const std::uint64_t flags = events.flagsState();
    if ((flags & (EventFlags::control | EventFlags::option)) != 0) {
        endSession();
        return;
    }
    const bool protectedSession = shortcutSession_.protectedSession;
    SwitcherInput fed;
    if ((flags & EventFlags::command) != 0) {
        commandReleasePolled_ = false;
        if (!protectedSession) {
            return;
        }
        if ((flags & EventFlags::shift) == 0) {
            shortcutSession_.shift = false;
            held_.release(HeldNavigation::Key::shift, now());
            return;
        }
        if (shortcutSession_.shift) {
            return;
        }
        shortcutSession_.shift = true;
        fed = SwitcherInput{SwitcherKey::shift, true, true, false, false};
    } else if (protectedSession) {
        fed = SwitcherInput{SwitcherKey::command, false, false, false, false};
    } else {
        // The tap may not have run the release event yet: a normal switch commits through it.
        // Only a release two ticks in a row see was lost.
        if (!commandReleasePolled_) {
            commandReleasePolled_ = true;
            return;
        }
        endSession();
        return;
    }
    const SwitcherCore::InputDecision decision = input_.handle(fed, hasWindows());
    if (decision.effect) {
        apply(*decision.effect, fed.key, fed.key == SwitcherKey::shift, true, sessionContinuity_,
              pointer_);
    }
}

void KeyboardDriver::repeatTick() {
    assertOnInputThread("KeyboardDriver.repeatTick");
    if (!input_.isActive() || !held_.isHolding()) {
        repeatTimer_.park();
        return;
    }
    platform::EventInput& events = host_.eventInput;
    const std::uint64_t flags = events.flagsState();
    const double current = now();
    if (!commandAlone(flags)) {
        held_.cancel();
        repeatTimer_.park();
        return;
    }
    if (held_.isTabHeld() && !shortcutSession_.protectedSession) {
        traceNextTabHold_ = false;
        held_.observePhysicalTab(events.keyState(tabKeyCode), current);
    }
    if ((flags & EventFlags::shift) == 0) {
        held_.release(HeldNavigation::Key::shift, current);
    }
    if (!held_.isHolding()) {
        repeatTimer_.park();
        return;
    }
    if (const auto step = held_.step(current)) {
        cursor_.step(*step);
        resetApplicationCommit();
        signalFlush();
    }
}

} // namespace SwitcherApp

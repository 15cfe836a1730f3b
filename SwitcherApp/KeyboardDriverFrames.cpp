// Input frames: a change of the session only stamps it and signals the flush source; the flush
// publishes one frame from the state as it is then, however many changes came before it.

#include "SwitcherApp/KeyboardDriver.h"

#include <utility>

namespace SwitcherApp {

void KeyboardDriver::signalFlush() {
    if (!session_.input.isActive()) {
        session_.held.cancel();
        session_.shortcutSession.reset();
    }
    session_.stamp = displayStamp_.fetch_add(1, std::memory_order_acq_rel) + 1;
    session_.flushSource.signal();
}

void KeyboardDriver::rearm(platform::Timer& timer, double delay) {
    // Only a parked timer gets a new date, so that a running cadence is not disturbed.
    if (timer && timer.nextFireDate() > now() + 1) {
        timer.scheduleAfter(delay);
    }
}

InputFrame KeyboardDriver::frame() const {
    InputFrame frame;
    frame.continuity = session_.continuity;
    frame.stamp = session_.stamp;
    frame.session = session_.id;
    frame.snapshot = session_.ready;
    frame.index = session_.cursor.index;
    frame.active = session_.input.isActive();
    frame.beganAt = session_.beganAt;
    frame.pointer = session_.pointer;
    frame.display = session_.display;
    if (!frame.active && session_.pendingTarget &&
        session_.monitoredIntent == session_.pendingGeneration &&
        clock_.isCurrent(session_.pendingGeneration)) {
        frame.commit = PresentationCommit{session_.pendingGeneration,
                                          static_cast<double>(session_.pendingAt) / 1e9};
    }
    return frame;
}

void KeyboardDriver::flush() {
    assertOnInputThread("KeyboardDriver.flush");
    // Taps the system switched off since the last flush.
    if (session_.motionRecovery.pendingReason && session_.motionTap) {
        const bool wanted = motionTapWanted();
        const bool enabled = session_.motionTap->isEnabled();
        session_.motionRecovery.pendingReason.reset();
        session_.motionEnabled = enabled;
        if (wanted && !enabled) {
            abandonSession();
        }
    }
    if (session_.rearmKeys) {
        session_.rearmKeys = false;
        if (session_.tap) {
            session_.tap->setEnabled(session_.inputEnabled);
        }
    }
    syncMotionTap();

    const bool active = session_.input.isActive();
    if (active) {
        rearm(session_.releaseWatchdog, watchdogInterval);
    } else {
        session_.releaseWatchdog.park();
    }
    if (active && session_.held.isHolding()) {
        rearm(session_.repeatTimer, repeatInterval);
    } else {
        session_.repeatTimer.park();
    }
    if (onFrame) {
        onFrame(frame());
    }
    if (!active && session_.pending) {
        installSnapshot(std::exchange(session_.pending, nullptr));
    }
    pollUpdateTermination();
}

void KeyboardDriver::installPointerSurface(const SwitcherCore::PointerSurface& surface,
                                           std::uint64_t version) {
    assertOnInputThread("KeyboardDriver.installPointerSurface");
    if (!session_.input.isActive() || surface.session != session_.id ||
        version != pointerVersion_.load(std::memory_order_acquire)) {
        return;
    }
    session_.pointerSurface = surface;
    pointerSession_.store(session_.id, std::memory_order_seq_cst);
    syncMotionTap();
}

} // namespace SwitcherApp

// Input frames: a change of the session only stamps it and signals the flush source; the flush
// publishes one frame from the state as it is then, however many changes came before it.

#include "SwitcherApp/KeyboardDriver.h"

#include <utility>

namespace SwitcherApp {

void KeyboardDriver::signalFlush() {
    if (!input_.isActive()) {
        held_.cancel();
        shortcutSession_.reset();
    }
    stamp_ = displayStamp_.fetch_add(1, std::memory_order_acq_rel) + 1;
    flushSource_.signal();
}

void KeyboardDriver::rearm(platform::Timer& timer, double delay) {
    // Only a parked timer gets a new date, so that a running cadence is not disturbed.
    if (timer && timer.nextFireDate() > now() + 1) {
        timer.scheduleAfter(delay);
    }
}

InputFrame KeyboardDriver::frame() const {
    InputFrame frame;
    frame.continuity = sessionContinuity_;
    frame.stamp = stamp_;
    frame.session = session_;
    frame.snapshot = ready_;
    frame.index = cursor_.index;
    frame.active = input_.isActive();
    frame.beganAt = beganAt_;
    frame.pointer = pointer_;
    frame.display = sessionDisplay_;
    if (!frame.active && pendingTarget_ && monitoredIntent_ == pendingGeneration_ &&
        clock_.isCurrent(pendingGeneration_)) {
        frame.commit =
            PresentationCommit{pendingGeneration_, static_cast<double>(pendingAt_) / 1e9};
    }
    return frame;
}

void KeyboardDriver::flush() {
    assertOnInputThread("KeyboardDriver.flush");
    // Taps the system switched off since the last flush.
    if (motionRecovery_.pendingReason && motionTap_) {
        const bool wanted = motionTapWanted();
        const bool enabled = motionTap_->isEnabled();
        motionRecovery_.pendingReason.reset();
        motionEnabled_ = enabled;
        if (wanted && !enabled) {
            abandonSession();
        }
    }
    if (rearmKeys_) {
        rearmKeys_ = false;
        if (tap_) {
            tap_->setEnabled(inputEnabled_);
        }
    }
    syncMotionTap();

    const bool active = input_.isActive();
    if (active) {
        rearm(releaseWatchdog_, watchdogInterval);
    } else {
        releaseWatchdog_.park();
    }
    if (active && held_.isHolding()) {
        rearm(repeatTimer_, repeatInterval);
    } else {
        repeatTimer_.park();
    }
    if (onFrame) {
        onFrame(frame());
    }
    if (!active && pending_) {
        installSnapshot(std::exchange(pending_, nullptr));
    }
    pollUpdateTermination();
}

void KeyboardDriver::installPointerSurface(const SwitcherCore::PointerSurface& surface,
                                           std::uint64_t version) {
    assertOnInputThread("KeyboardDriver.installPointerSurface");
    if (!input_.isActive() || surface.session != session_ ||
        version != pointerVersion_.load(std::memory_order_acquire)) {
        return;
    }
    pointerSurface_ = surface;
    pointerSession_.store(session_, std::memory_order_seq_cst);
    syncMotionTap();
}

} // namespace SwitcherApp

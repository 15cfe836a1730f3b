#pragma once

// What the switcher presenter needs of the input driver: the atomics it reads and writes to
// tell whether a frame is current and to hand the pointer surface over, and the work it posts
// to the input thread. The keyboard driver implements it; tests hand frames from a fake.

#include "core/InputNavigation.h"
#include "platform/Job.h"

#include <atomic>
#include <cstdint>

namespace SwitcherApp {

class PresenterDriver {
public:
    virtual ~PresenterDriver() = default;

    // The state of the driver's input continuity: bit 0 says that input is enabled, and every
    // enable or disable gives it a new value. Read with acquire ordering.
    virtual const std::atomic<std::uint64_t>& continuity() const = 0;
    // Advanced by every change of the driver's session state. Read with acquire ordering.
    virtual const std::atomic<std::uint64_t>& displayStamp() const = 0;
    // The session whose pointer surface the input thread uses; 0 while none.
    virtual std::atomic<std::uint64_t>& pointerSession() = 0;
    // The version of the latest pointer surface announced to the input thread.
    virtual std::atomic<std::uint64_t>& pointerVersion() = 0;

    // Runs `work` on the input thread; dropped while that thread does not run. Any thread.
    virtual void performOnInputThread(platform::Job work) = 0;
    // Input thread: takes `surface` for hit-testing when its session runs and `version` is
    // still the latest announced.
    virtual void installPointerSurface(const SwitcherCore::PointerSurface& surface,
                                       std::uint64_t version) = 0;
    // Input thread: enables or disables the pointer-motion tap as the session now needs it.
    virtual void syncMotionTap() = 0;
    // Seconds the panel may stay after the commit `intent` made at `committedAt` (uptime
    // seconds) while its activation runs; 0 when it should go now. Any thread.
    virtual double handoffDelay(std::uint64_t intent, double committedAt) = 0;
};

} // namespace SwitcherApp

/*
 * Runs the keyboard driver's own input thread. start creates a run-loop thread whose first job
 * installs the taps, the flush source and the timers; endInputThread tears them down and stops the
 * loop; shutdown drives that from the main thread and joins the thread. A mutex guards thread_,
 * endedThread_ and runLoop_, and runLoop_ is how any thread posts work in. The low bit of the
 * continuity token says whether input is enabled: setEnabled changes it on any thread, and tap
 * callbacks and syncKeyTap read it on the input thread.
 */
#include "SwitcherApp/KeyboardDriver.h"

#include "platform/Log.h"

#include <cmath>
#include <utility>

namespace SwitcherApp {

using platform::EventTapLocation;
using platform::EventTapOptions;
using platform::EventTapPlacement;
using platform::EventType;
using platform::InputEvent;

std::shared_ptr<KeyboardDriver>
KeyboardDriver::make(const platform::Host& host, ActivationBoundary& activator, IntentClock& clock,
                     std::atomic<std::uint64_t>& externalInteractionAt,
                     std::shared_ptr<const WindowSnapshot> snapshot) {
    // Construction goes through make so the driver is always held by a shared_ptr, which
    // weak_from_this in every posted job and tap callback needs.
    return std::make_shared<KeyboardDriver>(Passkey{}, host, activator, clock,
                                            externalInteractionAt, std::move(snapshot));
}

KeyboardDriver::KeyboardDriver(Passkey, const platform::Host& host, ActivationBoundary& activator,
                               IntentClock& clock,
                               std::atomic<std::uint64_t>& externalInteractionAt,
                               std::shared_ptr<const WindowSnapshot> snapshot)
    : host_(host), activator_(activator), clock_(clock),
      externalInteractionAt_(externalInteractionAt),
      retire_(host.scheduler.makeSerialQueue(std::string(retireLabel))),
      session_(std::move(snapshot),
               SwitcherCore::HeldNavigation(host.eventInput.keyRepeatDelay(),
                                            host.eventInput.keyRepeatInterval()),
               commandLimit) {}

KeyboardDriver::~KeyboardDriver() {
    bool onInputThread = false;
    {
        std::lock_guard lock(lifecycle_);
        // shutdown asserts the main thread while a thread exists and waits on the main loop, so a
        // last reference dropped inside an input-thread job must end the thread inline instead.
        onInputThread = thread_ && thread_->loop().isCurrent();
    }
    if (onInputThread) {
        // The last reference went in one of the input thread's own jobs: tear down here; the
        // thread ends by itself once that job returns.
        endInputThread();
    } else {
        shutdown();
    }
}

// ---- Thread and run loop

void KeyboardDriver::start() {
    // A thread that ended earlier is moved out under the lock and joined only after the lock is
    // released; a start while a thread exists does nothing.
    std::unique_ptr<platform::RunLoopThread> ended;
    {
        std::lock_guard lock(lifecycle_);
        if (thread_) {
            return;
        }
        ended = std::move(endedThread_);
        thread_ = host_.scheduler.makeRunLoopThread(std::string(threadLabel));
        platform::RunLoop& loop = thread_->loop();
        // The thread's first job is its body; until it has run, work for the thread is dropped.
        loop.post(platform::weakly(weak_from_this(),
                                   [&loop](KeyboardDriver& self) { self.runInputThread(loop); }));
    }
    // Joins the thread that ended before, which has finished its last job or is about to.
    ended.reset();
}

void KeyboardDriver::runInputThread(platform::RunLoop& loop) {
    // Bound first, so that the thread check right after and every later entry find this loop.
    session_.bind(loop);
    assertOnInputThread("KeyboardDriver.runInputThread");
    session_.ending = false;
    session_.flushSource =
        loop.makeSource(platform::weakly(weak_from_this(), &KeyboardDriver::flush));
    // Both timers are created with kNever as their first fire time; the flush source runs only
    // when signaled.
    session_.releaseWatchdog =
        loop.makeTimer(platform::kNever, watchdogInterval,
                       platform::weakly(weak_from_this(), &KeyboardDriver::watchModifiers));
    session_.repeatTimer =
        loop.makeTimer(platform::kNever, repeatInterval,
                       platform::weakly(weak_from_this(), &KeyboardDriver::repeatTick));

    // Each callback holds the driver weakly; once the driver is gone it returns false, so the
    // event is not swallowed.
    const auto callback = [this](bool motion) -> platform::EventTapCallback {
        return [weak = weak_from_this(), motion](std::uint32_t type, const InputEvent& event) {
            const auto self = weak.lock();
            return self && self->tapCallback(type, event, motion);
        };
    };
    platform::EventInput& events = host_.eventInput;
    session_.motionTap = events.createTap(EventTapLocation::session, EventTapPlacement::headInsert,
                                          EventTapOptions::default_, motionMask, callback(true));
    session_.motionEnabled = false;
    // The motion tap starts disabled; syncMotionTap turns it on only when motionTapWanted says so.
    if (session_.motionTap) {
        session_.motionTap->setEnabled(false);
        session_.motionTap->addToRunLoop(loop);
    }
    // Without a motion tap, pointer motion comes through the key tap.
    session_.tap = events.createTap(
        EventTapLocation::session, EventTapPlacement::headInsert, EventTapOptions::default_,
        keyMask | (session_.motionTap ? 0 : motionMask), callback(false));
    // Without the key tap the thread has no work: endInputThread tears down, which posts
    // onAvailability(false), and stops the loop.
    if (!session_.tap) {
        endInputThread();
        return;
    }
    session_.tap->addToRunLoop(loop);
    {
        std::lock_guard lock(lifecycle_);
        // Setting runLoop_ only now is what opens performOnInputThread; anything sent before this
        // was never posted.
        runLoop_ = &loop;
    }
    syncKeyTap();
    host_.scheduler.mainLoop().post(platform::weakly(weak_from_this(), [](KeyboardDriver& self) {
        if (self.onAvailability) {
            self.onAvailability(true);
        }
    }));
}

void KeyboardDriver::performOnInputThread(platform::Job work) {
    std::lock_guard lock(lifecycle_);
    // While runLoop_ is set the loop runs: it stops only after teardown has cleared it.
    if (runLoop_ != nullptr) {
        runLoop_->post(std::move(work));
    }
}

bool KeyboardDriver::hasRunLoop() const {
    std::lock_guard lock(lifecycle_);
    return runLoop_ != nullptr;
}

bool KeyboardDriver::hasThread() const {
    std::lock_guard lock(lifecycle_);
    return thread_ != nullptr;
}

void KeyboardDriver::endInputThread() {
    // Only a call that finds the session still bound tears down, so a second call goes straight to
    // stopping.
    if (session_.loop() != nullptr) {
        assertOnInputThread("KeyboardDriver.endInputThread");
        teardown();
        session_.unbind();
    }
    {
        std::lock_guard lock(lifecycle_);
        // A thread whose body never ran (its driver went first) has nothing to tear down.
        if (thread_) {
            // teardown has already moved thread_ into endedThread_; this move matters only when
            // teardown did not run.
            endedThread_ = std::move(thread_);
        }
        if (endedThread_) {
            endedThread_->loop().stop();
        }
        // ended_ is the flag shutdown's main-loop wait polls.
        ended_.store(true);
    }
    // Wakes a shutdown that waits on the main loop. The thread object stays for `start` or
    // `shutdown` to join.
    host_.scheduler.mainLoop().post([] {});
}

void KeyboardDriver::teardown() {
    finishUpdateTermination()(false);
    // Advancing the clock's generation makes every earlier intent mismatch, so handoffDelay
    // returns 0 for them.
    clock_.advance();
    clearSession();
    // Settlements posted from now on are dropped with the run loop: commands still pending
    // must not refuse commits for ever.
    session_.pendingCommands.clear();
    session_.releaseWatchdog.cancel();
    session_.repeatTimer.cancel();
    // The taps leave the run loop before they, and the flush source, are released.
    if (session_.tap) {
        session_.tap->removeFromRunLoop();
    }
    if (session_.motionTap) {
        session_.motionTap->removeFromRunLoop();
    }
    session_.flushSource.cancel();
    session_.tap.reset();
    session_.motionTap.reset();
    session_.motionEnabled = false;
    session_.inputEnabled = false;
    session_.rearmKeys = false;
    {
        std::lock_guard lock(lifecycle_);
        // Cleared under the lock, so performOnInputThread stops posting before the loop is
        // stopped.
        runLoop_ = nullptr;
        endedThread_ = std::move(thread_);
    }
    host_.scheduler.mainLoop().post(platform::weakly(weak_from_this(), [](KeyboardDriver& self) {
        if (self.onAvailability) {
            self.onAvailability(false);
        }
    }));
}

void KeyboardDriver::shutdown() {
    // With a thread present this must run on the main thread: it posts the teardown and spins the
    // main loop until ended_ is set; with none, it only joins a thread that ended by itself.
    platform::RunLoop* loop = nullptr;
    std::unique_ptr<platform::RunLoopThread> ended;
    {
        std::lock_guard lock(lifecycle_);
        if (thread_) {
            host_.scheduler.assertMainThread("KeyboardDriver.shutdown");
            loop = &thread_->loop();
            // Reset under the lock so that only the coming endInputThread can satisfy the wait.
            ended_.store(false);
        } else {
            ended = std::move(endedThread_);
        }
    }
    if (loop != nullptr) {
        // The destructor may call this, so the job holds the driver by its address: it runs
        // before this call returns, or is dropped with a loop that already ended.
        loop->post([this] { endInputThread(); });
        platform::MainLoop& main = host_.scheduler.mainLoop();
        // Repeats until ended_ is set, and leaves early only when runUntil reports the main loop
        // exhausted.
        while (!ended_.load() && main.runUntil([this] { return ended_.load(); }) !=
                                     platform::MainLoop::RunOutcome::exhausted) {
        }
        std::lock_guard lock(lifecycle_);
        ended = std::move(endedThread_);
    }
    // Joins the thread: its last job has finished once this returns.
    ended.reset();
}

// ---- Taps

bool KeyboardDriver::tapCallback(std::uint32_t type, const InputEvent& event, bool motionTap) {
    assertOnInputThread("KeyboardDriver.tapCallback");
    const std::uint64_t token = continuity_.state.load(std::memory_order_acquire);
    // An even token means input is off: every event passes through untouched.
    if ((token & 1) == 0) {
        return false;
    }
    if (type == EventType::tapDisabledByTimeout || type == EventType::tapDisabledByUserInput) {
        // A disabled motion tap is left for the next flush to recover: the reason is noted, the
        // flush signaled, and the notice goes no further.
        if (motionTap) {
            session_.motionRecovery.note(MotionTapRecovery::reasonOf(type));
            session_.flushSource.signal();
            return false;
        }
        // A disabled key tap is marked for rearming, and the notice still goes to decide.
        session_.rearmKeys = true;
    }
    if (decide(type, event, token)) {
        return true;
    }
    // A key-down or mouse-down that other applications see.
    constexpr std::uint64_t interactions = platform::eventMaskBit(EventType::leftMouseDown) |
                                           platform::eventMaskBit(EventType::rightMouseDown) |
                                           platform::eventMaskBit(EventType::keyDown) |
                                           platform::eventMaskBit(EventType::otherMouseDown);
    // Events that passed through and are key-downs or mouse-downs stamp the uptime in nanoseconds
    // into the counter shared with the window service.
    if ((platform::eventMaskBit(type) & interactions) != 0) {
        externalInteractionAt_.store(host_.clock.uptimeNanoseconds(), std::memory_order_seq_cst);
    }
    return false;
}

void KeyboardDriver::syncKeyTap() {
    // The same low-bit test tapCallback makes on every event.
    session_.inputEnabled = (continuity_.state.load(std::memory_order_acquire) & 1) != 0;
    if (session_.tap && !session_.tap->isValid()) {
        // The port died: the run loop ends with the teardown job.
        if (!session_.ending) {
            session_.ending = true;
            performOnInputThread(
                platform::weakly(weak_from_this(), &KeyboardDriver::endInputThread));
        }
        return;
    }
    if (session_.tap) {
        session_.tap->setEnabled(session_.inputEnabled);
    }
    syncMotionTap();
}

void KeyboardDriver::syncMotionTap() {
    assertOnInputThread("KeyboardDriver.syncMotionTap");
    if (!session_.motionTap) {
        return;
    }
    const bool wanted = motionTapWanted();
    // The tap is only switched when the wanted state changes.
    if (wanted != session_.motionEnabled) {
        session_.motionEnabled = wanted;
        session_.motionTap->setEnabled(wanted);
    }
}

bool KeyboardDriver::motionTapWanted() const {
    if (!session_.inputEnabled) {
        return false;
    }
    // The pointer surface counts as shown only for the session pointerSession_ names;
    // setEnabled(false) stores 0 there.
    const bool surfaceShown = session_.pointerSurface.has_value() &&
                              pointerSession_.load(std::memory_order_acquire) == session_.id;
    return session_.pointerSelection.needsMotionEvents(session_.input.isActive(), surfaceShown);
}

// ---- Enabling and disabling

void KeyboardDriver::setEnabled(bool enabled) {
    // The token changes first, so tap callbacks see the new state even before the posted
    // applyEnabled runs.
    continuity_.set(enabled);
    if (!enabled) {
        // Disabling suspends the clock, advances its generation and bumps the display stamp and
        // pointer version so no value read before equals the current one, then turns the motion
        // tap off on the input thread.
        clock_.suspended.store(true, std::memory_order_release);
        clock_.advance();
        displayStamp_.fetch_add(1, std::memory_order_acq_rel);
        pointerVersion_.fetch_add(1, std::memory_order_acq_rel);
        pointerSession_.store(0, std::memory_order_release);
        performOnInputThread(platform::weakly(weak_from_this(), &KeyboardDriver::syncMotionTap));
    } else {
        // Enabling advances the generation before lifting the suspension, so no intent from before
        // the disable is current once handoffDelay stops returning 0 for suspension.
        clock_.advance();
        clock_.suspended.store(false, std::memory_order_release);
    }
    performOnInputThread(platform::weakly(
        weak_from_this(), [enabled](KeyboardDriver& self) { self.applyEnabled(enabled); }));
}

void KeyboardDriver::applyEnabled(bool enabled) {
    assertOnInputThread("KeyboardDriver.applyEnabled");
    if (!enabled) {
        clearSession();
    }
    syncKeyTap();
}

void KeyboardDriver::reset(bool keepSession) {
    assertOnInputThread("KeyboardDriver.reset");
    // keepSession false clears the session; in both cases the taps follow the current token.
    if (!keepSession) {
        clearSession();
    }
    syncKeyTap();
}

void KeyboardDriver::clearSession() {
    // Leaves the snapshots, the session id, continuity and pendingCommands as they are.
    session_.lastInputInterruptionAt = now();
    session_.motionRecovery.pendingReason.reset();
    session_.monitoredIntent = 0;
    session_.input.cancel();
    session_.held.cancel();
    session_.debt.reset();
    session_.pointerSelection.reset();
    session_.shiftMask = 0;
    session_.traceNextTabHold = false;
    session_.pointerSurface.reset();
    session_.closeFollowups.clear();
    session_.closeSelectionTargets.clear();
    session_.pendingOrigin.reset();
    session_.pendingTarget.reset();
    // The flush is signaled for a later turn and also run right away.
    signalFlush();
    flush();
}

// ---- Any thread

double KeyboardDriver::handoffDelay(std::uint64_t intent, double committedAt) {
    // Seconds left of handoffLimit after committedAt, or 0 when the clock is suspended, the intent
    // is not the current generation, the activator already finished it, or a time is not finite.
    // With a limit of 0.3, committed at 10.0 and now 10.1 gives 0.2; now 10.4, or a commit dated
    // after now, gives 0.
    const double current = now();
    if (clock_.suspended.load(std::memory_order_acquire) ||
        intent != clock_.generation.load(std::memory_order_acquire) ||
        activator_.finishedForPresentation.latest.load(std::memory_order_acquire) >= intent ||
        !std::isfinite(current) || !std::isfinite(committedAt)) {
        return 0;
    }
    const double left = committedAt + handoffLimit - current;
    return committedAt <= current && left >= 0 ? left : 0;
}

} // namespace SwitcherApp

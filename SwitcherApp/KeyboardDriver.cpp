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
      ready_(snapshot ? std::move(snapshot) : WindowSnapshot::empty()),
      held_(host.eventInput.keyRepeatDelay(), host.eventInput.keyRepeatInterval()) {
    closeFollowups_.reserve(commandLimit);
    closeSelectionTargets_.reserve(commandLimit);
    pendingCommands_.reserve(commandLimit);
}

KeyboardDriver::~KeyboardDriver() {
    bool onInputThread = false;
    {
        std::lock_guard lock(lifecycle_);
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
        loop.post([weak = weak_from_this(), &loop] {
            if (auto self = weak.lock()) {
                self->runInputThread(loop);
            }
        });
    }
    // Joins the thread that ended before, which has finished its last job or is about to.
    ended.reset();
}

void KeyboardDriver::assertOnInputThread(std::string_view what) const {
    const platform::RunLoop* loop = inputLoop_.load(std::memory_order_acquire);
    if (loop == nullptr) {
        platform::fatal(std::string(what) + " must run on \"" + std::string(threadLabel) +
                        "\", which does not run");
    }
    loop->assertCurrent(what);
}

void KeyboardDriver::runInputThread(platform::RunLoop& loop) {
    inputLoop_.store(&loop, std::memory_order_release);
    assertOnInputThread("KeyboardDriver.runInputThread");
    ending_ = false;
    flushSource_ = loop.makeSource(weakJob(&KeyboardDriver::flush));
    releaseWatchdog_ = loop.makeTimer(platform::kNever, watchdogInterval,
                                      weakJob(&KeyboardDriver::watchModifiers));
    repeatTimer_ =
        loop.makeTimer(platform::kNever, repeatInterval, weakJob(&KeyboardDriver::repeatTick));

    const auto callback = [this](bool motion) -> platform::EventTapCallback {
        return [weak = weak_from_this(), motion](std::uint32_t type, const InputEvent& event) {
            const auto self = weak.lock();
            return self && self->tapCallback(type, event, motion);
        };
    };
    platform::EventInput& events = host_.eventInput;
    motionTap_ = events.createTap(EventTapLocation::session, EventTapPlacement::headInsert,
                                  EventTapOptions::default_, motionMask, callback(true));
    motionEnabled_ = false;
    if (motionTap_) {
        motionTap_->setEnabled(false);
        motionTap_->addToRunLoop(loop);
    }
    // Without a motion tap, pointer motion comes through the key tap.
    tap_ = events.createTap(EventTapLocation::session, EventTapPlacement::headInsert,
                            EventTapOptions::default_, keyMask | (motionTap_ ? 0 : motionMask),
                            callback(false));
    if (!tap_) {
        endInputThread();
        return;
    }
    tap_->addToRunLoop(loop);
    {
        std::lock_guard lock(lifecycle_);
        runLoop_ = &loop;
    }
    syncKeyTap();
    host_.scheduler.mainLoop().post([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->onAvailability) {
            self->onAvailability(true);
        }
    });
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
    if (inputLoop_.load(std::memory_order_acquire) != nullptr) {
        assertOnInputThread("KeyboardDriver.endInputThread");
        teardown();
        inputLoop_.store(nullptr, std::memory_order_release);
    }
    {
        std::lock_guard lock(lifecycle_);
        // A thread whose body never ran (its driver went first) has nothing to tear down.
        if (thread_) {
            endedThread_ = std::move(thread_);
        }
        if (endedThread_) {
            endedThread_->loop().stop();
        }
        ended_.store(true);
    }
    // Wakes a shutdown that waits on the main loop. The thread object stays for `start` or
    // `shutdown` to join.
    host_.scheduler.mainLoop().post([] {});
}

void KeyboardDriver::teardown() {
    finishUpdateTermination()(false);
    clock_.advance();
    clearSession();
    // Settlements posted from now on are dropped with the run loop: commands still pending
    // must not refuse commits for ever.
    pendingCommands_.clear();
    releaseWatchdog_.cancel();
    repeatTimer_.cancel();
    if (tap_) {
        tap_->removeFromRunLoop();
    }
    if (motionTap_) {
        motionTap_->removeFromRunLoop();
    }
    flushSource_.cancel();
    tap_.reset();
    motionTap_.reset();
    motionEnabled_ = false;
    inputEnabled_ = false;
    rearmKeys_ = false;
    {
        std::lock_guard lock(lifecycle_);
        runLoop_ = nullptr;
        endedThread_ = std::move(thread_);
    }
    host_.scheduler.mainLoop().post([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->onAvailability) {
            self->onAvailability(false);
        }
    });
}

void KeyboardDriver::shutdown() {
    platform::RunLoop* loop = nullptr;
    std::unique_ptr<platform::RunLoopThread> ended;
    {
        std::lock_guard lock(lifecycle_);
        if (thread_) {
            host_.scheduler.assertMainThread("KeyboardDriver.shutdown");
            loop = &thread_->loop();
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
    if ((token & 1) == 0) {
        return false;
    }
    if (type == EventType::tapDisabledByTimeout || type == EventType::tapDisabledByUserInput) {
        if (motionTap) {
            motionRecovery_.note(type == EventType::tapDisabledByTimeout ? 1 : 2);
            flushSource_.signal();
            return false;
        }
        rearmKeys_ = true;
    }
    if (decide(type, event, token)) {
        return true;
    }
    // A key-down or mouse-down that other applications see.
    constexpr std::uint64_t interactions = platform::eventMaskBit(EventType::leftMouseDown) |
                                           platform::eventMaskBit(EventType::rightMouseDown) |
                                           platform::eventMaskBit(EventType::keyDown) |
                                           platform::eventMaskBit(EventType::otherMouseDown);
    if ((platform::eventMaskBit(type) & interactions) != 0) {
        externalInteractionAt_.store(host_.clock.uptimeNanoseconds(), std::memory_order_seq_cst);
    }
    return false;
}

void KeyboardDriver::syncKeyTap() {
    inputEnabled_ = (continuity_.state.load(std::memory_order_acquire) & 1) != 0;
    if (tap_ && !tap_->isValid()) {
        // The port died: the run loop ends with the teardown job.
        if (!ending_) {
            ending_ = true;
            performOnInputThread(weakJob(&KeyboardDriver::endInputThread));
        }
        return;
    }
    if (tap_) {
        tap_->setEnabled(inputEnabled_);
    }
    syncMotionTap();
}

void KeyboardDriver::syncMotionTap() {
    assertOnInputThread("KeyboardDriver.syncMotionTap");
    if (!motionTap_) {
        return;
    }
    const bool wanted = motionTapWanted();
    if (wanted != motionEnabled_) {
        motionEnabled_ = wanted;
        motionTap_->setEnabled(wanted);
    }
}

bool KeyboardDriver::motionTapWanted() const {
    if (!inputEnabled_) {
        return false;
    }
    const bool surfaceShown =
        pointerSurface_.has_value() && pointerSession_.load(std::memory_order_acquire) == session_;
    return pointerSelection_.needsMotionEvents(input_.isActive(), surfaceShown);
}

// ---- Enabling and disabling

void KeyboardDriver::setEnabled(bool enabled) {
    continuity_.set(enabled);
    if (!enabled) {
        clock_.suspended.store(true, std::memory_order_release);
        clock_.advance();
        displayStamp_.fetch_add(1, std::memory_order_acq_rel);
        pointerVersion_.fetch_add(1, std::memory_order_acq_rel);
        pointerSession_.store(0, std::memory_order_release);
        performOnInputThread(weakJob(&KeyboardDriver::syncMotionTap));
    } else {
        clock_.advance();
        clock_.suspended.store(false, std::memory_order_release);
    }
    performOnInputThread([weak = weak_from_this(), enabled] {
        if (auto self = weak.lock()) {
            self->applyEnabled(enabled);
        }
    });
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
    if (!keepSession) {
        clearSession();
    }
    syncKeyTap();
}

void KeyboardDriver::clearSession() {
    lastInputInterruptionAt_ = now();
    motionRecovery_.pendingReason.reset();
    monitoredIntent_ = 0;
    input_.cancel();
    held_.cancel();
    debt_.reset();
    pointerSelection_.reset();
    shiftMask_ = 0;
    traceNextTabHold_ = false;
    pointerSurface_.reset();
    closeFollowups_.clear();
    closeSelectionTargets_.clear();
    pendingOrigin_.reset();
    pendingTarget_.reset();
    signalFlush();
    flush();
}

// ---- Any thread

double KeyboardDriver::handoffDelay(std::uint64_t intent, double committedAt) {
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

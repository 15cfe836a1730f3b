#pragma once

// The input driver of the switcher. It owns the thread "Switcher input" with its run loop; there
// it receives keyboard and pointer events from two session event taps, runs the switcher
// session on its own copy of the catalog, and publishes every change of the session as an
// InputFrame. Commits and window commands go to activation through the ActivationBoundary.
//
// Threads. The session state (InputSession) belongs to the input thread; other threads reach it
// only by `performOnInputThread`. The values other threads read are atomics (`continuity`,
// `displayStamp`, `pointerSession`, `pointerVersion`), and `lifecycle_` guards the run loop and
// thread only. Every closure the driver gives the platform or posts holds it weakly.
//
// Lifecycle. `start` makes the thread; its first job installs the taps, or tears down at once
// when the key tap cannot be made. The thread ends with the teardown job followed by the stop of
// its run loop: when the key tap's port dies, or at `shutdown`. `start` may then make a new
// thread with fresh taps.

#include "SwitcherApp/ActivationBoundary.h"
#include "SwitcherApp/InputFrame.h"
#include "SwitcherApp/InputSession.h"
#include "SwitcherApp/PresenterDriver.h"
#include "SwitcherApp/WindowModel.h"
#include "core/InputNavigation.h"
#include "core/SessionList.h"
#include "core/WindowRequest.h"
#include "platform/Completion.h"
#include "platform/EventInput.h"
#include "platform/Host.h"
#include "platform/Runtime.h"
#include "platform/Weak.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace SwitcherApp {

// Whether input is enabled, and in which epoch. Bit 0 of `state` says enabled; every enable or
// disable makes a new value, so a token taken earlier tells by equality whether input is still
// in the same enabled epoch.
class InputContinuity final {
public:
    std::atomic<std::uint64_t> state{0};

    InputContinuity() = default;
    InputContinuity(const InputContinuity&) = delete;
    InputContinuity& operator=(const InputContinuity&) = delete;

    // Enables or disables input: ((state & ~1) | enabled) + 2, written with a compare-exchange
    // so that an enable and a disable from two threads at once both count. Answers the new
    // state.
    std::uint64_t set(bool enabled) {
        std::uint64_t seen = state.load(std::memory_order_acquire);
        std::uint64_t next = 0;
        do {
            next = ((seen & ~std::uint64_t{1}) | (enabled ? 1 : 0)) + 2;
        } while (!state.compare_exchange_weak(seen, next, std::memory_order_seq_cst,
                                              std::memory_order_acquire));
        return next;
    }

    // A token is current while input is enabled and nothing changed since it was taken.
    bool isCurrent(std::uint64_t token) const {
        return (token & 1) != 0 && token == state.load(std::memory_order_acquire);
    }
};

class KeyboardDriver final : public PresenterDriver,
                             public std::enable_shared_from_this<KeyboardDriver> {
    struct Passkey {};

public:
    using FrameHandler = std::function<void(const InputFrame&)>;
    using AvailabilityHandler = std::function<void(bool)>;

    // Keeps the activator, the shared intent clock, the catalog's record of the last external
    // input (written for every key-down and mouse-down passed on) and the snapshot sessions
    // begin on; reads the key-repeat settings once. Starts nothing. Main thread.
    static std::shared_ptr<KeyboardDriver> make(const platform::Host& host,
                                                ActivationBoundary& activator, IntentClock& clock,
                                                std::atomic<std::uint64_t>& externalInteractionAt,
                                                std::shared_ptr<const WindowSnapshot> snapshot);
    KeyboardDriver(Passkey, const platform::Host& host, ActivationBoundary& activator,
                   IntentClock& clock, std::atomic<std::uint64_t>& externalInteractionAt,
                   std::shared_ptr<const WindowSnapshot> snapshot);
    // Shuts the thread down (see shutdown). Main thread, unless the last reference goes in one of
    // the input thread's own jobs: the teardown then runs there and the thread ends by itself.
    ~KeyboardDriver();
    KeyboardDriver(const KeyboardDriver&) = delete;
    KeyboardDriver& operator=(const KeyboardDriver&) = delete;

    // Input thread, synchronously for every flush; must not block.
    FrameHandler onFrame;
    // Main thread: true once the key tap is installed, false when the thread tears down. Set it
    // before `start`.
    AvailabilityHandler onAvailability;

    // ---- What the panel and the shell read and write (any thread): the continuity state,
    // the stamp of the latest change, and the pointer-surface hand-over.
    const std::atomic<std::uint64_t>& continuity() const override { return continuity_.state; }
    const std::atomic<std::uint64_t>& displayStamp() const override { return displayStamp_; }
    std::atomic<std::uint64_t>& pointerSession() override { return pointerSession_; }
    std::atomic<std::uint64_t>& pointerVersion() override { return pointerVersion_; }

    // ---- Any thread.

    // Makes the input thread unless one exists.
    void start();
    // Enables or disables input: the continuity epoch and the intent clock change at once, the
    // taps and the session follow on the input thread.
    void setEnabled(bool enabled);
    // Runs `work` on the input thread; dropped (destroyed unrun) while no thread runs.
    void performOnInputThread(platform::Job work) override;
    // Seconds the panel may keep showing after a commit at `committedAt` (uptime) while its
    // activation runs: at most 0.15 s after the commit, 0 once the activation finished or the
    // intent is no longer current.
    double handoffDelay(std::uint64_t intent, double committedAt) override;

    // Main thread: tears the input thread down and returns once it has ended. Main-loop work
    // runs meanwhile. Nothing happens when no thread exists.
    void shutdown();

    // ---- The idle check before an update relaunch. Main thread; the completions are called
    // on the main thread.

    // Whether nothing is going on: no session, no key-up or click owed, Command up and every
    // activation and command settled, with nothing changed before the answer; false while no
    // thread runs.
    void queryIdle(platform::Completion<bool> completion);
    // Waits until no session is open and activation has settled, then disables input and
    // answers true; false once 5 s without a session passed first, or when the thread ends or
    // never runs the request; true at once while no thread runs. Called at most once: a second
    // request, or `cancelUpdateTermination`, drops the waiting caller unanswered.
    void requestUpdateTermination(std::function<void(bool)> completion);

    // ---- Input thread; others post these with performOnInputThread.

    // Unless `keepSession`, ends the session; then brings the key tap in line with input.
    void reset(bool keepSession);
    // Enables or disables the motion tap as pointer tracking needs it now.
    void syncMotionTap() override;
    // The panel's pointer surface, announced as `version`: taken only for the running session
    // and while no newer surface was announced.
    void installPointerSurface(const SwitcherCore::PointerSurface& surface,
                               std::uint64_t version) override;
    // Activation reports that a close or quit command ended.
    void commandSettled(std::uint32_t id, SwitcherCore::WindowOperation operation, bool succeeded);
    // A hot-key press or release: `token` is the continuity state when it arrived, `time` its
    // event time (uptime seconds), `location` the pointer then.
    void deliverShortcut(std::uint64_t token, bool isDown, std::uint32_t id, double time,
                         SwitcherCore::Point location);
    // The shell refused the termination: the waiting caller is dropped unanswered.
    void cancelUpdateTermination();
    // A snapshot the catalog published: outside a session it becomes the ready one; during one
    // it waits as pending, and the session's own list changes only where windows went away or
    // a close revealed new ones.
    void refreshSnapshot(std::shared_ptr<const WindowSnapshot> snapshot);
    // A snapshot whose displays were prepared again: ready outside a session, pending during
    // one, which ends when its display is gone.
    void stageSnapshot(std::shared_ptr<const WindowSnapshot> snapshot);
    // Makes `snapshot` the one sessions begin on; the previous one is released on the
    // "Snapshot retirement" queue.
    void installSnapshot(std::shared_ptr<const WindowSnapshot> snapshot);
    // The shared callback of both taps: true swallows the event.
    bool tapCallback(std::uint32_t type, const platform::InputEvent& event, bool motionTap);

    // ---- Inspection, for tests: input-thread values read between runs of a ManualScheduler.
    bool isActive() const { return session_.input.isActive(); }
    const SwitcherCore::SessionCursor& cursor() const { return session_.cursor; }
    const std::shared_ptr<const WindowSnapshot>& ready() const { return session_.ready; }
    std::size_t pendingCommandCount() const { return session_.pendingCommands.size(); }
    const std::shared_ptr<const WindowSnapshot>& pending() const { return session_.pending; }
    std::uint32_t maximumKnownWindowID() const { return session_.maximumKnownWindowID; }
    const SwitcherCore::HeldNavigation& held() const { return session_.held; }
    bool hasRunLoop() const;
    bool hasThread() const;

    static constexpr std::string_view threadLabel = InputSession::threadLabel;
    static constexpr std::string_view retireLabel = "Snapshot retirement";

    // The motion tap's events, and the key tap's (which takes the motion tap's too when there is
    // no motion tap).
    static constexpr std::uint64_t motionMask =
        platform::eventMaskBit(platform::EventType::mouseMoved) |
        platform::eventMaskBit(platform::EventType::leftMouseDragged);
    static constexpr std::uint64_t keyMask =
        platform::eventMaskBit(platform::EventType::leftMouseDown) |
        platform::eventMaskBit(platform::EventType::leftMouseUp) |
        platform::eventMaskBit(platform::EventType::rightMouseDown) |
        platform::eventMaskBit(platform::EventType::keyDown) |
        platform::eventMaskBit(platform::EventType::keyUp) |
        platform::eventMaskBit(platform::EventType::flagsChanged) |
        platform::eventMaskBit(platform::EventType::otherMouseDown);
    static constexpr double watchdogInterval = 0.03;
    static constexpr double repeatInterval = 0.01;
    // How long after a commit a quick re-press still goes back to where the user came from.
    static constexpr std::uint64_t quickReinvocation = 300'000'000; // nanoseconds
    static constexpr double closeFollowupLifetime = 2;
    static constexpr double handoffLimit = 0.15;
    static constexpr std::size_t commandLimit = 16;
    static constexpr double updatePollInterval = 0.025;
    static constexpr double updateWaitLimit = 5;

private:
    // ---- Thread, taps and recovery (KeyboardDriver.cpp)
    void runInputThread(platform::RunLoop& loop);
    void syncKeyTap();
    bool motionTapWanted() const;
    void applyEnabled(bool enabled);
    void clearSession();
    // Tears down, stops the run loop and lets the thread object go: to `shutdown` when it waits
    // for it, else it ends by itself. Input thread.
    void endInputThread();
    void teardown();

    // ---- Frames (KeyboardDriverFrames.cpp)
    void signalFlush();
    void flush();
    void rearm(platform::Timer& timer, double delay);
    InputFrame frame() const;

    // ---- Tap event decisions (KeyboardDriverDecisions.cpp)
    bool decide(std::uint32_t type, const platform::InputEvent& event, std::uint64_t token);
    bool decideKey(std::uint32_t type, const platform::InputEvent& event, std::uint64_t token);
    bool decidePointer(std::uint32_t type, const platform::InputEvent& event);
    void abandonSession();
    void noteInterruption(double time);

    // ---- Snapshot refresh (KeyboardDriverRefresh.cpp)
    void retire(std::shared_ptr<const WindowSnapshot> snapshot);
    void installOutsideSession(std::shared_ptr<const WindowSnapshot> snapshot);
    // Ends the session without activation.
    void endSession();

    // ---- Session effects (KeyboardDriverSession.cpp)
    void apply(SwitcherCore::SwitcherEffect effect, SwitcherCore::SwitcherKey key, bool shift,
               bool protected_, std::uint64_t token, SwitcherCore::Point location);
    void begin(bool shift, bool protected_, std::uint64_t token, SwitcherCore::Point location);
    void commit(CommitKind kind);
    void requestWindowCommand(SwitcherCore::WindowOperation operation);
    void pruneCloseFollowups();
    bool hasPendingCommandFor(const WindowRecord& record) const;
    void resetApplicationCommit() { session_.applicationCommit = {}; }

    // ---- Watchdog and key repeat (KeyboardDriverWatchdog.cpp)
    void watchModifiers();
    void pollModifiers();
    void repeatTick();

    // ---- The update wait (KeyboardDriverUpdate.cpp). An answer of none drops the caller.
    using Answer = InputSession::UpdateAnswer;
    template <typename Callback> Answer answerOnMain(Callback completion);
    // Hands the caller's answer to `step` on the input thread; answers `answerWithoutThread`
    // while no thread runs.
    void askInputThread(Answer answer, bool answerWithoutThread,
                        void (KeyboardDriver::*step)(Answer));
    void reportIdle(Answer answer);
    void beginUpdateTermination(Answer answer);
    // Ends the wait and hands its caller back, unanswered.
    Answer finishUpdateTermination();
    void pollUpdateTermination();

    // Stops the process unless the caller runs on the input thread.
    void assertOnInputThread(std::string_view what) const { session_.assertCurrent(what); }
    double now() const { return host_.clock.uptimeSeconds(); }
    bool hasWindows() const { return !session_.ready->windows().empty(); }

    const platform::Host host_;
    InputContinuity continuity_;
    // Counts state changes; a frame carries the value of its last change.
    std::atomic<std::uint64_t> displayStamp_{0};
    std::atomic<std::uint64_t> pointerSession_{0};
    std::atomic<std::uint64_t> pointerVersion_{0};
    ActivationBoundary& activator_;
    IntentClock& clock_;
    std::atomic<std::uint64_t>& externalInteractionAt_;
    std::unique_ptr<platform::SerialQueue> retire_;

    // ---- Input thread: everything the sessions and the taps keep.
    InputSession session_;

    // ---- Guarded by lifecycle_.
    mutable std::mutex lifecycle_;
    platform::RunLoop* runLoop_ = nullptr;
    std::unique_ptr<platform::RunLoopThread> thread_;
    // The thread whose run loop ended, until start or shutdown joins it.
    std::unique_ptr<platform::RunLoopThread> endedThread_;
    // Set when the teardown of the thread shutdown waits for has run.
    std::atomic<bool> ended_{false};
};

} // namespace SwitcherApp

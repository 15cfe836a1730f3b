#pragma once

// The input driver's state on its thread "Switcher input": the switcher session on the driver's
// own copy of the catalog, what a session leaves the next one (the last commit, the closes and
// quits still running), the idle wait before an update, and the taps, flush source and timers
// that feed the session.
//
// Only the input thread touches it. The driver binds it to the thread's run loop when the thread
// starts and unbinds it at the teardown; every way in (a tap callback, a job posted with
// `performOnInputThread`, the flush source, a timer) calls `assertCurrent` first, which stops the
// process on any other thread. The bound loop is the one value other threads read.

#include "SwitcherApp/WindowModel.h"
#include "core/Geometry.h"
#include "core/InputNavigation.h"
#include "core/SessionList.h"
#include "core/WindowRequest.h"
#include "platform/Completion.h"
#include "platform/EventInput.h"
#include "platform/Runtime.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace SwitcherApp {

// How the selection of a session was committed.
enum class CommitKind : std::uint8_t {
    commandRelease, // Command went up
    pointerClick,   // a click on a card
    returnKey,      // Return or keypad Enter
};

// A close or quit handed to activation and not yet reported settled.
struct PendingWindowCommand {
    std::uint32_t id = 0;
    ProcessKey process;
    SwitcherCore::WindowOperation operation = SwitcherCore::WindowOperation::closeWindow;
};

// Why the system last switched the motion tap off, until the next flush handles it.
struct MotionTapRecovery {
    enum class Reason : std::uint8_t {
        timeout,   // its callback took too long
        userInput, // user input, secure input starting for one
    };
    // A timeout is never overwritten.
    std::optional<Reason> pendingReason;

    void note(Reason reason) {
        if (pendingReason != Reason::timeout) {
            pendingReason = reason;
        }
    }
    // The reason a tap notice gives (one of EventType's tapDisabledBy... values).
    static Reason reasonOf(std::uint32_t notice) {
        return notice == platform::EventType::tapDisabledByTimeout ? Reason::timeout
                                                                   : Reason::userInput;
    }
};

class InputSession final {
public:
    static constexpr std::string_view threadLabel = "Switcher input";

    // The answer the update wait owes its caller; none drops the caller unanswered.
    using UpdateAnswer = platform::Completion<std::optional<bool>>;

    InputSession(std::shared_ptr<const WindowSnapshot> ready, SwitcherCore::HeldNavigation held,
                 std::size_t commandLimit);
    InputSession(const InputSession&) = delete;
    InputSession& operator=(const InputSession&) = delete;

    // ---- The executor. Binding and unbinding run on the input thread; the checks on any.

    void bind(platform::RunLoop& loop) { loop_.store(&loop, std::memory_order_release); }
    void unbind() { loop_.store(nullptr, std::memory_order_release); }
    // The run loop of the input thread while its taps are installed or being torn down.
    platform::RunLoop* loop() const { return loop_.load(std::memory_order_acquire); }
    // Stops the process unless the caller runs on the bound loop.
    void assertCurrent(std::string_view what) const;

    // ---- The session.

    // The continuity token the session began under, and its id.
    std::uint64_t continuity = 0;
    std::uint64_t id = 0;
    // The intent of the last commit while the panel still waits for its activation; 0 for none.
    std::uint64_t monitoredIntent = 0;
    // The snapshot sessions begin on (never null), and a newer one that waits for the session to
    // end.
    std::shared_ptr<const WindowSnapshot> ready;
    std::shared_ptr<const WindowSnapshot> pending;
    SwitcherCore::SwitcherInputState input;
    SwitcherCore::SessionCursor cursor;
    SwitcherCore::ApplicationCommitGuard applicationCommit;
    SwitcherCore::KeyUpDebt debt;
    SwitcherCore::PointerSelection pointerSelection;
    std::optional<SwitcherCore::PointerSurface> pointerSurface;
    SwitcherCore::HeldNavigation held;
    SwitcherCore::ShortcutSession shortcutSession;
    bool traceNextTabHold = false;
    // The display stamp of the latest change.
    std::uint64_t stamp = 0;
    // One bit per Shift key down: 1 << 56 (left) and 1 << 60 (right).
    std::uint64_t shiftMask = 0;
    // Uptime seconds of the last hot key taken, of the last interruption of input, and of the
    // last key-down the tap swallowed.
    double lastShortcutTime = 0;
    double lastInputInterruptionAt = 0;
    double lastConsumedDownAt = 0;
    double beganAt = 0;
    // The pointer when the session began, and the display it shows on.
    SwitcherCore::Point pointer{0, 0};
    std::optional<PreparedDisplay> display;
    // The window the session started from (the focused one, or where a quick re-press goes
    // back to).
    std::optional<std::uint32_t> origin;
    // The close and quit commands of this session, and what the list expects of them.
    std::vector<SwitcherCore::CloseFollowup<ProcessKey>> closeFollowups;
    std::vector<std::uint32_t> closeSelectionTargets;
    // The unprotected session's watchdog saw Command up at its last tick.
    bool commandReleasePolled = false;

    // ---- Between sessions.

    // The last commit: where it came from, where it went, its uptime in nanoseconds (so that the
    // quick re-invocation window is measured exactly) and its intent.
    std::optional<std::uint32_t> pendingOrigin;
    std::optional<std::uint32_t> pendingTarget;
    std::uint64_t pendingAt = 0;
    std::uint64_t pendingGeneration = 0;
    std::uint32_t maximumKnownWindowID = 0;
    std::vector<PendingWindowCommand> pendingCommands;

    // ---- The idle wait before an update relaunch.
    UpdateAnswer updateTermination;
    platform::Timer updateFinishTimer;
    std::optional<double> updateFinishDeadline;

    // ---- Taps, sources and timers.
    std::unique_ptr<platform::EventTap> tap;
    std::unique_ptr<platform::EventTap> motionTap;
    bool motionEnabled = false;
    MotionTapRecovery motionRecovery;
    bool inputEnabled = false;
    bool rearmKeys = false;
    platform::Source flushSource;
    platform::Timer releaseWatchdog;
    platform::Timer repeatTimer;
    // The run loop is ending: its teardown job is on its way.
    bool ending = false;

private:
    std::atomic<platform::RunLoop*> loop_{nullptr};
};

} // namespace SwitcherApp

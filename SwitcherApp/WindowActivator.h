#pragma once

// Turns what the input driver commits into system actions. Two kinds of request arrive from the
// input thread: the activation of the selected window (one at a time; a newer request replaces
// one not yet taken) and close-window or quit-application commands (queued, at most 16
// outstanding). Each is resolved against the catalog on its "Window state" queue, admitted on
// "Focus intents", and run as a job on "Window activation", at most two jobs at a time and never
// two for one process. An activation is then confirmed by re-reading the foreground; a command
// is observed until its window or application is gone. Results leave only through the three
// callbacks, on the main thread.
//
// Currency instead of locks: every request carries its intent, the IntentClock generation the
// input driver took for it. Activation steps test it between every two system calls and stop
// quietly once it is stale; commands run to their end regardless, but a result text reaches
// `onResult` only while its intent is current.
//
// Threads. The intake (`requestActivation`, `enqueueCommand`, `hasSettled`) runs on the input
// thread, touches only atomics and the command ring, allocates nothing and takes no lock. The
// ring has one producer: commands come from one thread at a time (the input thread; a new one
// only after the old one ended). "Focus intents" owns the admission state; jobs, focus
// reads and command observations run on "Window activation"; reopening an application runs on
// the main thread. Every closure the activator posts holds it weakly and does nothing once
// shutdown has begun.

#include "SwitcherApp/AccessibilityReaders.h"
#include "SwitcherApp/ActivationBoundary.h"
#include "SwitcherApp/CloseWindowHandoff.h"
#include "SwitcherApp/NativeWindowActivation.h"
#include "SwitcherApp/RemoteWindowDiscovery.h"
#include "SwitcherApp/WindowKeyTransfer.h"
#include "SwitcherApp/WindowModel.h"
#include "SwitcherApp/WindowService.h"
#include "core/ActivationGates.h"
#include "core/TraceRing.h"
#include "core/WindowRequest.h"
#include "platform/Completion.h"
#include "platform/Host.h"
#include "platform/Runtime.h"
#include "platform/Weak.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace SwitcherApp {

class WindowActivator final : public ActivationBoundary,
                              public std::enable_shared_from_this<WindowActivator> {
    struct Passkey {};

public:
    // At most one command per key is admitted at a time: one close per window, one quit per
    // process instance.
    struct CommandKey {
        ProcessKey process;
        // The record's id for a close, 0 for a quit.
        std::uint32_t window = 0;
        friend bool operator==(const CommandKey&, const CommandKey&) = default;
    };
    struct CommandKeyHash {
        std::size_t operator()(const CommandKey& key) const noexcept;
    };

    // A command as the input thread queues it.
    struct CommandEnvelope {
        // The packed WindowRequest.
        std::uint64_t word = 0;
        // The catalog's `externalInteractionAt` when the command was queued.
        std::uint64_t interaction = 0;
    };

    using ResultHandler = std::function<void(std::string_view text)>;
    using CommandSettledHandler = std::function<void(
        std::uint32_t id, SwitcherCore::WindowOperation operation, bool succeeded)>;
    using PresentationHandler = std::function<void(std::uint64_t intent)>;

    // Builds the queues and the drain's wake-up source, and logs which native routes exist.
    // Main thread.
    static std::shared_ptr<WindowActivator>
    make(const platform::Host& host, std::shared_ptr<WindowService> service, IntentClock& clock);
    WindowActivator(Passkey, const platform::Host& host, std::shared_ptr<WindowService> service,
                    IntentClock& clock);
    // Shuts the activator down when its owner has not (main thread, see `shutdown`).
    ~WindowActivator() override;
    WindowActivator(const WindowActivator&) = delete;
    WindowActivator& operator=(const WindowActivator&) = delete;

    // ---- The input thread (ActivationBoundary).
    void requestActivation(std::uint32_t id, std::uint64_t generation) override;
    bool enqueueCommand(std::uint32_t id, std::uint64_t generation,
                        SwitcherCore::WindowOperation operation) override;
    bool hasSettled(std::uint64_t intent) const override;

    // ---- Main thread; set them after construction. Each is called on the main thread.
    // A result text for the status line, only while its intent is current.
    ResultHandler onResult;
    // Exactly once per command that `enqueueCommand` accepted.
    CommandSettledHandler onCommandSettled;
    // An activation is finished as far as the panel is concerned.
    PresentationHandler onPresentationFinished;

    // Stops the activator for good, main thread. From its first step nothing of the activator
    // acts any more (work already running finishes); it returns once its queues have stopped.
    // Accepted commands still in flight are not settled. Shut the activator down before the
    // catalog it uses. Later calls do nothing.
    void shutdown();

    // Commands outstanding at most.
    static constexpr std::uint32_t commandLimit = 16;

private:
    friend struct WindowActivatorTesting;

    using WindowRequest = SwitcherCore::WindowRequest;
    using WindowOperation = SwitcherCore::WindowOperation;
    // Settles one accepted command: exactly once, with whether it succeeded.
    using Settlement = platform::Completion<bool>;
    // Frees a job's process slot and runs the pump.
    using JobEnd = platform::Completion<>;
    using CurrencyCheck = std::function<bool()>;

    struct ActivationJob {
        WindowRecord record;
        WindowRequest request;
    };
    struct CommandJob {
        WindowRecord record;
        WindowRequest request;
        // Every catalog record when the command was looked up.
        std::vector<WindowRecord> records;
        std::uint64_t interaction = 0;
        Settlement settle;

        CommandKey key() const;
    };

    // One scheduled read of the foreground after an activation.
    struct FocusCheck {
        // The activated window, with the element actually used.
        WindowRecord record;
        std::uint64_t intent = 0;
        std::int64_t readIndex = 0;
        SwitcherCore::OriginRestoreGate gate;
        // The Space to return to, from the native route.
        std::optional<NativeWindowActivation::OriginContext> origin;
        SwitcherCore::FocusSettlement settlement;
    };

    static constexpr std::string_view controlLabel = "Focus intents";
    static constexpr std::string_view workersLabel = "Window activation";
    static constexpr int maximumJobs = 2;
    // notBefore after the dispatch: a window already on screen, and one the native route
    // brought from elsewhere (time for the Space change).
    static constexpr double onScreenSettle = 0.06;
    static constexpr double nativeSettle = 0.35;
    static constexpr std::int64_t focusReads = 6;
    // Before read n + 1, indexed by n + 1; entry 0 is the pause before the first read.
    static constexpr std::array<double, 6> readDelays = {0.01, 0.04, 0.08, 0.16, 0.32, 0.32};
    // Before each observation of a command: about 0.1, 0.4 and 1.2 s after the press or the
    // terminate request.
    static constexpr std::array<double, 3> observationDelays = {0.1, 0.3, 0.8};
    // Before each check of a reopened application: about 0.02, 0.10, 0.30 and 0.70 s after the
    // open completed.
    static constexpr std::array<double, 4> reopenCheckDelays = {0.02, 0.08, 0.2, 0.4};

    // Result texts.
    static constexpr std::string_view readyText = "Ready";
    static constexpr std::string_view unconfirmedText = "Could not confirm the selected window";
    static constexpr std::string_view closeFailedText = "Could not close the selected window";
    static constexpr std::string_view quitFailedText = "Could not quit the selected application";
    static constexpr std::string_view stillOpenText = "The selected window is still open";
    static constexpr std::string_view stillRunningText =
        "The selected application is still running";
    static constexpr std::string_view reopenFailedText =
        "Could not reopen the selected application";
    static constexpr std::string_view reopenUnfocusedText =
        "Could not focus the selected application";

    // A closure (a job for an executor, or a handler with arguments of its own) that runs
    // `body(activator, arguments...)` while the activator exists and has not begun to shut down.
    template <typename Body> auto weakly(Body body) {
        return platform::weakly(weak_from_this(), std::move(body),
                                [](const WindowActivator& self) { return !self.shuttingDown(); });
    }
    template <typename Body> void onControl(Body body) { control_->post(weakly(std::move(body))); }
    // An answer for the catalog's completions: it hands what it is called with to "Focus
    // intents", where `body(activator, answer...)` runs on the same terms as `weakly`.
    template <typename Body> auto onControlWith(Body body) {
        return weakly([body = std::move(body)](WindowActivator& self, auto... answer) mutable {
            self.onControl([body = std::move(body),
                            ... answer = std::move(answer)](WindowActivator& self) mutable {
                body(self, std::move(answer)...);
            });
        });
    }
    template <typename Body> void onWorkers(Body body) { workers_->post(weakly(std::move(body))); }
    template <typename Body> void onMain(Body body) {
        host_.scheduler.mainLoop().post(weakly(std::move(body)));
    }
    bool shuttingDown() const { return shutdown_->hasBegun(); }

    // Intake and pump (WindowActivator.cpp).
    void begin();
    bool isCurrent(std::uint64_t intent) const { return clock_.isCurrent(intent); }
    CurrencyCheck currencyOf(std::uint64_t intent) const;
    void drain();
    void admitCommand(WindowRequest request, std::uint64_t interaction,
                      std::optional<WindowRecord> record, std::vector<WindowRecord> records,
                      Settlement settle);
    void admitActivation(WindowRequest request, std::optional<WindowRecord> record);
    void pump();
    bool isOccupied(std::int32_t pid) const;
    void start(ActivationJob job);
    void start(CommandJob job);
    JobEnd jobEnd(std::int32_t pid);
    void endJob(std::int32_t pid);
    Settlement settlement(WindowRequest request);
    void settleCommand(std::uint32_t id, WindowOperation operation, bool succeeded);
    void finishCommand(const CommandKey& key, const WindowRecord& record, WindowRequest request,
                       bool dispatched, bool succeeded, Settlement settle);
    // Finishes a command that was not dispatched, as not succeeded.
    void dropCommand(CommandJob job);
    void finishPresentation(std::uint64_t intent);
    // Finishes the presentation of an activation and settles its intent.
    void settleActivation(std::uint64_t intent);
    void deliverResult(std::string_view text, std::uint64_t intent);

    // Activation (WindowActivatorActivation.cpp).
    void activate(WindowRecord record, std::uint64_t intent);
    // The activation's calls; false when it gave up, which settles it.
    bool dispatchActivation(WindowRecord record, std::uint64_t intent);
    std::optional<NativeWindowActivation::DispatchResult>
    dispatchNatively(const WindowRecord& record, std::uint64_t intent,
                     const CurrencyCheck& current);

    // Confirmation (WindowActivatorFocus.cpp).
    void scheduleFocusCheck(FocusCheck check);
    void scheduleNextRead(FocusCheck check);
    void confirmFocus(FocusCheck check);
    void correctFocus(const WindowRecord& record, std::uint64_t intent);

    // Commands (WindowActivatorCommands.cpp).
    using Plan = CloseWindowHandoff::Plan;
    void performCommand(CommandJob job, JobEnd end);
    // A close's currency: its intent, and no outside interaction since it was queued.
    CurrencyCheck commandCurrency(std::uint64_t intent, std::uint64_t interaction) const;
    // Fails a close before anything was pressed: the failure text and the drop.
    void failClose(CommandJob job);
    void pressCloseButton(CommandJob job, const platform::AXElement& button,
                          std::optional<Plan> plan);
    void scheduleObservation(CommandJob job, std::size_t index, std::optional<Plan> plan);
    void observeCommandOutcome(CommandJob job, std::size_t index, std::optional<Plan> plan);
    // Whether the closed window is gone, from five readings of which an unknown one never
    // counts as gone.
    bool windowGone(const WindowRecord& record);
    // The command's end after its observations: finished and settled, its outcome reported.
    void reportOutcome(CommandJob job, bool done);
    void reportCommandFailure(WindowOperation operation, std::uint64_t intent);

    // Reopening an application without windows (WindowActivatorReopen.cpp, main thread).
    void reopenApplication(const WindowRecord& record, std::uint64_t intent);
    void finishReopen(const WindowRecord& record, std::uint64_t intent, bool failed, bool matched);
    void scheduleReopenCheck(const WindowRecord& record, std::uint64_t intent, std::size_t index);
    void checkReopenedFocus(const WindowRecord& record, std::uint64_t intent, std::size_t index);
    // Passes a text on at once; on the main thread, only while its intent is current.
    void reportNow(std::string_view text, std::uint64_t intent);

    const platform::Host host_;
    IntentClock& clock_;
    const std::shared_ptr<WindowService> service_;
    const WindowNumberLookup windowNumbers_;
    const NativeWindowActivation native_;
    const WindowKeyTransfer keyTransfer_;
    const CloseWindowHandoff closeHandoff_;
    const RemoteWindowDiscovery discovery_;
    // Begun by `shutdown`; the closures and completions of the activator watch it.
    const std::shared_ptr<platform::ShutdownFlag> shutdown_ =
        std::make_shared<platform::ShutdownFlag>();

    // The input thread and "Focus intents".
    std::atomic<std::uint64_t> pendingWord_{0};
    SwitcherCore::TraceRing<CommandEnvelope> commands_;
    std::atomic<std::uint32_t> commandOutstanding_{0};
    // The highest intent that settled or was given up.
    SettledIntent settledForUpdate_;

    std::unique_ptr<platform::SerialQueue> control_;
    std::unique_ptr<platform::OperationQueue> workers_;
    platform::Source source_;

    // "Focus intents".
    std::unordered_set<CommandKey, CommandKeyHash> executingCommands_;
    // Admitted commands waiting for a free process slot, oldest first.
    std::vector<CommandJob> commandWaiting_;
    // The processes with a job running; at most `maximumJobs`.
    std::vector<std::int32_t> occupied_;
    // The activation admitted and not started yet.
    std::optional<ActivationJob> waiting_;
};

} // namespace SwitcherApp

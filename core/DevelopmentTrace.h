#pragma once

// The development trace: the event vocabulary of the whole program and the recorder that every
// component calls at its notable steps. The recorder is created without rings, so a record call
// costs one check and keeps nothing, and no trace is ever written to disk; the vocabulary stays
// fixed all the same, and record sites name kinds, never their numbers.

#include "core/TraceRing.h"

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace SwitcherCore {

// The step an event records. The raw value is the case's position; 103 and above is not a kind.
enum class TraceKind : std::uint16_t {
    sessionBegin,
    selection,
    commit,
    cancel,
    beginRejected,
    intentInterrupted,
    inputTiming,
    tapDisabled,
    tapAvailability,
    permission,
    sleep,
    wake,
    displayChanged,
    spaceChanged,
    shutdown,
    panelConfigured,
    panelPresented,
    panelHidden,
    panelStale,
    activationReceived,
    activationWaiting,
    activationStarted,
    activationAborted,
    apiResult,
    focusRead,
    focusConfirmed,
    focusUnconfirmed,
    correction,
    nativeRoute,
    catalogCount,
    discoveryFailure,
    discoverySlice,
    originRepair,
    focusObserved,
    applicationObserved,
    remoteDiscovery,
    remoteWindowResolved,
    pointerReady,
    windowCommand,
    commandResult,
    commandObservation,
    previewPermission,
    previewRequested,
    previewCompleted,
    previewContent,
    previewTimeout,
    previewCleared,
    observerRegistration,
    catalogFocus,
    candidateRejected,
    applicationRetry,
    candidateEvidence,
    foregroundChanged,
    catalogBootstrap,
    sessionPruned,
    sessionReplaced,
    closeRefresh,
    windowDestroyed,
    windowRetired,
    invalidWindowRetired,
    surfaceAttached,
    panelOrder,
    navigationHoldState,
    panelMetrics,
    previewResolution,
    menuStatus,
    settingsOpened,
    applicationRefresh,
    snapshotPublished,
    discoveryTargets,
    pointerMonitoring,
    observerRetryDeferred,
    inputRecovery,
    catalogSuspended,
    surfaceParentRead,
    motionTapNotice,
    focusResolution,
    windowRootInvalid,
    windowRootProbeReset,
    windowRootRepaired,
    previewMetadataInvalid,
    applicationEntry,
    applicationReopen,
    applicationFocus,
    cardPoolResize,
    updateState,
    updateFailure,
    updateRelaunchDeferred,
    secureInput,
    shortcutRegistration,
    shortcutLease,
    shortcutDelivery,
    previewWorkerExit,
    previewWorkerStart,
    previewSlow,
    previewRetry,
    previewWorkerDetached,
    previewWorkerDrained,
    previewCachePressure,
    previewPressureDiscarded,
    candidateInteraction,
    closeFocusIgnored,
    closeHandoff,
};

// The number of kinds: every raw value below it is a kind.
inline constexpr std::uint16_t traceKindCount =
    static_cast<std::uint16_t>(TraceKind::closeHandoff) + 1;
static_assert(traceKindCount == 103);

// The kind with the given raw value; none for 103 and above.
constexpr std::optional<TraceKind> traceKind(std::uint16_t rawValue) {
    if (rawValue >= traceKindCount) {
        return std::nullopt;
    }
    return static_cast<TraceKind>(rawValue);
}

// One recorded step: a plain value of fixed size. A record site sets `kind`, `time` and the
// fields that matter for its step; every other field keeps its default, 0, or -1 for `index`.
struct TraceEvent {
    TraceKind kind{};
    // Uptime in nanoseconds when the event was made.
    std::uint64_t time = 0;
    // Switcher session number, 0 when none.
    std::uint64_t session = 0;
    // Intent generation, 0 when none.
    std::uint64_t intent = 0;
    // Catalog window id, 0 when none.
    std::uint32_t window = 0;
    // Window-server window number, 0 when none.
    std::uint32_t serverWindow = 0;
    // Process id, 0 when none.
    std::int32_t pid = 0;
    // The process actually found (for example the foreground one), 0 when none.
    std::int32_t actualPID = 0;
    // The window actually found, 0 when none.
    std::uint32_t actualServerWindow = 0;
    // A revision or generation of the recording component.
    std::uint64_t revision = 0;
    std::int32_t count = 0;
    // An index, -1 when none.
    std::int32_t index = -1;
    // Reason or result code of the step (wider codes through `clampedCode`).
    std::int32_t code = 0;
    // An extra value of the step.
    std::int64_t detail = 0;
    std::uint64_t durationNS = 0;
    // Age of the catalog snapshot.
    std::uint64_t catalogAgeNS = 0;
    std::uint32_t display = 0;
    // In points.
    double cardWidth = 0;
    double cardHeight = 0;
    double fontSize = 0;

    friend bool operator==(const TraceEvent&, const TraceEvent&) = default;

    // A wider error code as a `code`, clamped to its width.
    static std::int32_t clampedCode(std::int64_t code) {
        return static_cast<std::int32_t>(
            std::clamp<std::int64_t>(code, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max()));
    }

    // A JSON object with one key per field, named like the field; `kind` as its raw value. JSON
    // has no non-finite numbers: such a double is written as null, which `fromJSON` refuses.
    nlohmann::json toJSON() const;
    // None unless `object` is an object holding all twenty keys, each an in-range value of the
    // field's type: integers exactly (never through a double), doubles finite, `kind` a kind.
    // Other keys are ignored.
    static std::optional<TraceEvent> fromJSON(const nlohmann::json& object);
};

static_assert(std::is_trivially_copyable_v<TraceEvent>);

// Encoded events collected for one write.
struct TraceBatch {
    std::vector<std::uint8_t> data;
    std::int64_t records = 0;
    std::int64_t limit = 65536;
};

// The process-wide recorder, created on first use. Its rings do not exist in this program, so
// both record paths stop at one check.
class DevelopmentTrace final {
public:
    static constexpr std::string_view queueLabel = "Local development trace";
    static constexpr std::string_view logSubsystem = "local.Brackenor.prototype";
    static constexpr std::string_view logCategory = "Diagnostics";

    // The one recorder; its creation is thread-safe.
    static DevelopmentTrace& shared();

    // The uptime in nanoseconds (the monotonic clock), as record sites stamp their events.
    static std::uint64_t uptimeNanoseconds();

    DevelopmentTrace(const DevelopmentTrace&) = delete;
    DevelopmentTrace& operator=(const DevelopmentTrace&) = delete;

    // The input thread's path: the input thread is the ring's only producer, so no lock; a full
    // ring drops the event and counts the loss in the ring.
    void record(const TraceEvent& event) {
        if (input_) {
            input_->push(event);
        }
    }

    // Every other thread's path: the producers share the ring, so the lock serializes them.
    void recordBackground(const TraceEvent& event) {
        if (background_) {
            const std::lock_guard lock(producerLock_);
            background_->push(event);
        }
    }

    // The same for a step stamped now: `fill` sets the fields that matter for it. Without a ring
    // the event is never built.
    template <typename Fill> void recordBackground(TraceKind kind, Fill&& fill) {
        if (background_) {
            TraceEvent event;
            event.kind = kind;
            event.time = uptimeNanoseconds();
            std::forward<Fill>(fill)(event);
            recordBackground(event);
        }
    }

    bool hasInputRing() const { return input_ != nullptr; }
    bool hasBackgroundRing() const { return background_ != nullptr; }

    // A new identifier per process start, in the canonical text form of a random UUID.
    const std::string& run() const { return run_; }
    // Uptime in nanoseconds when the recorder was created.
    std::uint64_t started() const { return started_; }

    // The writer's state. No writer exists here, so it keeps its initial values.
    std::uint64_t sequence() const { return sequence_; }
    std::uint64_t writeFailures() const { return writeFailures_; }
    std::uint64_t inputDropped() const { return inputDropped_; }
    std::uint64_t backgroundDropped() const { return backgroundDropped_; }
    const TraceBatch& batch() const { return batch_; }
    bool batching() const { return batching_; }

private:
    DevelopmentTrace();

    // Both rings are absent for the recorder's whole life, so reading them needs no
    // synchronization.
    const std::unique_ptr<TraceRing<TraceEvent>> input_;
    const std::unique_ptr<TraceRing<TraceEvent>> background_;
    std::mutex producerLock_;

    const std::string run_;
    const std::uint64_t started_;
    const std::uint64_t sequence_ = 0;
    const std::uint64_t writeFailures_ = 0;
    const std::uint64_t inputDropped_ = 0;
    const std::uint64_t backgroundDropped_ = 0;
    const TraceBatch batch_;
    const bool batching_ = false;
};

} // namespace SwitcherCore

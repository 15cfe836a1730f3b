#pragma once

// The preview service: which windows of the catalog deserve a preview and at what pixel size,
// the captures it asks the preview worker for, the images it keeps under a byte budget, and the
// word it gives the presenter when a card's preview changed.
//
// The shell feeds it every published snapshot (displays prepared), the Screen Recording
// permission, sleep and console state, and termination; the presenter tells it which windows
// the visible cards show. Captures are admitted two at a time; a window is captured only after
// an inventory of the worker confirmed its owner; every request carries deadlines (slow after
// 5 s, given up after 30 s for a capture, 60 s for an inventory); failures are retried after a
// pause, and a failing worker is backed off and recovered automatically up to three times.
// Memory pressure shrinks the work and the cache: under a warning only the visible windows and
// the 128 most recently used ones are captured, at a size that fits them all in 8 MiB; under a
// critical one only the visible windows.
//
// Threads: everything runs on the main thread and a call from elsewhere stops the program. The
// connection's callbacks, the watchdogs, the timer, the pressure source, the settle retries and
// the recoveries all come back on the main loop, hold the service weakly and check its `epoch`
// (which every clearing advances) before they act. Each request ends exactly once, through its
// completion; a result of an older epoch or of a ticket that is no longer current keeps only
// its bookkeeping.

#include "SwitcherApp/PreviewConnecting.h"
#include "SwitcherApp/PreviewProvider.h"
#include "SwitcherApp/RequestWatchdogs.h"
#include "SwitcherApp/WindowModel.h"
#include "core/DevelopmentTrace.h"
#include "core/Layout.h"
#include "core/PreviewBudgets.h"
#include "platform/Host.h"
#include "platform/MemoryPressure.h"
#include "platform/Runtime.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace SwitcherApp {

// The service's time constants, in seconds.
struct PreviewTiming {
    double slow = 5;                  // a request still out after this is slow
    double capture = 30;              // deadline of one capture
    double content = 60;              // deadline of one inventory
    double contentThrottle = 2;       // pause after a successful inventory
    double firstPreviewSettle = 0.25; // delay before a new window's first preview
    double contentRetry = 10;         // pause after a failed inventory
    double captureRetry = 30;         // pause before retrying a capture that timed out or was lost
    double retryBase = 2;             // first back-off step; pause after an unsent capture
    double retryMaximum = 30;         // longest back-off
};

class ThumbnailService final : public PreviewProvider,
                               public std::enable_shared_from_this<ThumbnailService> {
    struct Passkey {};

public:
    using Retirement = PreviewConnecting::Retirement;

    enum class PressureLevel : std::uint8_t { normal = 0, warning = 1, critical = 2 };

    // Why the service cleared itself; it only labels the trace.
    enum class ClearReason : std::int32_t {
        permissionLost = 0,
        permissionGranted = 1,
        asleep = 2, // asleep, or the user session away from the console
        termination = 4,
    };

    // The key of a deadline.
    struct Request {
        enum class Kind : std::uint8_t {
            capture = 0,
            content = 1,
            slowCapture = 2,
            slowContent = 3,
            wake = 4,
        };
        Kind kind = Kind::wake;
        std::uint64_t serial = 0; // 0 for `wake`, of which there is one

        static Request wake() { return {Kind::wake, 0}; }
        friend bool operator==(const Request&, const Request&) = default;
    };
    struct RequestHash {
        std::size_t operator()(const Request& request) const noexcept;
    };

    // Limits.
    static constexpr std::int64_t captureLimit = 2;
    static constexpr std::size_t pendingLimit = 128;
    static constexpr std::int64_t imageBudget = 0x4000000;       // 64 MiB
    static constexpr std::int64_t warningImageBudget = 0x800000; // 8 MiB
    // Under a warning: the most recently used capturable windows that stay eligible.
    static constexpr std::size_t warningWindowLimit = 128;

    // Wires the connection's callbacks and listens to memory pressure. Main thread.
    static std::shared_ptr<ThumbnailService> make(const platform::Host& host,
                                                  std::shared_ptr<PreviewConnecting> connection,
                                                  PreviewTiming timing = {});
    ThumbnailService(Passkey, const platform::Host& host,
                     std::shared_ptr<PreviewConnecting> connection, PreviewTiming timing);
    // Releases the timer, the watchdogs and the pressure source; the worker is left to the
    // connection. Main thread.
    ~ThumbnailService() override;
    ThumbnailService(const ThumbnailService&) = delete;
    ThumbnailService& operator=(const ThumbnailService&) = delete;

    // ---- Main thread only; a call from another thread stops the program.

    // The presenter's side.
    void setVisible(std::span<const std::uint32_t> windowIDs,
                    std::optional<SwitcherCore::PreviewResolution> resolution) override;
    std::shared_ptr<const platform::Image> image(std::uint32_t windowID) override;

    // Every published snapshot, its displays prepared; also after display changes and wake-ups.
    void updateCatalog(std::shared_ptr<const WindowSnapshot> snapshot);
    // The Screen Recording permission; a change clears the service.
    void setPermitted(bool permitted);
    // Set by the shell while the system sleeps or the session is off the console or locked; it
    // then clears the service (or replans), and updates the timer.
    void setSleeping(bool sleeping);
    // Set by the shell when the application terminates; it then clears the service.
    void setShuttingDown(bool shuttingDown);
    bool sleeping() const { return sleeping_; }
    bool shuttingDown() const { return shuttingDown_; }
    bool permitted() const { return permitted_; }
    // Runs the 1-second refresh while previews are allowed and cards are visible; stops it
    // otherwise.
    void updateTimer();
    // Queues every window of the catalog not fresh within `maximumAge` seconds (visible and
    // focused ones first) and sends what may go now.
    void replan(double maximumAge);
    // Drops every image, queue, retry and result in flight and retires the worker (kills it
    // while shutting down).
    void clear(ClearReason reason);

private:
    friend struct ThumbnailServiceTesting;

    // What a capture carries into its completion and its deadlines.
    struct CaptureRequest {
        SwitcherCore::CaptureSlots::Ticket ticket;
        std::uint64_t epoch = 0;
        std::uint32_t serverID = 0;
        ProcessKey process;
        SwitcherCore::PreviewResolution size{1, 1};
        std::uint64_t pressureEpoch = 0;
        std::uint64_t startedAt = 0; // uptime nanoseconds
    };
    // What an inventory carries into its completion.
    struct ContentRequest {
        std::uint64_t serial = 0;
        std::uint64_t epoch = 0;
        // Window-server number to owner of the pending windows it asked about.
        std::unordered_map<std::uint32_t, std::int32_t> requested;
        std::uint64_t startedAt = 0;
        std::int64_t lastPhase = 0; // for the trace
    };
    // What a window was when its settle retry was scheduled.
    struct Identity {
        ProcessKey process;
        std::optional<std::uint32_t> serverID;
    };
    // When a window's preview was last stored, and at what size.
    struct Captured {
        double at = 0;
        SwitcherCore::PreviewResolution size{1, 1};
    };

    using Images = SwitcherCore::ImageBudget<std::uint32_t, std::shared_ptr<const platform::Image>>;

    // Records a step of the trace stamped now.
    template <typename Fill> static void trace(SwitcherCore::TraceKind kind, Fill&& fill) {
        SwitcherCore::DevelopmentTrace::shared().recordBackground(kind, std::forward<Fill>(fill));
    }

    // A reply's error says the worker ended or was retired before it answered.
    static bool workerGone(std::int64_t error) {
        return error == PreviewError::workerEnded || error == PreviewError::retired;
    }

    // Catalog and cache (ThumbnailService.cpp).
    bool previewsAllowed() const { return permitted_ && !sleeping_ && !shuttingDown_; }
    bool isVisible(std::uint32_t id) const;
    std::unordered_set<std::uint32_t> visibleSet() const;
    // The capturable windows of `snapshot`: not minimized, with a window-server number.
    static bool capturable(const WindowRecord& record);
    void forgetImage(std::uint32_t id);
    void changed(std::optional<std::uint32_t> id);
    double now() const;

    // Pressure, timer and clearing (ThumbnailServicePressure.cpp).
    void handlePressure(std::uint32_t events);
    void applyPressureLevel();
    bool eligibleUnderPressure(std::uint32_t id) const;
    void tick();

    // Scheduling (ThumbnailServiceScheduling.cpp).
    void enqueue(std::span<const std::uint32_t> ids, double maximumAge);
    // Queues the visible windows not fresh within 2 seconds, those without a preview first.
    void enqueueVisible();
    bool freshEnough(std::uint32_t id, double maximumAge) const;
    void pump();
    void requestCapture(const WindowRecord& record, SwitcherCore::CaptureSlots::Ticket ticket);
    void cancelWatchdog(Request key);
    void workerExited(std::int32_t status);
    void workerDetached(std::int32_t pid, Retirement reason);
    void workerLost(Retirement reason);
    void backOff();

    // Capture replies (ThumbnailServiceReplies.cpp).
    SwitcherCore::PreviewResolution wantedResolution(std::uint32_t id) const;
    void captureCompleted(const PreviewConnecting::Result& result, const CaptureRequest& request);
    void slowCapture(const CaptureRequest& request);
    void captureTimedOut(const CaptureRequest& request);
    void retryMetadata(std::uint32_t id);
    void metadataSettled(std::uint32_t id, std::uint64_t epoch, std::optional<Identity> identity);

    // Inventory and wake (ThumbnailServiceContent.cpp).
    bool isPriority(std::uint32_t id) const;
    bool confirmed(const WindowRecord& record) const;
    double readyAt(std::uint32_t id) const;
    void requestContent();
    void contentCompleted(const PreviewConnecting::Result& result, const ContentRequest& request);
    bool unconfirmedAfterContent(std::uint32_t id, const ContentRequest& request);
    void slowContent(std::uint64_t epoch);
    void contentTimedOut(std::uint64_t serial, std::uint64_t epoch);
    void scheduleWake();
    void wakeFired(std::uint64_t epoch);

    platform::Scheduler& scheduler_;
    platform::Clock& clock_;
    platform::MainLoop& main_;

    RequestWatchdogs<Request, RequestHash> watchdogs_;
    const std::shared_ptr<PreviewConnecting> connection_;
    const PreviewTiming timing_;
    std::shared_ptr<const WindowSnapshot> catalog_;
    // The first `warningWindowLimit` capturable windows of the catalog, in its order.
    std::vector<std::uint32_t> leadingCapturable_;
    SwitcherCore::CaptureSlots slots_{captureLimit};
    Images images_{imageBudget};
    std::unordered_map<std::uint32_t, Captured> captured_;
    SwitcherCore::PreviewResolution warmResolution_{512, 288};
    SwitcherCore::PreviewResolution visibleResolution_{512, 288};
    std::unordered_map<std::uint32_t, double> retryAfter_;
    std::vector<std::uint32_t> pending_;
    std::vector<std::uint32_t> visible_;
    std::optional<std::uint32_t> focused_;
    bool permitted_ = false;
    bool permissionChecked_ = false;
    bool sleeping_ = false;
    bool shuttingDown_ = false;
    std::uint64_t epoch_ = 0;
    std::unordered_map<std::uint32_t, std::int32_t> shareable_;
    bool contentPending_ = false;
    bool contentStalled_ = false;
    double nextContentRefresh_ = 0;
    std::unordered_map<std::uint32_t, double> firstPreviewReadyAt_;
    std::optional<double> priorityRefreshFloor_;
    PressureLevel pressureLevel_ = PressureLevel::normal;
    std::uint64_t pressureEpoch_ = 0;
    std::int64_t workerFailures_ = 0;
    std::int64_t automaticRecoveries_ = 0;
    double workerRetryAfter_ = 0;
    platform::Timer timer_;
    std::unique_ptr<platform::MemoryPressureSource> pressure_;
    std::uint64_t contentSerial_ = 0;
    std::unordered_set<std::uint32_t> metadataRetried_;
};

} // namespace SwitcherApp

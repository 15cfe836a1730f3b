#pragma once

// The window catalog: one object per application process. It watches every running
// application, discovers its windows in budgeted passes, observes their Accessibility
// notifications, keeps them in most-recently-used order and publishes immutable snapshots to
// the main thread.
//
// Threads. All mutable catalog state belongs to the serial queue "Window state". The
// main-thread entry points (start, setSuspended, refreshApplications) hand their work to it;
// the operation queues "Window discovery" and "Focus observation" read other applications with
// copies of the state they need and post their results back; the "Window observations" thread
// runs the Accessibility observers' callbacks, which only post to "Window state". Every closure
// the service gives the platform or posts to its own executors holds the service weakly, so a
// closure that runs after the service is gone does nothing.

#include "SwitcherApp/AccessibilityReaders.h"
#include "SwitcherApp/RemoteWindowDiscovery.h"
#include "SwitcherApp/UpdateWindowOrderStore.h"
#include "SwitcherApp/WindowAdmission.h"
#include "SwitcherApp/WindowModel.h"
#include "SwitcherApp/WindowServerBridge.h"
#include "core/ActivationGates.h"
#include "core/DiscoveryBudgets.h"
#include "core/WindowOrder.h"
#include "platform/Host.h"
#include "platform/Runtime.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace SwitcherApp {

// One running application as the main thread read it from the workspace.
struct AppDescriptor {
    ProcessKey key;
    std::optional<std::string> bundleIdentifier;
    // Fixed by the first refresh that saw the process (see WindowService::presentation).
    std::string name;
    std::shared_ptr<const platform::Image> icon;
    bool hidden = false;
    // Its activation policy is regular (a Dock icon).
    bool regular = false;

    friend bool operator==(const AppDescriptor&, const AppDescriptor&) = default;
};

// A focus observation waiting for its window to be catalogued.
struct PendingAttention {
    // Uptime nanoseconds of the last external input when the read began.
    std::uint64_t interactionAt = 0;
    platform::AXElement element;
    std::optional<std::uint32_t> serverID;
    // Uptime nanoseconds when the focused window was read.
    std::uint64_t observedAt = 0;
};

// A window on screen when the catalog started: its process and window number.
struct StartupWindowKey {
    ProcessKey process;
    std::uint32_t serverID = 0;

    friend bool operator==(const StartupWindowKey&, const StartupWindowKey&) = default;

    struct Hash {
        std::size_t operator()(const StartupWindowKey& key) const noexcept {
            return std::hash<ProcessKey>{}(key.process) * 31 +
                   std::hash<std::uint32_t>{}(key.serverID);
        }
    };
};

// Each start-up window's position in the on-screen list, 0 for the frontmost.
using StartupOrder = std::unordered_map<StartupWindowKey, std::int64_t, StartupWindowKey::Hash>;

// The windows a discovery pass reached through a good element of a switchable kind.
struct DiscoveryRootCoverage {
    std::unordered_set<std::uint32_t> identities;
};

// A candidate of a discovery scan.
struct DiscoveryItem {
    platform::AXElement window;
};

// The state of one discovery pass across its slices.
struct DiscoveryPass {
    SwitcherCore::ObservationStamp stamp;
    // The application's windows in the window-server list by number; absent when no list
    // was read.
    std::optional<std::unordered_map<std::uint32_t, ServerWindow>> serverWindows;
    SwitcherCore::ChunkedWindowScan<DiscoveryItem, RawWindow> scan;
    // Catalog ids proved gone or no longer switchable by this pass.
    std::unordered_set<std::uint32_t> confirmedGone;
    // Catalog ids whose element is invalid while the window server still lists their window
    // off screen and on no Space.
    std::unordered_set<std::uint32_t> invalidDestinations;
    // Window numbers whose element turned invalid while the server lists them without parent.
    std::unordered_set<std::uint32_t> invalidRoots;
    SwitcherCore::LostWindowRoots<std::uint32_t> lostRoots;
    SwitcherCore::ProbeCursor probe;
    std::vector<RawWindow> remoteRecords;
    // Remote probing time still allowed in this pass, in seconds.
    double remoteBudget = 0.15;
    bool remoteFinished = false;
    std::unordered_set<std::uint32_t> probeTargets;
    DiscoveryRootCoverage rootCoverage;
    std::unordered_map<std::uint32_t, platform::AXElement> recoveredHandles;
    // "AXWindows" was read without error and was an array of elements.
    bool publicListRead = false;

    bool isFinished() const { return scan.isFinished() && remoteFinished; }
};

// Per-window notifications, in the order they are added and removed.
inline constexpr std::array<std::string_view, 6> windowNotifications = {
    "AXUIElementDestroyed",   "AXTitleChanged", "AXWindowMiniaturized",
    "AXWindowDeminiaturized", "AXWindowMoved",  "AXWindowResized"};
// Application notifications, subscribed on the application element in this order.
inline constexpr std::array<std::string_view, 3> applicationNotifications = {
    "AXFocusedWindowChanged", "AXWindowCreated", "AXMainWindowChanged"};

// Everything the catalog keeps for one observed process. Owned by "Window state".
struct AppState {
    AppState(AppDescriptor descriptor, std::uint64_t incarnation)
        : descriptor(std::move(descriptor)), incarnation(incarnation) {}

    AppDescriptor descriptor;
    // Tells successive AppStates of one pid apart; delayed work carrying another one is dropped.
    std::uint64_t incarnation;
    // Advanced to make every pass in flight stale.
    std::uint64_t revision = 0;
    bool scanning = false;
    std::optional<DiscoveryPass> continuation;
    SwitcherCore::ProbeCursor probe;
    std::unordered_set<std::uint32_t> probeTargets;
    double nextProbeAt = 0;
    double probeDelay = 15;
    SwitcherCore::LostWindowRoots<std::uint32_t> lostRoots;
    SwitcherCore::FocusReadGate focusReads;
    bool missingFocusRescanIssued = false;
    std::vector<WindowRecord> windows;
    // A complete inventory of a readable window list has been read.
    bool inventoryReady = false;
    std::optional<WindowRecord> applicationEntry;
    // Empty while the application has none.
    platform::AXObserver observer;
    std::vector<platform::AXElement> registered;
    std::vector<platform::AXElement> retired;
    std::unordered_map<std::uint32_t, platform::AXElement> recoveredHandles;
    std::vector<platform::AXElement> notificationHints;
    std::set<std::string, std::less<>> subscriptions;
    SwitcherCore::RetryBackoff observerRetry;
    std::int64_t bootstrapAttempt = 0;
    bool bootstrapScheduled = false;
    std::uint64_t closeRefreshGeneration = 0;
    SwitcherCore::CloseFocusGate closeFocus;
    SwitcherCore::InvalidWindowRecovery<std::uint32_t> invalidRecovery;
    bool invalidRetryScheduled = false;
    std::vector<PendingAttention> attention;

    bool hasRecords() const { return !windows.empty() || applicationEntry.has_value(); }
};

// One merged discovery slice, as reported to `WindowService::onDiscoverySlice`.
struct DiscoverySliceReport {
    std::int32_t pid = 0;
    // Candidates read by this slice's scan (0 for a slice of the remote stage only).
    std::int64_t scanned = 0;
    // The slice ran the remote stage.
    bool remoteStage = false;
    // The pass had been overtaken by a rescan: its windows were dropped.
    bool stale = false;
    // The pass is finished with this slice.
    bool finished = false;
    // Uptime seconds the slice took on its discovery worker.
    double seconds = 0;
};

class WindowService final : public std::enable_shared_from_this<WindowService> {
    struct Passkey {};

public:
    using SnapshotHandler = std::function<void(std::shared_ptr<const WindowSnapshot>)>;
    using SliceHandler = std::function<void(const DiscoverySliceReport&)>;

    // Builds the queues and starts the "Window observations" thread; starts no discovery.
    // Main thread.
    static std::shared_ptr<WindowService> make(const platform::Host& host,
                                               UpdateWindowOrderStore updateOrderStore);
    WindowService(Passkey, const platform::Host& host, UpdateWindowOrderStore updateOrderStore);
    // Stops the timer and the workspace observers, then the observers, the queues and the
    // observation thread. Whatever thread drops the last reference may run it.
    ~WindowService();
    WindowService(const WindowService&) = delete;
    WindowService& operator=(const WindowService&) = delete;

    // Main thread; receives every delivered snapshot.
    SnapshotHandler onSnapshot;
    // State queue; hears every merged discovery slice (measurements and tests). Set it before
    // `start`.
    SliceHandler onDiscoverySlice;

    // ---- Main thread only; a call from another thread stops the process.

    // Observes the workspace, registers the running applications and starts the 15-second
    // repair timer. Acts once.
    void start();
    void setSuspended(bool suspended);
    // Reads the running applications and registers them on the state queue. `rescan` starts a
    // pass for known applications too; `force` delivers the next publication even unchanged
    // and resets the observer back-off of rescanned applications.
    void refreshApplications(bool rescan, bool force);
    // Hands a published snapshot to `onSnapshot` unless the suspension state changed since it
    // was built (`epoch`) or the catalog is suspended.
    void deliverSnapshot(std::shared_ptr<const WindowSnapshot> snapshot, std::uint64_t epoch);

    // ---- The state queue. The activator posts closures of its own here.
    platform::SerialQueue& state() { return *state_; }

    // ---- Any thread; the work runs on the state queue.

    using RecordCompletion = std::function<void(std::optional<WindowRecord>)>;
    using LookUpCompletion =
        std::function<void(std::optional<WindowRecord>, std::vector<WindowRecord>)>;

    // The record with `id` (a window or an application entry), or none; the completion runs on
    // the state queue.
    void resolveRecord(std::uint32_t id, RecordCompletion completion);
    // Starts suppressing focus observations of the record's application for a close command,
    // then calls the completion on the state queue (always, also when the record is stale).
    void beginClose(const WindowRecord& record, std::uint64_t command,
                    std::function<void()> completion);
    // Ends the close command; the time is taken at the call.
    void finishClose(const WindowRecord& record, std::uint64_t command, bool dispatched);
    // Rescans the record's application now, probing other Spaces at once.
    void requestRescan(const WindowRecord& record);
    // Rescans the record's application five times over the next 1.5 seconds, while a closing
    // window goes away.
    void scheduleCloseRefresh(const WindowRecord& record);
    // Retires a window whose close was confirmed.
    void retireWindow(const WindowRecord& record);
    // Swaps in the element that was found again for the record's window.
    void replaceElement(const WindowRecord& record, platform::AXElement element);
    // Writes the window order for an update relaunch. The completion runs once on the main
    // thread: true when the receipt was written and still matches the catalog.
    void saveUpdateOrder(std::function<void(bool)> completion);
    // Removes the receipt, behind every write already handed to "Update order handoff".
    void discardUpdateOrder();

    // ---- State queue.

    // `resolveRecord` run in place, with every current record taken after the search.
    void lookUpRecord(std::uint32_t id, const LookUpCompletion& completion);
    // An activation of the record's window was confirmed at `observedAt`; counts only while
    // `intent` is the clock's current generation and the record's process is in front.
    void confirmActivated(const WindowRecord& record, std::uint64_t intent,
                          const IntentClock& clock, std::uint64_t observedAt);
    void applyBeginClose(const WindowRecord& record, std::uint64_t command,
                         const std::function<void()>& completion);
    // The catalog in most-recently-used order as identities that survive a relaunch; none when
    // some record has no identity, two share one, or a pending restored identity is missing.
    std::optional<std::vector<UpdateWindowIdentity>> identityOrder() const;

    void rescanApplication(std::int32_t pid, bool resetObserverRetry);
    void scheduleBootstrap(std::int32_t pid);
    void startDiscoveryPass(std::int32_t pid);
    // Every record: each application's windows followed by its entry, in pid order.
    std::vector<WindowRecord> allRecords() const;
    // Publishes a snapshot when the catalog changed; nothing while suspended or before the
    // start-up orders are in place.
    void publishSnapshot();
    // Asks for a read of the focused window of the frontmost application; `force` makes a read
    // in flight come back as a retry.
    void requestFocusRead(std::int32_t pid, bool force);
    // Records a pending focus observation once its window has a record; true when it was
    // applied.
    bool applyAttention(std::int32_t pid, const PendingAttention& entry);
    // The one way a focus observation reaches the order: moves `record` to the front unless a
    // close command of its application holds observations back (an activation ends that).
    void recordFocus(const WindowRecord& record, std::uint64_t observedAt,
                     std::uint64_t interactionAt, bool activation);
    // Whether `a` stands before `b` among destinations never seen focused: by their position in
    // the restored order (`positions`), then on screen at start-up, then by id.
    bool baseOrderPrecedes(const WindowRecord& a, const WindowRecord& b,
                           const UpdateWindowIdentity::Map<std::int64_t>& positions) const;
    // Creates and drops the application entries of every application.
    void updateApplicationEntries();

    // ---- Inspection, for tests: state-queue values read between runs of a ManualScheduler,
    // main-thread values on the main thread.
    const std::map<std::int32_t, AppState>& apps() const { return apps_; }
    bool suspended() const { return suspended_; }
    std::optional<std::int32_t> foreground() const { return foreground_; }
    std::uint64_t foregroundRevision() const { return foregroundRevision_; }
    std::optional<std::uint32_t> focusedID() const { return focusedID_; }
    std::uint32_t lastID() const { return nextID_; }
    bool startupRequested() const { return startupRequested_; }
    bool startupReady() const { return startupReady_; }
    const StartupOrder& startupOrder() const { return startupOrder_; }
    // Snapshots built so far, including those that delivery dropped.
    std::uint64_t publishedRevision() const { return revision_; }
    const std::shared_ptr<const WindowSnapshot>& lastPublished() const { return lastPublished_; }
    const SwitcherCore::WindowMRU<std::uint32_t>& mru() const { return mru_; }
    const std::optional<RestoredWindowOrder>& restoredOrder() const { return restoredOrder_; }
    std::optional<RestoredWindowOrder>& restoredOrderForTesting() { return restoredOrder_; }
    bool started() const { return started_; }
    bool suspendedOnMain() const { return suspendedOnMain_; }
    std::uint64_t lifecycleRevision() const { return lifecycleRevision_; }
    std::size_t workspaceObserverCount() const { return tokens_.size(); }
    bool hasRepairTimer() const { return static_cast<bool>(repairTimer_); }
    std::size_t presentationCount() const { return presentation_.size(); }
    const platform::OperationQueue& readers() const { return *readers_; }
    const platform::OperationQueue& focusReaders() const { return *focusReaders_; }
    const platform::RunLoopThread& observationThread() const { return *observationLoop_; }

    // Uptime nanoseconds of the last key-down or mouse-down passed on to other applications;
    // written by the input thread.
    std::atomic<std::uint64_t> externalInteractionAt{0};

    // Queue labels, as the executors carry them.
    static constexpr std::string_view stateLabel = "Window state";
    static constexpr std::string_view readersLabel = "Window discovery";
    static constexpr std::string_view focusReadersLabel = "Focus observation";
    static constexpr std::string_view observationLabel = "Window observations";
    static constexpr std::string_view updateOrderLabel = "Update order handoff";

    static constexpr double repairInterval = 15.0;
    static constexpr std::array<double, 5> bootstrapDelays = {0.1, 0.3, 0.7, 1.5, 3.0};
    static constexpr std::int64_t sliceLimit = 8;
    static constexpr double sliceBudget = 0.15;
    static constexpr double remoteBudget = 0.15;
    static constexpr double initialProbeDelay = 15;
    static constexpr double maximumProbeDelay = 300;
    static constexpr double invalidRetryDelay = 0.3;
    static constexpr std::size_t hintLimit = 32;
    // After a close-button press: about 0.04, 0.12, 0.30, 0.70 and 1.50 seconds.
    static constexpr std::array<double, 5> closeRefreshDelays = {0.04, 0.08, 0.18, 0.4, 0.8};

private:
    // What a discovery slice takes from the AppState when it is queued.
    struct SliceInput {
        std::int32_t pid = 0;
        platform::AXObserver observer;
        SwitcherCore::RetryBackoff observerRetry;
        std::vector<WindowRecord> records;
        std::vector<platform::AXElement> notificationHints;
        std::set<std::string, std::less<>> subscriptions;
        std::optional<DiscoveryPass> continuation;
        std::vector<platform::AXElement> registered;
        std::unordered_map<std::uint32_t, platform::AXElement> recoveredHandles;
        std::unordered_set<std::uint32_t> probeTargets;
        SwitcherCore::ProbeCursor probe;
        std::uint64_t incarnation = 0;
        std::uint64_t revision = 0;
        SwitcherCore::LostWindowRoots<std::uint32_t> lostRoots;
        double nextProbeAt = 0;
        AppDescriptor descriptor;
    };
    // What a slice hands back to the state queue.
    struct SliceResult {
        std::int32_t pid = 0;
        std::uint64_t incarnation = 0;
        std::uint64_t revision = 0;
        platform::AXObserver observer;
        std::set<std::string, std::less<>> subscriptions;
        std::vector<platform::AXElement> registered;
        SwitcherCore::RetryBackoff observerRetry;
        DiscoveryPass pass;
        AppDescriptor descriptor;
        // The raw windows accepted in this slice: scan first, then remote.
        std::vector<RawWindow> windows;
        DiscoverySliceReport report;
    };
    // The slice-local values readWindow reads and the pass's collections it changes.
    struct ReadContext {
        const SliceInput& input;
        DiscoveryPass& pass;
        std::vector<platform::AXElement>& registered;
        // Window numbers of the raw windows this pass holds: one window reached through two
        // elements is read once.
        std::unordered_set<std::uint32_t> readIDs;
    };
    struct Presentation {
        std::string name;
        std::shared_ptr<const platform::Image> icon;
    };
    // What a focused-window read takes from the AppState when it is queued.
    struct FocusReadInput {
        std::int32_t pid = 0;
        std::uint64_t incarnation = 0;
        SwitcherCore::FocusReadGate::Token token;
        std::vector<WindowRecord> records;
        AppDescriptor descriptor;
    };
    // What a focused-window read hands back to the state queue.
    struct FocusReadResult {
        std::int32_t pid = 0;
        std::uint64_t incarnation = 0;
        SwitcherCore::FocusReadGate::Token token;
        std::optional<platform::AXElement> element;
        platform::AXError error = platform::AXError::success;
        std::optional<std::uint32_t> serverID;
        // Admission proved the focused element is no switchable window.
        bool rejected = false;
        // Set only for an accepted window that no record matched when the read began.
        std::optional<RawWindow> raw;
        AppDescriptor descriptor;
        std::uint64_t observedAt = 0;
        std::uint64_t interactionAt = 0;
    };

    // A closure for one of the service's executors that runs `body` on the service while it
    // still exists.
    template <typename Body> platform::Job weakly(Body body) {
        return [weak = weak_from_this(), body = std::move(body)]() mutable {
            if (auto self = weak.lock()) {
                body(*self);
            }
        };
    }
    // Posts `body` to the state queue, held weakly.
    template <typename Body> void onState(Body body) { state_->post(weakly(std::move(body))); }

    // Registration (WindowServiceRegistration.cpp).
    void registerApplication(bool force, std::vector<AppDescriptor> descriptors,
                             std::optional<std::int32_t> frontmost, bool rescan);
    void applySuspension(bool value, std::uint64_t epoch);
    void handleWorkspaceNotification(const platform::WorkspaceEvent& event);
    // "Window discovery": captures the on-screen order and consumes the update receipt for the
    // running processes, then applies both on the state queue.
    void captureStartupOrder(std::unordered_map<std::int32_t, ProcessKey> processes);
    void removeObserverSource(const platform::AXObserver& observer);
    // A record's place in the base order: restored position, start-up position (the largest
    // value when it has none), then id. Ids are unique, so the order is total.
    struct BasePlace {
        std::int64_t restored = 0;
        std::int64_t onScreen = 0;
        std::uint32_t id = 0;
        friend auto operator<=>(const BasePlace&, const BasePlace&) = default;
    };
    BasePlace basePlace(const WindowRecord& record,
                        const UpdateWindowIdentity::Map<std::int64_t>& positions) const;
    // Places the restored and start-up orders and lets publication begin.
    void applyRestoredOrder(std::optional<std::vector<UpdateWindowIdentity>> receipt,
                            WindowServerInventory::Windows serverWindows,
                            const std::unordered_map<std::int32_t, ProcessKey>& processes,
                            StartupOrder startupOrder);

    // Focused-window reads (WindowServiceFocus.cpp).
    void startFocusRead(std::int32_t pid, SwitcherCore::FocusReadGate::Token token);
    void readFocusedWindow(FocusReadInput input);
    void completeFocusRead(FocusReadResult result);

    // Discovery (WindowServiceDiscovery.cpp).
    void runDiscoveryPass(SliceInput input);
    void applyDiscoveryPass(SliceResult result);
    void retryBootstrap(std::int32_t pid, std::uint64_t incarnation);
    void retryInvalidWindows(std::int32_t pid, std::uint64_t incarnation);
    DiscoveryPass setUpPass(SliceInput& input, const platform::AXElement& application, double now);
    void runRemoteStage(SliceInput& input, DiscoveryPass& pass, ReadContext& context);
    SwitcherCore::WindowScanRead<RawWindow> readWindow(const platform::AXElement& element,
                                                       ReadContext& context);
    bool keepsRecoveredHandle(const DiscoveryPass& pass, const AppState& app, std::uint32_t id,
                              const platform::AXElement& element) const;
    void reconcileOrder();

    // Observers (WindowServiceObservers.cpp).
    void runObserverStage(SliceInput& input, const platform::AXElement& application, double now,
                          bool freshPass);
    void enqueueNotification(const platform::AXObserver& observer,
                             const platform::AXElement& element, std::string_view notification);
    void handleNotification(const platform::AXObserver& observer, std::string_view name,
                            const platform::AXElement& element);
    void addWindowNotifications(const platform::AXObserver& observer,
                                const platform::AXElement& element);
    void removeWindowNotifications(const platform::AXObserver& observer,
                                   const platform::AXElement& element);

    // Catalog operations (WindowServiceOperations.cpp).
    // The record's AppState while it still belongs to the record's process; null otherwise.
    AppState* checkedApp(const WindowRecord& record);
    // The catalogued window with the record's id and element; null otherwise.
    static WindowRecord* checkedWindow(AppState& app, const WindowRecord& record);
    void applyFinishClose(const WindowRecord& record, std::uint64_t command, bool dispatched,
                          std::uint64_t at);
    void scheduleCloseRefreshStep(const ProcessKey& process, std::uint64_t generation,
                                  std::size_t step);
    void runCloseRefreshStep(const ProcessKey& process, std::uint64_t generation, std::size_t step);
    void applyRetireWindow(const WindowRecord& record);
    void applyReplaceElement(const WindowRecord& record, const platform::AXElement& element);

    // Window order across an update relaunch (WindowServiceUpdateOrder.cpp).
    void beginSaveUpdateOrder(std::function<void(bool)> completion);
    void confirmSavedUpdateOrder(bool written, std::uint64_t save,
                                 const std::vector<UpdateWindowIdentity>& order,
                                 std::function<void(bool)> completion);
    // Queues the removal of the receipt on "Update order handoff"; state queue.
    void queueUpdateOrderRemoval();
    void removeUpdateOrderFile();

    std::uint32_t takeID();

    const platform::Host host_;
    platform::Accessibility& ax_;
    platform::Clock& clock_;
    const WindowNumberLookup windowNumbers_;

    // Executors, in the order they are made.
    std::unique_ptr<platform::SerialQueue> state_;
    std::unique_ptr<platform::OperationQueue> readers_;
    std::unique_ptr<platform::OperationQueue> focusReaders_;
    std::unique_ptr<platform::RunLoopThread> observationLoop_;

    WindowServerInventory serverInventory_;
    RemoteWindowDiscovery remoteDiscovery_;

    // State queue.
    std::optional<std::int64_t> lastLoggedCount_;
    std::map<std::int32_t, AppState> apps_;
    SwitcherCore::WindowMRU<std::uint32_t> mru_;
    bool startupRequested_ = false;
    bool startupReady_ = false;
    std::optional<RestoredWindowOrder> restoredOrder_;
    StartupOrder startupOrder_;
    UpdateWindowOrderStore updateOrderStore_;
    std::unique_ptr<platform::SerialQueue> updateOrderIO_;
    // The number of the latest save handed to "Update order handoff". A failed save cleans up
    // only while no newer save has been handed over: the newer write replaces the file anyway,
    // and a removal queued behind it would delete a receipt that save reports as written.
    std::uint64_t updateOrderSaves_ = 0;
    std::uint32_t nextID_ = 0;
    std::uint64_t incarnation_ = 0;
    // Snapshots built; only grows.
    std::uint64_t revision_ = 0;
    std::optional<std::int32_t> foreground_;
    std::uint64_t foregroundRevision_ = 0;
    std::optional<std::uint32_t> focusedID_;
    bool suspended_ = false;
    std::uint64_t publicationEpoch_ = 0;
    std::shared_ptr<const WindowSnapshot> lastPublished_;

    // Main thread.
    std::vector<platform::WorkspaceObserverToken> tokens_;
    platform::Timer repairTimer_;
    bool started_ = false;
    bool suspendedOnMain_ = false;
    std::uint64_t lifecycleRevision_ = 0;
    std::unordered_map<ProcessKey, Presentation> presentation_;
};

} // namespace SwitcherApp

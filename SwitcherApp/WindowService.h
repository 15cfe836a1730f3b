#pragma once

// The window catalog: one object per application process. It watches every running
// application, discovers its windows in budgeted passes, observes their Accessibility
// notifications, keeps them in most-recently-used order and publishes immutable snapshots to
// the main thread.
//
// Threads. All mutable catalog state belongs to the serial queue "Window state". The
// main-thread entry points (start, setSuspended, refreshApplications, shutdown) hand their work
// to it; the operation queues "Window discovery" and "Focus observation" read other applications
// with copies of the state they need and post their results back; the "Window observations"
// thread runs the Accessibility observers' callbacks, which only post to "Window state". Each
// method checks at its top that it runs where it must, and stops the process otherwise. Every
// closure the service gives the platform or posts to its own executors holds the service weakly
// and does nothing once shutdown has begun.

#include "SwitcherApp/AccessibilityReaders.h"
#include "SwitcherApp/CatalogState.h"
#include "SwitcherApp/RemoteWindowDiscovery.h"
#include "SwitcherApp/UpdateWindowOrderStore.h"
#include "SwitcherApp/WindowAdmission.h"
#include "SwitcherApp/WindowIDTable.h"
#include "SwitcherApp/WindowModel.h"
#include "SwitcherApp/WindowServerBridge.h"
#include "core/WindowOrder.h"
#include "platform/Completion.h"
#include "platform/Host.h"
#include "platform/Runtime.h"
#include "platform/Weak.h"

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

// Per-window notifications, in the order they are added and removed.
inline constexpr std::array<std::string_view, 6> windowNotifications = {
    "AXUIElementDestroyed",   "AXTitleChanged", "AXWindowMiniaturized",
    "AXWindowDeminiaturized", "AXWindowMoved",  "AXWindowResized"};
// Application notifications, subscribed on the application element in this order.
inline constexpr std::array<std::string_view, 3> applicationNotifications = {
    "AXFocusedWindowChanged", "AXWindowCreated", "AXMainWindowChanged"};

// Whether the catalog observes a running application: every one but this process, one that has
// terminated and one whose activation policy forbids it any interface.
bool observesApplication(const platform::RunningApplication& application, std::int32_t ownPid);

class WindowService final : public std::enable_shared_from_this<WindowService> {
    struct Passkey {};

public:
    using SnapshotHandler = std::function<void(std::shared_ptr<const WindowSnapshot>)>;
    using SliceHandler = std::function<void(const DiscoverySliceReport&)>;
    using RecordCompletion = platform::Completion<std::optional<WindowRecord>>;
    using LookUpCompletion =
        std::function<void(std::optional<WindowRecord>, std::vector<WindowRecord>)>;
    using CloseCompletion = platform::Completion<>;
    using SaveCompletion = platform::Completion<bool>;

    // Whether a refresh starts a new discovery pass for applications already known.
    enum class Rescan : bool { no, yes };
    // Whether the next publication is delivered even when nothing changed, and rescanned
    // applications get their observer back-off reset.
    enum class Force : bool { no, yes };

    // Builds the queues and starts the "Window observations" thread; starts no discovery.
    // Main thread.
    static std::shared_ptr<WindowService> make(const platform::Host& host,
                                               UpdateWindowOrderStore updateOrderStore);
    WindowService(Passkey, const platform::Host& host, UpdateWindowOrderStore updateOrderStore);
    // Shuts the service down when its owner has not. Main thread: an owner that lets the last
    // reference go elsewhere must call `shutdown` first.
    ~WindowService();
    WindowService(const WindowService&) = delete;
    WindowService& operator=(const WindowService&) = delete;

    // Main thread; receives every delivered snapshot.
    SnapshotHandler onSnapshot;
    // State queue; hears every merged discovery slice (measurements, tests and the program's
    // end of discovery). Set it before `start`.
    SliceHandler onDiscoverySlice;

    // ---- Main thread only; a call from another thread stops the process.

    // Observes the workspace, registers the running applications and starts the 15-second
    // repair timer. Acts once.
    void start();
    void setSuspended(bool suspended);
    // Reads the running applications and registers them on the state queue.
    void refreshApplications(Rescan rescan, Force force);
    // Stops the service for good. From its first step no job of the service does anything
    // (jobs already inside the service finish); it returns once the repair timer and the
    // workspace observers are gone, the queues and the observation thread have stopped, and
    // every Accessibility observer of every application the service saw is released. Later
    // calls do nothing.
    void shutdown();

    // ---- The state queue. The activator posts closures of its own here.
    platform::SerialQueue& state() { return *state_; }

    // ---- Any thread; the work runs on the state queue.

    // The record with `id` (a window or an application entry), or none; the completion runs on
    // the state queue.
    void resolveRecord(std::uint32_t id, RecordCompletion completion);
    // Starts suppressing focus observations of the record's application for a close command,
    // then calls the completion on the state queue (always, also when the record is stale).
    void beginClose(const WindowRecord& record, std::uint64_t command, CloseCompletion completion);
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
    void saveUpdateOrder(SaveCompletion completion);
    // Removes the receipt, behind every write already handed to "Update order handoff".
    void discardUpdateOrder();

    // ---- State queue only; the activator calls these from its own closures on `state`.

    // `resolveRecord` run in place, with every current record taken after the search.
    void lookUpRecord(std::uint32_t id, const LookUpCompletion& completion);
    // An activation of the record's window was confirmed at `observedAt`; counts only while
    // `intent` is the clock's current generation and the record's process is in front.
    void confirmActivated(const WindowRecord& record, std::uint64_t intent,
                          const IntentClock& clock, std::uint64_t observedAt);
    // `beginClose` run in place.
    void applyBeginClose(const WindowRecord& record, std::uint64_t command,
                         CloseCompletion completion);

    // Uptime nanoseconds of the last key-down or mouse-down passed on to other applications;
    // written by the input thread.
    std::atomic<std::uint64_t> externalInteractionAt{0};

private:
    friend struct WindowServiceTesting;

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

    // What a discovery slice takes from its application, copied when the slice is queued (the
    // AppState keeps its own values: a notification during the slice finds the application by
    // its observer). The slice changes the observer, its retry, the subscriptions and the
    // registered elements in place and hands them back in its result.
    struct SliceInput {
        std::int32_t pid = 0;
        AppDescriptor descriptor;
        std::uint64_t incarnation = 0;
        std::uint64_t revision = 0;
        // The application's revision as it is now.
        std::shared_ptr<const std::atomic<std::uint64_t>> currentRevision;
        platform::AXObserver observer;
        SwitcherCore::RetryBackoff observerRetry;
        std::set<std::string, std::less<>> subscriptions;
        std::vector<platform::AXElement> registered;
        std::vector<WindowRecord> records;
        std::vector<platform::AXElement> notificationHints;
        std::unordered_map<std::uint32_t, platform::AXElement> recoveredHandles;
        std::unordered_set<std::uint32_t> probeTargets;
        SwitcherCore::ProbeCursor probe;
        SwitcherCore::LostWindowRoots<std::uint32_t> lostRoots;
        double nextProbeAt = 0;
        // Taken out of the AppState: the pass to continue, if any.
        std::optional<DiscoveryPass> continuation;

        static SliceInput of(std::int32_t pid, AppState& app);
    };
    // What a slice hands back to the state queue: its input as the slice left it, the pass, and
    // the raw windows accepted in this slice (scan first, then remote).
    struct SliceResult {
        SliceInput slice;
        DiscoveryPass pass;
        std::vector<RawWindow> windows;
        DiscoverySliceReport report;
    };
    // The slice-local values readWindow reads and the pass's collections it changes.
    struct ReadContext {
        SliceInput& input;
        DiscoveryPass& pass;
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
    // A record's place in the base order: restored position, start-up position (the largest
    // value when it has none), then id. Ids are unique, so the order is total.
    struct BasePlace {
        std::int64_t restored = 0;
        std::int64_t onScreen = 0;
        std::uint32_t id = 0;
        friend auto operator<=>(const BasePlace&, const BasePlace&) = default;
    };
    // A record's place with the window-server number it was placed by (0 for none): under one
    // restored order, the place of a record depends only on its id and that number.
    struct PlacedRecord {
        BasePlace place;
        std::uint32_t number = 0;
    };

    // A closure for one of the service's executors that runs `body` on the service while it
    // still exists and has not begun to shut down.
    template <typename Body> platform::Job weakly(Body body) {
        return platform::weakly(weak_from_this(), std::move(body),
                                [](const WindowService& self) { return !self.shuttingDown(); });
    }
    // Posts `body` to the state queue, held weakly.
    template <typename Body> void onState(Body body) { state_->post(weakly(std::move(body))); }
    bool shuttingDown() const { return shutdown_->hasBegun(); }

    // Lifecycle and registration (WindowService.cpp, WindowServiceRegistration.cpp).
    void deliverSnapshot(std::shared_ptr<const WindowSnapshot> snapshot, std::uint64_t epoch);
    void handleWorkspaceNotification(const platform::WorkspaceEvent& event);
    void registerApplication(Force force, std::vector<AppDescriptor> descriptors,
                             std::optional<std::int32_t> frontmost, Rescan rescan);
    void applySuspension(bool value, std::uint64_t epoch);
    void rescanApplication(std::int32_t pid, bool resetObserverRetry);
    void scheduleBootstrap(std::int32_t pid);
    // Every record: each application's windows followed by its entry, in pid order.
    std::vector<WindowRecord> allRecords() const;
    // Creates and drops the application entries: of every application whose entry may have to
    // come or go since the last call (`reviewEntry`); every other one's already is as it should.
    void applicationEntry();
    // Notes that the application's descriptor, window list or inventory changed: its entry may
    // have to come or go, and publication gathers the records again.
    void reviewEntry(std::int32_t pid);
    // The next catalog id, noted for the order (`joinNewIDs`); 0 once the ids are spent.
    std::uint32_t takeID();
    // The record of a window of the application read as `raw`: with `id` when the window is
    // already catalogued, else with the next catalog id. None once the ids are spent: no
    // record is made then, whichever path found the window.
    std::optional<WindowRecord> windowRecord(std::optional<std::uint32_t> id, RawWindow raw,
                                             const AppDescriptor& descriptor);
    // The record with `id` (a window or an application entry); null when there is none.
    const WindowRecord* findRecord(std::uint32_t id) const;
    void removeObserverSource(const platform::AXObserver& observer);
    // "Window discovery": captures the on-screen order and consumes the update receipt for the
    // running processes, then applies both on the state queue.
    void captureStartupOrder(std::unordered_map<std::int32_t, ProcessKey> processes);
    // Places the restored and start-up orders and lets publication begin.
    void applyRestoredOrder(std::optional<std::vector<UpdateWindowIdentity>> receipt,
                            WindowServerInventory::Windows serverWindows,
                            const std::unordered_map<std::int32_t, ProcessKey>& processes,
                            StartupOrder startupOrder);

    // Publication and focus (WindowServicePublication.cpp).
    // What every change of the catalog calls: brings the application entries and the order up
    // to date at once, then publishes, unless a publication job is due on the state queue: the
    // request then merges into that job, which publishes the state it finds. Nothing while
    // suspended or before the start-up orders are in place.
    void requestPublication();
    // Publishes now and puts the job that later requests wait for on the state queue.
    void publishAndFollow();
    // Publishes a snapshot now when the catalog changed (and answers the requests waiting);
    // nothing while suspended or before the start-up orders are in place.
    void publishSnapshot();
    // Publishes now when requests wait: what reads the order as a whole (the order saved for an
    // update relaunch) reads it as published.
    void publishWaitingSnapshot();
    // The one way a focus observation reaches the order: moves `record` to the front unless a
    // close command of its application holds observations back (an activation ends that).
    void recordFocus(const WindowRecord& record, std::uint64_t observedAt,
                     std::uint64_t interactionAt, bool activation);
    // Whether `a` stands before `b` among destinations never seen focused: by their position in
    // the restored order (`positions`), then on screen at start-up, then by id.
    bool baseOrderPrecedes(const WindowRecord& a, const WindowRecord& b,
                           const UpdateWindowIdentity::Map<std::int64_t>& positions) const;
    BasePlace basePlace(const WindowRecord& record,
                        const UpdateWindowIdentity::Map<std::int64_t>& positions) const;
    // The steps of a publication. The entries, the new ids and the focus of a frontmost
    // application without windows are settled at every request, as each publication would.
    void settleCatalog();
    // Gives the order the ids handed out since the last call, at its end in ascending order.
    void joinNewIDs();
    // True when the records moved, came or went since the last gathering.
    bool gatherRecords();
    void dropPlacedProcessIdentities();
    void logDestinationCount();
    void reconcilePublishedOrder(bool recordsChanged);
    void mapPublishedOrder(bool recordsChanged);
    void focusFrontmostEntry();
    bool quickSwitchReady() const;
    bool matchesLastPublished(bool ready) const;
    void postSnapshot(bool ready);

    // Focused-window reads (WindowServiceFocus.cpp).
    // Asks for a read of the focused window of the frontmost application; `force` makes a read
    // in flight come back as a retry.
    void requestFocusRead(std::int32_t pid, bool force);
    void startFocusRead(std::int32_t pid, SwitcherCore::FocusReadGate::Token token);
    void readFocusedWindow(FocusReadInput input);
    void completeFocusRead(FocusReadResult result);
    // Records a pending focus observation once its window has a record; true when it was
    // applied.
    bool applyAttention(std::int32_t pid, const PendingAttention& entry);

    // Discovery (WindowServiceDiscovery.cpp).
    void startDiscoveryPass(std::int32_t pid);
    void runDiscoveryPass(SliceInput input);
    DiscoveryPass setUpPass(const SliceInput& input, const platform::AXElement& application,
                            double now);
    void runRemoteStage(const SliceInput& input, DiscoveryPass& pass, ReadContext& context);
    SwitcherCore::WindowScanRead<RawWindow> readWindow(const platform::AXElement& element,
                                                       ReadContext& context);
    // Whether a window is switchable, from its attributes and its window-server entry; reads
    // the element on the calling queue (discovery or focus observation).
    WindowAdmission::Result admitWindow(const platform::AXElement& element, std::string_view role,
                                        std::optional<std::uint32_t> serverID,
                                        std::optional<ServerWindow> serverWindow,
                                        const AppDescriptor& application, bool focusPath,
                                        bool unlisted);
    void applyDiscoveryPass(SliceResult result);
    // The steps of merging a current slice: what the pass learned, then the windows it read.
    void mergeSlice(AppState& app, SliceResult& result);
    void mergeWindows(AppState& app, SliceResult& result);
    // A finished pass retires the destinations whose element stayed invalid long enough.
    void recoverInvalidWindows(std::int32_t pid, AppState& app, const DiscoveryPass& pass);
    // What follows every merged slice: entries, order, pending attention, publication, a focus
    // read and the next slice.
    void followUpSlice(std::int32_t pid, AppState& app, SliceResult& result);
    void reportSlice(DiscoverySliceReport report);
    bool keepsRecoveredHandle(const DiscoveryPass& pass, const AppState& app, std::uint32_t id,
                              const platform::AXElement& element) const;
    void retryBootstrap(std::int32_t pid, std::uint64_t incarnation);
    void retryInvalidWindows(std::int32_t pid, std::uint64_t incarnation);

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
    // The catalog in most-recently-used order as identities that survive a relaunch; none when
    // some record has no identity, two share one, or a pending restored identity is missing.
    std::optional<std::vector<UpdateWindowIdentity>> identityOrder() const;
    void beginSaveUpdateOrder(SaveCompletion completion);
    void confirmSavedUpdateOrder(bool written, std::uint64_t save,
                                 const std::vector<UpdateWindowIdentity>& order,
                                 SaveCompletion completion);
    // Answers a save on the main thread.
    void answerSave(SaveCompletion completion, bool saved);
    // Queues the removal of the receipt on "Update order handoff"; state queue.
    void queueUpdateOrderRemoval();
    void removeUpdateOrderFile();

    const platform::Host host_;
    platform::Accessibility& ax_;
    platform::Clock& clock_;
    const WindowNumberLookup windowNumbers_;
    // Begun by `shutdown`; the jobs of the service and the completions it holds watch it.
    const std::shared_ptr<platform::ShutdownFlag> shutdown_ =
        std::make_shared<platform::ShutdownFlag>();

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
    // Applications whose entry `applicationEntry` looks at next.
    std::vector<std::int32_t> entryReviews_;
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

    // State queue: what publication keeps from one publication to the next. What it gathered
    // stays while the records stay where they are, and the base order is updated by the records
    // that came and went, so that a publication of an unchanged catalog allocates nothing and one
    // after an application's pass places only that application's new records.
    struct Publication {
        // A publication job is on the state queue and has not run yet.
        bool due = false;
        // A request merged into that job.
        bool waiting = false;
        // Records came, went or moved (an application's window list or entry changed, or the
        // application went) since the last gathering; until then what was gathered holds.
        bool regather = true;
        // Ids handed out since the order last learned of new ones, in ascending order.
        std::vector<std::uint32_t> joined;
        // Every record, in the order of `allRecords`, as last gathered.
        std::vector<const WindowRecord*> records;
        // Each record's id and window-server number (0 for none), in the same order.
        std::vector<std::uint64_t> placed;
        WindowIDTable<const WindowRecord*> byID;
        // The most-recently-used order the published order was last mapped from.
        std::vector<std::uint32_t> mapped;
        // The published order, most recently used first.
        std::vector<const WindowRecord*> ordered;
        // The base order as last reconciled: every record's place, sorted, each record's number
        // by id, and the restored order that placed them.
        std::vector<PlacedRecord> base;
        WindowIDTable<std::uint32_t> baseNumbers;
        std::optional<std::vector<UpdateWindowIdentity>> baseRestored;
        bool baseValid = false;
        // Scratch of a base order update.
        std::vector<PlacedRecord> kept;
        std::vector<PlacedRecord> arrivals;
        std::vector<std::uint32_t> initial;
    };
    Publication publication_;

    // Main thread.
    std::vector<platform::WorkspaceObserverToken> tokens_;
    platform::Timer repairTimer_;
    bool started_ = false;
    bool suspendedOnMain_ = false;
    std::uint64_t lifecycleRevision_ = 0;
    std::unordered_map<ProcessKey, Presentation> presentation_;
};

} // namespace SwitcherApp

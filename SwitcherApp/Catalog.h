#pragma once

// The catalog proper: every observed process's state, the most-recently-used order, the
// start-up orders and what publication keeps between snapshots, with the work that changes
// them. A `Catalog` belongs to the "Window state" queue: its WindowService holds it as a
// `platform::Confined<Catalog>`, which lets only that queue's work touch it, and reaches it only
// by posting there. What it needs read from other applications it asks of the service's readers
// (`Catalog::Service`), with copies of its state (`SliceInput`, `FocusReadInput`); they hand
// their results back by posting to it again (`SliceResult`, `FocusReadResult`).

#include "SwitcherApp/CatalogState.h"
#include "SwitcherApp/UpdateWindowIdentity.h"
#include "SwitcherApp/WindowIDTable.h"
#include "SwitcherApp/WindowModel.h"
#include "core/WindowOrder.h"
#include "platform/Completion.h"
#include "platform/Confined.h"
#include "platform/Host.h"

#include <array>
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

// What a discovery slice takes from its application, copied when the slice is queued (the
// AppState keeps its own values: a notification during the slice finds the application by its
// observer). The slice changes the observer, its retry, the subscriptions and the registered
// elements in place and hands them back in its result.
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

// What a slice hands back to the state queue: its input as the slice left it, the pass, and the
// raw windows accepted in this slice (scan first, then remote).
struct SliceResult {
    SliceInput slice;
    DiscoveryPass pass;
    std::vector<RawWindow> windows;
    DiscoverySliceReport report;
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

class Catalog {
public:
    using SliceHandler = std::function<void(const DiscoverySliceReport&)>;
    // The record with an id (a window or an application entry), or none, and, when asked for
    // (`WithRecords`), every current record; otherwise an empty list.
    using RecordCompletion =
        platform::Completion<std::optional<WindowRecord>, std::vector<WindowRecord>>;
    // Whether a look-up of a record answers every current record as well.
    enum class WithRecords : bool { no, yes };
    using CloseCompletion = platform::Completion<>;
    using SaveCompletion = platform::Completion<bool>;

    // Whether a refresh starts a new discovery pass for applications already known.
    enum class Rescan : bool { no, yes };
    // Whether the next publication is delivered even when nothing changed, and rescanned
    // applications get their observer back-off reset.
    enum class Force : bool { no, yes };

    // What the catalog reaches of the WindowService that holds it: the readers that read other
    // applications for it, the observation thread, the main thread and the receipt file. Each
    // `queue…` call hands work to another executor and returns; the work holds the service
    // weakly and does nothing once its shutdown has begun.
    //
    // The service outlives every catalog job that runs: its shutdown (which its destructor
    // calls) stops "Window state", waiting for the job that runs, before anything of the
    // service goes, and no catalog job runs after that stop. So the catalog holds it by
    // reference.
    class Service {
    public:
        // The catalog itself, for the work it posts to itself.
        virtual const platform::Confined<Catalog>& catalog() const = 0;
        // "Window discovery": runs one slice of the application's discovery pass.
        virtual void queueDiscoverySlice(SliceInput input) = 0;
        // "Focus observation": reads the focused window of the frontmost application.
        virtual void queueFocusRead(FocusReadInput input) = 0;
        // "Window discovery": captures the on-screen order and consumes the update receipt for
        // the running processes, then hands both to `applyRestoredOrder`.
        virtual void
        queueStartupCapture(std::unordered_map<std::int32_t, ProcessKey> processes) = 0;
        // "Window discovery": removes the per-window notifications of a retired window.
        virtual void queueNotificationRemoval(platform::AXObserver observer,
                                              platform::AXElement element) = 0;
        // Suspends or resumes both reader queues.
        virtual void suspendReaders(bool suspended) = 0;
        // Takes the observer's source off the "Window observations" run loop.
        virtual void removeObserverSource(const platform::AXObserver& observer) = 0;
        // The main thread: hands a snapshot built under publication epoch `epoch` to its reader.
        virtual void queueDelivery(std::shared_ptr<const WindowSnapshot> snapshot,
                                   std::uint64_t epoch) = 0;
        // "Update order handoff": writes the receipt, then hands whether it was written to
        // `confirmSavedUpdateOrder`.
        virtual void queueUpdateOrderSave(std::uint64_t save,
                                          std::vector<UpdateWindowIdentity> order,
                                          SaveCompletion completion) = 0;
        // "Update order handoff": removes the receipt, behind every write handed over before.
        virtual void queueUpdateOrderRemoval() = 0;
        // Uptime nanoseconds of the last external key-down or mouse-down.
        virtual std::uint64_t externalInteraction() const = 0;
        // Hears every merged discovery slice; empty when nobody listens.
        virtual const SliceHandler& discoverySliceHandler() const = 0;

    protected:
        ~Service() = default;
    };

    // Built on the main thread before any work of "Window state" runs.
    Catalog(const platform::Host& host, Service& service);
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    static constexpr std::array<double, 5> bootstrapDelays = {0.1, 0.3, 0.7, 1.5, 3.0};
    static constexpr double remoteBudget = 0.15;
    static constexpr double initialProbeDelay = 15;
    static constexpr double maximumProbeDelay = 300;
    static constexpr double invalidRetryDelay = 0.3;
    static constexpr std::size_t hintLimit = 32;
    // After a close-button press: about 0.04, 0.12, 0.30, 0.70 and 1.50 seconds.
    static constexpr std::array<double, 5> closeRefreshDelays = {0.04, 0.08, 0.18, 0.4, 0.8};

    // ---- What the service posts here. Each runs on "Window state".

    // Lifecycle and registration (WindowService.cpp, WindowServiceRegistration.cpp).
    void applySuspension(bool value, std::uint64_t epoch);
    void registerApplication(Force force, std::vector<AppDescriptor> descriptors,
                             std::optional<std::int32_t> frontmost, Rescan rescan);
    void rescanApplication(std::int32_t pid, bool resetObserverRetry);
    // The applications, for the service's shutdown once nothing runs on "Window state" any
    // more: it releases their observers.
    std::map<std::int32_t, AppState> takeApplications() { return std::move(apps_); }

    // Start-up order (WindowServicePublication.cpp): places the restored and start-up orders
    // and lets publication begin.
    void applyRestoredOrder(std::optional<std::vector<UpdateWindowIdentity>> receipt,
                            WindowServerInventory::Windows serverWindows,
                            const std::unordered_map<std::int32_t, ProcessKey>& processes,
                            StartupOrder startupOrder);

    // Results of the readers (WindowServiceFocus.cpp, WindowServiceDiscovery.cpp,
    // WindowServiceObservers.cpp).
    void completeFocusRead(FocusReadResult result);
    void applyDiscoveryPass(SliceResult result);
    void handleNotification(const platform::AXObserver& observer, std::string_view name,
                            const platform::AXElement& element);

    // Catalog operations (WindowServiceOperations.cpp).
    // Answers the record with `id`, or none, and every current record when `with` asks for it.
    void lookUpRecord(std::uint32_t id, WithRecords with, RecordCompletion completion);
    // An activation of the record's window was confirmed at `observedAt`; counts only while
    // `intent` is the clock's current generation and the record's process is in front.
    void confirmActivated(const WindowRecord& record, std::uint64_t intent,
                          const IntentClock& clock, std::uint64_t observedAt);
    void applyBeginClose(const WindowRecord& record, std::uint64_t command,
                         CloseCompletion completion);
    void applyFinishClose(const WindowRecord& record, std::uint64_t command, bool dispatched,
                          std::uint64_t at);
    void applyRescan(const WindowRecord& record);
    void applyCloseRefresh(const WindowRecord& record);
    // Retires the record's window behind the work queued now.
    void retireWindow(const WindowRecord& record);
    void applyRetireWindow(const WindowRecord& record);
    void applyReplaceElement(const WindowRecord& record, const platform::AXElement& element);

    // Window order across an update relaunch (WindowServiceUpdateOrder.cpp).
    void beginSaveUpdateOrder(SaveCompletion completion);
    void confirmSavedUpdateOrder(bool written, std::uint64_t save,
                                 const std::vector<UpdateWindowIdentity>& order,
                                 SaveCompletion completion);
    // Queues the removal of the receipt behind every write handed over before.
    void queueUpdateOrderRemoval();

private:
    friend struct WindowServiceTesting;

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

    // Posts `body(catalog)` to "Window state", behind the work queued now (or once `seconds`
    // have passed); it does nothing once the service's shutdown has begun.
    template <typename Body> void onState(Body body) const {
        service_.catalog().post(std::move(body));
    }
    template <typename Body> void onStateAfter(double seconds, Body body) const {
        service_.catalog().postAfter(seconds, std::move(body));
    }

    // Lifecycle and registration (WindowService.cpp, WindowServiceRegistration.cpp).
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
    // Records a pending focus observation once its window has a record; true when it was
    // applied.
    bool applyAttention(std::int32_t pid, const PendingAttention& entry);

    // Discovery (WindowServiceDiscovery.cpp).
    void startDiscoveryPass(std::int32_t pid);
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

    // Catalog operations (WindowServiceOperations.cpp).
    // The record's AppState while it still belongs to the record's process; null otherwise.
    AppState* checkedApp(const WindowRecord& record);
    // The catalogued window with the record's id and element; null otherwise.
    static WindowRecord* checkedWindow(AppState& app, const WindowRecord& record);
    void scheduleCloseRefreshStep(const ProcessKey& process, std::uint64_t generation,
                                  std::size_t step);
    void runCloseRefreshStep(const ProcessKey& process, std::uint64_t generation, std::size_t step);

    // Window order across an update relaunch (WindowServiceUpdateOrder.cpp).
    // The catalog in most-recently-used order as identities that survive a relaunch; none when
    // some record has no identity, two share one, or a pending restored identity is missing.
    std::optional<std::vector<UpdateWindowIdentity>> identityOrder() const;
    // Answers a save on the main thread.
    void answerSave(SaveCompletion completion, bool saved);

    const platform::Host host_;
    platform::Accessibility& ax_;
    platform::Clock& clock_;
    Service& service_;

    std::optional<std::int64_t> lastLoggedCount_;
    std::map<std::int32_t, AppState> apps_;
    // Applications whose entry `applicationEntry` looks at next.
    std::vector<std::int32_t> entryReviews_;
    SwitcherCore::WindowMRU<std::uint32_t> mru_;
    bool startupRequested_ = false;
    bool startupReady_ = false;
    std::optional<RestoredWindowOrder> restoredOrder_;
    StartupOrder startupOrder_;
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

    // What publication keeps from one publication to the next. What it gathered stays while the
    // records stay where they are, and the base order is updated by the records that came and
    // went, so that a publication of an unchanged catalog allocates nothing and one after an
    // application's pass places only that application's new records.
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
};

} // namespace SwitcherApp

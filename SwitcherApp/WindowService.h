#pragma once

// The window catalog: one object per application process. It watches every running
// application, discovers its windows in budgeted passes, observes their Accessibility
// notifications, keeps them in most-recently-used order and publishes immutable snapshots to
// the main thread.
//
// Threads, and who owns what:
// - "Window state" owns the catalog itself, a `Catalog` (Catalog.h) held as
//   `platform::Confined<Catalog>`: only that queue's work reaches it, and every other thread hands
//   it work by posting there. The main-thread entry points below do their part on the main
//   thread and post the rest; the others post all of their work, from any thread.
// - "Window discovery" and "Focus observation" read other applications, with copies of the
//   catalog's state taken when the work was queued (`SliceInput`, `FocusReadInput`), and post
//   their results to the catalog. What of the service they use is fixed at construction (the
//   window-number lookup, the window-server and remote-discovery readers) or atomic.
// - "Window observations" runs the Accessibility observers' callbacks, which only post to the
//   catalog.
// - "Update order handoff" writes and removes the receipt of the window order.
// - The main thread owns the lifecycle: the workspace observers, the repair timer, the
//   suspension as the main thread set it and each application's name and icon.
// The readers and the main-thread methods check at their top that they run where they must and
// stop the process otherwise; the catalog is checked on every access. Every closure the service
// gives the platform or posts to its executors holds the service weakly and does nothing once
// shutdown has begun, and work posted to the catalog does nothing once shutdown has begun
// either.

#include "SwitcherApp/AccessibilityReaders.h"
#include "SwitcherApp/Catalog.h"
#include "SwitcherApp/CatalogState.h"
#include "SwitcherApp/RemoteWindowDiscovery.h"
#include "SwitcherApp/UpdateWindowOrderStore.h"
#include "SwitcherApp/WindowAdmission.h"
#include "SwitcherApp/WindowModel.h"
#include "SwitcherApp/WindowServerBridge.h"
#include "platform/Completion.h"
#include "platform/Confined.h"
#include "platform/Host.h"
#include "platform/Runtime.h"
#include "platform/Weak.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace SwitcherApp {

// Whether the catalog observes a running application: every one but this process, one that has
// terminated and one whose activation policy forbids it any interface.
bool observesApplication(const platform::RunningApplication& application, std::int32_t ownPid);

class WindowService final : public std::enable_shared_from_this<WindowService>,
                            private Catalog::Service {
    struct Passkey {};

public:
    using SnapshotHandler = std::function<void(std::shared_ptr<const WindowSnapshot>)>;
    using SliceHandler = Catalog::SliceHandler;
    using RecordCompletion = Catalog::RecordCompletion;
    using CloseCompletion = Catalog::CloseCompletion;
    using SaveCompletion = Catalog::SaveCompletion;
    using Rescan = Catalog::Rescan;
    using Force = Catalog::Force;
    using WithRecords = Catalog::WithRecords;

    // Builds the queues and the catalog and starts the "Window observations" thread; starts no
    // discovery. Main thread.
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
    // "Window state"; hears every merged discovery slice (measurements, tests and the program's
    // end of discovery). Set it before `start`.
    SliceHandler onDiscoverySlice;

    // ---- Main thread only; a call from another thread stops the process.

    // Observes the workspace, registers the running applications and starts the 15-second
    // repair timer. Acts once.
    void start();
    void setSuspended(bool suspended);
    // Reads the running applications and registers them with the catalog.
    void refreshApplications(Rescan rescan, Force force);
    // Stops the service for good. From its first step no job of the service does anything
    // (jobs already inside the service finish); it returns once the repair timer and the
    // workspace observers are gone, the queues and the observation thread have stopped, and
    // every Accessibility observer of every application the service saw is released. Later
    // calls do nothing.
    void shutdown();

    // ---- Any thread; each posts its work to the catalog on "Window state", where any
    // completion runs.

    // The record with `id` (a window or an application entry), or none, and every current
    // record when `with` asks for it (an empty list otherwise).
    void resolveRecord(std::uint32_t id, WithRecords with, RecordCompletion completion);
    // An activation of the record's window was confirmed at `observedAt`; counts only while
    // `intent` is the clock's current generation and the record's process is in front. The
    // clock must outlive the service.
    void confirmActivated(const WindowRecord& record, std::uint64_t intent,
                          const IntentClock& clock, std::uint64_t observedAt);
    // Starts suppressing focus observations of the record's application for a close command,
    // then calls the completion (always, also when the record is stale).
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
    static constexpr std::int64_t sliceLimit = 8;
    static constexpr double sliceBudget = 0.15;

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

    // A closure (a job for one of the service's executors, or a handler with arguments of its
    // own) that runs `body(service, arguments...)` while the service exists and has not begun
    // to shut down.
    template <typename Body> auto weakly(Body body) {
        return platform::weakly(weak_from_this(), std::move(body),
                                [](const WindowService& self) { return !self.shuttingDown(); });
    }
    // Posts `body(catalog)` to the catalog on "Window state".
    template <typename Body> void onState(Body body) { catalog_.post(std::move(body)); }
    bool shuttingDown() const { return shutdown_->hasBegun(); }

    // What the catalog reaches of the service (Catalog::Service), each beside the work it hands
    // over.
    const platform::Confined<Catalog>& catalog() const override { return catalog_; }
    void queueDiscoverySlice(SliceInput input) override;
    void queueFocusRead(FocusReadInput input) override;
    void queueStartupCapture(std::unordered_map<std::int32_t, ProcessKey> processes) override;
    void queueNotificationRemoval(platform::AXObserver observer,
                                  platform::AXElement element) override;
    void suspendReaders(bool suspended) override;
    void removeObserverSource(const platform::AXObserver& observer) override;
    void queueDelivery(std::shared_ptr<const WindowSnapshot> snapshot,
                       std::uint64_t epoch) override;
    void queueUpdateOrderSave(std::uint64_t save, std::vector<UpdateWindowIdentity> order,
                              SaveCompletion completion) override;
    void queueUpdateOrderRemoval() override;
    std::uint64_t externalInteraction() const override {
        return externalInteractionAt.load(std::memory_order_acquire);
    }
    const SliceHandler& discoverySliceHandler() const override { return onDiscoverySlice; }

    // Lifecycle and registration, main thread (WindowService.cpp, WindowServiceRegistration.cpp).
    void deliverSnapshot(std::shared_ptr<const WindowSnapshot> snapshot, std::uint64_t epoch);
    void handleWorkspaceNotification(const platform::WorkspaceEvent& event);
    // "Window discovery": captures the on-screen order and consumes the update receipt for the
    // running processes, then hands both to the catalog (WindowServicePublication.cpp).
    void captureStartupOrder(std::unordered_map<std::int32_t, ProcessKey> processes);

    // Focused-window reads, "Focus observation" (WindowServiceFocus.cpp).
    void readFocusedWindow(FocusReadInput input);

    // Discovery, "Window discovery" (WindowServiceDiscovery.cpp).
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

    // Observers, "Window discovery" and "Window observations" (WindowServiceObservers.cpp).
    void runObserverStage(SliceInput& input, const platform::AXElement& application, double now,
                          bool freshPass);
    void enqueueNotification(const platform::AXObserver& observer,
                             const platform::AXElement& element, std::string_view notification);
    void addWindowNotifications(const platform::AXObserver& observer,
                                const platform::AXElement& element);
    void removeWindowNotifications(const platform::AXObserver& observer,
                                   const platform::AXElement& element);

    // The receipt's file, "Update order handoff" (WindowServiceUpdateOrder.cpp).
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

    // Fixed at construction; the readers use them.
    WindowServerInventory serverInventory_;
    RemoteWindowDiscovery remoteDiscovery_;

    // Read on "Window discovery" once at start-up, written and removed on "Update order
    // handoff".
    UpdateWindowOrderStore updateOrderStore_;
    std::unique_ptr<platform::SerialQueue> updateOrderIO_;

    // "Window state".
    platform::Confined<Catalog> catalog_;

    // Main thread.
    std::vector<platform::WorkspaceObserverToken> tokens_;
    platform::Timer repairTimer_;
    bool started_ = false;
    bool suspendedOnMain_ = false;
    std::uint64_t lifecycleRevision_ = 0;
    std::unordered_map<ProcessKey, Presentation> presentation_;
};

} // namespace SwitcherApp

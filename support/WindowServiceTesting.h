#pragma once

// What tests (and benchmarks) reach of the window service beyond its public surface: its
// catalog's state, read between runs of a ManualScheduler or from a job on its state queue, and
// the catalog's steps, which run only on that queue.

#include "SwitcherApp/WindowService.h"
#include "platform/ManualScheduler.h"

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace SwitcherApp {

struct WindowServiceTesting {
    using Service = WindowService;

    // A receipt store for tests: its own namespace, a fixed boot session and uptime.
    static UpdateWindowOrderStore orderStore() {
        return UpdateWindowOrderStore(
            "local.test", [] { return std::optional<std::string>("boot"); }, [] { return 1.0; });
    }

    // Runs `body(service)` on the state queue and returns its result. Under the ManualScheduler
    // the scheduler runs until that job has run (work that was ready before it runs first, work
    // it posts does not); on real threads the caller waits for it.
    template <typename Body> static auto onState(Service& service, Body body) {
        using Result = std::invoke_result_t<Body&, Service&>;
        std::promise<Result> promise;
        auto future = promise.get_future();
        bool ran = false;
        state(service).post([&service, &body, &promise, &ran] {
            // The caller's frame may be gone once the promise is set: nothing after it.
            if constexpr (std::is_void_v<Result>) {
                body(service);
                ran = true;
                promise.set_value();
            } else {
                Result result = body(service);
                ran = true;
                promise.set_value(std::move(result));
            }
        });
        platform::Scheduler& scheduler = service.host_.scheduler;
        if (dynamic_cast<platform::ManualScheduler*>(&scheduler) != nullptr) {
            scheduler.mainLoop().runUntil([&ran] { return ran; });
        }
        return future.get();
    }

    // The state queue, "Window state", for jobs of a test.
    static platform::SerialQueue& state(Service& s) { return *s.state_; }
    // The catalog, for a job on the state queue; from anywhere else the process stops.
    static Catalog& catalog(const Service& s) { return *s.catalog_; }

    // ---- State-queue steps; call them from a job on the state queue (or through `onState`).
    static void publishSnapshot(Service& s) { catalog(s).publishSnapshot(); }
    // Forgets the last snapshot, as a forced registration does: the next publication is
    // delivered even when nothing changed.
    static void forgetLastPublished(Service& s) { catalog(s).lastPublished_.reset(); }
    static void recordFocus(Service& s, const WindowRecord& record, std::uint64_t observedAt,
                            std::uint64_t interactionAt, bool activation) {
        catalog(s).recordFocus(record, observedAt, interactionAt, activation);
    }
    static void requestFocusRead(Service& s, std::int32_t pid, bool force) {
        catalog(s).requestFocusRead(pid, force);
    }
    static void rescanApplication(Service& s, std::int32_t pid, bool resetObserverRetry) {
        catalog(s).rescanApplication(pid, resetObserverRetry);
    }
    static void confirmActivated(Service& s, const WindowRecord& record, std::uint64_t intent,
                                 const IntentClock& clock, std::uint64_t observedAt) {
        catalog(s).confirmActivated(record, intent, clock, observedAt);
    }
    static std::vector<WindowRecord> allRecords(const Service& s) {
        return catalog(s).allRecords();
    }
    static std::optional<std::vector<UpdateWindowIdentity>> identityOrder(const Service& s) {
        return catalog(s).identityOrder();
    }
    static bool baseOrderPrecedes(const Service& s, const WindowRecord& a, const WindowRecord& b,
                                  const UpdateWindowIdentity::Map<std::int64_t>& positions) {
        return catalog(s).baseOrderPrecedes(a, b, positions);
    }

    // ---- Main thread.
    static void deliverSnapshot(Service& s, std::shared_ptr<const WindowSnapshot> snapshot,
                                std::uint64_t epoch) {
        s.deliverSnapshot(std::move(snapshot), epoch);
    }
    static bool started(const Service& s) { return s.started_; }
    static bool suspendedOnMain(const Service& s) { return s.suspendedOnMain_; }
    static std::uint64_t lifecycleRevision(const Service& s) { return s.lifecycleRevision_; }
    static std::size_t workspaceObserverCount(const Service& s) { return s.tokens_.size(); }
    static bool hasRepairTimer(const Service& s) { return static_cast<bool>(s.repairTimer_); }
    static std::size_t presentationCount(const Service& s) { return s.presentation_.size(); }

    // ---- State-queue values, read without the catalog's check: between runs of a
    // ManualScheduler or from a job on the state queue.
    static const std::map<std::int32_t, AppState>& apps(const Service& s) { return peek(s).apps_; }
    static bool suspended(const Service& s) { return peek(s).suspended_; }
    static std::optional<std::int32_t> foreground(const Service& s) { return peek(s).foreground_; }
    static std::uint64_t foregroundRevision(const Service& s) {
        return peek(s).foregroundRevision_;
    }
    static std::optional<std::uint32_t> focusedID(const Service& s) { return peek(s).focusedID_; }
    static std::uint32_t lastID(const Service& s) { return peek(s).nextID_; }
    // Hands out ids as if `id` had been the last; state queue.
    static void setLastID(Service& s, std::uint32_t id) { catalog(s).nextID_ = id; }
    static bool startupRequested(const Service& s) { return peek(s).startupRequested_; }
    static bool startupReady(const Service& s) { return peek(s).startupReady_; }
    static const StartupOrder& startupOrder(const Service& s) { return peek(s).startupOrder_; }
    // Snapshots built so far, including those that delivery dropped.
    static std::uint64_t publishedRevision(const Service& s) { return peek(s).revision_; }
    static const std::shared_ptr<const WindowSnapshot>& lastPublished(const Service& s) {
        return peek(s).lastPublished_;
    }
    static const SwitcherCore::WindowMRU<std::uint32_t>& mru(const Service& s) {
        return peek(s).mru_;
    }
    static std::optional<RestoredWindowOrder>& restoredOrder(Service& s) {
        return peek(s).restoredOrder_;
    }

    // ---- Executors and constants.
    static const platform::OperationQueue& readers(const Service& s) { return *s.readers_; }
    static const platform::OperationQueue& focusReaders(const Service& s) {
        return *s.focusReaders_;
    }
    static const platform::RunLoopThread& observationThread(const Service& s) {
        return *s.observationLoop_;
    }
    static constexpr std::size_t hintLimit = Catalog::hintLimit;

private:
    static Catalog& peek(const Service& s) { return s.catalog_.forTesting(); }
};

} // namespace SwitcherApp

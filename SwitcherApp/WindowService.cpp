/*
 * Builds the window service and runs its main-thread lifecycle, together with the catalog's
 * state-queue helpers for suspension, rescans, record lookup, id allocation and application
 * entries. Construction makes every executor and then the catalog, bound to the "Window state"
 * queue and to the service as its Catalog::Service. `start` hooks workspace notifications and the
 * repair timer, and `setSuspended` posts each change to the catalog with a fresh lifecycle
 * revision. `shutdown` stops things in a fixed order, so that no catalog job can outlive the
 * service. Main-thread code reaches the catalog only by posting through `onState`, except once
 * every queue has stopped.
 */
#include "SwitcherApp/WindowService.h"

#include "SwitcherApp/WindowServiceTrace.h"
#include "core/DiscoveryBudgets.h"

#include <algorithm>
#include <limits>

namespace SwitcherApp {

using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;

// The passkey lets only `make` construct the service, so it is always owned by a shared_ptr;
// `weakly` relies on `weak_from_this`, which needs that ownership.
std::shared_ptr<WindowService> WindowService::make(const platform::Host& host,
                                                   UpdateWindowOrderStore updateOrderStore) {
    return std::make_shared<WindowService>(Passkey{}, host, std::move(updateOrderStore));
}

// Members are built in declaration order, so `state_` exists before `catalog_` is bound to it, and
// the catalog gets the service through its private Catalog::Service base.
WindowService::WindowService(Passkey, const platform::Host& host,
                             UpdateWindowOrderStore updateOrderStore)
    : host_(host), ax_(host.accessibility), clock_(host.clock), windowNumbers_(host.accessibility),
      state_(host.scheduler.makeSerialQueue(std::string(stateLabel))),
      readers_(host.scheduler.makeOperationQueue(std::string(readersLabel), 2)),
      focusReaders_(host.scheduler.makeOperationQueue(std::string(focusReadersLabel), 2)),
      observationLoop_(host.scheduler.makeRunLoopThread(std::string(observationLabel))),
      serverInventory_(host), remoteDiscovery_(host),
      updateOrderStore_(std::move(updateOrderStore)),
      updateOrderIO_(host.scheduler.makeSerialQueue(std::string(updateOrderLabel))),
      catalog_(*state_, "Catalog", host, static_cast<Catalog::Service&>(*this)) {}

// `shutdown` asserts the main thread, so a last reference released elsewhere stops the process
// unless `shutdown` already ran; a second call returns at once.
WindowService::~WindowService() {
    shutdown();
}

Catalog::Catalog(const platform::Host& host, Service& service)
    : host_(host), ax_(host.accessibility), clock_(host.clock), service_(service) {}

// MARK: Lifecycle (main thread)

void WindowService::start() {
    host_.scheduler.assertMainThread("WindowService.start");
    // Acts once: a second call, or a call after shutdown has begun, registers nothing.
    if (started_ || shuttingDown()) {
        return;
    }
    started_ = true;
    using platform::WorkspaceNotification;
    for (const WorkspaceNotification notification :
         {WorkspaceNotification::didLaunchApplication,
          WorkspaceNotification::didTerminateApplication,
          WorkspaceNotification::didActivateApplication,
          WorkspaceNotification::activeSpaceDidChange, WorkspaceNotification::didHideApplication,
          WorkspaceNotification::didUnhideApplication}) {
        // Tokens are kept so `shutdown` can remove each observer; the handlers hold the service
        // weakly.
        tokens_.push_back(host_.workspace.addObserver(
            notification, weakly([](WindowService& self, const platform::WorkspaceEvent& event) {
                self.handleWorkspaceNotification(event);
            })));
    }
    // The first registration neither rescans nor forces.
    refreshApplications(Rescan::no, Force::no);
    // Fires every `repairInterval` (15 s) and rescans every application without forcing, as a
    // periodic repair.
    repairTimer_ = host_.scheduler.mainLoop().makeTimer(
        repairInterval, repairInterval,
        weakly([](WindowService& self) { self.refreshApplications(Rescan::yes, Force::no); }));
}

void WindowService::setSuspended(bool suspended) {
    host_.scheduler.assertMainThread("WindowService.setSuspended");
    // Repeating the current state returns before the revision moves, so only real changes reach
    // the catalog.
    if (suspended == suspendedOnMain_) {
        return;
    }
    suspendedOnMain_ = suspended;
    // Each change takes a new revision, for example 3 then 4. The catalog stores it as its
    // publication epoch, which lets a publication be tied to the suspension state it was made
    // under.
    const std::uint64_t epoch = ++lifecycleRevision_;
    onState([suspended, epoch](Catalog& catalog) { catalog.applySuspension(suspended, epoch); });
    // Resuming forces a full refresh, but only after `start`; before that there are no observers
    // or registrations to refresh.
    if (!suspended && started_) {
        refreshApplications(Rescan::yes, Force::yes);
    }
}

void WindowService::shutdown() {
    host_.scheduler.assertMainThread("WindowService.shutdown");
    // Idempotent: only the first call tears anything down.
    if (shutdown_->hasBegun()) {
        return;
    }
    // From here on no job of the service or of its catalog does anything; the ones inside them
    // now finish.
    shutdown_->begin();
    catalog_.beginShutdown();
    repairTimer_.cancel();
    for (const auto& token : tokens_) {
        host_.workspace.removeObserver(token);
    }
    tokens_.clear();
    // Each stop drops the queue's waiting work and waits for what runs. A job that runs meanwhile
    // may still post to another executor: that work is dropped by its stop, or does nothing.
    // "Window state" stops first: once it has, no catalog job runs, so none outlives the service
    // it reaches by reference.
    state_->stop();
    readers_->stop();
    focusReaders_->stop();
    updateOrderIO_->stop();
    observationLoop_->loop().stop();
    // Nothing runs any more: the catalog state is this thread's. Every observer goes, and with
    // the observation thread no callback of one can run after this returns.
    for (auto& [pid, app] : catalog_.stopped().takeApplications()) {
        if (app.observer) {
            ax_.removeObserverFromRunLoop(app.observer, observationLoop_->loop());
        }
    }
    observationLoop_.reset();
}

// Called from the catalog on "Window state" (see `applySuspension`); it pauses or resumes both
// reader queues together.
void WindowService::suspendReaders(bool suspended) {
    readers_->setSuspended(suspended);
    focusReaders_->setSuspended(suspended);
}

// MARK: State queue

void Catalog::applySuspension(bool value, std::uint64_t epoch) {
    // Runs for both suspend and resume. Advancing every revision makes any slice in flight stale
    // when it merges. Dropping continuations, attention, probe times and retry state means a
    // resume starts each application from scratch, through `scheduleBootstrap`.
    suspended_ = value;
    publicationEpoch_ = epoch;
    service_.suspendReaders(value);
    ++foregroundRevision_;
    focusedID_.reset();
    lastPublished_.reset();
    for (auto& [pid, app] : apps_) {
        app.advanceRevision();
        app.continuation.reset();
        app.attention.clear();
        app.nextProbeAt = 0;
        app.missingFocusRescanIssued = false;
        app.observerRetry.reset();
        app.bootstrapAttempt = 0;
    }
    if (!value) {
        for (const auto& [pid, app] : apps_) {
            scheduleBootstrap(pid);
        }
    }
    catalogTrace::record(TraceKind::catalogSuspended, [&](TraceEvent& e) {
        e.count = static_cast<std::int32_t>(apps_.size());
        e.code = value;
    });
}

// An unknown pid is ignored. If a slice is in flight, `startDiscoveryPass` returns early because
// of `scanning`; the advanced revision then makes that slice's merge stale, and the merge starts
// the fresh pass.
void Catalog::rescanApplication(std::int32_t pid, bool resetObserverRetry) {
    const auto found = apps_.find(pid);
    if (found == apps_.end()) {
        return;
    }
    AppState& app = found->second;
    if (resetObserverRetry) {
        app.observerRetry.reset();
    }
    app.advanceRevision();
    app.continuation.reset();
    startDiscoveryPass(pid);
}

// Counts first so the vector is allocated once. Each application contributes its windows and then
// its entry, in the iteration order of `apps_`.
std::vector<WindowRecord> Catalog::allRecords() const {
    std::vector<WindowRecord> records;
    std::size_t count = 0;
    for (const auto& [pid, app] : apps_) {
        count += app.windows.size() + (app.applicationEntry ? 1 : 0);
    }
    records.reserve(count);
    for (const auto& [pid, app] : apps_) {
        records.insert(records.end(), app.windows.begin(), app.windows.end());
        if (app.applicationEntry) {
            records.push_back(*app.applicationEntry);
        }
    }
    return records;
}

// The counter is pre-incremented, so the first id is 1. With `nextID_` at max−1, the call returns
// max; every later call returns 0, which callers treat as "no record".
std::uint32_t Catalog::takeID() {
    // Ids are never reused: once the counter is spent no new record is made (0 says so).
    if (nextID_ == std::numeric_limits<std::uint32_t>::max()) {
        return 0;
    }
    // Every id handed out is a record's from the same job on: the order learns of it when
    // `joinNewIDs` runs next.
    publication_.joined.push_back(++nextID_);
    return nextID_;
}

// A given id is reused, for a window already in the catalog; otherwise a fresh one is taken.
// Returns nullopt only when ids are exhausted.
std::optional<WindowRecord> Catalog::windowRecord(std::optional<std::uint32_t> id, RawWindow raw,
                                                  const AppDescriptor& descriptor) {
    const std::uint32_t recordID = id ? *id : takeID();
    if (recordID == 0) {
        return std::nullopt;
    }
    WindowRecord record;
    record.id = recordID;
    record.process = descriptor.key;
    record.element = std::move(raw.element);
    record.serverID = raw.serverID;
    record.applicationName = descriptor.name;
    record.title = std::move(raw.title);
    record.icon = descriptor.icon;
    record.bounds = raw.bounds;
    record.minimized = raw.minimized;
    record.kind = WindowRecord::Kind::window;
    return record;
}

// A linear search over every window and entry. The pointer stays valid only until the owning
// application's records change.
const WindowRecord* Catalog::findRecord(std::uint32_t id) const {
    for (const auto& [pid, app] : apps_) {
        for (const WindowRecord& record : app.windows) {
            if (record.id == id) {
                return &record;
            }
        }
        if (app.applicationEntry && app.applicationEntry->id == id) {
            return &*app.applicationEntry;
        }
    }
    return nullptr;
}

// Duplicates are allowed; `applicationEntry` sorts and deduplicates them.
void Catalog::reviewEntry(std::int32_t pid) {
    entryReviews_.push_back(pid);
    publication_.regather = true;
}

void Catalog::applicationEntry() {
    if (entryReviews_.empty()) {
        return;
    }
    // Every other application's entry already is as its state asks; in pid order, as a walk
    // over every application would take them, so the entries take the same ids.
    std::sort(entryReviews_.begin(), entryReviews_.end());
    entryReviews_.erase(std::unique(entryReviews_.begin(), entryReviews_.end()),
                        entryReviews_.end());
    for (const std::int32_t pid : entryReviews_) {
        const auto found = apps_.find(pid);
        if (found == apps_.end()) {
            continue;
        }
        AppState& app = found->second;
        const AppDescriptor& descriptor = app.descriptor;
        const bool eligible = SwitcherCore::ApplicationEntryPolicy::eligible(
            descriptor.bundleIdentifier, descriptor.regular, app.inventoryReady,
            static_cast<std::int64_t>(app.windows.size()));
        // A creation that finds ids exhausted is skipped. The application stays without an entry
        // until another review finds it eligible and an id is available.
        if (eligible && !app.applicationEntry) {
            const std::uint32_t id = takeID();
            if (id == 0) {
                continue;
            }
            WindowRecord entry;
            entry.id = id;
            entry.process = descriptor.key;
            entry.element = ax_.createApplication(pid);
            entry.applicationName = descriptor.name;
            entry.icon = descriptor.icon;
            entry.kind = WindowRecord::Kind::application;
            app.applicationEntry = std::move(entry);
            catalogTrace::record(TraceKind::applicationEntry, [&](TraceEvent& e) {
                e.code = catalogTrace::code(catalogTrace::EntryChange::created);
                e.window = id;
                e.pid = pid;
            });
        } else if (!eligible && app.applicationEntry) {
            catalogTrace::record(TraceKind::applicationEntry, [&](TraceEvent& e) {
                e.code = catalogTrace::code(catalogTrace::EntryChange::dropped);
                e.window = app.applicationEntry->id;
                e.pid = pid;
            });
            app.applicationEntry.reset();
        }
    }
    // Cleared after every pass, so each pid is reviewed once per request.
    entryReviews_.clear();
}

} // namespace SwitcherApp

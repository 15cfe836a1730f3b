#include "SwitcherApp/WindowService.h"

#include "SwitcherApp/WindowServiceTrace.h"
#include "core/DiscoveryBudgets.h"

#include <algorithm>
#include <limits>

namespace SwitcherApp {

using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;

std::shared_ptr<WindowService> WindowService::make(const platform::Host& host,
                                                   UpdateWindowOrderStore updateOrderStore) {
    return std::make_shared<WindowService>(Passkey{}, host, std::move(updateOrderStore));
}

WindowService::WindowService(Passkey, const platform::Host& host,
                             UpdateWindowOrderStore updateOrderStore)
    : host_(host), ax_(host.accessibility), clock_(host.clock), windowNumbers_(host.accessibility),
      state_(host.scheduler.makeSerialQueue(std::string(stateLabel))),
      readers_(host.scheduler.makeOperationQueue(std::string(readersLabel), 2)),
      focusReaders_(host.scheduler.makeOperationQueue(std::string(focusReadersLabel), 2)),
      observationLoop_(host.scheduler.makeRunLoopThread(std::string(observationLabel))),
      serverInventory_(host), remoteDiscovery_(host),
      updateOrderStore_(std::move(updateOrderStore)),
      updateOrderIO_(host.scheduler.makeSerialQueue(std::string(updateOrderLabel))) {}

WindowService::~WindowService() {
    // Nothing else runs service code now: every closure holds the service weakly, so the last
    // reference is gone only once no closure is inside it. Stop what could start new work first
    // (timer, workspace observers, Accessibility observers), then the executors. A queue or the
    // observation thread destroyed from its own work finishes that work first and is not joined.
    repairTimer_.cancel();
    for (const auto& token : tokens_) {
        host_.workspace.removeObserver(token);
    }
    tokens_.clear();
    for (auto& [pid, app] : apps_) {
        if (app.observer) {
            removeObserverSource(app.observer);
            app.observer.reset();
        }
    }
    readers_.reset();
    focusReaders_.reset();
    state_.reset();
    observationLoop_.reset();
    updateOrderIO_.reset();
}

// MARK: Lifecycle (main thread)

void WindowService::start() {
    host_.scheduler.assertMainThread("WindowService.start");
    if (started_) {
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
        tokens_.push_back(host_.workspace.addObserver(
            notification, [weak = weak_from_this()](const platform::WorkspaceEvent& event) {
                if (auto self = weak.lock()) {
                    self->handleWorkspaceNotification(event);
                }
            }));
    }
    refreshApplications(false, false);
    repairTimer_ = host_.scheduler.mainLoop().makeTimer(
        repairInterval, repairInterval,
        weakly([](WindowService& self) { self.refreshApplications(true, false); }));
}

void WindowService::setSuspended(bool suspended) {
    host_.scheduler.assertMainThread("WindowService.setSuspended");
    if (suspended == suspendedOnMain_) {
        return;
    }
    suspendedOnMain_ = suspended;
    const std::uint64_t epoch = ++lifecycleRevision_;
    onState([suspended, epoch](WindowService& self) { self.applySuspension(suspended, epoch); });
    if (!suspended && started_) {
        refreshApplications(true, true);
    }
}

// MARK: State queue

void WindowService::applySuspension(bool value, std::uint64_t epoch) {
    suspended_ = value;
    publicationEpoch_ = epoch;
    readers_->setSuspended(value);
    focusReaders_->setSuspended(value);
    ++foregroundRevision_;
    focusedID_.reset();
    lastPublished_.reset();
    for (auto& [pid, app] : apps_) {
        ++app.revision;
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

void WindowService::rescanApplication(std::int32_t pid, bool resetObserverRetry) {
    const auto found = apps_.find(pid);
    if (found == apps_.end()) {
        return;
    }
    AppState& app = found->second;
    if (resetObserverRetry) {
        app.observerRetry.reset();
    }
    ++app.revision;
    app.continuation.reset();
    startDiscoveryPass(pid);
}

std::vector<WindowRecord> WindowService::allRecords() const {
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

std::uint32_t WindowService::takeID() {
    // Ids are never reused: once the counter is spent no new record is made (0 says so).
    if (nextID_ == std::numeric_limits<std::uint32_t>::max()) {
        return 0;
    }
    return ++nextID_;
}

void WindowService::updateApplicationEntries() {
    for (auto& [pid, app] : apps_) {
        const AppDescriptor& descriptor = app.descriptor;
        const bool eligible = SwitcherCore::ApplicationEntryPolicy::eligible(
            descriptor.bundleIdentifier, descriptor.regular, app.inventoryReady,
            static_cast<std::int64_t>(app.windows.size()));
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
                e.code = 1;
                e.window = id;
                e.pid = pid;
            });
        } else if (!eligible && app.applicationEntry) {
            catalogTrace::record(TraceKind::applicationEntry, [&](TraceEvent& e) {
                e.code = 0;
                e.window = app.applicationEntry->id;
                e.pid = pid;
            });
            app.applicationEntry.reset();
        }
    }
}

void WindowService::reconcileOrder() {
    std::vector<std::uint32_t> ids;
    for (const auto& [pid, app] : apps_) {
        for (const WindowRecord& record : app.windows) {
            ids.push_back(record.id);
        }
        if (app.applicationEntry) {
            ids.push_back(app.applicationEntry->id);
        }
    }
    std::sort(ids.begin(), ids.end());
    mru_.reconcile(ids);
}

} // namespace SwitcherApp

// Which applications run: the catalog learns it from the workspace, never from Accessibility.
// A refresh reads the running applications on the main thread and registers them on the state
// queue, which creates and drops AppStates, follows the frontmost application and starts the
// passes, bootstrap retries and focus reads that follow from it.

#include "SwitcherApp/WindowService.h"
#include "SwitcherApp/WindowServiceTrace.h"

#include <cmath>
#include <unordered_set>

namespace SwitcherApp {

using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;

bool observesApplication(const platform::RunningApplication& application, std::int32_t ownPid) {
    return application.pid != ownPid && !application.terminated &&
           application.activationPolicy != platform::ActivationPolicy::prohibited;
}

void WindowService::refreshApplications(Rescan rescan, Force force) {
    host_.scheduler.assertMainThread("WindowService.refreshApplications");
    // Once suspended on the main thread or shutting down, nothing is read and no registration is
    // posted.
    if (suspendedOnMain_ || shuttingDown()) {
        return;
    }
    const std::int32_t own = host_.workspace.currentProcessIdentifier();
    std::vector<AppDescriptor> descriptors;
    std::unordered_set<ProcessKey> running;
    for (platform::RunningApplication& application : host_.workspace.runningApplications()) {
        if (!observesApplication(application, own)) {
            continue;
        }
        AppDescriptor descriptor;
        descriptor.key = ProcessKey{application.pid, application.launchDate};
        // The first refresh that sees a process fixes its name and icon: records compare icons
        // by identity, so a new icon object on every read would republish the catalog.
        auto [entry, inserted] = presentation_.try_emplace(descriptor.key);
        if (inserted) {
            entry->second.name = application.name.value_or("Application");
            entry->second.icon = std::move(application.icon);
        }
        descriptor.name = entry->second.name;
        descriptor.icon = entry->second.icon;
        descriptor.bundleIdentifier = std::move(application.bundleIdentifier);
        descriptor.hidden = application.hidden;
        descriptor.regular = application.activationPolicy == platform::ActivationPolicy::regular;
        running.insert(descriptor.key);
        descriptors.push_back(std::move(descriptor));
    }
    // Only keys listed by this refresh keep their cached name and icon; a process that is gone
    // loses its entry.
    std::erase_if(presentation_, [&](const auto& entry) { return !running.contains(entry.first); });

    std::optional<std::int32_t> frontmost;
    if (auto application = host_.workspace.frontmostApplication()) {
        frontmost = application->pid;
    }
    catalogTrace::record(TraceKind::applicationRefresh, [&](TraceEvent& e) {
        e.count = static_cast<std::int32_t>(descriptors.size());
        e.actualPID = frontmost.value_or(0);
        // Bit 0 is the rescan flag and bit 1 the force flag, since `<<` binds tighter than `|`:
        // rescan without force gives 1, both give 3.
        e.code = (rescan == Rescan::yes) | (force == Force::yes) << 1;
    });
    // The descriptors move into the task, so the main thread keeps no copy; all catalog changes
    // happen on the state queue.
    onState(
        [force, rescan, frontmost, descriptors = std::move(descriptors)](Catalog& catalog) mutable {
            catalog.registerApplication(force, std::move(descriptors), frontmost, rescan);
        });
}

void WindowService::handleWorkspaceNotification(const platform::WorkspaceEvent& event) {
    host_.scheduler.assertMainThread("WindowService.handleWorkspaceNotification");
    using platform::WorkspaceNotification;
    const WorkspaceNotification notification = event.notification;
    if (notification == WorkspaceNotification::activeSpaceDidChange) {
        // A space change forces a rescan: registration then clears the last publication and
        // observer retries and starts a discovery pass for every known application.
        refreshApplications(Rescan::yes, Force::yes);
    } else {
        refreshApplications(Rescan::no, Force::no);
    }
    // Hiding and unhiding change which windows are on screen without telling Accessibility
    // observers; the rescan is posted after the registration above, so it also finds an
    // application that registration has just added.
    if ((notification == WorkspaceNotification::didHideApplication ||
         notification == WorkspaceNotification::didUnhideApplication) &&
        event.application) {
        // The pid is copied out because the catalog looks the application up by pid on the state
        // queue.
        const std::int32_t pid = event.application->pid;
        onState([pid](Catalog& catalog) { catalog.rescanApplication(pid, true); });
    }
}

void Catalog::registerApplication(Force force, std::vector<AppDescriptor> descriptors,
                                  std::optional<std::int32_t> frontmost, Rescan rescan) {
    // While suspended, the descriptors are dropped, and no AppState or foreground changes.
    if (suspended_) {
        return;
    }
    if (force == Force::yes) {
        lastPublished_.reset();
    }
    // The startup capture is queued only on the first registration, with each registered pid
    // mapped to its key.
    if (!startupRequested_) {
        startupRequested_ = true;
        std::unordered_map<std::int32_t, ProcessKey> processes;
        for (const AppDescriptor& descriptor : descriptors) {
            processes.emplace(descriptor.key.pid, descriptor.key);
        }
        service_.queueStartupCapture(std::move(processes));
    }

    std::unordered_set<ProcessKey> keys;
    for (const AppDescriptor& descriptor : descriptors) {
        keys.insert(descriptor.key);
    }
    if (restoredOrder_) {
        UpdateWindowIdentity::Set processes;
        for (const ProcessKey& key : keys) {
            if (auto identity = key.restoreIdentity()) {
                processes.insert(*identity);
            }
        }
        // Only running processes that have a restore identity are passed in; a key without one
        // contributes nothing.
        restoredOrder_->prune(processes, std::nullopt);
    }

    for (auto it = apps_.begin(); it != apps_.end();) {
        if (keys.contains(it->second.descriptor.key)) {
            ++it;
            continue;
        }
        // The observer source is removed before the AppState is erased, while it can still be
        // reached.
        if (it->second.observer) {
            service_.removeObserverSource(it->second.observer);
        }
        // Its records go with it.
        publication_.regather = true;
        it = apps_.erase(it);
    }

    // An empty frontmost differs from any pid, so losing or gaining a frontmost application counts
    // as a change and bumps the revision.
    const bool foregroundChanged = frontmost != foreground_;
    if (foregroundChanged) {
        foreground_ = frontmost;
        ++foregroundRevision_;
        focusedID_.reset();
        catalogTrace::record(TraceKind::foregroundChanged, [&](TraceEvent& e) {
            e.pid = frontmost.value_or(0);
            e.revision = foregroundRevision_;
        });
    }

    for (AppDescriptor& descriptor : descriptors) {
        const std::int32_t pid = descriptor.key.pid;
        if (auto found = apps_.find(pid); found != apps_.end()) {
            AppState& app = found->second;
            app.descriptor = std::move(descriptor);
            reviewEntry(pid);
            // A known application is only rediscovered when a rescan was asked for; force also
            // clears its observer retry first.
            if (rescan == Rescan::yes) {
                if (force == Force::yes) {
                    app.observerRetry.reset();
                }
                app.advanceRevision();
                app.continuation.reset();
                startDiscoveryPass(pid);
            }
        } else {
            // Each new AppState takes a fresh incarnation. A later AppState for the same pid
            // therefore differs from an earlier one, which lets a delayed bootstrap tell them
            // apart.
            ++incarnation_;
            apps_.emplace(pid, AppState(std::move(descriptor), incarnation_));
            reviewEntry(pid);
            startDiscoveryPass(pid);
            scheduleBootstrap(pid);
        }
    }

    requestPublication();
    if (!frontmost) {
        return;
    }
    if (foregroundChanged) {
        if (auto found = apps_.find(*frontmost); found != apps_.end()) {
            found->second.missingFocusRescanIssued = false;
            found->second.bootstrapAttempt = 0;
        }
        rescanApplication(*frontmost, true);
        scheduleBootstrap(*frontmost);
    }
    // Every registration with a frontmost application asks for a focus read, marked with whether
    // the foreground changed.
    requestFocusRead(*frontmost, foregroundChanged);
}

void Catalog::scheduleBootstrap(std::int32_t pid) {
    if (suspended_) {
        return;
    }
    const auto found = apps_.find(pid);
    if (found == apps_.end()) {
        return;
    }
    AppState& app = found->second;
    // At most one bootstrap is pending per application, and attempts stop at the number of delays.
    // With three delays, attempts 0 to 2 are scheduled and the fourth call returns here.
    if (app.bootstrapScheduled ||
        app.bootstrapAttempt >= static_cast<std::int64_t>(bootstrapDelays.size())) {
        return;
    }
    // Windows or the application entry count as records here.
    if (!app.descriptor.regular && foreground_ != pid && !app.hasRecords()) {
        return;
    }
    // The attempt count picks the delay before it is incremented, so the first retry uses
    // `bootstrapDelays[0]`.
    const double delay = bootstrapDelays[static_cast<std::size_t>(app.bootstrapAttempt)];
    ++app.bootstrapAttempt;
    app.bootstrapScheduled = true;
    // The incarnation is captured so `retryBootstrap` can recognise a pid whose AppState was
    // replaced in the meantime.
    onStateAfter(delay, [pid, incarnation = app.incarnation](Catalog& self) {
        self.retryBootstrap(pid, incarnation);
    });
}

} // namespace SwitcherApp

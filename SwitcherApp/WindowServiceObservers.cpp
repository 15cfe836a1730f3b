// Accessibility observers: the catalog does not poll applications. Each observed application
// gets one observer whose run-loop source lives on the "Window observations" thread; a
// notification never changes the catalog there, it only moves to "Window state", where it
// retires a destroyed window, asks for a focus read, remembers a new window as a hint or
// rescans the application.

#include "SwitcherApp/WindowService.h"
#include "SwitcherApp/WindowServiceTrace.h"

#include <algorithm>
#include <cmath>

namespace SwitcherApp {

using platform::AXElement;
using platform::AXError;
using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;

// MARK: Observer stage of a slice ("Window discovery")

void WindowService::runObserverStage(SliceInput& input, const AXElement& application, double now,
                                     bool freshPass) {
    // Runs on the readers thread and builds the observer in stages: create it once, subscribe each
    // application notification that is still missing, then either clear the retry or mark it
    // failed at `now`.
    readers_->assertCurrent("WindowService.runObserverStage");
    // Records here mean windows only: an application entry is no evidence of a window that
    // would make an early retry worth it.
    const bool hasEvidence = !input.records.empty() || !input.notificationHints.empty();
    // When the retry is not due, nothing is attempted. Only a fresh pass traces the wait, in
    // milliseconds clamped to 0..1e12, and 0 when the deadline is not finite; a deadline of 2.5 s
    // at now 2.0 s traces 500.
    if (!input.observerRetry.isDue(now, hasEvidence)) {
        if (freshPass) {
            catalogTrace::record(TraceKind::observerRetryDeferred, [&](TraceEvent& e) {
                e.pid = input.pid;
                const double left = (input.observerRetry.deadline - now) * 1000;
                e.detail = std::isfinite(left)
                               ? static_cast<std::int64_t>(std::clamp(left, 0.0, 1e12))
                               : 0;
            });
        }
        return;
    }

    // An observer is created at most once per application. After a failed creation
    // `input.observer` stays empty, so the subscriptions below are skipped and the retry is marked
    // failed.
    if (!input.observer) {
        // The callback holds the service weakly; the refcon only marks the subscription as the
        // catalog's and is never read through.
        platform::AXObserver created;
        const AXError error = ax_.createObserver(
            input.pid,
            weakly([](WindowService& self, const platform::AXObserver& observer,
                      const AXElement& element, std::string_view notification, void* refcon) {
                // A notification with a null refcon is not forwarded; every `addNotification` call
                // shown passes `this`.
                if (refcon != nullptr) {
                    self.enqueueNotification(observer, element, notification);
                }
            }),
            created);
        // An error code and an empty observer both count as failure. The trace keeps the raw
        // error, which reads as success when only the observer came back empty.
        if (error != AXError::success || !created) {
            catalogTrace::record(TraceKind::discoveryFailure, [&](TraceEvent& e) {
                e.pid = input.pid;
                e.code = catalogTrace::code(catalogTrace::Failure::observerCreation);
                e.detail = static_cast<std::int64_t>(error);
            });
        } else {
            // The source is attached to the observation loop before the observer is stored, so
            // callbacks arrive on the thread that `enqueueNotification` asserts.
            ax_.addObserverToRunLoop(created, observationLoop_->loop());
            input.observer = std::move(created);
        }
    }

    if (input.observer) {
        // Names already in `subscriptions` are skipped, so a retry picks up where the last attempt
        // stopped. The traced index is the name's position in `applicationNotifications`.
        for (std::size_t index = 0; index < applicationNotifications.size(); ++index) {
            const std::string_view name = applicationNotifications[index];
            if (input.subscriptions.contains(name)) {
                continue;
            }
            const AXError result = ax_.addNotification(input.observer, application, name, this);
            catalogTrace::record(TraceKind::observerRegistration, [&](TraceEvent& e) {
                e.pid = input.pid;
                e.index = static_cast<std::int32_t>(index);
                e.code = static_cast<std::int32_t>(result);
            });
            // Already-registered and unsupported names are stored as subscribed too. Without them,
            // the size check below could never pass for an application that rejects a name.
            if (result == AXError::success || result == AXError::notificationAlreadyRegistered ||
                result == AXError::notificationUnsupported) {
                input.subscriptions.emplace(name);
            }
        }
    }

    // The retry is cleared only when an observer exists and every application notification is
    // subscribed; anything less counts as a failure at `now`.
    if (input.observer && input.subscriptions.size() == applicationNotifications.size()) {
        input.observerRetry.reset();
    } else {
        input.observerRetry.failed(now);
    }
}

// Subscribes one window element to every window notification; unlike the application
// subscriptions, the results are not checked or traced.
void WindowService::addWindowNotifications(const platform::AXObserver& observer,
                                           const AXElement& element) {
    readers_->assertCurrent("WindowService.addWindowNotifications");
    for (const std::string_view name : windowNotifications) {
        ax_.addNotification(observer, element, name, this);
    }
}

void WindowService::removeWindowNotifications(const platform::AXObserver& observer,
                                              const AXElement& element) {
    readers_->assertCurrent("WindowService.removeWindowNotifications");
    for (const std::string_view name : windowNotifications) {
        ax_.removeNotification(observer, element, name);
    }
}

// Removal is posted to the readers thread because `removeWindowNotifications` asserts it runs
// there; the observer and element are moved into the job.
void WindowService::queueNotificationRemoval(platform::AXObserver observer, AXElement element) {
    readers_->post(
        weakly([observer = std::move(observer), element = std::move(element)](WindowService& self) {
            self.removeWindowNotifications(observer, element);
        }));
}

// Runs on the state queue and takes the observer off the same observation loop it was added to in
// `runObserverStage`.
void WindowService::removeObserverSource(const platform::AXObserver& observer) {
    state_->assertCurrent("WindowService.removeObserverSource");
    ax_.removeObserverFromRunLoop(observer, observationLoop_->loop());
}

// MARK: Notifications

void WindowService::enqueueNotification(const platform::AXObserver& observer,
                                        const AXElement& element, std::string_view notification) {
    observationLoop_->loop().assertCurrent("WindowService.enqueueNotification");
    // The name is copied into a `std::string` because the `string_view` need not outlive the
    // callback; handling then happens on the state queue.
    onState([observer, element, name = std::string(notification)](Catalog& catalog) {
        catalog.handleNotification(observer, name, element);
    });
}

void Catalog::handleNotification(const platform::AXObserver& observer, std::string_view name,
                                 const AXElement& element) {
    // Notifications are dropped while suspended or for an empty observer. The owning application
    // is found by a linear scan comparing observers, so an observer no entry holds any more is
    // ignored.
    if (suspended_ || !observer) {
        return;
    }
    const auto found = std::find_if(apps_.begin(), apps_.end(), [&](const auto& entry) {
        return entry.second.observer == observer;
    });
    if (found == apps_.end()) {
        return;
    }
    const std::int32_t pid = found->first;
    AppState& app = found->second;

    // A destroyed element that matches a catalogued window is retired in a later state job. One
    // that matches no window falls through to a rescan.
    if (name == "AXUIElementDestroyed") {
        const auto record =
            std::find_if(app.windows.begin(), app.windows.end(),
                         [&](const WindowRecord& r) { return r.element == element; });
        if (record != app.windows.end()) {
            catalogTrace::record(TraceKind::windowDestroyed, [&](TraceEvent& e) {
                e.pid = pid;
                e.window = record->id;
                e.serverWindow = record->serverID.value_or(0);
            });
            onState([retired = *record](Catalog& self) { self.retireWindow(retired); });
            return;
        }
    } else if (name == "AXFocusedWindowChanged" || name == "AXMainWindowChanged") {
        // Clearing the flag lets a missing-focus rescan be issued again; a focus change returns
        // after the focus read, without a rescan.
        app.missingFocusRescanIssued = false;
        requestFocusRead(pid, true);
        return;
    } else if (name == "AXWindowCreated") {
        // A created element is kept as a hint once, and past `hintLimit` the oldest hint is
        // dropped; with a limit of 4, a fifth hint evicts the first. This branch also asks for a
        // focus read and then falls through to the rescan.
        if (std::find(app.notificationHints.begin(), app.notificationHints.end(), element) ==
            app.notificationHints.end()) {
            app.notificationHints.push_back(element);
            if (app.notificationHints.size() > hintLimit) {
                app.notificationHints.erase(app.notificationHints.begin());
            }
        }
        requestFocusRead(pid, true);
    }
    // Reached for a created window, an unmatched destroy and any other notification name.
    rescanApplication(pid, true);
}

} // namespace SwitcherApp

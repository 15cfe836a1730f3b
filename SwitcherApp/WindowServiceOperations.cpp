// What the activator asks of the catalog: records by id, confirmed activations, the close gate,
// rescans after it acted on an application, and retiring or re-pointing a window it saw close or
// found again. Each operation acts on "Window state" and only while the record still belongs to
// the process the catalog knows: a pid reused by another process, or a process that quit, makes
// it do nothing, so nothing acts on another application's windows.

#include "SwitcherApp/WindowService.h"
#include "SwitcherApp/WindowServiceTrace.h"

#include <algorithm>

namespace SwitcherApp {

using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;

// MARK: Checks

AppState* Catalog::checkedApp(const WindowRecord& record) {
    // The record counts only while its pid maps to an entry with an equal process key; a pid
    // reused by a new process has a different key and yields null.
    const auto found = apps_.find(record.process.pid);
    if (found == apps_.end() || found->second.descriptor.key != record.process) {
        return nullptr;
    }
    return &found->second;
}

// Id and element must both match, so a record copied before its element was replaced fails here.
WindowRecord* Catalog::checkedWindow(AppState& app, const WindowRecord& record) {
    const auto found =
        std::find_if(app.windows.begin(), app.windows.end(), [&](const WindowRecord& window) {
            return window.id == record.id && window.element == record.element;
        });
    return found == app.windows.end() ? nullptr : &*found;
}

// MARK: Records by id

void WindowService::resolveRecord(std::uint32_t id, WithRecords with, RecordCompletion completion) {
    // The completion watches `shutdown_` before it is queued. The lookup answers with the record
    // if its id is still found, plus every record only for `WithRecords::yes`.
    completion.watch(shutdown_);
    onState([id, with, completion = std::move(completion)](Catalog& catalog) mutable {
        catalog.lookUpRecord(id, with, std::move(completion));
    });
}

void Catalog::lookUpRecord(std::uint32_t id, WithRecords with, RecordCompletion completion) {
    const WindowRecord* record = findRecord(id);
    completion(record ? std::optional(*record) : std::nullopt,
               with == WithRecords::yes ? allRecords() : std::vector<WindowRecord>{});
}

// MARK: Activation

void WindowService::confirmActivated(const WindowRecord& record, std::uint64_t intent,
                                     const IntentClock& clock, std::uint64_t observedAt) {
    // The clock is captured by reference, so it must outlive the queued job; the generation is
    // compared against the intent only when the job runs.
    onState([record, intent, &clock, observedAt](Catalog& catalog) {
        catalog.confirmActivated(record, intent, clock, observedAt);
    });
}

void Catalog::confirmActivated(const WindowRecord& record, std::uint64_t intent,
                               const IntentClock& clock, std::uint64_t observedAt) {
    // Dropped while the catalog or the clock is suspended, or when the clock's generation differs
    // from this intent.
    if (suspended_ || clock.suspended.load(std::memory_order_acquire) ||
        clock.generation.load(std::memory_order_acquire) != intent) {
        return;
    }
    // A confirmation that arrives before the workspace has told the catalog about the new
    // frontmost application is dropped: the focus read that the activation notification starts
    // records the same window.
    if (foreground_ != record.process.pid) {
        return;
    }
    AppState* app = checkedApp(record);
    if (app == nullptr || checkedWindow(*app, record) == nullptr) {
        return;
    }
    // The record's index in the order before focusing is kept for the trace, or -1 when the id was
    // absent; an id at index 3 traces 3.
    const std::vector<std::uint32_t>& order = mru_.order();
    const auto before = std::find(order.begin(), order.end(), record.id);
    const std::int32_t earlier =
        before == order.end() ? -1 : static_cast<std::int32_t>(before - order.begin());

    // With activation set, `recordFocus` first resumes the close gate, but the gate may still
    // refuse. The front-of-order check below shows whether the focus took effect.
    recordFocus(record, observedAt, 0, true);

    // Only a window now first in the order becomes the focused id and requests a publication;
    // otherwise nothing is published.
    if (mru_.order().empty() || mru_.order().front() != record.id) {
        return;
    }
    focusedID_ = record.id;
    catalogTrace::record(TraceKind::catalogFocus, [&](TraceEvent& e) {
        e.pid = record.process.pid;
        e.window = record.id;
        e.serverWindow = record.serverID.value_or(0);
        e.intent = intent;
        e.index = earlier;
    });
    requestPublication();
}

// MARK: Close commands

void WindowService::beginClose(const WindowRecord& record, std::uint64_t command,
                               CloseCompletion completion) {
    completion.watch(shutdown_);
    onState([record, command, completion = std::move(completion)](Catalog& catalog) mutable {
        catalog.applyBeginClose(record, command, std::move(completion));
    });
}

void Catalog::applyBeginClose(const WindowRecord& record, std::uint64_t command,
                              CloseCompletion completion) {
    // The gate begins only while the record's process is still known. The completion is called in
    // both cases.
    if (AppState* app = checkedApp(record)) {
        app->closeFocus.begin(command, clock_.uptimeNanoseconds());
    }
    completion();
}

void WindowService::finishClose(const WindowRecord& record, std::uint64_t command,
                                bool dispatched) {
    // The command ended now, not when the state queue gets to it.
    const std::uint64_t at = clock_.uptimeNanoseconds();
    onState([record, command, dispatched, at](Catalog& catalog) {
        catalog.applyFinishClose(record, command, dispatched, at);
    });
}

void Catalog::applyFinishClose(const WindowRecord& record, std::uint64_t command, bool dispatched,
                               std::uint64_t at) {
    // A finish for a process that quit, or whose pid was reused, does nothing.
    if (AppState* app = checkedApp(record)) {
        app->closeFocus.finish(command, dispatched, at);
    }
}

// MARK: Rescans

void WindowService::requestRescan(const WindowRecord& record) {
    onState([record](Catalog& catalog) { catalog.applyRescan(record); });
}

void Catalog::applyRescan(const WindowRecord& record) {
    AppState* app = checkedApp(record);
    if (app == nullptr) {
        return;
    }
    app->nextProbeAt = 0;
    // Runs only for a still-known process, after clearing its `nextProbeAt`.
    rescanApplication(record.process.pid, true);
}

void WindowService::scheduleCloseRefresh(const WindowRecord& record) {
    onState([record](Catalog& catalog) { catalog.applyCloseRefresh(record); });
}

void Catalog::applyCloseRefresh(const WindowRecord& record) {
    AppState* app = checkedApp(record);
    if (app == nullptr) {
        return;
    }
    // A newer press replaces the series in flight: its remaining steps see another generation
    // and stop.
    const std::uint64_t generation = ++app->closeRefreshGeneration;
    // Steps start at index 0. Each one runs `closeRefreshDelays[step]` after the step before and
    // schedules the next, so three delays give three rescans.
    scheduleCloseRefreshStep(record.process, generation, 0);
}

void Catalog::scheduleCloseRefreshStep(const ProcessKey& process, std::uint64_t generation,
                                       std::size_t step) {
    // The series ends past the last delay; an empty `closeRefreshDelays` schedules nothing.
    if (step >= closeRefreshDelays.size()) {
        return;
    }
    onStateAfter(closeRefreshDelays[step], [process, generation, step](Catalog& self) {
        self.runCloseRefreshStep(process, generation, step);
    });
}

void Catalog::runCloseRefreshStep(const ProcessKey& process, std::uint64_t generation,
                                  std::size_t step) {
    // A step ends the series when the process is gone, its pid belongs to another process, or a
    // newer press raised the generation; returning here schedules no further step.
    const auto found = apps_.find(process.pid);
    if (found == apps_.end() || found->second.descriptor.key != process ||
        found->second.closeRefreshGeneration != generation) {
        return;
    }
    catalogTrace::record(TraceKind::closeRefresh, [&](TraceEvent& e) {
        e.pid = process.pid;
        e.index = static_cast<std::int32_t>(step);
        e.revision = generation;
    });
    rescanApplication(process.pid, true);
    scheduleCloseRefreshStep(process, generation, step + 1);
}

// MARK: Retiring and replacing windows

void WindowService::retireWindow(const WindowRecord& record) {
    onState([record](Catalog& catalog) { catalog.applyRetireWindow(record); });
}

// Queues the retirement as a separate state job, as `WindowService::retireWindow` does, instead of
// retiring within the caller's job.
void Catalog::retireWindow(const WindowRecord& record) {
    onState([record](Catalog& self) { self.applyRetireWindow(record); });
}

void Catalog::applyRetireWindow(const WindowRecord& record) {
    AppState* app = checkedApp(record);
    // A window that a concurrent pass already removed fails the window check.
    if (app == nullptr || checkedWindow(*app, record) == nullptr) {
        return;
    }
    // Removes every record with this id. The element is then cleared from `registered` and the
    // hints, its window number from `recoveredHandles`, and the element is appended to `retired`.
    std::erase_if(app->windows, [&](const WindowRecord& window) { return window.id == record.id; });
    reviewEntry(record.process.pid);
    if (restoredOrder_) {
        if (auto identity = record.restoreIdentity()) {
            restoredOrder_->remove(*identity);
        }
    }
    std::erase(app->registered, record.element);
    if (record.serverID) {
        app->recoveredHandles.erase(*record.serverID);
    }
    app->retired.push_back(record.element);
    std::erase(app->notificationHints, record.element);
    catalogTrace::record(TraceKind::windowRetired, [&](TraceEvent& e) {
        e.pid = record.process.pid;
        e.window = record.id;
        e.serverWindow = record.serverID.value_or(0);
    });
    // The window's notifications are removed on the readers thread, where removal asserts it runs,
    // and only if the application still has an observer.
    if (app->observer) {
        service_.queueNotificationRemoval(app->observer, record.element);
    }
    rescanApplication(record.process.pid, true);
    requestPublication();
}

void WindowService::replaceElement(const WindowRecord& record, platform::AXElement element) {
    onState([record, element = std::move(element)](Catalog& catalog) {
        catalog.applyReplaceElement(record, element);
    });
}

void Catalog::applyReplaceElement(const WindowRecord& record, const platform::AXElement& element) {
    // Refused while suspended, unlike retiring, which has no suspension check.
    if (suspended_) {
        return;
    }
    AppState* app = checkedApp(record);
    if (app == nullptr) {
        return;
    }
    WindowRecord* window = checkedWindow(*app, record);
    if (window == nullptr) {
        return;
    }
    // The element is swapped in place, so the record keeps its id; a known window number now
    // recovers to the new element.
    window->element = element;
    if (record.serverID) {
        app->recoveredHandles[*record.serverID] = element;
    }
    // The new element is appended as a hint without the duplicate check that `handleNotification`
    // makes, and the oldest hint falls out past `hintLimit`.
    app->notificationHints.push_back(element);
    if (app->notificationHints.size() > hintLimit) {
        app->notificationHints.erase(app->notificationHints.begin());
    }
    rescanApplication(record.process.pid, true);
    requestPublication();
}

} // namespace SwitcherApp

// Focused-window reads: the order follows what the user focuses, and the catalog learns it by
// reading the focused window of the frontmost application whenever something suggests focus
// moved. One read per application is in flight at a time (the gate); a request during a read
// makes that read come back as a retry, so the last change is always read. Reads run on "Focus
// observation" with captured values; "Window state" applies them.

#include "SwitcherApp/ForegroundWindowReader.h"
#include "SwitcherApp/WindowService.h"
#include "SwitcherApp/WindowServiceTrace.h"

#include <algorithm>

namespace SwitcherApp {

using platform::AXElement;
using SwitcherCore::FocusReadGate;
using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;

namespace {

// Requests begin on the state queue in requestFocusRead, which asks the application's gate for a
// token and passes a snapshot of the app's records and descriptor through startFocusRead to
// queueFocusRead. readFocusedWindow then makes the accessibility and server-inventory calls and
// fills a FocusReadResult, which completeFocusRead receives back on the state queue. The gate
// decides there whether the result counts. An accepted result does one of four things: drops a
// rejected window's record, adds a newly admitted window, marks a matching record focused, or
// parks the element as pending attention and rescans. applyAttention later matches parked entries
// against records, and attentionLimit caps the parked list at 32.
constexpr std::size_t attentionLimit = 32;

// Either test suffices, so a record whose element no longer compares equal still matches when
// sameServerWindow accepts the two server IDs.
bool matches(const WindowRecord& record, const AXElement& element,
             std::optional<std::uint32_t> serverID) {
    return record.element == element || sameServerWindow(record.serverID, serverID);
}

} // namespace

// MARK: Requests (state queue)

void Catalog::requestFocusRead(std::int32_t pid, bool force) {
    // Only the current foreground application is read, and nothing while suspended; requests for
    // any other pid are dropped without touching a gate.
    if (suspended_ || foreground_ != pid) {
        return;
    }
    const auto found = apps_.find(pid);
    if (found == apps_.end()) {
        return;
    }
    FocusReadGate& gate = found->second.focusReads;
    // With force the gate is asked even while a read is in flight; requestIfIdle may return no
    // token, and without a token no read starts here.
    const auto token =
        force ? gate.request(foregroundRevision_) : gate.requestIfIdle(foregroundRevision_);
    if (token) {
        startFocusRead(pid, *token);
    }
}

void Catalog::startFocusRead(std::int32_t pid, FocusReadGate::Token token) {
    const auto found = apps_.find(pid);
    // completeFocusRead also reaches this on a retry, so the foreground check is repeated rather
    // than trusted from the request.
    if (found == apps_.end() || foreground_ != pid) {
        return;
    }
    const AppState& app = found->second;
    FocusReadInput input;
    input.pid = pid;
    input.incarnation = app.incarnation;
    input.token = token;
    // Records and descriptor travel in the input so the reader needs no AppState on the other
    // queue; incarnation lets completion drop a result meant for an earlier instance of the same
    // pid.
    input.records = app.windows;
    input.descriptor = app.descriptor;
    service_.queueFocusRead(std::move(input));
}

// MARK: Reading ("Focus observation")

void WindowService::queueFocusRead(FocusReadInput input) {
    focusReaders_->post(weakly([input = std::move(input)](WindowService& self) mutable {
        self.readFocusedWindow(std::move(input));
    }));
}

void WindowService::readFocusedWindow(FocusReadInput input) {
    focusReaders_->assertCurrent("WindowService.readFocusedWindow");
    FocusReadResult result;
    // Interaction time is read before any accessibility call, so it reflects input no later than
    // the moment focus is asked for.
    result.interactionAt = externalInteractionAt.load(std::memory_order_acquire);
    const AXElement application = ax_.createApplication(input.pid);
    // The timeout bounds how long an unresponsive application can hold this queue on each message.
    ax_.setMessagingTimeout(application, catalogMessagingTimeout);
    const ElementRead focused = ForegroundWindowReader::focusedWindow(ax_, application);
    result.error = focused.error;
    result.element = focused.element;
    if (focused.element) {
        result.serverID = windowNumbers_.windowNumber(*focused.element);
    }
    result.observedAt = clock_.uptimeNanoseconds();

    if (focused.element) {
        const AXElement& element = *focused.element;
        // Only an element matching none of the captured records can become raw, so a window
        // already known is never re-added from this path.
        const bool unlisted = std::none_of(
            input.records.begin(), input.records.end(),
            [&](const WindowRecord& record) { return matches(record, element, result.serverID); });
        // Without a readable role no admission runs, so neither rejected nor raw is set;
        // completion then treats the element only as focus for an existing record or as pending
        // attention.
        const RoleRead roleRead = role(ax_, element);
        if (roleRead.error == platform::AXError::success && roleRead.role) {
            std::optional<ServerWindow> serverWindow;
            if (result.serverID) {
                // If the inventory has nothing for this pid, or no window with that id, admission
                // proceeds with serverWindow empty.
                if (const auto windows = serverInventory_.windowsOf(input.pid)) {
                    const auto listed =
                        std::find_if(windows->begin(), windows->end(), [&](const ServerWindow& w) {
                            return w.id == *result.serverID;
                        });
                    if (listed != windows->end()) {
                        serverWindow = *listed;
                    }
                }
            }
            WindowAdmission::Result admitted =
                admitWindow(element, *roleRead.role, result.serverID, serverWindow,
                            input.descriptor, true, unlisted);
            result.rejected = WindowAdmission::rejects(admitted.decision);
            if (admitted.decision == WindowAdmission::Decision::accept && unlisted) {
                result.raw = std::move(admitted.window);
            }
        }
    }

    result.pid = input.pid;
    result.incarnation = input.incarnation;
    result.token = input.token;
    result.descriptor = std::move(input.descriptor);
    onState([result = std::move(result)](Catalog& catalog) mutable {
        catalog.completeFocusRead(std::move(result));
    });
}

// MARK: Completing (state queue)

void Catalog::completeFocusRead(FocusReadResult result) {
    const std::int32_t pid = result.pid;
    const auto found = apps_.find(pid);
    // A result for a vanished pid or a different incarnation returns before the gate sees its
    // token.
    if (found == apps_.end() || found->second.incarnation != result.incarnation) {
        return;
    }
    AppState& app = found->second;
    // The gate gets the current revision only while this pid is still foreground and unsuspended;
    // otherwise it gets nullopt.
    const std::optional<std::uint64_t> current =
        !suspended_ && foreground_ == pid ? std::optional(foregroundRevision_) : std::nullopt;
    const FocusReadGate::Completion completion = app.focusReads.complete(result.token, current);
    switch (completion.kind) {
    case FocusReadGate::Completion::Kind::discard:
        return;
    case FocusReadGate::Completion::Kind::retry:
        startFocusRead(pid, completion.token);
        return;
    case FocusReadGate::Completion::Kind::accept:
        break;
    }

    // With no focused element, the accessibility error is traced and the application is handed
    // back to bootstrap.
    if (!result.element) {
        catalogTrace::record(TraceKind::discoveryFailure, [&](TraceEvent& e) {
            e.pid = pid;
            e.code = catalogTrace::code(catalogTrace::Failure::focusedWindow);
            e.detail = static_cast<std::int64_t>(result.error);
        });
        scheduleBootstrap(pid);
        return;
    }
    const AXElement& element = *result.element;
    const std::optional<std::uint32_t> serverID = result.serverID;
    catalogTrace::record(TraceKind::focusObserved, [&](TraceEvent& e) {
        e.pid = pid;
        e.serverWindow = serverID.value_or(0);
        e.code = result.rejected;
    });

    if (result.rejected) {
        // The focused element proved to be no switchable window: whatever record named it goes,
        // and so does its place in a restored order, which would otherwise wait for a window
        // that can never come back and keep every later save of the order failing.
        bool removed = false;
        std::erase_if(app.windows, [&](const WindowRecord& record) {
            if (!matches(record, element, serverID)) {
                return false;
            }
            if (restoredOrder_) {
                if (auto identity = record.restoreIdentity()) {
                    restoredOrder_->remove(*identity);
                }
            }
            removed = true;
            return true;
        });
        // Review, rescan and publication follow only when a record was actually erased.
        if (removed) {
            reviewEntry(pid);
            rescanApplication(pid, true);
            requestPublication();
        }
        return;
    }

    if (result.raw) {
        const RawWindow& raw = *result.raw;
        // A retired element counts as known too, so a window retired after the read captured its
        // records is not brought back.
        const bool known =
            std::any_of(app.windows.begin(), app.windows.end(),
                        [&](const WindowRecord& record) {
                            return matches(record, raw.element, raw.serverID);
                        }) ||
            std::find(app.retired.begin(), app.retired.end(), raw.element) != app.retired.end();
        std::optional<WindowRecord> record;
        if (!known) {
            // windowRecord may still yield nothing, and then no record is appended.
            record = windowRecord(std::nullopt, std::move(*result.raw), result.descriptor);
        }
        if (record) {
            app.windows.push_back(std::move(*record));
            reviewEntry(pid);
            applicationEntry();
            joinNewIDs();
            rescanApplication(pid, true);
        }
    }

    // The search runs after any append, so a window added just above is focused in the same
    // completion.
    const auto record =
        std::find_if(app.windows.begin(), app.windows.end(),
                     [&](const WindowRecord& r) { return matches(r, element, serverID); });
    if (record != app.windows.end()) {
        recordFocus(*record, result.observedAt, result.interactionAt, false);
        // recordFocus runs on every accepted read, but the trace fires only when focusedID_
        // changes, so repeated reads of one window refresh its times without repeating the event.
        if (focusedID_ != record->id) {
            catalogTrace::record(TraceKind::catalogFocus, [&](TraceEvent& e) {
                e.pid = pid;
                e.window = record->id;
                e.serverWindow = record->serverID.value_or(0);
            });
        }
        focusedID_ = record->id;
        requestPublication();
        return;
    }
    if (app.missingFocusRescanIssued) {
        // One rescan per focus change: the next focus notification clears the flag.
        return;
    }
    // An older entry for the same window is dropped first, keeping one entry per window. Example:
    // with 32 unrelated entries, the oldest is erased to leave 31, then the push brings the count
    // back to 32.
    std::erase_if(app.attention, [&](const PendingAttention& entry) {
        return entry.element == element || sameServerWindow(entry.serverID, serverID);
    });
    if (app.attention.size() >= attentionLimit) {
        app.attention.erase(app.attention.begin());
    }
    app.attention.push_back(
        PendingAttention{result.interactionAt, element, serverID, result.observedAt});
    // Hints grow by one and are trimmed from the front whenever they exceed hintLimit.
    app.notificationHints.push_back(element);
    if (app.notificationHints.size() > hintLimit) {
        app.notificationHints.erase(app.notificationHints.begin());
    }
    // The flag is set before the rescan, so further reads of this still-unknown element return
    // early above.
    app.missingFocusRescanIssued = true;
    rescanApplication(pid, true);
}

// MARK: Pending attention (state queue, from the merge of a discovery slice)

bool Catalog::applyAttention(std::int32_t pid, const PendingAttention& entry) {
    const auto found = apps_.find(pid);
    if (found == apps_.end()) {
        return false;
    }
    const AppState& app = found->second;
    const auto record =
        std::find_if(app.windows.begin(), app.windows.end(), [&](const WindowRecord& r) {
            return matches(r, entry.element, entry.serverID);
        });
    // The function returns false when the pid or a matching record is absent, and true only after
    // focus was recorded.
    if (record == app.windows.end()) {
        return false;
    }
    recordFocus(*record, entry.observedAt, entry.interactionAt, false);
    catalogTrace::record(TraceKind::catalogFocus, [&](TraceEvent& e) {
        e.pid = pid;
        e.window = record->id;
        e.serverWindow = record->serverID.value_or(0);
        // The pending-attention source code separates this focus from one set directly by
        // completeFocusRead, which leaves code unset.
        e.code = catalogTrace::code(catalogTrace::FocusSource::pendingAttention);
    });
    return true;
}

} // namespace SwitcherApp

// The preview service's capture queue: what waits, the pump that sends it, and what happens
// when the worker goes away.

#include "SwitcherApp/ThumbnailService.h"

#include <algorithm>
#include <cmath>

namespace SwitcherApp {

using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;

void ThumbnailService::enqueue(std::span<const std::uint32_t> ids, double maximumAge) {
    if (!previewsAllowed()) {
        return;
    }
    // The ids that qualify head the queue in their given order (a repeated id at its first
    // place), followed by the rest of the earlier queue.
    std::vector<std::uint32_t> front;
    const auto inFront = [&](std::uint32_t id) {
        return std::find(front.begin(), front.end(), id) != front.end();
    };
    for (const std::uint32_t id : ids) {
        if (inFront(id) || !eligibleUnderPressure(id)) {
            continue;
        }
        const WindowRecord* record = catalog_->record(id);
        if (record == nullptr || !capturable(*record) || slots_.contains(id) ||
            freshEnough(id, maximumAge)) {
            continue;
        }
        front.push_back(id);
    }
    if (front.empty()) {
        return;
    }
    std::erase_if(pending_, inFront);
    pending_.insert(pending_.begin(), front.begin(), front.end());
    if (pending_.size() > pendingLimit) {
        // The visible windows stay; the last of the others go.
        std::stable_partition(pending_.begin(), pending_.end(),
                              [&](std::uint32_t id) { return isVisible(id); });
        pending_.resize(pendingLimit);
    }
}

void ThumbnailService::enqueueVisible() {
    // Refreshing the cards that show a preview must never keep the others from their first
    // one: when captures take longer than the refresh period, the windows at the head of the
    // queue would otherwise be refreshed again and again while the rest wait for ever.
    std::vector<std::uint32_t> ids(visible_);
    std::stable_partition(ids.begin(), ids.end(),
                          [&](std::uint32_t id) { return !images_.contains(id); });
    enqueue(ids, 2);
}

bool ThumbnailService::freshEnough(std::uint32_t id, double maximumAge) const {
    const auto captured = captured_.find(id);
    return captured != captured_.end() && now() - captured->second.at < maximumAge &&
           captured->second.size.covers(wantedResolution(id));
}

void ThumbnailService::replan(double maximumAge) {
    scheduler_.assertMainThread("ThumbnailService.replan");
    if (!previewsAllowed()) {
        return;
    }
    std::unordered_set<std::uint32_t> capturableIDs;
    for (const WindowRecord& record : catalog_->windows()) {
        if (capturable(record)) {
            capturableIDs.insert(record.id);
        }
    }
    slots_.reconcile(capturableIDs);
    std::vector<std::uint32_t> list(visible_);
    if (focused_) {
        list.push_back(*focused_);
    }
    std::vector<std::uint32_t> all;
    all.reserve(catalog_->windows().size());
    for (const WindowRecord& record : catalog_->windows()) {
        all.push_back(record.id);
    }
    std::sort(all.begin(), all.end());
    list.insert(list.end(), all.begin(), all.end());
    enqueue(list, maximumAge);
    pump();
}

void ThumbnailService::cancelWatchdog(Request key) {
    if (watchdogs_.cancel(key)) {
        watchdogs_.rearm();
    }
}

void ThumbnailService::pump() {
    cancelWatchdog(Request::wake());
    if (!previewsAllowed() || slots_.stalled() || contentStalled_ || connection_->retiring()) {
        return;
    }
    if (now() >= workerRetryAfter_ && slots_.outstanding() < slots_.limit()) {
        while (!pending_.empty()) {
            const double at = now();
            const auto ready = std::find_if(pending_.begin(), pending_.end(),
                                            [&](std::uint32_t id) { return readyAt(id) <= at; });
            if (ready == pending_.end()) {
                break;
            }
            const std::uint32_t id = *ready;
            pending_.erase(ready);
            // Held for the pass: a callback of the connection may bring a new catalog.
            const std::shared_ptr<const WindowSnapshot> catalog = catalog_;
            const WindowRecord* record = catalog->record(id);
            if (!eligibleUnderPressure(id) || record == nullptr || !capturable(*record)) {
                continue;
            }
            if (!confirmed(*record)) {
                // Its owner is not confirmed yet: an inventory first.
                pending_.insert(pending_.begin(), id);
                requestContent();
                break;
            }
            const auto ticket = slots_.begin(id);
            if (!ticket) {
                continue;
            }
            requestCapture(*record, *ticket);
            if (slots_.outstanding() >= slots_.limit()) {
                break;
            }
        }
    }
    scheduleWake();
}

void ThumbnailService::requestCapture(const WindowRecord& record,
                                      SwitcherCore::CaptureSlots::Ticket ticket) {
    const std::uint32_t serverID = *record.serverID;
    const auto request = std::make_shared<const CaptureRequest>(
        CaptureRequest{ticket, epoch_, serverID, record.process, wantedResolution(ticket.window),
                       pressureEpoch_, clock_.uptimeNanoseconds()});
    const std::weak_ptr<ThumbnailService> weak = weak_from_this();
    const double at = now();
    watchdogs_.schedule({Request::Kind::slowCapture, ticket.serial}, at + timing_.slow,
                        [weak, request] {
                            if (auto locked = weak.lock()) {
                                locked->slowCapture(*request);
                            }
                        });
    watchdogs_.schedule({Request::Kind::capture, ticket.serial}, at + timing_.capture,
                        [weak, request] {
                            if (auto locked = weak.lock()) {
                                locked->captureTimedOut(*request);
                            }
                        });
    PreviewCommand command;
    command.window = serverID;
    command.pid = shareable_.at(serverID);
    command.width = request->size.width();
    command.height = request->size.height();
    PreviewConnecting::Completion completed([weak, request](const auto& result) {
        if (auto locked = weak.lock()) {
            locked->captureCompleted(result, *request);
        }
    });
    const bool sent = connection_->request(
        std::move(command), [](std::int64_t) {}, std::move(completed));
    trace(TraceKind::previewRequested, [&](TraceEvent& event) {
        event.window = ticket.window;
        event.serverWindow = serverID;
        event.pid = record.process.pid;
        event.revision = epoch_;
        event.code = sent ? 0 : static_cast<std::int32_t>(PreviewError::notSent);
    });
    if (!sent) {
        // Refused: nothing will answer. The slot is free again for the next window of the same
        // pump; this one goes to the back of the queue and waits.
        completed.dismiss();
        cancelWatchdog({Request::Kind::capture, ticket.serial});
        slots_.finish(ticket);
        cancelWatchdog({Request::Kind::slowCapture, ticket.serial});
        retryAfter_[ticket.window] = now() + timing_.retryBase;
        pending_.push_back(ticket.window);
    }
}

// ---- The worker going away

void ThumbnailService::workerExited(std::int32_t status) {
    trace(TraceKind::previewWorkerExit, [&](TraceEvent& event) {
        event.pid = connection_->lastExitedPID();
        event.code = status;
        event.detail = static_cast<std::int64_t>(connection_->lastExitReason());
    });
    workerLost(connection_->lastExitReason());
}

void ThumbnailService::workerDetached(std::int32_t pid, Retirement reason) {
    trace(TraceKind::previewWorkerDetached, [&](TraceEvent& event) {
        event.pid = pid;
        event.code = static_cast<std::int32_t>(reason);
    });
    workerLost(reason);
}

void ThumbnailService::workerLost(Retirement reason) {
    // The owners the lost worker confirmed no longer count; the next inventory may go at once.
    shareable_.clear();
    nextContentRefresh_ = 0;
    if (!previewsAllowed()) {
        return;
    }
    if (reason != Retirement::lifecycle) {
        backOff();
    }
    if (automaticRecoveries_ <= 2) {
        main_.post([weak = weak_from_this(), epoch = epoch_] {
            if (auto locked = weak.lock(); locked && locked->epoch_ == epoch) {
                locked->replan(0);
            }
        });
    }
}

void ThumbnailService::backOff() {
    workerFailures_ = std::min<std::int64_t>(workerFailures_ + 1, 5);
    automaticRecoveries_ = std::min<std::int64_t>(automaticRecoveries_ + 1, 3);
    const double pause =
        std::min(timing_.retryBase * std::ldexp(1.0, static_cast<int>(workerFailures_ - 1)),
                 timing_.retryMaximum);
    workerRetryAfter_ = now() + pause;
}

} // namespace SwitcherApp

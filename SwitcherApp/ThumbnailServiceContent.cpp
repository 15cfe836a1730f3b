// The preview service's inventories: when a pending window may be asked for, the one inventory
// of the worker's shareable windows at a time, its reply and deadlines, and the one wake-up
// that tries again when the next window becomes ready.

#include "SwitcherApp/ThumbnailService.h"

#include <algorithm>
#include <limits>

namespace SwitcherApp {

using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;

namespace {

// The shortest wake-up.
constexpr double minimumWake = 0.01;

} // namespace

bool ThumbnailService::isPriority(std::uint32_t id) const {
    return firstPreviewReadyAt_.contains(id) && (focused_ == id || isVisible(id));
}

bool ThumbnailService::confirmed(const WindowRecord& record) const {
    if (!record.serverID) {
        return false;
    }
    const auto owner = shareable_.find(*record.serverID);
    return owner != shareable_.end() && owner->second == record.process.pid;
}

double ThumbnailService::readyAt(std::uint32_t id) const {
    const auto retry = retryAfter_.find(id);
    const double base = retry != retryAfter_.end() ? retry->second : 0;
    const WindowRecord* record = catalog_->record(id);
    if (record == nullptr || !record->serverID || confirmed(*record)) {
        return base;
    }
    if (contentPending_) {
        return std::numeric_limits<double>::infinity();
    }
    if (isPriority(id) && priorityRefreshFloor_) {
        // A focused or visible window waiting for its first preview may ask for the next
        // inventory soon after the last one, once it has settled.
        return std::max({base, firstPreviewReadyAt_.at(id),
                         std::min(*priorityRefreshFloor_, nextContentRefresh_)});
    }
    return std::max(base, nextContentRefresh_);
}

void ThumbnailService::requestContent() {
    if (contentPending_) {
        return;
    }
    contentPending_ = true;
    const auto request = std::make_shared<ContentRequest>();
    request->serial = ++contentSerial_;
    request->epoch = epoch_;
    request->startedAt = clock_.uptimeNanoseconds();
    const std::uint64_t serial = request->serial;
    const std::weak_ptr<ThumbnailService> weak = weak_from_this();
    const double at = now();
    watchdogs_.schedule({Request::Kind::slowContent, serial}, at + timing_.slow,
                        [weak, epoch = epoch_] {
                            if (auto locked = weak.lock()) {
                                locked->slowContent(epoch);
                            }
                        });
    watchdogs_.schedule({Request::Kind::content, serial}, at + timing_.content,
                        [weak, serial, epoch = epoch_] {
                            if (auto locked = weak.lock()) {
                                locked->contentTimedOut(serial, epoch);
                            }
                        });
    for (const std::uint32_t id : pending_) {
        const WindowRecord* record = catalog_->record(id);
        if (record != nullptr && record->serverID) {
            request->requested.insert_or_assign(*record->serverID, record->process.pid);
        }
    }
    if (at < nextContentRefresh_) {
        for (const std::uint32_t id : pending_) {
            firstPreviewReadyAt_.erase(id);
        }
    }
    priorityRefreshFloor_.reset();
    PreviewCommand command;
    command.inventoryIDs.reserve(request->requested.size());
    for (const auto& [serverID, pid] : request->requested) {
        command.inventoryIDs.push_back(serverID);
    }
    PreviewConnecting::Completion completed([weak, request](const auto& result) {
        if (auto locked = weak.lock()) {
            locked->contentCompleted(result, *request);
        }
    });
    const bool sent = connection_->request(
        std::move(command), [request](std::int64_t phase) { request->lastPhase = phase; },
        std::move(completed));
    if (!sent) {
        // Refused: nothing will answer, and the request ends here.
        completed.dismiss();
        cancelWatchdog({Request::Kind::content, serial});
        cancelWatchdog({Request::Kind::slowContent, serial});
        contentPending_ = false;
        nextContentRefresh_ = now() + timing_.contentRetry;
        backOff();
        trace(TraceKind::previewContent, [&](TraceEvent& event) {
            event.revision = serial;
            event.code = static_cast<std::int32_t>(PreviewError::notSent);
        });
    }
}

void ThumbnailService::contentCompleted(const PreviewConnecting::Result& result,
                                        const ContentRequest& request) {
    cancelWatchdog({Request::Kind::content, request.serial});
    cancelWatchdog({Request::Kind::slowContent, request.serial});
    contentPending_ = false;
    const PreviewReply& reply = result.reply;
    if (epoch_ != request.epoch) {
        contentStalled_ = false;
        nextContentRefresh_ = 0;
    } else {
        // After a stall, or while previews are off, only the throttle is taken from the reply.
        const bool usable = !contentStalled_ && previewsAllowed();
        contentStalled_ = false;
        const double at = now();
        nextContentRefresh_ = at + (reply.error == PreviewError::success ? timing_.contentThrottle
                                                                         : timing_.contentRetry);
        if (usable) {
            if (!reply.windows || reply.error != PreviewError::success) {
                // A worker that ended or was retired is backed off through its own callbacks.
                if (!workerGone(reply.error)) {
                    backOff();
                }
            } else {
                // An empty list is an answer too: none of the windows asked about is shareable.
                priorityRefreshFloor_ = at + timing_.firstPreviewSettle;
                shareable_.clear();
                for (const PreviewOwner& owner : *reply.windows) {
                    shareable_.emplace(owner.window, owner.pid); // the first entry counts
                }
                std::erase_if(pending_, [&](std::uint32_t id) {
                    return unconfirmedAfterContent(id, request);
                });
            }
        }
    }
    trace(TraceKind::previewContent, [&](TraceEvent& event) {
        event.revision = request.serial;
        event.code = TraceEvent::clampedCode(reply.error);
        event.index = static_cast<std::int32_t>(request.lastPhase);
        event.count = static_cast<std::int32_t>(reply.windows ? reply.windows->size() : 0);
        event.durationNS = clock_.uptimeNanoseconds() - request.startedAt;
    });
    pump();
}

bool ThumbnailService::unconfirmedAfterContent(std::uint32_t id, const ContentRequest& request) {
    const WindowRecord* record = catalog_->record(id);
    if (record == nullptr || !record->serverID) {
        return true;
    }
    // Kept unless this inventory asked about the window as it is now and did not find it.
    const auto asked = request.requested.find(*record->serverID);
    if (asked == request.requested.end() || asked->second != record->process.pid ||
        confirmed(*record)) {
        return false;
    }
    if (isPriority(id)) {
        retryMetadata(id); // asked for once more after it settled
    }
    return true;
}

void ThumbnailService::slowContent(std::uint64_t epoch) {
    if (epoch_ == epoch) {
        trace(TraceKind::previewSlow, [&](TraceEvent& event) { event.revision = contentSerial_; });
    }
}

void ThumbnailService::contentTimedOut(std::uint64_t serial, std::uint64_t epoch) {
    if (epoch_ != epoch || !contentPending_ || serial != contentSerial_) {
        return;
    }
    // No inventory is sent until this one's reply, real or made up, arrives.
    contentStalled_ = true;
    trace(TraceKind::previewTimeout, [&](TraceEvent& event) { event.revision = serial; });
    images_.removeAll();
    captured_.clear();
    changed(std::nullopt);
    if (!connection_->retire(Retirement::deadline)) {
        trace(TraceKind::previewRetry, [&](TraceEvent& event) { event.revision = serial; });
    }
}

void ThumbnailService::scheduleWake() {
    if (!previewsAllowed() || pending_.empty() || slots_.stalled() || contentStalled_ ||
        contentPending_ || slots_.outstanding() >= slots_.limit() ||
        (automaticRecoveries_ >= 3 && visible_.empty())) {
        return;
    }
    double earliest = std::numeric_limits<double>::infinity();
    for (const std::uint32_t id : pending_) {
        earliest = std::min(earliest, std::max(readyAt(id), workerRetryAfter_));
    }
    const double at = now();
    watchdogs_.schedule(Request::wake(), at + std::max(earliest - at, minimumWake),
                        [weak = weak_from_this(), epoch = epoch_] {
                            if (auto locked = weak.lock()) {
                                locked->wakeFired(epoch);
                            }
                        });
}

void ThumbnailService::wakeFired(std::uint64_t epoch) {
    if (epoch_ == epoch) {
        trace(TraceKind::previewRetry, [](TraceEvent&) {});
        pump();
    }
}

} // namespace SwitcherApp

// The preview service's capture results: the size a window is wanted at, what a reply does, the
// slow and final deadlines of a capture, and the one settle retry after a changed target.

#include "SwitcherApp/ThumbnailService.h"

#include <algorithm>
#include <cmath>

namespace SwitcherApp {

using SwitcherCore::PreviewResolution;
using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;

namespace {

// How long a window waits after the worker found its target changed.
constexpr double changedTargetDelay = 0.25;

} // namespace

PreviewResolution ThumbnailService::wantedResolution(std::uint32_t id) const {
    if (isVisible(id)) {
        return visibleResolution_;
    }
    if (pressureLevel_ != PressureLevel::warning) {
        return warmResolution_;
    }
    // Under a warning the previews of the leading windows must fit the warning budget at 4
    // bytes a pixel.
    const double count = static_cast<double>(std::max<std::size_t>(leadingCapturable_.size(), 1));
    const double width = static_cast<double>(warmResolution_.width());
    const double height = static_cast<double>(warmResolution_.height());
    const double scale = std::min(
        std::sqrt(static_cast<double>(warningImageBudget) / (4 * count * width * height)), 1.0);
    // Both products are at most the warm size, so the conversions cannot overflow.
    return PreviewResolution(static_cast<std::int64_t>(scale * width),
                             static_cast<std::int64_t>(scale * height));
}

void ThumbnailService::captureCompleted(const PreviewConnecting::Result& result,
                                        const CaptureRequest& request) {
    const std::uint32_t id = request.ticket.window;
    cancelWatchdog({Request::Kind::capture, request.ticket.serial});
    cancelWatchdog({Request::Kind::slowCapture, request.ticket.serial});
    const bool current = slots_.finish(request.ticket);
    if (epoch_ != request.epoch) {
        pump(); // a result from before a clearing keeps only its bookkeeping
        return;
    }
    const std::shared_ptr<const WindowSnapshot> catalog = catalog_;
    const WindowRecord* record = catalog->record(id);
    if (record != nullptr &&
        (record->serverID != request.serverID || record->process != request.process)) {
        // The window is another one now: asked for again at once.
        enqueue({&id, 1}, 0);
        pump();
        return;
    }
    const PreviewReply& reply = result.reply;
    bool dropped = false;
    if (reply.error == PreviewError::success) {
        const bool visible = isVisible(id);
        bool shrunk = false;
        if (pressureLevel_ == PressureLevel::warning && !visible) {
            const PreviewResolution wanted = wantedResolution(id);
            shrunk =
                wanted.width() < request.size.width() || wanted.height() < request.size.height();
        }
        const bool eligible = eligibleUnderPressure(id);
        if (!eligible || (!visible && pressureEpoch_ != request.pressureEpoch) || shrunk) {
            dropped = true;
            trace(TraceKind::previewPressureDiscarded, [&](TraceEvent& event) {
                event.window = id;
                event.revision = pressureEpoch_;
            });
            if (eligible) {
                enqueue({&id, 1}, 0);
            }
        }
    }
    if (!dropped) {
        // A record still there has the request's process and number (checked above).
        if (current && result.image && reply.error == PreviewError::success && previewsAllowed() &&
            record != nullptr && !record->minimized) {
            // The image the reply was read into is the one kept.
            const auto& pixels = result.image->pixels;
            images_.insert(result.image, id, pixels ? pixels->bytesPerRow * pixels->height : 0);
            workerFailures_ = 0;
            workerRetryAfter_ = 0;
            captured_.insert_or_assign(id, Captured{now(), request.size});
            applyPressureLevel();
            firstPreviewReadyAt_.erase(id);
            retryAfter_.erase(id);
            metadataRetried_.erase(id);
            trace(TraceKind::previewResolution, [&](TraceEvent& event) {
                event.window = id;
                event.count = static_cast<std::int32_t>(pixels ? pixels->width : 0);
                event.detail = pixels ? pixels->height : 0;
            });
            trace(TraceKind::previewCompleted, [&](TraceEvent& event) {
                event.window = id;
                event.serverWindow = request.serverID;
                event.durationNS = clock_.uptimeNanoseconds() - request.startedAt;
            });
            changed(id);
        } else {
            const double at = now();
            double& retry = retryAfter_[id];
            retry = std::max(retry, at + timing_.retryBase);
            // The next request for the window asks for a new inventory first.
            shareable_.erase(request.serverID);
            const bool lost = workerGone(reply.error);
            if (lost) {
                retry = std::max(retry, at + timing_.captureRetry);
                forgetImage(id);
            }
            if (current && reply.error == PreviewError::targetChanged) {
                retry = at + changedTargetDelay;
                trace(TraceKind::previewMetadataInvalid,
                      [&](TraceEvent& event) { event.window = id; });
                retryMetadata(id);
            }
            trace(TraceKind::previewCompleted, [&](TraceEvent& event) {
                event.window = id;
                event.serverWindow = request.serverID;
                event.code = TraceEvent::clampedCode(reply.error);
            });
            if (lost) {
                changed(id);
            }
        }
    }
    enqueueVisible();
    pump();
}

void ThumbnailService::slowCapture(const CaptureRequest& request) {
    if (epoch_ != request.epoch) {
        return;
    }
    // The card shows no preview until a new one is stored; the request stays out.
    const std::uint32_t id = request.ticket.window;
    trace(TraceKind::previewSlow, [&](TraceEvent& event) { event.window = id; });
    forgetImage(id);
    changed(id);
}

void ThumbnailService::captureTimedOut(const CaptureRequest& request) {
    if (epoch_ != request.epoch || !slots_.timeout(request.ticket)) {
        return;
    }
    // Admission stalls until the worker's final or made-up reply reaches the completion.
    const std::uint32_t id = request.ticket.window;
    trace(TraceKind::previewTimeout, [&](TraceEvent& event) { event.window = id; });
    forgetImage(id);
    retryAfter_[id] = now() + timing_.captureRetry;
    changed(id);
    if (!connection_->retire(Retirement::deadline)) {
        trace(TraceKind::previewRetry, [&](TraceEvent& event) { event.window = id; });
    }
}

void ThumbnailService::retryMetadata(std::uint32_t id) {
    if (!metadataRetried_.insert(id).second) {
        return;
    }
    std::optional<Identity> identity;
    if (const WindowRecord* record = catalog_->record(id)) {
        identity = Identity{record->process, record->serverID};
    }
    main_.postAfter(timing_.firstPreviewSettle,
                    [weak = weak_from_this(), id, epoch = epoch_, identity] {
                        if (auto locked = weak.lock()) {
                            locked->metadataSettled(id, epoch, identity);
                        }
                    });
}

void ThumbnailService::metadataSettled(std::uint32_t id, std::uint64_t epoch,
                                       std::optional<Identity> identity) {
    if (epoch_ != epoch || (automaticRecoveries_ >= 3 && visible_.empty())) {
        return;
    }
    const WindowRecord* record = catalog_->record(id);
    if (record != nullptr && identity && record->process == identity->process &&
        record->serverID == identity->serverID) {
        enqueue({&id, 1}, 0);
        pump();
    }
}

} // namespace SwitcherApp

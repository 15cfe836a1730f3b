// The preview service: creation, the catalog, the visible cards and the image cache.

#include "SwitcherApp/ThumbnailService.h"

#include "platform/Log.h"

#include <algorithm>
#include <utility>

namespace SwitcherApp {

using SwitcherCore::PreviewResolution;
using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;

std::size_t ThumbnailService::RequestHash::operator()(const Request& request) const noexcept {
    // Folds the serial and the kind into one integer before hashing. Kinds run from 0 to 4, so
    // pairs stay distinct: serial 3 gives 15 for a capture and 18 for a slow inventory, while
    // serial 4's capture gives 20.
    return std::hash<std::uint64_t>{}(request.serial * 5 +
                                      static_cast<std::uint64_t>(request.kind));
}

std::shared_ptr<ThumbnailService>
ThumbnailService::make(const platform::Host& host, std::shared_ptr<PreviewConnecting> connection,
                       PreviewTiming timing) {
    // Both checks stop the program, so a service always has a connection and is only built on the
    // main thread.
    host.scheduler.assertMainThread("ThumbnailService.make");
    if (!connection) {
        platform::fatal("ThumbnailService.make: no connection");
    }
    // Only member code can create a Passkey, so the public constructor can serve make_shared while
    // callers still go through make.
    auto service =
        std::make_shared<ThumbnailService>(Passkey{}, host, std::move(connection), timing);
    // The callbacks hold the service weakly, so the connection and the pressure source do not keep
    // it alive; once it is gone they do nothing.
    const std::weak_ptr<ThumbnailService> weak = service;
    PreviewConnecting& worker = *service->connection_;
    // Start and drain only record a trace, so they capture nothing from the service.
    worker.onStart = [](std::int32_t pid) {
        trace(TraceKind::previewWorkerStart, [&](TraceEvent& event) { event.pid = pid; });
    };
    worker.onExit = [weak](std::int32_t status) {
        if (auto locked = weak.lock()) {
            locked->workerExited(status);
        }
    };
    worker.onDetached = [weak](std::int32_t pid, Retirement reason) {
        if (auto locked = weak.lock()) {
            locked->workerDetached(pid, reason);
        }
    };
    worker.onDrained = [](std::int32_t pid) {
        trace(TraceKind::previewWorkerDrained, [&](TraceEvent& event) { event.pid = pid; });
    };
    service->pressure_ = host.memoryPressure.makeSource(host.scheduler.mainLoop(),
                                                        platform::MemoryPressureEvent::all,
                                                        [weak](std::uint32_t events) {
                                                            if (auto locked = weak.lock()) {
                                                                locked->handlePressure(events);
                                                            }
                                                        });
    return service;
}

// The catalog starts as an empty snapshot, never null, so the first updateCatalog can compare
// against a previous snapshot without a null check.
ThumbnailService::ThumbnailService(Passkey, const platform::Host& host,
                                   std::shared_ptr<PreviewConnecting> connection,
                                   PreviewTiming timing)
    : scheduler_(host.scheduler), clock_(host.clock), main_(host.scheduler.mainLoop()),
      watchdogs_(host.scheduler.mainLoop(), host.clock), connection_(std::move(connection)),
      timing_(timing), catalog_(WindowSnapshot::empty()) {}

ThumbnailService::~ThumbnailService() = default;

// ---- Helpers

double ThumbnailService::now() const {
    return clock_.uptimeSeconds();
}

bool ThumbnailService::capturable(const WindowRecord& record) {
    return !record.minimized && record.serverID.has_value();
}

bool ThumbnailService::isVisible(std::uint32_t id) const {
    // A linear scan over the presenter's list; visibleSet builds a set when many lookups are
    // needed.
    return std::find(visible_.begin(), visible_.end(), id) != visible_.end();
}

std::unordered_set<std::uint32_t> ThumbnailService::visibleSet() const {
    return {visible_.begin(), visible_.end()};
}

// The cached image and its capture stamp are dropped together.
void ThumbnailService::forgetImage(std::uint32_t id) {
    images_.remove(id);
    captured_.erase(id);
}

void ThumbnailService::changed(std::optional<std::uint32_t> id) {
    if (onChange) {
        onChange(id);
    }
}

// ---- The presenter's side

void ThumbnailService::setVisible(std::span<const std::uint32_t> windowIDs,
                                  std::optional<PreviewResolution> resolution) {
    scheduler_.assertMainThread("ThumbnailService.setVisible");
    // This is true only when cards go from some to none while a warning holds. It must be computed
    // before visible_ is replaced.
    const bool hiddenUnderWarning =
        pressureLevel_ == PressureLevel::warning && !visible_.empty() && windowIDs.empty();
    visible_.assign(windowIDs.begin(), windowIDs.end());
    applyPressureLevel();
    if (!visible_.empty()) {
        // Showing cards re-enables work that scheduleWake suspends after three automatic
        // recoveries while nothing is visible.
        automaticRecoveries_ = 0;
    }
    if (resolution) {
        visibleResolution_ = *resolution;
    }
    if (hiddenUnderWarning) {
        // Captured again at the reduced warning size, unless every one has an image already.
        if (std::any_of(leadingCapturable_.begin(), leadingCapturable_.end(),
                        [&](std::uint32_t id) { return !images_.contains(id); })) {
            enqueue(leadingCapturable_, 0);
        }
    } else {
        enqueueVisible();
    }
    pump();
    updateTimer();
}

std::shared_ptr<const platform::Image> ThumbnailService::image(std::uint32_t windowID) {
    scheduler_.assertMainThread("ThumbnailService.image");
    // Returns no image while the permission is missing, while sleeping, or for an unknown or
    // minimized window, even if the cache still holds one.
    if (!permitted_ || sleeping_) {
        return nullptr;
    }
    const WindowRecord* record = catalog_->record(windowID);
    if (record == nullptr || record->minimized) {
        return nullptr;
    }
    return images_.value(windowID).value_or(nullptr);
}

// ---- The catalog

void ThumbnailService::updateCatalog(std::shared_ptr<const WindowSnapshot> snapshot) {
    scheduler_.assertMainThread("ThumbnailService.updateCatalog");
    if (!snapshot) {
        platform::fatal("ThumbnailService.updateCatalog: no snapshot");
    }
    // Windows that are not on a card are captured for the widest display.
    const auto& displays = snapshot->displays();
    // With no displays the previous warm size stays. Only a strictly wider display replaces the
    // pick, so for widths 1024, 2048 and 2048 the first 2048 wins.
    if (!displays.empty()) {
        const PreparedDisplay* widest = &displays.front();
        for (const PreparedDisplay& display : displays) {
            if (display.captureResolution.width() > widest->captureResolution.width()) {
                widest = &display;
            }
        }
        warmResolution_ = widest->captureResolution;
    }

    // The old snapshot is kept only to tell which windows changed below.
    const std::shared_ptr<const WindowSnapshot> previous =
        std::exchange(catalog_, std::move(snapshot));
    const WindowSnapshot& catalog = *catalog_;

    std::unordered_set<std::uint32_t> ids;
    ids.reserve(catalog.windows().size());
    // Rebuilt on each snapshot from the first 128 capturable windows, in catalog order.
    leadingCapturable_.clear();
    for (const WindowRecord& record : catalog.windows()) {
        if (capturable(record)) {
            ids.insert(record.id);
            if (leadingCapturable_.size() < warningWindowLimit) {
                leadingCapturable_.push_back(record.id);
            }
        }
    }
    // While previews are off, no capture result stays current.
    slots_.reconcile(previewsAllowed() ? ids : std::unordered_set<std::uint32_t>{});
    images_.retain(ids);
    const auto gone = [&](const auto& entry) { return !ids.contains(entry.first); };
    std::erase_if(captured_, gone);
    std::erase_if(retryAfter_, gone);
    std::erase_if(firstPreviewReadyAt_, gone);
    std::erase_if(pending_, [&](std::uint32_t id) { return !ids.contains(id); });
    std::erase_if(metadataRetried_, [&](std::uint32_t id) { return !ids.contains(id); });

    // On a focus change, both the window losing focus and the one gaining it are queued.
    if (focused_ != catalog.focusedID()) {
        automaticRecoveries_ = 0;
        std::vector<std::uint32_t> focus;
        if (focused_) {
            focus.push_back(*focused_);
        }
        if (catalog.focusedID()) {
            focus.push_back(*catalog.focusedID());
        }
        focused_ = catalog.focusedID();
        enqueue(focus, 0.5);
    }

    // Windows whose preview no longer holds: new, restored, resized or renumbered. A move
    // alone changes nothing.
    std::vector<std::uint32_t> changedIDs;
    const double settledAt = now() + timing_.firstPreviewSettle;
    for (const WindowRecord& record : catalog.windows()) {
        const WindowRecord* before = previous->record(record.id);
        // A window new to the catalog counts as renumbered only if it already has a server number.
        // It is still listed as changed because `before` is null.
        const bool renumbered =
            before != nullptr ? before->serverID != record.serverID : record.serverID.has_value();
        const bool resized = before != nullptr && before->bounds.size != record.bounds.size;
        const bool restored = before != nullptr && before->minimized;
        if (before != nullptr && !restored && !resized && !renumbered) {
            continue;
        }
        changedIDs.push_back(record.id);
        if (renumbered) {
            forgetImage(record.id);
            retryAfter_.erase(record.id);
            metadataRetried_.erase(record.id);
        }
        // The settle delay is set only for a capturable window without an image that was
        // renumbered, restored or already waiting for its first preview. A window merely resized
        // and already shown keeps its timing.
        if (capturable(record) && !images_.contains(record.id) &&
            (renumbered || restored || firstPreviewReadyAt_.contains(record.id))) {
            firstPreviewReadyAt_[record.id] = settledAt;
        }
        // Dropping the owner makes confirmed() false, so the window waits for the next inventory
        // before being captured.
        if (record.serverID) {
            // The next inventory confirms the owner again.
            shareable_.erase(*record.serverID);
        }
    }
    if (!changedIDs.empty()) {
        automaticRecoveries_ = 0;
    }
    enqueue(changedIDs, 0.5);
    // No id means every card may have changed.
    changed(std::nullopt);
    pump();
}

} // namespace SwitcherApp

// The preview service under memory pressure, its 1-second refresh, the permission and clearing.

#include "SwitcherApp/ThumbnailService.h"

#include <algorithm>

namespace SwitcherApp {

using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;

void ThumbnailService::handlePressure(std::uint32_t events) {
    scheduler_.assertMainThread("ThumbnailService.handlePressure");
    PressureLevel level = PressureLevel::normal;
    if ((events & platform::MemoryPressureEvent::critical) != 0) {
        level = PressureLevel::critical;
    } else if ((events & platform::MemoryPressureEvent::warning) != 0) {
        level = PressureLevel::warning;
    } else if ((events & platform::MemoryPressureEvent::normal) == 0 ||
               pressureLevel_ == PressureLevel::normal) {
        return;
    }
    pressureLevel_ = level;
    ++pressureEpoch_;
    applyPressureLevel();
    trace(TraceKind::previewCachePressure, [&](TraceEvent& event) {
        event.code = static_cast<std::int32_t>(level);
        event.revision = pressureEpoch_;
        event.detail = images_.bytes();
    });
    changed(std::nullopt); // cards may have lost their images
    switch (level) {
    case PressureLevel::normal:
        replan(0); // everything may be captured again
        break;
    case PressureLevel::critical:
        // Only visible windows are eligible, and only those without a fitting image queue.
        replan(platform::kNever);
        break;
    case PressureLevel::warning:
        enqueueVisible();
        pump();
        break;
    }
    updateTimer();
}

bool ThumbnailService::eligibleUnderPressure(std::uint32_t id) const {
    if (isVisible(id)) {
        return true;
    }
    switch (pressureLevel_) {
    case PressureLevel::normal:
        return true;
    case PressureLevel::warning:
        return std::find(leadingCapturable_.begin(), leadingCapturable_.end(), id) !=
               leadingCapturable_.end();
    case PressureLevel::critical:
        return false;
    }
    return false;
}

void ThumbnailService::applyPressureLevel() {
    if (pressureLevel_ == PressureLevel::normal) {
        return;
    }
    std::erase_if(pending_, [&](std::uint32_t id) { return !eligibleUnderPressure(id); });
    images_.trim(pressureLevel_ == PressureLevel::warning ? warningImageBudget : 0, visibleSet());
    const auto uncached = [&](const auto& entry) { return !images_.contains(entry.first); };
    std::erase_if(captured_, uncached);
}

// ---- The refresh

void ThumbnailService::updateTimer() {
    scheduler_.assertMainThread("ThumbnailService.updateTimer");
    if (!previewsAllowed() || visible_.empty()) {
        timer_.cancel();
        return;
    }
    if (!timer_) {
        timer_ = main_.makeTimer(1.0, 1.0, [weak = weak_from_this()] {
            if (auto locked = weak.lock()) {
                locked->tick();
            }
        });
    }
}

void ThumbnailService::tick() {
    // Visible previews are refreshed about every 2 seconds while cards show them.
    enqueueVisible();
    pump();
    updateTimer();
}

// ---- Permission, sleep, termination and clearing

void ThumbnailService::setPermitted(bool permitted) {
    scheduler_.assertMainThread("ThumbnailService.setPermitted");
    if (permissionChecked_ && permitted_ == permitted) {
        return;
    }
    permissionChecked_ = true;
    permitted_ = permitted;
    trace(TraceKind::previewPermission, [&](TraceEvent& event) { event.code = permitted ? 1 : 0; });
    clear(permitted ? ClearReason::permissionGranted : ClearReason::permissionLost);
    if (permitted) {
        replan(0);
    }
    updateTimer();
}

void ThumbnailService::setSleeping(bool sleeping) {
    scheduler_.assertMainThread("ThumbnailService.setSleeping");
    sleeping_ = sleeping;
}

void ThumbnailService::setShuttingDown(bool shuttingDown) {
    scheduler_.assertMainThread("ThumbnailService.setShuttingDown");
    shuttingDown_ = shuttingDown;
}

void ThumbnailService::clear(ClearReason reason) {
    scheduler_.assertMainThread("ThumbnailService.clear");
    // Results, recoveries and deadlines of the old epoch are ignored from here on; the
    // deadlines of outstanding requests stay armed and find the new epoch.
    ++epoch_;
    slots_.invalidate();
    pending_.clear();
    images_.removeAll();
    cancelWatchdog(Request::wake());
    workerFailures_ = 0;
    automaticRecoveries_ = 0;
    workerRetryAfter_ = 0;
    captured_.clear();
    retryAfter_.clear();
    shareable_.clear();
    nextContentRefresh_ = 0;
    metadataRetried_.clear();
    firstPreviewReadyAt_.clear();
    priorityRefreshFloor_.reset();
    trace(TraceKind::previewCleared, [&](TraceEvent& event) {
        event.code = static_cast<std::int32_t>(reason);
        event.revision = epoch_;
    });
    // Everything is consistent before the worker goes: retiring it completes its requests at
    // once, and those completions find the new epoch. A lifecycle retirement backs nothing off.
    if (shuttingDown_) {
        connection_->terminate(Retirement::lifecycle);
    } else {
        connection_->retire(Retirement::lifecycle);
    }
    changed(std::nullopt);
}

} // namespace SwitcherApp

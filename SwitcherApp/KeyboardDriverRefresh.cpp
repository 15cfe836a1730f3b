// Snapshot refresh: outside a session a new catalog snapshot simply becomes the ready one. During
// a session the list the user looks at must not jump: the snapshot waits as pending, and only a
// window of the session that went away, or a close that expects revealed windows, re-derives the
// session's own list. Replaced snapshots are released on "Snapshot retirement", so the input
// thread never frees a large snapshot itself.

#include "SwitcherApp/KeyboardDriver.h"

#include <algorithm>
#include <utility>

namespace SwitcherApp {

void KeyboardDriver::retire(std::shared_ptr<const WindowSnapshot> snapshot) {
    if (snapshot) {
        retire_->post([snapshot = std::move(snapshot)] {});
    }
}

void KeyboardDriver::installSnapshot(std::shared_ptr<const WindowSnapshot> snapshot) {
    assertOnInputThread("KeyboardDriver.installSnapshot");
    retire(std::exchange(ready_, std::move(snapshot)));
}

void KeyboardDriver::installOutsideSession(std::shared_ptr<const WindowSnapshot> snapshot) {
    // An older pending snapshot must not come back at the next flush.
    retire(std::exchange(pending_, nullptr));
    installSnapshot(std::move(snapshot));
}

void KeyboardDriver::stageSnapshot(std::shared_ptr<const WindowSnapshot> snapshot) {
    assertOnInputThread("KeyboardDriver.stageSnapshot");
    if (!input_.isActive()) {
        installOutsideSession(std::move(snapshot));
        return;
    }
    retire(std::exchange(pending_, std::move(snapshot)));
    // The display the session shows on went away.
    if (sessionDisplay_ &&
        std::none_of(pending_->displays().begin(), pending_->displays().end(),
                     [&](const PreparedDisplay& d) { return d.id == sessionDisplay_->id; })) {
        endSession();
    }
}

void KeyboardDriver::refreshSnapshot(std::shared_ptr<const WindowSnapshot> snapshot) {
    assertOnInputThread("KeyboardDriver.refreshSnapshot");
    maximumKnownWindowID_ = std::max(maximumKnownWindowID_, snapshot->maximumWindowID());
    if (!input_.isActive()) {
        installOutsideSession(std::move(snapshot));
        return;
    }
    retire(std::exchange(pending_, snapshot));
    pruneCloseFollowups();
    const WindowSnapshot& current = *ready_;
    const WindowSnapshot& next = *snapshot;
    const bool nothingVanished =
        std::all_of(current.windows().begin(), current.windows().end(),
                    [&](const WindowRecord& r) { return next.indexByID().contains(r.id); });
    if (nothingVanished && closeFollowups_.empty()) {
        return;
    }

    std::vector<std::uint32_t> frozen;
    frozen.reserve(current.windows().size());
    for (const WindowRecord& record : current.windows()) {
        frozen.push_back(record.id);
    }
    SwitcherCore::SessionRefresh<ProcessKey>::LiveWindows live;
    live.reserve(next.windows().size());
    for (const WindowRecord& record : next.windows()) {
        live.emplace(record.id, record.process);
    }
    const bool selectionInRange =
        cursor_.index >= 0 && cursor_.index < static_cast<std::int64_t>(frozen.size());
    const bool preferPrevious =
        selectionInRange &&
        std::find(closeSelectionTargets_.begin(), closeSelectionTargets_.end(),
                  frozen[static_cast<std::size_t>(cursor_.index)]) != closeSelectionTargets_.end();
    const SwitcherCore::SessionRefresh<ProcessKey> refresh(
        frozen, live, cursor_.index, closeFollowups_, now(), current.replacements(next),
        preferPrevious);
    if (refresh.windows == frozen) {
        return;
    }

    std::erase_if(closeSelectionTargets_,
                  [&](std::uint32_t id) { return !next.indexByID().contains(id); });
    std::vector<WindowRecord> list;
    list.reserve(refresh.windows.size());
    for (const std::uint32_t id : refresh.windows) {
        if (const WindowRecord* record = current.record(id)) {
            list.push_back(*record);
        } else if (const WindowRecord* added = next.record(id)) {
            list.push_back(*added);
        }
    }
    const auto count = static_cast<std::int64_t>(list.size());
    if (refresh.selectedIndex >= 0 && refresh.selectedIndex < count) {
        const WindowRecord& selected = list[static_cast<std::size_t>(refresh.selectedIndex)];
        // The selection landed on an entry the user did not choose: a keyboard commit will not
        // reopen that application.
        if (selected.kind == WindowRecord::Kind::application &&
            std::find(refresh.added.begin(), refresh.added.end(), selected.id) !=
                refresh.added.end()) {
            applicationCommit_.replacedSelection(selected.id);
        }
    }

    // The panel lays the new list out and hands a new surface over.
    pointerVersion_.fetch_add(1, std::memory_order_acq_rel);
    pointerSession_.store(0, std::memory_order_release);
    performOnInputThread(weakJob(&KeyboardDriver::syncMotionTap));
    pointerSurface_.reset();

    installSnapshot(std::make_shared<const WindowSnapshot>(next.revision(), next.publishedAt(),
                                                           std::move(list), current.focusedID(),
                                                           true, current.displays()));
    cursor_.count = count;
    cursor_.index =
        count == 0 ? 0 : std::min(count - 1, std::max<std::int64_t>(refresh.selectedIndex, 0));
    if (sessionDisplay_) {
        sessionDisplay_->layout = SwitcherCore::CardLayout(count, sessionDisplay_->area.width(),
                                                           sessionDisplay_->area.height(),
                                                           sessionDisplay_->layout.metrics());
    }
    if (count == 0) {
        held_.cancel();
    }
    signalFlush();
}

void KeyboardDriver::endSession() {
    input_.cancel();
    clock_.advance();
    pendingOrigin_.reset();
    pendingTarget_.reset();
    signalFlush();
}

} // namespace SwitcherApp

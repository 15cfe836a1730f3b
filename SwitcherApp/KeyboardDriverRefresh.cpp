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
    retire(std::exchange(session_.ready, std::move(snapshot)));
}

void KeyboardDriver::installOutsideSession(std::shared_ptr<const WindowSnapshot> snapshot) {
    // An older pending snapshot must not come back at the next flush.
    retire(std::exchange(session_.pending, nullptr));
    installSnapshot(std::move(snapshot));
}

void KeyboardDriver::stageSnapshot(std::shared_ptr<const WindowSnapshot> snapshot) {
    assertOnInputThread("KeyboardDriver.stageSnapshot");
    if (!session_.input.isActive()) {
        installOutsideSession(std::move(snapshot));
        return;
    }
    retire(std::exchange(session_.pending, std::move(snapshot)));
    // The display the session shows on went away.
    if (session_.display &&
        std::none_of(session_.pending->displays().begin(), session_.pending->displays().end(),
                     [&](const PreparedDisplay& d) { return d.id == session_.display->id; })) {
        endSession();
    }
}

void KeyboardDriver::refreshSnapshot(std::shared_ptr<const WindowSnapshot> snapshot) {
    assertOnInputThread("KeyboardDriver.refreshSnapshot");
    session_.maximumKnownWindowID =
        std::max(session_.maximumKnownWindowID, snapshot->maximumWindowID());
    if (!session_.input.isActive()) {
        installOutsideSession(std::move(snapshot));
        return;
    }
    retire(std::exchange(session_.pending, snapshot));
    pruneCloseFollowups();
    const WindowSnapshot& current = *session_.ready;
    const WindowSnapshot& next = *snapshot;
    const bool nothingVanished =
        std::all_of(current.windows().begin(), current.windows().end(),
                    [&](const WindowRecord& r) { return next.indexByID().contains(r.id); });
    if (nothingVanished && session_.closeFollowups.empty()) {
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
    const bool selectionInRange = session_.cursor.index >= 0 &&
                                  session_.cursor.index < static_cast<std::int64_t>(frozen.size());
    const bool preferPrevious =
        selectionInRange &&
        std::find(session_.closeSelectionTargets.begin(), session_.closeSelectionTargets.end(),
                  frozen[static_cast<std::size_t>(session_.cursor.index)]) !=
            session_.closeSelectionTargets.end();
    const SwitcherCore::SessionRefresh<ProcessKey> refresh(
        frozen, live, session_.cursor.index, session_.closeFollowups, now(),
        current.replacements(next), preferPrevious);
    if (refresh.windows == frozen) {
        return;
    }

    std::erase_if(session_.closeSelectionTargets,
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
            session_.applicationCommit.replacedSelection(selected.id);
        }
    }

    // The panel lays the new list out and hands a new surface over.
    pointerVersion_.fetch_add(1, std::memory_order_acq_rel);
    pointerSession_.store(0, std::memory_order_release);
    performOnInputThread(platform::weakly(weak_from_this(), &KeyboardDriver::syncMotionTap));
    session_.pointerSurface.reset();

    installSnapshot(std::make_shared<const WindowSnapshot>(next.revision(), next.publishedAt(),
                                                           std::move(list), current.focusedID(),
                                                           true, current.displays()));
    session_.cursor.count = count;
    session_.cursor.index =
        count == 0 ? 0 : std::min(count - 1, std::max<std::int64_t>(refresh.selectedIndex, 0));
    if (session_.display) {
        session_.display->layout = SwitcherCore::CardLayout(count, session_.display->area.width(),
                                                            session_.display->area.height(),
                                                            session_.display->layout.metrics());
    }
    if (count == 0) {
        session_.held.cancel();
    }
    signalFlush();
}

void KeyboardDriver::endSession() {
    session_.input.cancel();
    clock_.advance();
    session_.pendingOrigin.reset();
    session_.pendingTarget.reset();
    signalFlush();
}

} // namespace SwitcherApp

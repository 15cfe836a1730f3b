// Publication: whenever the catalog changes, "Window state" merges every record into the
// most-recently-used order and, when anything a reader can see differs from the last snapshot,
// builds a new immutable snapshot for the main thread. Destinations never seen focused stand in
// the base order: the order saved before an update relaunch, then the on-screen order at
// start-up, then by catalog id. Nothing is published before that start-up capture is in place,
// so the first snapshot already has both orders.
//
// A change requests a publication: the catalog's own part of it (application entries, new ids in
// the order, the focus of a frontmost application without windows) happens at once, and so does
// the snapshot, which then puts a job on the state queue. Requests made until that job runs merge
// into it, and it publishes the state it finds: while discovery merges one application after
// another faster than snapshots are built, the main thread gets the latest catalog instead of
// every step on the way, and a change on its own is published at once as ever.

#include "SwitcherApp/WindowService.h"
#include "SwitcherApp/WindowServiceTrace.h"
#include "platform/Log.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

namespace SwitcherApp {

using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;

namespace {

constexpr std::int64_t unplaced = std::numeric_limits<std::int64_t>::max();

// Empties `table` for the ids of `entries` (`idOf` of each), over the range they span.
template <typename Table, typename Entries, typename IDOf>
void resetForIDs(Table& table, const Entries& entries, IDOf idOf) {
    std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t highest = 0;
    for (const auto& entry : entries) {
        lowest = std::min(lowest, idOf(entry));
        highest = std::max(highest, idOf(entry));
    }
    table.reset(entries.size(), lowest, highest);
}

} // namespace

// MARK: Focus and order (state queue)

void Catalog::recordFocus(const WindowRecord& record, std::uint64_t observedAt,
                          std::uint64_t interactionAt, bool activation) {
    const auto found = apps_.find(record.process.pid);
    if (found != apps_.end() && found->second.descriptor.key == record.process) {
        SwitcherCore::CloseFocusGate& gate = found->second.closeFocus;
        if (activation) {
            // An activation the user asked for ends what a close command held back.
            gate.resume(observedAt);
        }
        if (!gate.allows(observedAt, interactionAt)) {
            catalogTrace::record(TraceKind::closeFocusIgnored, [&](TraceEvent& e) {
                e.pid = record.process.pid;
                e.window = record.id;
                e.serverWindow = record.serverID.value_or(0);
            });
            return;
        }
    }
    mru_.didFocus(record.id, observedAt);
    if (restoredOrder_) {
        if (auto identity = record.restoreIdentity()) {
            restoredOrder_->markObserved(*identity, observedAt);
        }
    }
}

Catalog::BasePlace
Catalog::basePlace(const WindowRecord& record,
                   const UpdateWindowIdentity::Map<std::int64_t>& positions) const {
    BasePlace place{unplaced, unplaced, record.id};
    if (!positions.empty()) {
        if (const auto identity = record.restoreIdentity()) {
            if (const auto found = positions.find(*identity); found != positions.end()) {
                place.restored = found->second;
            }
        }
    }
    if (record.serverID && !startupOrder_.empty()) {
        const auto found = startupOrder_.find(StartupWindowKey{record.process, *record.serverID});
        if (found != startupOrder_.end()) {
            place.onScreen = found->second;
        }
    }
    return place;
}

bool Catalog::baseOrderPrecedes(const WindowRecord& a, const WindowRecord& b,
                                const UpdateWindowIdentity::Map<std::int64_t>& positions) const {
    return basePlace(a, positions) < basePlace(b, positions);
}

// MARK: Publication (state queue)

void Catalog::requestPublication() {
    if (suspended_ || !startupReady_) {
        return;
    }
    // What a publication changes in the catalog happens now, at every request, so the catalog
    // goes through the same states whether requests merge or not; only the snapshot may wait.
    settleCatalog();
    if (publication_.due) {
        publication_.waiting = true;
        return;
    }
    publishAndFollow();
}

void Catalog::publishAndFollow() {
    publishSnapshot();
    // Requests made until the state queue comes to this job wait for it.
    publication_.due = true;
    onState([](Catalog& self) {
        self.publication_.due = false;
        if (self.publication_.waiting) {
            self.publishAndFollow();
        }
    });
}

void Catalog::publishWaitingSnapshot() {
    if (publication_.waiting) {
        publishSnapshot();
    }
}

void Catalog::publishSnapshot() {
    publication_.waiting = false;
    if (suspended_ || !startupReady_) {
        return;
    }
    settleCatalog();
    const bool recordsChanged = gatherRecords();
    dropPlacedProcessIdentities();
    logDestinationCount();

    // Order: the base order for destinations never seen focused; the focused ones lead.
    reconcilePublishedOrder(recordsChanged);
    mapPublishedOrder(recordsChanged);

    // Compare: nothing a reader can see changed, nothing is published.
    const bool ready = quickSwitchReady();
    if (matchesLastPublished(ready)) {
        return;
    }

    // Post.
    postSnapshot(ready);
}

void Catalog::settleCatalog() {
    applicationEntry();
    joinNewIDs();
    focusFrontmostEntry();
}

void Catalog::joinNewIDs() {
    // Ids of records that went since stay in the order until the next publication reconciles it
    // with every record: nothing can focus them, and publication maps only the ids of records.
    mru_.append(publication_.joined);
    publication_.joined.clear();
}

bool Catalog::gatherRecords() {
    // The records stay where they are while the order is worked out; they are copied only into
    // a snapshot that is really published. Nothing until then changes an AppState's records.
    // While every record is where it was, with the same id and window number, what was gathered
    // last time still holds: it is checked in place, and gathered again only from where it
    // differs.
    // Nothing moves a record but a change of its application's window list or entry, or the
    // application's end, and each of them asks for a new gathering: without one there is
    // nothing to check.
    Publication& scratch = publication_;
    if (!scratch.regather) {
        return false;
    }
    scratch.regather = false;
    std::size_t count = 0;
    bool changed = false;
    const auto add = [&](const WindowRecord& record) {
        const std::uint64_t placed = std::uint64_t{record.id} << 32 | record.serverID.value_or(0);
        if (!changed && count < scratch.records.size() && scratch.records[count] == &record &&
            scratch.placed[count] == placed) {
            ++count;
            return;
        }
        if (!changed) {
            changed = true;
            scratch.records.resize(count);
            scratch.placed.resize(count);
        }
        scratch.records.push_back(&record);
        scratch.placed.push_back(placed);
        ++count;
    };
    for (const auto& [pid, app] : apps_) {
        std::for_each(app.windows.begin(), app.windows.end(), add);
        if (app.applicationEntry) {
            add(*app.applicationEntry);
        }
    }
    if (!changed && count == scratch.records.size()) {
        return false;
    }
    scratch.records.resize(count);
    scratch.placed.resize(count);
    resetForIDs(scratch.byID, scratch.placed,
                [](std::uint64_t placed) { return static_cast<std::uint32_t>(placed >> 32); });
    for (const WindowRecord* record : scratch.records) {
        scratch.byID.insert(record->id, record);
    }
    return true;
}

void Catalog::dropPlacedProcessIdentities() {
    if (!restoredOrder_) {
        return;
    }
    // An application whose windows are catalogued is placed by its windows' identities; its own
    // identity stood only for windows not seen yet.
    for (const auto& [pid, app] : apps_) {
        if (app.windows.empty()) {
            continue;
        }
        if (auto identity = app.descriptor.key.restoreIdentity()) {
            restoredOrder_->remove(*identity);
        }
    }
}

void Catalog::logDestinationCount() {
    const auto count = static_cast<std::int64_t>(publication_.records.size());
    if (lastLoggedCount_ == count) {
        return;
    }
    lastLoggedCount_ = count;
    catalogTrace::record(TraceKind::catalogCount,
                         [&](TraceEvent& e) { e.count = static_cast<std::int32_t>(count); });
    char line[96];
    std::snprintf(line, sizeof line,
                  "Catalog: %ld validated window or running-application destinations",
                  static_cast<long>(count));
    platform::log(platform::LogCategory::catalog, platform::LogLevel::default_, line);
}

void Catalog::reconcilePublishedOrder(bool recordsChanged) {
    Publication& scratch = publication_;
    const std::vector<UpdateWindowIdentity>* restored =
        restoredOrder_ ? &restoredOrder_->order : nullptr;
    // The base order depends on the records' ids and window numbers and on the restored order
    // (the start-up order is fixed before the first publication). While they are as at the last
    // reconciliation, the order already has every live id, the focused ones first and the rest
    // in the base order: reconciling again would change nothing.
    const bool sameRestored = restored ? scratch.baseRestored && *scratch.baseRestored == *restored
                                       : !scratch.baseRestored;
    const bool update = scratch.baseValid && sameRestored;
    if (update && !recordsChanged) {
        return;
    }
    const UpdateWindowIdentity::Map<std::int64_t> positions =
        restored ? UpdateWindowIdentity::positionMap(*restored)
                 : UpdateWindowIdentity::Map<std::int64_t>{};
    const auto number = [](const WindowRecord& record) { return record.serverID.value_or(0); };
    // Each record's place is looked up once rather than at every comparison; sorting the places
    // orders the records as `baseOrderPrecedes` does. Under the same restored order only the
    // records that came, or changed their window number, need a place: the others keep theirs.
    scratch.kept.clear();
    scratch.arrivals.clear();
    if (update) {
        for (const PlacedRecord& entry : scratch.base) {
            const WindowRecord* const* record = scratch.byID.find(entry.place.id);
            if (record != nullptr && number(**record) == entry.number) {
                scratch.kept.push_back(entry);
            }
        }
    }
    for (const WindowRecord* record : scratch.records) {
        const std::uint32_t* placedBy = update ? scratch.baseNumbers.find(record->id) : nullptr;
        if (placedBy == nullptr || *placedBy != number(*record)) {
            scratch.arrivals.push_back(
                PlacedRecord{basePlace(*record, positions), number(*record)});
        }
    }
    if (update && scratch.arrivals.empty() && scratch.kept.size() == scratch.base.size()) {
        // The same records in other places (an application's records were moved): the order
        // still has them in the base order.
        return;
    }
    const auto byPlace = [](const PlacedRecord& a, const PlacedRecord& b) {
        return a.place < b.place;
    };
    std::sort(scratch.arrivals.begin(), scratch.arrivals.end(), byPlace);
    scratch.base.clear();
    std::merge(scratch.kept.begin(), scratch.kept.end(), scratch.arrivals.begin(),
               scratch.arrivals.end(), std::back_inserter(scratch.base), byPlace);
    resetForIDs(scratch.baseNumbers, scratch.base,
                [](const PlacedRecord& entry) { return entry.place.id; });
    scratch.initial.clear();
    for (const PlacedRecord& entry : scratch.base) {
        scratch.baseNumbers.insert(entry.place.id, entry.number);
        scratch.initial.push_back(entry.place.id);
    }
    // Every record is in the base order, so it serves as the live ids too.
    mru_.reconcile(scratch.initial, scratch.initial);
    if (restored) {
        scratch.baseRestored = *restored;
    } else {
        scratch.baseRestored.reset();
    }
    scratch.baseValid = true;
}

void Catalog::mapPublishedOrder(bool recordsChanged) {
    Publication& scratch = publication_;
    const std::vector<std::uint32_t>& order = mru_.order();
    // The same records in the same order map to the same published order.
    if (!recordsChanged && order == scratch.mapped) {
        return;
    }
    // The same records in another order, each id mapped to a record: only the stretch between
    // the first and the last place that changed is mapped again (a focus change moves the
    // records from the old place of the focused one to the front).
    if (!recordsChanged && order.size() == scratch.mapped.size() &&
        scratch.ordered.size() == scratch.mapped.size()) {
        const auto first = std::mismatch(order.begin(), order.end(), scratch.mapped.begin()).first;
        const auto last =
            std::mismatch(order.rbegin(), order.rend(), scratch.mapped.rbegin()).first.base();
        const auto from = static_cast<std::size_t>(first - order.begin());
        const auto to = static_cast<std::size_t>(last - order.begin());
        bool mapped = true;
        for (std::size_t position = from; position < to && mapped; ++position) {
            const WindowRecord* const* record = scratch.byID.find(order[position]);
            mapped = record != nullptr;
            if (mapped) {
                scratch.ordered[position] = *record;
            }
        }
        if (mapped) {
            std::copy(first, last, scratch.mapped.begin() + static_cast<std::ptrdiff_t>(from));
            return;
        }
    }
    scratch.mapped = order;
    scratch.ordered.clear();
    for (const std::uint32_t id : scratch.mapped) {
        if (const WindowRecord* const* record = scratch.byID.find(id)) {
            scratch.ordered.push_back(*record);
        }
    }
}

void Catalog::focusFrontmostEntry() {
    if (!foreground_) {
        return;
    }
    const auto found = apps_.find(*foreground_);
    if (found == apps_.end() || !found->second.applicationEntry ||
        focusedID_ == found->second.applicationEntry->id) {
        return;
    }
    // A frontmost application without windows is the focused destination.
    const WindowRecord& entry = *found->second.applicationEntry;
    recordFocus(entry, clock_.uptimeNanoseconds(), service_.externalInteraction(), false);
    focusedID_ = entry.id;
    catalogTrace::record(TraceKind::applicationFocus, [&](TraceEvent& e) {
        e.pid = *foreground_;
        e.window = entry.id;
    });
}

bool Catalog::quickSwitchReady() const {
    if (!restoredOrder_) {
        return true;
    }
    // Ready once the first two identities still pending in the restored order (fewer when it is
    // shorter) are catalogued again.
    const std::vector<UpdateWindowIdentity>& order = restoredOrder_->order;
    const std::size_t leading = std::min<std::size_t>(2, order.size());
    if (leading == 0) {
        return true;
    }
    std::array<bool, 2> present{};
    for (const WindowRecord* record : publication_.ordered) {
        // Only records of the leading identities' processes can match them.
        const std::int32_t pid = record->process.pid;
        if (pid != order[0].pid && (leading < 2 || pid != order[1].pid)) {
            continue;
        }
        const std::optional<UpdateWindowIdentity> identity = record->restoreIdentity();
        for (std::size_t index = 0; identity && index < leading; ++index) {
            present[index] = present[index] || *identity == order[index];
        }
    }
    return std::all_of(present.begin(), present.begin() + static_cast<std::ptrdiff_t>(leading),
                       [](bool found) { return found; });
}

bool Catalog::matchesLastPublished(bool ready) const {
    const std::vector<const WindowRecord*>& ordered = publication_.ordered;
    return lastPublished_ && lastPublished_->quickSwitchReady() == ready &&
           lastPublished_->focusedID() == focusedID_ &&
           std::equal(ordered.begin(), ordered.end(), lastPublished_->windows().begin(),
                      lastPublished_->windows().end(),
                      [](const WindowRecord* a, const WindowRecord& b) { return *a == b; });
}

void Catalog::postSnapshot(bool ready) {
    ++revision_;
    std::vector<WindowRecord> windows;
    windows.reserve(publication_.ordered.size());
    for (const WindowRecord* record : publication_.ordered) {
        windows.push_back(*record);
    }
    auto snapshot = std::make_shared<const WindowSnapshot>(revision_, clock_.uptimeNanoseconds(),
                                                           std::move(windows), focusedID_, ready,
                                                           std::vector<PreparedDisplay>{});
    lastPublished_ = snapshot;
    catalogTrace::record(TraceKind::snapshotPublished, [&](TraceEvent& e) {
        e.revision = revision_;
        e.count = static_cast<std::int32_t>(snapshot->windows().size());
        e.window = focusedID_.value_or(0);
        e.code = ready;
    });
    service_.queueDelivery(std::move(snapshot), publicationEpoch_);
}

// MARK: Delivery (main thread)

void WindowService::queueDelivery(std::shared_ptr<const WindowSnapshot> snapshot,
                                  std::uint64_t epoch) {
    host_.scheduler.mainLoop().post(
        weakly([snapshot = std::move(snapshot), epoch](WindowService& self) {
            self.deliverSnapshot(snapshot, epoch);
        }));
}

void WindowService::deliverSnapshot(std::shared_ptr<const WindowSnapshot> snapshot,
                                    std::uint64_t epoch) {
    host_.scheduler.assertMainThread("WindowService.deliverSnapshot");
    // A snapshot built before the last suspension change describes a catalog that is gone.
    if (suspendedOnMain_ || epoch != lifecycleRevision_) {
        return;
    }
    if (onSnapshot) {
        onSnapshot(std::move(snapshot));
    }
}

// MARK: Start-up order ("Window discovery", then state queue)

void WindowService::queueStartupCapture(std::unordered_map<std::int32_t, ProcessKey> processes) {
    readers_->post(weakly([processes = std::move(processes)](WindowService& self) mutable {
        self.captureStartupOrder(std::move(processes));
    }));
}

void WindowService::captureStartupOrder(std::unordered_map<std::int32_t, ProcessKey> processes) {
    readers_->assertCurrent("WindowService.captureStartupOrder");
    const auto onScreen = WindowServerInventory::onScreenWindows(host_.windowServer)
                              .value_or(std::vector<ServerWindow>{});
    // A receipt counts for one start only: it is consumed whether or not any of it survives.
    auto receipt = updateOrderStore_.load(true);
    WindowServerInventory::Windows serverWindows;
    if (receipt) {
        serverWindows = serverInventory_.windows();
    }
    StartupOrder startupOrder;
    startupOrder.reserve(onScreen.size());
    for (std::size_t position = 0; position < onScreen.size(); ++position) {
        const ServerWindow& window = onScreen[position];
        if (const auto process = processes.find(window.pid); process != processes.end()) {
            startupOrder.try_emplace(StartupWindowKey{process->second, window.id},
                                     static_cast<std::int64_t>(position));
        }
    }
    onState([receipt = std::move(receipt), serverWindows = std::move(serverWindows),
             processes = std::move(processes),
             startupOrder = std::move(startupOrder)](Catalog& catalog) mutable {
        catalog.applyRestoredOrder(std::move(receipt), std::move(serverWindows), processes,
                                   std::move(startupOrder));
    });
}

void Catalog::applyRestoredOrder(std::optional<std::vector<UpdateWindowIdentity>> receipt,
                                 WindowServerInventory::Windows serverWindows,
                                 const std::unordered_map<std::int32_t, ProcessKey>& processes,
                                 StartupOrder startupOrder) {
    if (receipt) {
        RestoredWindowOrder restored{std::move(*receipt), {}};
        UpdateWindowIdentity::Set running;
        for (const auto& [pid, app] : apps_) {
            if (auto identity = app.descriptor.key.restoreIdentity()) {
                running.insert(*identity);
            }
        }
        std::optional<UpdateWindowIdentity::Set> windows;
        if (serverWindows) {
            windows.emplace();
            for (const ServerWindow& window : *serverWindows) {
                const auto process = processes.find(window.pid);
                if (process == processes.end()) {
                    continue;
                }
                if (auto identity = process->second.restoreIdentity()) {
                    windows->insert(
                        UpdateWindowIdentity{identity->pid, identity->launchedAt, window.id});
                }
            }
        }
        restored.prune(running, windows);
        // Focus seen between the start and now already counts.
        for (const auto& [pid, app] : apps_) {
            const auto mark = [&](const WindowRecord& record) {
                const auto identity = record.restoreIdentity();
                const auto stamp = mru_.observationTime(record.id);
                if (identity && stamp) {
                    restored.markObserved(*identity, *stamp);
                }
            };
            std::for_each(app.windows.begin(), app.windows.end(), mark);
            if (app.applicationEntry) {
                mark(*app.applicationEntry);
            }
        }
        restoredOrder_ = std::move(restored);
    }
    startupOrder_ = std::move(startupOrder);
    startupReady_ = true;
    catalogTrace::record(TraceKind::catalogBootstrap, [&](TraceEvent& e) {
        e.count = static_cast<std::int32_t>(startupOrder_.size());
        e.detail = restoredOrder_ ? static_cast<std::int64_t>(restoredOrder_->order.size()) : -1;
    });
    requestPublication();
}

} // namespace SwitcherApp

// Discovery passes: the only way windows enter the catalog apart from focus reads. A pass is cut
// into slices so that a slow or hung application never holds the catalog: each slice runs on
// "Window discovery" with values captured on the state queue, reads a few candidates within a
// time budget, and hands what it found to "Window state", which merges it and queues the next
// slice while the pass is unfinished.

#include "SwitcherApp/WindowService.h"
#include "SwitcherApp/WindowServiceTrace.h"
#include "platform/Log.h"

#include <algorithm>
#include <utility>

namespace SwitcherApp {

using platform::AXElement;
using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;
using ScanRead = SwitcherCore::WindowScanRead<RawWindow>;

namespace {

// Either the same Accessibility element or the same window-server window is enough for a match, so
// a window found again through a new element keeps its record.
bool matchesRaw(const WindowRecord& record, const RawWindow& raw) {
    return record.element == raw.element || sameServerWindow(record.serverID, raw.serverID);
}

bool contains(const std::vector<AXElement>& elements, const AXElement& element) {
    return std::find(elements.begin(), elements.end(), element) != elements.end();
}

// Set difference a∖b; for example {1,2,3} minus {2} gives {1,3}.
std::unordered_set<std::uint32_t> minus(const std::unordered_set<std::uint32_t>& a,
                                        const std::unordered_set<std::uint32_t>& b) {
    std::unordered_set<std::uint32_t> result;
    for (std::uint32_t id : a) {
        if (!b.contains(id)) {
            result.insert(id);
        }
    }
    return result;
}

} // namespace

// MARK: Queueing (state queue)

SliceInput SliceInput::of(std::int32_t pid, AppState& app) {
    // A copy of the application's state for the reader thread. The continuation is moved out,
    // leaving `app.continuation` empty while the slice runs; the pass comes back in
    // `SliceResult::pass`.
    return SliceInput{
        .pid = pid,
        .descriptor = app.descriptor,
        .incarnation = app.incarnation,
        .revision = app.revision,
        .currentRevision = app.currentRevision,
        .observer = app.observer,
        .observerRetry = app.observerRetry,
        .subscriptions = app.subscriptions,
        .registered = app.registered,
        .records = app.windows,
        .notificationHints = app.notificationHints,
        .recoveredHandles = app.recoveredHandles,
        .probeTargets = app.probeTargets,
        .probe = app.probe,
        .lostRoots = app.lostRoots,
        .nextProbeAt = app.nextProbeAt,
        .continuation = std::exchange(app.continuation, std::nullopt),
    };
}

// Does nothing while suspended, for an unknown pid, or while a slice is in flight. `scanning`
// keeps at most one slice per application queued or running, and `applyDiscoveryPass` clears it.
void Catalog::startDiscoveryPass(std::int32_t pid) {
    if (suspended_) {
        return;
    }
    const auto found = apps_.find(pid);
    if (found == apps_.end() || found->second.scanning) {
        return;
    }
    AppState& app = found->second;
    app.scanning = true;
    service_.queueDiscoverySlice(SliceInput::of(pid, app));
}

// MARK: One slice ("Window discovery")

void WindowService::queueDiscoverySlice(SliceInput input) {
    // Held weakly, so a slice posted after shutdown has begun does nothing.
    readers_->post(weakly([input = std::move(input)](WindowService& self) mutable {
        self.runDiscoveryPass(std::move(input));
    }));
}

void WindowService::runDiscoveryPass(SliceInput input) {
    readers_->assertCurrent("WindowService.runDiscoveryPass");
    const std::uint64_t startedAt = clock_.uptimeNanoseconds();
    const auto now = [this] { return clock_.uptimeSeconds(); };
    const AXElement application = ax_.createApplication(input.pid);
    // Bounds every message sent to the application so a hung process cannot stall the reader
    // beyond `catalogMessagingTimeout`.
    ax_.setMessagingTimeout(application, catalogMessagingTimeout);

    // No continuation means this slice begins a new pass.
    const bool fresh = !input.continuation.has_value();
    // The observer stage runs on every slice, before the staleness check, so observer setup
    // continues even when the read work is dropped.
    runObserverStage(input, application, now(), fresh);
    SliceResult result;
    result.report.pid = input.pid;
    // `currentRevision` is an atomic shared with the application's state, so a rescan on "Window
    // state" is visible here while the slice still holds the old `revision`.
    if (input.currentRevision->load(std::memory_order_acquire) != input.revision) {
        // A rescan overtook the pass before this slice began: whatever it would read is dropped
        // when it is merged, which starts a fresh pass. What the observer stage did stands.
        catalogTrace::record(TraceKind::discoverySlice, [&](TraceEvent& e) {
            e.pid = input.pid;
            e.revision = input.revision;
            e.durationNS = clock_.uptimeNanoseconds() - startedAt;
        });
        // Nanoseconds to seconds; for example 150,000,000 ns gives 0.15 s.
        result.report.seconds =
            static_cast<double>(clock_.uptimeNanoseconds() - startedAt) / 1'000'000'000.0;
        // The result carries the slice but no pass. `applyDiscoveryPass` sees the revision
        // mismatch and restarts.
        result.slice = std::move(input);
        onState([result = std::move(result)](Catalog& catalog) mutable {
            catalog.applyDiscoveryPass(std::move(result));
        });
        return;
    }
    DiscoveryPass pass = fresh ? setUpPass(input, application, now())
                               : std::move(*std::exchange(input.continuation, std::nullopt));

    // Sizes before this slice, so that only records added now are sent to the catalog (see the
    // assignment below).
    const std::size_t scanBefore = pass.scan.records().size();
    const std::size_t remoteBefore = pass.remoteRecords.size();
    ReadContext context{input, pass, {}};
    // Seeded with every server id already read in earlier slices of this pass, so a window reached
    // again through another element is excluded.
    for (const RawWindow& raw : pass.scan.records()) {
        if (raw.serverID) {
            context.readIDs.insert(*raw.serverID);
        }
    }
    for (const RawWindow& raw : pass.remoteRecords) {
        if (raw.serverID) {
            context.readIDs.insert(*raw.serverID);
        }
    }

    // The remote stage runs only in a slice that began with the scan already finished. It
    // therefore always gets a slice of its own after the scan's last one.
    const bool scanWasComplete = pass.scan.isFinished();
    // Reads up to `sliceLimit` (8) candidates within `sliceBudget` (0.15 s) of the `now` clock.
    const std::int64_t scanned =
        pass.scan.advance(sliceLimit, sliceBudget, now, [&](const DiscoveryItem& item) {
            return readWindow(item.window, context);
        });

    const bool remoteStage = scanWasComplete && !pass.remoteFinished;
    if (remoteStage) {
        runRemoteStage(input, pass, context);
    }

    // Evaluated only in the slice where the scan finishes, once per pass.
    if (!scanWasComplete && pass.scan.isFinished()) {
        // Roots whose element turned invalid and that no good element reached again: when a
        // new one appears, probing starts over to find its window by another element.
        if (pass.lostRoots.observe(minus(pass.invalidRoots, pass.rootCoverage.identities))) {
            pass.probe = SwitcherCore::ProbeCursor(0);
            pass.remoteFinished = false;
            catalogTrace::record(TraceKind::windowRootProbeReset, [&](TraceEvent& e) {
                e.pid = input.pid;
                e.count = static_cast<std::int32_t>(pass.lostRoots.unresolved().size());
            });
        }
    }

    if (pass.scan.isFinished() && (pass.remoteFinished || !scanWasComplete)) {
        catalogTrace::record(TraceKind::discoveryTargets, [&](TraceEvent& e) {
            e.pid = input.pid;
            e.count = static_cast<std::int32_t>(pass.probeTargets.size());
            e.detail = static_cast<std::int64_t>(pass.rootCoverage.identities.size());
        });
    }
    catalogTrace::record(TraceKind::discoverySlice, [&](TraceEvent& e) {
        e.pid = input.pid;
        e.revision = input.revision;
        e.count = static_cast<std::int32_t>(pass.scan.nextIndex());
        e.durationNS = clock_.uptimeNanoseconds() - startedAt;
    });

    result.report.scanned = scanned;
    result.report.remoteStage = remoteStage;
    result.report.seconds =
        static_cast<double>(clock_.uptimeNanoseconds() - startedAt) / 1'000'000'000.0;
    // Only this slice's additions: new scan records first, then new remote records.
    result.windows.assign(pass.scan.records().begin() + static_cast<std::ptrdiff_t>(scanBefore),
                          pass.scan.records().end());
    result.windows.insert(result.windows.end(),
                          pass.remoteRecords.begin() + static_cast<std::ptrdiff_t>(remoteBefore),
                          pass.remoteRecords.end());
    result.slice = std::move(input);
    result.pass = std::move(pass);
    onState([result = std::move(result)](Catalog& catalog) mutable {
        catalog.applyDiscoveryPass(std::move(result));
    });
}

DiscoveryPass WindowService::setUpPass(const SliceInput& input, const AXElement& application,
                                       double now) {
    // Builds a fresh pass: a window-server map keyed by id, the candidate roots, and the probe
    // targets on other Spaces.
    readers_->assertCurrent("WindowService.setUpPass");
    DiscoveryPass pass;
    // When the inventory is unavailable, `serverWindows` stays empty. Later steps treat that as
    // "unknown": invalid elements read as unavailable, and restored-order pruning and handle
    // pruning are skipped.
    if (const auto windows = serverInventory_.windowsOf(input.pid)) {
        pass.serverWindows.emplace();
        for (const ServerWindow& window : *windows) {
            // `try_emplace` keeps the first window listed for an id.
            pass.serverWindows->try_emplace(window.id, window);
        }
    }

    std::vector<AXElement> candidates;
    platform::AXValue value;
    const platform::AXError error = ax_.copyAttributeValue(application, "AXWindows", value);
    // On failure the public list counts as unread, which keeps `inventoryReady` false in
    // `mergeSlice`; the known roots below are still scanned.
    if (error != platform::AXError::success) {
        catalogTrace::record(TraceKind::discoveryFailure, [&](TraceEvent& e) {
            e.pid = input.pid;
            e.code = catalogTrace::code(catalogTrace::Failure::windowList);
            e.detail = static_cast<std::int64_t>(error);
        });
    } else if (auto* list = std::get_if<std::vector<AXElement>>(&value)) {
        candidates = std::move(*list);
        pass.publicListRead = true;
    }

    // Roots the catalog already knows, after the public list: hints of new windows, the
    // records' elements, registered and recovered elements, the focused and main windows.
    std::unordered_set<AXElement> seen(candidates.begin(), candidates.end());
    const auto addRoot = [&](const AXElement& element) {
        if (seen.insert(element).second) {
            candidates.push_back(element);
        }
    };
    for (const AXElement& hint : input.notificationHints) {
        addRoot(hint);
    }
    for (const WindowRecord& record : input.records) {
        addRoot(record.element);
    }
    for (const AXElement& element : input.registered) {
        addRoot(element);
    }
    for (const auto& [id, element] : input.recoveredHandles) {
        addRoot(element);
    }
    for (const std::string_view attribute : {"AXFocusedWindow", "AXMainWindow"}) {
        if (auto read = elementAttribute(ax_, application, attribute); read.element) {
            addRoot(*read.element);
        }
    }

    std::unordered_set<std::uint32_t> spaced;
    if (pass.serverWindows) {
        std::vector<ServerWindow> listed;
        listed.reserve(pass.serverWindows->size());
        for (const auto& [id, window] : *pass.serverWindows) {
            listed.push_back(window);
        }
        spaced = remoteDiscovery_.spacedWindowIDs(listed);
    }
    // New targets are Space-bound ids not probed before. For example, previous {5,7} and now
    // {5,7,9} leave {9}, which resets the probe cursor and forces the remote stage.
    const bool newTargets = !minus(spaced, input.probeTargets).empty();

    pass.stamp = SwitcherCore::ObservationStamp{input.incarnation, input.revision};
    std::vector<DiscoveryItem> items;
    items.reserve(candidates.size());
    for (const AXElement& element : candidates) {
        items.push_back(DiscoveryItem{element});
    }
    pass.scan = SwitcherCore::ChunkedWindowScan<DiscoveryItem, RawWindow>(std::move(items));
    pass.lostRoots = input.lostRoots;
    pass.probe = newTargets ? SwitcherCore::ProbeCursor(0) : input.probe;
    pass.remoteBudget = Catalog::remoteBudget;
    // Remote probing is skipped only when nothing new appeared and the next probe time has not
    // been reached.
    pass.remoteFinished = !newTargets && input.nextProbeAt > now;
    pass.probeTargets = std::move(spaced);
    return pass;
}

void WindowService::runRemoteStage(const SliceInput& input, DiscoveryPass& pass,
                                   ReadContext& context) {
    // Returns finished when nothing is left uncovered, elements cannot be made, the budget is
    // spent or the cursor is exhausted.
    readers_->assertCurrent("WindowService.runRemoteStage");
    const auto remaining = minus(pass.probeTargets, pass.rootCoverage.identities);
    if (remaining.empty() || !remoteDiscovery_.canCreateElements() || !(pass.remoteBudget > 0) ||
        pass.probe.exhausted) {
        pass.remoteFinished = true;
        return;
    }
    const auto now = [this] { return clock_.uptimeSeconds(); };
    const double began = now();
    RemoteProbeResult probe = remoteDiscovery_.probeRemoteTokens(
        input.pid, remaining, pass.probe.next, pass.probe.exhausted, now, [] { return true; });
    // The cursor resumes in a later slice or pass where this probe stopped.
    pass.probe = SwitcherCore::ProbeCursor(probe.next);
    pass.probe.exhausted = probe.exhausted;
    for (const auto& [id, element] : probe.found) {
        pass.recoveredHandles.insert_or_assign(id, element);
    }
    for (const AXElement& element : probe.elements) {
        ScanRead read = readWindow(element, context);
        if (read.kind() == ScanRead::Kind::value) {
            pass.remoteRecords.push_back(*std::move(read).record());
        }
    }
    // The budget shrinks by the wall time spent. `mergeSlice` compares it with `remoteBudget` to
    // learn whether probing ran.
    pass.remoteBudget -= now() - began;
    catalogTrace::record(TraceKind::remoteDiscovery, [&](TraceEvent& e) {
        e.pid = input.pid;
        e.count = static_cast<std::int32_t>(probe.elements.size());
        e.detail = probe.inspected;
        e.code = static_cast<std::int32_t>(probe.unreadable);
    });
    // The stage stays unfinished only while budget remains, the cursor is not exhausted and
    // targets remain uncovered, so the next slice probes again.
    pass.remoteFinished = !(pass.remoteBudget > 0 && !pass.probe.exhausted &&
                            !minus(pass.probeTargets, pass.rootCoverage.identities).empty());
}

ScanRead WindowService::readWindow(const AXElement& element, ReadContext& context) {
    readers_->assertCurrent("WindowService.readWindow");
    SliceInput& input = context.input;
    DiscoveryPass& pass = context.pass;
    ax_.setMessagingTimeout(element, catalogMessagingTimeout);
    const RoleRead roleRead = role(ax_, element);

    // The element is dead. Whether the window is lost or gone is decided from its record and the
    // window-server listing.
    if (roleRead.error == platform::AXError::invalidElement) {
        const WindowRecord* known = nullptr;
        for (const WindowRecord& record : input.records) {
            if (record.element == element) {
                known = &record;
                break;
            }
        }
        // Without an inventory, gone and lost cannot be told apart, so nothing about the record is
        // concluded.
        if (!pass.serverWindows) {
            return ScanRead::unavailable();
        }
        // Only a known record with a server id can be looked up. When `listed` is found, `known`
        // is therefore non-null below.
        const auto listed = known && known->serverID ? pass.serverWindows->find(*known->serverID)
                                                     : pass.serverWindows->end();
        if (listed != pass.serverWindows->end()) {
            const ServerWindow& window = listed->second;
            if (window.parentID.value_or(0) == 0) {
                // The window lives on without a good element: a lost root, and a destination to
                // watch when nothing shows it anywhere.
                pass.invalidRoots.insert(window.id);
                const auto spaces = remoteDiscovery_.spaceIDs(window.id);
                if (spaces && spaces->empty() && !window.onScreen && !known->minimized &&
                    !input.descriptor.hidden) {
                    pass.invalidDestinations.insert(known->id);
                    catalogTrace::record(TraceKind::windowRootInvalid, [&](TraceEvent& e) {
                        e.pid = input.pid;
                        e.window = known->id;
                        e.serverWindow = window.id;
                    });
                }
            } else {
                // A listed child window with a dead element is treated as gone.
                pass.confirmedGone.insert(known->id);
            }
            return ScanRead::excluded();
        }
        // Not listed at all: the record is gone, and the element is unsubscribed and unregistered
        // so later slices stop touching it.
        if (known) {
            pass.confirmedGone.insert(known->id);
        }
        if (input.observer) {
            removeWindowNotifications(input.observer, element);
        }
        std::erase(input.registered, element);
        return ScanRead::excluded();
    }
    // Any other read error leaves the candidate unread rather than excluded, and it is traced.
    if (roleRead.error != platform::AXError::success || !roleRead.role) {
        catalogTrace::record(TraceKind::discoveryFailure, [&](TraceEvent& e) {
            e.pid = input.pid;
            e.code = catalogTrace::code(catalogTrace::Failure::windowRole);
            e.detail = static_cast<std::int64_t>(roleRead.error);
        });
        return ScanRead::unavailable();
    }
    if (*roleRead.role != "AXWindow") {
        return ScanRead::excluded();
    }

    const std::optional<std::uint32_t> serverID = windowNumbers_.windowNumber(element);
    std::optional<ServerWindow> serverWindow;
    if (pass.serverWindows && serverID) {
        if (auto found = pass.serverWindows->find(*serverID); found != pass.serverWindows->end()) {
            serverWindow = found->second;
        }
    }
    // True when no existing record matches by element or server id, that is, a window new to the
    // catalog.
    const bool unlisted =
        std::none_of(input.records.begin(), input.records.end(), [&](const WindowRecord& record) {
            return record.element == element || sameServerWindow(record.serverID, serverID);
        });

    WindowAdmission::Result admitted = admitWindow(element, *roleRead.role, serverID, serverWindow,
                                                   input.descriptor, false, unlisted);

    // Only standard windows and dialogs of this very process, with a server id, count as covering
    // a probe target. The remote stage stops looking for ids covered here.
    std::int32_t owner = 0;
    if (serverID && ax_.elementPid(element, owner) == platform::AXError::success &&
        owner == input.pid &&
        (admitted.subrole == "AXStandardWindow" || admitted.subrole == "AXDialog")) {
        pass.rootCoverage.identities.insert(*serverID);
    }

    // A rejected candidate also retires every record it matches.
    if (WindowAdmission::rejects(admitted.decision)) {
        for (const WindowRecord& record : input.records) {
            if (record.element == element || sameServerWindow(record.serverID, serverID)) {
                pass.confirmedGone.insert(record.id);
            }
        }
        return ScanRead::excluded();
    }

    if (pass.serverWindows && serverID && !(serverWindow && serverWindow->onScreen)) {
        // Listed nowhere on screen and on no Space at all: a window the user cannot reach.
        const auto spaces = remoteDiscovery_.spaceIDs(*serverID);
        // Minimized windows and hidden applications are exempt, since they have a reason to be on
        // no visible Space.
        if (spaces && spaces->empty() && admitted.minimized == false && !input.descriptor.hidden) {
            for (const WindowRecord& record : input.records) {
                if (sameServerWindow(record.serverID, serverID)) {
                    pass.confirmedGone.insert(record.id);
                    break;
                }
            }
            catalogTrace::record(TraceKind::candidateRejected, [&](TraceEvent& e) {
                e.pid = input.pid;
                e.serverWindow = *serverID;
                e.code = catalogTrace::code(catalogTrace::Rejection::onNoSpace);
            });
            return ScanRead::excluded();
        }
    }

    // Admission could not decide yet, so the read counts as unavailable.
    if (admitted.decision == WindowAdmission::Decision::pending) {
        return ScanRead::unavailable();
    }
    if (admitted.window.serverID && !context.readIDs.insert(*admitted.window.serverID).second) {
        return ScanRead::excluded();
    }
    // Each element is subscribed once; `registered` remembers it across slices through
    // `SliceInput`.
    if (input.observer && !contains(input.registered, element)) {
        addWindowNotifications(input.observer, element);
        input.registered.push_back(element);
    }
    return ScanRead::value(std::move(admitted.window));
}

WindowAdmission::Result WindowService::admitWindow(const AXElement& element, std::string_view role,
                                                   std::optional<std::uint32_t> serverID,
                                                   std::optional<ServerWindow> serverWindow,
                                                   const AppDescriptor& application, bool focusPath,
                                                   bool unlisted) {
    // Checked by hand because two queues are allowed; any other thread stops the process.
    if (!readers_->isCurrent() && !focusReaders_->isCurrent()) {
        platform::fatal("WindowService.admitWindow must run on \"" + readers_->label() +
                        "\" or \"" + focusReaders_->label() + "\"");
    }
    return WindowAdmission::admit(
        ax_, serverInventory_,
        WindowAdmission::Candidate{element, role, serverID, std::move(serverWindow),
                                   application.key.pid, focusPath, unlisted});
}

// MARK: Merging a slice (state queue)

void Catalog::applyDiscoveryPass(SliceResult result) {
    SliceInput& slice = result.slice;
    const std::int32_t pid = slice.pid;
    const auto found = apps_.find(pid);
    // A relaunch under the same pid has a new incarnation. In both cases the slice's observer is
    // released because no state owns it.
    if (found == apps_.end() || found->second.incarnation != slice.incarnation) {
        // The application quit or was relaunched under its pid: the observer this slice made or
        // kept is nobody's any more.
        if (slice.observer) {
            service_.removeObserverSource(slice.observer);
        }
        return;
    }
    AppState& app = found->second;
    // Cleared before any early return below, so a later `startDiscoveryPass` can queue again.
    app.scanning = false;
    // What the slice did to the observer stands whatever became of its pass.
    app.observer = std::move(slice.observer);
    app.subscriptions = std::move(slice.subscriptions);
    // Elements retired while the slice ran must not be re-registered.
    std::erase_if(slice.registered,
                  [&](const AXElement& element) { return contains(app.retired, element); });
    app.registered = std::move(slice.registered);
    // While suspended the observer state is kept but the windows are dropped and no next slice is
    // queued; resuming bootstraps every application.
    if (suspended_) {
        return;
    }

    const SwitcherCore::ObservationStamp current{app.incarnation, app.revision};
    // Either check can fail: the revision moved, or the pass's stamp rejects the current
    // incarnation and revision.
    if (app.revision != slice.revision || !result.pass.stamp.accepts(current)) {
        // Overtaken by a rescan: the windows are dropped and a fresh pass starts.
        result.report.stale = true;
        startDiscoveryPass(pid);
        reportSlice(result.report);
        return;
    }
    // Order matters: pass bookkeeping, then records, then entry review. Recovery of invalid
    // windows waits for a finished pass, and `followUpSlice` joins ids, publishes and continues.
    mergeSlice(app, result);
    mergeWindows(app, result);
    reviewEntry(pid);
    if (result.pass.isFinished()) {
        recoverInvalidWindows(pid, app, result.pass);
    }
    followUpSlice(pid, app, result);
}

void Catalog::mergeSlice(AppState& app, SliceResult& result) {
    const DiscoveryPass& pass = result.pass;
    app.observerRetry = result.slice.observerRetry;

    // Windows of a restored order that the window server no longer lists are gone for good.
    // Only window identities: the application's own identity stays while it runs.
    const std::optional<UpdateWindowIdentity> process =
        result.slice.descriptor.key.restoreIdentity();
    // Needs a known inventory. Without one, absence from the listing proves nothing.
    if (pass.serverWindows && process && restoredOrder_) {
        std::vector<UpdateWindowIdentity> gone;
        for (const UpdateWindowIdentity& identity : restoredOrder_->order) {
            if (identity.window && identity.processIdentity() == *process &&
                !pass.serverWindows->contains(*identity.window)) {
                gone.push_back(identity);
            }
        }
        for (const UpdateWindowIdentity& identity : gone) {
            restoredOrder_->remove(identity);
        }
    }

    // Every candidate read (not merely visited) and a readable public list: the inventory is
    // complete. A scan that moved past a timed-out read is finished without being complete.
    if (pass.scan.hasReadAllCandidates() && pass.publicListRead) {
        app.inventoryReady = true;
    }
    app.probe = pass.probe;
    app.lostRoots = pass.lostRoots;
    app.probeTargets = pass.probeTargets;

    for (const auto& [id, element] : pass.recoveredHandles) {
        app.recoveredHandles.insert_or_assign(id, element);
    }
    std::erase_if(app.recoveredHandles, [&](const auto& entry) {
        return !keepsRecoveredHandle(pass, app, entry.first, entry.second);
    });

    // Only when the remote stage spent budget in this pass. The next probe time uses the current
    // delay d; a finished pass then sets d to 2d, capped at `maximumProbeDelay`, when it recovered
    // no remote window, or back to `initialProbeDelay` when it did.
    if (pass.remoteBudget < remoteBudget) {
        app.nextProbeAt = clock_.uptimeSeconds() + app.probeDelay;
        if (pass.isFinished()) {
            app.probeDelay = pass.remoteRecords.empty()
                                 ? std::min(2 * app.probeDelay, maximumProbeDelay)
                                 : initialProbeDelay;
        }
    }
}

void Catalog::mergeWindows(AppState& app, SliceResult& result) {
    const DiscoveryPass& pass = result.pass;
    const AppDescriptor& descriptor = result.slice.descriptor;
    std::vector<WindowRecord> observed;
    observed.reserve(result.windows.size());
    for (RawWindow& raw : result.windows) {
        // Retired elements stay out even if the application still lists them.
        if (contains(app.retired, raw.element)) {
            continue;
        }
        std::optional<std::uint32_t> id;
        for (const WindowRecord& record : app.windows) {
            if (matchesRaw(record, raw)) {
                id = record.id;
                break;
            }
        }
        // A matching record lends its id; otherwise a new id is taken, and a window is skipped
        // when ids are exhausted.
        if (auto record = windowRecord(id, std::move(raw), descriptor)) {
            observed.push_back(std::move(*record));
        }
    }

    if (restoredOrder_) {
        for (const WindowRecord& record : app.windows) {
            if (pass.confirmedGone.contains(record.id)) {
                if (auto identity = record.restoreIdentity()) {
                    restoredOrder_->remove(*identity);
                }
            }
        }
    }
    // Observed windows, prior windows and confirmed-gone ids are reconciled by id into the new
    // list.
    app.windows = SwitcherCore::WindowInventory::reconcile(
        app.windows, observed, pass.confirmedGone,
        [](const WindowRecord& record) { return record.id; });
}

void Catalog::recoverInvalidWindows(std::int32_t pid, AppState& app, const DiscoveryPass& pass) {
    // Records reached by any raw window of the whole pass, not only of this slice.
    std::unordered_set<std::uint32_t> seen;
    for (const WindowRecord& record : app.windows) {
        const auto reached = [&](const RawWindow& raw) { return matchesRaw(record, raw); };
        if (std::any_of(pass.scan.records().begin(), pass.scan.records().end(), reached) ||
            std::any_of(pass.remoteRecords.begin(), pass.remoteRecords.end(), reached)) {
            seen.insert(record.id);
        }
    }
    const auto stale =
        app.invalidRecovery.reconcile(pass.invalidDestinations, seen, clock_.uptimeSeconds());
    for (const WindowRecord& record : app.windows) {
        if (!stale.contains(record.id)) {
            continue;
        }
        catalogTrace::record(TraceKind::invalidWindowRetired, [&](TraceEvent& e) {
            e.pid = pid;
            e.window = record.id;
            e.serverWindow = record.serverID.value_or(0);
        });
        // Posted as its own job, so retirement runs after this merge rather than while
        // `app.windows` is being walked.
        onState([record](Catalog& self) { self.retireWindow(record); });
    }
    // At most one retry is pending per application; `retryInvalidWindows` clears the flag.
    if (app.invalidRecovery.needsRetry() && !app.invalidRetryScheduled) {
        app.invalidRetryScheduled = true;
        onStateAfter(invalidRetryDelay, [pid, incarnation = app.incarnation](Catalog& self) {
            self.retryInvalidWindows(pid, incarnation);
        });
    }
}

void Catalog::followUpSlice(std::int32_t pid, AppState& app, SliceResult& result) {
    applicationEntry();
    joinNewIDs();

    // The moved-from vector is cleared so that it is certainly empty before unapplied entries are
    // put back.
    std::vector<PendingAttention> waiting = std::move(app.attention);
    app.attention.clear();
    for (PendingAttention& entry : waiting) {
        if (!applyAttention(pid, entry)) {
            app.attention.push_back(std::move(entry));
        }
    }

    requestPublication();
    if (foreground_ == pid) {
        requestFocusRead(pid, false);
    }
    result.report.finished = result.pass.isFinished();
    // An unfinished pass is parked as the continuation, and the next slice picks it up through
    // `SliceInput::of`. A finished pass clears `retired`, since its reads no longer include those
    // elements.
    if (!result.report.finished) {
        app.continuation = std::move(result.pass);
        startDiscoveryPass(pid);
    } else {
        app.retired.clear();
    }
    reportSlice(result.report);
}

void Catalog::reportSlice(DiscoverySliceReport report) {
    const SliceHandler& onDiscoverySlice = service_.discoverySliceHandler();
    if (!onDiscoverySlice) {
        return;
    }
    // Counts every application still in discovery at the moment of the report.
    report.applicationsInDiscovery = std::count_if(
        apps_.begin(), apps_.end(), [](const auto& entry) { return entry.second.inDiscovery(); });
    onDiscoverySlice(report);
}

bool Catalog::keepsRecoveredHandle(const DiscoveryPass& pass, const AppState& app, std::uint32_t id,
                                   const AXElement& element) const {
    // A handle whose window the server no longer lists is dropped, when the listing is known; so
    // is one whose element was retired.
    if (pass.serverWindows && !pass.serverWindows->contains(id)) {
        return false;
    }
    return !contains(app.retired, element);
}

// MARK: Retries (state queue)

void Catalog::retryBootstrap(std::int32_t pid, std::uint64_t incarnation) {
    const auto found = apps_.find(pid);
    if (found == apps_.end() || found->second.incarnation != incarnation) {
        return;
    }
    AppState& app = found->second;
    // Cleared first, so the `scheduleBootstrap` below can arm the next attempt.
    app.bootstrapScheduled = false;
    if (suspended_) {
        return;
    }
    // In place: records (windows or the entry) and every application notification subscribed.
    // Only the frontmost application without a focused destination goes on.
    const bool subscribed = app.subscriptions.size() == applicationNotifications.size();
    if (app.hasRecords() && subscribed && !(foreground_ == pid && !focusedID_)) {
        return;
    }
    catalogTrace::record(TraceKind::applicationRetry, [&](TraceEvent& e) {
        e.pid = pid;
        e.count = static_cast<std::int32_t>(app.bootstrapAttempt);
    });
    rescanApplication(pid, true);
    requestFocusRead(pid, false);
    // Keeps rescheduling until the application has records and full subscriptions, and is not the
    // frontmost one without a focused record.
    scheduleBootstrap(pid);
}

void Catalog::retryInvalidWindows(std::int32_t pid, std::uint64_t incarnation) {
    const auto found = apps_.find(pid);
    if (found == apps_.end() || found->second.incarnation != incarnation) {
        return;
    }
    found->second.invalidRetryScheduled = false;
    // A zero probe time makes the next pass run its remote stage: `nextProbeAt > now` is false in
    // `setUpPass`.
    found->second.nextProbeAt = 0;
    rescanApplication(pid, true);
}

} // namespace SwitcherApp

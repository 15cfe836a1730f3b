#pragma once

// The catalog's state: what it keeps for each observed process, the state of a discovery pass
// across its slices, focus observations waiting for their window, and the start-up order. All of
// it belongs to the "Window state" queue; discovery slices and focus reads work on copies.

#include "SwitcherApp/WindowAdmission.h"
#include "SwitcherApp/WindowModel.h"
#include "SwitcherApp/WindowServerBridge.h"
#include "core/ActivationGates.h"
#include "core/DiscoveryBudgets.h"
#include "platform/Accessibility.h"
#include "platform/Workspace.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace SwitcherApp {

// One running application as the main thread read it from the workspace.
struct AppDescriptor {
    ProcessKey key;
    std::optional<std::string> bundleIdentifier;
    // Fixed by the first refresh that saw the process (see WindowService::presentation).
    std::string name;
    std::shared_ptr<const platform::Image> icon;
    bool hidden = false;
    // Its activation policy is regular (a Dock icon).
    bool regular = false;

    friend bool operator==(const AppDescriptor&, const AppDescriptor&) = default;
};

// A focus observation waiting for its window to be catalogued.
struct PendingAttention {
    // Uptime nanoseconds of the last external input when the read began.
    std::uint64_t interactionAt = 0;
    platform::AXElement element;
    std::optional<std::uint32_t> serverID;
    // Uptime nanoseconds when the focused window was read.
    std::uint64_t observedAt = 0;
};

// A window on screen when the catalog started: its process and window number.
struct StartupWindowKey {
    ProcessKey process;
    std::uint32_t serverID = 0;

    friend bool operator==(const StartupWindowKey&, const StartupWindowKey&) = default;

    struct Hash {
        std::size_t operator()(const StartupWindowKey& key) const noexcept {
            return std::hash<ProcessKey>{}(key.process) * 31 +
                   std::hash<std::uint32_t>{}(key.serverID);
        }
    };
};

// Each start-up window's position in the on-screen list, 0 for the frontmost.
using StartupOrder = std::unordered_map<StartupWindowKey, std::int64_t, StartupWindowKey::Hash>;

// The windows a discovery pass reached through a good element of a switchable kind.
struct DiscoveryRootCoverage {
    std::unordered_set<std::uint32_t> identities;
};

// A candidate of a discovery scan.
struct DiscoveryItem {
    platform::AXElement window;
};

// The state of one discovery pass across its slices.
struct DiscoveryPass {
    SwitcherCore::ObservationStamp stamp;
    // The application's windows in the window-server list by number; absent when no list
    // was read.
    std::optional<std::unordered_map<std::uint32_t, ServerWindow>> serverWindows;
    SwitcherCore::ChunkedWindowScan<DiscoveryItem, RawWindow> scan;
    // Catalog ids proved gone or no longer switchable by this pass.
    std::unordered_set<std::uint32_t> confirmedGone;
    // Catalog ids whose element is invalid while the window server still lists their window
    // off screen and on no Space.
    std::unordered_set<std::uint32_t> invalidDestinations;
    // Window numbers whose element turned invalid while the server lists them without parent.
    std::unordered_set<std::uint32_t> invalidRoots;
    SwitcherCore::LostWindowRoots<std::uint32_t> lostRoots;
    SwitcherCore::ProbeCursor probe;
    std::vector<RawWindow> remoteRecords;
    // Remote probing time still allowed in this pass, in seconds.
    double remoteBudget = 0.15;
    bool remoteFinished = false;
    std::unordered_set<std::uint32_t> probeTargets;
    DiscoveryRootCoverage rootCoverage;
    std::unordered_map<std::uint32_t, platform::AXElement> recoveredHandles;
    // "AXWindows" was read without error and was an array of elements.
    bool publicListRead = false;

    bool isFinished() const { return scan.isFinished() && remoteFinished; }
};

// Everything the catalog keeps for one observed process. Owned by "Window state".
struct AppState {
    AppState(AppDescriptor descriptor, std::uint64_t incarnation)
        : descriptor(std::move(descriptor)), incarnation(incarnation) {}

    AppDescriptor descriptor;
    // Tells successive AppStates of one pid apart; delayed work carrying another one is dropped.
    std::uint64_t incarnation;
    // Advanced (`advanceRevision`) to make every pass in flight stale.
    std::uint64_t revision = 0;
    // `revision` as a discovery slice reads it when it begins: a slice queued before a rescan
    // learns there that its pass is stale, and reads nothing that would only be dropped.
    std::shared_ptr<std::atomic<std::uint64_t>> currentRevision =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    bool scanning = false;
    std::optional<DiscoveryPass> continuation;
    SwitcherCore::ProbeCursor probe;
    std::unordered_set<std::uint32_t> probeTargets;
    double nextProbeAt = 0;
    double probeDelay = 15;
    SwitcherCore::LostWindowRoots<std::uint32_t> lostRoots;
    SwitcherCore::FocusReadGate focusReads;
    bool missingFocusRescanIssued = false;
    std::vector<WindowRecord> windows;
    // A complete inventory of a readable window list has been read.
    bool inventoryReady = false;
    std::optional<WindowRecord> applicationEntry;
    // Empty while the application has none.
    platform::AXObserver observer;
    std::vector<platform::AXElement> registered;
    std::vector<platform::AXElement> retired;
    std::unordered_map<std::uint32_t, platform::AXElement> recoveredHandles;
    std::vector<platform::AXElement> notificationHints;
    std::set<std::string, std::less<>> subscriptions;
    SwitcherCore::RetryBackoff observerRetry;
    std::int64_t bootstrapAttempt = 0;
    bool bootstrapScheduled = false;
    std::uint64_t closeRefreshGeneration = 0;
    SwitcherCore::CloseFocusGate closeFocus;
    SwitcherCore::InvalidWindowRecovery<std::uint32_t> invalidRecovery;
    bool invalidRetryScheduled = false;
    std::vector<PendingAttention> attention;

    bool hasRecords() const { return !windows.empty() || applicationEntry.has_value(); }
    void advanceRevision() { currentRevision->store(++revision, std::memory_order_release); }
    // A slice is queued or running, or a pass waits to continue.
    bool inDiscovery() const { return scanning || continuation.has_value(); }
};

// One merged discovery slice, as reported to `WindowService::onDiscoverySlice`.
struct DiscoverySliceReport {
    std::int32_t pid = 0;
    // Candidates read by this slice's scan (0 for a slice of the remote stage only).
    std::int64_t scanned = 0;
    // The slice ran the remote stage.
    bool remoteStage = false;
    // The pass had been overtaken by a rescan: its windows were dropped.
    bool stale = false;
    // The pass is finished with this slice.
    bool finished = false;
    // Uptime seconds the slice took on its discovery worker.
    double seconds = 0;
    // The catalog's applications whose discovery is unfinished once this slice is merged: a
    // slice queued or running, or a pass waiting to continue.
    std::int64_t applicationsInDiscovery = 0;
};

} // namespace SwitcherApp

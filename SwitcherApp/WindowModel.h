#pragma once

// The values through which the catalog tells the rest of the application what can be switched
// to: one record per window or window-less application, the immutable snapshot that carries
// them in most-recently-used order, and the small atomics that say which intent is current.

#include "SwitcherApp/AccessibilityReaders.h"
#include "SwitcherApp/UpdateWindowIdentity.h"
#include "SwitcherApp/WindowIDTable.h"
#include "core/Geometry.h"
#include "core/Layout.h"
#include "platform/Accessibility.h"
#include "platform/Workspace.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace SwitcherApp {

// One process instance. A pid that a later process reuses comes with another launch date, so
// it makes another key; two keys without a launch date are equal.
struct ProcessKey {
    std::int32_t pid = 0;
    // Seconds since 1970 (UTC), as the workspace reports the launch.
    std::optional<double> launchDate;

    friend bool operator==(const ProcessKey&, const ProcessKey&) = default;

    // The process's name across an update relaunch (pid, launch date, no window); absent unless
    // the pid is at least 1 and the launch date is finite and after 1970.
    std::optional<UpdateWindowIdentity> restoreIdentity() const;
};

// Whether `application`, the workspace's latest process with a pid, is the process instance
// `process` and still runs: not terminated, with the same launch date.
inline bool isRunningInstance(const std::optional<platform::RunningApplication>& application,
                              const ProcessKey& process) {
    return application && application->pid == process.pid && !application->terminated &&
           application->launchDate == process.launchDate;
}
// The same, asking the workspace.
inline bool runsInstance(platform::Workspace& workspace, const ProcessKey& process) {
    return isRunningInstance(workspace.runningApplication(process.pid), process);
}

// Whether two optional window-server numbers name the same window: both known and equal. An
// unknown number matches nothing, not even another unknown one.
inline bool sameServerWindow(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
    return a.has_value() && b.has_value() && *a == *b;
}

// One destination of the switcher: a window, or a running application offered without one.
struct WindowRecord {
    enum class Kind : std::uint8_t { window = 0, application = 1 };

    // Catalog id: from 1 upwards, never reused while the process runs.
    std::uint32_t id = 0;
    ProcessKey process;
    // The window's element; for an application entry, the application's element.
    platform::AXElement element;
    // The window-server number, when known.
    std::optional<std::uint32_t> serverID;
    std::string applicationName;
    std::string title;
    // One object per process for its life: compared by identity, never by content.
    std::shared_ptr<const platform::Image> icon;
    // The frame Accessibility reports; zero for an application entry.
    SwitcherCore::Rect bounds{0, 0, 0, 0};
    bool minimized = false;
    Kind kind = Kind::window;

    // Field by field; the icon by identity, so a new icon object publishes the catalog again.
    friend bool operator==(const WindowRecord& a, const WindowRecord& b);

    // Whether `other` is this record's element, or, failing that, a window with this record's
    // window-server number. Reads no attribute; only the private window-number call.
    bool matches(const platform::AXElement& other, const WindowNumberLookup& lookup) const;

    // The name of this destination across an update relaunch; absent without a usable launch
    // date, or for a window without a window-server number.
    std::optional<UpdateWindowIdentity> restoreIdentity() const;
};

// One screen prepared for the panel.
struct PreparedDisplay {
    // The screen's number; 0 when the screen reports none.
    std::uint32_t id = 0;
    // The screen in global coordinates, origin at the top left, y growing downwards: the space
    // of pointer locations.
    SwitcherCore::Rect frame;
    // The visible frame inset by 28 points on each side, in the interface framework's screen
    // coordinates, origin at the bottom left. Never mixed with `frame`.
    SwitcherCore::Rect area;
    SwitcherCore::CardLayout layout;
    SwitcherCore::PreviewResolution captureResolution;

    friend bool operator==(const PreparedDisplay&, const PreparedDisplay&) = default;
};

// The largest id; absent for an empty list.
std::optional<std::uint32_t> maximumWindowID(std::span<const std::uint32_t> ids);
// Equal length and equal ids in order.
bool windowIDsEqual(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

// The published catalog. Immutable and shared by reference (std::shared_ptr<const
// WindowSnapshot>): a change makes a new snapshot, so any thread may read one.
class WindowSnapshot {
public:
    // `windows` in most-recently-used order with unique ids; the index and the maximum id are
    // derived from them here.
    WindowSnapshot(std::uint64_t revision, std::uint64_t publishedAt,
                   std::vector<WindowRecord> windows, std::optional<std::uint32_t> focusedID,
                   bool quickSwitchReady, std::vector<PreparedDisplay> displays);

    // The one shared empty snapshot: revision 0, nothing in it, quick switch ready. Held until
    // the first publication arrives.
    static const std::shared_ptr<const WindowSnapshot>& empty();

    std::uint64_t revision() const { return revision_; }
    // Uptime nanoseconds.
    std::uint64_t publishedAt() const { return publishedAt_; }
    const std::vector<WindowRecord>& windows() const { return windows_; }
    // Each record's position in `windows`, by id.
    const WindowIDTable<std::int64_t>& indexByID() const { return indexByID_; }
    // 0 when there are no windows.
    std::uint32_t maximumWindowID() const { return maximumWindowID_; }
    std::optional<std::uint32_t> focusedID() const { return focusedID_; }
    bool quickSwitchReady() const { return quickSwitchReady_; }
    const std::vector<PreparedDisplay>& displays() const { return displays_; }

    // The record with `id`; null when it is not in this snapshot.
    const WindowRecord* record(std::uint32_t id) const;
    // The first display whose frame contains `point` (top-left global coordinates), else the
    // first display; null when there are none.
    const PreparedDisplay* display(SwitcherCore::Point point) const;

    // Called on an older snapshot with a newer one: for each record of this snapshot that is
    // gone from `newer`, the ids of the newer records of the same process and the other kind
    // (a vanished window's application entry, a vanished application entry's windows), in the
    // newer order. Only vanished records with at least one such id have an entry.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>
    replacements(const WindowSnapshot& newer) const;

    // A copy with `displays` in place of this snapshot's displays.
    std::shared_ptr<const WindowSnapshot>
    replacingDisplays(std::vector<PreparedDisplay> displays) const;

    // Whether publishing these contents would change nothing a reader can see.
    bool hasSameContent(const std::vector<WindowRecord>& windows,
                        std::optional<std::uint32_t> focusedID, bool quickSwitchReady) const;

private:
    std::uint64_t revision_;
    std::uint64_t publishedAt_;
    std::vector<WindowRecord> windows_;
    WindowIDTable<std::int64_t> indexByID_;
    std::uint32_t maximumWindowID_;
    std::optional<std::uint32_t> focusedID_;
    bool quickSwitchReady_;
    std::vector<PreparedDisplay> displays_;
};

// The intent generation shared by the input driver, the activator and the catalog. Every commit
// or window command takes a new generation, and an interruption advances it too: work in flight
// acts only while its generation is still the current one and intents are not suspended.
class IntentClock final {
public:
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> suspended{false};

    IntentClock() = default;
    IntentClock(const IntentClock&) = delete;
    IntentClock& operator=(const IntentClock&) = delete;

    // Makes every earlier intent stale and returns the new generation.
    std::uint64_t advance() { return generation.fetch_add(1, std::memory_order_acq_rel) + 1; }
    // Whether an intent taken at `intent` is still current.
    bool isCurrent(std::uint64_t intent) const {
        return !suspended.load(std::memory_order_acquire) &&
               generation.load(std::memory_order_acquire) == intent;
    }
};

// The highest intent generation that has settled; it only ever grows.
class SettledIntent final {
public:
    std::atomic<std::uint64_t> latest{0};

    SettledIntent() = default;
    SettledIntent(const SettledIntent&) = delete;
    SettledIntent& operator=(const SettledIntent&) = delete;

    // Raises `latest` to `intent` unless it is already at least that high; true when this call
    // raised it.
    bool raise(std::uint64_t intent) {
        std::uint64_t seen = latest.load(std::memory_order_acquire);
        while (seen < intent &&
               !latest.compare_exchange_weak(seen, intent, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
        }
        // A failed exchange reloads `seen`; a successful one leaves the value it replaced.
        return seen < intent;
    }
};

// Carried by the input frame that ends a session with a commit.
struct PresentationCommit {
    std::uint64_t intent = 0;
    // Uptime seconds.
    double committedAt = 0;

    friend bool operator==(const PresentationCommit&, const PresentationCommit&) = default;
};

} // namespace SwitcherApp

template <> struct std::hash<SwitcherApp::ProcessKey> {
    std::size_t operator()(const SwitcherApp::ProcessKey& key) const noexcept;
};

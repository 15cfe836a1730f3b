/*
 * Holds the record, identity and snapshot logic of the window catalog. A snapshot's constructor
 * builds a table from each window id to its position once. `record` then finds records through
 * that table, and `replacements` uses it to spot ids a newer snapshot lacks. `replacingDisplays`
 * copies the windows, so the constructor rebuilds that table. Record equality drives
 * `hasSameContent`, and `ProcessKey` gets a hash that keeps an absent launch date apart from a
 * date of 0.
 */
#include "SwitcherApp/WindowModel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

namespace SwitcherApp {

namespace {

// Rectangles with the same origin and size are equal under the geometry's own equality too,
// which standardises both first: the common case of a publication that finds a frame unchanged
// skips that.
bool sameBounds(const SwitcherCore::Rect& a, const SwitcherCore::Rect& b) {
    // The fast comparison short-circuits, so the geometry's equality runs only when the raw fields
    // differ.
    return (a.origin == b.origin && a.size == b.size) || a == b;
}

} // namespace

bool operator==(const WindowRecord& a, const WindowRecord& b) {
    // Cheapest and most telling fields first.
    return a.id == b.id && a.kind == b.kind && a.process == b.process && a.serverID == b.serverID &&
           a.element == b.element && a.applicationName == b.applicationName && a.title == b.title &&
           a.icon.get() == b.icon.get() && sameBounds(a.bounds, b.bounds) &&
           a.minimized == b.minimized;
}

bool WindowRecord::matches(const platform::AXElement& other,
                           const WindowNumberLookup& lookup) const {
    if (element == other) {
        return true;
    }
    if (!serverID) {
        return false;
    }
    // Without the same element, a record matches when the window number looked up for the other
    // element names its server window.
    return sameServerWindow(serverID, lookup.windowNumber(other));
}

std::optional<UpdateWindowIdentity> ProcessKey::restoreIdentity() const {
    // A restorable identity needs a positive pid and a finite, positive launch date; pid 0 or a
    // NaN date give none.
    if (pid <= 0 || !launchDate || !std::isfinite(*launchDate) || *launchDate <= 0) {
        return std::nullopt;
    }
    return UpdateWindowIdentity{pid, *launchDate, std::nullopt};
}

std::optional<UpdateWindowIdentity> WindowRecord::restoreIdentity() const {
    std::optional<UpdateWindowIdentity> identity = process.restoreIdentity();
    // Application entries are restored by process alone.
    if (!identity || kind == Kind::application) {
        return identity;
    }
    // A window entry without a nonzero server number cannot name its window, so it gives no
    // identity at all.
    if (!serverID || *serverID == 0) {
        return std::nullopt;
    }
    identity->window = serverID;
    return identity;
}

std::optional<std::uint32_t> maximumWindowID(std::span<const std::uint32_t> ids) {
    // An empty list gives no maximum rather than 0.
    if (ids.empty()) {
        return std::nullopt;
    }
    return *std::max_element(ids.begin(), ids.end());
}

bool windowIDsEqual(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
    // The four-iterator form also compares the lengths; order matters.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

WindowSnapshot::WindowSnapshot(std::uint64_t revision, std::uint64_t publishedAt,
                               std::vector<WindowRecord> windows,
                               std::optional<std::uint32_t> focusedID, bool quickSwitchReady,
                               std::vector<PreparedDisplay> displays)
    : revision_(revision), publishedAt_(publishedAt), windows_(std::move(windows)),
      maximumWindowID_(0), focusedID_(focusedID), quickSwitchReady_(quickSwitchReady),
      displays_(std::move(displays)) {
    // Ids handed out one after another stay close together: the index places them by their
    // offset from the lowest whenever that takes no more room than hashing them would.
    std::vector<std::uint32_t> ids;
    ids.reserve(windows_.size());
    // With no windows, `lowest` stays at the maximum while the highest stays 0, so the table gets
    // an inverted range and falls back to hashing.
    std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
    for (const WindowRecord& record : windows_) {
        ids.push_back(record.id);
        lowest = std::min(lowest, record.id);
        maximumWindowID_ = std::max(maximumWindowID_, record.id);
    }
    // For example, ids 40 to 45 span 6 slots, no more than the 16 hashing would take for 6 ids, so
    // each id sits at its offset from 40.
    indexByID_.reset(ids.size(), lowest, maximumWindowID_);
    for (std::size_t index = 0; index < ids.size(); ++index) {
        // For a repeated id, the insert fails and keeps the first position, so `record` finds the
        // earliest record with that id.
        indexByID_.insert(ids[index], static_cast<std::int64_t>(index));
    }
}

const std::shared_ptr<const WindowSnapshot>& WindowSnapshot::empty() {
    // The placeholder every holder starts with, before any clock of a Host exists; its stamp is
    // the system's uptime, as a publication's would be.
    static const std::shared_ptr<const WindowSnapshot> instance =
        std::make_shared<const WindowSnapshot>(
            0,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count()),
            std::vector<WindowRecord>{}, std::nullopt, true, std::vector<PreparedDisplay>{});
    // The function-local static is built once, on the first call, with revision 0 and quick switch
    // marked ready.
    return instance;
}

const WindowRecord* WindowSnapshot::record(std::uint32_t id) const {
    const std::int64_t* index = indexByID_.find(id);
    // The pointer stays valid for as long as this snapshot lives.
    return index == nullptr ? nullptr : &windows_[static_cast<std::size_t>(*index)];
}

const PreparedDisplay* WindowSnapshot::display(SwitcherCore::Point point) const {
    if (displays_.empty()) {
        return nullptr;
    }
    for (const PreparedDisplay& display : displays_) {
        if (display.frame.contains(point)) {
            return &display;
        }
    }
    // A point that lies on no display falls back to the first display; displays are tried in
    // order, so the first frame containing the point wins.
    return &displays_.front();
}

std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>
WindowSnapshot::replacements(const WindowSnapshot& newer) const {
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> result;
    // For each id this snapshot has and `newer` lacks, it lists newer records of the same process
    // of another kind, such as an application entry that follows its last window. Each vanished id
    // scans every newer record.
    for (const WindowRecord& vanished : windows_) {
        if (newer.indexByID_.contains(vanished.id)) {
            continue;
        }
        std::vector<std::uint32_t> ids;
        for (const WindowRecord& candidate : newer.windows_) {
            if (candidate.process == vanished.process && candidate.kind != vanished.kind) {
                ids.push_back(candidate.id);
            }
        }
        if (!ids.empty()) {
            result.emplace(vanished.id, std::move(ids));
        }
    }
    return result;
}

std::shared_ptr<const WindowSnapshot>
WindowSnapshot::replacingDisplays(std::vector<PreparedDisplay> displays) const {
    // Only the displays change: revision, stamp, windows and focus are carried over.
    return std::make_shared<const WindowSnapshot>(revision_, publishedAt_, windows_, focusedID_,
                                                  quickSwitchReady_, std::move(displays));
}

bool WindowSnapshot::hasSameContent(const std::vector<WindowRecord>& windows,
                                    std::optional<std::uint32_t> focusedID,
                                    bool quickSwitchReady) const {
    // The cheap fields are compared first; the windows compare record by record.
    return quickSwitchReady_ == quickSwitchReady && focusedID_ == focusedID && windows_ == windows;
}

} // namespace SwitcherApp

std::size_t
std::hash<SwitcherApp::ProcessKey>::operator()(const SwitcherApp::ProcessKey& key) const noexcept {
    std::size_t seed = std::hash<std::int32_t>{}(key.pid);
    auto mix = [&seed](std::size_t value) {
        // Each value is folded into the seed with a shift-and-xor mix, so the pid, the marker and
        // the date all affect the result.
        seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    // A presence marker, then the date: an absent date and a date of 0 hash apart.
    if (key.launchDate) {
        mix(1);
        mix(std::hash<double>{}(*key.launchDate));
    } else {
        mix(0);
    }
    return seed;
}

#pragma once

// The card list of an open switcher session. While a session is open its list is frozen: new
// catalog snapshots do not reorder the cards under the user's eyes. Only three things change it:
// windows that vanished are dropped, a vanished window may be replaced in place by the windows
// that stand for it (an application entry by the windows that appeared for the application), and
// after a close command the windows the closing revealed in the same application are inserted
// next to the closed one. Times are uptime seconds.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace SwitcherCore {

// Where the selection goes when some cards of a frozen list vanished. `Live` is anything that
// answers `contains(id)`: a set of ids, or a map keyed by id.
template <class ID> class SessionPruning {
public:
    // The indices of the frozen list whose ids are still live, ascending.
    std::vector<std::int64_t> retainedIndices;
    // A position in `retainedIndices`.
    std::int64_t selectedIndex = 0;

    template <class Live>
    SessionPruning(const std::vector<ID>& frozen, const Live& live, std::int64_t selectedIndex,
                   bool preferPrevious) {
        for (std::size_t i = 0; i < frozen.size(); ++i) {
            if (live.contains(frozen[i])) {
                retainedIndices.push_back(static_cast<std::int64_t>(i));
            }
        }
        if (const auto chosen = chosenFrozenIndex(frozen, live, selectedIndex, preferPrevious)) {
            this->selectedIndex =
                std::lower_bound(retainedIndices.begin(), retainedIndices.end(), *chosen) -
                retainedIndices.begin();
        }
    }

    // The frozen index whose card keeps the selection, computed without building the list of
    // retained indices: the selected index itself when it is retained; else the nearest retained
    // index below it (`preferPrevious`) or above it; else the first retained index. None when
    // nothing is retained. The selected index may lie outside the list.
    template <class Live>
    static std::optional<std::int64_t>
    chosenFrozenIndex(const std::vector<ID>& frozen, const Live& live, std::int64_t selectedIndex,
                      bool preferPrevious) {
        const auto count = static_cast<std::int64_t>(frozen.size());
        const auto isLive = [&](std::int64_t i) {
            return live.contains(frozen[static_cast<std::size_t>(i)]);
        };
        if (selectedIndex >= 0 && selectedIndex < count && isLive(selectedIndex)) {
            return selectedIndex;
        }
        if (preferPrevious) {
            if (selectedIndex > 0) {
                for (std::int64_t i = std::min(selectedIndex, count) - 1; i >= 0; --i) {
                    if (isLive(i)) {
                        return i;
                    }
                }
            }
        } else if (selectedIndex < count - 1) {
            for (std::int64_t i = std::max<std::int64_t>(selectedIndex + 1, 0); i < count; ++i) {
                if (isLive(i)) {
                    return i;
                }
            }
        }
        for (std::int64_t i = 0; i < count; ++i) {
            if (isLive(i)) {
                return i;
            }
        }
        return std::nullopt;
    }
};

// The expectation a close command leaves behind: windows of the same process that appear with a
// higher id than any known when the command was sent were revealed by the close and belong next
// to the closed card.
template <class Owner> struct CloseFollowup {
    // The window the close command was sent for.
    std::uint32_t target;
    // The owner (process) of the target.
    Owner owner;
    // The highest catalog window id known when the command was sent.
    std::uint32_t baseline;
    // The window listed right after the target at that time; none when the target was last.
    std::optional<std::uint32_t> next;
    // The target's index in the list at that time.
    std::int64_t position;
    // Uptime after which the expectation lapses.
    double deadline;

    CloseFollowup(std::uint32_t target, Owner owner, std::uint32_t baseline,
                  std::optional<std::uint32_t> next, std::int64_t position, double deadline)
        : target(target), owner(std::move(owner)), baseline(baseline), next(next),
          position(position), deadline(deadline) {}
};

namespace detail {

// The ids already in a session during one refresh: the frozen ones (vanished ones included) and
// those added since. The frozen ids are sorted on first use only, so a refresh in which nothing
// vanished and nothing was closed pays nothing for it.
class SeenWindowIDs {
public:
    explicit SeenWindowIDs(const std::vector<std::uint32_t>& frozen) : frozen_(frozen) {}

    bool contains(std::uint32_t id) {
        if (!sorted_) {
            sortedFrozen_.assign(frozen_.begin(), frozen_.end());
            std::sort(sortedFrozen_.begin(), sortedFrozen_.end());
            sorted_ = true;
        }
        return std::binary_search(sortedFrozen_.begin(), sortedFrozen_.end(), id) ||
               std::binary_search(added_.begin(), added_.end(), id);
    }

    void insert(std::uint32_t id) {
        added_.insert(std::lower_bound(added_.begin(), added_.end(), id), id);
    }

private:
    const std::vector<std::uint32_t>& frozen_;
    std::vector<std::uint32_t> sortedFrozen_;
    bool sorted_ = false;
    std::vector<std::uint32_t> added_;
};

} // namespace detail

// The session's list after a new catalog snapshot: the frozen list with vanished windows
// dropped, replacements put in their place and windows revealed by close commands inserted, and
// where the selection goes. `Owner` is the process identity of a window (compared with ==).
template <class Owner> class SessionRefresh {
public:
    // Each window id of the new snapshot with its owner.
    using LiveWindows = std::unordered_map<std::uint32_t, Owner>;
    // A vanished window id with the ids that stand in its place, in order.
    using Replacements = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

    // The new list of catalog window ids.
    std::vector<std::uint32_t> windows;
    // Index into `windows` (0 when the list is empty).
    std::int64_t selectedIndex = 0;
    // Ids that were not in the frozen list, in the order they were added: replacements first (in
    // frozen order), then the windows revealed by close commands (in follow-up order, each block
    // ascending). A window is added at most once.
    std::vector<std::uint32_t> added;

    // `selectedIndex` indexes `frozen` and may be out of range (then nothing is selected by id).
    SessionRefresh(const std::vector<std::uint32_t>& frozen, const LiveWindows& live,
                   std::int64_t selectedIndex, const std::vector<CloseFollowup<Owner>>& followups,
                   double now, const Replacements& replacements, bool preferPreviousOnRemoval) {
        const std::optional<std::uint32_t> selectedID =
            selectedIndex >= 0 && selectedIndex < static_cast<std::int64_t>(frozen.size())
                ? std::optional(frozen[static_cast<std::size_t>(selectedIndex)])
                : std::nullopt;
        // A selection imposed by a replacement or a close follow-up.
        std::optional<std::uint32_t> imposed;
        detail::SeenWindowIDs seen(frozen);
        windows.reserve(frozen.size());

        for (const std::uint32_t id : frozen) {
            if (live.contains(id)) {
                windows.push_back(id);
                continue;
            }
            const auto firstCollected = added.size();
            if (const auto standIns = replacements.find(id); standIns != replacements.end()) {
                for (const std::uint32_t replacement : standIns->second) {
                    if (live.contains(replacement) && !seen.contains(replacement)) {
                        seen.insert(replacement);
                        added.push_back(replacement);
                        windows.push_back(replacement);
                    }
                }
            }
            if (selectedID == id) {
                imposed = added.size() > firstCollected ? std::optional(added[firstCollected])
                                                        : std::nullopt;
            }
        }

        std::vector<std::uint32_t> revealed;
        for (const CloseFollowup<Owner>& followup : followups) {
            // Applied up to and including its deadline; a NaN on either side lapses it.
            if (!(now <= followup.deadline)) {
                continue;
            }
            revealed.clear();
            for (const auto& [id, owner] : live) {
                if (id > followup.baseline && owner == followup.owner && !seen.contains(id)) {
                    revealed.push_back(id);
                }
            }
            if (revealed.empty()) {
                continue;
            }
            std::sort(revealed.begin(), revealed.end());
            windows.insert(windows.begin() + insertionIndex(followup), revealed.begin(),
                           revealed.end());
            for (const std::uint32_t id : revealed) {
                seen.insert(id);
            }
            added.insert(added.end(), revealed.begin(), revealed.end());
            if (selectedID == followup.target) {
                imposed = revealed.front();
            }
        }

        this->selectedIndex = chooseSelection(frozen, live, selectedIndex, selectedID, imposed,
                                              preferPreviousOnRemoval);
    }

private:
    std::optional<std::int64_t> indexInWindows(std::uint32_t id) const {
        const auto found = std::find(windows.begin(), windows.end(), id);
        if (found == windows.end()) {
            return std::nullopt;
        }
        return found - windows.begin();
    }

    // Right after the target when it is listed; else at the window that followed it; else at
    // its old position, kept inside the list.
    std::int64_t insertionIndex(const CloseFollowup<Owner>& followup) const {
        if (const auto target = indexInWindows(followup.target)) {
            return *target + 1;
        }
        if (followup.next) {
            if (const auto next = indexInWindows(*followup.next)) {
                return *next;
            }
        }
        return std::clamp<std::int64_t>(followup.position, 0,
                                        static_cast<std::int64_t>(windows.size()));
    }

    std::int64_t chooseSelection(const std::vector<std::uint32_t>& frozen, const LiveWindows& live,
                                 std::int64_t frozenSelection,
                                 std::optional<std::uint32_t> selectedID,
                                 std::optional<std::uint32_t> imposed,
                                 bool preferPreviousOnRemoval) const {
        if (selectedID) {
            if (const auto index = indexInWindows(*selectedID)) {
                return *index;
            }
        }
        if (!preferPreviousOnRemoval && imposed) {
            if (const auto index = indexInWindows(*imposed)) {
                return *index;
            }
        }
        const auto chosen = SessionPruning<std::uint32_t>::chosenFrozenIndex(
            frozen, live, frozenSelection, preferPreviousOnRemoval);
        if (!chosen) {
            return 0;
        }
        return indexInWindows(frozen[static_cast<std::size_t>(*chosen)]).value_or(0);
    }
};

// Keeps a commit from activating a card the user did not choose.
struct ApplicationCommitGuard {
    // A card the program selected on its own after a replacement.
    std::optional<std::uint32_t> automatic;
    // The session waits for a restored target and must not commit by itself.
    bool awaitingRestoredTarget = false;

    void replacedSelection(std::optional<std::uint32_t> id) { automatic = id; }
    void waitForRestoredTarget() { awaitingRestoredTarget = true; }
    // The user chose the current card; a restored target is still awaited.
    void deliberatelySelected() { automatic.reset(); }

    // A click on a card is always allowed; a keyboard commit is refused while a restored target
    // is awaited and for the card the program selected by itself.
    bool allows(std::uint32_t id, bool explicitClick) const {
        return explicitClick || (!awaitingRestoredTarget && automatic != id);
    }
};

// A self-contained list of windows with a selection that steps with wrap-around.
template <class ID> class SwitchSession {
public:
    // Selects the second window when there is more than one, else the first.
    explicit SwitchSession(std::vector<ID> windows)
        : windows_(std::move(windows)), selectedIndex_(windows_.size() > 1 ? 1 : 0) {}

    const std::vector<ID>& windows() const { return windows_; }
    std::int64_t selectedIndex() const { return selectedIndex_; }

    std::optional<ID> selected() const {
        if (windows_.empty()) {
            return std::nullopt;
        }
        return windows_[static_cast<std::size_t>(selectedIndex_)];
    }

    // Moves the selection by `delta`, wrapping around in both directions.
    void step(std::int64_t delta) {
        if (windows_.empty()) {
            return;
        }
        const auto count = static_cast<std::int64_t>(windows_.size());
        // Reduce first: selectedIndex_ + delta could overflow for a huge delta.
        selectedIndex_ = ((selectedIndex_ + delta % count) % count + count) % count;
    }

private:
    std::vector<ID> windows_;
    std::int64_t selectedIndex_;
};

} // namespace SwitcherCore

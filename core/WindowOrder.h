#pragma once

// The catalog's windows in most-recently-used order: the window focused last comes first.
//
// Every recorded focus carries a stamp (a larger stamp is a more recent focus) and is placed
// before the first window with an older stamp, so `order` lists the focused windows by
// decreasing stamp, followed by the windows never seen focused in the order reconciling gave
// them. A late report of an older focus therefore never pushes a newer one down.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace SwitcherCore {

template <class ID, class Hash = std::hash<ID>> class WindowMRU {
public:
    WindowMRU() = default;

    // Every known id, most recently used first; each id once.
    const std::vector<ID>& order() const { return order_; }
    // The largest stamp recorded so far.
    std::uint64_t clock() const { return clock_; }

    // The id's focus stamp; none when it was never seen focused.
    std::optional<std::uint64_t> observationTime(const ID& id) const {
        const auto found = observed_.find(id);
        if (found == observed_.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    // Keeps only the live ids, in their present order, and appends the live ids not yet known in
    // the order of `live`. A dropped id loses its stamp.
    void reconcile(const std::vector<ID>& live) {
        std::unordered_set<ID, Hash> unlisted(live.begin(), live.end());
        std::erase_if(order_, [&](const ID& id) {
            if (unlisted.erase(id) != 0) {
                return false;
            }
            observed_.erase(id);
            return true;
        });
        // What is left in `unlisted` is live but not yet ordered; erasing as we go appends a
        // repeated live id only once.
        for (const ID& id : live) {
            if (unlisted.erase(id) != 0) {
                order_.push_back(id);
            }
        }
    }

    // Reconciles, then orders the ids never seen focused by their first appearance in
    // `initialOrder`, followed by the rest in their present order. Focused ids keep their places
    // at the front; ids of `initialOrder` that are not known are skipped.
    void reconcile(const std::vector<ID>& live, const std::vector<ID>& initialOrder) {
        reconcile(live);
        std::unordered_set<ID, Hash> unstamped;
        std::vector<ID> reordered;
        reordered.reserve(order_.size());
        for (const ID& id : order_) {
            if (observed_.contains(id)) {
                reordered.push_back(id);
            } else {
                unstamped.insert(id);
            }
        }
        for (const ID& id : initialOrder) {
            if (unstamped.erase(id) != 0) {
                reordered.push_back(id);
            }
        }
        for (const ID& id : order_) {
            if (unstamped.erase(id) != 0) {
                reordered.push_back(id);
            }
        }
        order_ = std::move(reordered);
    }

    // Records a focus observed at `stamp`. Changes nothing for an unknown id, or when the id's
    // present stamp is equal or newer: a late report of an older focus is ignored.
    void didFocus(const ID& id, std::uint64_t stamp) {
        const auto position = std::find(order_.begin(), order_.end(), id);
        if (position == order_.end() || !(stampOf(id) < stamp)) {
            return;
        }
        clock_ = std::max(clock_, stamp);
        observed_[id] = stamp;
        order_.erase(position);
        const auto older = std::find_if(order_.begin(), order_.end(),
                                        [&](const ID& other) { return stampOf(other) < stamp; });
        order_.insert(older, id);
    }

    // Records a focus now: the stamp after the largest one recorded so far.
    void didFocus(const ID& id) { didFocus(id, clock_ + 1); }

private:
    std::uint64_t stampOf(const ID& id) const {
        const auto found = observed_.find(id);
        return found == observed_.end() ? 0 : found->second;
    }

    std::vector<ID> order_;
    std::unordered_map<ID, std::uint64_t, Hash> observed_;
    std::uint64_t clock_ = 0;
};

} // namespace SwitcherCore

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
        const auto found = entries_.find(id);
        if (found == entries_.end() || found->second.stamp == 0) {
            return std::nullopt;
        }
        return found->second.stamp;
    }

    // Keeps only the live ids, in their present order, and appends the live ids not yet known in
    // the order of `live`, each once. A dropped id loses its stamp. A pass over the same windows
    // as before allocates nothing.
    void reconcile(const std::vector<ID>& live) {
        const std::uint64_t pass = ++marker_;
        entries_.reserve(live.size());
        std::vector<ID> newcomers;
        for (const ID& id : live) {
            auto [entry, inserted] = entries_.try_emplace(id);
            if (entry->second.mark == pass) {
                continue; // listed twice
            }
            entry->second.mark = pass;
            if (inserted) {
                newcomers.push_back(id);
            }
        }
        std::erase_if(order_, [&](const ID& id) {
            const auto entry = entries_.find(id);
            if (entry->second.mark == pass) {
                return false;
            }
            entries_.erase(entry);
            return true;
        });
        order_.insert(order_.end(), newcomers.begin(), newcomers.end());
    }

    // Appends the ids not yet known, in the order of `ids`, each once; known ids keep their places
    // and nothing is dropped. The cost is that of `ids`, whatever the size of the order.
    void append(const std::vector<ID>& ids) {
        for (const ID& id : ids) {
            if (entries_.try_emplace(id).second) {
                order_.push_back(id);
            }
        }
    }

    // Reconciles, then orders the ids never seen focused by their first appearance in
    // `initialOrder`, followed by the rest in their present order. Focused ids keep their places
    // at the front; ids of `initialOrder` that are not known are skipped.
    void reconcile(const std::vector<ID>& live, const std::vector<ID>& initialOrder) {
        reconcile(live);
        const std::uint64_t unplaced = ++marker_;
        std::vector<ID> reordered;
        reordered.reserve(order_.size());
        for (const ID& id : order_) {
            Entry& entry = entries_.find(id)->second;
            if (entry.stamp != 0) {
                reordered.push_back(id);
            } else {
                entry.mark = unplaced;
            }
        }
        const auto place = [&](const ID& id) {
            const auto entry = entries_.find(id);
            if (entry != entries_.end() && entry->second.mark == unplaced) {
                entry->second.mark = 0;
                reordered.push_back(id);
            }
        };
        std::for_each(initialOrder.begin(), initialOrder.end(), place);
        std::for_each(order_.begin(), order_.end(), place);
        order_ = std::move(reordered);
    }

    // Records a focus observed at `stamp`. Changes nothing for an unknown id, or when the id's
    // present stamp is equal or newer: a late report of an older focus is ignored.
    void didFocus(const ID& id, std::uint64_t stamp) {
        const auto entry = entries_.find(id);
        if (entry == entries_.end() || !(entry->second.stamp < stamp)) {
            return;
        }
        clock_ = std::max(clock_, stamp);
        entry->second.stamp = stamp;
        order_.erase(std::find(order_.begin(), order_.end(), id));
        const auto older = std::find_if(order_.begin(), order_.end(), [&](const ID& other) {
            return entries_.find(other)->second.stamp < stamp;
        });
        order_.insert(older, id);
    }

    // Records a focus now: the stamp after the largest one recorded so far.
    void didFocus(const ID& id) { didFocus(id, clock_ + 1); }

private:
    struct Entry {
        // The focus stamp; 0 while the id was never seen focused (a recorded stamp is always
        // greater than the one before it, so never 0).
        std::uint64_t stamp = 0;
        // Which reconciling pass last saw the id; compared only with the current pass.
        std::uint64_t mark = 0;
    };

    std::vector<ID> order_;
    // One entry per id of `order_`, and no other.
    std::unordered_map<ID, Entry, Hash> entries_;
    std::uint64_t clock_ = 0;
    std::uint64_t marker_ = 0;
};

} // namespace SwitcherCore

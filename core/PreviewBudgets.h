#pragma once

// What keeps window previews cheap and correct: admission of captures, and a byte-bounded image
// cache that evicts the least recently used images first.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace SwitcherCore {

// Admission control for preview captures: at most `limit` outstanding at once, one per window,
// none at all while a timed-out capture has not come back, and a result counts only when its
// window has kept its identity since the capture was admitted.
class CaptureSlots {
public:
    struct Ticket {
        std::uint64_t serial = 0;
        std::uint32_t window = 0;
        std::uint64_t revision = 0; // the window's revision when the capture was admitted
        friend bool operator==(const Ticket&, const Ticket&) = default;
    };

    explicit CaptureSlots(std::int64_t limit) : limit_(limit) {}

    // The windows that may be captured now. A window new to the set gets a new revision, so a
    // capture admitted before it left the set is no longer current.
    void reconcile(const std::unordered_set<std::uint32_t>& windows);
    // A capture for the window is outstanding.
    bool contains(std::uint32_t window) const;
    // Admits a capture, or none when stalled, full, already capturing the window, or the window
    // is not in the current set.
    std::optional<Ticket> begin(std::uint32_t window);
    // The capture took too long: true when it was outstanding and had not timed out before.
    // Admission stalls until it finishes.
    bool timeout(const Ticket& ticket);
    // The capture came back: true when its result may be used. A ticket that is not exactly the
    // outstanding one changes nothing.
    bool finish(const Ticket& ticket);
    // No outstanding result may be used any more, and nothing is admitted until the next
    // `reconcile`.
    void invalidate();

    std::int64_t limit() const { return limit_; }
    std::int64_t outstanding() const { return static_cast<std::int64_t>(requests_.size()); }
    bool stalled() const { return !expired_.empty(); }
    // The window's revision, none when it is not in the current set.
    std::optional<std::uint64_t> revision(std::uint32_t window) const;

private:
    std::unordered_map<std::uint32_t, std::uint64_t> revisions_;
    std::unordered_map<std::uint64_t, Ticket> requests_; // outstanding captures by serial
    std::unordered_set<std::uint64_t> expired_;          // outstanding serials that timed out
    std::uint64_t serial_ = 0;
    std::uint64_t revision_ = 0;
    std::int64_t limit_;
};

// A cache bounded by the total byte size of its entries, evicting the least recently used first.
// Every insert and every read counts as a use; `contains` does not.
template <typename Key, typename Value, typename Hash = std::hash<Key>,
          typename Equal = std::equal_to<Key>>
class ImageBudget {
public:
    using KeySet = std::unordered_set<Key, Hash, Equal>;

    explicit ImageBudget(std::int64_t limit) : limit_(limit) {}

    ImageBudget(const ImageBudget& other)
        : order_(other.order_), sequence_(other.sequence_), bytes_(other.bytes_),
          limit_(other.limit_) {
        reindex();
    }
    ImageBudget& operator=(const ImageBudget& other) {
        ImageBudget copy(other);
        swap(copy);
        return *this;
    }
    // Moving a list keeps its nodes, so the index stays valid.
    ImageBudget(ImageBudget&&) noexcept = default;
    ImageBudget& operator=(ImageBudget&&) noexcept = default;

    // The key's value, which counts as a use.
    std::optional<Value> value(const Key& key) {
        auto found = index_.find(key);
        if (found == index_.end()) {
            return std::nullopt;
        }
        touch(found->second);
        return found->second->value;
    }

    // Stores `value` for `key` at a cost of `bytes`, evicting the least recently used entries
    // until it fits. A cost of 0 or less, or above the limit, stores nothing, and the key's old
    // entry is gone either way.
    void insert(Value value, const Key& key, std::int64_t bytes) {
        // The old entry leaves the budget before anything is evicted for the new one. Its node
        // is set aside rather than freed, so that recapturing a window allocates nothing.
        Order replaced;
        auto found = index_.find(key);
        if (found != index_.end()) {
            bytes_ -= found->second->bytes;
            replaced.splice(replaced.end(), order_, found->second);
        }
        if (bytes <= 0 || bytes > limit_) {
            if (found != index_.end()) {
                index_.erase(found);
            }
            return;
        }
        // bytes_ <= limit_ holds, so the difference cannot overflow.
        while (bytes > limit_ - bytes_) {
            erase(order_.begin());
        }
        if (replaced.empty()) {
            order_.push_back(Entry{key, std::move(value), bytes, ++sequence_});
            index_.emplace(key, std::prev(order_.end()));
        } else {
            // Splicing keeps the node, so the key's index entry still points at it.
            Entry& entry = replaced.front();
            entry.value = std::move(value);
            entry.bytes = bytes;
            entry.access = ++sequence_;
            order_.splice(order_.end(), replaced);
        }
        bytes_ += bytes;
    }

    bool contains(const Key& key) const { return index_.contains(key); }

    void remove(const Key& key) {
        if (auto found = index_.find(key); found != index_.end()) {
            erase(found->second);
        }
    }

    void removeAll() {
        index_.clear();
        order_.clear();
        bytes_ = 0;
    }

    // Keeps only the entries of `keys`.
    void retain(const KeySet& keys) {
        for (auto it = order_.begin(); it != order_.end();) {
            it = keys.contains(it->key) ? std::next(it) : erase(it);
        }
    }

    // Evicts the least recently used entries outside `keeping` until at most `target` bytes (and
    // never more than the limit) remain. Entries of `keeping` stay, so more may remain.
    void trim(std::int64_t target, const KeySet& keeping) {
        const std::int64_t goal = std::max<std::int64_t>(0, std::min(target, limit_));
        for (auto it = order_.begin(); it != order_.end() && bytes_ > goal;) {
            it = keeping.contains(it->key) ? std::next(it) : erase(it);
        }
    }

    std::int64_t count() const { return static_cast<std::int64_t>(index_.size()); }
    std::int64_t bytes() const { return bytes_; }
    std::int64_t limit() const { return limit_; }
    std::uint64_t sequence() const { return sequence_; }

    void swap(ImageBudget& other) noexcept {
        order_.swap(other.order_);
        index_.swap(other.index_);
        std::swap(sequence_, other.sequence_);
        std::swap(bytes_, other.bytes_);
        std::swap(limit_, other.limit_);
    }

private:
    struct Entry {
        Key key;
        Value value;
        std::int64_t bytes;
        std::uint64_t access; // `sequence` at the last insert or read
    };
    using Order = std::list<Entry>; // least recently used first
    using Position = typename Order::iterator;

    void touch(Position entry) {
        entry->access = ++sequence_;
        order_.splice(order_.end(), order_, entry);
    }

    Position erase(Position entry) {
        bytes_ -= entry->bytes;
        index_.erase(entry->key);
        return order_.erase(entry);
    }

    void reindex() {
        index_.clear();
        for (auto it = order_.begin(); it != order_.end(); ++it) {
            index_.emplace(it->key, it);
        }
    }

    Order order_;
    std::unordered_map<Key, Position, Hash, Equal> index_;
    std::uint64_t sequence_ = 0;
    std::int64_t bytes_ = 0;
    std::int64_t limit_;
};

} // namespace SwitcherCore

#pragma once

// A map from catalog ids to values in one flat table, sized by the number of ids it holds (never
// by the largest id: ids grow for the life of the process). Told the range its ids fall in, a
// table whose range is no wider than the open-addressing table it would otherwise be places each
// id at its offset from the lowest one: no hashing and no probing, in less room. One allocation
// for the table, none per id; emptying it for reuse clears only the slots it set.

#include "core/FatalError.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace SwitcherApp {

template <typename Value> class WindowIDTable {
public:
    WindowIDTable() = default;
    // Room for `count` ids.
    explicit WindowIDTable(std::size_t count) { reset(count); }

    // Empties the table and makes room for `count` ids. A table that already has the room keeps
    // its storage and clears only the slots in use.
    void reset(std::size_t count) { reset(count, 0, std::numeric_limits<std::uint32_t>::max()); }
    // The same, for ids that all lie in [lowest, highest]; an id outside it is a programming
    // error.
    void reset(std::size_t count, std::uint32_t lowest, std::uint32_t highest) {
        const std::size_t hashed = std::bit_ceil(std::max<std::size_t>(2 * count, 8));
        const std::uint64_t span = std::uint64_t{highest} - lowest + 1;
        dense_ = lowest <= highest && span <= hashed;
        base_ = dense_ ? lowest : 0;
        capacity_ = dense_ ? static_cast<std::size_t>(span) : hashed;
        if (capacity_ > slots_.size()) {
            slots_.assign(capacity_, Slot{});
        } else {
            for (const std::uint32_t index : used_) {
                slots_[index] = Slot{};
            }
        }
        used_.clear();
        used_.reserve(count);
    }

    // Adds `id` (not 0) with `value`; false when the id is already there (the value stays).
    // Holding more ids than the room made for them, or an id outside the range given, is a
    // programming error.
    bool insert(std::uint32_t id, Value value) {
        const bool outside =
            dense_ ? id < base_ || id - base_ >= capacity_ : 2 * (used_.size() + 1) > capacity_;
        if (id == 0 || outside) {
            SwitcherCore::fatalError(
                "WindowIDTable: id 0 or more ids than room was made for, or out of range");
        }
        std::size_t index = slotOf(id);
        while (slots_[index].id != 0) {
            if (slots_[index].id == id) {
                return false;
            }
            index = (index + 1) & (capacity_ - 1);
        }
        slots_[index] = Slot{id, std::move(value)};
        used_.push_back(static_cast<std::uint32_t>(index));
        return true;
    }

    // The value of `id`; null when it is not in the table.
    const Value* find(std::uint32_t id) const {
        if (capacity_ == 0 || id == 0) {
            return nullptr;
        }
        if (dense_) {
            if (id < base_ || id - base_ >= capacity_) {
                return nullptr;
            }
            const Slot& slot = slots_[id - base_];
            return slot.id == id ? &slot.value : nullptr;
        }
        for (std::size_t index = slotOf(id);; index = (index + 1) & (capacity_ - 1)) {
            if (slots_[index].id == id) {
                return &slots_[index].value;
            }
            if (slots_[index].id == 0) {
                return nullptr;
            }
        }
    }
    bool contains(std::uint32_t id) const { return find(id) != nullptr; }
    // The value of `id`, which must be in the table.
    const Value& at(std::uint32_t id) const {
        const Value* value = find(id);
        if (value == nullptr) {
            SwitcherCore::fatalError("WindowIDTable: no such id");
        }
        return *value;
    }

    std::size_t size() const { return used_.size(); }
    bool empty() const { return used_.empty(); }

    // The same ids with equal values.
    friend bool operator==(const WindowIDTable& a, const WindowIDTable& b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (const std::uint32_t index : a.used_) {
            const Value* other = b.find(a.slots_[index].id);
            if (other == nullptr || !(*other == a.slots_[index].value)) {
                return false;
            }
        }
        return true;
    }

private:
    struct Slot {
        std::uint32_t id = 0;
        Value value{};
    };

    std::size_t slotOf(std::uint32_t id) const {
        if (dense_) {
            return id - base_;
        }
        // Fibonacci hashing spreads consecutive ids over the table.
        return static_cast<std::size_t>((std::uint64_t{id} * 0x9E3779B97F4A7C15ULL) >> 32) &
               (capacity_ - 1);
    }

    // Slot storage; the first `capacity_` slots are the table. Every slot not in use is empty.
    std::vector<Slot> slots_;
    std::size_t capacity_ = 0;
    // Each id at its offset from `base_`, or hashed.
    bool dense_ = false;
    std::uint32_t base_ = 0;
    // The slots in use, in the order the ids were added.
    std::vector<std::uint32_t> used_;
};

} // namespace SwitcherApp

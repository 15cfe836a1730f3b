#pragma once

// A bounded first-in-first-out ring for exactly one producer thread and one consumer thread.
// Push and pop are wait-free and never allocate; a push into a full ring neither waits nor
// overwrites: it fails and counts the loss, which any thread can collect.
//
// `head` counts the elements pushed (written by the producer only), `tail` the elements popped
// (written by the consumer only); element k lives in slot k & (capacity - 1). The acquire load of
// `head` in pop pairs with its release store in push, so the consumer sees a slot's contents once
// it sees the new head; the acquire load of `tail` in push pairs with its release store in pop,
// so the producer never overwrites a slot the consumer is still copying out. Several producers
// must be serialized by their owner.

#include "core/FatalError.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

namespace SwitcherCore {

// The counters sit on cache lines of their own so that the producer's stores to `head` and the
// consumer's stores to `tail` do not invalidate each other's line.
inline constexpr std::size_t traceRingCacheLine = 64;

template <class Element> class TraceRing {
    static_assert(std::is_trivially_copyable_v<Element>,
                  "ring elements are copied bit for bit and never destroyed in between");

public:
    // Every slot starts as `initialValue`. A capacity that is not a power of two greater than 0
    // is a programming error.
    TraceRing(std::int64_t capacity, const Element& initialValue)
        : capacity_(checkedCapacity(capacity)), mask_(static_cast<std::uint64_t>(capacity) - 1),
          storage_(std::make_unique<Element[]>(static_cast<std::size_t>(capacity))) {
        for (std::int64_t i = 0; i < capacity; ++i) {
            storage_[static_cast<std::size_t>(i)] = initialValue;
        }
    }

    TraceRing(const TraceRing&) = delete;
    TraceRing& operator=(const TraceRing&) = delete;

    std::int64_t capacity() const { return capacity_; }

    // Producer only. False, and one more loss counted, when the ring is full.
    bool push(const Element& element) {
        const std::uint64_t h = head_.load(std::memory_order_relaxed);
        const std::uint64_t t = tail_.load(std::memory_order_acquire);
        if (h - t >= static_cast<std::uint64_t>(capacity_)) {
            lost_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        storage_[h & mask_] = element;
        head_.store(h + 1, std::memory_order_release);
        return true;
    }

    // Consumer only. None when the ring is empty.
    std::optional<Element> pop() {
        const std::uint64_t t = tail_.load(std::memory_order_relaxed);
        const std::uint64_t h = head_.load(std::memory_order_acquire);
        if (t == h) {
            return std::nullopt;
        }
        const Element element = storage_[t & mask_];
        tail_.store(t + 1, std::memory_order_release);
        return element;
    }

    // The pushes lost to a full ring since the last collection; any thread.
    std::uint64_t takeDroppedCount() { return lost_.exchange(0, std::memory_order_relaxed); }

private:
    static std::int64_t checkedCapacity(std::int64_t capacity) {
        if (capacity <= 0 || (capacity & (capacity - 1)) != 0) {
            fatalError("TraceRing capacity must be a power of two greater than 0");
        }
        return capacity;
    }

    const std::int64_t capacity_;
    const std::uint64_t mask_;
    const std::unique_ptr<Element[]> storage_;
    alignas(traceRingCacheLine) std::atomic<std::uint64_t> head_{0};
    alignas(traceRingCacheLine) std::atomic<std::uint64_t> tail_{0};
    alignas(traceRingCacheLine) std::atomic<std::uint64_t> lost_{0};
};

} // namespace SwitcherCore

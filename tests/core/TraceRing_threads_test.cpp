#include "core/TraceRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

using SwitcherCore::TraceRing;

namespace {

// Fields that must always agree: a torn or stale copy of a slot breaks the relation.
struct Stamp {
    std::uint64_t sequence;
    std::uint64_t tripled;
    std::uint64_t inverted;

    static Stamp of(std::uint64_t n) { return {n, n * 3, ~n}; }
    bool isWhole() const { return tripled == sequence * 3 && inverted == ~sequence; }
};

} // namespace

// The producer retries until each element is taken, so every element arrives, once, in order.
TEST(TraceRingThreads, EveryElementArrivesInOrderAcrossThreads) {
    constexpr std::uint64_t total = 200'000;
    TraceRing<Stamp> ring(16, Stamp::of(0));
    std::uint64_t refusals = 0;

    std::thread producer([&] {
        for (std::uint64_t n = 1; n <= total; ++n) {
            while (!ring.push(Stamp::of(n))) {
                ++refusals;
                std::this_thread::yield();
            }
        }
    });

    std::uint64_t expected = 1;
    bool whole = true;
    while (expected <= total) {
        if (const auto stamp = ring.pop()) {
            whole = whole && stamp->isWhole() && stamp->sequence == expected;
            ++expected;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();

    EXPECT_TRUE(whole);
    EXPECT_EQ(ring.pop().has_value(), false);
    EXPECT_EQ(ring.takeDroppedCount(), refusals);
}

// A producer that never waits loses what does not fit; a third thread collects the losses while
// both run. What arrived plus what was counted lost is everything that was offered.
TEST(TraceRingThreads, LossesAreCountedExactlyWhileCollectedConcurrently) {
    constexpr std::uint64_t total = 200'000;
    TraceRing<Stamp> ring(8, Stamp::of(0));
    std::atomic<bool> producing{true};
    std::uint64_t refusedByProducer = 0;

    std::thread producer([&] {
        for (std::uint64_t n = 1; n <= total; ++n) {
            if (!ring.push(Stamp::of(n))) {
                ++refusedByProducer;
            }
        }
        producing.store(false, std::memory_order_release);
    });

    std::atomic<std::uint64_t> collected{0};
    std::thread collector([&] {
        while (producing.load(std::memory_order_acquire)) {
            collected.fetch_add(ring.takeDroppedCount(), std::memory_order_relaxed);
            std::this_thread::yield();
        }
    });

    std::uint64_t received = 0;
    std::uint64_t last = 0;
    bool increasing = true;
    const auto take = [&] {
        while (const auto stamp = ring.pop()) {
            increasing = increasing && stamp->isWhole() && stamp->sequence > last;
            last = stamp->sequence;
            ++received;
        }
    };
    while (producing.load(std::memory_order_acquire)) {
        take();
    }
    take();
    producer.join();
    collector.join();
    collected.fetch_add(ring.takeDroppedCount(), std::memory_order_relaxed);

    EXPECT_TRUE(increasing);
    EXPECT_EQ(collected.load(), refusedByProducer);
    EXPECT_EQ(received + refusedByProducer, total);
}

#include "core/WindowOrder.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

constexpr std::uint32_t windowCount = 2000;

std::vector<std::uint32_t> ids(std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint32_t> list;
    for (std::uint32_t i = 0; i < count; ++i) {
        list.push_back(first + i);
    }
    return list;
}

// An order with every window focused once, newest first.
SwitcherCore::WindowMRU<std::uint32_t> focusedOrder(const std::vector<std::uint32_t>& live) {
    SwitcherCore::WindowMRU<std::uint32_t> mru;
    mru.reconcile(live);
    std::uint64_t stamp = 1;
    for (const std::uint32_t id : live) {
        mru.didFocus(id, stamp++);
    }
    return mru;
}

// A discovery pass that found the same windows again.
void BM_ReconcileUnchanged(benchmark::State& state) {
    const auto live = ids(1, windowCount);
    auto mru = focusedOrder(live);
    for (auto _ : state) {
        mru.reconcile(live);
        benchmark::DoNotOptimize(mru.order().data());
    }
}
BENCHMARK(BM_ReconcileUnchanged);

// A pass in which 20 windows closed and 20 new ones appeared, alternating between two sets.
void BM_ReconcileWithChurn(benchmark::State& state) {
    const auto before = ids(1, windowCount);
    auto after = ids(21, windowCount);
    auto mru = focusedOrder(before);
    bool flip = false;
    for (auto _ : state) {
        mru.reconcile(flip ? before : after);
        flip = !flip;
        benchmark::DoNotOptimize(mru.order().data());
    }
}
BENCHMARK(BM_ReconcileWithChurn);

// Start-up: nothing focused yet, the on-screen order seeds the order.
void BM_ReconcileWithInitialOrder(benchmark::State& state) {
    const auto live = ids(1, windowCount);
    std::vector<std::uint32_t> onScreen(live.rbegin(), live.rend());
    for (auto _ : state) {
        SwitcherCore::WindowMRU<std::uint32_t> mru;
        mru.reconcile(live, onScreen);
        benchmark::DoNotOptimize(mru.order().data());
    }
}
BENCHMARK(BM_ReconcileWithInitialOrder);

// A focus change that brings the oldest window to the front.
void BM_DidFocusOldest(benchmark::State& state) {
    auto mru = focusedOrder(ids(1, windowCount));
    for (auto _ : state) {
        mru.didFocus(mru.order().back());
        benchmark::DoNotOptimize(mru.order().data());
    }
}
BENCHMARK(BM_DidFocusOldest);

} // namespace

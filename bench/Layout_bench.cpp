// Laying out the panel for a large session: the grid of 1,000 cards and the cards a scrolled
// viewport shows, as the presenter computes them on every scroll and rebuild.

#include "core/Layout.h"

#include <benchmark/benchmark.h>

using namespace SwitcherCore;

namespace {

constexpr std::int64_t cardCount = 1000;
const CardMetrics metrics(1800, 13, 17);

// Building the layout and asking for the cards of the visible part, scrolled halfway down.
void BM_CardLayoutAndVisibleIndices(benchmark::State& state) {
    for (auto _ : state) {
        const CardLayout layout(cardCount, 1700, 900, metrics);
        const double offset = layout.contentHeight() / 2;
        auto visible = layout.visibleIndices(Rect(0, offset, layout.width(), 900));
        benchmark::DoNotOptimize(visible);
    }
}
BENCHMARK(BM_CardLayoutAndVisibleIndices);

// The whole content at once: every one of the 1,000 cards is examined and listed.
void BM_VisibleIndicesWholeContent(benchmark::State& state) {
    const CardLayout layout(cardCount, 1700, 900, metrics);
    const Rect all(0, 0, layout.width(), layout.contentHeight());
    for (auto _ : state) {
        auto visible = layout.visibleIndices(all);
        benchmark::DoNotOptimize(visible);
    }
    state.SetItemsProcessed(state.iterations() * cardCount);
}
BENCHMARK(BM_VisibleIndicesWholeContent);

// The origin of every card, as the presenter places the card pool.
void BM_CardOrigins(benchmark::State& state) {
    const CardLayout layout(cardCount, 1700, 900, metrics);
    for (auto _ : state) {
        for (std::int64_t i = 0; i < cardCount; ++i) {
            benchmark::DoNotOptimize(layout.origin(i));
        }
    }
    state.SetItemsProcessed(state.iterations() * cardCount);
}
BENCHMARK(BM_CardOrigins);

} // namespace

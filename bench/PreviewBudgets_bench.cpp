// The preview cache at its real size: 64 MiB of images keyed by window id, full with 1,000
// entries, so that every insert of a new window evicts the least recently used one.

#include "core/PreviewBudgets.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr std::int64_t previewBudget = 64 * 1024 * 1024;
constexpr std::int64_t entryCount = 1000;
constexpr std::int64_t entryBytes = previewBudget / entryCount;

struct Image {};
using Budget = SwitcherCore::ImageBudget<std::uint32_t, std::shared_ptr<const Image>>;

Budget fullBudget(std::uint32_t& nextWindow) {
    Budget budget(previewBudget);
    for (std::int64_t i = 0; i < entryCount; ++i) {
        budget.insert(nullptr, nextWindow++, entryBytes);
    }
    return budget;
}

// A new window's preview enters a full cache: one eviction per insert.
void BM_ImageBudgetInsertEvict(benchmark::State& state) {
    std::uint32_t nextWindow = 1;
    Budget budget = fullBudget(nextWindow);
    const auto image = std::make_shared<const Image>();
    for (auto _ : state) {
        budget.insert(image, nextWindow++, entryBytes);
    }
    benchmark::DoNotOptimize(budget.bytes());
    state.counters["entries"] = static_cast<double>(budget.count());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImageBudgetInsertEvict);

// A window's preview is captured again at its size: replaced in place, nothing evicted.
void BM_ImageBudgetReplace(benchmark::State& state) {
    std::uint32_t nextWindow = 1;
    Budget budget = fullBudget(nextWindow);
    const auto image = std::make_shared<const Image>();
    std::uint32_t window = 1;
    for (auto _ : state) {
        budget.insert(image, window, entryBytes);
        window = window % entryCount + 1;
    }
    benchmark::DoNotOptimize(budget.bytes());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImageBudgetReplace);

// Reading the previews of the visible cards: a lookup that moves the entry to the recent end.
void BM_ImageBudgetRead(benchmark::State& state) {
    std::uint32_t nextWindow = 1;
    Budget budget = fullBudget(nextWindow);
    std::uint32_t window = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(budget.value(window));
        window = window % entryCount + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ImageBudgetRead);

} // namespace

#include "core/SessionList.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

constexpr std::uint32_t windowCount = 2000;

struct Process {
    int pid;
    std::optional<double> launchDate;
    friend bool operator==(const Process&, const Process&) = default;
};

using Refresh = SwitcherCore::SessionRefresh<Process>;

// 2,000 windows spread over 50 processes.
struct Desktop {
    std::vector<std::uint32_t> frozen;
    Refresh::LiveWindows live;

    Desktop() {
        for (std::uint32_t id = 1; id <= windowCount; ++id) {
            frozen.push_back(id);
            live.emplace(id, Process{static_cast<int>(id % 50), 1.0});
        }
    }
};

// A snapshot during a session in which nothing changed.
void BM_SessionRefreshUnchanged(benchmark::State& state) {
    const Desktop desktop;
    for (auto _ : state) {
        const Refresh refresh(desktop.frozen, desktop.live, 1000, {}, 1.0, {}, false);
        benchmark::DoNotOptimize(refresh.windows.data());
    }
}
BENCHMARK(BM_SessionRefreshUnchanged);

// The selected card and 19 others vanished, one application entry was replaced by two
// windows, and a close in the selected card's process revealed three windows.
void BM_SessionRefreshVanishedReplacedAndClosed(benchmark::State& state) {
    Desktop desktop;
    for (std::uint32_t id = 1000; id < 2000; id += 50) {
        desktop.live.erase(id);
    }
    Refresh::Replacements replacements{{1500, {5001, 5002}}};
    desktop.live.emplace(5001, Process{0, 1.0});
    desktop.live.emplace(5002, Process{0, 1.0});
    for (std::uint32_t id = 6001; id <= 6003; ++id) {
        desktop.live.emplace(id, Process{1000 % 50, 1.0});
    }
    const std::vector<SwitcherCore::CloseFollowup<Process>> followups{
        {1000, Process{1000 % 50, 1.0}, 5002, 1001, 999, 3.0}};
    for (auto _ : state) {
        const Refresh refresh(desktop.frozen, desktop.live, 999, followups, 1.0, replacements,
                              false);
        benchmark::DoNotOptimize(refresh.windows.data());
    }
}
BENCHMARK(BM_SessionRefreshVanishedReplacedAndClosed);

} // namespace

// The input thread's per-event decisions: the key state machine over a typical session and a
// pointer move hit-tested against the panel.

#include "core/InputNavigation.h"

#include <benchmark/benchmark.h>

#include <array>

using namespace SwitcherCore;

namespace {

using K = SwitcherKey;

// One session as a person types it: Command down, Command-Tab, two more Tabs, a held Tab
// repeating, Shift back, a few arrows, a W that closes a window, then Command released. Key-ups
// included, the way the tap delivers them.
constexpr std::array<SwitcherInput, 22> session = {{
    {.key = K::command, .isDown = true, .commandHeld = true},
    {.key = K::tab, .isDown = true, .commandHeld = true},
    {.key = K::tab, .isDown = false, .commandHeld = true},
    {.key = K::tab, .isDown = true, .commandHeld = true},
    {.key = K::tab, .isDown = false, .commandHeld = true},
    {.key = K::tab, .isDown = true, .commandHeld = true},
    {.key = K::tab, .isDown = true, .commandHeld = true, .isRepeat = true},
    {.key = K::tab, .isDown = true, .commandHeld = true, .isRepeat = true},
    {.key = K::tab, .isDown = false, .commandHeld = true},
    {.key = K::shift, .isDown = true, .commandHeld = true},
    {.key = K::shift, .isDown = false, .commandHeld = true},
    {.key = K::right, .isDown = true, .commandHeld = true},
    {.key = K::right, .isDown = false, .commandHeld = true},
    {.key = K::down, .isDown = true, .commandHeld = true},
    {.key = K::down, .isDown = false, .commandHeld = true},
    {.key = K::left, .isDown = true, .commandHeld = true},
    {.key = K::left, .isDown = true, .commandHeld = true, .isRepeat = true},
    {.key = K::left, .isDown = false, .commandHeld = true},
    {.key = K::closeWindow, .isDown = true, .commandHeld = true},
    {.key = K::closeWindow, .isDown = false, .commandHeld = true},
    {.key = K::other, .isDown = true, .commandHeld = true},
    {.key = K::command, .isDown = false, .commandHeld = false},
}};

void BM_SwitcherInputStateHandle(benchmark::State& state) {
    SwitcherInputState input;
    for (auto _ : state) {
        for (const SwitcherInput& event : session) {
            InputDecision decision = input.handle(event, true);
            benchmark::DoNotOptimize(decision);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(session.size()));
}
BENCHMARK(BM_SwitcherInputStateHandle);

// Hit-testing pointer moves over a panel of 40 cards.
void BM_PointerSelectionMoved(benchmark::State& state) {
    const std::optional<PointerSurface> surface = PointerSurface(
        1, Rect(200, 100, 1700, 900), CardLayout(40, 1700, 900, CardMetrics(1800, 13, 17)), 120);
    PointerSelection selection;
    double x = 200;
    double y = 100;
    for (auto _ : state) {
        // Sweep the viewport so that cards, gaps and padding are all hit.
        x = x + 37 >= 1900 ? 200 : x + 37;
        y = y + 23 >= 1000 ? 100 : y + 23;
        auto action =
            selection.handle(PointerSelection::Event::moved, Point{x, y}, true, 1, surface);
        benchmark::DoNotOptimize(action);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointerSelectionMoved);

} // namespace

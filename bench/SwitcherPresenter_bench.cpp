// What one frame of the switcher presenter costs on the main thread, from the post to the
// applied panel: the first frame of a session with 100 cards (all cards configured and placed
// on cards made ahead, the panel revealed, previews asked for, the pointer surface handed over),
// and a frame that only moves the selection.

#include "support/PresenterFixture.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using presentertest::PresenterWorld;

constexpr int kCards = 100;

// Two catalogs of 100 windows whose names differ, so each first frame measures its names anew.
std::shared_ptr<const SwitcherApp::WindowSnapshot> catalog(const std::string& prefix,
                                                           std::uint64_t revision) {
    auto records = presentertest::windows(kCards);
    for (auto& record : records) {
        record.applicationName = prefix + record.applicationName;
    }
    return presentertest::snapshotOf(std::move(records), revision);
}

void settle(PresenterWorld& world) {
    world.driver->runInputWork();
    world.previews->requests.clear();
}

void BM_FirstFrameWith100Cards(benchmark::State& state) {
    PresenterWorld world;
    world.presenter->cardPool().preparedCount = kCards;
    world.presenter->cardPool().prepare(kCards);
    const std::shared_ptr<const SwitcherApp::WindowSnapshot> catalogs[] = {catalog("A ", 1),
                                                                           catalog("B ", 2)};
    std::uint64_t session = 0;
    for (auto _ : state) {
        ++session;
        // A new session on the other catalog: every card is configured and placed again.
        world.deliver(
            world.active(session, catalogs[session % 2], 1, world.now() - 1 - 1e-6 * session));
        settle(world);
    }
    state.counters["cards"] = static_cast<double>(world.presenter->cardPool().cards().size());
}
BENCHMARK(BM_FirstFrameWith100Cards);

void BM_SelectionOnlyFrame(benchmark::State& state) {
    PresenterWorld world;
    const auto snapshot = catalog("", 1);
    const double began = world.now() - 1;
    world.deliver(world.active(1, snapshot, 0, began));
    settle(world);
    std::int64_t index = 0;
    for (auto _ : state) {
        index = (index + 1) % 2;
        world.deliver(world.active(1, snapshot, index, began));
        settle(world);
    }
}
BENCHMARK(BM_SelectionOnlyFrame);

} // namespace

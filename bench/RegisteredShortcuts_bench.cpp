// keystay launched by the switcher: the time from the status pass that wants switching to
// keystay holding Command-Tab (its status byte "1" handed back to the main thread), with the real
// keystay beside this program, on real threads. One launch per repetition; the median of 20 is
// the figure. Every launch runs in a folder of its own, so no state of the user is touched.

#include "SwitcherApp/RegisteredShortcuts.h"
#include "bench/BenchSandbox.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>

namespace {

using SwitcherApp::RegisteredShortcuts;

// Runs the main loop until `condition` holds or 10 s pass.
bool runUntil(platform::Scheduler& scheduler, const std::function<bool()>& condition) {
    bool expired = false;
    auto timeout = scheduler.mainLoop().makeTimer(10, 0, [&] { expired = true; });
    auto poll = scheduler.mainLoop().makeTimer(0.0005, 0.0005, [] {});
    scheduler.mainLoop().runUntil([&] { return expired || condition(); });
    return condition();
}

void BM_LaunchUntilAvailable(benchmark::State& state) {
    static benchsupport::Sandbox sandbox;
    platform::posix::ThreadScheduler scheduler;
    platform::sim::SceneBuilder builder;
    builder.display();
    platform::sim::SimHost sim(scheduler, builder.desktop(),
                               platform::sim::loadBundle(platform::sim::executableFolder()));
    auto shortcuts = RegisteredShortcuts::make(sim.host());
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        shortcuts->update(true);
        if (!runUntil(scheduler, [&] { return shortcuts->available(); })) {
            state.SkipWithError("keystay did not answer");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // The next keystay must find the lease free.
        shortcuts->update(false);
        runUntil(scheduler, [&] { return shortcuts->childCount() == 0; });
    }
    shortcuts->shutdown();
}

BENCHMARK(BM_LaunchUntilAvailable)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

} // namespace

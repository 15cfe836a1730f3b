// The application's start-up on real threads, with the permissions granted: from the creation of
// the delegate and its launch to the first snapshot that holds every window of the scene (the
// complete catalog). The first snapshot the catalog delivers follows the start-up order and may
// hold few windows or none; the time to it is kept as the counter "first_ms".
//
// On the demo scene and on a scene of 500 windows (50 applications of 10 windows each), and, side
// by side in one run, on scenes of 1,000 and 10,000 windows (10 windows an application): each
// round starts both, and the counters give the median of each and the ratio of the medians
// ("complete_ratio"), which says how start-up grows with the windows.
#include "SwitcherApp/ApplicationDelegate.h"
#include "bench/BenchSandbox.h"
#include "bench/BenchScenes.h"
#include "platform/interface/Application.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneFile.h"
#include "platform/sim/SimHost.h"
#include "tests/app/ThumbnailServiceFixture.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

using SwitcherApp::ApplicationDelegate;
using Clock = std::chrono::steady_clock;

// Longer than any start-up of these scenes takes; a start-up that does not complete by then is
// reported as an error.
constexpr double kTimeout = 120;

platform::sim::Scene demoScene() {
    auto scene = platform::sim::readSceneFile(TOVALINE_SOURCE_DIR "/examples/demo-scene.json");
    if (!scene) {
        std::abort();
    }
    return *scene;
}

// The windows of the scene the catalog offers: every window but sheets and other attached or
// non-window elements.
std::size_t switchableWindows(const platform::sim::Scene& scene) {
    return static_cast<std::size_t>(
        std::count_if(scene.windows.begin(), scene.windows.end(), [](const auto& window) {
            return window.role == "AXWindow" && window.parent == 0;
        }));
}

std::size_t windowRecords(const SwitcherApp::WindowSnapshot& snapshot) {
    return static_cast<std::size_t>(
        std::count_if(snapshot.windows().begin(), snapshot.windows().end(), [](const auto& record) {
            return record.kind == SwitcherApp::WindowRecord::Kind::window;
        }));
}

struct StartUp {
    double first = 0;    // seconds to the first snapshot
    double complete = 0; // seconds to the first snapshot with every window
};

// One start-up of the application on `scene`; none when it did not complete in time.
std::optional<StartUp> startUpOnce(const benchsupport::Sandbox& sandbox,
                                   const platform::sim::Scene& scene) {
    const std::size_t windows = switchableWindows(scene);
    platform::posix::ThreadScheduler scheduler;
    auto desktop = platform::sim::Desktop::make(scene);
    platform::sim::SimHost sim(scheduler, desktop, platform::Bundle{sandbox.folder(), {}});
    platform::Application& application = sim.host().interfaceObjects.application();
    std::atomic<bool> expired{false};
    auto timer = scheduler.mainLoop().makeTimer(kTimeout, 0, [&] { expired = true; });
    const auto began = Clock::now();
    auto delegate = ApplicationDelegate::make(
        sim.host(), false, [] { return std::make_shared<thumbnailtest::FakeConnection>(); });
    application.setDelegate(delegate);
    application.finishLaunching();
    // Tested after every job of the main loop, so also after each delivery of a snapshot.
    std::optional<Clock::time_point> first;
    bool complete = false;
    scheduler.mainLoop().runUntil([&] {
        const auto& latest = delegate->latest();
        if (latest->revision() > 0 && !first) {
            first = Clock::now();
        }
        complete = latest->revision() > 0 && windowRecords(*latest) == windows;
        return complete || expired.load();
    });
    const auto ended = Clock::now();
    application.setDelegate(nullptr);
    delegate.reset();
    if (!complete || !first) {
        return std::nullopt;
    }
    return StartUp{std::chrono::duration<double>(*first - began).count(),
                   std::chrono::duration<double>(ended - began).count()};
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

platform::sim::Scene granted(platform::sim::Scene scene) {
    scene.accessibilityTrusted = true;
    scene.launchEvent.reset();
    return scene;
}

void startUp(benchmark::State& state, const platform::sim::Scene& base) {
    const benchsupport::Sandbox sandbox;
    const platform::sim::Scene scene = granted(base);
    std::vector<double> first;
    for (auto _ : state) {
        const auto measured = startUpOnce(sandbox, scene);
        if (!measured) {
            state.SkipWithError("the catalog did not hold every window in time");
            return;
        }
        state.SetIterationTime(measured->complete);
        first.push_back(measured->first * 1e3);
    }
    state.counters["first_ms"] = median(first);
}

void BM_StartUpToCompleteCatalogDemoScene(benchmark::State& state) {
    startUp(state, demoScene());
}
BENCHMARK(BM_StartUpToCompleteCatalogDemoScene)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StartUpToCompleteCatalog500Windows(benchmark::State& state) {
    startUp(state, benchsupport::windowsScene(50, 10));
}
BENCHMARK(BM_StartUpToCompleteCatalog500Windows)->UseManualTime()->Unit(benchmark::kMillisecond);

// Each round starts on 1,000 windows, then on 10,000; the time of a round is the two together.
void BM_StartUpToCompleteCatalog1000And10000Windows(benchmark::State& state) {
    const benchsupport::Sandbox sandbox;
    const platform::sim::Scene small = granted(benchsupport::windowsScene(100, 10));
    const platform::sim::Scene large = granted(benchsupport::windowsScene(1000, 10));
    std::vector<double> completeSmall, completeLarge, firstSmall, firstLarge;
    for (auto _ : state) {
        const auto a = startUpOnce(sandbox, small);
        const auto b = startUpOnce(sandbox, large);
        if (!a || !b) {
            state.SkipWithError("the catalog did not hold every window in time");
            return;
        }
        state.SetIterationTime(a->complete + b->complete);
        completeSmall.push_back(a->complete * 1e3);
        completeLarge.push_back(b->complete * 1e3);
        firstSmall.push_back(a->first * 1e3);
        firstLarge.push_back(b->first * 1e3);
    }
    state.counters["complete_1000_ms"] = median(completeSmall);
    state.counters["complete_10000_ms"] = median(completeLarge);
    state.counters["complete_ratio"] = median(completeLarge) / median(completeSmall);
    state.counters["first_1000_ms"] = median(firstSmall);
    state.counters["first_10000_ms"] = median(firstLarge);
}
BENCHMARK(BM_StartUpToCompleteCatalog1000And10000Windows)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

} // namespace

// The application's start-up on real threads: from the creation of the delegate and its launch to
// the first snapshot the catalog delivers to the main thread, with the permissions granted. On
// the demo scene, and on a scene of 500 windows (50 applications of 10 windows each).
#include "SwitcherApp/ApplicationDelegate.h"
#include "bench/BenchSandbox.h"
#include "bench/BenchScenes.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneFile.h"
#include "platform/sim/SimHost.h"
#include "tests/app/ThumbnailServiceFixture.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

namespace {

using SwitcherApp::ApplicationDelegate;

platform::sim::Scene demoScene() {
    auto scene = platform::sim::readSceneFile(TOVALINE_SOURCE_DIR "/examples/demo-scene.json");
    if (!scene) {
        std::abort();
    }
    return *scene;
}

void startUp(benchmark::State& state, const platform::sim::Scene& base) {
    const benchsupport::Sandbox sandbox;
    platform::sim::Scene scene = base;
    scene.accessibilityTrusted = true;
    scene.launchEvent.reset();
    for (auto _ : state) {
        platform::posix::ThreadScheduler scheduler;
        auto desktop = platform::sim::Desktop::make(scene);
        platform::sim::SimHost sim(scheduler, desktop, platform::Bundle{sandbox.folder(), {}});
        platform::Application& application = sim.host().interfaceObjects.application();
        const auto began = std::chrono::steady_clock::now();
        auto delegate = ApplicationDelegate::make(
            sim.host(), false, [] { return std::make_shared<thumbnailtest::FakeConnection>(); });
        application.setDelegate(delegate);
        application.finishLaunching();
        scheduler.mainLoop().runUntil([&] { return delegate->latest()->revision() > 0; });
        const auto took = std::chrono::steady_clock::now() - began;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        benchmark::DoNotOptimize(delegate->latest()->windows().size());
        application.setDelegate(nullptr);
        delegate.reset();
    }
}

void BM_StartUpToFirstSnapshotDemoScene(benchmark::State& state) {
    startUp(state, demoScene());
}
BENCHMARK(BM_StartUpToFirstSnapshotDemoScene)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StartUpToFirstSnapshot500Windows(benchmark::State& state) {
    startUp(state, benchsupport::windowsScene(50, 10));
}
BENCHMARK(BM_StartUpToFirstSnapshot500Windows)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

// The application's start-up on real threads: from the creation of the delegate and its launch to
// the first snapshot the catalog delivers to the main thread, with the permissions granted. On
// the demo scene, and on a scene of 500 windows (50 applications of 10 windows each).
#include "SwitcherApp/ApplicationDelegate.h"
#include "bench/BenchSupport.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SceneFile.h"
#include "platform/sim/SimHost.h"
#include "tests/app/ThumbnailServiceFixture.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using SwitcherApp::ApplicationDelegate;

// Private simulation and XDG folders for the run, so nothing of the user's is read or written.
struct Folders {
    Folders() {
        std::string base = (std::filesystem::temp_directory_path() / "tovaline-bench-XXXXXX");
        if (::mkdtemp(base.data()) == nullptr) {
            std::abort();
        }
        folder = base;
        for (const char* name : {"sim", "cache", "data", "config"}) {
            std::filesystem::create_directories(folder / name);
        }
        std::filesystem::permissions(folder / "sim", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        ::setenv("TOVALINE_SIM_DIR", (folder / "sim").c_str(), 1);
        ::setenv("TOVALINE_SYMBOLIC_HOTKEYS", (folder / "symbolic-hotkeys").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    }
    ~Folders() {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
    std::filesystem::path folder;
};

platform::sim::Scene demoScene() {
    auto scene = platform::sim::readSceneFile(TOVALINE_SOURCE_DIR "/examples/demo-scene.json");
    if (!scene) {
        std::abort();
    }
    return *scene;
}

platform::sim::Scene windowsScene(int applications, int windowsEach) {
    platform::sim::SceneBuilder builder;
    builder.display();
    for (int a = 0; a < applications; ++a) {
        const auto pid = builder.application("App " + std::to_string(a));
        for (int w = 0; w < windowsEach; ++w) {
            builder.window(pid, "Window " + std::to_string(w));
        }
        if (a == 0) {
            builder.activate(pid);
        }
    }
    return builder.scene();
}

void startUp(benchmark::State& state, const platform::sim::Scene& base) {
    const Folders folders;
    platform::sim::Scene scene = base;
    scene.accessibilityTrusted = true;
    scene.launchEvent.reset();
    for (auto _ : state) {
        platform::posix::ThreadScheduler scheduler;
        auto desktop = platform::sim::Desktop::make(scene);
        platform::sim::SimHost sim(scheduler, desktop, platform::Bundle{folders.folder, {}});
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
    startUp(state, windowsScene(50, 10));
}
BENCHMARK(BM_StartUpToFirstSnapshot500Windows)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

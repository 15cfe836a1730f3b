// What a discovery pass costs the catalog: 50 applications with 20 windows each on the
// simulated desktop, on real threads, without simulated latency. From `start` until every
// application's first pass is finished: registration, observers, the window list, admission of
// every window, the remote stage and the merges. Reported as time per window, beside the calls
// the simulated desktop served per window.

#include "SwitcherApp/WindowService.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr int kApplications = 50;
constexpr int kWindowsPerApplication = 20;

platform::sim::Scene scene() {
    platform::sim::SceneBuilder builder;
    builder.display();
    for (int a = 0; a < kApplications; ++a) {
        const auto pid = builder.application("App " + std::to_string(a));
        for (int w = 0; w < kWindowsPerApplication; ++w) {
            builder.window(pid, "Window " + std::to_string(w));
        }
    }
    return builder.scene();
}

void DiscoveryPassPerWindow(benchmark::State& state) {
    platform::posix::ThreadScheduler scheduler;
    const platform::sim::Scene layout = scene();
    double desktopCalls = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto desktop = platform::sim::Desktop::make(layout);
        auto sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        auto service = SwitcherApp::WindowService::make(
            sim->host(), SwitcherApp::UpdateWindowOrderStore(
                             "local.bench", [] { return std::optional<std::string>("boot"); },
                             [] { return 1.0; }));
        std::atomic<int> finished{0};
        platform::MainLoop& main = scheduler.mainLoop();
        service->onDiscoverySlice = [&finished, &main](const SwitcherApp::DiscoverySliceReport& r) {
            if (r.finished) {
                finished.fetch_add(1, std::memory_order_release);
                main.post([] {}); // the main loop tests its condition after a job
            }
        };
        state.ResumeTiming();

        service->start();
        scheduler.mainLoop().runUntil(
            [&] { return finished.load(std::memory_order_acquire) >= kApplications; });

        state.PauseTiming();
        desktopCalls += static_cast<double>(desktop->callCount());
        std::weak_ptr<SwitcherApp::WindowService> weak = service;
        service.reset();
        while (!weak.expired()) {
            std::this_thread::yield();
        }
        sim.reset();
        state.ResumeTiming();
    }
    const double windows = kApplications * kWindowsPerApplication;
    state.counters["per_window"] = benchmark::Counter(
        windows, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["desktop_calls_per_window"] =
        benchmark::Counter(desktopCalls / windows, benchmark::Counter::kAvgIterations);
}
BENCHMARK(DiscoveryPassPerWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

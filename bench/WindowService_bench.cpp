// What a discovery pass costs the catalog: 50 applications with 20 windows each on the
// simulated desktop, on real threads, without simulated latency. From `start` until every
// application's first pass is finished: registration, observers, the window list, admission of
// every window, the remote stage and the merges. Reported as time per window, beside the CPU time
// each of the catalog's threads spent per window and the calls the simulated desktop served per
// window.

#include "SwitcherApp/WindowService.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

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

// CPU seconds each thread of this process has run so far (the scheduler's count, in
// nanoseconds), summed by thread name.
std::map<std::string, double> cpuByThread() {
    std::map<std::string, double> seconds;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::ifstream schedstat(task.path() / "schedstat");
        std::string name;
        double ran = 0;
        if (std::getline(comm, name) && schedstat >> ran) {
            seconds[name] += ran / 1e9;
        }
    }
    return seconds;
}

void DiscoveryPassPerWindow(benchmark::State& state) {
    platform::posix::ThreadScheduler scheduler;
    const platform::sim::Scene layout = scene();
    const double windows = kApplications * kWindowsPerApplication;
    std::map<std::string, double> cpu;
    double calls = 0;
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
        const std::map<std::string, double> before = cpuByThread();
        state.ResumeTiming();

        service->start();
        scheduler.mainLoop().runUntil(
            [&] { return finished.load(std::memory_order_acquire) >= kApplications; });

        state.PauseTiming();
        // The catalog's threads end with the service: read them first.
        for (const auto& [name, seconds] : cpuByThread()) {
            const auto earlier = before.find(name);
            cpu[name] += seconds - (earlier == before.end() ? 0 : earlier->second);
        }
        calls += static_cast<double>(desktop->callCount());
        service->shutdown();
        service.reset();
        sim.reset();
        state.ResumeTiming();
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["per_window"] = benchmark::Counter(
        windows, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["desktop_calls_per_window"] = calls / rounds / windows;
    for (const auto& [name, seconds] : cpu) {
        if (seconds > 0) {
            state.counters["cpu_us_per_window:" + name] = seconds / rounds / windows * 1e6;
        }
    }
}
BENCHMARK(DiscoveryPassPerWindow)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

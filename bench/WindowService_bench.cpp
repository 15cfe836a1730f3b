// What a discovery pass costs the catalog: 50 applications with 20 windows each on the
// simulated desktop, on real threads, without simulated latency. From `start` until every
// application's first pass is finished: registration, observers, the window list, admission of
// every window, the remote stage and the merges. Reported as time per window, beside the CPU time
// each of the catalog's threads spent per window and the calls the simulated desktop served per
// window.
//
// How discovery grows with the windows: side by side in one run, 1,000 and 10,000 windows (10
// windows an application), each from `start` until every application's first pass is finished
// and the main thread has a snapshot holding every window. The counters give the median of each,
// the ratio of the medians ("ratio"), and for each size the snapshots delivered and the records
// they carried.

#include "SwitcherApp/WindowService.h"
#include "bench/BenchScenes.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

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

struct Discovery {
    double seconds = 0;
    double snapshots = 0;
    double records = 0; // carried by the snapshots delivered
    // CPU seconds of each thread of the process meanwhile, by thread name.
    std::map<std::string, double> cpu;
};

// Discovers every window of `layout` (`applications` applications) once.
Discovery discover(platform::posix::ThreadScheduler& scheduler, const platform::sim::Scene& layout,
                   int applications) {
    const std::size_t windows = layout.windows.size();
    auto desktop = platform::sim::Desktop::make(layout);
    auto sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
    auto service = SwitcherApp::WindowService::make(
        sim->host(),
        SwitcherApp::UpdateWindowOrderStore(
            "local.bench", [] { return std::optional<std::string>("boot"); }, [] { return 1.0; }));
    // The applications whose first pass is finished; state queue.
    std::unordered_set<std::int32_t> finishedPids;
    std::atomic<int> finished{0};
    platform::MainLoop& main = scheduler.mainLoop();
    service->onDiscoverySlice = [&](const SwitcherApp::DiscoverySliceReport& r) {
        if (r.finished && !r.stale && finishedPids.insert(r.pid).second) {
            finished.fetch_add(1, std::memory_order_release);
            main.post([] {}); // the main loop tests its condition after a job
        }
    };
    Discovery result;
    std::size_t held = 0;
    service->onSnapshot = [&](std::shared_ptr<const SwitcherApp::WindowSnapshot> snapshot) {
        ++result.snapshots;
        result.records += static_cast<double>(snapshot->windows().size());
        held = snapshot->windows().size();
    };
    const std::map<std::string, double> before = cpuByThread();
    const auto began = std::chrono::steady_clock::now();
    service->start();
    main.runUntil([&] {
        return finished.load(std::memory_order_acquire) >= applications && held == windows;
    });
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    for (const auto& [name, seconds] : cpuByThread()) {
        const auto earlier = before.find(name);
        result.cpu[name] = seconds - (earlier == before.end() ? 0 : earlier->second);
    }
    service->shutdown();
    return result;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void DiscoveryOf1000And10000Windows(benchmark::State& state) {
    platform::posix::ThreadScheduler scheduler;
    const platform::sim::Scene small = benchsupport::windowsScene(100, 10);
    const platform::sim::Scene large = benchsupport::windowsScene(1000, 10);
    std::vector<double> smallMs, largeMs;
    std::map<std::string, std::vector<double>> largeCpu;
    std::vector<double> smallCpuMs, largeCpuMs;
    const auto total = [](const Discovery& d) {
        double seconds = 0;
        for (const auto& [name, spent] : d.cpu) {
            seconds += spent;
        }
        return seconds * 1e3;
    };
    Discovery lastSmall, lastLarge;
    for (auto _ : state) {
        lastSmall = discover(scheduler, small, 100);
        lastLarge = discover(scheduler, large, 1000);
        state.SetIterationTime(lastSmall.seconds + lastLarge.seconds);
        smallMs.push_back(lastSmall.seconds * 1e3);
        largeMs.push_back(lastLarge.seconds * 1e3);
        smallCpuMs.push_back(total(lastSmall));
        largeCpuMs.push_back(total(lastLarge));
        for (const auto& [name, seconds] : lastLarge.cpu) {
            largeCpu[name].push_back(seconds * 1e3);
        }
    }
    state.counters["ms_1000"] = median(smallMs);
    state.counters["ms_10000"] = median(largeMs);
    state.counters["ratio"] = median(largeMs) / median(smallMs);
    state.counters["cpu_ms_1000"] = median(smallCpuMs);
    state.counters["cpu_ms_10000"] = median(largeCpuMs);
    state.counters["cpu_ratio"] = median(largeCpuMs) / median(smallCpuMs);
    state.counters["snapshots_1000"] = lastSmall.snapshots;
    state.counters["snapshots_10000"] = lastLarge.snapshots;
    state.counters["records_1000"] = lastSmall.records;
    state.counters["records_10000"] = lastLarge.records;
    for (const auto& [name, milliseconds] : largeCpu) {
        if (median(milliseconds) >= 1) {
            state.counters["cpu_ms_10000:" + name] = median(milliseconds);
        }
    }
}
BENCHMARK(DiscoveryOf1000And10000Windows)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

} // namespace

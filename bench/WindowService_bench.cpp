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
#include <sstream>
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

// CPU seconds (user and system) each thread of this process has spent so far, summed by thread
// name.
std::map<std::string, double> cpuByThread() {
    std::map<std::string, double> seconds;
    const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (name) state ... utime stime: the name may hold spaces, so read from its ')'.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double user = 0;
        double system = 0;
        for (int index = 3; index <= 15 && rest >> field; ++index) {
            if (index == 14) {
                user = std::stod(field);
            } else if (index == 15) {
                system = std::stod(field);
            }
        }
        seconds[line.substr(open + 1, close - open - 1)] += (user + system) * tick;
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

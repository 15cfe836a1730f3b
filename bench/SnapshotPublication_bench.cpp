// What a publication of the catalog costs with 1,000 windows (50 applications with 20 windows
// each on the simulated desktop, catalogued first): a publication that finds nothing changed, one
// that builds and posts a new snapshot, and, as the yardstick, copying the same 1,000 records.

#include "SwitcherApp/WindowService.h"
#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

constexpr int kApplications = 50;
constexpr int kWindowsPerApplication = 20;

struct Catalog {
    Catalog() {
        platform::sim::SceneBuilder builder;
        builder.display();
        for (int a = 0; a < kApplications; ++a) {
            const auto pid = builder.application("App " + std::to_string(a));
            pids.push_back(pid);
            for (int w = 0; w < kWindowsPerApplication; ++w) {
                builder.window(pid, "Window " + std::to_string(w));
            }
        }
        desktop = builder.desktop();
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        service = SwitcherApp::WindowService::make(
            sim->host(), SwitcherApp::UpdateWindowOrderStore(
                             "local.bench", [] { return std::optional<std::string>("boot"); },
                             [] { return 1.0; }));
        service->onSnapshot = [this](std::shared_ptr<const SwitcherApp::WindowSnapshot> s) {
            delivered = std::move(s);
        };
        service->start();
        scheduler.runUntilIdle();
    }
    ~Catalog() {
        service.reset();
        scheduler.runUntilIdle();
    }

    platform::ManualScheduler scheduler;
    std::vector<std::int32_t> pids;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::shared_ptr<SwitcherApp::WindowService> service;
    std::shared_ptr<const SwitcherApp::WindowSnapshot> delivered;
};

void PublishUnchanged(benchmark::State& state) {
    Catalog catalog;
    if (catalog.service->allRecords().size() != kApplications * kWindowsPerApplication) {
        state.SkipWithError("the catalog is not complete");
        return;
    }
    const std::uint64_t revision = catalog.service->publishedRevision();
    for (auto _ : state) {
        catalog.service->publishSnapshot();
    }
    if (catalog.service->publishedRevision() != revision) {
        state.SkipWithError("an unchanged catalog was published");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PublishUnchanged);

// Each round flips quick-switch readiness, so every publication builds and posts a snapshot of
// all 1,000 records.
void PublishChanged(benchmark::State& state) {
    Catalog catalog;
    auto& restored = catalog.service->restoredOrderForTesting();
    const SwitcherApp::RestoredWindowOrder missing{
        {SwitcherApp::UpdateWindowIdentity{catalog.pids.front(), 1, 4242}}, {}};
    const std::uint64_t revision = catalog.service->publishedRevision();
    std::int64_t rounds = 0;
    for (auto _ : state) {
        if (rounds++ % 2 == 0) {
            restored = missing;
        } else {
            restored.reset();
        }
        catalog.service->publishSnapshot();
        state.PauseTiming();
        catalog.scheduler.runUntilIdle(); // delivery on the main loop
        state.ResumeTiming();
    }
    if (catalog.service->publishedRevision() - revision != static_cast<std::uint64_t>(rounds) ||
        !catalog.delivered || catalog.delivered->windows().size() != 1000) {
        state.SkipWithError("not every round published the whole catalog");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PublishChanged);

void CopyRecords(benchmark::State& state) {
    Catalog catalog;
    const std::vector<SwitcherApp::WindowRecord> records = catalog.service->allRecords();
    for (auto _ : state) {
        std::vector<SwitcherApp::WindowRecord> copy = records;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CopyRecords);

} // namespace

// What a publication of the catalog costs with 1,000 windows (50 applications with 20 windows
// each on the simulated desktop, catalogued first), beside the yardstick of copying the same
// 1,000 records: a publication that finds nothing changed, one after a focus change (a new
// order, so a new snapshot), and one whose only change is quick-switch readiness (a new snapshot
// of the same order). Each publication runs on the catalog's state queue; only the publication
// itself is timed, not the hop to the queue or the delivery on the main loop.

#include "SwitcherApp/WindowService.h"
#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"
#include "tests/app/WindowServiceTesting.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using SwitcherApp::WindowService;
using Testing = SwitcherApp::WindowServiceTesting;

constexpr int kApplications = 50;
constexpr int kWindowsPerApplication = 20;
constexpr std::size_t kRecords = kApplications * kWindowsPerApplication;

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
        service = WindowService::make(
            sim->host(), SwitcherApp::UpdateWindowOrderStore(
                             "local.bench", [] { return std::optional<std::string>("boot"); },
                             [] { return 1.0; }));
        service->onSnapshot = [this](std::shared_ptr<const SwitcherApp::WindowSnapshot> s) {
            delivered = std::move(s);
        };
        service->start();
        scheduler.runUntilIdle();
    }

    bool complete() { return Testing::onState(*service, Testing::allRecords).size() == kRecords; }

    // Runs `prepare` and then one publication on the state queue, delivers what it posted, and
    // gives the seconds the publication took.
    template <typename Prepare> double publish(Prepare prepare) {
        const double seconds = Testing::onState(*service, [&](WindowService& s) {
            prepare(s);
            const auto started = std::chrono::steady_clock::now();
            Testing::publishSnapshot(s);
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                .count();
        });
        scheduler.runUntilIdle();
        return seconds;
    }

    platform::ManualScheduler scheduler;
    std::vector<std::int32_t> pids;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::shared_ptr<WindowService> service;
    std::shared_ptr<const SwitcherApp::WindowSnapshot> delivered;
};

void PublishUnchanged(benchmark::State& state) {
    Catalog catalog;
    if (!catalog.complete()) {
        state.SkipWithError("the catalog is not complete");
        return;
    }
    const std::uint64_t revision = Testing::publishedRevision(*catalog.service);
    for (auto _ : state) {
        state.SetIterationTime(catalog.publish([](WindowService&) {}));
    }
    if (Testing::publishedRevision(*catalog.service) != revision) {
        state.SkipWithError("an unchanged catalog was published");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PublishUnchanged)->UseManualTime();

// Each round focuses the other of two windows, which moves it to the front: every publication
// builds and posts a snapshot of all 1,000 records in a new order.
void PublishFocusChange(benchmark::State& state) {
    Catalog catalog;
    if (!catalog.complete()) {
        state.SkipWithError("the catalog is not complete");
        return;
    }
    // The two least recently used windows: neither is in front when the rounds begin.
    const std::vector<SwitcherApp::WindowRecord>& published = catalog.delivered->windows();
    const SwitcherApp::WindowRecord focus[2] = {published.back(), published[published.size() - 2]};
    std::uint64_t stamp = catalog.sim->host().clock.uptimeNanoseconds();
    const std::uint64_t revision = Testing::publishedRevision(*catalog.service);
    std::int64_t rounds = 0;
    for (auto _ : state) {
        const SwitcherApp::WindowRecord& focused = focus[rounds++ % 2];
        state.SetIterationTime(catalog.publish(
            [&](WindowService& s) { Testing::recordFocus(s, focused, ++stamp, 0, false); }));
    }
    if (Testing::publishedRevision(*catalog.service) - revision !=
            static_cast<std::uint64_t>(rounds) ||
        !catalog.delivered || catalog.delivered->windows().size() != kRecords ||
        catalog.delivered->windows().front().id != focus[(rounds - 1) % 2].id) {
        state.SkipWithError("not every round published the whole catalog in its new order");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PublishFocusChange)->UseManualTime();

// Each round flips quick-switch readiness, so every publication builds and posts a snapshot of
// all 1,000 records in the same order.
void PublishNewSnapshot(benchmark::State& state) {
    Catalog catalog;
    const SwitcherApp::RestoredWindowOrder missing{
        {SwitcherApp::UpdateWindowIdentity{catalog.pids.front(), 1, 4242}}, {}};
    const std::uint64_t revision = Testing::publishedRevision(*catalog.service);
    std::int64_t rounds = 0;
    for (auto _ : state) {
        const bool flip = rounds++ % 2 == 0;
        state.SetIterationTime(catalog.publish([&](WindowService& s) {
            auto& restored = Testing::restoredOrder(s);
            if (flip) {
                restored = missing;
            } else {
                restored.reset();
            }
        }));
    }
    if (Testing::publishedRevision(*catalog.service) - revision !=
            static_cast<std::uint64_t>(rounds) ||
        !catalog.delivered || catalog.delivered->windows().size() != kRecords) {
        state.SkipWithError("not every round published the whole catalog");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PublishNewSnapshot)->UseManualTime();

void CopyRecords(benchmark::State& state) {
    Catalog catalog;
    const std::vector<SwitcherApp::WindowRecord> records =
        Testing::onState(*catalog.service, Testing::allRecords);
    for (auto _ : state) {
        std::vector<SwitcherApp::WindowRecord> copy = records;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CopyRecords);

} // namespace

// What a publication of the catalog costs, beside the yardstick of copying the same records. The
// catalog has 20 windows an application on the simulated desktop, catalogued first. Each
// publication runs on the catalog's state queue; only the publication itself is timed, not the
// hop to the queue or the delivery on the main loop.
//
// With 1,000 windows, each case in its own loop: a publication that finds nothing changed, one
// after a focus change (a new order, so a new snapshot), one after the restored order was set or
// cleared (which moves every record in the base order and flips quick-switch readiness), one
// that a forced refresh makes deliver an unchanged catalog again (a new snapshot of the same
// order), and the copy of the records.
//
// Side by side, at 1,000 and 10,000 windows: each round copies the published records, publishes
// the unchanged catalog, copies them again and publishes after a focus change, so that the copy
// and the publications find the caches alike. The counters give the median of each and the ratio
// of each publication's median to the copy's ("unchanged_x_copy", "focus_x_copy").

#include "SwitcherApp/WindowService.h"
#include "platform/ManualScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"
#include "support/WindowServiceTesting.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using SwitcherApp::WindowService;
using Testing = SwitcherApp::WindowServiceTesting;

constexpr int kWindowsPerApplication = 20;
constexpr std::size_t kRecords = 1000;

struct Catalog {
    explicit Catalog(std::size_t records = kRecords) : records(records) {
        platform::sim::SceneBuilder builder;
        builder.display();
        for (std::size_t a = 0; a < records / kWindowsPerApplication; ++a) {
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

    bool complete() { return Testing::onState(*service, Testing::allRecords).size() == records; }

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

    std::size_t records;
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

// Each round sets or clears a restored order that names one missing window: quick-switch
// readiness flips, so every publication builds and posts a snapshot of all 1,000 records in the
// same order, and the changed restored order places every record in the base order again.
void PublishRestoredOrderChange(benchmark::State& state) {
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
BENCHMARK(PublishRestoredOrderChange)->UseManualTime();

// Each round forgets the last snapshot, as a forced refresh does, so every publication builds and
// posts a snapshot of all 1,000 records in the same order.
void PublishForcedRedelivery(benchmark::State& state) {
    Catalog catalog;
    const std::uint64_t revision = Testing::publishedRevision(*catalog.service);
    for (auto _ : state) {
        state.SetIterationTime(
            catalog.publish([](WindowService& s) { Testing::forgetLastPublished(s); }));
    }
    if (Testing::publishedRevision(*catalog.service) - revision !=
            static_cast<std::uint64_t>(state.iterations()) ||
        !catalog.delivered || catalog.delivered->windows().size() != kRecords) {
        state.SkipWithError("not every round published the whole catalog");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PublishForcedRedelivery)->UseManualTime();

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

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Seconds to copy the records of the last delivered snapshot.
double copyRecords(const Catalog& catalog) {
    const std::vector<SwitcherApp::WindowRecord>& records = catalog.delivered->windows();
    const auto started = std::chrono::steady_clock::now();
    std::vector<SwitcherApp::WindowRecord> copy = records;
    benchmark::DoNotOptimize(copy.data());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    benchmark::ClobberMemory();
    return seconds;
}

void PublishBesideCopy(benchmark::State& state) {
    Catalog catalog(static_cast<std::size_t>(state.range(0)));
    if (!catalog.complete() || !catalog.delivered ||
        catalog.delivered->windows().size() != catalog.records) {
        state.SkipWithError("the catalog is not complete");
        return;
    }
    const std::vector<SwitcherApp::WindowRecord>& published = catalog.delivered->windows();
    const SwitcherApp::WindowRecord focus[2] = {published.back(), published[published.size() - 2]};
    std::uint64_t stamp = catalog.sim->host().clock.uptimeNanoseconds();
    const std::uint64_t revision = Testing::publishedRevision(*catalog.service);
    std::vector<double> copy, unchanged, focused;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        const SwitcherApp::WindowRecord& next = focus[rounds++ % 2];
        const double copyBefore = copyRecords(catalog);
        const double same = catalog.publish([](WindowService&) {});
        const double copyAfter = copyRecords(catalog);
        const double moved = catalog.publish(
            [&](WindowService& s) { Testing::recordFocus(s, next, ++stamp, 0, false); });
        state.SetIterationTime(copyBefore + same + copyAfter + moved);
        copy.push_back(copyBefore * 1e9);
        copy.push_back(copyAfter * 1e9);
        unchanged.push_back(same * 1e9);
        focused.push_back(moved * 1e9);
    }
    // Only the focus changes built snapshots, each of the whole catalog in its new order.
    if (Testing::publishedRevision(*catalog.service) - revision !=
            static_cast<std::uint64_t>(rounds) ||
        catalog.delivered->windows().size() != catalog.records ||
        catalog.delivered->windows().front().id != focus[(rounds - 1) % 2].id) {
        state.SkipWithError("the rounds did not publish as they should");
    }
    state.counters["copy_ns"] = median(copy);
    state.counters["unchanged_ns"] = median(unchanged);
    state.counters["focus_ns"] = median(focused);
    state.counters["unchanged_x_copy"] = median(unchanged) / median(copy);
    state.counters["focus_x_copy"] = median(focused) / median(copy);
}
BENCHMARK(PublishBesideCopy)->Arg(1000)->Arg(10000)->UseManualTime();

} // namespace

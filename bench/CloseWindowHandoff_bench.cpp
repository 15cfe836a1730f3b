// What the close-window hand-off costs before a close: `plan` and `execute` for the focused
// window of the frontmost application, on a desktop of 200 on-screen windows of 100
// applications, on real threads and the simulated desktop without simulated latency. The window
// right behind belongs to another application, so every round plans, focuses the destination
// and confirms it; the next round hands focus back the other way.

#include "SwitcherApp/CloseWindowHandoff.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kApplications = 100;
constexpr int kWindowsPerApplication = 2;

void PlanAndExecutePerClose(benchmark::State& state) {
    platform::sim::SceneBuilder builder;
    builder.display();
    std::vector<std::int32_t> pids;
    for (int a = 0; a < kApplications; ++a) {
        pids.push_back(builder.application("App " + std::to_string(a)));
    }
    // Front to back: each application's first window, then each one's second.
    for (int w = 0; w < kWindowsPerApplication; ++w) {
        for (const auto pid : pids) {
            builder.window(pid, "Window " + std::to_string(w));
        }
    }
    builder.activate(pids.front());
    platform::posix::ThreadScheduler scheduler;
    auto desktop = builder.desktop();
    auto sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
    const platform::Host& host = sim->host();

    // The catalog's records of every window.
    std::vector<SwitcherApp::WindowRecord> records;
    for (const auto& w : desktop->scene().windows) {
        SwitcherApp::WindowRecord record;
        record.id = w.number;
        record.process = {w.owner, host.workspace.runningApplication(w.owner)->launchDate};
        record.element = *desktop->windowElement(w.number);
        record.serverID = w.number;
        record.title = w.title;
        records.push_back(std::move(record));
    }
    auto recordOf = [&](std::uint32_t number) -> const SwitcherApp::WindowRecord& {
        for (const auto& record : records) {
            if (record.serverID == number) {
                return record;
            }
        }
        return records.front();
    };

    SwitcherApp::CloseWindowHandoff handoff(host);
    const std::function<bool()> current = [] { return true; };
    std::uint64_t handedOff = 0;
    const std::uint64_t callsBefore = desktop->callCount();
    for (auto _ : state) {
        // The focused window of the frontmost application closes next.
        const std::int32_t front = *desktop->scene().frontmost;
        const auto& source = recordOf(desktop->focusedWindowNumber(front));
        const auto plan = handoff.plan(source, records, current);
        handedOff += plan && handoff.execute(*plan, current);
    }
    state.counters["handed_off"] =
        static_cast<double>(handedOff) / static_cast<double>(state.iterations());
    state.counters["on_screen_windows"] = static_cast<double>(records.size());
    state.counters["desktop_calls_per_close"] =
        static_cast<double>(desktop->callCount() - callsBefore) /
        static_cast<double>(state.iterations());
}
BENCHMARK(PlanAndExecutePerClose)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

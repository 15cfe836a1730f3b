// What an activation costs, on real threads and the simulated desktop without simulated
// latency:
// - CommitToRaise: from `requestActivation` on the calling (input) thread to the window's raise
//   in the desktop, through the drain, the catalog lookup, admission, the pump and the job up to
//   its "AXRaise". Commits alternate between two applications' windows; the median and the 99th
//   percentile are reported as counters.
// - BareHop: the reference for CommitToRaise, the least a hand-off to another thread costs: from
//   notifying a condition variable to the parked thread running, measured the same way.
// - The intake's cost per call on the input thread, with the heap allocations that thread made
//   per call (there should be none).

#include "SwitcherApp/WindowActivator.h"
#include "bench/BenchSupport.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using SwitcherCore::WindowOperation;

std::uint64_t steadyNanoseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The catalog and the activator on two applications with two windows each.
struct Setup {
    Setup() {
        platform::sim::SceneBuilder builder;
        builder.display();
        for (const char* name : {"First", "Second"}) {
            const auto pid = builder.application(name);
            windows.push_back(builder.window(pid, std::string(name) + " 1"));
            builder.window(pid, std::string(name) + " 2");
        }
        builder.activate(builder.scene().processes.front().pid);
        desktop = builder.desktop();
        sim = std::make_unique<platform::sim::SimHost>(scheduler, desktop);
        service = SwitcherApp::WindowService::make(
            sim->host(), SwitcherApp::UpdateWindowOrderStore(
                             "local.bench", [] { return std::optional<std::string>("boot"); },
                             [] { return 1.0; }));
        std::shared_ptr<const SwitcherApp::WindowSnapshot> latest;
        service->onSnapshot = [&latest](std::shared_ptr<const SwitcherApp::WindowSnapshot> s) {
            latest = std::move(s);
        };
        service->start();
        scheduler.mainLoop().runUntil([&] { return latest && latest->windows().size() == 4; });
        for (const auto number : windows) {
            for (const auto& record : latest->windows()) {
                if (record.serverID == number) {
                    ids.push_back(record.id);
                }
            }
        }
        service->onSnapshot = nullptr;
        activator = SwitcherApp::WindowActivator::make(sim->host(), service, clock);
    }
    ~Setup() {
        activator->shutdown();
        activator.reset();
        service->shutdown();
        service.reset();
        sim.reset();
    }

    platform::posix::ThreadScheduler scheduler;
    std::shared_ptr<platform::sim::Desktop> desktop;
    std::unique_ptr<platform::sim::SimHost> sim;
    std::shared_ptr<SwitcherApp::WindowService> service;
    SwitcherApp::IntentClock clock;
    std::shared_ptr<SwitcherApp::WindowActivator> activator;
    std::vector<std::uint32_t> windows;
    std::vector<std::uint32_t> ids;
};

void CommitToRaise(benchmark::State& state) {
    Setup setup;
    std::atomic<std::uint32_t> target{0};
    std::atomic<std::uint64_t> raisedAt{0};
    setup.desktop->addListener([&](const platform::sim::Event& e) {
        if (e.kind == platform::sim::EventKind::windowChanged && e.detail == "raised" &&
            e.window == target.load(std::memory_order_acquire)) {
            raisedAt.store(steadyNanoseconds(), std::memory_order_release);
            setup.scheduler.mainLoop().post([] {}); // the main loop tests its condition
        }
    });
    std::vector<double> latencies;
    std::size_t turn = 0;
    for (auto _ : state) {
        const std::size_t which = turn++ % setup.windows.size();
        raisedAt.store(0, std::memory_order_relaxed);
        target.store(setup.windows[which], std::memory_order_release);
        const std::uint64_t committedAt = steadyNanoseconds();
        setup.activator->requestActivation(setup.ids[which], setup.clock.advance());
        setup.scheduler.mainLoop().runUntil(
            [&] { return raisedAt.load(std::memory_order_acquire) != 0; });
        const auto nanoseconds =
            static_cast<double>(raisedAt.load(std::memory_order_acquire) - committedAt);
        latencies.push_back(nanoseconds);
        state.SetIterationTime(nanoseconds / 1e9);
    }
    benchsupport::reportPercentiles(state, latencies);
}
BENCHMARK(CommitToRaise)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

void BareHop(benchmark::State& state) {
    // The parked thread takes the time it runs and hands the turn back; the hand-back is not
    // timed, as the main loop's wake-up is not in CommitToRaise.
    std::mutex mutex;
    std::condition_variable there;
    std::condition_variable back;
    std::uint64_t sentAt = 0;
    std::uint64_t ranAt = 0;
    bool pending = false;
    bool stop = false;
    std::thread parked([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            there.wait(lock, [&] { return pending || stop; });
            if (stop) {
                return;
            }
            ranAt = steadyNanoseconds();
            pending = false;
            lock.unlock();
            back.notify_one();
            lock.lock();
        }
    });
    std::vector<double> latencies;
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            pending = true;
            sentAt = steadyNanoseconds();
        }
        there.notify_one();
        std::unique_lock lock(mutex);
        back.wait(lock, [&] { return !pending; });
        const auto nanoseconds = static_cast<double>(ranAt - sentAt);
        latencies.push_back(nanoseconds);
        state.SetIterationTime(nanoseconds / 1e9);
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    there.notify_one();
    parked.join();
    benchsupport::reportPercentiles(state, latencies);
}
BENCHMARK(BareHop)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

void IntakeRequestActivation(benchmark::State& state) {
    Setup setup;
    const std::uint64_t before = benchsupport::threadAllocations;
    std::uint64_t calls = 0;
    for (auto _ : state) {
        // Commits replace one another; the drain takes only the newest.
        setup.activator->requestActivation(setup.ids[calls % setup.ids.size()],
                                           setup.clock.advance());
        ++calls;
    }
    state.counters["allocations_per_call"] =
        static_cast<double>(benchsupport::threadAllocations - before) / static_cast<double>(calls);
}
BENCHMARK(IntakeRequestActivation);

void IntakeEnqueueCommand(benchmark::State& state) {
    Setup setup;
    const auto batch = static_cast<std::uint32_t>(state.range(0));
    const std::uint64_t before = benchsupport::threadAllocations;
    std::uint64_t accepted = 0;
    std::uint32_t next = 900'000;
    for (auto _ : state) {
        // A batch of commands for ids the catalog does not know, timed on this thread; then,
        // untimed, they settle at their lookups. The first call of a batch wakes the drain; the
        // others find it on its way.
        const std::uint64_t started = steadyNanoseconds();
        for (std::uint32_t i = 0; i < batch; ++i) {
            accepted += setup.activator->enqueueCommand(next++, setup.clock.advance(),
                                                        WindowOperation::closeWindow);
        }
        state.SetIterationTime(static_cast<double>(steadyNanoseconds() - started) / 1e9);
        while (!setup.activator->hasSettled(0)) {
            std::this_thread::yield();
        }
    }
    const double calls = static_cast<double>(state.iterations() * batch);
    state.counters["per_call"] = benchmark::Counter(
        batch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocations_per_call"] =
        static_cast<double>(benchsupport::threadAllocations - before) / calls;
    state.counters["accepted"] = static_cast<double>(accepted) / calls;
}
BENCHMARK(IntakeEnqueueCommand)->UseManualTime()->Arg(1)->Arg(16);

void IntakeHasSettled(benchmark::State& state) {
    Setup setup;
    const std::uint64_t intent = setup.clock.advance();
    for (auto _ : state) {
        benchmark::DoNotOptimize(setup.activator->hasSettled(intent));
    }
}
BENCHMARK(IntakeHasSettled);

} // namespace

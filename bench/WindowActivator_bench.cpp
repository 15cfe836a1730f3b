// What an activation costs, on real threads and the simulated desktop without simulated
// latency:
// - CommitToRaise: from `requestActivation` on the calling (input) thread to the window's raise
//   in the desktop, through the drain, the catalog lookup, admission, the pump and the job up to
//   its "AXRaise". Commits alternate between two applications' windows; the median and the 99th
//   percentile are reported as counters, with the voluntary context switches of the whole
//   program per commit (each a thread that parked: the hand-offs a commit and what follows it
//   cost).
// - BareHop: the references for CommitToRaise, measured the same way: from notifying a condition
//   variable to a parked thread running (one hop), and along a chain of four such hops.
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

#include <sys/resource.h>

namespace {

using SwitcherCore::WindowOperation;

// Voluntary context switches of every thread of the program so far.
std::uint64_t voluntarySwitches() {
    ::rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_nvcsw);
}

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
    const std::uint64_t switchesBefore = voluntarySwitches();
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
    state.counters["switches_per_commit"] =
        static_cast<double>(voluntarySwitches() - switchesBefore) /
        static_cast<double>(state.iterations());
    benchsupport::reportPercentiles(state, latencies);
}
BENCHMARK(CommitToRaise)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

void BareHop(benchmark::State& state) {
    // A chain of parked threads, each woken through a condition variable by the one before it
    // (the first by this thread); the last takes the time it runs and hands the turn back,
    // untimed, as the main loop's wake-up is not in CommitToRaise. One hop is the least a
    // hand-off to another thread costs; four are as many as the commit path makes before its
    // job runs (to "Focus intents", the catalog's state queue, "Focus intents" again and
    // "Window activation").
    struct Stage {
        std::mutex mutex;
        std::condition_variable woken;
        bool pending = false;
        bool stop = false;
        std::thread thread;

        void signal(bool end = false) {
            {
                std::lock_guard lock(mutex);
                pending = !end;
                stop = end;
            }
            woken.notify_one();
        }
        // False once the chain stops.
        bool await() {
            std::unique_lock lock(mutex);
            woken.wait(lock, [&] { return pending || stop; });
            pending = false;
            return !stop;
        }
    };
    const auto hops = static_cast<std::size_t>(state.range(0));
    std::vector<std::unique_ptr<Stage>> stages;
    for (std::size_t i = 0; i <= hops; ++i) {
        stages.push_back(std::make_unique<Stage>());
    }
    Stage& back = *stages[hops]; // this thread's own
    std::atomic<std::uint64_t> ranAt{0};
    for (std::size_t i = 0; i < hops; ++i) {
        stages[i]->thread = std::thread([&, i] {
            while (stages[i]->await()) {
                if (i + 1 == hops) {
                    ranAt.store(steadyNanoseconds(), std::memory_order_relaxed);
                }
                stages[i + 1]->signal();
            }
        });
    }
    std::vector<double> latencies;
    for (auto _ : state) {
        const std::uint64_t sentAt = steadyNanoseconds();
        stages[0]->signal();
        back.await();
        const auto nanoseconds =
            static_cast<double>(ranAt.load(std::memory_order_relaxed) - sentAt);
        latencies.push_back(nanoseconds);
        state.SetIterationTime(nanoseconds / 1e9);
    }
    for (std::size_t i = 0; i < hops; ++i) {
        stages[i]->signal(true);
        stages[i]->thread.join();
    }
    benchsupport::reportPercentiles(state, latencies);
}
BENCHMARK(BareHop)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(400)
    ->Arg(1)
    ->Arg(4);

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

// What the runtime costs: the time from posting to a serial queue until the job has run, and how
// many jobs the main loop runs per second.

#include "platform/ManualScheduler.h"
#include "platform/Runtime.h"
#include "platform/posix/ThreadScheduler.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace {

// Post one job to an idle serial queue and wait (spinning) until it has run: the latency of a
// hop to the "Window state" queue, including waking its thread.
void SerialQueuePostToRun(benchmark::State& state) {
    platform::posix::ThreadScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("Window state");
    std::atomic<std::uint64_t> ran{0};
    std::uint64_t posted = 0;
    for (auto _ : state) {
        ++posted;
        queue->post([&ran] { ran.fetch_add(1, std::memory_order_release); });
        while (ran.load(std::memory_order_acquire) != posted) {
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SerialQueuePostToRun)->UseRealTime();

// The main thread posts a batch to its own loop and runs it.
void MainLoopPostThroughput(benchmark::State& state) {
    platform::posix::ThreadScheduler scheduler;
    platform::MainLoop& main = scheduler.mainLoop();
    const auto batch = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t ran = 0;
    std::uint64_t target = 0;
    for (auto _ : state) {
        target += batch;
        for (std::uint64_t i = 0; i < batch; ++i) {
            main.post([&ran] { ++ran; });
        }
        main.runUntil([&] { return ran == target; });
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(ran));
}
BENCHMARK(MainLoopPostThroughput)->Arg(1000)->UseRealTime();

// Another thread posts while the main loop runs: the path of snapshots, results and frames
// handed to the main thread.
void MainLoopPostThroughputFromAnotherThread(benchmark::State& state) {
    platform::posix::ThreadScheduler scheduler;
    platform::MainLoop& main = scheduler.mainLoop();
    const auto batch = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t ran = 0;
    std::uint64_t target = 0;
    for (auto _ : state) {
        target += batch;
        std::jthread producer([&main, &ran, batch] {
            for (std::uint64_t i = 0; i < batch; ++i) {
                main.post([&ran] { ++ran; });
            }
        });
        main.runUntil([&] { return ran == target; });
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(ran));
}
BENCHMARK(MainLoopPostThroughputFromAnotherThread)->Arg(1000)->UseRealTime();

// The same batch on the ManualScheduler, which service tests run on.
void ManualSchedulerPostThroughput(benchmark::State& state) {
    platform::ManualScheduler scheduler;
    platform::MainLoop& main = scheduler.mainLoop();
    auto queue = scheduler.makeSerialQueue("Window state");
    const auto batch = state.range(0);
    std::uint64_t ran = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; ++i) {
            (i % 2 == 0 ? static_cast<platform::Executor&>(main) : *queue).post([&ran] { ++ran; });
        }
        scheduler.runUntilIdle();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(ran));
}
BENCHMARK(ManualSchedulerPostThroughput)->Arg(1000);

} // namespace

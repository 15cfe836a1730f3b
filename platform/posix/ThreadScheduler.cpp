#include "platform/posix/ThreadScheduler.h"

#include "platform/Log.h"
#include "platform/RuntimeCore.h"

#include <latch>
#include <thread>
#include <vector>

#include <pthread.h>

namespace platform::posix {

using detail::Core;
using detail::MainCore;

namespace {

// The executor whose thread this is (none on the main thread and foreign threads).
thread_local const Core* currentCore = nullptr;

} // namespace

class ThreadHub final : public detail::Hub {
public:
    // The core waits with steady_clock deadlines; on Linux it reads CLOCK_MONOTONIC, as the
    // clock does.
    std::uint64_t now() const override { return clock.uptimeNanoseconds(); }

    bool isCurrent(const Core& core) const override {
        if (core.kind() == Core::Kind::main) {
            return isMainThread();
        }
        return currentCore == &core;
    }

    bool isMainThread() const override { return std::this_thread::get_id() == mainThread; }

    void waitUntilIdle(Core& core) override { core.waitIdle(); }
    // A stopped core is idle once no job of it runs.
    void waitUntilStopped(Core& core) override { core.waitIdle(); }

    MainLoop::RunOutcome runMain(MainCore& main, const std::function<bool()>* condition) override {
        if (!isMainThread()) {
            fatal("MainLoop.run must be called on the main thread");
        }
        const bool nested = main.running() > 0;
        if (nested) {
            main.addCapacity(1);
        }
        // Descriptors are polled between jobs too, so a stream of posted work cannot starve them
        // (nor the end of a turn).
        constexpr int kJobsBetweenPolls = 32;
        int jobsSincePoll = 0;
        // The observers were told that the turn ends, and nothing ran since.
        bool turnEnded = false;
        MainLoop::RunOutcome outcome;
        for (;;) {
            if (main.consumeStop()) {
                outcome = MainLoop::RunOutcome::stopped;
                break;
            }
            if (condition != nullptr && (*condition)()) {
                outcome = MainLoop::RunOutcome::satisfied;
                break;
            }
            if (detail::Taken taken = main.take(now())) {
                turnEnded = false;
                taken.job();
                taken.job.reset();
                main.finished();
                if (++jobsSincePoll >= kJobsBetweenPolls) {
                    jobsSincePoll = 0;
                    main.notifyObservers();
                    main.pollEvents(0, false);
                }
                continue;
            }
            jobsSincePoll = 0;
            if (!turnEnded) {
                // Nothing is ready: the turn ends before the loop waits, and what the observers
                // post runs first.
                turnEnded = true;
                main.notifyObservers();
                continue;
            }
            turnEnded = false;
            main.pollEvents(kNeverNanoseconds, true);
        }
        if (nested) {
            main.addCapacity(-1);
        }
        return outcome;
    }

    MonotonicClock clock;
    const std::thread::id mainThread = std::this_thread::get_id();
};

namespace {

// The threads of one executor.
class ThreadWorkers final : public detail::Workers {
public:
    ThreadWorkers(const std::shared_ptr<Core>& core, int count) : core_(core) {
        const std::string name = osThreadName(core->label());
        std::latch started(count);
        threads_.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([core, name, &started] {
                currentCore = core.get();
                // A name the system refuses is no reason to stop.
                static_cast<void>(::pthread_setname_np(::pthread_self(), name.c_str()));
                started.count_down();
                work(*core);
                currentCore = nullptr;
            });
        }
        started.wait();
    }

    ~ThreadWorkers() override {
        core_->stop();
        for (std::jthread& thread : threads_) {
            if (thread.get_id() == std::this_thread::get_id()) {
                // Destroyed from one of its own jobs: that job finishes, then the thread ends
                // by itself (it holds the core).
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

private:
    static void work(Core& core) {
        while (detail::Taken taken = core.waitAndTake()) {
            taken.job();
            taken.job.reset();
            core.finished();
        }
    }

    std::shared_ptr<Core> core_;
    std::vector<std::jthread> threads_;
};

} // namespace

std::string osThreadName(std::string_view label) {
    constexpr std::size_t kLimit = 15;
    if (label.size() <= kLimit) {
        return std::string(label);
    }
    std::size_t cut = kLimit;
    // Do not end inside a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(label.substr(0, cut));
}

ThreadScheduler::ThreadScheduler() : hub_(std::make_shared<ThreadHub>()) {
    main_ = std::make_unique<MainLoop>(std::make_shared<MainCore>(hub_));
}

ThreadScheduler::~ThreadScheduler() = default;

Clock& ThreadScheduler::clock() {
    return hub_->clock;
}

MainLoop& ThreadScheduler::mainLoop() {
    return *main_;
}

std::unique_ptr<SerialQueue> ThreadScheduler::makeSerialQueue(std::string label) {
    auto core = std::make_shared<Core>(hub_, std::move(label), Core::Kind::serial, 1);
    auto workers = std::make_unique<ThreadWorkers>(core, 1);
    return std::make_unique<SerialQueue>(std::move(core), std::move(workers));
}

std::unique_ptr<OperationQueue> ThreadScheduler::makeOperationQueue(std::string label,
                                                                    int maxConcurrent) {
    auto core =
        std::make_shared<Core>(hub_, std::move(label), Core::Kind::operations, maxConcurrent);
    auto workers = std::make_unique<ThreadWorkers>(core, core->maxConcurrent());
    return std::make_unique<OperationQueue>(std::move(core), std::move(workers));
}

std::unique_ptr<RunLoopThread> ThreadScheduler::makeRunLoopThread(std::string label) {
    auto core = std::make_shared<Core>(hub_, std::move(label), Core::Kind::runLoop, 1);
    auto thread = std::make_unique<ThreadWorkers>(core, 1);
    return std::make_unique<RunLoopThread>(std::make_unique<RunLoop>(std::move(core)),
                                           std::move(thread));
}

bool ThreadScheduler::isMainThread() const {
    return hub_->isMainThread();
}

} // namespace platform::posix

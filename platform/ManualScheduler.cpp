/*
 * Provides a single-threaded scheduler in simulated time, where the clock moves only when work
 * runs or when the caller advances it. ManualHub serves as both the Clock and the Hub of every
 * core the ManualScheduler creates, holding each core by weak pointer. runOne scans the cores
 * under the registry mutex, picks the smallest next key, takes that job, moves the clock to its
 * time and runs it on the calling thread while the core sits on a running stack. isCurrent,
 * isMainThread and the owner checks rely on that stack and on the constructing thread; advance and
 * runMain drive runOne and main-loop event polling.
 */
#include "platform/ManualScheduler.h"

#include "platform/Log.h"
#include "platform/RuntimeCore.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

namespace detail {

class ManualHub final : public Hub, public Clock {
public:
    // A non-finite wall time becomes 0.0, and uptimeAtStart_ records the starting tick, so
    // wallTime adds only the simulated time passed since construction.
    explicit ManualHub(ManualScheduler::Start start)
        : now_(nanosecondsFromSeconds(start.uptime)),
          wallAtStart_(std::isfinite(start.wallTime) ? start.wallTime : 0.0),
          uptimeAtStart_(now_.load()), owner_(std::this_thread::get_id()) {}

    // MARK: Clock

    double uptimeSeconds() const override { return secondsFromNanoseconds(now_.load()); }
    std::uint64_t uptimeNanoseconds() const override { return now_.load(); }
    double wallTime() const override {
        // Example: starting at uptime 5 s and wall time 1000.0, once the clock reaches 7.5 s this
        // returns 1002.5.
        return wallAtStart_ + static_cast<double>(now_.load() - uptimeAtStart_) / 1e9;
    }
    void spend(double seconds) override {
        // A NaN or infinite duration is ignored; a finite one moves the clock forward without
        // running any job.
        if (std::isfinite(seconds)) {
            moveTo(deadlineAfter(now_.load(), seconds));
        }
    }

    // MARK: Hub

    std::uint64_t now() const override { return now_.load(); }

    bool isCurrent(const Core& core) const override {
        if (std::this_thread::get_id() != owner_) {
            return false;
        }
        // Outside any job the main core counts as current; inside a job only the core of the
        // innermost job does.
        if (running_.empty()) {
            return &core == main_;
        }
        return running_.back() == &core;
    }

    bool isMainThread() const override {
        return std::this_thread::get_id() == owner_ &&
               (running_.empty() || running_.back() == main_);
    }

    void waitUntilIdle(Core& core) override {
        requireOwner("OperationQueue.waitUntilIdle");
        // Each pass runs one due job or one ready main-loop event; when neither is available the
        // wait returns even if the core is still busy, rather than block.
        while (!core.isIdle()) {
            if (!runOne(now()) && !main_->pollEvents(0, false)) {
                return;
            }
        }
    }

    void waitUntilStopped(Core& core) override {
        requireOwner("Stopping an executor");
        // One thread: a job of the stopped executor that still runs is below the caller on
        // this thread's stack, and waiting for it would never end.
        if (core.running() != 0) {
            fatal("\"" + core.label() + "\" stopped while one of its jobs waits below");
        }
    }

    MainLoop::RunOutcome runMain(MainCore& main, const std::function<bool()>* condition) override {
        if (!isMainThread()) {
            fatal("MainLoop.run must be called on the main thread");
        }
        // Called from a main-loop job: a nested run may take main-loop work meanwhile.
        const bool nested = main.running() > 0;
        if (nested) {
            // The outer run's job already occupies the main core, so one slot of capacity is added
            // for the nested run and removed after the loop.
            main.addCapacity(1);
        }
        MainLoop::RunOutcome outcome = MainLoop::RunOutcome::exhausted;
        // The observers were told that the turn ends, and nothing ran since.
        bool turnEnded = false;
        for (;;) {
            if (main.consumeStop()) {
                outcome = MainLoop::RunOutcome::stopped;
                break;
            }
            if (condition != nullptr && (*condition)()) {
                outcome = MainLoop::RunOutcome::satisfied;
                break;
            }
            // Ready work always comes before the clock moves: a job run or an event handled
            // restarts the checks, stop and condition included.
            if (runOne(now()) || main.pollEvents(0, false)) {
                turnEnded = false;
                continue;
            }
            if (!turnEnded) {
                // Nothing is ready now: the turn ends before the clock moves or the run waits,
                // and what the observers post runs first.
                turnEnded = true;
                main.notifyObservers();
                continue;
            }
            turnEnded = false;
            // Only after an ended turn with nothing ready does the clock jump to the earliest
            // deadline of any core, so simulated waiting costs no real time.
            if (const std::optional<std::uint64_t> due = earliestDeadline()) {
                moveTo(*due);
                continue;
            }
            if (main.hasWatches()) {
                // With no deadline pending but watches registered the run blocks on events; with
                // neither, it ends as exhausted.
                main.pollEvents(kNeverNanoseconds, true);
                continue;
            }
            break;
        }
        if (nested) {
            main.addCapacity(-1);
        }
        return outcome;
    }

    // MARK: Scheduler support

    void attach(const std::shared_ptr<Core>& core) {
        std::lock_guard lock(registryMutex_);
        // Expired cores are pruned on each attach, so the list does not keep growing with
        // destroyed queues.
        std::erase_if(cores_, [](const std::weak_ptr<Core>& held) { return held.expired(); });
        cores_.push_back(core);
    }

    void setMain(MainCore* main) { main_ = main; }

    void requireOwner(const char* what) const {
        if (std::this_thread::get_id() != owner_) {
            fatal(std::string(what) + " must be called on the ManualScheduler's thread");
        }
    }

    // Runs the earliest piece of work due by `limit`, moving the clock to its time. False when
    // nothing is due.
    bool runOne(std::uint64_t limit) {
        std::shared_ptr<Core> best;
        NextKey bestKey;
        {
            std::lock_guard lock(registryMutex_);
            for (const std::weak_ptr<Core>& held : cores_) {
                // Locking the weak pointer keeps the core alive through the scan and while its job
                // runs after the mutex is released.
                std::shared_ptr<Core> core = held.lock();
                if (!core) {
                    continue;
                }
                if (const std::optional<NextKey> key = core->peek(limit)) {
                    // Only a strictly smaller key replaces the best, so on equal keys the core
                    // scanned first wins.
                    if (!best || *key < bestKey) {
                        best = std::move(core);
                        bestKey = *key;
                    }
                }
            }
        }
        if (!best) {
            return false;
        }
        // The registry mutex is released before take and before the job runs, so a job may create
        // queues, which attach under that same mutex.
        Taken taken = best->take(limit);
        if (!taken) {
            return true; // another thread changed it meanwhile; look again
        }
        // The clock moves to the job's time before it runs, so the job sees its due time as now; a
        // job that is already late leaves the clock where it is.
        moveTo(taken.time);
        running_.push_back(best.get());
        taken.job();
        // Resetting before pop_back destroys what the job captured while its core still counts as
        // current, and before finished is called.
        taken.job.reset();
        running_.pop_back();
        best->finished();
        ++jobsRun_;
        return true;
    }

    std::optional<std::uint64_t> earliestDeadline() const {
        std::optional<std::uint64_t> earliest;
        std::lock_guard lock(registryMutex_);
        for (const std::weak_ptr<Core>& held : cores_) {
            if (std::shared_ptr<Core> core = held.lock()) {
                if (const std::optional<std::uint64_t> due = core->nextDeadline()) {
                    earliest = earliest ? std::min(*earliest, *due) : *due;
                }
            }
        }
        return earliest;
    }

    // The clock only moves forward.
    void moveTo(std::uint64_t time) {
        std::uint64_t current = now_.load();
        // On failure compare_exchange_weak reloads current, so the loop ends once the stored time
        // is at least `time`; a smaller time leaves the clock unchanged.
        while (time > current && !now_.compare_exchange_weak(current, time)) {
        }
    }

    MainCore& main() const { return *main_; }
    std::size_t jobsRun() const { return jobsRun_; }

private:
    std::atomic<std::uint64_t> now_;
    const double wallAtStart_;
    const std::uint64_t uptimeAtStart_;
    const std::thread::id owner_;

    mutable std::mutex registryMutex_;
    std::vector<std::weak_ptr<Core>> cores_;

    // Owner thread only.
    MainCore* main_ = nullptr;
    std::vector<const Core*> running_;
    std::size_t jobsRun_ = 0;
};

} // namespace detail

ManualScheduler::ManualScheduler() : ManualScheduler(Start{}) {}

ManualScheduler::ManualScheduler(Start start) : hub_(std::make_shared<detail::ManualHub>(start)) {
    // The main core is attached like any queue, so runOne orders main-loop jobs together with all
    // others; the hub keeps only a raw pointer to it.
    auto core = std::make_shared<detail::MainCore>(hub_);
    hub_->setMain(core.get());
    hub_->attach(core);
    main_ = std::make_unique<MainLoop>(std::move(core));
}

ManualScheduler::~ManualScheduler() {
    // The hub's raw pointer to the main core is cleared once the MainLoop is gone, because other
    // cores may keep the shared hub alive longer.
    main_.reset();
    hub_->setMain(nullptr);
}

Clock& ManualScheduler::clock() {
    return *hub_;
}

MainLoop& ManualScheduler::mainLoop() {
    return *main_;
}

std::unique_ptr<SerialQueue> ManualScheduler::makeSerialQueue(std::string label) {
    // Serial queues and run-loop threads are cores with capacity 1; an operation queue's capacity
    // is maxConcurrent.
    auto core =
        std::make_shared<detail::Core>(hub_, std::move(label), detail::Core::Kind::serial, 1);
    hub_->attach(core);
    return std::make_unique<SerialQueue>(std::move(core), nullptr);
}

std::unique_ptr<OperationQueue> ManualScheduler::makeOperationQueue(std::string label,
                                                                    int maxConcurrent) {
    auto core = std::make_shared<detail::Core>(hub_, std::move(label),
                                               detail::Core::Kind::operations, maxConcurrent);
    hub_->attach(core);
    return std::make_unique<OperationQueue>(std::move(core), nullptr);
}

std::unique_ptr<RunLoopThread> ManualScheduler::makeRunLoopThread(std::string label) {
    auto core =
        std::make_shared<detail::Core>(hub_, std::move(label), detail::Core::Kind::runLoop, 1);
    hub_->attach(core);
    return std::make_unique<RunLoopThread>(std::make_unique<RunLoop>(std::move(core)), nullptr);
}

bool ManualScheduler::isMainThread() const {
    return hub_->isMainThread();
}

std::size_t ManualScheduler::runUntilIdle() {
    return advance(0.0);
}

std::size_t ManualScheduler::advance(double seconds) {
    hub_->requireOwner("ManualScheduler.advance");
    const std::size_t before = hub_->jobsRun();
    const std::uint64_t start = hub_->now();
    // A non-finite duration means no time passes and only work already due runs. Example: at 2 s,
    // advance(0.5) runs everything due by 2.5 s, including jobs posted meanwhile for that window.
    const std::uint64_t target = std::isfinite(seconds) ? deadlineAfter(start, seconds) : start;
    for (;;) {
        // If a job spent time past the target, work due by the new current time still runs.
        if (hub_->runOne(std::max(target, hub_->now()))) {
            continue;
        }
        if (hub_->main().pollEvents(0, false)) {
            continue;
        }
        break;
    }
    // The clock ends at the target even if the last job ran earlier; if it is already past the
    // target, it stays there.
    hub_->moveTo(target);
    // The count includes jobs run by nested main-loop runs, since they also go through runOne.
    return hub_->jobsRun() - before;
}

double ManualScheduler::now() const {
    return hub_->uptimeSeconds();
}

std::optional<double> ManualScheduler::nextDeadline() const {
    if (const std::optional<std::uint64_t> due = hub_->earliestDeadline()) {
        return secondsFromNanoseconds(*due);
    }
    return std::nullopt;
}

} // namespace platform

#pragma once

// The runtime every service runs on: serial queues, operation queues, run-loop threads, the main
// loop, timers, signalled sources, one-slot mailboxes and file-descriptor watches, all made by a
// Scheduler or on one of its executors.
//
// A service is given a `Scheduler&` (through its Host) and creates its executors there. The
// programs use the ThreadScheduler (platform/posix/ThreadScheduler.h): real threads. Tests of
// services use the ManualScheduler (platform/ManualScheduler.h): one thread and a virtual clock,
// so every delay is exact and every run repeats. Nothing in this header tells the two apart.
//
// Rules that hold for every executor:
// - Work posted to one executor runs in the order it was posted; work posted with a delay runs
//   by deadline, then by the order it was posted.
// - Work posted to a stopped or destroyed executor is never run; the Job is destroyed (and what
//   it captured released) at once, outside every lock of the runtime.
// - Nothing runs a Job twice. Jobs and handlers run outside the runtime's locks, so they may post,
//   arm timers and signal sources freely.

#include "platform/Clock.h"
#include "platform/Job.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

namespace detail {
class Core;
class MainCore;
class Workers;
struct TimerState;
struct SourceState;
struct WatchState;
struct ObserverState;
} // namespace detail

// A timer on one executor: its handler runs there at the next fire date, and again every
// `interval` seconds when it repeats. A repeating timer that falls behind (a stalled executor, a
// slow handler) skips the firings it missed and keeps its cadence: it fires once, then at the
// next multiple of its interval after the present, never in a burst.
//
// The handle owns the timer: destroying it cancels the timer and releases the handler. A handler
// that is already running finishes. Every method may be called from any thread, including from
// the timer's own handler; only moving and destroying the handle need its owner's thread.
class Timer {
public:
    Timer() = default;
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    // Fires `seconds` from now (a negative delay fires as soon as possible; NaN and +infinity
    // park the timer). Replaces the previous fire date.
    void scheduleAfter(double seconds);
    // Fires at `uptimeSeconds` on the scheduler's clock (a date in the past fires as soon as
    // possible; NaN and +infinity park the timer).
    void scheduleAt(double uptimeSeconds);
    // No firing until the timer is scheduled again.
    void park();
    // The next fire date in uptime seconds; +infinity while parked or cancelled. While the
    // handler runs, the date that is being served.
    double nextFireDate() const;
    // Seconds between firings; 0 for a one-shot timer.
    double interval() const;
    // Ends the timer for good. A handler already running finishes; no other firing follows. The
    // handler (and what it captured) is released with the handle.
    void cancel();

    // True while the timer exists and has not been cancelled.
    explicit operator bool() const;

private:
    friend class Executor;
    explicit Timer(std::shared_ptr<detail::TimerState> state);
    std::shared_ptr<detail::TimerState> state_;
};

// A wake-up for one executor, in the manner of a run-loop source or a user-data-add dispatch
// source: `signal` may be called from any thread, never blocks on the executor's work and never
// allocates; signals that arrive before the handler runs coalesce into one run. A signal that
// arrives while the handler runs gives one more run after it.
//
// Destroying the handle cancels the source; a handler already running finishes. `signal` and
// `cancel` may race freely; moving and destroying the handle need its owner's thread.
class Source {
public:
    Source() = default;
    Source(Source&&) noexcept = default;
    Source& operator=(Source&& other) noexcept;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    ~Source();

    void signal() const;
    void cancel();
    explicit operator bool() const;

private:
    friend class Executor;
    explicit Source(std::shared_ptr<detail::SourceState> state);
    std::shared_ptr<detail::SourceState> state_;
};

// A watch on a file descriptor held by the main loop: its handler runs on the main loop while
// the descriptor is readable (data, end of file, or an error to read). The handler should read
// what is there; while the descriptor stays readable the handler runs again. The watch does not
// own the descriptor; cancel it (or destroy the handle) before closing the descriptor. A
// descriptor that turns out not to be open ends its watch, with a line in the log.
class FdWatch {
public:
    FdWatch() = default;
    FdWatch(FdWatch&&) noexcept = default;
    FdWatch& operator=(FdWatch&& other) noexcept;
    FdWatch(const FdWatch&) = delete;
    FdWatch& operator=(const FdWatch&) = delete;
    ~FdWatch();

    void cancel();
    explicit operator bool() const;

private:
    friend class MainLoop;
    explicit FdWatch(std::shared_ptr<detail::WatchState> state);
    std::shared_ptr<detail::WatchState> state_;
};

// An observer of the main loop's turns (MainLoop::observeBeforeWaiting). Destroying the handle
// ends it: no run of its handler starts afterwards, and the handler is released. Every method
// may be called from any thread; moving and destroying the handle need its owner's thread.
class LoopObserver {
public:
    LoopObserver() = default;
    LoopObserver(LoopObserver&&) noexcept = default;
    LoopObserver& operator=(LoopObserver&& other) noexcept;
    LoopObserver(const LoopObserver&) = delete;
    LoopObserver& operator=(const LoopObserver&) = delete;
    ~LoopObserver();

    void cancel();
    explicit operator bool() const;

private:
    friend class MainLoop;
    explicit LoopObserver(std::shared_ptr<detail::ObserverState> state);
    std::shared_ptr<detail::ObserverState> state_;
};

// What every serial executor offers: the main loop, serial queues and run loops.
class Executor {
public:
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // The label given at creation, in full ("Window observations"); the OS thread name is
    // truncated, this is not.
    const std::string& label() const;

    // Runs `job` on this executor after the work posted before it. Any thread.
    void post(Job job);
    // Runs `job` once `seconds` have passed on the scheduler's clock. A negative delay is due at
    // once; a NaN or +infinity delay never comes, so the job is destroyed at once.
    void postAfter(double seconds, Job job);

    // True when the caller runs on this executor now.
    bool isCurrent() const;
    // Stops the process with a log line naming `what` and this executor unless the caller runs
    // on it now. Under the ManualScheduler a serial executor is current only while one of its
    // jobs runs; "no job running" counts as the main loop only.
    void assertCurrent(std::string_view what) const;

    // A timer whose `handler` runs on this executor. It first fires `firstDelay` seconds from
    // now (kNever: created parked). `interval` > 0 makes it repeat (at least every 0.1 ms);
    // 0, a negative or a non-finite interval makes it fire once per scheduling.
    Timer makeTimer(double firstDelay, double interval, Job handler);

    // A source whose `handler` runs on this executor each time it has been signalled.
    Source makeSource(Job handler);

protected:
    explicit Executor(std::shared_ptr<detail::Core> core);
    ~Executor();

    std::shared_ptr<detail::Core> core_;
};

// A one-slot hand-over of values to one executor, for a stream of states of which only the
// newest matters: `post` puts a value in the slot, replacing one not yet taken, and signals a
// source (above) whose run on the executor takes the value and calls the handler with it. Values
// posted before a run takes them coalesce: the handler gets the newest, once. A value posted
// while the handler runs is taken by one more run after it, so the last value posted always
// arrives while the mailbox lives.
//
// `post` may be called from any thread: it holds the slot's lock only to swap the value, never
// blocks on the executor's work and allocates nothing beyond what moving a T allocates. The
// value it replaces is released by the poster, the value taken by the run after its handler.
// Destroying the handle cancels the mailbox; a handler already running finishes, and a value
// left in the slot is released with the last run on its way. Moving and destroying the handle
// need its owner's thread.
template <typename T> class Mailbox {
public:
    using Handler = std::function<void(const T&)>;

    Mailbox() = default;
    // A mailbox whose `handler` runs on `executor`.
    Mailbox(Executor& executor, Handler handler)
        : slot_(std::make_shared<Slot>()),
          wake_(executor.makeSource([slot = slot_, handler = std::move(handler)] {
              std::optional<T> taken;
              {
                  std::lock_guard lock(slot->lock);
                  taken.swap(slot->value);
              }
              if (taken) {
                  handler(*taken);
              }
          })) {}

    void post(T value) const {
        std::optional<T> replaced(std::move(value));
        {
            std::lock_guard lock(slot_->lock);
            slot_->value.swap(replaced);
        }
        wake_.signal();
    }

    void cancel() { wake_.cancel(); }
    // True while the mailbox exists and has not been cancelled.
    explicit operator bool() const { return static_cast<bool>(wake_); }

private:
    struct Slot {
        std::mutex lock;
        std::optional<T> value; // guarded by lock
    };

    std::shared_ptr<Slot> slot_;
    Source wake_;
};

// A serial queue: one job at a time, in order. Destroying it stops it: the job that runs
// finishes, queued and delayed work is dropped. A queue may be destroyed from one of its own
// jobs; that job then finishes first.
class SerialQueue final : public Executor {
public:
    // Made by a Scheduler.
    SerialQueue(std::shared_ptr<detail::Core> core, std::unique_ptr<detail::Workers> workers);
    ~SerialQueue();

    // Stops the queue for good and returns once the job it runs (if any) has finished: queued
    // and delayed work is dropped at once and work posted later is destroyed unrun. The queue
    // object stays usable (posting to it is harmless) until it is destroyed. Called from one of
    // its own jobs it would wait for itself: a programming error that stops the process.
    void stop();

private:
    std::unique_ptr<detail::Workers> workers_;
};

// A run loop on a thread of its own (RunLoopThread): posted work, sources and timers all run
// there, one at a time. `stop` ends it: from then on nothing runs on it, and work posted to it
// is dropped.
class RunLoop final : public Executor {
public:
    // Made by a Scheduler, inside a RunLoopThread.
    explicit RunLoop(std::shared_ptr<detail::Core> core);

    // Any thread. When called from a job on this loop, that job finishes first.
    void stop();
    bool isStopped() const;
};

// A thread that runs a RunLoop. The thread is running, named and ready for work when the
// constructor returns. Destroying it stops the loop and joins the thread (a job on the loop that
// destroys its own thread finishes first; the thread then ends by itself).
class RunLoopThread {
public:
    // Made by a Scheduler.
    RunLoopThread(std::unique_ptr<RunLoop> loop, std::unique_ptr<detail::Workers> thread);
    ~RunLoopThread();
    RunLoopThread(const RunLoopThread&) = delete;
    RunLoopThread& operator=(const RunLoopThread&) = delete;

    RunLoop& loop() { return *loop_; }
    const std::string& label() const { return loop_->label(); }

private:
    std::unique_ptr<RunLoop> loop_;
    std::unique_ptr<detail::Workers> thread_;
};

// The application's main loop. It runs on the main thread: the thread that created the
// scheduler. Work and timers can be posted from any thread; runs happen on the main thread only.
class MainLoop final : public Executor {
public:
    enum class RunOutcome {
        satisfied, // the condition became true
        stopped,   // stop() ended the run
        exhausted, // ManualScheduler only: nothing was left that could ever run
    };

    // Made by a Scheduler.
    explicit MainLoop(std::shared_ptr<detail::MainCore> core);

    // Runs posted work, timers and watches until `stop`.
    void run();
    // A run that ends as soon as `condition` holds (it is tested before each job and after it)
    // or at `stop`. Called from a job on the main loop it is a nested, modal run: posted work,
    // timers and watches keep running inside it, and the outer job resumes when it ends.
    //
    // Under the ManualScheduler the run drives the whole scheduler in (time, sequence) order:
    // when no work is ready it takes readable watches, then moves the virtual clock to the next
    // deadline of any executor; with neither, it waits for a watched descriptor, and without
    // watches it ends with `exhausted`.
    RunOutcome runUntil(const std::function<bool()>& condition);
    // Ends the innermost run (any thread). A stop that arrives while no run is active ends the
    // next run at once, so a stop sent just before the loop starts is not lost.
    void stop();

    // Watches `fd` for readability; the handler runs on the main loop. Any thread.
    FdWatch watchReadable(int fd, Job handler);

    // Runs `handler` on the main thread at the end of each turn of the loop: when a run has
    // done the work that was ready and is about to wait for more (a run kept busy by a stream
    // of work ends a turn after every 32 jobs). Work the handler posts runs before the loop
    // waits. This is where what changed on the main thread reaches the screen, so the handler
    // runs often and must be cheap when it has nothing to do; nothing wakes the loop for it,
    // and a loop that waits calls no observer. A run nested in an observer's call calls no
    // observer. Under the ManualScheduler only runs of the main loop end turns (before they
    // move the clock or wait); runUntilIdle() and advance() call no observer. Any thread.
    LoopObserver observeBeforeWaiting(Job handler);

private:
    detail::MainCore& main();
};

// An operation queue: runs at most `maxConcurrent` operations at a time, each on a worker of its
// own. Suspending it holds queued operations; operations already running finish. Destroying it
// drops queued operations and waits for running ones (unless destroyed from one of them).
class OperationQueue {
public:
    // Made by a Scheduler.
    OperationQueue(std::shared_ptr<detail::Core> core, std::unique_ptr<detail::Workers> workers);
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    const std::string& label() const;
    int maxConcurrent() const;

    // Adds an operation. Any thread.
    void post(Job operation);

    void setSuspended(bool suspended);
    bool isSuspended() const;

    // True when the caller runs one of this queue's operations now.
    bool isCurrent() const;
    // Stops the process with a log line naming `what` and this queue unless the caller runs one
    // of its operations now.
    void assertCurrent(std::string_view what) const;

    // Stops the queue for good and returns once every running operation has finished; queued
    // operations are dropped and later ones destroyed unrun, as for SerialQueue::stop.
    void stop();

    // Returns once no operation runs and none is waiting to start (queued operations of a
    // suspended queue do not count). Called from one of this queue's own operations it would
    // never return: that is a programming error. Under the ManualScheduler it runs ready work of
    // the whole scheduler (without moving the clock) until the queue is idle or nothing is ready.
    void waitUntilIdle();

private:
    std::shared_ptr<detail::Core> core_;
    std::unique_ptr<detail::Workers> workers_;
};

// Makes every executor of one runtime. A service receives it through its Host and cannot tell
// which kind it has.
class Scheduler {
public:
    virtual ~Scheduler() = default;

    virtual Clock& clock() = 0;
    virtual MainLoop& mainLoop() = 0;

    virtual std::unique_ptr<SerialQueue> makeSerialQueue(std::string label) = 0;
    // `maxConcurrent` is kept within 1...64.
    virtual std::unique_ptr<OperationQueue> makeOperationQueue(std::string label,
                                                               int maxConcurrent) = 0;
    virtual std::unique_ptr<RunLoopThread> makeRunLoopThread(std::string label) = 0;

    // True on the main thread. Under the ManualScheduler: on the scheduler's thread while a
    // main-loop job runs or while no job runs.
    virtual bool isMainThread() const = 0;

    // Stops the process with a log line naming `what` when the caller is not on the main thread.
    void assertMainThread(std::string_view what) const;
};

} // namespace platform

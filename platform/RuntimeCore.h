#pragma once

// The machinery behind platform/Runtime.h, shared by the ThreadScheduler and the
// ManualScheduler. Services never include this header.
//
// Every executor is a Core: a FIFO of ready work, a deadline heap of delayed work and timers,
// a count of running jobs and a cap on it. Which item runs next is decided in one place
// (Core::take): the earliest of the FIFO's head and the heap's due top by (time, sequence). The
// ThreadScheduler's threads wait on a Core and take from it; the ManualScheduler compares the
// heads of all its Cores and runs the earliest on its one thread. A Hub is what differs: the
// clock, the answer to "who runs now", and how the main loop and idle waits are driven.

#include "platform/Clock.h"
#include "platform/Job.h"
#include "platform/Runtime.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>

namespace platform::detail {

inline constexpr std::size_t kNotInHeap = static_cast<std::size_t>(-1);
// The most operations one operation queue runs at once.
inline constexpr int kMostConcurrent = 64;

// Something that waits in a Core's deadline heap.
struct TimedEntry {
    enum class Kind : std::uint8_t { delayedJob, timer };
    explicit TimedEntry(Kind kind) : kind(kind) {}
    TimedEntry(const TimedEntry&) = delete;
    TimedEntry& operator=(const TimedEntry&) = delete;

    const Kind kind;
    std::uint64_t deadline = 0;
    std::uint64_t sequence = 0;
    std::size_t heapIndex = kNotInHeap;
};

// A binary min-heap of entries by (deadline, sequence). Each entry knows its index, so a timer
// can be moved or removed in O(log n) without searching. The storage is reused: re-arming a
// timer allocates nothing once the heap has grown to its working size.
class DeadlineHeap {
public:
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    TimedEntry* top() const { return items_.empty() ? nullptr : items_.front(); }

    void push(TimedEntry& entry);
    void remove(TimedEntry& entry);
    TimedEntry& pop();
    // Empties the heap and hands back what it held, in no particular order.
    std::vector<TimedEntry*> takeAll();

    static bool before(const TimedEntry& a, const TimedEntry& b) {
        return a.deadline < b.deadline || (a.deadline == b.deadline && a.sequence < b.sequence);
    }

private:
    void place(std::size_t index, TimedEntry* entry);
    void siftUp(std::size_t index);
    void siftDown(std::size_t index);

    std::vector<TimedEntry*> items_;
};

// A FIFO on a ring buffer that only grows: once it has reached its working size, pushing and
// popping allocate nothing.
template <typename T> class RingQueue {
public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    T& front() { return slots_[head_]; }
    const T& front() const { return slots_[head_]; }

    void push(T value) {
        if (count_ == slots_.size()) {
            grow();
        }
        slots_[(head_ + count_) % slots_.size()] = std::move(value);
        ++count_;
    }

    T pop() {
        T value = std::move(slots_[head_]);
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return value;
    }

private:
    void grow() {
        std::vector<T> larger(slots_.empty() ? 16 : slots_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) {
            larger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
        }
        slots_ = std::move(larger);
        head_ = 0;
    }

    std::vector<T> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

struct ReadyItem {
    std::uint64_t time = 0;
    std::uint64_t sequence = 0;
    Job job;
};

// The (time, sequence) key of the item a Core would run next.
struct NextKey {
    std::uint64_t time = 0;
    std::uint64_t sequence = 0;
    friend bool operator<(const NextKey& a, const NextKey& b) {
        return a.time < b.time || (a.time == b.time && a.sequence < b.sequence);
    }
};

// A job taken from a Core, and the time it was due.
struct Taken {
    Job job;
    std::uint64_t time = 0;
    explicit operator bool() const { return static_cast<bool>(job); }
};

class Core;
class MainCore;

// What differs between the schedulers.
class Hub {
public:
    virtual ~Hub() = default;

    // The scheduler's clock in nanoseconds; deadlines are on this scale.
    virtual std::uint64_t now() const = 0;
    virtual bool isCurrent(const Core& core) const = 0;
    virtual bool isMainThread() const = 0;
    virtual void waitUntilIdle(Core& core) = 0;
    // Returns once the stopped `core` runs no job.
    virtual void waitUntilStopped(Core& core) = 0;
    virtual MainLoop::RunOutcome runMain(MainCore& main,
                                         const std::function<bool()>* condition) = 0;

    std::uint64_t nextSequence() { return sequence_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> sequence_{1};
};

class Core : public std::enable_shared_from_this<Core> {
public:
    enum class Kind : std::uint8_t { serial, operations, runLoop, main };

    Core(std::shared_ptr<Hub> hub, std::string label, Kind kind, int maxConcurrent);
    virtual ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    const std::string& label() const { return label_; }
    Kind kind() const { return kind_; }
    int maxConcurrent() const { return maxConcurrent_; }
    Hub& hub() const { return *hub_; }

    // Any thread.
    void post(Job job);
    void postAt(std::uint64_t deadline, Job job);
    // Drops every queued and delayed job (destroying them outside the lock) and refuses work
    // from now on. Jobs already running finish.
    void stop();
    bool isStopped() const;
    void setSuspended(bool suspended);
    bool isSuspended() const;

    // Timers.
    std::shared_ptr<TimerState> makeTimer(std::uint64_t interval, Job handler);
    void scheduleTimer(TimerState& timer, std::uint64_t deadline);
    void cancelTimer(TimerState& timer);
    double nextFireDate(const TimerState& timer) const;
    bool isTimerLive(const TimerState& timer) const;

    // Taking work. `limit` is the latest due time that counts as ready.
    std::optional<NextKey> peek(std::uint64_t limit) const;
    Taken take(std::uint64_t limit);
    // Marks one taken job as done (after the Job has been destroyed).
    void finished();
    // The earliest deadline in the heap, when this core could start work now.
    std::optional<std::uint64_t> nextDeadline() const;
    bool isIdle() const;
    int running() const;
    // Lets nested runs of the main loop take work while an outer job of it is still running.
    void addCapacity(int delta);

    // For threads of the ThreadScheduler: blocks until a job can be taken and takes it; an
    // empty Taken once the core has stopped.
    Taken waitAndTake();
    // Blocks until isIdle().
    void waitIdle();

protected:
    // With the lock held, after work arrived: whether wakeUnlocked must be called afterwards.
    virtual bool wakeLocked() { return true; }
    virtual void wakeUnlocked() { workCv_.notify_one(); }
    virtual void stopLocked(std::vector<Job>& dropped);

    bool canStartLocked() const;
    bool isStoppedLocked() const { return stopped_; }
    const DeadlineHeap& heapLocked() const { return heap_; }
    void pushReadyLocked(ReadyItem item) { ready_.push(std::move(item)); }
    std::optional<NextKey> peekLocked(std::uint64_t limit) const;
    Taken takeLocked(std::uint64_t limit);
    void fireTimer(const std::shared_ptr<TimerState>& timer, std::uint64_t generation);

    mutable std::mutex mutex_;
    std::condition_variable workCv_;
    std::condition_variable idleCv_;

private:
    friend struct TimerState;

    const std::shared_ptr<Hub> hub_;
    const std::string label_;
    const Kind kind_;
    const int maxConcurrent_;

    // Guarded by mutex_.
    RingQueue<ReadyItem> ready_;
    DeadlineHeap heap_;
    int running_ = 0;
    int extraCapacity_ = 0;
    bool stopped_ = false;
    bool suspended_ = false;
};

struct TimerState final : TimedEntry {
    TimerState(std::shared_ptr<Core> core, std::uint64_t interval, Job handler)
        : TimedEntry(Kind::timer), core(std::move(core)), interval(interval),
          handler(std::move(handler)) {}

    const std::shared_ptr<Core> core;
    const std::uint64_t interval; // nanoseconds; 0 for a one-shot timer
    Job handler;                  // called by the executor only
    std::weak_ptr<TimerState> self;

    // Guarded by the core's mutex.
    std::uint64_t generation = 0;
    bool cancelled = false;
    bool firing = false;
};

struct SourceState {
    SourceState(std::shared_ptr<Core> core, Job handler)
        : core(std::move(core)), handler(std::move(handler)) {}

    const std::shared_ptr<Core> core;
    Job handler;
    std::atomic<bool> pending{false};
    std::atomic<bool> cancelled{false};
};

struct WatchState {
    WatchState(std::shared_ptr<MainCore> core, int fd, Job handler)
        : core(std::move(core)), fd(fd), handler(std::move(handler)) {}

    const std::shared_ptr<MainCore> core;
    const int fd;
    Job handler;

    // Guarded by the main core's mutex.
    bool cancelled = false;
    bool queued = false;
};

struct ObserverState {
    ObserverState(std::shared_ptr<MainCore> core, Job handler)
        : core(std::move(core)), handler(std::move(handler)) {}

    const std::shared_ptr<MainCore> core;
    Job handler;

    // Guarded by the main core's mutex.
    bool cancelled = false;
};

// The main loop's Core: the executor of the main thread, with descriptor watches, a wake-up
// descriptor for the poll it sleeps in, and the stop request of its runs.
class MainCore final : public Core {
public:
    explicit MainCore(std::shared_ptr<Hub> hub);
    ~MainCore() override;

    void requestStop();
    // True, once, after a stop was requested.
    bool consumeStop();

    std::shared_ptr<WatchState> addWatch(int fd, Job handler);
    void cancelWatch(WatchState& watch);
    bool hasWatches() const;
    bool isWatchLive(const WatchState& watch) const;
    // Called by a queued watch run: false when the watch was cancelled meanwhile.
    bool beginWatchRun(WatchState& watch);

    std::shared_ptr<ObserverState> addObserver(Job handler);
    void cancelObserver(ObserverState& observer);
    // The end of a turn of a run: calls the live observers in the order they were added,
    // unless this is a run nested in an observer's call. Main thread only.
    void notifyObservers();

    // Polls the watches and the wake-up descriptor for at most `maxWait` nanoseconds
    // (kNeverNanoseconds: no limit) and queues the handlers of readable watches. With
    // `boundByDeadline` it first returns at once when work could start or a stop is pending,
    // and waits no longer than the heap's next deadline. Main thread only. Returns true when
    // a watch handler was queued.
    bool pollEvents(std::uint64_t maxWait, bool boundByDeadline);

protected:
    bool wakeLocked() override;
    void wakeUnlocked() override;
    void stopLocked(std::vector<Job>& dropped) override;

private:
    int wakeFd_ = -1;
    bool sleeping_ = false;
    bool wakeWritten_ = false;
    std::atomic<bool> stopRequested_{false}; // read without the lock between jobs
    std::vector<std::shared_ptr<WatchState>> watches_;
    std::vector<std::shared_ptr<ObserverState>> observers_;

    // Scratch space of pollEvents (main thread only).
    std::vector<::pollfd> pollFds_;
    std::vector<std::shared_ptr<WatchState>> polled_;
    // The observers of the turn being ended, and whether their calls are under way (main
    // thread only).
    std::vector<std::shared_ptr<ObserverState>> notified_;
    bool notifying_ = false;
};

// Stops `core` (dropping its waiting work) and returns once it runs no job. `calledFromOwnWork`:
// the caller runs one of its jobs, which is a programming error that stops the process.
void stopAndWait(Core& core, bool calledFromOwnWork);

// The threads behind a serial queue, an operation queue or a run loop. Destroying it stops the
// core and joins the threads, or detaches them when destroyed from one of them.
class Workers {
public:
    virtual ~Workers() = default;
};

} // namespace platform::detail

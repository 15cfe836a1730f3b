/*
 * Implements the executors behind the Scheduler interface. Each Core keeps a FIFO of ready jobs
 * and a deadline heap of delayed jobs and timers under one mutex, and stamps every item with the
 * hub's time and a hub-wide sequence. A hub or worker takes the earliest (time, sequence) item the
 * core may start and counts it as running until finished() is called. Posting decides under the
 * lock whether a sleeper must be woken and performs the wake-up after the lock is released.
 * MainCore adds an eventfd wake-up, descriptor watches polled with ppoll, and before-waiting
 * observers. Timer, Source, FdWatch and LoopObserver are handles over shared state that cancel it
 * when destroyed or move-assigned over, and the executor classes forward to their core.
 */
#include "platform/Runtime.h"

#include "platform/Log.h"
#include "platform/RuntimeCore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

namespace detail {

namespace {

// Delayed work that waits in a heap; owned by the heap until it runs or is dropped.
struct DelayedJob final : TimedEntry {
    explicit DelayedJob(Job job) : TimedEntry(Kind::delayedJob), job(std::move(job)) {}
    Job job;
};

// The shortest interval of a repeating timer: shorter ones would only spin.
constexpr std::uint64_t kMinimumInterval = 100'000;

// The first date on the timer's cadence that lies after `now`: missed firings are skipped.
std::uint64_t nextOnCadence(std::uint64_t served, std::uint64_t interval, std::uint64_t now) {
    // Worked example: served = 10 s, interval = 1 s, now = 12.5 s gives steps = 2 + 1 = 3 and a
    // result of 13 s, so the firings at 11 s and 12 s are skipped. When now is still before
    // served, one step is taken.
    std::uint64_t steps = 1;
    if (now >= served) {
        steps = (now - served) / interval + 1;
    }
    // Rejects any result that would reach or pass kNeverNanoseconds, or overflow, before the
    // multiplication happens; the timer then gets no next date.
    if (steps > (kNeverNanoseconds - 1 - served) / interval) {
        return kNeverNanoseconds;
    }
    return served + steps * interval;
}

} // namespace

// Stops `core` and waits for the jobs it runs; a caller inside one of them would wait for itself.
void stopAndWait(Core& core, bool calledFromOwnWork) {
    if (calledFromOwnWork) {
        fatal("\"" + core.label() + "\" stopped from its own work");
    }
    // The core is stopped first so that it starts nothing new; the wait then covers only the jobs
    // already running.
    core.stop();
    core.hub().waitUntilStopped(core);
}

// MARK: DeadlineHeap

void DeadlineHeap::place(std::size_t index, TimedEntry* entry) {
    // Every move records the slot in the entry itself, which lets remove() find an entry without
    // searching.
    items_[index] = entry;
    entry->heapIndex = index;
}

// Moves parents down into the hole until the entry's place is found, then writes the entry once.
// before() is strict and sequences are unique, so two entries never tie.
void DeadlineHeap::siftUp(std::size_t index) {
    TimedEntry* entry = items_[index];
    while (index > 0) {
        const std::size_t parent = (index - 1) / 2;
        if (!before(*entry, *items_[parent])) {
            break;
        }
        place(index, items_[parent]);
        index = parent;
    }
    place(index, entry);
}

void DeadlineHeap::siftDown(std::size_t index) {
    TimedEntry* entry = items_[index];
    const std::size_t count = items_.size();
    for (;;) {
        std::size_t child = 2 * index + 1;
        if (child >= count) {
            break;
        }
        // Descends toward the earlier of the two children, so the parent stays no later than both.
        if (child + 1 < count && before(*items_[child + 1], *items_[child])) {
            ++child;
        }
        if (!before(*items_[child], *entry)) {
            break;
        }
        place(index, items_[child]);
        index = child;
    }
    place(index, entry);
}

void DeadlineHeap::push(TimedEntry& entry) {
    items_.push_back(&entry);
    siftUp(items_.size() - 1);
}

// An entry that is not in the heap is ignored, so callers may remove unconditionally.
void DeadlineHeap::remove(TimedEntry& entry) {
    const std::size_t index = entry.heapIndex;
    if (index == kNotInHeap) {
        return;
    }
    entry.heapIndex = kNotInHeap;
    TimedEntry* last = items_.back();
    items_.pop_back();
    if (last == &entry) {
        return;
    }
    // The last entry fills the hole. It can come from another subtree and be earlier than the
    // hole's parent, or be later than the hole's children, so exactly one of the two sifts
    // restores order.
    place(index, last);
    if (index > 0 && before(*last, *items_[(index - 1) / 2])) {
        siftUp(index);
    } else {
        siftDown(index);
    }
}

// Precondition: the heap is not empty.
TimedEntry& DeadlineHeap::pop() {
    TimedEntry& first = *items_.front();
    remove(first);
    return first;
}

// Leaves the heap empty. Every entry is marked as out of the heap, and the caller decides what
// happens to each one.
std::vector<TimedEntry*> DeadlineHeap::takeAll() {
    std::vector<TimedEntry*> all;
    all.swap(items_);
    for (TimedEntry* entry : all) {
        entry->heapIndex = kNotInHeap;
    }
    return all;
}

// MARK: Core

Core::Core(std::shared_ptr<Hub> hub, std::string label, Kind kind, int maxConcurrent)
    : hub_(std::move(hub)), label_(std::move(label)), kind_(kind),
      maxConcurrent_(std::clamp(maxConcurrent, 1, kMostConcurrent)) {}

// The qualified call runs Core's own cleanup. Jobs left over are moved into `dropped` and
// destroyed after the lock is released.
Core::~Core() {
    // Stopped by its owner; whatever is left (a core that was never stopped) goes here.
    std::vector<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        Core::stopLocked(dropped);
    }
}

void Core::post(Job job) {
    // An empty job is ignored rather than queued.
    if (!job) {
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return; // `job` is destroyed on return, after the lock is released
        }
        // The hub's time and sequence place this job in the global (time, sequence) order that
        // every core shares.
        ready_.push(ReadyItem{hub_->now(), hub_->nextSequence(), std::move(job)});
        wake = wakeLocked();
    }
    // The wake-up, for example a descriptor write, happens outside the lock.
    if (wake) {
        wakeUnlocked();
    }
}

void Core::postAt(std::uint64_t deadline, Job job) {
    // A deadline of kNeverNanoseconds would never come, so the job is dropped instead of waiting
    // forever in the heap.
    if (!job || deadline == kNeverNanoseconds) {
        return;
    }
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        auto* entry = new DelayedJob(std::move(job));
        entry->deadline = deadline;
        entry->sequence = hub_->nextSequence();
        heap_.push(*entry);
        // A sleeper only needs waking when the new entry becomes the earliest deadline; otherwise
        // it already wakes for an earlier one.
        wake = heap_.top() == entry && wakeLocked();
    }
    if (wake) {
        wakeUnlocked();
    }
}

void Core::stopLocked(std::vector<Job>& dropped) {
    // Ready and delayed jobs are handed back in `dropped` so that their captures are destroyed by
    // the caller after the lock is released.
    while (!ready_.empty()) {
        dropped.push_back(ready_.pop().job);
    }
    // Only delayed jobs are owned by the heap and deleted here; timers belong to their TimerState.
    for (TimedEntry* entry : heap_.takeAll()) {
        if (entry->kind == TimedEntry::Kind::delayedJob) {
            auto* delayed = static_cast<DelayedJob*>(entry);
            dropped.push_back(std::move(delayed->job));
            delete delayed;
        }
        // A timer stays with its handle; it simply no longer waits here.
    }
}

void Core::stop() {
    std::vector<Job> dropped;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // A second stop does nothing.
        if (stopped_) {
            return;
        }
        stopped_ = true;
        stopLocked(dropped);
        wake = wakeLocked();
    }
    // Wakes workers blocked in waitAndTake, which then return empty, and waiters in waitIdle,
    // whose condition now holds.
    workCv_.notify_all();
    idleCv_.notify_all();
    if (wake) {
        wakeUnlocked();
    }
    // `dropped` is destroyed here, outside the lock: what the jobs captured may post again.
}

bool Core::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void Core::setSuspended(bool suspended) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Setting the same state again is a no-op and wakes nobody.
        if (suspended_ == suspended) {
            return;
        }
        suspended_ = suspended;
        wake = !suspended && wakeLocked();
    }
    if (!suspended) {
        workCv_.notify_all();
    }
    if (wake) {
        wakeUnlocked();
    }
    // waitIdle treats a suspended core as idle, so its waiters are notified on either change.
    idleCv_.notify_all();
}

bool Core::isSuspended() const {
    std::lock_guard lock(mutex_);
    return suspended_;
}

bool Core::canStartLocked() const {
    // With maxConcurrent 1 and no extra capacity, a second job cannot start while one is running,
    // which is what keeps a serial executor serial.
    return !stopped_ && !suspended_ && running_ < maxConcurrent_ + extraCapacity_;
}

std::optional<NextKey> Core::peekLocked(std::uint64_t limit) const {
    if (!canStartLocked()) {
        return std::nullopt;
    }
    std::optional<NextKey> next;
    // Worked example: a ready job at (5, 10) and a timer due at (4, 12) with limit 5 give (4, 12).
    // A timer due at 6 is not considered under limit 5.
    if (!ready_.empty()) {
        const ReadyItem& front = ready_.front();
        next = NextKey{front.time, front.sequence};
    }
    if (const TimedEntry* top = heap_.top(); top != nullptr && top->deadline <= limit) {
        const NextKey due{top->deadline, top->sequence};
        if (!next || due < *next) {
            next = due;
        }
    }
    return next;
}

std::optional<NextKey> Core::peek(std::uint64_t limit) const {
    std::lock_guard lock(mutex_);
    return peekLocked(limit);
}

// Every successful take raises running_, and the caller must balance it with finished().
Taken Core::takeLocked(std::uint64_t limit) {
    const std::optional<NextKey> next = peekLocked(limit);
    if (!next) {
        return {};
    }
    Taken taken;
    const TimedEntry* top = heap_.top();
    // If the chosen key belongs to the heap top, that entry is taken; otherwise it must be the
    // ready front.
    if (top != nullptr && top->deadline == next->time && top->sequence == next->sequence) {
        TimedEntry& entry = heap_.pop();
        taken.time = entry.deadline;
        if (entry.kind == TimedEntry::Kind::delayedJob) {
            auto& delayed = static_cast<DelayedJob&>(entry);
            taken.job = std::move(delayed.job);
            delete &delayed;
        } else {
            auto& timer = static_cast<TimerState&>(entry);
            // While it is out of the heap waiting to fire, `firing` keeps nextFireDate reporting
            // the deadline it became due at.
            timer.firing = true;
            // If the TimerState has already died, the weak pointer yields null and the job does
            // nothing.
            std::shared_ptr<TimerState> held = timer.self.lock();
            const std::uint64_t generation = timer.generation;
            taken.job = [held = std::move(held), generation] {
                if (held) {
                    held->core->fireTimer(held, generation);
                }
            };
        }
    } else {
        ReadyItem item = ready_.pop();
        taken.time = item.time;
        taken.job = std::move(item.job);
    }
    // Counted here, under the same lock as the take, so no other taker can exceed the concurrency
    // limit.
    ++running_;
    return taken;
}

Taken Core::take(std::uint64_t limit) {
    std::lock_guard lock(mutex_);
    return takeLocked(limit);
}

// Balances takeLocked's increment. The last running job to finish wakes idle waiters.
void Core::finished() {
    bool idle = false;
    {
        std::lock_guard lock(mutex_);
        --running_;
        idle = running_ == 0;
    }
    if (idle) {
        idleCv_.notify_all();
    }
}

std::optional<std::uint64_t> Core::nextDeadline() const {
    std::lock_guard lock(mutex_);
    // A core that cannot start work reports no deadline, and neither does an empty heap. The date
    // reported may still lie in the future.
    if (!canStartLocked() || heap_.empty()) {
        return std::nullopt;
    }
    return heap_.top()->deadline;
}

bool Core::isIdle() const {
    std::lock_guard lock(mutex_);
    // Same condition as waitIdle's predicate: nothing running, and either nothing ready or nothing
    // allowed to start.
    return running_ == 0 && (ready_.empty() || suspended_ || stopped_);
}

int Core::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

// Shifts the limit checked by canStartLocked; a negative delta lowers it again.
void Core::addCapacity(int delta) {
    std::lock_guard lock(mutex_);
    extraCapacity_ += delta;
}

Taken Core::waitAndTake() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Only stopping ends the loop with an empty Taken; otherwise it waits until it can take
        // something.
        if (stopped_) {
            return {};
        }
        if (Taken taken = takeLocked(hub_->now())) {
            return taken;
        }
        const TimedEntry* top = heap_.top();
        // The threaded hub's clock is CLOCK_MONOTONIC, which is steady_clock's on Linux.
        constexpr std::uint64_t kLongestWait = std::uint64_t{1} << 62;
        // A bounded wait happens only when the core may start work and the deadline is below 2^62
        // ns, which keeps the signed conversion in range. Later deadlines wait for a notification.
        if (canStartLocked() && top != nullptr && top->deadline < kLongestWait) {
            const std::chrono::steady_clock::time_point due{
                std::chrono::nanoseconds(static_cast<std::int64_t>(top->deadline))};
            workCv_.wait_until(lock, due);
        } else {
            workCv_.wait(lock);
        }
    }
}

void Core::waitIdle() {
    std::unique_lock lock(mutex_);
    // Returns once nothing runs and either nothing is ready or the core is suspended or stopped.
    idleCv_.wait(lock, [&] { return running_ == 0 && (ready_.empty() || suspended_ || stopped_); });
}

// MARK: Timers

std::shared_ptr<TimerState> Core::makeTimer(std::uint64_t interval, Job handler) {
    auto timer = std::make_shared<TimerState>(shared_from_this(), interval, std::move(handler));
    // The weak self-reference lets takeLocked build a job that holds the timer alive until it
    // fires.
    timer->self = timer;
    return timer;
}

void Core::scheduleTimer(TimerState& timer, std::uint64_t deadline) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // A cancelled timer can never be scheduled again.
        if (timer.cancelled) {
            return;
        }
        // Bumping the generation makes any firing job already taken for the old date return
        // without running the handler.
        ++timer.generation;
        timer.firing = false;
        heap_.remove(timer);
        // kNeverNanoseconds parks the timer: it is out of the heap and not firing, so nextFireDate
        // reports kNever. A stopped core also leaves it out.
        if (stopped_ || deadline == kNeverNanoseconds) {
            return;
        }
        timer.deadline = deadline;
        timer.sequence = hub_->nextSequence();
        heap_.push(timer);
        // As in postAt, the core is woken only when this timer is now the earliest deadline.
        wake = heap_.top() == &timer && wakeLocked();
    }
    if (wake) {
        wakeUnlocked();
    }
}

void Core::cancelTimer(TimerState& timer) {
    std::lock_guard lock(mutex_);
    // Cancellation is permanent. The generation bump voids a firing job that has already been
    // taken.
    timer.cancelled = true;
    ++timer.generation;
    timer.firing = false;
    heap_.remove(timer);
}

bool Core::isTimerLive(const TimerState& timer) const {
    std::lock_guard lock(mutex_);
    return !timer.cancelled;
}

double Core::nextFireDate(const TimerState& timer) const {
    std::lock_guard lock(mutex_);
    // A timer that is parked, or a one-shot timer after it has fired, is neither in the heap nor
    // firing, and reports kNever.
    if (timer.cancelled || (timer.heapIndex == kNotInHeap && !timer.firing)) {
        return kNever;
    }
    return secondsFromNanoseconds(timer.deadline);
}

void Core::fireTimer(const std::shared_ptr<TimerState>& timer, std::uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        // Compares against the generation captured in takeLocked.
        if (timer->cancelled || timer->generation != generation) {
            return; // re-scheduled, parked or cancelled after it became due
        }
    }
    // The handler runs without the lock, so it may reschedule, park or cancel this timer. Any of
    // these changes the generation and stops the re-arm below.
    timer->handler();
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (timer->cancelled || timer->generation != generation) {
            return; // the handler (or another thread) gave it a new date
        }
        timer->firing = false;
        if (timer->interval == 0 || stopped_) {
            return;
        }
        // Counts from the old deadline, not from now. With a 1 s interval, due at 20 s, and the
        // handler returning at 22.3 s, the next date is 23 s.
        const std::uint64_t next = nextOnCadence(timer->deadline, timer->interval, hub_->now());
        if (next == kNeverNanoseconds) {
            return;
        }
        // The new generation belongs to the next firing.
        ++timer->generation;
        timer->deadline = next;
        timer->sequence = hub_->nextSequence();
        heap_.push(*timer);
        wake = heap_.top() == timer.get() && wakeLocked();
    }
    if (wake) {
        wakeUnlocked();
    }
}

// MARK: MainCore

MainCore::MainCore(std::shared_ptr<Hub> hub) : Core(std::move(hub), "Main", Kind::main, 1) {
    // Non-blocking, so a write to a full counter fails with EAGAIN instead of blocking the poster.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        fatal("Cannot create the main loop's wake-up descriptor");
    }
}

MainCore::~MainCore() {
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

bool MainCore::wakeLocked() {
    // A write is needed only while pollEvents is sleeping in ppoll, and at most one write is made
    // per sleep.
    if (sleeping_ && !wakeWritten_) {
        wakeWritten_ = true;
        return true;
    }
    return false;
}

void MainCore::wakeUnlocked() {
    const std::uint64_t one = 1;
    // A full counter (EAGAIN) already wakes the poll; nothing else can fail here.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void MainCore::stopLocked(std::vector<Job>& dropped) {
    Core::stopLocked(dropped);
    // Cancelled watches and observers no longer run, even if a job for them is already queued.
    for (auto& watch : watches_) {
        watch->cancelled = true;
    }
    watches_.clear();
    // Their handles keep them: clearing the list releases no handler under the lock.
    for (auto& observer : observers_) {
        observer->cancelled = true;
    }
    observers_.clear();
}

void MainCore::requestStop() {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that pollEvents, which checks the flag under the same lock before
        // sleeping, cannot miss it.
        stopRequested_.store(true, std::memory_order_release);
        wake = wakeLocked();
    }
    if (wake) {
        wakeUnlocked();
    }
}

bool MainCore::consumeStop() {
    // The relaxed-cost load skips the read-modify-write in the common case. The exchange lets only
    // one caller consume a given request.
    if (!stopRequested_.load(std::memory_order_acquire)) {
        return false;
    }
    return stopRequested_.exchange(false, std::memory_order_acq_rel);
}

std::shared_ptr<WatchState> MainCore::addWatch(int fd, Job handler) {
    auto watch = std::make_shared<WatchState>(
        std::static_pointer_cast<MainCore>(shared_from_this()), fd, std::move(handler));
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // After the core has stopped, the watch comes back already cancelled and is never polled.
        if (isStoppedLocked()) {
            watch->cancelled = true;
            return watch;
        }
        watches_.push_back(watch);
        // A sleeping poll is woken so that it rebuilds its descriptor list with the new watch.
        wake = wakeLocked();
    }
    if (wake) {
        wakeUnlocked();
    }
    return watch;
}

void MainCore::cancelWatch(WatchState& watch) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        watch.cancelled = true;
        std::erase_if(watches_, [&](const auto& held) { return held.get() == &watch; });
        // The poll is woken so that it stops listening on the cancelled watch's descriptor.
        wake = wakeLocked();
    }
    if (wake) {
        wakeUnlocked();
    }
}

bool MainCore::isWatchLive(const WatchState& watch) const {
    std::lock_guard lock(mutex_);
    return !watch.cancelled;
}

bool MainCore::hasWatches() const {
    std::lock_guard lock(mutex_);
    return !watches_.empty();
}

bool MainCore::pollEvents(std::uint64_t maxWait, bool boundByDeadline) {
    // pollFds_ slot 0 is the wake descriptor; slot i + 1 belongs to polled_[i].
    pollFds_.clear();
    polled_.clear();
    std::uint64_t wait = maxWait;
    {
        std::lock_guard lock(mutex_);
        // In this mode the poll returns at once when a stop is pending or work is runnable now.
        // Otherwise its wait is capped by the time left to the earliest deadline.
        if (boundByDeadline) {
            const std::uint64_t now = hub().now();
            if (stopRequested_.load(std::memory_order_relaxed) || peekLocked(now)) {
                return false;
            }
            if (canStartLocked() && !heapLocked().empty()) {
                const std::uint64_t due = heapLocked().top()->deadline;
                wait = std::min(wait, due > now ? due - now : 0);
            }
        }
        // This descriptor is what wakeLocked and wakeUnlocked write to.
        pollFds_.push_back(::pollfd{wakeFd_, POLLIN, 0});
        for (const auto& watch : watches_) {
            // A watch whose run is still queued is left out until beginWatchRun clears the flag,
            // so one readiness cannot queue several runs.
            if (!watch->queued) {
                pollFds_.push_back(::pollfd{watch->fd, POLLIN, 0});
                polled_.push_back(watch);
            }
        }
        // A zero wait only checks the descriptors without blocking, so posters need not write to
        // wake it.
        sleeping_ = wait > 0;
    }

    ::timespec timeout{};
    ::timespec* timeoutPointer = nullptr;
    // Worked example: wait = 2,500,000,000 gives 2 s and 500,000,000 ns. kNeverNanoseconds leaves
    // the pointer null, so ppoll waits without a timeout.
    if (wait != kNeverNanoseconds) {
        timeout.tv_sec = static_cast<std::time_t>(wait / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(wait % 1'000'000'000);
        timeoutPointer = &timeout;
    }
    // EINTR counts as a spurious wake-up: the caller looks again.
    const int polled = ::ppoll(pollFds_.data(), pollFds_.size(), timeoutPointer, nullptr);

    bool queued = false;
    std::vector<int> closedDescriptors;
    {
        std::lock_guard lock(mutex_);
        sleeping_ = false;
        wakeWritten_ = false;
        if (polled > 0) {
            // Reading resets the eventfd counter so the next poll does not return at once.
            if ((pollFds_[0].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t drained = ::read(wakeFd_, &count, sizeof count);
            }
            const std::uint64_t now = hub().now();
            for (std::size_t i = 0; i < polled_.size(); ++i) {
                const short events = pollFds_[i + 1].revents;
                const std::shared_ptr<WatchState>& watch = polled_[i];
                if (watch->cancelled || events == 0) {
                    continue;
                }
                // POLLNVAL means the descriptor is not open. The watch is ended for good instead
                // of reporting the error on every poll.
                if ((events & POLLNVAL) != 0) {
                    watch->cancelled = true;
                    std::erase(watches_, watch);
                    closedDescriptors.push_back(watch->fd);
                    continue;
                }
                if (isStoppedLocked()) {
                    continue;
                }
                watch->queued = true;
                queued = true;
                // The run is stamped with the current time and a sequence, so it takes its place
                // in the same order as posted work.
                pushReadyLocked(ReadyItem{now, hub().nextSequence(), [watch] {
                                              if (watch->core->beginWatchRun(*watch)) {
                                                  watch->handler();
                                              }
                                          }});
            }
        }
    }
    polled_.clear(); // may release the last reference to a cancelled watch, outside the lock
    for (const int fd : closedDescriptors) {
        log(LogCategory::diagnostics, LogLevel::error,
            "Descriptor watch ended: descriptor " + std::to_string(fd) + " is not open");
    }
    return queued;
}

bool MainCore::beginWatchRun(WatchState& watch) {
    std::lock_guard lock(mutex_);
    // Clearing `queued` puts the descriptor back into the next poll, even if the watch was
    // cancelled.
    watch.queued = false;
    return !watch.cancelled;
}

std::shared_ptr<ObserverState> MainCore::addObserver(Job handler) {
    auto observer = std::make_shared<ObserverState>(
        std::static_pointer_cast<MainCore>(shared_from_this()), std::move(handler));
    std::lock_guard lock(mutex_);
    // Observers added after the core has stopped come back cancelled.
    if (isStoppedLocked()) {
        observer->cancelled = true;
    } else {
        observers_.push_back(observer);
    }
    return observer;
}

void MainCore::cancelObserver(ObserverState& observer) {
    std::lock_guard lock(mutex_);
    observer.cancelled = true;
    std::erase_if(observers_, [&](const auto& held) { return held.get() == &observer; });
}

void MainCore::notifyObservers() {
    // A nested end of turn, reached from inside an observer, returns at once instead of notifying
    // observers again.
    if (notifying_) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (observers_.empty()) {
            return;
        }
        // Reuses the scratch space: ending a turn allocates nothing once it has grown.
        notified_.assign(observers_.begin(), observers_.end());
    }
    // Handlers run on the snapshot and without the lock, so they may add or cancel observers while
    // the loop runs.
    notifying_ = true;
    for (const auto& observer : notified_) {
        bool live = false;
        {
            std::lock_guard lock(mutex_);
            live = !observer->cancelled;
        }
        // An observer cancelled by an earlier one's call is skipped.
        if (live) {
            observer->handler();
        }
    }
    notifying_ = false;
    notified_.clear(); // may release the last reference to a cancelled observer, outside the lock
}

} // namespace detail

using detail::Core;
using detail::MainCore;

// MARK: Timer

Timer::Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}

// The handle's own timer is cancelled before it takes over the other handle's state. Timer,
// Source, FdWatch and LoopObserver all assign this way.
Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

Timer::~Timer() {
    cancel();
}

void Timer::scheduleAfter(double seconds) {
    if (state_) {
        Core& core = *state_->core;
        // The deadline is derived from the hub's clock, so a ManualScheduler's virtual time
        // applies.
        core.scheduleTimer(*state_, deadlineAfter(core.hub().now(), seconds));
    }
}

void Timer::scheduleAt(double uptimeSeconds) {
    if (state_) {
        // A NaN date parks the timer instead of converting an undefined value.
        const std::uint64_t deadline =
            std::isnan(uptimeSeconds) ? kNeverNanoseconds : nanosecondsFromSeconds(uptimeSeconds);
        state_->core->scheduleTimer(*state_, deadline);
    }
}

void Timer::park() {
    if (state_) {
        // Parking keeps the handle usable: a later schedule arms the timer again, which a cancel
        // would not allow.
        state_->core->scheduleTimer(*state_, kNeverNanoseconds);
    }
}

double Timer::nextFireDate() const {
    return state_ ? state_->core->nextFireDate(*state_) : kNever;
}

double Timer::interval() const {
    // A one-shot timer, or an empty handle, reports 0.
    return state_ ? static_cast<double>(state_->interval) / 1e9 : 0.0;
}

void Timer::cancel() {
    if (state_) {
        state_->core->cancelTimer(*state_);
        state_.reset();
    }
}

Timer::operator bool() const {
    return static_cast<bool>(state_);
}

// MARK: Source

Source::Source(std::shared_ptr<detail::SourceState> state) : state_(std::move(state)) {}

Source& Source::operator=(Source&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

Source::~Source() {
    cancel();
}

void Source::signal() const {
    // A cancelled or empty handle signals nothing.
    if (!state_ || state_->cancelled.load(std::memory_order_acquire)) {
        return;
    }
    if (state_->pending.exchange(true, std::memory_order_acq_rel)) {
        return; // a run is already on its way
    }
    // The posted run holds its own reference to the state, so it runs even if the handle is
    // destroyed first, unless the handle was cancelled.
    state_->core->post([state = state_] {
        if (state->cancelled.load(std::memory_order_acquire)) {
            return;
        }
        // Acquire what every signaller published before its signal; a signal from here on
        // asks for another run.
        state->pending.exchange(false, std::memory_order_acq_rel);
        // Signals that arrive while this handler runs find `pending` false and post one more run.
        state->handler();
    });
}

void Source::cancel() {
    // Only the flag: another thread may be signalling through this handle right now. The
    // handler goes with the handle, or with the last run on its way.
    if (state_) {
        state_->cancelled.store(true, std::memory_order_release);
    }
}

// Unlike the other handles, a cancelled source counts as false even while it still holds its
// state.
Source::operator bool() const {
    return state_ && !state_->cancelled.load(std::memory_order_acquire);
}

// MARK: FdWatch

FdWatch::FdWatch(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {}

FdWatch& FdWatch::operator=(FdWatch&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

FdWatch::~FdWatch() {
    cancel();
}

void FdWatch::cancel() {
    if (state_) {
        // The core removes the watch from its list, so the poll no longer listens on its
        // descriptor.
        state_->core->cancelWatch(*state_);
        state_.reset();
    }
}

FdWatch::operator bool() const {
    return static_cast<bool>(state_);
}

// MARK: LoopObserver

LoopObserver::LoopObserver(std::shared_ptr<detail::ObserverState> state)
    : state_(std::move(state)) {}

LoopObserver& LoopObserver::operator=(LoopObserver&& other) noexcept {
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

LoopObserver::~LoopObserver() {
    cancel();
}

void LoopObserver::cancel() {
    if (state_) {
        state_->core->cancelObserver(*state_);
        state_.reset();
    }
}

LoopObserver::operator bool() const {
    return static_cast<bool>(state_);
}

// MARK: Executors

Executor::Executor(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

Executor::~Executor() {
    // Stops the core, dropping its queued work. A job that is already running is not waited for
    // here.
    core_->stop();
}

const std::string& Executor::label() const {
    return core_->label();
}

void Executor::post(Job job) {
    core_->post(std::move(job));
}

void Executor::postAfter(double seconds, Job job) {
    // Non-positive and non-finite delays are left to deadlineAfter. A result of kNeverNanoseconds
    // makes postAt drop the job.
    core_->postAt(deadlineAfter(core_->hub().now(), seconds), std::move(job));
}

bool Executor::isCurrent() const {
    return core_->hub().isCurrent(*core_);
}

void Executor::assertCurrent(std::string_view what) const {
    if (!isCurrent()) {
        fatal(std::string(what) + " must run on \"" + label() + "\"");
    }
}

Timer Executor::makeTimer(double firstDelay, double interval, Job handler) {
    std::uint64_t period = 0;
    // Zero, negative, NaN or kNever intervals give a one-shot timer (period 0).
    if (interval > 0.0 && interval < kNever) {
        // Worked example: a 0.00001 s interval (10,000 ns) is raised to 100,000 ns.
        period = std::max(nanosecondsFromSeconds(interval), detail::kMinimumInterval);
    }
    Timer timer(core_->makeTimer(period, std::move(handler)));
    timer.scheduleAfter(firstDelay);
    return timer;
}

Source Executor::makeSource(Job handler) {
    return Source(std::make_shared<detail::SourceState>(core_, std::move(handler)));
}

SerialQueue::SerialQueue(std::shared_ptr<detail::Core> core,
                         std::unique_ptr<detail::Workers> workers)
    : Executor(std::move(core)), workers_(std::move(workers)) {}

SerialQueue::~SerialQueue() {
    // Stopping first lets workers blocked in waitAndTake return before the workers are released.
    core_->stop();
    workers_.reset();
}

void SerialQueue::stop() {
    // Ends with a fatal error when called from one of its own jobs, which would otherwise wait for
    // itself.
    detail::stopAndWait(*core_, isCurrent());
}

RunLoop::RunLoop(std::shared_ptr<detail::Core> core) : Executor(std::move(core)) {}

void RunLoop::stop() {
    core_->stop();
}

bool RunLoop::isStopped() const {
    return core_->isStopped();
}

RunLoopThread::RunLoopThread(std::unique_ptr<RunLoop> loop, std::unique_ptr<detail::Workers> thread)
    : loop_(std::move(loop)), thread_(std::move(thread)) {}

RunLoopThread::~RunLoopThread() {
    // Stops the loop so its thread's wait returns before the thread object is released.
    loop_->stop();
    thread_.reset();
}

MainLoop::MainLoop(std::shared_ptr<detail::MainCore> core) : Executor(std::move(core)) {}

detail::MainCore& MainLoop::main() {
    return static_cast<detail::MainCore&>(*core_);
}

void MainLoop::run() {
    core_->hub().runMain(main(), nullptr);
}

MainLoop::RunOutcome MainLoop::runUntil(const std::function<bool()>& condition) {
    // An empty function is passed as null, which makes runUntil behave like run().
    return core_->hub().runMain(main(), condition ? &condition : nullptr);
}

void MainLoop::stop() {
    main().requestStop();
}

FdWatch MainLoop::watchReadable(int fd, Job handler) {
    // A negative descriptor or an empty handler returns an empty handle; nothing is polled for it.
    if (fd < 0 || !handler) {
        return FdWatch();
    }
    return FdWatch(main().addWatch(fd, std::move(handler)));
}

LoopObserver MainLoop::observeBeforeWaiting(Job handler) {
    // An empty handler returns an empty handle and registers nothing.
    if (!handler) {
        return LoopObserver();
    }
    return LoopObserver(main().addObserver(std::move(handler)));
}

OperationQueue::OperationQueue(std::shared_ptr<detail::Core> core,
                               std::unique_ptr<detail::Workers> workers)
    : core_(std::move(core)), workers_(std::move(workers)) {}

OperationQueue::~OperationQueue() {
    // Same order as SerialQueue: stop the core, then release the workers.
    core_->stop();
    workers_.reset();
}

const std::string& OperationQueue::label() const {
    return core_->label();
}

int OperationQueue::maxConcurrent() const {
    return core_->maxConcurrent();
}

void OperationQueue::post(Job operation) {
    core_->post(std::move(operation));
}

void OperationQueue::setSuspended(bool suspended) {
    core_->setSuspended(suspended);
}

bool OperationQueue::isSuspended() const {
    return core_->isSuspended();
}

bool OperationQueue::isCurrent() const {
    return core_->hub().isCurrent(*core_);
}

void OperationQueue::assertCurrent(std::string_view what) const {
    if (!isCurrent()) {
        fatal(std::string(what) + " must run on \"" + label() + "\"");
    }
}

void OperationQueue::stop() {
    detail::stopAndWait(*core_, isCurrent());
}

void OperationQueue::waitUntilIdle() {
    // An operation waiting for its own queue counts itself as running, so idle could never be
    // reached; this is a fatal error instead.
    if (isCurrent()) {
        fatal("OperationQueue.waitUntilIdle called from an operation of \"" + label() + "\"");
    }
    core_->hub().waitUntilIdle(*core_);
}

void Scheduler::assertMainThread(std::string_view what) const {
    if (!isMainThread()) {
        fatal(std::string(what) + " must run on the main thread");
    }
}

} // namespace platform

#pragma once

#include "platform/Clock.h"
#include "platform/Runtime.h"

#include <cstddef>
#include <memory>
#include <optional>

namespace platform {

namespace detail {
class ManualHub;
}

// A Scheduler for tests: everything runs on the thread that created it, on a virtual clock in
// whole nanoseconds that moves only when the test advances it or something spends time on it.
//
// Work is never run behind the test's back: runUntilIdle() and advance() run it, and so do the
// main loop's runs. Every executor's ready work, due timers and delayed work are taken in one
// (time, sequence) order, so the same test gives the same order on every run. Serial executors
// stay serial, an operation queue runs at most its maximum at once (nested waits included) and
// a suspended one holds its operations. Only the main loop's runs end its turns and call its
// observers (MainLoop::observeBeforeWaiting): runUntilIdle() and advance() call none, so views
// that need display stay so until the test displays them or runs the main loop.
//
// While a job runs, that job's executor is the current one; while a main-loop job runs or no job
// runs, the caller is "on the main thread". Work may be posted from other threads; it runs at
// the next runUntilIdle(), advance() or main-loop run.
class ManualScheduler final : public Scheduler {
public:
    struct Start {
        double uptime = 1000.0;          // seconds since boot
        double wallTime = 1'700'000'000; // seconds since 1970 at that uptime
    };

    ManualScheduler();
    explicit ManualScheduler(Start start);
    ~ManualScheduler() override;
    ManualScheduler(const ManualScheduler&) = delete;
    ManualScheduler& operator=(const ManualScheduler&) = delete;

    Clock& clock() override;
    MainLoop& mainLoop() override;
    std::unique_ptr<SerialQueue> makeSerialQueue(std::string label) override;
    std::unique_ptr<OperationQueue> makeOperationQueue(std::string label,
                                                       int maxConcurrent) override;
    std::unique_ptr<RunLoopThread> makeRunLoopThread(std::string label) override;
    bool isMainThread() const override;

    // Runs everything that is ready now, including what that work posts, due timers and the
    // handlers of readable descriptor watches. The clock does not move (unless a job spends
    // time). Returns the number of jobs run.
    std::size_t runUntilIdle();

    // Moves the clock `seconds` forward, running each piece of work at its own due time in
    // (time, sequence) order, and ends at the new time with everything due then run. A negative
    // or non-finite step moves nothing and runs what is ready. Returns the number of jobs run.
    std::size_t advance(double seconds);

    // The clock in uptime seconds.
    double now() const;
    // The earliest date some executor waits for (uptime seconds); none when nothing waits.
    std::optional<double> nextDeadline() const;

private:
    std::shared_ptr<detail::ManualHub> hub_;
    std::unique_ptr<MainLoop> main_;
};

} // namespace platform

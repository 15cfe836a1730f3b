#pragma once

#include "platform/Runtime.h"
#include "platform/posix/MonotonicClock.h"

#include <memory>
#include <string>
#include <string_view>

namespace platform::posix {

class ThreadHub;

// The Scheduler of the programs: every serial queue and run loop has a thread of its own, an
// operation queue as many threads as it may run operations at once, and the main loop runs on
// the thread that created the scheduler, sleeping in poll(2) between jobs. Threads carry their
// full label in their executor and a truncated OS name (15 bytes, "Window observat").
class ThreadScheduler final : public Scheduler {
public:
    // The calling thread becomes the main thread.
    ThreadScheduler();
    // Drops the main loop's pending work. Executors made here stop when their owners destroy
    // them; they may outlive the scheduler.
    ~ThreadScheduler() override;
    ThreadScheduler(const ThreadScheduler&) = delete;
    ThreadScheduler& operator=(const ThreadScheduler&) = delete;

    Clock& clock() override;
    MainLoop& mainLoop() override;
    std::unique_ptr<SerialQueue> makeSerialQueue(std::string label) override;
    std::unique_ptr<OperationQueue> makeOperationQueue(std::string label,
                                                       int maxConcurrent) override;
    std::unique_ptr<RunLoopThread> makeRunLoopThread(std::string label) override;
    bool isMainThread() const override;

private:
    std::shared_ptr<ThreadHub> hub_;
    std::unique_ptr<MainLoop> main_;
};

// The OS name for a thread labelled `label`: at most 15 bytes, cut at a character boundary.
std::string osThreadName(std::string_view label);

} // namespace platform::posix

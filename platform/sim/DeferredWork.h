#pragma once

// Work a facility of the simulated desktop does a while after the call that asked for it: a
// Space switch that lands later, an application that obeys a request late. It runs on a serial
// queue of the facility's own, made on first use from the facility's scheduler, so it follows
// the scheduler's clock; work still waiting when the facility goes is dropped.

#include "platform/Job.h"
#include "platform/Runtime.h"
#include "platform/sim/Desktop.h"

#include <memory>
#include <mutex>
#include <string>

namespace platform::sim {

class DeferredWork {
public:
    DeferredWork(Scheduler& scheduler, std::string label)
        : scheduler_(scheduler), label_(std::move(label)) {}
    DeferredWork(const DeferredWork&) = delete;
    DeferredWork& operator=(const DeferredWork&) = delete;

    // Runs `job` on the caller's thread now when `seconds` is not above 0; otherwise on the
    // queue once `seconds` have passed. Any thread.
    void after(double seconds, Job job);

    // Runs `job` on the queue as soon as it can. Any thread.
    void post(Job job);

    const std::string& label() const { return label_; }

private:
    SerialQueue& queue();

    Scheduler& scheduler_;
    const std::string label_;
    std::mutex mutex_;
    std::unique_ptr<SerialQueue> queue_;
};

// Carries out the change an application agreed to make, when it agreed to: at once, or on
// `later`'s queue after its delay.
void carryOut(DeferredWork& later, const std::shared_ptr<Desktop>& desktop,
              const Desktop::RequestAnswer& answer);

} // namespace platform::sim

/*
 * Delays jobs on a serial queue that queue() creates on first use from the scheduler, under the
 * mutex so that concurrent first callers share one queue. carryOut hands an application's agreed
 * request to that queue.
 */
#include "platform/sim/DeferredWork.h"

namespace platform::sim {

SerialQueue& DeferredWork::queue() {
    std::lock_guard lock(mutex_);
    if (!queue_) {
        queue_ = scheduler_.makeSerialQueue(label_);
    }
    return *queue_;
}

void DeferredWork::after(double seconds, Job job) {
    // Written as a negated comparison so that NaN also runs the job at once.
    if (!(seconds > 0)) {
        job();
        return;
    }
    queue().postAfter(seconds, std::move(job));
}

void DeferredWork::post(Job job) {
    queue().post(std::move(job));
}

void carryOut(DeferredWork& later, const std::shared_ptr<Desktop>& desktop,
              const Desktop::RequestAnswer& answer) {
    // An empty request means the application ignored it, so nothing is scheduled.
    if (answer.request) {
        later.after(answer.delay,
                    [desktop, request = *answer.request] { desktop->carryOut(request); });
    }
}

} // namespace platform::sim

// The idle check before an update relaunch: the application may quit to install an update only
// while nobody is switching. queryIdle answers once; requestUpdateTermination waits on the input
// thread and disables input itself the moment the driver is idle, so that no session can start
// between the answer and the quit.

#include "SwitcherApp/KeyboardDriver.h"

#include <utility>

namespace SwitcherApp {

using platform::EventFlags;

// Calls `completion` on the main thread: at once from a main-loop job, else posted there. An
// answer of none drops the caller unanswered; dropped unrun, the answer is false.
KeyboardDriver::Answer KeyboardDriver::answerOnMain(std::function<void(bool)> completion) {
    return Answer::orElse(
        [&main = host_.scheduler.mainLoop(),
         completion = std::move(completion)](std::optional<bool> answer) mutable {
            if (!answer || !completion) {
                return;
            }
            if (main.isCurrent()) {
                completion(*answer);
            } else {
                main.post(
                    [completion = std::move(completion), value = *answer] { completion(value); });
            }
        },
        false);
}

void KeyboardDriver::askInputThread(std::function<void(bool)> completion, bool answerWithoutThread,
                                    void (KeyboardDriver::*step)(Answer)) {
    Answer answer = answerOnMain(std::move(completion));
    if (!hasRunLoop()) {
        host_.scheduler.mainLoop().post(
            [answer = std::move(answer), answerWithoutThread]() mutable {
                answer(answerWithoutThread);
            });
        return;
    }
    // Dropped with the work when the thread stops before it runs: the answer is false.
    performOnInputThread([weak = weak_from_this(), answer = std::move(answer), step]() mutable {
        if (auto self = weak.lock()) {
            ((*self).*step)(std::move(answer));
        }
    });
}

void KeyboardDriver::queryIdle(std::function<void(bool)> completion) {
    host_.scheduler.assertMainThread("KeyboardDriver.queryIdle");
    askInputThread(std::move(completion), false, &KeyboardDriver::reportIdle);
}

void KeyboardDriver::reportIdle(Answer answer) {
    assertOnInputThread("KeyboardDriver.reportIdle");
    const std::uint64_t stamp = displayStamp_.load(std::memory_order_acquire);
    const bool idle = !input_.isActive() && !debt_.hasPendingReleases() &&
                      !pointerSelection_.owesLeftUp &&
                      (host_.eventInput.flagsState() & EventFlags::command) == 0 &&
                      activator_.hasSettled(pendingGeneration_);
    // The answer stands only while nothing changed in between.
    host_.scheduler.mainLoop().post(
        [weak = weak_from_this(), answer = std::move(answer), idle, stamp]() mutable {
            const auto self = weak.lock();
            answer(idle && self && self->displayStamp_.load(std::memory_order_acquire) == stamp);
        });
}

void KeyboardDriver::requestUpdateTermination(std::function<void(bool)> completion) {
    host_.scheduler.assertMainThread("KeyboardDriver.requestUpdateTermination");
    // Without a thread there is nothing to wait for.
    askInputThread(std::move(completion), true, &KeyboardDriver::beginUpdateTermination);
}

void KeyboardDriver::beginUpdateTermination(Answer answer) {
    assertOnInputThread("KeyboardDriver.beginUpdateTermination");
    // A caller waiting before is dropped unanswered.
    finishUpdateTermination()(std::nullopt);
    updateTermination_ = std::move(answer);
    updateFinishTimer_ = inputLoop_.load(std::memory_order_acquire)
                             ->makeTimer(updatePollInterval, updatePollInterval,
                                         weakJob(&KeyboardDriver::pollUpdateTermination));
    pollUpdateTermination();
}

void KeyboardDriver::cancelUpdateTermination() {
    assertOnInputThread("KeyboardDriver.cancelUpdateTermination");
    finishUpdateTermination()(std::nullopt);
}

KeyboardDriver::Answer KeyboardDriver::finishUpdateTermination() {
    updateFinishDeadline_.reset();
    updateFinishTimer_.cancel();
    return std::exchange(updateTermination_, Answer());
}

void KeyboardDriver::pollUpdateTermination() {
    assertOnInputThread("KeyboardDriver.pollUpdateTermination");
    if (!updateTermination_) {
        return;
    }
    if (input_.isActive()) {
        // The count starts again once the session is over.
        updateFinishDeadline_.reset();
        return;
    }
    const double current = now();
    if (!updateFinishDeadline_) {
        updateFinishDeadline_ = current + updateWaitLimit;
    }
    if (activator_.hasSettled(pendingGeneration_)) {
        Answer answer = finishUpdateTermination();
        // Input goes off at once, so that no session starts before the quit; the intents stay
        // as they are.
        continuity_.set(false);
        syncKeyTap();
        answer(true);
    } else if (current >= *updateFinishDeadline_) {
        finishUpdateTermination()(false);
    }
}

} // namespace SwitcherApp

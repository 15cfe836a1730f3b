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
template <typename Callback>
KeyboardDriver::Answer KeyboardDriver::answerOnMain(Callback completion) {
    return Answer::orElse(
        [&main = host_.scheduler.mainLoop(),
         completion = std::move(completion)](std::optional<bool> answer) mutable {
            if (!answer || !completion) {
                return;
            }
            if (main.isCurrent()) {
                completion(*answer);
            } else {
                main.post([completion = std::move(completion), value = *answer]() mutable {
                    completion(value);
                });
            }
        },
        false);
}

void KeyboardDriver::askInputThread(Answer answer, bool answerWithoutThread,
                                    void (KeyboardDriver::*step)(Answer)) {
    if (!hasRunLoop()) {
        host_.scheduler.mainLoop().post(
            [answer = std::move(answer), answerWithoutThread]() mutable {
                answer(answerWithoutThread);
            });
        return;
    }
    // Dropped with the work when the thread stops before it runs: the answer is false.
    performOnInputThread(platform::weakly(
        weak_from_this(), [answer = std::move(answer), step](KeyboardDriver& self) mutable {
            (self.*step)(std::move(answer));
        }));
}

void KeyboardDriver::queryIdle(platform::Completion<bool> completion) {
    host_.scheduler.assertMainThread("KeyboardDriver.queryIdle");
    askInputThread(answerOnMain(std::move(completion)), false, &KeyboardDriver::reportIdle);
}

void KeyboardDriver::reportIdle(Answer answer) {
    assertOnInputThread("KeyboardDriver.reportIdle");
    const std::uint64_t stamp = displayStamp_.load(std::memory_order_acquire);
    const bool idle = !session_.input.isActive() && !session_.debt.hasPendingReleases() &&
                      !session_.pointerSelection.owesLeftUp &&
                      (host_.eventInput.flagsState() & EventFlags::command) == 0 &&
                      activator_.hasSettled(session_.pendingGeneration);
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
    askInputThread(answerOnMain(std::move(completion)), true,
                   &KeyboardDriver::beginUpdateTermination);
}

void KeyboardDriver::beginUpdateTermination(Answer answer) {
    assertOnInputThread("KeyboardDriver.beginUpdateTermination");
    // A caller waiting before is dropped unanswered.
    finishUpdateTermination()(std::nullopt);
    session_.updateTermination = std::move(answer);
    session_.updateFinishTimer = session_.loop()->makeTimer(
        updatePollInterval, updatePollInterval,
        platform::weakly(weak_from_this(), &KeyboardDriver::pollUpdateTermination));
    pollUpdateTermination();
}

void KeyboardDriver::cancelUpdateTermination() {
    assertOnInputThread("KeyboardDriver.cancelUpdateTermination");
    finishUpdateTermination()(std::nullopt);
}

KeyboardDriver::Answer KeyboardDriver::finishUpdateTermination() {
    session_.updateFinishDeadline.reset();
    session_.updateFinishTimer.cancel();
    return std::exchange(session_.updateTermination, Answer());
}

void KeyboardDriver::pollUpdateTermination() {
    assertOnInputThread("KeyboardDriver.pollUpdateTermination");
    if (!session_.updateTermination) {
        return;
    }
    if (session_.input.isActive()) {
        // The count starts again once the session is over.
        session_.updateFinishDeadline.reset();
        return;
    }
    const double current = now();
    if (!session_.updateFinishDeadline) {
        session_.updateFinishDeadline = current + updateWaitLimit;
    }
    if (activator_.hasSettled(session_.pendingGeneration)) {
        Answer answer = finishUpdateTermination();
        // Input goes off at once, so that no session starts before the quit; the intents stay
        // as they are.
        continuity_.set(false);
        syncKeyTap();
        answer(true);
    } else if (current >= *session_.updateFinishDeadline) {
        finishUpdateTermination()(false);
    }
}

} // namespace SwitcherApp

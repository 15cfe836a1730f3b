/*
 * Tests two questions the driver answers on the main thread through a bool callback:
 * requestUpdateTermination and queryIdle. A termination request waits while a session is open, and
 * then until the committed activation or outstanding commands settle. It answers true once they
 * have settled, which also turns input off. It answers false when updateWaitLimit runs out after
 * the session, when the input thread ends, or when there is no thread. Answers records each value
 * and whether every one arrived on the main thread.
 */
#include "KeyboardDriverFixture.h"

namespace {

using namespace drivertest;

class UpdateWaitTest : public DriverFixture {
protected:
    // Answers the test collects, each on the main thread.
    struct Answers {
        std::vector<bool> values;
        // Starts true and turns false for good once any answer arrives off the main thread.
        bool onMain = true;
    };
    // The returned callback writes into answers by reference, so answers must outlive any answer
    // the driver still owes.
    std::function<void(bool)> collect(Answers& answers) {
        return [this, &answers](bool value) {
            answers.onMain = answers.onMain && scheduler.isMainThread();
            answers.values.push_back(value);
        };
    }
    void request(Answers& answers) { driver->requestUpdateTermination(collect(answers)); }
    // The low bit of continuity tells whether input handling is on; the true answer clears it.
    bool inputEnabled() { return (driver->continuity().load() & 1) != 0; }
    static constexpr double limit = KeyboardDriver::updateWaitLimit;
};

using Values = std::vector<bool>;

// No answer comes while the session is open, even after three limits. The limit counts from the
// Command release, so false arrives between limit - 0.1 and limit + 0.1 after it, and input stays
// on.
TEST_F(UpdateWaitTest, AnOpenSessionHoldsTheAnswerAndTheCountStartsAfterIt) {
    start(windows(3));
    commandTab();
    Answers answers;
    request(answers);
    scheduler.advance(3 * limit);
    EXPECT_TRUE(answers.values.empty());

    // The commit's activation never settles: false once the 5 s after the session passed.
    commandUp();
    scheduler.advance(limit - 0.1);
    EXPECT_TRUE(answers.values.empty());
    scheduler.advance(0.2);
    EXPECT_EQ(answers.values, Values{false});
    EXPECT_TRUE(answers.onMain);
    EXPECT_TRUE(inputEnabled());
}

// After the activator settles the current generation, true arrives within one updatePollInterval.
// Input then goes off: the low bit clears and event tap 1 is disabled. Intents are left
// unsuspended, and a new Command-Tab starts no session.
TEST_F(UpdateWaitTest, ARunningActivationDelaysTheTrueAnswerWhichDisablesInput) {
    start(windows(3));
    commandTab();
    commandUp();
    scheduler.advance(0.1);
    Answers answers;
    request(answers);
    scheduler.advance(1);
    EXPECT_TRUE(answers.values.empty());
    activator.settle(clock.generation.load());
    scheduler.advance(KeyboardDriver::updatePollInterval);
    EXPECT_EQ(answers.values, Values{true});
    EXPECT_FALSE(inputEnabled());
    EXPECT_FALSE(clock.suspended.load()) << "intents stay as they are";
    EXPECT_FALSE(desktop->eventTaps()[1].enabled) << "the key tap went off";

    // No session can start now.
    commandTab();
    EXPECT_FALSE(driver->isActive());
}

// A close stays outstanding after Escape cancels the session. The answer is true if the close
// settles before the limit, and false once the limit passes otherwise.
TEST_F(UpdateWaitTest, AnOutstandingCloseKeepsTheAnswerFalseUntilItSettlesOrTimeRunsOut) {
    for (const bool settles : {true, false}) {
        SCOPED_TRACE(settles);
        start(windows(3));
        commandTab();
        press(13); // Command-W
        press(SimEventInput::escape);
        commandUp();
        Answers answers;
        request(answers);
        scheduler.advance(2);
        EXPECT_TRUE(answers.values.empty());
        if (settles) {
            activator.settleOne();
        }
        scheduler.advance(limit);
        EXPECT_EQ(answers.values, Values{settles});
        driver->shutdown();
        driver.reset();
        desktop.reset();
    }
}

// True when nothing is held and false with Command held. It is also false when a session starts
// between the input thread's look and the delivery of the answer.
TEST_F(UpdateWaitTest, TheIdleQueryLooksAtCommandAndAtChangesBeforeItsAnswer) {
    start(windows(3));
    Answers idle;
    driver->queryIdle(collect(idle));
    settle();
    EXPECT_EQ(idle.values, Values{true});

    commandDown();
    driver->queryIdle(collect(idle));
    settle();
    EXPECT_EQ(idle.values, (Values{true, false})) << "Command is held";

    // Idle when the input thread looks, but a session begins before the answer.
    commandUp();
    driver->queryIdle(collect(idle));
    // Command flags and a Tab arrive after the query is queued but before settle, so the session
    // begins before the answer is delivered.
    desktop->setModifierFlags(platform::EventFlags::command);
    keys().press(SimEventInput::tab);
    settle();
    EXPECT_EQ(idle.values, (Values{true, false, false}));
    EXPECT_TRUE(idle.onMain);
}

// Cancelling before the answer means no answer ever comes, even after two limits. Cancelling after
// an answer changes nothing. A second request replaces the first, which then never answers.
TEST_F(UpdateWaitTest, CancellingDropsTheCallerAndDoesNothingAfterTheAnswer) {
    start(windows(3));
    commandTab();
    Answers cancelled;
    request(cancelled);
    settle();
    onInput([this] { driver->cancelUpdateTermination(); });
    commandUp();
    scheduler.advance(2 * limit);
    EXPECT_TRUE(cancelled.values.empty());

    activator.settle(clock.generation.load());
    Answers answered;
    request(answered);
    settle();
    ASSERT_EQ(answered.values, Values{true});
    onInput([this] { driver->cancelUpdateTermination(); });
    EXPECT_EQ(answered.values, Values{true});

    // A second request drops the first unanswered.
    driver->setEnabled(true);
    commandTab();
    Answers first, second;
    request(first);
    request(second);
    commandUp();
    activator.settle(clock.generation.load());
    scheduler.advance(1);
    EXPECT_TRUE(first.values.empty());
    EXPECT_EQ(second.values, Values{true});
}

TEST_F(UpdateWaitTest, WithoutAThreadOrWhenItEndsTheAnswerStillComesOnce) {
    makeDesktop();
    // The driver is made but never started, so it has no input thread.
    driver = KeyboardDriver::make(sim->host(), activator, clock, interaction, windows(2));
    Answers noThread, noIdle;
    request(noThread);
    driver->queryIdle(collect(noIdle));
    EXPECT_TRUE(noThread.values.empty()) << "answered on the main loop, not in the call";
    settle();
    EXPECT_EQ(noThread.values, Values{true});
    EXPECT_EQ(noIdle.values, Values{false});

    // The thread ends while the wait runs.
    driver->start();
    driver->setEnabled(true);
    settle();
    commandTab();
    Answers cutShort;
    request(cutShort);
    settle();
    driver->shutdown();
    settle();
    // Ending the thread mid-wait answers the outstanding request with false, exactly once.
    EXPECT_EQ(cutShort.values, Values{false});

    // The thread ends before it gets to the request: the request is dropped, and answered.
    driver->start();
    settle();
    desktop->invalidateEventTap(keyTap());
    driver->setEnabled(true); // the key tap's dead port ends the thread at this sync
    Answers neverRun;
    scheduler.mainLoop().post([&] { request(neverRun); });
    settle();
    EXPECT_FALSE(driver->hasThread());
    EXPECT_EQ(neverRun.values, Values{false});
}

} // namespace

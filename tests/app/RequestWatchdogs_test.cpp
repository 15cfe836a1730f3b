/*
 * Tests for a keyed table of deadlines that drives a single timer on an executor. Each key holds
 * one deadline and one action, and the timer is armed only for the earliest deadline. Arming a key
 * again replaces its entry. Cancelling returns the removed entry and leaves the timer alone until
 * rearm is called. Destroying the table drops every pending action, and calling it from a thread
 * other than its executor aborts.
 */
#include "SwitcherApp/RequestWatchdogs.h"

#include "platform/ManualScheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace SwitcherApp;

namespace {

// The manual scheduler supplies the main loop and a clock that moves only when the test advances
// it, and `fired` records action names in the order they ran.
class RequestWatchdogsTest : public ::testing::Test {
protected:
    // Arms `key` `seconds` from now with an action that records `name`.
    void arm(char key, double seconds, std::string name) {
        // The deadline is absolute, now plus `seconds`, so a negative value gives a deadline
        // already in the past.
        watchdogs.schedule(key, scheduler.now() + seconds, [this, name] { fired.push_back(name); });
    }

    platform::ManualScheduler scheduler;
    // Members are destroyed in reverse order, so the watchdogs are destroyed before the scheduler
    // whose loop and clock they use.
    RequestWatchdogs<char> watchdogs{scheduler.mainLoop(), scheduler.clock()};
    std::vector<std::string> fired;
};

} // namespace

TEST_F(RequestWatchdogsTest, FiresTheEarliestDeadlineAloneAndRearmsForTheNext) {
    const double start = scheduler.now();
    arm('A', 5, "A");
    arm('B', 2, "B");
    // Only the earliest deadline arms the timer: B at +2 rather than A at +5.
    EXPECT_EQ(scheduler.nextDeadline(), start + 2);

    scheduler.advance(2);
    EXPECT_EQ(fired, std::vector<std::string>{"B"});
    // Once B has fired, the timer is armed again for A's remaining deadline at +5.
    EXPECT_EQ(scheduler.nextDeadline(), start + 5);

    scheduler.advance(3);
    EXPECT_EQ(fired, (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(scheduler.nextDeadline(), std::nullopt); // parked
}

TEST_F(RequestWatchdogsTest, ArmingAKeyAgainReplacesItsDeadlineAndAction) {
    arm('A', 5, "first");
    scheduler.advance(1);
    // Trace: this is armed at +1 with 9 seconds, so it is due at +10. At +5 nothing fires because
    // the first deadline was replaced, and at +10 "second" fires.
    arm('A', 9, "second"); // due at +10 from the start
    scheduler.advance(4);
    EXPECT_TRUE(fired.empty());
    scheduler.advance(5);
    EXPECT_EQ(fired, std::vector<std::string>{"second"});
    scheduler.advance(100);
    // The replaced action never runs, even 100 seconds later.
    EXPECT_EQ(fired.size(), 1u);
}

TEST_F(RequestWatchdogsTest, CancellingTheOnlyEntryAndRearmingParksTheTimer) {
    arm('A', 5, "A");
    const auto entry = watchdogs.cancel('A');
    ASSERT_TRUE(entry);
    // The returned entry carries its absolute deadline, and a second cancel of the same key finds
    // nothing.
    EXPECT_EQ(entry->deadline, scheduler.now() + 5);
    EXPECT_EQ(watchdogs.cancel('A'), std::nullopt);

    EXPECT_TRUE(scheduler.nextDeadline()); // cancel leaves the timer to the caller
    // rearm recomputes the timer from the remaining entries, and with none left it parks.
    watchdogs.rearm();
    EXPECT_EQ(scheduler.nextDeadline(), std::nullopt);
    scheduler.advance(100);
    EXPECT_TRUE(fired.empty());
}

TEST_F(RequestWatchdogsTest, AnEntryArmedByAnActionFiresAtTheNextTimerEventOnly) {
    bool laterRanInside = false;
    watchdogs.schedule('A', scheduler.now() + 1, [&] {
        fired.push_back("A");
        arm('B', -1, "B"); // already due
        arm('A', 0, "A again");
        laterRanInside = fired.size() > 1;
    });
    scheduler.advance(1);
    // Entries armed from inside a running action do not run within the same pass, even when they
    // are already due.
    EXPECT_FALSE(laterRanInside);
    // Both ran at the next event, at the same time.
    EXPECT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0], "A");
}

TEST_F(RequestWatchdogsTest, PastAndSimultaneousDeadlinesFireTogetherAndReleasingCancels) {
    arm('A', -3, "past");
    arm('B', 0, "now");
    scheduler.runUntilIdle();
    EXPECT_EQ(fired.size(), 2u);

    {
        // This table is destroyed at the closing brace, so its entry due at +1 never fires.
        RequestWatchdogs<char> released(scheduler.mainLoop(), scheduler.clock());
        released.schedule('C', scheduler.now() + 1, [this] { fired.push_back("released"); });
    }
    scheduler.advance(10);
    EXPECT_EQ(fired.size(), 2u);
}

// The executor is a named serial queue, and calls made off it abort with a message naming the
// method and the queue.
TEST(RequestWatchdogsDeathTest, RunOnlyOnTheirExecutor) {
    platform::ManualScheduler scheduler;
    const auto queue = scheduler.makeSerialQueue("Preview state");
    RequestWatchdogs<int> watchdogs(*queue, scheduler.clock());
    EXPECT_DEATH(watchdogs.schedule(1, 0, [] {}),
                 "RequestWatchdogs.schedule must run on \"Preview state\"");
    EXPECT_DEATH(watchdogs.cancel(1), "RequestWatchdogs.cancel");
    bool armed = false;
    // Work posted to the queue runs on it, so schedule passes the check; runUntilIdle drains the
    // queue.
    queue->post([&] {
        watchdogs.schedule(1, scheduler.now() + 1, [&] { armed = false; });
        armed = true;
    });
    scheduler.runUntilIdle();
    EXPECT_TRUE(armed);
    scheduler.advance(1);
    EXPECT_FALSE(armed); // fired on the queue
}

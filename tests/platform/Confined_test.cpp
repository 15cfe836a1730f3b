// State confined to one executor: reached only from its own work, and posted work that runs only
// while its owner lives and has not begun to shut down.

#include "platform/Confined.h"
#include "platform/ManualScheduler.h"

#include "tests/support/Tracker.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::Confined;
using platform::ManualScheduler;

// Carries a mutable value and a log of visits, so tests can check both the order in which work ran
// and what state that work saw.
struct Counter {
    explicit Counter(int start) : value(start) {}
    int value;
    std::vector<std::string> seen;
};

using Tracker = testsupport::Tracker<int>;

TEST(Confined, PostedWorkRunsInOrderWithTheStateOnItsExecutor) {
    ManualScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("Window state");
    // The queue the state is confined to, a name used in fault messages, and the start value
    // forwarded to Counter.
    Confined<Counter> counter(*queue, "Counter", 40);
    counter.post(
        [](Counter& state) { state.seen.push_back("first " + std::to_string(state.value++)); });
    // Delayed work runs only once the scheduler's clock is advanced by 1.0, so it lands after both
    // ready jobs.
    counter.postAfter(1.0, [](Counter& state) { state.seen.push_back("later"); });
    queue->post([&] {
        // Direct access from the executor's own work.
        counter->seen.push_back("direct " + std::to_string(counter->value));
        // Work posted straight to the queue counts as current, so this direct access is allowed.
        // It sees 41 because the posted job incremented the value first.
        EXPECT_TRUE(counter.isCurrent());
    });
    scheduler.runUntilIdle();
    scheduler.advance(1.0);
    std::vector<std::string> seen;
    // Copying the log happens on the queue, because reaching the state from the main thread would
    // stop the process.
    queue->post([&] { seen = counter->seen; });
    scheduler.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"first 40", "direct 41", "later"}));
}

TEST(Confined, ReachingTheStateFromAnotherExecutorStopsTheProcess) {
    ManualScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("Window state");
    Confined<Counter> counter(*queue, "Counter.value", 0);
    // The main thread between jobs is not the queue.
    EXPECT_DEATH((void)counter->value, "Counter.value must run on \"Window state\"");
    // Nor is the main loop's own work.
    EXPECT_DEATH(
        {
            scheduler.mainLoop().post([&] { (void)(*counter).value; });
            scheduler.runUntilIdle();
        },
        "Counter.value must run on \"Window state\"");
}

TEST(Confined, WorkPostedAfterShutdownBeganOrTheOwnerWentIsDroppedUnrun) {
    // Runs the same checks twice: once with the owner destroyed and once with shutdown begun but
    // the owner still alive.
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "owner destroyed" : "shutdown begun");
        ManualScheduler scheduler;
        auto queue = scheduler.makeSerialQueue("Window state");
        auto counter = std::make_optional<Confined<Counter>>(*queue, "Counter", 0);
        int ran = 0;
        int released = 0;
        // The dropped work carries a Tracker over released. The test expects released to reach 1,
        // so the dropped work's captures are let go.
        counter->post([&ran, tracker = Tracker(released)](Counter&) { ++ran; });
        // Work bound through bind and fired by a timer must be dropped unrun in the same way as
        // posted work.
        auto timer = queue->makeTimer(0.5, 0.0, counter->bind([&ran](Counter&) { ++ran; }));
        if (destroy) {
            counter.reset();
        } else {
            counter->beginShutdown();
            EXPECT_TRUE(counter->shuttingDown());
            // Work posted after shutdown has begun is refused too.
            counter->post([&ran](Counter&) { ++ran; });
        }
        scheduler.runUntilIdle();
        scheduler.advance(1.0);
        EXPECT_EQ(ran, 0);
        EXPECT_EQ(released, 1);
    }
}

TEST(Confined, ItsOwnerTakesTheStateOnItsOwnThreadOnlyOnceShutdownHasBegun) {
    ManualScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("Window state");
    Confined<Counter> counter(*queue, "Counter", 3);
    // Taking the state stops the process unless shutdown has begun.
    EXPECT_DEATH((void)counter.stopped(), "Counter was taken before its shutdown began");
    counter.beginShutdown();
    // Stopping the queue before taking the state lets stopped() return it; the value is still 3.
    queue->stop();
    EXPECT_EQ(counter.stopped().value, 3);
}

TEST(Confined, WorkRunningWhileItsOwnerIsDestroyedKeepsTheStateUntilItReturns) {
    ManualScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("Window state");
    auto counter = std::make_unique<Confined<Counter>>(*queue, "Counter", 7);
    int read = 0;
    counter->post([&](Counter& state) {
        // Destroying the owner while its work runs must not free the state under that work, so the
        // read afterward still sees 7.
        counter.reset(); // the owner goes while this work runs
        read = state.value;
    });
    scheduler.runUntilIdle();
    EXPECT_EQ(counter, nullptr);
    EXPECT_EQ(read, 7);
}

} // namespace

// The runtime on the ManualScheduler: order, virtual time, timers, sources, watches, nested runs
// and the identity of the running executor, all exact and repeatable.

#include "platform/Log.h"
#include "platform/ManualScheduler.h"
#include "platform/Runtime.h"

#include "tests/support/Tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using platform::Job;
using platform::kNever;
using platform::MainLoop;
using platform::ManualScheduler;

using Tracker = testsupport::Tracker<int>;

// Each test gets a fresh ManualScheduler. `main` is declared after `scheduler` because members are
// initialized in declaration order, and `mainLoop()` must be called on a scheduler that is already
// constructed. `trace` records job entries in the order the jobs ran.
class ManualRuntime : public ::testing::Test {
protected:
    ManualScheduler scheduler;
    MainLoop& main = scheduler.mainLoop();
    std::vector<std::string> trace;

    // The returned Job captures `this`, so it must run or be destroyed before the fixture goes
    // away. The entry string is moved into the closure, so each job owns its own copy.
    Job record(std::string entry) {
        return [this, entry = std::move(entry)] { trace.push_back(entry); };
    }
};

// MARK: Clock and conversions

TEST(ClockConversion, NeverConvertsOutOfRange) {
    // Each row pairs an input in seconds with the exact nanosecond count expected back.
    struct Case {
        double seconds;
        std::uint64_t nanoseconds;
    };
    // Negative, NaN and minus-infinite inputs clamp to 0. Positive infinity and any value too
    // large for the result saturate to kNeverNanoseconds instead of wrapping. For example,
    // 18446744073.709553 s is just over 2^64 ns.
    const Case cases[] = {
        {0.0, 0},
        {1.5, 1'500'000'000},
        {-2.0, 0},
        {std::nan(""), 0},
        {-kNever, 0},
        {kNever, platform::kNeverNanoseconds},
        {1e300, platform::kNeverNanoseconds},
        {18446744073.709553, platform::kNeverNanoseconds},
    };
    for (const Case& c : cases) {
        // Streaming `c.seconds` labels a failure with the row that broke.
        EXPECT_EQ(platform::nanosecondsFromSeconds(c.seconds), c.nanoseconds) << c.seconds;
    }
    // A NaN delay gives never. A negative delay counts as zero, so base 10 stays 10. A base 5 ns
    // short of never, plus one second, saturates instead of overflowing.
    EXPECT_EQ(platform::deadlineAfter(10, std::nan("")), platform::kNeverNanoseconds);
    EXPECT_EQ(platform::deadlineAfter(10, -1.0), 10u);
    EXPECT_EQ(platform::deadlineAfter(platform::kNeverNanoseconds - 5, 1.0),
              platform::kNeverNanoseconds);
    // The conversion back maps kNeverNanoseconds to kNever, so "never" survives a round trip.
    EXPECT_EQ(platform::secondsFromNanoseconds(platform::kNeverNanoseconds), kNever);
}

TEST_F(ManualRuntime, SpendMovesTheClockWithoutRunningWork) {
    platform::Clock& clock = scheduler.clock();
    const std::uint64_t start = clock.uptimeNanoseconds();
    const double wallStart = clock.wallTime();
    main.post(record("posted"));
    main.postAfter(0.5, record("delayed"));

    // Spending 1.25 s moves uptime by exactly 1,250,000,000 ns and wall time by 1.25. Neither the
    // posted nor the delayed job runs.
    clock.spend(1.25);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(clock.uptimeNanoseconds(), start + 1'250'000'000);
    EXPECT_DOUBLE_EQ(clock.wallTime(), wallStart + 1.25);

    // Negative, zero, NaN and either infinity are all ignored by spend. The check below shows the
    // clock did not move.
    for (const double nothing : {-1.0, 0.0, std::nan(""), kNever, -kNever}) {
        clock.spend(nothing);
    }
    EXPECT_EQ(clock.uptimeNanoseconds(), start + 1'250'000'000);

    // What became due while time was spent runs at the next turn, by due time.
    main.post(record("posted later"));
    // Three jobs run: "posted" (due at 0), "delayed" (due at 0.5, already past) and "posted later"
    // (due at 1.25). They run in due-time order, so "delayed" runs before the job posted after the
    // spend.
    EXPECT_EQ(scheduler.runUntilIdle(), 3u);
    EXPECT_EQ(trace, (std::vector<std::string>{"posted", "delayed", "posted later"}));
}

// MARK: Order

TEST_F(ManualRuntime, WorkRunsInPostOrderPerQueueAndAcrossExecutors) {
    // One executor of each kind, all driven by the same scheduler, so one global post order spans
    // them.
    auto state = scheduler.makeSerialQueue("Window state");
    auto loop = scheduler.makeRunLoopThread("Window observations");
    auto readers = scheduler.makeOperationQueue("Window discovery", 2);
    state->post(record("state 1"));
    main.post(record("main 1"));
    readers->post(record("readers 1"));
    state->post(record("state 2"));
    loop->loop().post(record("loop 1"));
    // The job posted from inside "main 2" is appended to the global order, so "state 3" runs last
    // even though its queue had earlier work.
    main.post([&] {
        trace.push_back("main 2");
        state->post(record("state 3"));
    });

    // Seven jobs run in the exact order they were posted, whatever executor they were posted to.
    EXPECT_EQ(scheduler.runUntilIdle(), 7u);
    EXPECT_EQ(trace, (std::vector<std::string>{"state 1", "main 1", "readers 1", "state 2",
                                               "loop 1", "main 2", "state 3"}));
}

TEST_F(ManualRuntime, DelayedWorkRunsByDeadlineThenByPostOrder) {
    auto state = scheduler.makeSerialQueue("Window state");
    state->postAfter(0.3, record("0.3 first"));
    main.postAfter(0.1, record("0.1 main"));
    state->postAfter(0.1, record("0.1 state"));
    state->postAfter(0.3, record("0.3 second"));
    // A negative delay counts as due now, like zero. The two tie and run in post order.
    state->postAfter(-4.0, record("negative"));
    state->postAfter(0.0, record("zero"));
    int destroyed = 0;
    // The Tracker in each closure counts destructions. A job with a NaN or infinite delay is never
    // due, so the runtime destroys it at post time and it never runs.
    state->postAfter(std::nan(""), [t = Tracker(destroyed)] { FAIL() << "NaN delay ran"; });
    state->postAfter(kNever, [t = Tracker(destroyed)] { FAIL() << "infinite delay ran"; });
    EXPECT_EQ(destroyed, 2); // never due: released at once

    const double start = scheduler.now();
    std::vector<double> times;
    main.postAfter(0.2, [&] { times.push_back(scheduler.now() - start); });

    // advance(0.15) runs the four jobs due by then. The two 0.1 jobs tie and run in post order,
    // even though they are on different executors.
    EXPECT_EQ(scheduler.advance(0.15), 4u);
    EXPECT_EQ(trace, (std::vector<std::string>{"negative", "zero", "0.1 main", "0.1 state"}));
    // The remaining three run: the 0.2 probe, then the two 0.3 jobs in post order, which is why
    // trace[4] is "0.3 first".
    EXPECT_EQ(scheduler.advance(1.0), 3u);
    EXPECT_EQ(trace.back(), "0.3 second");
    EXPECT_EQ(trace[4], "0.3 first");
    ASSERT_EQ(times.size(), 1u);
    // The probe read now() = start + 0.2, so advance moves the clock to each deadline in turn
    // rather than jumping to the end of the step.
    EXPECT_NEAR(times[0], 0.2, 1e-9); // ran at its own due time, not at the end of the step
    // 0.15 + 1.0 = 1.15 s have passed, and nothing is left pending afterwards.
    EXPECT_NEAR(scheduler.now() - start, 1.15, 1e-9);
    EXPECT_EQ(scheduler.nextDeadline(), std::nullopt);
}

// The same program of queues, timers and sources gives the same interleaving every time.
TEST(ManualScheduling, SameOrderOnEveryRun) {
    // Each call builds a fresh scheduler, so any hidden dependence on time, addresses or thread
    // timing would show up as differing traces.
    auto runOnce = [] {
        ManualScheduler scheduler;
        std::vector<std::string> trace;
        auto state = scheduler.makeSerialQueue("Window state");
        auto input = scheduler.makeRunLoopThread("Switcher input");
        auto workers = scheduler.makeOperationQueue("Window activation", 2);
        // The timer first fires at 0.01 s and then every 0.03 s. Each tick posts a worker job, and
        // that job posts a merge to the serial queue, so three executors chain from one firing.
        platform::Timer repeat = input->loop().makeTimer(0.01, 0.03, [&] {
            // The tick records raw virtual uptime, so the compared traces also pin exact firing
            // times.
            trace.push_back("tick " + std::to_string(scheduler.clock().uptimeNanoseconds()));
            workers->post([&] {
                trace.push_back("work");
                state->post([&] { trace.push_back("merge"); });
            });
        });
        platform::Source flush = input->loop().makeSource([&] { trace.push_back("flush"); });
        for (int i = 0; i < 5; ++i) {
            // Main jobs are due at 0, 0.02, 0.04, 0.06 and 0.08 s. Each signals the source twice,
            // so coalesced flush counts become part of the compared trace.
            scheduler.mainLoop().postAfter(0.02 * i, [&, i] {
                trace.push_back("main " + std::to_string(i));
                flush.signal();
                flush.signal();
            });
        }
        scheduler.advance(0.2);
        return trace;
    };
    const std::vector<std::string> first = runOnce();
    // Ticks at 0.01 + 0.03k for k = 0..6 give 7 firings within 0.2 s, each adding three entries.
    // That alone is 21, before main and flush entries.
    EXPECT_GT(first.size(), 20u);
    for (int i = 0; i < 3; ++i) {
        // Three further runs must reproduce the first trace exactly.
        EXPECT_EQ(runOnce(), first);
    }
}

// MARK: Timers

TEST_F(ManualRuntime, RepeatingTimerSkipsMissedFiringsAfterAStall) {
    const double start = scheduler.now();
    std::vector<double> firings;
    platform::Timer timer =
        main.makeTimer(0.1, 0.1, [&] { firings.push_back(scheduler.now() - start); });

    // The timer fires at 0.1, 0.2 and 0.3 s. advance stops at 0.35 s, before the 0.4 s firing.
    scheduler.advance(0.35);
    ASSERT_EQ(firings.size(), 3u);
    EXPECT_NEAR(firings[2], 0.3, 1e-9);

    // The loop is stalled for a second: one late firing, then the old cadence.
    scheduler.clock().spend(1.0);
    // Only one late firing runs, at 1.35. runUntilIdle does not move the clock further.
    EXPECT_EQ(scheduler.runUntilIdle(), 1u);
    // The next date returns to the original 0.1 s grid: 1.4, not 1.35 + 0.1 = 1.45.
    EXPECT_NEAR(timer.nextFireDate() - start, 1.4, 1e-9);
    // Stepping 0.1 s from 1.35 covers the 1.4 firing, giving five firings in all.
    scheduler.advance(0.1);
    ASSERT_EQ(firings.size(), 5u);
    EXPECT_NEAR(firings[3], 1.35, 1e-9);
    EXPECT_NEAR(firings[4], 1.4, 1e-9);
}

TEST_F(ManualRuntime, TimerCanBeParkedRearmedAndCancelledFromAnywhere) {
    int fired = 0;
    // A first date of kNever creates the timer parked, yet it keeps its 0.03 s interval for later
    // re-arming.
    platform::Timer timer = main.makeTimer(kNever, 0.03, [&] { ++fired; });
    EXPECT_EQ(timer.nextFireDate(), kNever);
    EXPECT_DOUBLE_EQ(timer.interval(), 0.03);
    scheduler.advance(10.0);
    EXPECT_EQ(fired, 0);

    // Once armed, it fires at +0.03, +0.06 and +0.09 within the 0.1 s step, so fired reaches 3.
    timer.scheduleAfter(0.03);
    EXPECT_NEAR(timer.nextFireDate(), scheduler.now() + 0.03, 1e-9);
    scheduler.advance(0.1);
    EXPECT_EQ(fired, 3);

    // park stops firing but leaves the handle valid, so scheduleAt below still works.
    timer.park();
    scheduler.advance(1.0);
    EXPECT_EQ(fired, 3);

    // A date in the past fires on the next turn. runUntilIdle does not move time, so it fires
    // exactly once.
    timer.scheduleAt(scheduler.now() - 5.0); // in the past: due at once
    scheduler.runUntilIdle();
    EXPECT_EQ(fired, 4);

    // After cancel the handle tests false, reports kNever, and ignores later scheduling calls. No
    // deadline remains in the scheduler.
    timer.cancel();
    EXPECT_FALSE(timer);
    EXPECT_EQ(timer.nextFireDate(), kNever);
    timer.scheduleAfter(0.01); // does nothing on a cancelled timer
    scheduler.advance(1.0);
    EXPECT_EQ(fired, 4);
    EXPECT_EQ(scheduler.nextDeadline(), std::nullopt);
}

// A handler that re-arms its own timer decides its next date; the date it serves stays visible
// while it runs, so "re-arm only a parked timer" leaves a running cadence alone.
TEST_F(ManualRuntime, TimerHandlerControlsItsOwnSchedule) {
    const double start = scheduler.now();
    std::vector<double> firings;
    // The handle is declared before the handler is made, so the handler can capture it by
    // reference and re-arm or cancel its own timer.
    platform::Timer timer;
    double seenWhileFiring = 0;
    timer = main.makeTimer(0.01, 0.01, [&] {
        firings.push_back(scheduler.now() - start);
        // This is overwritten at each firing. Its final value of 0.52 equals the third firing's
        // own time, so during a call nextFireDate reports the date being served.
        seenWhileFiring = timer.nextFireDate() - start;
        if (firings.size() == 2) {
            // At the second firing (0.02 s), rescheduling 0.5 s ahead replaces the 0.03 cadence
            // step. The third firing is therefore at 0.52, where the handler cancels.
            timer.scheduleAfter(0.5);
        }
        if (firings.size() == 3) {
            timer.cancel();
        }
    });
    scheduler.advance(2.0);
    ASSERT_EQ(firings.size(), 3u);
    EXPECT_NEAR(firings[1], 0.02, 1e-9);
    EXPECT_NEAR(firings[2], 0.52, 1e-9);
    EXPECT_NEAR(seenWhileFiring, 0.52, 1e-9);
}

TEST_F(ManualRuntime, DestroyingATimerHandleCancelsIt) {
    int fired = 0;
    int destroyed = 0;
    {
        // The handle lives only in this block. Leaving it destroys the handler (destroyed becomes
        // 1) after one firing at 0.1 s.
        platform::Timer timer = main.makeTimer(0.1, 0.1, [&, t = Tracker(destroyed)] { ++fired; });
        scheduler.advance(0.1);
    }
    EXPECT_EQ(destroyed, 1);
    scheduler.advance(1.0);
    EXPECT_EQ(fired, 1);

    // An interval of 0 makes a one-shot timer. Assigning a new timer over `first` cancels the 0.1
    // s one, so only the +10 runs: fired goes from 1 to 11.
    platform::Timer first = main.makeTimer(0.1, 0, [&] { ++fired; });
    first = main.makeTimer(0.2, 0, [&] { fired += 10; }); // the replaced timer is cancelled
    scheduler.advance(1.0);
    EXPECT_EQ(fired, 11);
}

// MARK: Sources

TEST_F(ManualRuntime, SourceSignalsCoalesceAndRunOnTheirExecutor) {
    auto loop = scheduler.makeRunLoopThread("Switcher input");
    int runs = 0;
    bool onLoop = false;
    // The handle is declared before the handler so the handler can signal its own source.
    platform::Source source;
    source = loop->loop().makeSource([&] {
        ++runs;
        onLoop = loop->loop().isCurrent();
        if (runs == 1) {
            source.signal(); // a signal while it runs asks for one more run
        }
    });
    // Three signals before any run coalesce into one run. The signal raised during that run adds
    // exactly one more, for two runs in total.
    source.signal();
    source.signal();
    source.signal();
    EXPECT_EQ(scheduler.runUntilIdle(), 2u);
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(onLoop);

    // After cancel, signals are ignored and the handler no longer runs.
    source.cancel();
    source.signal();
    scheduler.runUntilIdle();
    EXPECT_EQ(runs, 2);
}

// MARK: Mailboxes

TEST_F(ManualRuntime, AMailboxHandsOverOnlyTheNewestValueOnceAndReleasesTheOthersAtOnce) {
    auto loop = scheduler.makeRunLoopThread("Switcher input");
    std::vector<int> received;
    bool onLoop = false;
    platform::Mailbox<std::shared_ptr<const int>> mailbox;
    // The helper returns a weak_ptr, so the test can see when the mailbox lets go of a value.
    const auto post = [&](int value) {
        auto shared = std::make_shared<const int>(value);
        std::weak_ptr<const int> weak = shared;
        mailbox.post(std::move(shared));
        return weak;
    };
    // The mailbox is assigned after `post` is defined, so the handler can post back into it
    // through the captured reference.
    mailbox = platform::Mailbox<std::shared_ptr<const int>>(
        loop->loop(), [&](const std::shared_ptr<const int>& value) {
            received.push_back(*value);
            onLoop = loop->loop().isCurrent();
            if (*value == 3) {
                // Posted while the handler runs: one more run, with the newest.
                post(4);
                post(5);
                post(6);
            }
        });
    // Posting 2 replaces 1, and the replaced value is freed immediately instead of waiting for a
    // delivery.
    const auto first = post(1);
    post(2);
    EXPECT_TRUE(first.expired()) << "a replaced value is not kept";
    const auto third = post(3);
    // Two runs: the first delivers 3, the newest at that point. Values 4 and 5, posted during it,
    // are replaced by 6, which the second run delivers.
    EXPECT_EQ(scheduler.runUntilIdle(), 2u);
    EXPECT_EQ(received, (std::vector<int>{3, 6}));
    EXPECT_TRUE(onLoop);
    EXPECT_TRUE(third.expired()) << "a value handed over is not kept";

    // A cancelled mailbox drops later posts, so 7 is never received.
    mailbox.cancel();
    post(7);
    scheduler.runUntilIdle();
    EXPECT_EQ(received, (std::vector<int>{3, 6}));
}

// MARK: Stopped executors

TEST_F(ManualRuntime, WorkPostedToAStoppedLoopIsDroppedNotRunNorLeaked) {
    int destroyed = 0;
    int ran = 0;
    auto thread = scheduler.makeRunLoopThread("Switcher input");
    platform::RunLoop& loop = thread->loop();
    loop.post([&, t = Tracker(destroyed)] { ++ran; });
    loop.postAfter(1.0, [&, t = Tracker(destroyed)] { ++ran; });
    // The stop job is third in line. The delayed job (due at 1.0 s) and the job queued behind the
    // stop are both dropped when the loop stops.
    loop.post([&] { loop.stop(); });
    loop.post([&, t = Tracker(destroyed)] { ++ran; }); // queued behind the stop

    // Only the first job runs. All three Tracker closures are destroyed: one after running, two
    // dropped unrun.
    scheduler.advance(2.0);
    EXPECT_TRUE(loop.isStopped());
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(destroyed, 3);

    // Once stopped, posts are destroyed at once (destroyed reaches 5 before any advance), and a
    // new timer is never armed.
    loop.post([&, t = Tracker(destroyed)] { ++ran; });
    loop.postAfter(0.1, [&, t = Tracker(destroyed)] { ++ran; });
    platform::Timer timer = loop.makeTimer(0.1, 0.1, [&] { ++ran; });
    EXPECT_EQ(timer.nextFireDate(), kNever);
    EXPECT_EQ(destroyed, 5);
    scheduler.advance(1.0);
    EXPECT_EQ(ran, 1);
}

TEST_F(ManualRuntime, DestroyedQueueDropsItsWorkAndMayBeDestroyedFromItsOwnJob) {
    int destroyed = 0;
    int ran = 0;
    auto queue = scheduler.makeSerialQueue("Snapshot retirement");
    // Resetting the owning pointer inside the running job does not cut the job short: the second
    // increment still happens. The job must not touch `queue` after the reset.
    queue->post([&] {
        ++ran;
        queue.reset(); // the service owning the queue goes away inside its own job
        ++ran;
    });
    // The queued and delayed jobs are destroyed unrun when the queue goes away, giving ran = 2 and
    // destroyed = 2.
    queue->post([&, t = Tracker(destroyed)] { ++ran; });
    queue->postAfter(0.5, [&, t = Tracker(destroyed)] { ++ran; });
    scheduler.advance(1.0);
    EXPECT_EQ(queue, nullptr);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(destroyed, 2);
}

// MARK: Operation queues

TEST_F(ManualRuntime, SuspendedOperationQueueHoldsItsWork) {
    auto readers = scheduler.makeOperationQueue("Window discovery", 2);
    EXPECT_EQ(readers->maxConcurrent(), 2);
    readers->post(record("first"));
    // Suspending right after the post holds even "first", because no turn has run yet. Five
    // seconds of virtual time run only the main job.
    readers->setSuspended(true);
    readers->post(record("second"));
    main.post(record("main"));
    scheduler.advance(5.0);
    EXPECT_EQ(trace, (std::vector<std::string>{"main"}));
    EXPECT_TRUE(readers->isSuspended());

    // Resuming releases held work in post order.
    readers->setSuspended(false);
    scheduler.runUntilIdle();
    EXPECT_EQ(trace, (std::vector<std::string>{"main", "first", "second"}));
}

// An operation that waits for another queue lets the scheduler run other work meanwhile, but
// never more operations of its own queue than the queue allows, nor a second job of a serial
// queue that is busy.
TEST_F(ManualRuntime, NestedWaitsKeepQueuesWithinTheirLimits) {
    auto workers = scheduler.makeOperationQueue("Window activation", 2);
    auto other = scheduler.makeOperationQueue("Focus observation", 1);
    auto state = scheduler.makeSerialQueue("Focus intents");
    int running = 0;
    int most = 0;
    for (int i = 0; i < 4; ++i) {
        // Each worker job waits on `other`. The scheduler runs other jobs during that nested wait,
        // but never a third worker job while two are mid-wait.
        workers->post([&] {
            most = std::max(most, ++running);
            other->post(record("other"));
            // With `other` limited to one, each "other" job runs inside some worker's wait.
            other->waitUntilIdle();
            --running;
        });
    }
    // The state job posts to its own queue and then waits. "state second" must not start while the
    // first state job is still in its wait.
    state->post([&] {
        state->post(record("state second"));
        workers->waitUntilIdle();
        trace.push_back("state first done");
    });
    scheduler.runUntilIdle();
    // Four worker jobs were posted, yet at most two were ever in progress at once.
    EXPECT_EQ(most, 2);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "other"), 4);
    const auto first = std::find(trace.begin(), trace.end(), "state first done");
    const auto second = std::find(trace.begin(), trace.end(), "state second");
    // The second state job ran only after the first finished, so the serial queue stayed busy
    // through the nested wait.
    EXPECT_LT(first, second);
}

// MARK: The main loop

TEST_F(ManualRuntime, NestedRunKeepsTimersAndPostedWorkGoing) {
    auto state = scheduler.makeSerialQueue("Window state");
    bool answered = false;
    int ticks = 0;
    // The timer fires every 2 s, so a modal run that lasts 5 s of virtual time sees the 2 s and 4
    // s firings.
    platform::Timer timer = main.makeTimer(2.0, 2.0, [&] { ++ticks; });
    MainLoop::RunOutcome outcome{};
    main.post([&] {
        trace.push_back("modal begins");
        // After 5 s the state job posts to main the job that ends the modal run.
        state->postAfter(5.0, [&] { main.post([&] { answered = true; }); });
        // The nested run keeps draining main's queue, so "after the modal job" runs inside it,
        // before "modal ends".
        outcome = main.runUntil([&] { return answered; });
        trace.push_back("modal ends");
    });
    main.post(record("after the modal job"));
    scheduler.runUntilIdle();

    EXPECT_EQ(outcome, MainLoop::RunOutcome::satisfied);
    EXPECT_EQ(ticks, 2); // 2 s and 4 s fired inside the modal run
    EXPECT_EQ(trace,
              (std::vector<std::string>{"modal begins", "after the modal job", "modal ends"}));
}

TEST_F(ManualRuntime, RunEndsAtStopOrWhenNothingIsLeft) {
    int ticks = 0;
    platform::Timer timer = main.makeTimer(1.0, 1.0, [&] {
        // The third firing, at 3 s, calls stop, so runUntil(nullptr) returns stopped.
        if (++ticks == 3) {
            main.stop();
        }
    });
    EXPECT_EQ(main.runUntil(nullptr), MainLoop::RunOutcome::stopped);
    EXPECT_EQ(ticks, 3);

    timer.cancel();
    main.postAfter(30.0, record("late"));
    const double before = scheduler.now();
    // With only the 30 s job left, the run moves the clock 30 s, runs the job and returns
    // exhausted once nothing remains.
    EXPECT_EQ(main.runUntil(nullptr), MainLoop::RunOutcome::exhausted);
    EXPECT_EQ(trace, (std::vector<std::string>{"late"}));
    EXPECT_NEAR(scheduler.now() - before, 30.0, 1e-9);

    // The earlier stop is remembered. The next run returns stopped at once without running the
    // posted job, so the trace keeps one entry.
    main.stop(); // sent before the run starts: not lost
    main.post(record("never reached"));
    EXPECT_EQ(main.runUntil(nullptr), MainLoop::RunOutcome::stopped);
    EXPECT_EQ(trace.size(), 1u);
}

TEST_F(ManualRuntime, ObserversEndEachTurnOfAMainLoopRunBeforeTheClockMoves) {
    bool posted = false;
    platform::LoopObserver first = main.observeBeforeWaiting([&] {
        // The expected strings show the virtual clock started at 1000 s, so this prints seconds
        // since the start.
        trace.push_back("turn ends at " + std::to_string(scheduler.now() - 1000));
        // Work an observer posts runs before the clock moves, in a turn of its own.
        if (!std::exchange(posted, true)) {
            main.post(record("posted by the observer"));
        }
    });
    platform::LoopObserver second = main.observeBeforeWaiting(record("second observer"));
    main.post(record("ready"));
    main.postAfter(2.0, record("later"));
    // runUntilIdle and advance run "ready" but call no observer. Only main.runUntil ends turns.
    scheduler.runUntilIdle();
    scheduler.advance(1.0);
    EXPECT_EQ(trace, std::vector<std::string>{"ready"}) << "the test's own runs end no turn";

    // Cancelling `second` removes it, so its entry is absent from the run below.
    second.cancel();
    trace.clear();
    // Turn 1 ends at 1.0 with nothing due, and the observer posts a job. That job gets a turn of
    // its own, also ending at 1.0. The clock then moves to 2.0 for "later", whose turn ends the
    // run.
    EXPECT_EQ(main.runUntil(nullptr), MainLoop::RunOutcome::exhausted);
    EXPECT_EQ(trace, (std::vector<std::string>{"turn ends at 1.000000", "posted by the observer",
                                               "turn ends at 1.000000", "later",
                                               "turn ends at 2.000000"}));

    // A run nested in an observer's call ends no turn.
    trace.clear();
    // Assigning a new observer to `first` cancels the old one. The new observer runs a nested run
    // from inside its own call.
    first = main.observeBeforeWaiting([&] {
        trace.push_back("observer");
        if (trace.size() == 1) {
            main.postAfter(1.0, record("nested job"));
            main.runUntil(nullptr);
        }
    });
    EXPECT_EQ(main.runUntil(nullptr), MainLoop::RunOutcome::exhausted);
    // The nested run that delivered "nested job" called no observer, so "observer" appears once.
    EXPECT_EQ(trace, (std::vector<std::string>{"observer", "nested job"}));
}

TEST_F(ManualRuntime, WatchRunsItsHandlerWhileTheDescriptorIsReadable) {
    int ends[2];
    // A non-blocking pipe makes read return -1 rather than block once the pipe is drained.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    std::string received;
    platform::FdWatch watch = main.watchReadable(ends[0], [&] {
        char buffer[4];
        // The 4-byte buffer makes 11 bytes take three handler calls (4 + 4 + 3). Being
        // level-triggered, the watch keeps calling while data remains.
        const ssize_t count = ::read(ends[0], buffer, sizeof buffer);
        if (count > 0) {
            received.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0) {
            received += "|end";
            main.stop();
        }
    });
    scheduler.runUntilIdle();
    EXPECT_TRUE(received.empty());

    ASSERT_EQ(::write(ends[1], "hello world", 11), 11);
    scheduler.runUntilIdle(); // level-triggered: read 4 bytes at a time until drained
    EXPECT_EQ(received, "hello world");

    ::close(ends[1]);
    EXPECT_EQ(main.runUntil(nullptr), MainLoop::RunOutcome::stopped);
    EXPECT_EQ(received, "hello world|end");
    // The watch is cancelled before the read end is closed, so the descriptor is not closed while
    // still watched.
    watch.cancel();
    ::close(ends[0]);
}

TEST_F(ManualRuntime, WatchOnADescriptorThatIsNotOpenEndsWithALogLine) {
    platform::LogCapture capture;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    ::close(ends[1]);
    int ran = 0;
    // Both pipe ends are already closed, so the watch is given a descriptor that is not open.
    platform::FdWatch watch = main.watchReadable(ends[0], [&] { ++ran; });
    // Two idle runs still give one log record and no handler call: the watch ends after reporting
    // once.
    scheduler.runUntilIdle();
    scheduler.runUntilIdle();
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(capture.contains("Descriptor watch ended: descriptor " + std::to_string(ends[0]) +
                                 " is not open"));
    EXPECT_EQ(capture.records().size(), 1u);
}

// MARK: Who runs now

TEST_F(ManualRuntime, CurrentExecutorAndMainThreadFollowTheRunningJob) {
    auto state = scheduler.makeSerialQueue("Window state");
    auto loop = scheduler.makeRunLoopThread("Window observations");
    auto readers = scheduler.makeOperationQueue("Window discovery", 2);
    // Through the base Scheduler reference, the checks match what a service holding only that
    // interface would see.
    platform::Scheduler& services = scheduler; // what a service sees

    // Outside any job, the test body counts as the main thread and the main loop, and not as any
    // queue.
    EXPECT_TRUE(services.isMainThread());
    EXPECT_TRUE(main.isCurrent());
    EXPECT_FALSE(state->isCurrent());

    std::vector<std::vector<bool>> seen;
    auto look = [&] {
        seen.push_back({services.isMainThread(), main.isCurrent(), state->isCurrent(),
                        loop->loop().isCurrent(), readers->isCurrent()});
    };
    main.post(look);
    state->post(look);
    loop->loop().post(look);
    readers->post(look);
    scheduler.runUntilIdle();
    // Each job sees only its own executor as current. isMainThread holds only inside the main
    // loop's job.
    EXPECT_EQ(seen, (std::vector<std::vector<bool>>{{true, true, false, false, false},
                                                    {false, false, true, false, false},
                                                    {false, false, false, true, false},
                                                    {false, false, false, false, true}}));
    EXPECT_EQ(state->label(), "Window state");
}

TEST_F(ManualRuntime, MainThreadCheckStopsTheProcessOffTheMainThread) {
    auto state = scheduler.makeSerialQueue("Window state");
    scheduler.assertMainThread("WindowService.start"); // fine here
    // The check passes in the test body but aborts the process inside a serial-queue job.
    state->post([&] { scheduler.assertMainThread("WindowService.start"); });
    EXPECT_DEATH(scheduler.runUntilIdle(), "WindowService.start must run on the main thread");
}

TEST_F(ManualRuntime, AffinityCheckPassesOnlyInsideTheExecutorsOwnWork) {
    auto state = scheduler.makeSerialQueue("Window state");
    auto readers = scheduler.makeOperationQueue("Window discovery", 2);
    int passed = 0;
    state->post([&] {
        state->assertCurrent("WindowService.publishSnapshot");
        ++passed;
    });
    readers->post([&] {
        readers->assertCurrent("WindowService.runDiscoveryPass");
        ++passed;
    });
    main.post([&] {
        main.assertCurrent("WindowService.deliverSnapshot");
        ++passed;
    });
    scheduler.runUntilIdle();
    EXPECT_EQ(passed, 3);
    // Between jobs, the test body counts as the main loop.
    main.assertCurrent("between jobs"); // no job running: the main thread, never a queue

    // No job running, another executor's job, and the main loop do not count as the queue.
    EXPECT_DEATH(state->assertCurrent("WindowService.publishSnapshot"),
                 "WindowService.publishSnapshot must run on \"Window state\"");
    EXPECT_DEATH(readers->assertCurrent("WindowService.runDiscoveryPass"),
                 "WindowService.runDiscoveryPass must run on \"Window discovery\"");
    // runOne builds its scheduler inside the death-test child. The callback picks which executor
    // runs the failing check.
    const auto runOne = [](auto post) {
        ManualScheduler scheduler;
        auto state = scheduler.makeSerialQueue("Window state");
        auto readers = scheduler.makeOperationQueue("Window discovery", 2);
        post(scheduler.mainLoop(), *state, *readers);
        scheduler.runUntilIdle();
    };
    EXPECT_DEATH(runOne([](MainLoop& main, platform::SerialQueue& state, auto&) {
                     main.post([&state] { state.assertCurrent("WindowService.recordFocus"); });
                 }),
                 "WindowService.recordFocus must run on \"Window state\"");
    EXPECT_DEATH(runOne([](MainLoop&, platform::SerialQueue& state, auto& readers) {
                     readers.post([&state] { state.assertCurrent("WindowService.merge"); });
                 }),
                 "WindowService.merge must run on \"Window state\"");
    EXPECT_DEATH(runOne([](MainLoop& main, platform::SerialQueue& state, auto&) {
                     state.post([&main] { main.assertCurrent("WindowService.start"); });
                 }),
                 "WindowService.start must run on \"Main\"");
}

TEST_F(ManualRuntime, StoppedQueuesDropTheirWorkAndRefuseMore) {
    auto state = scheduler.makeSerialQueue("Window state");
    auto readers = scheduler.makeOperationQueue("Window discovery", 2);
    int destroyed = 0;
    int ran = 0;
    state->post([&ran, t = Tracker(destroyed)] { ++ran; });
    state->postAfter(1, [&ran, t = Tracker(destroyed)] { ++ran; });
    readers->post([&ran, t = Tracker(destroyed)] { ++ran; });
    // Stopping drops the queued and delayed jobs at once (3 destroyed). Later posts are destroyed
    // on arrival (5), and nothing ever runs.
    state->stop();
    readers->stop();
    EXPECT_EQ(destroyed, 3);
    state->post([&ran, t = Tracker(destroyed)] { ++ran; });
    readers->post([&ran, t = Tracker(destroyed)] { ++ran; });
    EXPECT_EQ(destroyed, 5);
    scheduler.advance(2);
    EXPECT_EQ(ran, 0);
    // A second stop on an already stopped queue is allowed and does nothing.
    state->stop(); // again: nothing left to do

    auto other = scheduler.makeSerialQueue("Update order handoff");
    // Stopping a queue from one of its own jobs aborts the process with the queue's label in the
    // message.
    other->post([&] { other->stop(); });
    EXPECT_DEATH(scheduler.runUntilIdle(), "\"Update order handoff\" stopped from its own work");
}

// MARK: Jobs

TEST(JobTest, HoldsMoveOnlyCallablesInlineOrOnTheHeap) {
    int destroyed = 0;
    int calls = 0;
    auto owned = std::make_unique<int>(7);
    // The closure owns a unique_ptr, so it can only be moved. Job accepts it where std::function
    // would not.
    Job small = [&calls, p = std::move(owned)] { calls += *p; };
    struct Large {
        char bytes[256] = {};
        int* calls;
        Tracker tracker;
        void operator()() { ++*calls; }
    };
    // A 256-byte callable carrying a Tracker, so its destruction can be counted.
    Job large = Large{{}, &calls, Tracker(destroyed)};
    // Moving a Job empties the source and does not destroy the callable (destroyed stays 0).
    Job moved = std::move(large);
    EXPECT_FALSE(large);
    small();
    moved();
    moved();
    // 7 from the small job plus 1 each from two calls of the moved one gives 9.
    EXPECT_EQ(calls, 9);
    EXPECT_EQ(destroyed, 0);
    // Assigning nullptr destroys the held callable.
    moved = nullptr;
    EXPECT_EQ(destroyed, 1);

    // An empty std::function and a null function pointer both yield an empty Job. Calling an empty
    // Job is a no-op.
    Job empty = std::function<void()>();
    EXPECT_FALSE(empty);
    empty(); // nothing happens
    void (*none)() = nullptr;
    EXPECT_FALSE(Job(none));
}

} // namespace

// The runtime on real threads (ThreadScheduler): concurrency limits, suspension, cross-thread
// posting and wake-ups, stalls, stopping, thread identity and names. Built under TSan too.

#include "platform/Runtime.h"
#include "platform/posix/ThreadScheduler.h"

#include "tests/support/Tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using platform::MainLoop;
using platform::posix::ThreadScheduler;

// Polls `condition` until it holds or a generous limit passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    // Polls every millisecond and returns false once the limit passes, so callers can ASSERT
    // instead of hanging forever.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A gate that jobs wait at until the test opens it.
class Gate {
public:
    // The predicate form covers spurious wake-ups and an open that happens before the wait.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }
    // Opening is permanent. The flag is set under the lock and the notify happens after it is
    // released.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

using Tracker = testsupport::Tracker<std::atomic<int>>;

TEST(ThreadRuntime, SerialQueueKeepsEachProducersOrder) {
    ThreadScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("Window state");
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    // Each producer's vector is touched only by jobs on the serial queue, so it needs no lock of
    // its own.
    std::vector<std::vector<int>> received(kProducers); // touched on the queue only
    std::atomic<bool> alwaysCurrent{true};
    {
        // jthreads join at the end of this block, so every producer has finished posting before
        // the drain job is posted.
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < kPerProducer; ++i) {
                    queue->post([&, p, i] {
                        if (!queue->isCurrent()) {
                            alwaysCurrent = false;
                        }
                        received[static_cast<std::size_t>(p)].push_back(i);
                    });
                }
            });
        }
    }
    std::promise<void> drained;
    // Posted after every producer job, this runs last and signals that all of them are done.
    queue->post([&] { drained.set_value(); });
    drained.get_future().wait();
    for (const std::vector<int>& sequence : received) {
        ASSERT_EQ(sequence.size(), static_cast<std::size_t>(kPerProducer));
        // Each producer's indices arrive complete and in increasing order, though producers
        // interleave with one another.
        EXPECT_TRUE(std::is_sorted(sequence.begin(), sequence.end()));
    }
    EXPECT_TRUE(alwaysCurrent);
    EXPECT_FALSE(queue->isCurrent());
}

TEST(ThreadRuntime, OperationQueueRunsAtMostItsMaximumAtOnce) {
    ThreadScheduler scheduler;
    auto workers = scheduler.makeOperationQueue("Window activation", 2);
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> started{0};
    for (int i = 0; i < 6; ++i) {
        workers->post([&] {
            // The compare-exchange loop raises `most` to `now` unless another thread already
            // recorded a higher count.
            const int now = running.fetch_add(1) + 1;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            started.fetch_add(1);
            gate.wait();
            running.fetch_sub(1);
        });
    }
    // Two operations start and block on the gate. After a further 50 ms no third has started, so
    // the limit holds.
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(started.load(), 2);

    gate.open();
    // After opening, waitUntilIdle returns only once all six have finished, and no more than two
    // ever ran together.
    workers->waitUntilIdle();
    EXPECT_EQ(started.load(), 6);
    EXPECT_EQ(most.load(), 2);
}

TEST(ThreadRuntime, SuspendedOperationQueueFinishesRunningWorkAndHoldsTheRest) {
    ThreadScheduler scheduler;
    auto readers = scheduler.makeOperationQueue("Window discovery", 2);
    Gate gate;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    auto operation = [&](bool blocks) {
        return [&, blocks] {
            started.fetch_add(1);
            if (blocks) {
                gate.wait();
            }
            finished.fetch_add(1);
        };
    };
    // Two blocking operations fill both slots before suspension, so the three posted afterwards
    // are held.
    readers->post(operation(true));
    readers->post(operation(true));
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
    readers->setSuspended(true);
    for (int i = 0; i < 3; ++i) {
        readers->post(operation(false));
    }
    gate.open();
    // waitUntilIdle returns after the two running operations finish. The held three do not keep it
    // waiting, and none starts within 50 ms.
    readers->waitUntilIdle(); // held operations do not count
    EXPECT_EQ(finished.load(), 2);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(started.load(), 2);

    readers->setSuspended(false);
    ASSERT_TRUE(eventually([&] { return finished.load() == 5; }));
    readers->waitUntilIdle();
}

TEST(ThreadRuntime, DelayedWorkRunsByDeadlineThenByPostOrder) {
    ThreadScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("Focus intents");
    Gate gate;
    std::vector<std::string> order; // touched on the queue only
    std::promise<void> done;
    // The first job blocks the queue for 100 ms, by which time every delayed job is due.
    queue->post([&] { gate.wait(); });
    queue->postAfter(0.06, [&] {
        order.push_back("0.06");
        done.set_value();
    });
    queue->postAfter(0.03, [&] { order.push_back("0.03 first"); });
    queue->postAfter(0.03, [&] { order.push_back("0.03 second"); });
    queue->post([&] { order.push_back("posted"); });
    std::this_thread::sleep_for(100ms); // everything is due before the queue gets to it
    gate.open();
    done.get_future().wait();
    // Deadlines are fixed at post time: "posted" is due at once, the two 0.03 jobs tie in post
    // order, and 0.06 comes last.
    EXPECT_EQ(order, (std::vector<std::string>{"posted", "0.03 first", "0.03 second", "0.06"}));
}

TEST(ThreadRuntime, RepeatingTimerSkipsMissedFiringsAfterAStall) {
    ThreadScheduler scheduler;
    auto thread = scheduler.makeRunLoopThread("Switcher input");
    platform::RunLoop& loop = thread->loop();
    platform::Clock& clock = scheduler.clock();
    constexpr double kInterval = 0.02;
    std::mutex mutex;
    std::vector<double> firings;
    double stallEnded = 0;
    // The timer fires every 20 ms on the loop thread. `firings` is shared with the test thread, so
    // it is guarded by the mutex.
    platform::Timer timer = loop.makeTimer(kInterval, kInterval, [&] {
        std::lock_guard lock(mutex);
        firings.push_back(clock.uptimeSeconds());
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return firings.size() >= 2;
    }));
    // This job blocks the loop for 300 ms, so about 15 firings fall due while it runs.
    loop.post([&] {
        std::this_thread::sleep_for(300ms); // about 15 firings missed
        std::lock_guard lock(mutex);
        stallEnded = clock.uptimeSeconds();
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        // The test waits until a firing lands more than 0.1 s after the stall, so the post-stall
        // cadence has been observed.
        return stallEnded > 0 && !firings.empty() && firings.back() > stallEnded + 0.1;
    }));
    timer.cancel();

    std::lock_guard lock(mutex);
    // Right after the stall: the late firing, at most one more on the old cadence, no burst.
    const auto soonAfter = std::count_if(firings.begin(), firings.end(), [&](double at) {
        return at >= stallEnded && at < stallEnded + 0.005;
    });
    EXPECT_GE(soonAfter, 1);
    EXPECT_LE(soonAfter, 2);
    const double span = firings.back() - firings.front();
    // Over the whole span, the count stays within three of what the 20 ms cadence allows.
    EXPECT_LE(static_cast<double>(firings.size()), span / kInterval + 3);
}

TEST(ThreadRuntime, WorkPostedToAStoppedLoopIsDroppedNotRunNorLeaked) {
    ThreadScheduler scheduler;
    std::atomic<int> destroyed{0};
    std::atomic<int> ran{0};
    auto thread = scheduler.makeRunLoopThread("Window observations");
    platform::RunLoop& loop = thread->loop();
    std::latch stopping(1);
    // The latch holds the stopping job until both Tracker jobs are queued behind it.
    loop.post([&] {
        stopping.wait();
        loop.stop();
    });
    loop.post([&, t = Tracker(destroyed)] { ran.fetch_add(1); });
    loop.postAfter(0.01, [&, t = Tracker(destroyed)] { ran.fetch_add(1); });
    stopping.count_down();
    // The stopping job drops what waits once it has marked the loop stopped, outside the lock.
    ASSERT_TRUE(eventually([&] { return loop.isStopped() && destroyed.load() == 2; }));

    // The loop is already stopped, so this post is destroyed at once.
    loop.post([&, t = Tracker(destroyed)] { ran.fetch_add(1); });
    EXPECT_EQ(destroyed.load(), 3); // dropped at once

    // Work left behind on a thread that is destroyed goes the same way.
    auto other = scheduler.makeRunLoopThread("Preview request pipe");
    Gate gate;
    // The gate-blocked job keeps three immediate jobs and three 10 s jobs waiting behind it.
    other->loop().post([&] { gate.wait(); });
    for (int i = 0; i < 3; ++i) {
        other->loop().post([&, t = Tracker(destroyed)] { ran.fetch_add(1); });
        other->loop().postAfter(10.0, [&, t = Tracker(destroyed)] { ran.fetch_add(1); });
    }
    // The gate opens 20 ms later from another thread, because reset below blocks until the running
    // job returns.
    std::jthread opener([&] {
        std::this_thread::sleep_for(20ms);
        gate.open();
    });
    // After reset returns, all six waiting jobs have been destroyed unrun: 3 + 6 = 9.
    other.reset(); // stops the loop, waits for the blocked job, drops the rest
    EXPECT_EQ(destroyed.load(), 9);
    EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadRuntime, ExecutorMayBeDestroyedFromItsOwnJob) {
    ThreadScheduler scheduler;
    std::atomic<int> destroyed{0};
    auto queue = scheduler.makeSerialQueue("Snapshot retirement");
    auto loopThread = scheduler.makeRunLoopThread("Switcher input");
    std::promise<bool> queueDone;
    std::promise<bool> loopDone;
    // Both jobs wait here until the test has finished posting, so their move or reset of the
    // owning pointer does not race the test thread.
    std::latch posted(1); // the jobs touch the owners only after the test is done with them
    queue->post([&] {
        posted.wait();
        // Moving the owner out first lets the job reset it. isCurrent still reports true inside
        // the job just before the reset.
        auto owned = std::move(queue);
        const bool wasCurrent = owned->isCurrent();
        owned.reset();
        queueDone.set_value(wasCurrent);
    });
    // This job is queued behind the self-destroying one and is dropped unrun, so destroyed ends at
    // 1.
    queue->post([t = Tracker(destroyed)] {});
    loopThread->loop().post([&] {
        posted.wait();
        loopThread.reset();
        loopDone.set_value(true);
    });
    posted.count_down();
    EXPECT_TRUE(queueDone.get_future().get());
    EXPECT_TRUE(loopDone.get_future().get());
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ThreadRuntime, StopWaitsForRunningWorkAndDropsTheRest) {
    ThreadScheduler scheduler;
    auto state = scheduler.makeSerialQueue("Window state");
    auto readers = scheduler.makeOperationQueue("Window discovery", 2);
    Gate gate;
    // The latch counts down once in each of the three blocked jobs. The queued work below is
    // posted only after all three are running.
    std::latch running(3);
    std::atomic<int> finished{0};
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
    const auto blocked = [&] {
        running.count_down();
        gate.wait();
        finished.fetch_add(1);
    };
    state->post(blocked);
    readers->post(blocked);
    readers->post(blocked);
    running.wait();
    state->post([&ran, t = Tracker(destroyed)] { ran.fetch_add(1); });
    readers->post([&ran, t = Tracker(destroyed)] { ran.fetch_add(1); });

    // Both stop while their jobs still run: the waiting work goes at once, and each call
    // returns only after its running jobs.
    auto stoppedState = std::async(std::launch::async, [&] {
        state->stop();
        return finished.load();
    });
    auto stoppedReaders = std::async(std::launch::async, [&] {
        readers->stop();
        return finished.load();
    });
    // The two waiting jobs are destroyed while the blocked ones still run. The returns below show
    // each stop returned only after its own running jobs finished.
    ASSERT_TRUE(eventually([&] { return destroyed.load() == 2; }));
    EXPECT_EQ(finished.load(), 0);
    gate.open();
    EXPECT_GE(stoppedState.get(), 1);
    EXPECT_GE(stoppedReaders.get(), 2);
    EXPECT_EQ(finished.load(), 3);
    // Posts after stop never run.
    state->post([&ran] { ran.fetch_add(1); });
    readers->post([&ran] { ran.fetch_add(1); });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran.load(), 0);
}

TEST(ThreadRuntime, AffinityCheckStopsTheProcessOnAnotherThread) {
    // The threadsafe style re-runs the test binary for each death check, because this process
    // already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto offQueue = [] {
        ThreadScheduler scheduler;
        auto state = scheduler.makeSerialQueue("Window state");
        auto readers = scheduler.makeOperationQueue("Window discovery", 2);
        std::promise<void> done;
        readers->post([&] {
            // The check on the readers worker passes. The check for the state queue, made from the
            // same worker, aborts.
            readers->assertCurrent("WindowService.runDiscoveryPass"); // fine on its own worker
            state->assertCurrent("WindowService.applyDiscoveryPass");
            done.set_value();
        });
        done.get_future().wait();
    };
    EXPECT_DEATH(offQueue(), "WindowService.applyDiscoveryPass must run on \"Window state\"");
    const auto onMain = [] {
        ThreadScheduler scheduler;
        auto state = scheduler.makeSerialQueue("Window state");
        // The test thread is the main thread, not the queue, so this aborts too.
        state->assertCurrent("WindowService.publishSnapshot");
    };
    EXPECT_DEATH(onMain(), "WindowService.publishSnapshot must run on \"Window state\"");
}

TEST(ThreadRuntime, NestedMainRunFiresTimersAndWorkFromOtherThreads) {
    ThreadScheduler scheduler;
    MainLoop& main = scheduler.mainLoop();
    auto state = scheduler.makeSerialQueue("Window state");
    int ticks = 0; // main thread only
    bool answered = false;
    bool outerDone = false;
    MainLoop::RunOutcome nested{};
    // Ticks every 10 ms on the main loop. The answer arrives about 80 ms later from the state
    // queue's thread, so the nested run sees several ticks.
    platform::Timer timer = main.makeTimer(0.01, 0.01, [&] { ++ticks; });
    main.post([&] {
        state->postAfter(0.08, [&] { main.post([&] { answered = true; }); });
        // The nested run returns once the cross-thread post sets `answered`. The outer run then
        // sees `outerDone`.
        nested = main.runUntil([&] { return answered; });
        outerDone = true;
    });
    EXPECT_EQ(main.runUntil([&] { return outerDone; }), MainLoop::RunOutcome::satisfied);
    EXPECT_EQ(nested, MainLoop::RunOutcome::satisfied);
    EXPECT_GE(ticks, 3);
}

TEST(ThreadRuntime, ObserversEndTheMainLoopsTurnsAndAnIdleLoopCallsNone) {
    ThreadScheduler scheduler;
    MainLoop& main = scheduler.mainLoop();
    int turns = 0; // main thread only
    int jobs = 0;
    int turnsBeforeTheLastJob = 0;
    platform::LoopObserver observer = main.observeBeforeWaiting([&] { ++turns; });
    // A stream of 64 jobs ends a turn twice on the way; then the loop waits 200 ms for a job
    // from another thread, ending one turn before it sleeps.
    for (int i = 0; i < 64; ++i) {
        main.post([&] { ++jobs; });
    }
    std::jthread late([&] {
        std::this_thread::sleep_for(200ms);
        // Posted from another thread, this job records the turn count and ends the run.
        main.post([&] {
            turnsBeforeTheLastJob = turns;
            main.stop();
        });
    });
    main.run();
    EXPECT_EQ(jobs, 64);
    // Three or four turns end before the final job runs, as described above.
    EXPECT_GE(turnsBeforeTheLastJob, 3);
    EXPECT_LE(turnsBeforeTheLastJob, 4) << "the loop ends no turn while it sleeps";
}

TEST(ThreadRuntime, MainLoopWatchesPipesAndStopsFromAnotherThread) {
    ThreadScheduler scheduler;
    MainLoop& main = scheduler.mainLoop();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    std::string received;
    bool handlerOnMain = true;
    platform::FdWatch watch = main.watchReadable(ends[0], [&] {
        // The flag stays true only if every handler call ran on the main loop, on the main thread.
        handlerOnMain = handlerOnMain && main.isCurrent() && scheduler.isMainThread();
        char buffer[64];
        const ssize_t count = ::read(ends[0], buffer, sizeof buffer);
        if (count > 0) {
            received.append(buffer, static_cast<std::size_t>(count));
        }
    });
    std::jthread writer([&] {
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(::write(ends[1], "ping", 4), 4);
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(::write(ends[1], "pong", 4), 4);
        std::this_thread::sleep_for(20ms);
        // Both the post and the stop come from the writer thread.
        main.post([&] { received += "|posted"; });
        main.stop();
    });
    main.run();
    writer.join();
    // Only the first 8 bytes are compared, because whether "|posted" runs before the stop takes
    // effect is not fixed.
    EXPECT_EQ(received.substr(0, 8), "pingpong");
    EXPECT_TRUE(handlerOnMain);
    watch.cancel();
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(ThreadRuntime, SourceSignalledFromManyThreadsLosesNoWakeUp) {
    ThreadScheduler scheduler;
    auto thread = scheduler.makeRunLoopThread("Focus intents");
    constexpr int kThreads = 4;
    constexpr int kSignals = 5000;
    std::atomic<int> produced{0};
    std::atomic<int> consumed{0};
    std::atomic<int> runs{0};
    // Each run copies the current produced count. The final count is reached only if a run starts
    // after the last signal.
    platform::Source source = thread->loop().makeSource([&] {
        runs.fetch_add(1);
        consumed.store(produced.load());
    });
    {
        // The signalling threads join at the end of this block, so every signal has been sent
        // before the wait below.
        std::vector<std::jthread> signallers;
        for (int t = 0; t < kThreads; ++t) {
            signallers.emplace_back([&] {
                for (int i = 0; i < kSignals; ++i) {
                    produced.fetch_add(1);
                    source.signal();
                }
            });
        }
    }
    ASSERT_TRUE(eventually([&] { return consumed.load() == kThreads * kSignals; }));
    // Signals may coalesce, so runs never exceed the number of signals.
    EXPECT_LE(runs.load(), kThreads * kSignals);
}

TEST(ThreadRuntime, AMailboxFedFromAnotherThreadHandsOverNewerValuesUpToTheLast) {
    ThreadScheduler scheduler;
    constexpr int kValues = 20000;
    std::atomic<int> last{0};
    std::atomic<int> older{0};
    std::atomic<int> runs{0};
    auto thread = scheduler.makeRunLoopThread("Switcher input");
    // The values are posted in increasing order, so a delivered value no greater than its
    // predecessor would count as out of order.
    const platform::Mailbox<int> mailbox(thread->loop(), [&](const int& value) {
        runs.fetch_add(1);
        if (value <= last.load()) {
            older.fetch_add(1);
        }
        last.store(value);
    });
    std::jthread poster([&] {
        for (int i = 1; i <= kValues; ++i) {
            mailbox.post(i);
        }
    });
    poster.join();
    // The last value posted is always delivered, even though earlier ones may be replaced unseen.
    ASSERT_TRUE(eventually([&] { return last.load() == kValues; }));
    EXPECT_EQ(older.load(), 0);
    EXPECT_LE(runs.load(), kValues);
}

TEST(ThreadRuntime, ASourceCancelledWhileAnotherThreadSignalsItStopsRunning) {
    ThreadScheduler scheduler;
    auto queue = scheduler.makeSerialQueue("Focus intents");
    std::atomic<int> runs{0};
    platform::Source source = queue->makeSource([&] { runs.fetch_add(1); });
    std::jthread signaller([&] {
        // Signals before, while and after the cancel.
        for (int i = 0; i < 20000; ++i) {
            source.signal();
        }
    });
    // Spins until at least one run has started, so the cancel lands while signals are in flight.
    while (runs.load() == 0) {
        std::this_thread::yield();
    }
    source.cancel();
    // A run that had begun may still finish; none begins after the cancel.
    const int atCancel = runs.load();
    signaller.join();
    queue->stop();
    // At most one run that had already begun finishes after the cancel. The handle tests false
    // afterwards.
    EXPECT_LE(runs.load(), atCancel + 1);
    EXPECT_FALSE(source);
}

TEST(ThreadRuntime, ThreadsKnowTheirExecutorAndCarryTruncatedNames) {
    ThreadScheduler scheduler;
    EXPECT_TRUE(scheduler.isMainThread());
    EXPECT_TRUE(scheduler.mainLoop().isCurrent());
    auto thread = scheduler.makeRunLoopThread("Window observations");
    auto queue = scheduler.makeSerialQueue("Window state");
    EXPECT_EQ(thread->label(), "Window observations");
    std::promise<std::vector<std::string>> seen;
    thread->loop().post([&] {
        // Reads the OS thread name from inside the loop's own thread.
        char name[32] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        auto yes = [](bool value) { return std::string(value ? "yes" : "no"); };
        seen.set_value({name, yes(thread->loop().isCurrent()), yes(queue->isCurrent()),
                        yes(scheduler.isMainThread()), yes(scheduler.mainLoop().isCurrent())});
    });
    // The thread name is cut to 15 bytes, giving "Window observat", and only the loop reports
    // itself current.
    EXPECT_EQ(seen.get_future().get(),
              (std::vector<std::string>{"Window observat", "yes", "no", "no", "no"}));
    EXPECT_FALSE(thread->loop().isCurrent());

    struct Case {
        std::string label;
        std::string name;
    };
    // The UTF-8 label is cut to 14 bytes rather than 15, so the two-byte ê is dropped whole
    // instead of split.
    const Case cases[] = {
        {"Switcher input", "Switcher input"},
        {"Window discovery", "Window discover"},
        {"Aper\xC3\xA7u de fen\xC3\xAAtres", "Aper\xC3\xA7u de fen"}, // never half a character
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::posix::osThreadName(c.label), c.name) << c.label;
    }
}

TEST(ThreadRuntime, RealClockSpendsRealTime) {
    ThreadScheduler scheduler;
    platform::Clock& clock = scheduler.clock();
    const double wall = clock.wallTime();
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Wall time agrees with the system clock to within one second.
    EXPECT_NEAR(wall, std::chrono::duration<double>(now).count(), 1.0);

    const std::uint64_t start = clock.uptimeNanoseconds();
    EXPECT_NEAR(clock.uptimeSeconds(), static_cast<double>(start) / 1e9, 0.5);
    clock.spend(0.05);
    const std::uint64_t afterSleep = clock.uptimeNanoseconds();
    // spend really sleeps: uptime advances by at least 50 ms.
    EXPECT_GE(afterSleep - start, 50'000'000u);
    // These amounts return without sleeping, so less than 50 ms passes across all four.
    for (const double nothing : {-1.0, 0.0, std::nan(""), platform::kNever}) {
        clock.spend(nothing);
    }
    EXPECT_LT(clock.uptimeNanoseconds() - afterSleep, 50'000'000u);
}

} // namespace

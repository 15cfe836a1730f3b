// The activator's intake, admission and pump: which request is taken, which waits, which is
// refused, and that every accepted command settles once.

#include "tests/app/WindowActivatorFixture.h"

#include <algorithm>
#include <map>

namespace activatortest {
namespace {

// "Alpha" is frontmost with three windows; "Beta" and "Gamma" have one each.
class WindowActivatorIntakeTest : public WindowActivatorFixture {
protected:
    // The scene must be complete here, because startBoth starts the catalog on whatever the
    // builder holds at that moment; activating Alpha makes it the frontmost application.
    void SetUp() override {
        WindowActivatorFixture::SetUp();
        alpha = builder.application("Alpha");
        beta = builder.application("Beta");
        gamma = builder.application("Gamma");
        a1 = builder.window(alpha, "Alpha 1");
        a2 = builder.window(alpha, "Alpha 2");
        a3 = builder.window(alpha, "Alpha 3");
        b1 = builder.window(beta, "Beta 1");
        c1 = builder.window(gamma, "Gamma 1");
        builder.activate(alpha);
    }

    // Starts the catalog and the activator, noting each window's catalog id while the windows
    // are there.
    void start() {
        startBoth();
        // cid() looks these up with map::at, so it throws for any window not listed here, but it
        // keeps answering after a close command has removed the window.
        for (std::uint32_t window : {a1, a2, a3, b1, c1}) {
            catalogIDs[window] = id(window);
        }
    }
    std::uint32_t cid(std::uint32_t window) const { return catalogIDs.at(window); }

    // How many times each command id settled.
    std::map<std::uint32_t, int> settlements() const {
        // A command id that settles twice counts as 2, which is how the duplicate-key test tells a
        // refused duplicate from the admitted command it duplicated.
        std::map<std::uint32_t, int> count;
        for (const auto& s : settled) {
            ++count[s.id];
        }
        return count;
    }

    std::int32_t alpha = 0, beta = 0, gamma = 0;
    std::uint32_t a1 = 0, a2 = 0, a3 = 0, b1 = 0, c1 = 0;
    std::map<std::uint32_t, std::uint32_t> catalogIDs;
};

TEST_F(WindowActivatorIntakeTest, TwoCommitsBeforeADrainActivateOnlyTheSecond) {
    start();
    // Both commits happen before the scheduler runs anything, so the activator sees two pending
    // activations at its first drain.
    const std::uint64_t first = commit(cid(b1));
    const std::uint64_t second = commit(cid(c1));
    scheduler.advance(2);
    EXPECT_TRUE(calls(EventKind::actionPerformed, b1).empty());
    EXPECT_EQ(calls(EventKind::actionPerformed, c1), std::vector<std::string>{"AXRaise"});
    EXPECT_EQ(texts(), std::vector<std::string>{"Ready"});
    // settledForUpdate holds the latest intent handled, here the second; the first is older and
    // never gets its own result.
    EXPECT_EQ(ActivatorTesting::settledForUpdate(*activator), second);
    // The replaced request counts as settled: nothing will ever be reported for it.
    EXPECT_TRUE(activator->hasSettled(first));
}

TEST_F(WindowActivatorIntakeTest, TheSeventeenthCommandIsRefusedUntilOneSettles) {
    start();
    // Commands for ids the catalog does not know settle as soon as they are looked up.
    for (std::uint32_t i = 0; i < WindowActivator::commandLimit; ++i) {
        // The loop index is streamed into the failure message so a failing iteration can be
        // identified.
        EXPECT_TRUE(command(900'000 + i, WindowOperation::closeWindow)) << i;
    }
    EXPECT_FALSE(command(900'100, WindowOperation::quitApplication));
    EXPECT_EQ(ActivatorTesting::outstanding(*activator), WindowActivator::commandLimit);
    // With commands outstanding, hasSettled is false even for intent 0, matching the "no intent, a
    // command outstanding" case of the table below.
    EXPECT_FALSE(activator->hasSettled(0));

    scheduler.runUntilIdle();
    ASSERT_EQ(settled.size(), WindowActivator::commandLimit);
    EXPECT_TRUE(
        std::none_of(settled.begin(), settled.end(), [](const Settled& s) { return s.succeeded; }));
    // The first settlement belongs to the first command enqueued, 900'000, and reports failure.
    EXPECT_EQ(settled.front(), (Settled{900'000, WindowOperation::closeWindow, false}));
    EXPECT_TRUE(activator->hasSettled(0));
    // Once every command has settled, the same command that was refused above is accepted.
    EXPECT_TRUE(command(900'100, WindowOperation::quitApplication));
}

TEST_F(WindowActivatorIntakeTest, RefusesActivationsAndRequestsOutOfRange) {
    start();
    // A valid current intent, so each refusal below is caused only by the one argument out of
    // range.
    const std::uint64_t g = clock.advance();
    // An activate operation is refused through enqueueCommand; activations enter only through
    // requestActivation.
    EXPECT_FALSE(activator->enqueueCommand(cid(a1), g, WindowOperation::activate));
    EXPECT_FALSE(activator->enqueueCommand(0, g, WindowOperation::closeWindow));
    EXPECT_FALSE(activator->enqueueCommand(0x4000'0000, g, WindowOperation::closeWindow));
    EXPECT_FALSE(activator->enqueueCommand(cid(a1), 0, WindowOperation::closeWindow));
    EXPECT_FALSE(activator->enqueueCommand(cid(a1), 0x1'0000'0000, WindowOperation::closeWindow));
    // An activation out of range is ignored.
    activator->requestActivation(0, g);
    // 0x1'0000'0000 is one past the largest 32-bit value, and it is ignored here just as
    // enqueueCommand refuses it above.
    activator->requestActivation(cid(b1), 0x1'0000'0000);
    scheduler.advance(2);
    EXPECT_EQ(ActivatorTesting::outstanding(*activator), 0u);
    EXPECT_TRUE(settled.empty());
    // Neither ignored activation reached the desktop: no action was performed on any window.
    EXPECT_EQ(desktop->count(EventKind::actionPerformed), 0u);
}

TEST_F(WindowActivatorIntakeTest, ASecondCommandForTheSameKeySettlesAtOnceAsNotSucceeded) {
    start();
    // Holding jobs keeps each admitted command running, so its key stays taken while the second
    // copy arrives.
    ActivatorTesting::holdJobs(*activator, true);
    ASSERT_TRUE(command(cid(a1), WindowOperation::closeWindow));
    ASSERT_TRUE(command(cid(a1), WindowOperation::closeWindow));
    ASSERT_TRUE(command(cid(b1), WindowOperation::quitApplication));
    ASSERT_TRUE(command(cid(b1), WindowOperation::quitApplication));
    scheduler.runUntilIdle();
    // Only the duplicates appear here, each settled at once as failed; the admitted originals are
    // still held.
    EXPECT_EQ(settled, (std::vector<Settled>{{cid(a1), WindowOperation::closeWindow, false},
                                             {cid(b1), WindowOperation::quitApplication, false}}));
    EXPECT_EQ(ActivatorTesting::executingCommands(*activator), 2u);
    // Alpha 1 belongs to Alpha and Beta 1 to Beta, so each held command occupies its own process's
    // slot.
    EXPECT_EQ(ActivatorTesting::occupied(*activator), (std::vector<std::int32_t>{alpha, beta}));

    // The commands that were admitted run to their end and settle once each.
    ActivatorTesting::holdJobs(*activator, false);
    scheduler.advance(5);
    // Two settlements per id: one for the refused duplicate, one when the admitted command
    // finished.
    EXPECT_EQ(settlements(), (std::map<std::uint32_t, int>{{cid(a1), 2}, {cid(b1), 2}}));
    EXPECT_EQ(ActivatorTesting::executingCommands(*activator), 0u);
    EXPECT_TRUE(activator->hasSettled(0));
}

TEST_F(WindowActivatorIntakeTest, AnActivationStartsBeforeAWaitingCloseOfItsProcess) {
    start();
    ActivatorTesting::holdJobs(*activator, true);
    // The first close is admitted and, while jobs are held, keeps Alpha's slot taken for what
    // follows.
    ASSERT_TRUE(command(cid(a3), WindowOperation::closeWindow));
    scheduler.runUntilIdle();
    ASSERT_TRUE(command(cid(a1), WindowOperation::closeWindow));
    commit(cid(a2));
    scheduler.runUntilIdle();
    // Both wait while a job of their process holds its slot.
    EXPECT_EQ(ActivatorTesting::occupied(*activator), std::vector<std::int32_t>{alpha});
    EXPECT_EQ(ActivatorTesting::waitingCommands(*activator), std::vector<std::uint32_t>{cid(a1)});
    EXPECT_EQ(ActivatorTesting::waitingActivation(*activator), cid(a2));

    // Once that job ends the activation goes first: the close of "Alpha 1" settles, and the
    // activator first reads its window, only after "Alpha 2" was raised.
    bool raisedFirst = false;
    // This replaces the fixture's callback, so `settled` records nothing from here on; the lambda
    // samples, at the moment the close of Alpha 1 settles, whether Alpha 2 was already raised.
    activator->onCommandSettled = [&](std::uint32_t settledID, WindowOperation, bool) {
        if (settledID == cid(a1)) {
            raisedFirst = !calls(EventKind::actionPerformed, a2).empty();
        }
    };
    ActivatorTesting::holdJobs(*activator, false);
    scheduler.advance(5);
    EXPECT_TRUE(raisedFirst);
    const std::uint64_t raise = firstEvent(EventKind::actionPerformed, a2, "AXRaise");
    ASSERT_NE(raise, 0u);
    // Reads of Alpha 1 made with activationMessagingTimeout must all carry sequence numbers after
    // the raise.
    for (const auto& e : desktop->events(EventKind::attributeRead)) {
        if (e.window == a1 && e.timeout == activationMessagingTimeout) {
            EXPECT_GT(e.sequence, raise) << e.detail;
        }
    }
}

TEST_F(WindowActivatorIntakeTest, ThreeProcessesShareTwoSlotsInArrivalOrder) {
    start();
    ActivatorTesting::holdJobs(*activator, true);
    ASSERT_TRUE(command(cid(a1), WindowOperation::quitApplication));
    ASSERT_TRUE(command(cid(b1), WindowOperation::quitApplication));
    ASSERT_TRUE(command(cid(c1), WindowOperation::quitApplication));
    scheduler.runUntilIdle();
    // Alpha and Beta take the two slots in the order their commands arrived, leaving Gamma's
    // command waiting.
    EXPECT_EQ(ActivatorTesting::occupied(*activator), (std::vector<std::int32_t>{alpha, beta}));
    EXPECT_EQ(ActivatorTesting::waitingCommands(*activator), std::vector<std::uint32_t>{cid(c1)});

    ActivatorTesting::holdJobs(*activator, false);
    scheduler.advance(5);
    // Once released, all three run, Gamma's after a slot frees, and each settles exactly once.
    EXPECT_EQ(settlements(),
              (std::map<std::uint32_t, int>{{cid(a1), 1}, {cid(b1), 1}, {cid(c1), 1}}));
    EXPECT_TRUE(ActivatorTesting::occupied(*activator).empty());
    EXPECT_TRUE(ActivatorTesting::waitingCommands(*activator).empty());
}

TEST_F(WindowActivatorIntakeTest, AStaleWaitingActivationIsDroppedSilently) {
    start();
    ActivatorTesting::holdJobs(*activator, true);
    // This held close keeps Alpha's slot taken, so the commit of Alpha 2 has to wait.
    ASSERT_TRUE(command(cid(a3), WindowOperation::closeWindow));
    const std::uint64_t intent = commit(cid(a2));
    scheduler.runUntilIdle();
    ASSERT_EQ(ActivatorTesting::waitingActivation(*activator), cid(a2));

    clock.advance(); // the user typed: every earlier intent is stale
    ActivatorTesting::holdJobs(*activator, false);
    scheduler.advance(5);
    // The waiting activation is discarded with no raise, no result text and no finished
    // presentation.
    EXPECT_FALSE(ActivatorTesting::waitingActivation(*activator));
    EXPECT_TRUE(calls(EventKind::actionPerformed, a2).empty());
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(presentations.empty());
    // settledForUpdate never reaches the stale intent, yet hasSettled is true for it because a
    // newer intent exists, as in the "superseded intent" case below.
    EXPECT_LT(ActivatorTesting::settledForUpdate(*activator), intent);
    EXPECT_TRUE(activator->hasSettled(intent));
}

TEST_F(WindowActivatorIntakeTest, HasSettledOnlyOnceNothingIsOutstanding) {
    start();
    const std::uint64_t g = clock.advance();
    struct Case {
        const char* name;
        std::uint64_t intent;
        std::uint32_t outstanding;
        std::uint64_t settledUpTo;
        bool suspended;
        bool expected;
    };
    // Reading the rows, hasSettled is true only when nothing is outstanding and at least one
    // holds: the intent is 0, it is at or below settledUpTo, it is older than the clock's current
    // g, or the clock is suspended; for example g with settledUpTo g - 1 gives false.
    const Case cases[] = {
        {"no intent", 0, 0, 0, false, true},
        {"no intent, a command outstanding", 0, 1, 0, false, false},
        {"current intent not settled", g, 0, g - 1, false, false},
        {"current intent settled", g, 0, g, false, true},
        {"settled beyond it", g, 0, g + 3, false, true},
        {"settled, a command outstanding", g, 2, g, false, false},
        {"superseded intent", g - 1, 0, 0, false, true},
        {"superseded, a command outstanding", g - 1, 1, 0, false, false},
        {"suspended clock", g, 0, 0, true, true},
    };
    for (const auto& c : cases) {
        // Each row overwrites the activator's counters and the clock flag directly, so the rows do
        // not depend on one another.
        ActivatorTesting::setOutstanding(*activator, c.outstanding);
        ActivatorTesting::setSettledForUpdate(*activator, c.settledUpTo);
        clock.suspended = c.suspended;
        EXPECT_EQ(activator->hasSettled(c.intent), c.expected) << c.name;
    }
    // Resets the forged count and the clock flag so the last row's state does not carry into the
    // fixture's teardown.
    ActivatorTesting::setOutstanding(*activator, 0);
    clock.suspended = false;
}

} // namespace
} // namespace activatortest

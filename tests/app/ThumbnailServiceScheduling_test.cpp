// The preview service's capture queue, worker losses, deadlines, capture replies and
// inventories, with a scripted worker connection on the ManualScheduler.

#include "support/ThumbnailServiceFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace thumbnailtest {
namespace {

using Ids = std::vector<std::uint32_t>;

// True when `id` appears anywhere in `ids`, by a linear search; order and duplicates do not
// matter.
bool contains(const Ids& ids, std::uint32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Takes its argument by value and returns it sorted ascending, so inventory ids can be compared
// without relying on the order the service listed them in.
Ids sorted(Ids ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// ---- The queue

TEST(ThumbnailScheduling, EnqueuedWindowsHeadTheQueueInTheirGivenOrder) {
    // `queued` is the pending queue set before the call, `ids` is what is enqueued, and `expected`
    // is the queue afterwards. For example, {3, 1} plus {1, 2} moves 1 to the head, puts 2 after
    // it and leaves 3 behind: {1, 2, 3}.
    struct Case {
        std::string name;
        Ids queued;
        Ids ids;
        Ids expected;
    };
    // 1 to 3 capturable, 4 minimized, 5 an application without a window.
    const std::vector<Case> cases = {
        {"[c, a] + [a, b]", {3, 1}, {1, 2}, {1, 2, 3}},
        {"a repeated id at its first place", {3}, {2, 1, 2}, {2, 1, 3}},
        {"minimized, windowless and unknown skipped", {3}, {4, 5, 9}, {3}},
    };
    // Each case builds its own fixture, so no queue or inventory state carries over between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThumbnailFixture f;
        f.service->setPermitted(true);
        // Indices 3 and 4 are windows 4 and 5. Window 4 becomes minimized, and window 5 loses its
        // server id and becomes an application entry, which gives the skipped kinds in the third
        // case.
        auto records = ThumbnailFixture::windows(5);
        records[3].minimized = true;
        records[4].serverID.reset();
        records[4].kind = WindowRecord::Kind::application;
        f.publish(records); // the inventory keeps every window waiting
        // Replaces whatever the publish queued, so each case starts from exactly its own `queued`
        // list.
        Testing::setPending(*f.service, c.queued);
        Testing::enqueue(*f.service, c.ids, 0);
        // The repeated id keeps only its first place: {2, 1, 2} gives 2 and then 1 ahead of the
        // old 3, and the second 2 adds nothing.
        EXPECT_EQ(Testing::pending(*f.service), c.expected);
    }
}

// With 200 windows the queue is cut at `pendingLimit`. A last entry of 128 shows that the leading
// windows fill it in order.
TEST(ThumbnailScheduling, AVisibleWindowKeepsItsPlaceInAFullQueue) {
    ThumbnailFixture f;
    f.service->setPermitted(true);
    f.publish(ThumbnailFixture::windows(200));
    ASSERT_EQ(Testing::pending(*f.service).size(), ThumbnailService::pendingLimit);
    EXPECT_EQ(Testing::pending(*f.service).back(), 128u);
    // Showing window 200 puts it at the head. The queue stays at the limit, so the last entry that
    // is not visible (128) is dropped and 127 becomes the tail.
    f.show({200});
    const Ids& pending = Testing::pending(*f.service);
    ASSERT_EQ(pending.size(), ThumbnailService::pendingLimit);
    EXPECT_EQ(pending.front(), 200u);
    EXPECT_EQ(pending.back(), 127u); // the last window that is not visible went
}

// Server ids are the window ids plus 100 here. Until an inventory names the owner, only that one
// inventory goes out and windows 1 to 3 wait in the queue.
TEST(ThumbnailScheduling, AnUnconfirmedOwnerAsksForOneInventoryBeforeAnyCapture) {
    ThumbnailFixture f;
    f.service->setPermitted(true);
    f.publish(ThumbnailFixture::windows(3));
    ASSERT_EQ(f.connection->sent.size(), 1u);
    EXPECT_TRUE(f.connection->sent[0].isInventory());
    EXPECT_EQ(sorted(f.connection->sent[0].inventoryIDs), (Ids{101, 102, 103}));
    EXPECT_EQ(Testing::pending(*f.service), (Ids{1, 2, 3}));
    // Answering the inventory confirms the owners, and the first two windows start capturing at
    // once.
    f.confirmAll();
    EXPECT_EQ(f.connection->capturing(), (Ids{101, 102}));
    // The capture carries the owner pid that the inventory reported.
    EXPECT_EQ(f.connection->sent[1].pid, 501);
}

// The cap is two captures: answering 101 frees one slot, and 103 takes it next to the still-open
// 102.
TEST(ThumbnailScheduling, AtMostTwoCapturesAreOutstanding) {
    ThumbnailFixture f;
    f.service->setPermitted(true);
    f.publish(ThumbnailFixture::windows(6));
    f.confirmAll();
    EXPECT_EQ(f.connection->capturing().size(), 2u);
    f.connection->answerCapture(*f.connection->captureOf(101));
    EXPECT_EQ(f.connection->capturing(), (Ids{102, 103}));
    f.answerAll();
    EXPECT_EQ(f.connection->refused, 0); // never asked for a third
    // Once everything is answered, every window holds an image, even though no more than two were
    // ever in flight.
    for (std::uint32_t id = 1; id <= 6; ++id) {
        EXPECT_TRUE(f.service->image(id)) << id;
    }
}

// Captures slower than the 2-second refresh: the cards that already show a preview are due
// again before the others got their first.
TEST(ThumbnailScheduling, CardsWithoutAPreviewComeBeforeCardsDueForARefresh) {
    // Windows 1 and 2 get their previews at the start. After 2.5 s they are older than the
    // 2-second refresh, yet windows 5 and 6, which never had a preview, are queued ahead of them:
    // {5, 6, 1, 2}.
    ThumbnailFixture f;
    f.service->setPermitted(true);
    f.publish(ThumbnailFixture::windows(6));
    f.show({1, 2, 3, 4, 5, 6});
    f.confirmAll();
    f.connection->answerCapture(*f.connection->captureOf(101));
    f.connection->answerCapture(*f.connection->captureOf(102));
    ASSERT_EQ(f.connection->capturing(), (Ids{103, 104}));
    f.advance(2.5);
    EXPECT_EQ(Testing::pending(*f.service), (Ids{5, 6, 1, 2}));
    // Answering the two open captures frees both slots for 105 and 106, not for the refreshes of 1
    // and 2.
    f.connection->answerCapture(*f.connection->captureOf(103));
    f.connection->answerCapture(*f.connection->captureOf(104));
    EXPECT_EQ(f.connection->capturing(), (Ids{105, 106}));
}

// `refuseCaptures = 1` makes the connection turn down the next capture request, which is the one
// for window 1.
TEST(ThumbnailScheduling, ARefusedCaptureFreesItsSlotAndWaitsAtTheBackForTwoSeconds) {
    ThumbnailFixture f;
    f.service->setPermitted(true);
    f.publish(ThumbnailFixture::windows(4));
    f.connection->refuseCaptures = 1;
    f.confirmAll();
    EXPECT_EQ(f.connection->capturing(), (Ids{102, 103})); // in the same pump
    // The refused window goes behind 4 with a retry time of now + 2, while 102 and 103 fill the
    // two slots.
    EXPECT_EQ(Testing::pending(*f.service), (Ids{4, 1}));
    EXPECT_EQ(Testing::retryAfter(*f.service, 1), f.now() + 2);
    // Answering frees both slots, but window 1 is still held by its retry time, so nothing is sent
    // for it yet.
    f.answerCaptures();
    EXPECT_FALSE(f.connection->captureOf(101));
    // At 1.99 s the retry time has not come; at 2.01 s window 1 is captured again.
    f.advance(1.99);
    EXPECT_FALSE(f.connection->captureOf(101));
    f.advance(0.02);
    EXPECT_TRUE(f.connection->captureOf(101));
}

// ---- Losing the worker

TEST(ThumbnailWorkerLoss, AFailingWorkerIsBackedOffAndRecoveredAutomaticallyTwice) {
    // Each worker exit doubles the pause, 2, 4 and then 8 s. Only the first two losses recover by
    // themselves.
    ThumbnailFixture f;
    f.service->setPermitted(true);
    f.publish(ThumbnailFixture::windows(5)); // its inventory is out
    struct Crash {
        double pause;
        bool recovers;
    };
    const std::vector<Crash> crashes = {{2, true}, {4, true}, {8, false}};
    for (std::size_t k = 0; k < crashes.size(); ++k) {
        SCOPED_TRACE(k + 1);
        // Each round starts with an inventory outstanding, so the exit always hits a worker that
        // had work in flight.
        ASSERT_TRUE(f.connection->inventory());
        f.connection->exitWorker();
        // Failures count up by one per exit: 1, 2, 3.
        EXPECT_EQ(Testing::workerFailures(*f.service), static_cast<std::int64_t>(k + 1));
        EXPECT_EQ(Testing::workerRetryAfter(*f.service), f.now() + crashes[k].pause);
        // `nextPid` growing across the wait shows that a new worker process was started.
        const auto workers = f.connection->nextPid;
        // Twelve seconds exceed even the 8-second pause.
        f.advance(12); // past the pause and the inventory's own retry
        EXPECT_EQ(f.connection->nextPid > workers, crashes[k].recovers);
    }
    // A change of the visible windows starts it again.
    f.show({1});
    // After the third loss nothing restarts the worker on a timer; the change of visible windows
    // does.
    EXPECT_TRUE(f.connection->inventory());
}

// Whether the worker is retired into draining or terminated and then exited, only the `lifecycle`
// reason leaves failures and automatic recoveries at zero.
TEST(ThumbnailWorkerLoss, OnlyALifecycleRetirementBacksNothingOff) {
    struct Case {
        Retirement reason;
        bool detached; // retired into draining, rather than ended
        std::int64_t failures;
    };
    const std::vector<Case> cases = {
        {Retirement::unexpected, false, 1}, {Retirement::lifecycle, false, 0},
        {Retirement::deadline, false, 1},   {Retirement::transport, false, 1},
        {Retirement::lifecycle, true, 0},   {Retirement::deadline, true, 1},
    };
    for (const Case& c : cases) {
        // The tens digit is the reason's enum value and the units digit the `detached` flag, so
        // each case gets a distinct trace label.
        SCOPED_TRACE(static_cast<int>(c.reason) * 10 + c.detached);
        ThumbnailFixture f;
        f.service->setPermitted(true);
        f.publish(ThumbnailFixture::windows(3));
        if (c.detached) {
            f.connection->retire(c.reason);
        } else {
            f.connection->terminate(c.reason);
            f.connection->exitWorker();
        }
        // Failures and automatic recoveries match in every case: each counted failure leads to
        // exactly one recovery.
        EXPECT_EQ(Testing::workerFailures(*f.service), c.failures);
        EXPECT_EQ(Testing::automaticRecoveries(*f.service), c.failures);
        // In every case, losing the worker unconfirms owner 101, so its next capture waits for a
        // fresh inventory.
        EXPECT_FALSE(Testing::confirmed(*f.service, 101));
    }
}

// ---- Deadlines

TEST(ThumbnailDeadlines, ACaptureStillOutAfterFiveSecondsLosesItsImage) {
    // Two windows, with window 1 on a card and both captured by `start`.
    ThumbnailFixture f;
    f.start(2, {1});
    // The 2-second refresh asks for window 1 again while its old image is still cached.
    f.advance(2); // the refresh asks for the visible window again
    const auto serial = f.connection->captureOf(101);
    ASSERT_TRUE(serial);
    f.advance(4.9);
    EXPECT_TRUE(f.service->image(1));
    // Emptied so that only notifications caused by the deadline are compared below.
    f.changes.clear();
    // At 5.1 s the 5-second deadline has passed. Window 1's image is dropped and one change is
    // reported for it, while its capture is still outstanding and window 2 keeps its image.
    f.advance(0.2);
    EXPECT_FALSE(f.service->image(1));
    EXPECT_EQ(f.changes, (std::vector<std::optional<std::uint32_t>>{1}));
    EXPECT_TRUE(f.connection->captureOf(101)); // still out
    EXPECT_TRUE(f.service->image(2));
}

TEST(ThumbnailDeadlines, ACaptureOutForThirtySecondsRetiresTheWorker) {
    // `deferred` makes the connection keep the retiring worker alive until `exitWorker`, rather
    // than ending it inside the retirement call.
    for (const bool deferred : {false, true}) {
        SCOPED_TRACE(deferred);
        ThumbnailFixture f;
        f.start(1, {1});
        f.advance(2);
        ASSERT_TRUE(f.connection->captureOf(101));
        f.connection->deferRetirement = deferred;
        // Thirty seconds past the capture's start, the worker is retired with the `deadline`
        // reason.
        f.advance(30);
        EXPECT_EQ(f.connection->retirements.back(), Retirement::deadline);
        // Retired at once, the made-up reply clears the stall at once; otherwise admission
        // stalls until the worker ends.
        EXPECT_EQ(Testing::stalled(*f.service), deferred);
        // While the retired worker lingers, admission is stalled: five more seconds send nothing.
        // Its exit lifts the stall.
        if (deferred) {
            const auto sent = f.connection->sent.size();
            f.advance(5);
            EXPECT_EQ(f.connection->sent.size(), sent);
            f.connection->exitWorker();
            EXPECT_FALSE(Testing::stalled(*f.service));
        }
        // Both paths end with nothing outstanding and exactly one counted failure.
        EXPECT_EQ(Testing::outstanding(*f.service), 0);
        EXPECT_EQ(Testing::workerFailures(*f.service), 1);
        // The window waits 30 seconds from the reply that ended the capture.
        const auto sent = f.connection->sent.size();
        // 29.9 s is still inside the 30-second hold; 30.1 s passes it. The first command after the
        // hold is an inventory for 101, because the worker loss unconfirmed its owner.
        f.advance(29.9);
        EXPECT_EQ(f.connection->sent.size(), sent);
        f.advance(0.2);
        ASSERT_GT(f.connection->sent.size(), sent);
        EXPECT_EQ(f.connection->sent.back().inventoryIDs, (Ids{101}));
        // Each capture serial is completed exactly once, so the made-up reply and the worker's
        // exit never both complete it.
        for (const auto& [serial, count] : f.connection->completions) {
            EXPECT_EQ(count, 1) << serial;
        }
    }
}

// `start(2)` and then a new window 3, which needs an inventory. That inventory goes out by 2.5 s
// and is left unanswered.
TEST(ThumbnailDeadlines, AnInventoryOutForSixtySecondsStallsUntilItsReply) {
    ThumbnailFixture f;
    f.start(2);
    auto records = f.latest->windows();
    records.push_back(ThumbnailFixture::window(3));
    f.publish(records);
    f.advance(2.5);
    ASSERT_TRUE(f.connection->inventory());
    // The retired worker stays alive, so the stall below lasts until `exitWorker`.
    f.connection->deferRetirement = true;
    f.changes.clear();
    // Sixty seconds with the inventory out trip its deadline. The cache is emptied and one change
    // for all cards is reported.
    f.advance(60);
    EXPECT_TRUE(Testing::contentStalled(*f.service));
    EXPECT_EQ(Testing::cachedCount(*f.service), 0);
    EXPECT_EQ(f.changes, (std::vector<std::optional<std::uint32_t>>{std::nullopt}));
    EXPECT_EQ(f.connection->retirements.back(), Retirement::deadline);
    const auto sent = f.connection->sent.size();
    f.advance(20);
    EXPECT_EQ(f.connection->sent.size(), sent); // nothing while stalled
    // The worker's exit ends both the stall and the pending content. Twelve seconds later the
    // service sends again.
    f.connection->exitWorker();
    EXPECT_FALSE(Testing::contentStalled(*f.service));
    EXPECT_FALSE(Testing::contentPending(*f.service));
    f.advance(12);
    EXPECT_GT(f.connection->sent.size(), sent);
}

// ---- Capture replies

TEST(ThumbnailReplies, TwoChangedTargetsInARowGiveOneSettleRetry) {
    // Two rounds on window 2. The first `targetChanged` gives a settle retry, but a second one in
    // a row does not.
    ThumbnailFixture f;
    f.start(2);
    f.advance(3);
    for (const bool retried : {true, false}) {
        SCOPED_TRACE(retried);
        Testing::enqueue(*f.service, {2}, 0);
        Testing::pump(*f.service);
        // Confirms any inventory or steps 0.25 s until window 2 is being captured. Forty steps
        // bound this at 10 s of simulated time.
        for (int step = 0; step < 40 && !f.connection->captureOf(102); ++step) {
            if (f.connection->inventory()) {
                f.confirmAll();
            } else {
                f.advance(0.25);
            }
        }
        ASSERT_TRUE(f.connection->captureOf(102));
        f.connection->fail(*f.connection->captureOf(102), PreviewError::targetChanged);
        // The settle retry waits 0.25 s, marks the metadata as retried and unconfirms the owner.
        // It takes window 2 out of the queue until then.
        EXPECT_EQ(Testing::retryAfter(*f.service, 2), f.now() + 0.25);
        EXPECT_TRUE(Testing::metadataRetried(*f.service, 2));
        EXPECT_FALSE(Testing::confirmed(*f.service, 102));
        EXPECT_FALSE(contains(Testing::pending(*f.service), 2));
        f.advance(0.26);
        // After 0.26 s the window is back in the queue only on the first round; the second failure
        // in a row does not requeue it.
        EXPECT_EQ(contains(Testing::pending(*f.service), 2), retried);
    }
}

TEST(ThumbnailReplies, FailuresHoldTheWindowBackByTheirKind) {
    // `wait` is the hold before the window may be asked again; `imageDropped` says whether its
    // cached image goes.
    struct Case {
        std::string name;
        std::int64_t error;
        double wait;
        bool imageDropped;
    };
    // Nothing to deliver and a plain capture error code hold the window 2 s and keep its image. A
    // worker that ended or was retired holds it 30 s and drops the image.
    const std::vector<Case> cases = {
        {"not permitted", PreviewError::nothingToDeliver, 2, false},
        {"a capture error", -3815, 2, false},
        {"worker ended", PreviewError::workerEnded, 30, true},
        {"worker retired", PreviewError::retired, 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThumbnailFixture f;
        f.start(2, {1});
        f.advance(2);
        const auto serial = f.connection->captureOf(101);
        ASSERT_TRUE(serial);
        f.connection->fail(*serial, c.error);
        EXPECT_EQ(Testing::retryAfter(*f.service, 1), f.now() + c.wait);
        EXPECT_EQ(f.service->image(1) == nullptr, c.imageDropped);
        // Every kind of failure unconfirms the owner and closes the capture.
        EXPECT_FALSE(Testing::confirmed(*f.service, 101));
        EXPECT_FALSE(f.connection->captureOf(101));
    }
}

// The window is renumbered to server id 150 while its capture of 101 is out.
TEST(ThumbnailReplies, AReplyForAWindowThatIsAnotherOneNowIsDroppedAndAskedAgain) {
    ThumbnailFixture f;
    f.start(2, {1});
    f.advance(2.5);
    const auto serial = f.connection->captureOf(101);
    ASSERT_TRUE(serial);
    f.edit(1, [](auto& w) { w.serverID = 150; });
    // The reply for the old server id is not cached. Only the new capture, addressed to 150, fills
    // the cache.
    f.connection->answerCapture(*serial);
    EXPECT_FALSE(Testing::cached(*f.service, 1));
    f.answerAll();
    EXPECT_TRUE(Testing::cached(*f.service, 1));
    EXPECT_EQ(f.connection->sent.back().window, 150u);
}

// An exit followed by a 12-second recovery leaves a nonzero failure count before the capture is
// answered.
TEST(ThumbnailReplies, AStoredCaptureKeepsTheReadersImageAndResetsTheBackOff) {
    ThumbnailFixture f;
    f.service->setPermitted(true);
    f.publish(ThumbnailFixture::windows(1));
    f.connection->exitWorker();
    f.advance(12);
    f.confirmAll();
    ASSERT_GT(Testing::workerFailures(*f.service), 0);
    const auto serial = f.connection->captureOf(101);
    ASSERT_TRUE(serial);
    const auto image = bitmap(512, 288);
    PreviewReply reply;
    reply.width = 512;
    reply.height = 288;
    // A stored 512 × 288 image is kept as the same object. At 4 bytes per pixel it counts 589,824
    // bytes, clears both the failure count and the worker retry time, and reports a change for
    // window 1.
    f.connection->complete(*serial, reply, image);
    EXPECT_EQ(f.service->image(1), image); // the very same object
    EXPECT_EQ(Testing::cachedBytes(*f.service), 512 * 4 * 288);
    EXPECT_EQ(Testing::workerFailures(*f.service), 0);
    EXPECT_EQ(Testing::workerRetryAfter(*f.service), 0);
    EXPECT_EQ(f.changes.back(), std::optional<std::uint32_t>(1));
}

// ---- Inventories and the wake

TEST(ThumbnailInventory, AWindowWaitsForItsInventoryAndAPriorityOneComesSooner) {
    // Windows 1 to 3 are published first; `readyAt` is infinite for them while their owners are
    // unconfirmed.
    ThumbnailFixture f;
    f.service->setPermitted(true);
    f.publish(ThumbnailFixture::windows(3));
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(Testing::readyAt(*f.service, 1), inf); // unconfirmed while the inventory is out
    f.confirmAll();
    // Read before answering and with no time passing, so it is the moment the inventory was
    // answered.
    const double answered = f.now();
    f.answerCaptures();
    // Window 5 comes to the front (focused, awaiting its first preview); window 4 behind it.
    auto records = f.latest->windows();
    records.insert(records.begin(), ThumbnailFixture::window(4));
    records.insert(records.begin(), ThumbnailFixture::window(5));
    // Window 5 is focused. It is ready 0.25 s after `answered`, ahead of window 4's 2-second
    // throttle, and the inventory for both is sent at the earlier time.
    f.publish(records, 5);
    EXPECT_EQ(Testing::readyAt(*f.service, 4), answered + 2);
    EXPECT_EQ(Testing::readyAt(*f.service, 5), answered + 0.25);
    EXPECT_EQ(Testing::readyAt(*f.service, 1), 0); // confirmed
    // No inventory at 0.24 s, one at 0.26 s, and it names both new windows, 104 and 105.
    f.advance(0.24);
    EXPECT_FALSE(f.connection->inventory());
    f.advance(0.02);
    ASSERT_TRUE(f.connection->inventory());
    EXPECT_EQ(sorted(f.connection->sent.back().inventoryIDs), (Ids{104, 105}));
    // Asked for before the throttle ended: their first-preview times are gone.
    EXPECT_FALSE(Testing::firstPreviewReadyAt(*f.service, 5));
    // A confirmed window stays ready while an inventory is out; an unconfirmed one does not.
    EXPECT_EQ(Testing::readyAt(*f.service, 1), 0);
    EXPECT_EQ(Testing::readyAt(*f.service, 4), inf);
}

TEST(ThumbnailInventory, TheReplyDropsWindowsItAskedAboutAndDidNotFind) {
    // `kept` is the queue after the reply. `failures` counts the worker failures the reply causes.
    struct Case {
        std::string name;
        std::optional<std::vector<PreviewOwner>> owners; // none: the inventory failed
        Ids kept;
        std::int64_t failures;
    };
    const std::vector<Case> cases = {
        {"one of two found", std::vector<PreviewOwner>{{101, 501}}, {3, 1}, 0},
        {"found with another owner", std::vector<PreviewOwner>{{101, 501}, {102, 777}}, {3, 1}, 0},
        {"nothing found", std::vector<PreviewOwner>{}, {3}, 0},
        {"failed", std::nullopt, {3, 1, 2}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThumbnailFixture f;
        f.service->setPermitted(true);
        // The inventory asks about windows 1 and 2 (server ids 101 and 102) only.
        f.publish(ThumbnailFixture::windows(2));
        const auto serial = f.connection->inventory();
        ASSERT_TRUE(serial);
        // Window 3 arrives after the inventory was sent: it was not asked about.
        auto records = f.latest->windows();
        records.insert(records.begin(), ThumbnailFixture::window(3));
        f.publish(records);
        EXPECT_EQ(Testing::pending(*f.service), (Ids{3, 1, 2}));
        // `refuse` keeps captures from starting, so the queue shows only what the reply removed.
        f.connection->refuse = true; // keep what is left where it is
        if (c.owners) {
            // Window 2 is dropped when the reply leaves it out. An owner of 777 still counts as
            // found, and an empty reply drops both windows 1 and 2. Window 3 stays in every case
            // because it was never asked about.
            f.connection->answerInventory(*serial, *c.owners);
        } else {
            // A failed inventory drops nothing and counts one failure.
            f.connection->fail(*serial, PreviewError::nothingToDeliver);
        }
        EXPECT_EQ(Testing::pending(*f.service), c.kept);
        EXPECT_EQ(Testing::workerFailures(*f.service), c.failures);
        // The next content refresh is at now + 2 after an answer and now + 10 after a failure.
        EXPECT_EQ(Testing::nextContentRefresh(*f.service), f.now() + (c.owners ? 2 : 10));
    }
}

TEST(ThumbnailInventory, TheWakeIsNeverArmedUnderTenMillisecondsNorWhileAnInventoryIsOut) {
    ThumbnailFixture f;
    f.service->setPermitted(true);
    f.publish(ThumbnailFixture::windows(2));
    // Only the inventory's own deadlines wait.
    EXPECT_EQ(f.desk.scheduler.nextDeadline(), f.now() + 5);
    f.confirmAll();
    f.answerCaptures();
    auto records = f.latest->windows();
    records.insert(records.begin(), ThumbnailFixture::window(3));
    // The focused new window 3 makes the wake due 0.25 s later.
    f.publish(records, 3);
    const double due = f.now() + 0.25;
    EXPECT_NEAR(*f.desk.scheduler.nextDeadline(), due, 1e-9);
    // After 0.245 s only 0.005 s remain. The pump rounds the wake up to the 10 ms floor, so it is
    // due at now + 0.01.
    f.advance(0.245);
    Testing::pump(*f.service);
    EXPECT_NEAR(*f.desk.scheduler.nextDeadline(), f.now() + 0.01, 1e-9);
}

} // namespace
} // namespace thumbnailtest

/*
 * Tests how the keyboard driver takes in new window snapshots, both between switching sessions and
 * while one is open. Each refresh or stage call runs on the input thread through onInput. While a
 * session is open, a plain reorder is only held as pending and becomes ready when the session
 * ends. Other changes act on the open session at once, such as the selected window vanishing, the
 * list emptying or the display going away. The tests check the presented frames, the selection
 * index, the activator's recorded activations and when replaced snapshots are released.
 */
#include "KeyboardDriverFixture.h"

namespace {

using namespace drivertest;

class RefreshTest : public DriverFixture {
protected:
    // The lambda captures next by value, so the shared snapshot stays alive until the closure runs
    // on the input thread.
    void refresh(std::shared_ptr<const WindowSnapshot> next) {
        onInput([this, next] { driver->refreshSnapshot(next); });
    }
    // Unlike refresh, staging is also used to test display changes: the display test below shows
    // that a staged snapshot without the session's display ends the session.
    void stage(std::shared_ptr<const WindowSnapshot> next) {
        onInput([this, next] { driver->stageSnapshot(next); });
    }
    // Collects ids in list order, so a single vector comparison checks both membership and order.
    std::vector<std::uint32_t> ids(const WindowSnapshot& snapshot) {
        std::vector<std::uint32_t> result;
        for (const auto& record : snapshot.windows()) {
            result.push_back(record.id);
        }
        return result;
    }
    // Reads the snapshot of the most recent frame, which is what the switcher currently presents.
    std::vector<std::uint32_t> shown() { return ids(*lastFrame().snapshot); }
};

// Key code pressed with Command held to close the selected window.
constexpr std::uint16_t keyW = 13;

// A reorder mid-session emits no frame and leaves ready() alone; only pending() takes it. The
// Command release promotes pending to ready, and the next session lists ids 4, 3, 2, 1.
TEST_F(RefreshTest, AReorderDuringASessionChangesNothingAndTheNextSessionUsesIt) {
    start(windows(4));
    commandTab();
    const auto framesBefore = frames.size();
    const auto before = driver->ready();
    const auto reordered =
        snapshot({.owners = {604, 603, 602, 601}, .ids = {4, 3, 2, 1}, .focused = 4}, 2);
    refresh(reordered);
    EXPECT_EQ(frames.size(), framesBefore);
    EXPECT_EQ(driver->ready(), before);
    EXPECT_EQ(driver->pending(), reordered);

    commandUp();
    EXPECT_EQ(driver->ready(), reordered);
    EXPECT_EQ(driver->pending(), nullptr);
    // A one-second gap keeps the next Command-Tab from being treated as a quick re-press, which
    // would select differently.
    scheduler.advance(1);
    commandTab();
    EXPECT_EQ(shown(), (std::vector<std::uint32_t>{4, 3, 2, 1}));
}

// Right moves to index 2, which is window 3, and the refresh removes it, leaving 1, 2, 4, 5. After
// a Command-W close, the selection steps back to index 1 (window 2). Otherwise it stays at index
// 2, now window 4.
TEST_F(RefreshTest, TheSelectedWindowVanishingMovesBackOnlyWhenTheUserClosedIt) {
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed);
        start(windows(5));
        commandTab();
        press(SimEventInput::rightArrow); // window 3
        if (closed) {
            press(keyW);
        }
        refresh(snapshot({.owners = {601, 602, 604, 605}, .ids = {1, 2, 4, 5}}, 2));
        EXPECT_TRUE(driver->isActive());
        EXPECT_EQ(shown(), (std::vector<std::uint32_t>{1, 2, 4, 5}));
        EXPECT_EQ(lastFrame().index, closed ? 1 : 2);
        EXPECT_EQ(lastFrame().snapshot->revision(), 2u);
        // Full teardown keeps each pass independent: start builds a fresh driver and desktop, and
        // no old frames remain.
        driver->shutdown();
        driver.reset();
        desktop.reset();
        frames.clear();
    }
}

// The refresh puts application entry 4 where the selected window 2 was, at index 1. A bare Command
// release activates nothing. Only after Right then Left lands on it again does the commit activate
// id 4.
TEST_F(RefreshTest, AnEntryThatReplacedTheSelectionIsNotCommittedByKeyUnlessChosen) {
    for (const bool arrowFirst : {false, true}) {
        SCOPED_TRACE(arrowFirst);
        start(snapshot({.owners = {601, 602, 603}}));
        commandTab(); // window 2, the last window of 602
        SnapshotSpec replaced{.owners = {601, 602, 603}, .ids = {1, 4, 3}};
        // Marks id 4 as an application entry rather than an ordinary window.
        replaced.applicationEntries = {4};
        refresh(snapshot(replaced, 2));
        ASSERT_EQ(shown(), (std::vector<std::uint32_t>{1, 4, 3}));
        ASSERT_EQ(lastFrame().index, 1);
        if (arrowFirst) {
            press(SimEventInput::rightArrow);
            press(SimEventInput::leftArrow);
        }
        commandUp();
        const auto activations = activator.activations();
        if (arrowFirst) {
            ASSERT_EQ(activations.size(), 1u);
            EXPECT_EQ(activations[0].id, 4u);
        } else {
            EXPECT_TRUE(activations.empty());
        }
        driver->shutdown();
        driver.reset();
        desktop.reset();
    }
}

// Staging a snapshot with the same displays keeps the session and only fills pending. Staging one
// with no displays ends the session without a commit, so the later Command release activates
// nothing.
TEST_F(RefreshTest, ASessionEndsWhenItsDisplayGoesAway) {
    start(windows(3));
    commandTab();
    const auto sameDisplays = windows(3);
    stage(sameDisplays);
    EXPECT_TRUE(driver->isActive());
    EXPECT_EQ(driver->pending(), sameDisplays);

    const auto full = windows(3);
    stage(full->replacingDisplays({}));
    EXPECT_FALSE(driver->isActive());
    EXPECT_FALSE(lastFrame().commit);
    commandUp();
    EXPECT_TRUE(activator.activations().empty());
}

// Emptying the list during a held Tab releases the hold and leaves index 0 on an empty list, so
// the release has nothing to activate.
TEST_F(RefreshTest, ARefreshThatEmptiesTheListKeepsTheSessionWithNothingHeld) {
    start(windows(3));
    holdTab();
    ASSERT_TRUE(driver->held().isHolding());
    refresh(snapshot({}, 2));
    EXPECT_TRUE(driver->isActive());
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(lastFrame().index, 0);
    EXPECT_FALSE(driver->held().isHolding());
    commandUp();
    EXPECT_TRUE(activator.activations().empty());
}

// The maximum only rises: after ids 10 and then 5 it stays 10.
TEST_F(RefreshTest, TheHighestKnownWindowIDNeverFalls) {
    start(windows(2));
    refresh(snapshot({.owners = {601}, .ids = {10}}, 2));
    refresh(snapshot({.owners = {601}, .ids = {5}}, 3));
    EXPECT_EQ(driver->maximumKnownWindowID(), 10u);
}

TEST_F(RefreshTest, ASnapshotArrivingBetweenASessionsEndAndItsFlushIsNotOverwritten) {
    start(windows(3));
    commandTab();
    const auto older = windows(4);
    refresh(older);
    ASSERT_EQ(driver->pending(), older);

    // The session ends, and a newer snapshot is posted before the flush that follows the end.
    const auto newer = windows(5);
    keys().modifier(SimEventInput::command, false);
    // Queued directly rather than through onInput, so the Command release and this refresh are
    // both handled in the settle on the next line. The result must be that newer becomes ready and
    // pending is cleared, not that older is promoted over it.
    driver->performOnInputThread([this, newer] { driver->refreshSnapshot(newer); });
    settle();
    EXPECT_FALSE(driver->isActive());
    EXPECT_EQ(driver->ready(), newer);
    EXPECT_EQ(driver->pending(), nullptr);
}

// Weak pointers watch the snapshots without keeping them alive. A pending snapshot that a later
// refresh replaces is gone at once. The first ready snapshot goes only after the session ends and
// the frames that referenced it are cleared.
TEST_F(RefreshTest, EveryReplacedSnapshotIsReleasedOnTheRetirementQueue) {
    start(windows(3));
    std::weak_ptr<const WindowSnapshot> first = driver->ready();
    commandTab();
    auto pendingOne = windows(3);
    std::weak_ptr<const WindowSnapshot> replacedPending = pendingOne;
    refresh(std::move(pendingOne));
    refresh(windows(3));
    EXPECT_TRUE(replacedPending.expired());
    commandUp();
    // Frames hold snapshot pointers, as lastFrame().snapshot shows, so they must be dropped before
    // the first snapshot can expire.
    frames.clear();
    EXPECT_TRUE(first.expired());
}

} // namespace

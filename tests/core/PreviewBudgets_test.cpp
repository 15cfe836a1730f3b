/*
 * Tests two budgets for window previews. CaptureSlots admits captures per window up to a fixed
 * limit: begin hands out a Ticket of serial, window and revision, and finish or timeout must
 * present that exact ticket. reconcile sets the known windows and their revisions, timeout stalls
 * admission until the late result returns, and invalidate voids everything outstanding.
 * ImageBudget<char, std::string> is a byte-limited cache that evicts the least recently used
 * entries. The fixture reconciles windows 1, 2 and 3 under a limit of 2.
 */
#include "core/PreviewBudgets.h"

#include <gtest/gtest.h>

#include <string>

using namespace SwitcherCore;

namespace {

using Ticket = CaptureSlots::Ticket;

class CaptureSlotsTest : public ::testing::Test {
protected:
    // begin refuses windows the slots have not been reconciled with, so the set must be given
    // first.
    CaptureSlotsTest() { slots.reconcile({1, 2, 3}); }

    // Records a refused begin as a failure but still returns a default ticket, so the test runs
    // on.
    Ticket admit(std::uint32_t window) {
        const auto ticket = slots.begin(window);
        EXPECT_TRUE(ticket) << "window " << window;
        return ticket.value_or(Ticket{});
    }

    CaptureSlots slots{2};
};

using Budget = ImageBudget<char, std::string>;

} // namespace

// finish succeeds once per issued ticket; a repeat or an unknown ticket returns false and changes
// nothing. A freed slot admits another window, but never a window whose capture is still
// outstanding.
TEST_F(CaptureSlotsTest, AdmitsAtMostTwoAndOnePerWindow) {
    const Ticket one = admit(1);
    const Ticket two = admit(2);
    EXPECT_EQ(slots.begin(3), std::nullopt); // full
    EXPECT_EQ(slots.outstanding(), 2);
    EXPECT_TRUE(slots.contains(1));

    EXPECT_TRUE(slots.finish(two));
    EXPECT_EQ(slots.begin(1), std::nullopt); // window 1 is still being captured
    const Ticket three = admit(3);
    EXPECT_NE(three.serial, one.serial);
    EXPECT_FALSE(slots.contains(2));

    EXPECT_EQ(slots.begin(7), std::nullopt); // never reconciled
    EXPECT_FALSE(slots.finish(two));         // twice
    // Ticket fields in order: serial, window, revision.
    EXPECT_FALSE(slots.finish(Ticket{99, 1, 1}));
    EXPECT_TRUE(slots.finish(one));
    EXPECT_TRUE(slots.finish(three));
    EXPECT_EQ(slots.outstanding(), 0);
}

// The timed-out window keeps its slot until its late finish. That finish returns false, so the
// result is dropped, yet it clears the stall and frees the slot.
TEST_F(CaptureSlotsTest, TimeoutStallsAdmissionUntilTheLateResultComesBack) {
    const Ticket one = admit(1);
    EXPECT_TRUE(slots.timeout(one));
    EXPECT_FALSE(slots.timeout(one)); // already expired
    EXPECT_TRUE(slots.stalled());
    EXPECT_EQ(slots.begin(3), std::nullopt); // a slot is free, but admission is stalled
    EXPECT_TRUE(slots.contains(1));

    EXPECT_FALSE(slots.finish(one)); // a late result is not used
    EXPECT_FALSE(slots.stalled());
    EXPECT_EQ(slots.outstanding(), 0);
    admit(3);
    EXPECT_FALSE(slots.timeout(one)); // no longer outstanding
}

// finish and timeout act only when serial, window and revision all match the running capture.
TEST_F(CaptureSlotsTest, TicketMatchingOnlyTheSerialChangesNothing) {
    const Ticket one = admit(1);
    ASSERT_TRUE(slots.timeout(one));
    // Same serial, other window or revision: the running capture keeps its slot and its stall.
    for (const Ticket& forged :
         {Ticket{one.serial, 2, one.revision}, Ticket{one.serial, one.window, one.revision + 1}}) {
        EXPECT_FALSE(slots.timeout(forged));
        EXPECT_FALSE(slots.finish(forged));
        EXPECT_EQ(slots.outstanding(), 1);
        EXPECT_TRUE(slots.stalled());
        EXPECT_TRUE(slots.contains(1));
    }
    EXPECT_FALSE(slots.finish(one));
    EXPECT_FALSE(slots.stalled());
    EXPECT_TRUE(slots.begin(2));
}

// Leaving the set drops a window's revision, and coming back gives it a new one, so tickets issued
// before the absence no longer finish. A window that stays across a reconcile keeps its revision,
// and its ticket stays valid.
TEST_F(CaptureSlotsTest, WindowThatLeftTheSetLosesItsResult) {
    const Ticket one = admit(1);
    const auto before = slots.revision(1);
    slots.reconcile({2});
    EXPECT_EQ(slots.revision(1), std::nullopt);
    slots.reconcile({1, 2});
    EXPECT_NE(slots.revision(1), before); // back with a new identity
    EXPECT_FALSE(slots.finish(one));

    const auto revisionOfTwo = slots.revision(2);
    const Ticket two = admit(2);
    slots.reconcile({1, 2, 3});
    EXPECT_EQ(slots.revision(2), revisionOfTwo); // staying in the set keeps the revision
    EXPECT_TRUE(slots.finish(two));
}

// After invalidate, outstanding tickets fail and begin refuses until the next reconcile.
TEST_F(CaptureSlotsTest, InvalidateVoidsOutstandingResultsUntilReconciled) {
    const Ticket one = admit(1);
    slots.invalidate();
    EXPECT_FALSE(slots.finish(one));
    EXPECT_EQ(slots.begin(2), std::nullopt);
    slots.reconcile({2});
    EXPECT_TRUE(slots.finish(admit(2)));
}

// A limit of 0 refuses every begin.
TEST(CaptureSlots, NoLimitAdmitsNothing) {
    CaptureSlots slots(0);
    slots.reconcile({1});
    EXPECT_EQ(slots.begin(1), std::nullopt);
}

// insert takes a value, a key and a byte size, against a limit of 100 that bytes may reach but not
// pass. value counts as a use and contains does not, so after value('A') B is oldest, and
// inserting C (120 bytes in all) evicts B, leaving 80. Replacing C with 60 removes its old 40
// first: 40 + 60 = 100. A2 at 70 replaces A's 40, giving 60 + 70 = 130, so C goes; E at 100 then
// evicts A.
TEST(ImageBudget, EvictsTheLeastRecentlyUsedAtTheByteLimit) {
    Budget budget(100);
    budget.insert("a", 'A', 40);
    budget.insert("b", 'B', 40);
    EXPECT_EQ(budget.value('A'), "a");
    EXPECT_TRUE(budget.contains('B')); // does not count as a use
    budget.insert("c", 'C', 40);
    EXPECT_FALSE(budget.contains('B'));
    EXPECT_EQ(budget.bytes(), 80);
    EXPECT_EQ(budget.count(), 2);

    // Replacing an entry frees its old bytes first: nothing else has to go.
    budget.insert("c2", 'C', 60);
    EXPECT_EQ(budget.bytes(), 100);
    EXPECT_EQ(budget.value('C'), "c2");
    // A grown replacement evicts others, never itself.
    budget.insert("a2", 'A', 70);
    EXPECT_EQ(budget.value('A'), "a2");
    EXPECT_FALSE(budget.contains('C'));
    EXPECT_EQ(budget.bytes(), 70);
    // One insert may evict several entries.
    budget.insert("e", 'E', 100);
    EXPECT_EQ(budget.count(), 1);
    EXPECT_EQ(budget.bytes(), 100);
    EXPECT_EQ(budget.value('A'), std::nullopt);
}

// Sizes of 0, below 0 or above the limit are rejected, and the key's existing entry is removed as
// well.
TEST(ImageBudget, RejectedSizeStoresNothingAndDropsTheOldEntry) {
    for (std::int64_t bytes : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{101}}) {
        Budget budget(100);
        budget.insert("a", 'A', 40);
        budget.insert("b", 'B', 40);
        budget.insert("a2", 'A', bytes);
        EXPECT_FALSE(budget.contains('A')) << bytes;
        EXPECT_TRUE(budget.contains('B')) << bytes;
        EXPECT_EQ(budget.bytes(), 40) << bytes;
    }
}

// trim evicts the oldest unprotected entries until bytes fit the target: trimming 80 to 50 removes
// C, and a target of 10 cannot touch protected A. In lru, value('A') makes the order B, C, D, A.
// trim(1000) counts as 100 and removes nothing, trim(50) skips protected B and drops C and D, and
// trim(-1) empties the budget.
TEST(ImageBudget, TrimKeepsTheProtectedEntries) {
    Budget budget(100);
    budget.insert("a", 'A', 40);
    budget.insert("c", 'C', 40);
    budget.trim(50, {'A'});
    EXPECT_TRUE(budget.contains('A'));
    EXPECT_FALSE(budget.contains('C'));
    EXPECT_EQ(budget.bytes(), 40);
    budget.trim(10, {'A'});
    EXPECT_EQ(budget.bytes(), 40);

    // Oldest first, and only as far as needed; a target above the limit means the limit.
    Budget lru(100);
    for (char key : {'A', 'B', 'C', 'D'}) {
        lru.insert(std::string(1, key), key, 25);
    }
    lru.value('A');
    lru.trim(1000, {});
    EXPECT_EQ(lru.count(), 4);
    lru.trim(50, {'B'});
    EXPECT_EQ(lru.bytes(), 50);
    EXPECT_TRUE(lru.contains('B'));
    EXPECT_TRUE(lru.contains('A'));
    lru.trim(-1, {});
    EXPECT_EQ(lru.bytes(), 0);
}

// retain keeps only the listed keys that are present and ignores Z; removing an absent key does
// nothing.
TEST(ImageBudget, RetainRemoveAndRemoveAll) {
    Budget budget(100);
    for (char key : {'A', 'B', 'C'}) {
        budget.insert(std::string(1, key), key, 10);
    }
    budget.retain({'A', 'C', 'Z'});
    EXPECT_EQ(budget.count(), 2);
    EXPECT_EQ(budget.bytes(), 20);
    budget.remove('A');
    budget.remove('Q');
    EXPECT_EQ(budget.bytes(), 10);
    const std::uint64_t sequence = budget.sequence();
    budget.removeAll();
    EXPECT_EQ(budget.count(), 0);
    EXPECT_EQ(budget.bytes(), 0);
    budget.insert("d", 'D', 10);
    EXPECT_EQ(budget.sequence(), sequence + 1); // the access clock keeps counting
}

// A copy has its own entries and recency: value('A') in the copy makes B its oldest, while the
// original still evicts A first. The moved budget carries the copy's order, A then C, so inserting
// D evicts A.
TEST(ImageBudget, CopiesAreIndependent) {
    Budget original(100);
    original.insert("a", 'A', 40);
    original.insert("b", 'B', 40);
    Budget copy = original;
    copy.value('A');
    copy.insert("c", 'C', 40);
    EXPECT_FALSE(copy.contains('B'));
    EXPECT_TRUE(original.contains('B'));
    original.insert("c", 'C', 40); // the original's own order: A goes
    EXPECT_FALSE(original.contains('A'));
    EXPECT_EQ(original.bytes(), 80);

    Budget moved = std::move(copy);
    moved.insert("d", 'D', 40);
    EXPECT_FALSE(moved.contains('A'));
    EXPECT_EQ(moved.bytes(), 80);
}

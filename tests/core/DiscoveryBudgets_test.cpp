/*
 * Checks the helpers that keep discovery within a budget. ChunkedWindowScan reads a fixed element
 * list in slices bounded by a count limit and a clock budget. ProbeCursor walks ascending ids
 * under the same bounds. The smaller checks cover stamps, inventory merging, entry eligibility,
 * retry backoff, recovery of invalid windows and lost roots. ScriptedClock makes time
 * deterministic, and its read count shows how often each helper looks at the clock.
 */
#include "core/DiscoveryBudgets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace SwitcherCore;

namespace {

// A clock that answers the given times in turn and then keeps answering the last one, counting
// how often it was read.
struct ScriptedClock {
    // Must not be empty: the index below takes size − 1, and past the end it keeps answering the
    // last time.
    std::vector<double> times;
    std::size_t reads = 0;
    double operator()() {
        const double t = times[std::min(reads, times.size() - 1)];
        ++reads;
        return t;
    }
};

using Scan = ChunkedWindowScan<int, std::string>;
using Read = WindowScanRead<std::string>;

// The elements are 0 to count − 1, in order.
Scan numbers(int count) {
    std::vector<int> elements;
    for (int i = 0; i < count; ++i) {
        elements.push_back(i);
    }
    return Scan(std::move(elements));
}

// Turns element n into the record "wn", so the order of the records shows the order of the reads.
Read asRecord(int element) {
    return Read::value("w" + std::to_string(element));
}

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t lastID = std::numeric_limits<std::uint64_t>::max();

} // namespace

// The clock is read once at the start and once after every read that leaves both elements and
// limit to spare. Stopping at the limit of 3 therefore takes 3 clock reads, and using up all ten
// elements takes 10. At 0.2 the budget of 0.15 is already passed after one read, and an elapsed
// time of exactly 0.15 also stops. Even with a NaN clock one element is read.
TEST(ChunkedWindowScan, SliceStopsAtLimitOrBudgetButAlwaysReadsOne) {
    struct Case {
        const char* name;
        std::int64_t limit;
        double budget;
        std::vector<double> times;
        std::int64_t read;
        std::size_t clockReads;
    } cases[] = {
        {"still clock hits the limit", 3, 0.15, {0}, 3, 3},
        {"past the budget after the first read", 3, 0.15, {0, 0.2}, 1, 2},
        {"budget reached exactly", 8, 0.15, {0, 0.1, 0.15}, 2, 3},
        {"clock not a number", 3, 0.15, {notANumber}, 1, 2},
        {"limit larger than what is left", 20, 0.15, {0}, 10, 10},
    };
    // Each case gets a fresh scan of ten, so nextIndex equals the number of reads in that case.
    for (const Case& c : cases) {
        Scan scan = numbers(10);
        ScriptedClock clock{c.times};
        int calls = 0;
        const auto read = [&](const int& e) {
            ++calls;
            return asRecord(e);
        };
        EXPECT_EQ(scan.advance(c.limit, c.budget, clock, read), c.read) << c.name;
        EXPECT_EQ(calls, c.read) << c.name;
        EXPECT_EQ(scan.nextIndex(), c.read) << c.name;
        EXPECT_EQ(clock.reads, c.clockReads) << c.name;
    }
}

// advance counts the elements it consumed, 2 and then 3, but only value reads become records. An
// unavailable read is flagged and keeps hasReadAllCandidates false. An excluded read is just
// skipped.
TEST(ChunkedWindowScan, CollectsRecordsInOrderAndNotesUnavailableReads) {
    Scan scan = numbers(5);
    const auto read = [](const int& e) {
        switch (e) {
        case 1:
            return Read::excluded();
        case 3:
            return Read::unavailable();
        default:
            return asRecord(e);
        }
    };
    ScriptedClock clock{{0}};
    EXPECT_EQ(scan.advance(2, 1, clock, read), 2);
    EXPECT_FALSE(scan.isFinished());
    EXPECT_EQ(scan.advance(8, 1, clock, read), 3);
    EXPECT_TRUE(scan.isFinished());
    EXPECT_EQ(scan.records(), (std::vector<std::string>{"w0", "w2", "w4"}));
    EXPECT_TRUE(scan.hasUnavailableReads());
    EXPECT_FALSE(scan.hasReadAllCandidates());

    // A finished scan neither reads nor looks at the clock.
    const std::size_t clockReads = clock.reads;
    // The failing reader proves a finished scan calls no read at all, and the unchanged count
    // shows it does not look at the clock either.
    EXPECT_EQ(scan.advance(8, 1, clock,
                           [](const int&) -> Read {
                               ADD_FAILURE() << "read after the end";
                               return Read::excluded();
                           }),
              0);
    EXPECT_EQ(clock.reads, clockReads);

    Scan empty = numbers(0);
    EXPECT_EQ(empty.advance(1, 1, clock, read), 0);
    // With no candidates there is nothing left unread, so an empty scan counts as having read them
    // all.
    EXPECT_TRUE(empty.hasReadAllCandidates());
}

TEST(ChunkedWindowScanDeathTest, BadLimitOrBudgetStops) {
    Scan scan = numbers(3);
    ScriptedClock clock{{0}};
    // A limit of 0 and a NaN budget must abort the process, with a message naming the bad
    // argument.
    EXPECT_DEATH(scan.advance(0, 1, clock, asRecord), "limit");
    EXPECT_DEATH(scan.advance(1, notANumber, clock, asRecord), "budget");
}

// Unlike the scan, the cursor checks the deadline before every look, so it may inspect nothing.
// The 3-id limit case takes 4 clock reads: one at the start and one before each look. An
// inspection answering true stops the walk after that id, so next is 12. A limit below 1, a budget
// of 0 or a NaN budget return 0 without touching the clock.
TEST(ProbeCursor, WalksIdsUnderLimitBudgetAndInspection) {
    struct Case {
        const char* name;
        std::uint64_t start;
        std::int64_t limit;
        double budget;
        std::vector<double> times;
        std::uint64_t stopAt; // inspect answers true for this id
        std::int64_t inspected;
        std::uint64_t next;
        std::size_t clockReads;
    } cases[] = {
        {"limit", 10, 3, 0.15, {0}, 0, 3, 13, 4},
        {"inspection stops", 10, 8, 0.15, {0}, 11, 2, 12, 3},
        {"past the deadline at the first look", 10, 8, 0.15, {0, 0.15}, 0, 0, 10, 2},
        {"past the deadline after one", 10, 8, 0.15, {0, 0.1, 0.2}, 0, 1, 11, 3},
        {"clock not a number", 10, 8, 0.15, {notANumber}, 0, 0, 10, 2},
        {"limit below 1", 10, 0, 0.15, {0}, 0, 0, 10, 0},
        {"budget of 0", 10, 3, 0, {0}, 0, 0, 10, 0},
        {"budget not a number", 10, 3, notANumber, {0}, 0, 0, 10, 0},
    };
    for (const Case& c : cases) {
        ProbeCursor cursor(c.start);
        ScriptedClock clock{c.times};
        std::vector<std::uint64_t> seen;
        const auto inspect = [&](std::uint64_t id) {
            seen.push_back(id);
            return id == c.stopAt;
        };
        EXPECT_EQ(cursor.advance(c.limit, c.budget, clock, inspect), c.inspected) << c.name;
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.inspected)) << c.name;
        EXPECT_EQ(cursor.next, c.next) << c.name;
        EXPECT_FALSE(cursor.exhausted) << c.name;
        EXPECT_EQ(clock.reads, c.clockReads) << c.name;
    }
}

// At the largest id the cursor marks itself exhausted and keeps next at lastID instead of wrapping
// to 0. A later advance therefore inspects nothing.
TEST(ProbeCursor, StopsAtTheLastIdWithoutWrapping) {
    ProbeCursor cursor(lastID - 1);
    ScriptedClock clock{{0}};
    std::vector<std::uint64_t> seen;
    const auto inspect = [&](std::uint64_t id) {
        seen.push_back(id);
        return false;
    };
    EXPECT_EQ(cursor.advance(5, 1, clock, inspect), 2);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{lastID - 1, lastID}));
    EXPECT_TRUE(cursor.exhausted);
    EXPECT_EQ(cursor.next, lastID);
    EXPECT_EQ(cursor.advance(5, 1, clock, inspect), 0);
    EXPECT_EQ(seen.size(), 2u);
}

// Both values of the stamp must match, and either one differing refuses.
TEST(ObservationStamp, AcceptsOnlyTheSameProcessAndRevision) {
    const ObservationStamp stamp{3, 7};
    EXPECT_TRUE(stamp.accepts({3, 7}));
    EXPECT_FALSE(stamp.accepts({3, 8}));
    EXPECT_FALSE(stamp.accepts({4, 7}));
}

// Known windows keep their order and take the observed version. Confirmed-gone ids are dropped,
// and unseen new ids are appended in order of observation. In the second call, C is gone although
// observed, so it is dropped. A moves to version 2 in first place. E, observed twice, is appended
// once, in its first place, with its later version 2.
TEST(WindowInventory, MergesInPlaceDropsGoneAndAppendsNew) {
    using W = std::pair<char, int>; // id and version
    const auto id = [](const W& w) { return w.first; };
    const std::vector<W> known = {{'A', 1}, {'B', 1}, {'C', 1}};
    EXPECT_EQ(
        WindowInventory::reconcile(known, {{'B', 2}, {'D', 1}}, std::unordered_set<char>{'C'}, id),
        (std::vector<W>{{'A', 1}, {'B', 2}, {'D', 1}}));
    // Confirmed gone beats observed; a window observed twice keeps its first place.
    EXPECT_EQ(WindowInventory::reconcile(known, {{'C', 2}, {'E', 1}, {'A', 2}, {'E', 2}},
                                         std::unordered_set<char>{'C'}, id),
              (std::vector<W>{{'A', 2}, {'B', 1}, {'E', 2}}));
}

// An entry is offered only for a regular, ready application with zero windows. A missing bundle is
// allowed, while the "com.apple.finder" bundle is refused.
TEST(ApplicationEntryPolicy, OnlyRegularReadyApplicationsWithoutWindows) {
    struct Case {
        std::optional<std::string_view> bundle;
        bool regular, ready;
        std::int64_t windows;
        bool eligible;
    } cases[] = {
        {std::nullopt, true, true, 0, true},        {"org.example.editor", true, true, 0, true},
        {"com.apple.finder", true, true, 0, false}, {std::nullopt, true, true, 1, false},
        {std::nullopt, true, false, 0, false},      {std::nullopt, false, true, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ApplicationEntryPolicy::eligible(c.bundle, c.regular, c.ready, c.windows),
                  c.eligible)
            << c.bundle.value_or("(none)");
    }
    // An owned std::optional<std::string> must be refused just like the string_view form.
    const std::optional<std::string> owned = "com.apple.finder";
    EXPECT_FALSE(ApplicationEntryPolicy::eligible(owned, true, true, 0));
}

// failed(100) schedules at 115, using the first delay of 15, and doubles the delay to 30. Window
// evidence makes an earlier time due, and a NaN time is never due. Later failures wait 30, 60,
// then 120 twice, so the delay stops at two minutes. reset brings back a deadline of 0 and a delay
// of 15.
TEST(RetryBackoff, DoublesToTwoMinutesAndWindowEvidenceRetriesEarly) {
    RetryBackoff backoff;
    EXPECT_TRUE(backoff.isDue(0, false));
    backoff.failed(100);
    EXPECT_EQ(backoff.deadline, 115);
    EXPECT_EQ(backoff.delay, 30);
    EXPECT_FALSE(backoff.isDue(110, false));
    EXPECT_TRUE(backoff.isDue(110, true));
    EXPECT_TRUE(backoff.isDue(115, false));
    EXPECT_FALSE(backoff.isDue(notANumber, false));

    const double waits[] = {30, 60, 120, 120};
    double now = 200;
    for (double wait : waits) {
        backoff.failed(now);
        EXPECT_EQ(backoff.deadline - now, wait);
        now += 1000;
    }
    EXPECT_EQ(backoff.delay, 120);
    backoff.reset();
    EXPECT_EQ(backoff.deadline, 0);
    EXPECT_EQ(backoff.delay, 15);
}

// An id is released once it has been invalid for at least 0.25 seconds without recovering. 5
// watched from 1.0 is released at exactly 1.25, and a NaN time releases nothing. After its
// release, 5 is watched again from 1.3 and released at 1.6. 6 is dropped at 1.3 by its recovery
// and is only 0.1 old at 1.6. At 10 nothing is watched any more, so no retry is needed.
TEST(InvalidWindowRecovery, ReleasesIdsInvalidForAQuarterSecond) {
    using Set = std::unordered_set<int>;
    InvalidWindowRecovery<int> recovery;
    EXPECT_EQ(recovery.reconcile({5}, {}, 1.0), Set{});
    EXPECT_TRUE(recovery.needsRetry());
    EXPECT_EQ(recovery.reconcile({5}, {}, 1.2), Set{});
    EXPECT_EQ(recovery.reconcile({5}, {}, notANumber), Set{});
    EXPECT_EQ(recovery.reconcile({5, 6}, {}, 1.25), Set{5});
    EXPECT_TRUE(recovery.needsRetry()); // 6 is watched from 1.25
    // 5 starts a new watch; 6, having recovered, is forgotten.
    EXPECT_EQ(recovery.reconcile({5, 6}, {6}, 1.3), Set{});
    EXPECT_EQ(recovery.reconcile({5, 6}, {}, 1.5), Set{});
    EXPECT_EQ(recovery.reconcile({5, 6}, {}, 1.6), Set{5});
    EXPECT_EQ(recovery.reconcile({6}, {6}, 10), Set{});
    EXPECT_FALSE(recovery.needsRetry());
}

// observe answers true when the new set has an id missing from the previous one. Dropping ids is
// false, as with {2} after {1, 2} or the empty set. {1, 2} after {2} is true because 1 is new
// again. In every step the unresolved set becomes exactly the new set.
TEST(LostWindowRoots, OnlyNewRootsCountAndTheSetIsAlwaysReplaced) {
    LostWindowRoots<std::uint32_t> roots;
    const std::vector<std::pair<std::unordered_set<std::uint32_t>, bool>> steps = {
        {{1, 2}, true}, {{2}, false}, {{1, 2}, true}, {{1}, false},
        {{}, false},    {{3}, true},  {{2, 3}, true},
    };
    for (const auto& [ids, expected] : steps) {
        EXPECT_EQ(roots.observe(ids), expected) << ids.size();
        EXPECT_EQ(roots.unresolved(), ids);
    }
}

/*
 * Checks the gates that decide, read by read, how a window activation settles. FocusSettlement
 * turns each focus read into an action: observe, confirm, correct once, supersede or give up.
 * OriginRestoreGate and SpaceReturnPolicy decide which Spaces to restore or prepare. FocusReadGate
 * merges focus read requests into tokens of revision and foreground. CloseFocusGate holds focus
 * observations back while close commands run. Each case starts from a fresh gate, or walks one
 * gate through a short script, and compares the returned action or state with the expected one.
 */
#include "core/ActivationGates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace SwitcherCore;

namespace {

using Settle = FocusSettlement::Action;

// One focus read: the arguments of observe in their parameter order, then the action that read
// must produce.
struct Read {
    bool matches;
    bool visible;
    bool targetAlive;
    bool intentCurrent;
    std::int64_t readIndex;
    double now;
    bool focusKnown;
    Settle expected;
};

// The settlement is taken by value, so the reads of one call share the state of that copy, in the
// order given.
void expectReads(FocusSettlement settlement, const std::vector<Read>& reads) {
    for (const Read& r : reads) {
        // The message names the read index and time, so a failing row in a table can be found.
        EXPECT_EQ(settlement.observe(r.matches, r.visible, r.targetAlive, r.intentCurrent,
                                     r.readIndex, r.now, r.focusKnown),
                  r.expected)
            << "read " << r.readIndex << " at " << r.now;
    }
}

} // namespace

// Rows 1 and 2 show that a match counts from now equal to notBefore (9.99 observes, 10 confirms).
// A NaN time or a dead target never confirms. A stale intent supersedes whether or not the read
// matched. Index 3 of 4 reads is the last, so a match then confirms, while a read before notBefore
// or a mismatch gives up as unconfirmed.
TEST(FocusSettlement, MatchCountsOnlyFromNotBeforeAndNeverForAStaleIntent) {
    // Each read on a fresh settlement with notBefore 10 and four reads.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Read> reads = {
        // matches visible alive current index now   focus  expected
        {true, true, true, true, 0, 9.99, true, Settle::observe},
        {true, true, true, true, 0, 10, true, Settle::confirmed},
        {true, true, true, true, 0, nan, true, Settle::observe},
        {true, true, false, true, 0, 11, true, Settle::observe},
        {true, true, true, false, 0, 11, true, Settle::superseded},
        {false, true, true, false, 3, 11, true, Settle::superseded},
        {true, true, true, true, 3, 11, true, Settle::confirmed},
        {true, true, true, true, 3, 9, true, Settle::unconfirmed},
        // A correction would be possible, but this is the last read.
        {false, true, true, true, 3, 11, true, Settle::unconfirmed},
    };
    // Each row gets a fresh FocusSettlement(10, 4), so no row sees the state left by another.
    for (const Read& r : reads) {
        expectReads(FocusSettlement(10, 4), {r});
    }
}

// With six reads, a correction comes only at index 2. Indexes 3 and 4 go back to observing because
// the settlement has already corrected once. Index 5 is maximumReads − 1, the last read, so it
// ends unconfirmed.
TEST(FocusSettlement, CorrectsOnceFromTheThirdReadThenGivesUpAtTheLast) {
    // Focus known to be elsewhere, target visible and alive, every read after notBefore.
    const auto read = [](std::int64_t index, Settle expected) {
        // The target is visible and alive, the intent is current, focus is known and now (5) is
        // past notBefore (1), yet the read does not match.
        return Read{false, true, true, true, index, 5, true, expected};
    };
    expectReads(FocusSettlement(1, 6),
                {read(0, Settle::observe), read(1, Settle::observe),
                 read(2, Settle::correctVisibleTarget), read(3, Settle::observe),
                 read(4, Settle::observe), read(5, Settle::unconfirmed)});
}

// Each row fails exactly one condition of a correction at read 2 of 6: the target is not visible,
// the target is gone, focus is unknown, the read comes before notBefore, or the time is NaN. Each
// row must therefore only observe.
TEST(FocusSettlement, NoCorrectionWithoutEveryCondition) {
    // At read 2 of 6, after notBefore 1 unless noted; none may correct.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Read> reads = {
        {false, false, true, true, 2, 5, true, Settle::observe},  // not visible
        {false, true, false, true, 2, 5, true, Settle::observe},  // target gone
        {false, true, true, true, 2, 5, false, Settle::observe},  // focus unknown
        {false, true, true, true, 2, 0.5, true, Settle::observe}, // before notBefore
        {false, true, true, true, 2, nan, true, Settle::observe},
    };
    for (const Read& r : reads) {
        FocusSettlement settlement(1, 6);
        expectReads(settlement, {r});
        EXPECT_FALSE(settlement.hasCorrected);
    }
}

// Read counts at the ends of int64 must still give the plain answers. With maximumReads of min or
// 0, index 0 is already past or at the last read, so the result is unconfirmed. Index hi is beyond
// the last read of hi reads. Index hi − 2 is past the early reads and before the last one, so a
// fresh settlement corrects, as at index 2 of 6.
TEST(FocusSettlement, ExtremeReadCountsDoNotOverflow) {
    const auto observeAt = [](std::int64_t maximumReads, std::int64_t readIndex) {
        return FocusSettlement(1, maximumReads)
            .observe(false, true, true, true, readIndex, 5, true);
    };
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(observeAt(lo, 0), Settle::unconfirmed);
    EXPECT_EQ(observeAt(hi, hi), Settle::unconfirmed);
    EXPECT_EQ(observeAt(hi, hi - 2), Settle::correctVisibleTarget);
    EXPECT_EQ(observeAt(0, 0), Settle::unconfirmed);
}

// A restore needs a nonzero origin, at least one of the target's Spaces visible, and the origin
// itself not visible. The last row restores because Space 3 of {5, 3} is among {3, 9}. An empty
// target set or an empty visible set waits.
TEST(OriginRestoreGate, RestoresOnceTheTargetIsOnScreenAndTheOriginIsNot) {
    using A = OriginRestoreGate::Action;
    struct Case {
        std::uint64_t origin;
        SpaceSet target, visible;
        A expected;
    } cases[] = {
        {7, {3}, {3}, A::restore}, {7, {3}, {7, 3}, A::wait}, // origin still on screen
        {7, {5}, {3}, A::wait},                               // target's Space not on screen yet
        {0, {3}, {3}, A::wait},                               // no origin
        {7, {3}, {}, A::wait},     {7, {}, {3}, A::wait},     {7, {5, 3}, {3, 9}, A::restore},
    };
    for (const Case& c : cases) {
        OriginRestoreGate gate;
        EXPECT_EQ(gate.evaluate(c.origin, c.target, c.visible, true, true), c.expected)
            << "origin " << c.origin;
        // finished becomes true exactly when the gate answered restore. A wait leaves it open for
        // a later evaluation.
        EXPECT_EQ(gate.finished, c.expected == A::restore);
    }

    // One gate through a sequence: it waits until Space 3 is visible, restores once, and then
    // answers finished to every call, even one with a stale intent.
    OriginRestoreGate gate;
    EXPECT_EQ(gate.evaluate(7, {5}, {3}, true, true), A::wait);
    EXPECT_EQ(gate.evaluate(7, {3}, {3}, true, true), A::restore);
    EXPECT_EQ(gate.evaluate(7, {3}, {3}, true, true), A::finished);
    EXPECT_EQ(gate.evaluate(7, {3}, {3}, false, true), A::finished);
}

// A stale intent, or no chance to verify again, discards the restore. After that the gate answers
// finished even when every condition for a restore holds.
TEST(OriginRestoreGate, StaleIntentOrNoFurtherCheckDiscardsForGood) {
    using A = OriginRestoreGate::Action;
    for (auto [intentCurrent, canVerifyAgain] : {std::pair{false, true}, std::pair{true, false}}) {
        OriginRestoreGate gate;
        EXPECT_EQ(gate.evaluate(7, {3}, {3}, intentCurrent, canVerifyAgain), A::discard);
        EXPECT_EQ(gate.evaluate(7, {3}, {3}, true, true), A::finished);
    }
}

// A Space is prepared only when the target is on exactly one nonzero Space and that Space is not
// visible. An empty visible set, two target Spaces, Space 0 or no Space give nothing.
TEST(SpaceReturnPolicy, DestinationIsTheTargetsOneHiddenSpace) {
    struct Case {
        SpaceSet target, visible;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {{4}, {1}, 4},
        {{4}, {}, std::nullopt},
        {{4}, {4}, std::nullopt},
        {{4, 6}, {1}, std::nullopt},
        {{0}, {1}, std::nullopt},
        {{}, {1}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SpaceReturnPolicy::destinationToPrepare(c.target, c.visible), c.expected);
    }
}

// The origin kept is the one origin Space that is visible, provided the target is on some Space
// other than it and belongs to another application. {2, 4} against visible {2, 9} yields 2,
// because only 2 is on screen. {2, 9} is on two visible Spaces and so yields nothing.
TEST(SpaceReturnPolicy, OriginIsTheSingleVisibleSpaceTheTargetIsNotOn) {
    struct Case {
        SpaceSet origin, visible, target;
        bool sameApplication;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {{2}, {2, 9}, {5}, false, 2},
        {{2}, {2, 9}, {5}, true, std::nullopt},
        {{2}, {2, 9}, {2}, false, std::nullopt},
        {{2}, {2, 9}, {}, false, std::nullopt},
        {{2, 9}, {2, 9}, {5}, false, std::nullopt}, // on two visible Spaces
        {{2, 4}, {2, 9}, {5}, false, 2},            // only one of them visible
        {{4}, {2, 9}, {5}, false, std::nullopt},
        {{0}, {0}, {5}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            SpaceReturnPolicy::originToPreserve(c.origin, c.visible, c.target, c.sameApplication),
            c.expected);
    }
}

// A request(40) made while the read for token {1, 40} is in flight gets no token of its own, but
// it raises the revision to 2. The first completion therefore asks for one follow-up read {2, 40}
// instead of accepting. Completing the old token again, or a token whose foreground is wrong, is
// discarded and leaves {2, 40} in flight. Only the matching token accepts and clears it.
TEST(FocusReadGate, CoalescesRequestsIntoOneFollowUpRead) {
    using Token = FocusReadGate::Token;
    using Completion = FocusReadGate::Completion;
    FocusReadGate gate;
    const auto first = gate.request(40);
    ASSERT_EQ(first, (Token{1, 40}));
    EXPECT_EQ(gate.request(40), std::nullopt);
    EXPECT_EQ(gate.revision(), 2u);

    EXPECT_EQ(gate.complete(*first, 40), Completion::retry(Token{2, 40}));
    EXPECT_EQ(gate.complete(*first, 40), Completion::discard()); // no longer in flight
    EXPECT_EQ(gate.complete(Token{2, 41}, 40), Completion::discard());
    EXPECT_EQ(gate.inFlight(), (Token{2, 40})); // a mismatched token changed nothing
    EXPECT_EQ(gate.complete(Token{2, 40}, 40), Completion::accept());
    EXPECT_EQ(gate.inFlight(), std::nullopt);
}

// When the foreground seen at completion (2) differs from the token's (1), the gate retries with
// the same revision and the new foreground. An unknown foreground discards the read and clears the
// in-flight token, so requestIfIdle can start a new read at revision 2.
TEST(FocusReadGate, ForegroundChangeRetriesAndUnknownForegroundDiscards) {
    using Token = FocusReadGate::Token;
    using Completion = FocusReadGate::Completion;
    FocusReadGate gate;
    const auto token = gate.request(1);
    EXPECT_EQ(gate.complete(*token, 2), Completion::retry(Token{1, 2}));
    EXPECT_EQ(gate.complete(Token{1, 2}, std::nullopt), Completion::discard());
    EXPECT_EQ(gate.inFlight(), std::nullopt);
    EXPECT_EQ(gate.requestIfIdle(3), (Token{2, 3}));
}

// Unlike request, requestIfIdle leaves the revision at 1 when a read is in flight, so the first
// token is still accepted.
TEST(FocusReadGate, RequestIfIdleLeavesTheReadInFlightAcceptable) {
    FocusReadGate gate;
    const auto token = gate.requestIfIdle(5);
    ASSERT_TRUE(token);
    EXPECT_EQ(gate.requestIfIdle(5), std::nullopt);
    EXPECT_EQ(gate.revision(), 1u);
    EXPECT_EQ(gate.complete(*token, 5), FocusReadGate::Completion::accept());
}

// allows takes an observation time and an interaction time. Before any sequence, and for
// observations older than its begin at 100, everything passes. finish for command 2, which was
// never begun, changes nothing. Once command 1 finishes without closing at 130, observations from
// 130 pass and 125 is still held.
TEST(CloseFocusGate, UnclosingSequenceResumesAtItsLastFinish) {
    CloseFocusGate gate;
    EXPECT_TRUE(gate.allows(120, 0)); // no sequence
    gate.begin(1, 100);
    EXPECT_TRUE(gate.allows(90, 0)); // older than the sequence
    EXPECT_FALSE(gate.allows(120, 50));
    gate.finish(2, false, 110); // not pending: ignored
    EXPECT_FALSE(gate.allows(120, 50));
    gate.finish(1, false, 130);
    EXPECT_FALSE(gate.allows(125, 50));
    EXPECT_TRUE(gate.allows(130, 50));
}

// After a finish that closed a window, only an interaction at 140 reopens the gate, later than the
// finish at 130. It lets through observations from 140, and an interaction at 50 does not count.
// resumedAt records 140 from then on. An explicit resume at 90, before the sequence began at 100,
// is ignored. A resume at 160 opens the gate from 160.
TEST(CloseFocusGate, ClosedWindowKeepsTheGateShutUntilInteractionOrResume) {
    CloseFocusGate gate;
    gate.begin(1, 100);
    gate.finish(1, true, 130);
    EXPECT_FALSE(gate.allows(135, 50));
    EXPECT_FALSE(gate.allows(135, 140)); // observation older than the interaction
    EXPECT_EQ(gate.resumedAt(), std::nullopt);
    EXPECT_TRUE(gate.allows(150, 140));
    EXPECT_EQ(gate.resumedAt(), 140u);
    // The resumption sticks: an observation after it counts without the interaction.
    EXPECT_TRUE(gate.allows(145, 0));

    CloseFocusGate resumed;
    resumed.begin(1, 100);
    resumed.finish(1, true, 130);
    resumed.resume(90); // before the sequence: ignored
    EXPECT_FALSE(resumed.allows(200, 0));
    resumed.resume(160);
    EXPECT_FALSE(resumed.allows(155, 0));
    EXPECT_TRUE(resumed.allows(160, 0));
}

// Command 2 begins before the sequence has resumed, so it joins it and beganAt stays 100. One
// closing finish is enough to keep the gate shut. After resume(210), command 3 starts a fresh
// sequence: beganAt is 300 and the earlier close is forgotten. Its finish without a close at 320
// opens the gate from 320.
TEST(CloseFocusGate, OverlappingCommandsShareOneSequence) {
    CloseFocusGate gate;
    gate.begin(1, 100);
    gate.begin(2, 110); // joins: the sequence has not resumed
    EXPECT_EQ(gate.beganAt(), 100u);
    gate.finish(1, true, 120);
    gate.finish(2, false, 125);
    EXPECT_TRUE(gate.acceptedClose());
    EXPECT_FALSE(gate.allows(200, 0)); // command 1 closed a window

    gate.resume(210);
    gate.begin(3, 300); // the old sequence resumed: a new one starts
    EXPECT_EQ(gate.beganAt(), 300u);
    EXPECT_FALSE(gate.acceptedClose());
    EXPECT_FALSE(gate.allows(310, 0));
    gate.finish(3, false, 320);
    EXPECT_TRUE(gate.allows(320, 0));

    // A command after the resumption starts a new sequence and shuts the gate again.
    gate.begin(4, 330);
    EXPECT_EQ(gate.beganAt(), 330u);
    EXPECT_FALSE(gate.allows(340, 0));
    EXPECT_TRUE(gate.isPending(4));
}

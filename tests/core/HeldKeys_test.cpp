/*
 * Exercises three input-tracking types. HeldNavigation turns a held Tab or Shift into timed repeat
 * steps, +1 for Tab and −1 for Shift, with fallback delay and interval values. ShortcutSession
 * tracks Shift, a latched protection flag and a bounded inline set of pressed slots. KeyUpDebt
 * records key codes below 128 whose key-down was swallowed, so each matching key-up can be
 * consumed once. The tests read public fields such as next, current, tab and low directly, so they
 * pin down internal state as well as results.
 */
#include "core/InputNavigation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

using SwitcherCore::HeldNavigation;
using SwitcherCore::KeyUpDebt;
using SwitcherCore::ShortcutSession;
using Key = SwitcherCore::HeldNavigation::Key;

namespace {
// An infinite next means no step is due, since no finite time ever reaches it.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();
} // namespace

TEST(HeldNavigation, RepeatSettingsFallBackWhenMissing) {
    struct Case {
        double delay, interval;
        double expectedDelay, expectedInterval;
    } cases[] = {
        {0.25, 0.03, 0.25, 0.03},  {0, 0, 0.4, 0.06},       {-1, -0.5, 0.4, 0.06},
        {0.5, 0.001, 0.5, 0.016},  {qnan, qnan, 0.4, 0.06}, {inf, inf, 0.4, 0.06},
        {-inf, 0.016, 0.4, 0.016},
    };
    // Each setting falls back on its own. A zero, negative, NaN or infinite value gives a 0.4 s
    // delay or a 0.06 s interval. A positive interval below 0.016 is raised to 0.016. The −inf
    // delay beside a kept 0.016 interval shows the two are handled separately.
    for (const auto& c : cases) {
        HeldNavigation held(c.delay, c.interval);
        EXPECT_EQ(held.delay(), c.expectedDelay) << c.delay;
        EXPECT_EQ(held.interval(), c.expectedInterval) << c.interval;
        EXPECT_FALSE(held.isHolding());
        EXPECT_EQ(held.next, inf);
    }
}

TEST(HeldNavigation, StepsAfterDelayThenAtIntervalWithoutBursts) {
    HeldNavigation held(0.5, 0.05);
    held.press(Key::tab, 10);
    EXPECT_TRUE(held.isHolding());
    EXPECT_TRUE(held.isTabHeld());
    // The first step is due at press time plus delay, 10 + 0.5 = 10.5, so 10.49 is too early.
    EXPECT_EQ(held.step(10.49), std::nullopt);
    EXPECT_EQ(held.step(10.5), 1);
    EXPECT_EQ(held.step(10.52), std::nullopt);
    // A late caller gets one step, and the next is timed from now.
    EXPECT_EQ(held.step(10.7), 1);
    // The next step is timed from the late call, 10.7 + 0.05, not from the missed 10.55.
    EXPECT_DOUBLE_EQ(held.next, 10.75);
    EXPECT_EQ(held.step(10.71), std::nullopt);

    held.press(Key::shift, 11);
    // The latest press takes over the repeat with a fresh delay, 11 + 0.5, and Shift steps −1
    // where Tab steps +1.
    EXPECT_EQ(held.step(11.5), -1);
}

TEST(HeldNavigation, ReleaseHandsTheRepeatToTheOtherHeldKey) {
    HeldNavigation held(0.5, 0.05);
    held.press(Key::tab, 1);
    held.press(Key::shift, 2);
    EXPECT_EQ(held.current, Key::shift);
    held.release(Key::shift, 3);
    EXPECT_EQ(held.current, Key::tab);
    // Releasing the repeating key restarts the full delay for the other held key from the release
    // time: 3 + 0.5 = 3.5.
    EXPECT_EQ(held.next, 3.5);
    EXPECT_EQ(held.step(3.49), std::nullopt);
    EXPECT_EQ(held.step(3.5), 1);

    // Releasing a key that does not repeat changes only its flag.
    held.press(Key::shift, 4);
    held.release(Key::tab, 4.2);
    EXPECT_FALSE(held.tab);
    EXPECT_EQ(held.current, Key::shift);
    // This is still Shift's own schedule from its press at 4, that is 4 + 0.5.
    EXPECT_EQ(held.next, 4.5);

    held.release(Key::shift, 5);
    EXPECT_FALSE(held.isHolding());
    EXPECT_EQ(held.next, inf);
    EXPECT_EQ(held.step(1e9), std::nullopt);
}

// observePhysicalTab returns true only when a physical Tab up follows a physical Tab down seen
// during the current Tab hold, and that up then ends the hold.
TEST(HeldNavigation, LostTabReleaseEndsTheHold) {
    HeldNavigation held(0.5, 0.05);
    EXPECT_FALSE(held.observePhysicalTab(true, 0)); // nothing held: ignored
    EXPECT_FALSE(held.observedPhysicalTab);

    held.press(Key::tab, 1);
    // An up without a physical down first says nothing: the hold stays.
    EXPECT_FALSE(held.observePhysicalTab(false, 1.1));
    EXPECT_TRUE(held.isTabHeld());
    EXPECT_FALSE(held.observePhysicalTab(true, 1.2));
    EXPECT_TRUE(held.observedPhysicalTab);
    EXPECT_TRUE(held.observePhysicalTab(false, 1.3));
    EXPECT_FALSE(held.tab);
    EXPECT_FALSE(held.observedPhysicalTab);
    EXPECT_FALSE(held.isHolding());
    EXPECT_EQ(held.next, inf);

    // With Shift still held the repeat passes to it, starting over with the full delay.
    held.press(Key::shift, 2);
    held.press(Key::tab, 3);
    held.observePhysicalTab(true, 3.1);
    EXPECT_TRUE(held.observePhysicalTab(false, 3.2));
    EXPECT_EQ(held.current, Key::shift);
    // The delay restarts from the lost release at 3.2, giving 3.7, although Shift was pressed at
    // 2.
    EXPECT_EQ(held.next, 3.7);

    // A new press forgets an earlier physical down.
    held.press(Key::tab, 4);
    held.observePhysicalTab(true, 4.1);
    held.release(Key::tab, 4.2);
    held.press(Key::tab, 4.3);
    EXPECT_FALSE(held.observedPhysicalTab);
    EXPECT_FALSE(held.observePhysicalTab(false, 4.4));

    held.cancel();
    // cancel clears both key flags, the physical-down record and the schedule at once.
    EXPECT_FALSE(held.tab || held.shift || held.observedPhysicalTab || held.isHolding());
    EXPECT_EQ(held.next, inf);
}

// shiftChanged returns true here only for the first Shift down. accept returns true for a new
// press and for the release of a recorded press. It returns false for a repeated press or for a
// release that is not owed.
TEST(ShortcutSession, TracksShiftProtectionAndSlots) {
    ShortcutSession session;
    EXPECT_TRUE(session.shiftChanged(true));
    EXPECT_FALSE(session.shiftChanged(true));
    EXPECT_FALSE(session.shiftChanged(false));
    EXPECT_FALSE(session.shift);

    EXPECT_TRUE(session.accept(1, true));
    EXPECT_FALSE(session.accept(1, true)); // a repeated press
    // The press that starts a session survives begin.
    session.begin(true, false);
    EXPECT_TRUE(session.isPressed(1));
    EXPECT_TRUE(session.shift);
    EXPECT_TRUE(session.accept(1, false));
    EXPECT_FALSE(session.accept(1, false));

    session.observeProtection(true);
    session.observeProtection(false);
    // protectedSession latches: a later false does not clear it, and only reset does.
    EXPECT_TRUE(session.protectedSession);

    session.accept(17, true);
    session.reset();
    EXPECT_FALSE(session.protectedSession || session.shift);
    EXPECT_EQ(session.pressedCount(), 0u);
    // reset dropped slot 17, so its release is no longer owed.
    EXPECT_FALSE(session.accept(17, false));
}

TEST(ShortcutSession, SlotsAreHeldInlineUpToCapacity) {
    // Any slot number can be held, up to the inline capacity.
    ShortcutSession session;
    constexpr std::uint32_t base = 4'000'000'000u;
    constexpr auto capacity = static_cast<std::uint32_t>(ShortcutSession::pressedCapacity);
    for (std::uint32_t i = 0; i < capacity; ++i) {
        ASSERT_TRUE(session.accept(base + i, true));
    }
    // Full: a further press cannot be recorded and is refused, so its release is not owed.
    EXPECT_FALSE(session.accept(1, true));
    EXPECT_FALSE(session.isPressed(1));
    EXPECT_FALSE(session.accept(1, false));

    // Releasing one held slot frees room, so the previously refused slot 1 is now recorded while
    // the count stays at capacity.
    EXPECT_TRUE(session.accept(base + 5, false));
    EXPECT_TRUE(session.accept(1, true));
    EXPECT_TRUE(session.isPressed(1));
    EXPECT_FALSE(session.isPressed(base + 5));
    EXPECT_TRUE(session.isPressed(base + capacity - 1)); // moved into the freed place
    EXPECT_EQ(session.pressedCount(), ShortcutSession::pressedCapacity);
}

TEST(ShortcutSession, ModifierOnlyRelease) {
    struct Case {
        bool registeredWithShift, shiftHeld, commandHeld, expected;
    } cases[] = {
        {true, false, true, true},   {false, true, true, true},   {true, true, true, false},
        {false, false, true, false}, {true, false, false, false},
    };
    for (const auto& c : cases) {
        // In these cases a release counts as modifier-only when Command is held and the Shift
        // state differs from the one the shortcut was registered with.
        EXPECT_EQ(
            ShortcutSession::modifierOnlyRelease(c.registeredWithShift, c.shiftHeld, c.commandHeld),
            c.expected)
            << c.registeredWithShift << c.shiftHeld << c.commandHeld;
    }
}

// low holds codes 0 to 63 at bit code, and high holds 64 to 127 at bit code − 64. So 64 sets bit 0
// of high and 127 sets bit 63.
TEST(KeyUpDebt, RecordsCodesBelow128InTwoWords) {
    KeyUpDebt debt;
    EXPECT_FALSE(debt.hasPendingReleases());
    EXPECT_TRUE(debt.swallowDown(63));
    EXPECT_EQ(debt.low, std::uint64_t{1} << 63);
    EXPECT_TRUE(debt.swallowDown(64));
    EXPECT_EQ(debt.high, 1u);
    EXPECT_TRUE(debt.swallowDown(127));
    EXPECT_EQ(debt.high, (std::uint64_t{1} << 63) | 1u);
    EXPECT_TRUE(debt.hasPendingReleases());

    for (std::uint16_t code : {128, 200, 65535}) {
        // Codes from 128 up fit in neither word, so they are never recorded, owed or consumed.
        EXPECT_FALSE(debt.swallowDown(code)) << code;
        EXPECT_FALSE(debt.owes(code)) << code;
        EXPECT_FALSE(debt.consumeUp(code)) << code;
    }

    EXPECT_TRUE(debt.swallowDown(5));
    // A second swallow of an owed code returns false because its bit is already set.
    EXPECT_FALSE(debt.swallowDown(5));
    EXPECT_TRUE(debt.owes(5));
    EXPECT_TRUE(debt.consumeUp(5));
    EXPECT_FALSE(debt.consumeUp(5));
    EXPECT_FALSE(debt.owes(5));
    EXPECT_FALSE(debt.owes(69)); // the same bit in the other word

    debt.reset();
    EXPECT_EQ(debt, KeyUpDebt{});
    EXPECT_FALSE(debt.hasPendingReleases());
}

/*
 * Exercises three small state holders by driving each through a scripted sequence and checking
 * every return value. RuntimeLifecycle counts sleep per source and latches once terminated.
 * InputRecovery turns a wanted flag and a clock into start, enable or disable actions, with a
 * back-off after failed starts. AccessPolicy lets each prompt fire at most once. The Update table
 * and expectUpdates feed InputRecovery one call at a time, so state carries from entry to entry.
 */
#include "core/Lifecycle.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using namespace SwitcherCore;

namespace {

using Source = RuntimeLifecycle::SleepSource;
using Action = InputRecovery::Action;

// One scripted call to InputRecovery::update: the wanted flag, the time, and the action it must
// return, where nullopt means no action.
struct Update {
    bool wanted;
    double at;
    std::optional<Action> expected;
};

// Calls update in table order on the same object, so each entry sees the state the earlier ones
// left; the message names the failing entry.
void expectUpdates(InputRecovery& recovery, const std::vector<Update>& updates) {
    for (const Update& u : updates) {
        EXPECT_EQ(recovery.update(u.wanted, u.at), u.expected)
            << "wanted " << u.wanted << " at " << u.at;
    }
}

} // namespace

// The sleeping values read as one bit per source, system 1 and screens 2: sleep from system gives
// 1, adding screens gives 3, and waking system leaves 2. changed is true only when the total goes
// from 0 to non-zero or back, so repeats and partial wakes report nothing.
TEST(RuntimeLifecycle, ReportsOnlyWhenAnySleepFlips) {
    RuntimeLifecycle lifecycle;
    const struct {
        bool asleep;
        Source source;
        bool changed;
        std::uint8_t sleeping;
    } steps[] = {
        {true, Source::system, true, 1},   {true, Source::screens, false, 3},
        {true, Source::screens, false, 3}, {false, Source::system, false, 2},
        {false, Source::screens, true, 0}, {false, Source::screens, false, 0},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(lifecycle.setSleeping(s.asleep, s.source), s.changed);
        EXPECT_EQ(lifecycle.sleeping(), s.sleeping);
        EXPECT_EQ(lifecycle.isSuspended(), s.sleeping != 0);
    }

    // After terminate the lifecycle stays suspended and ignores setSleeping in both directions,
    // returning false each time.
    lifecycle.terminate();
    EXPECT_TRUE(lifecycle.isSuspended());
    EXPECT_FALSE(lifecycle.setSleeping(true, Source::system));
    EXPECT_FALSE(lifecycle.setSleeping(false, Source::system));
    EXPECT_TRUE(lifecycle.isSuspended());
    EXPECT_TRUE(lifecycle.terminating());
}

// Only the raw values 1 and 2 name a source; 0 and the combined value 3 do not.
TEST(RuntimeLifecycle, SleepSourceFromRawValue) {
    EXPECT_EQ(sleepSource(1), Source::system);
    EXPECT_EQ(sleepSource(2), Source::screens);
    for (std::uint8_t raw : {0, 3, 4, 255}) {
        EXPECT_EQ(sleepSource(raw), std::nullopt) << int(raw);
    }
}

// While a start is in flight, update returns nothing. Back-off trace: the start at 0 fails at 10,
// so the next start is due at 25. The failure at 30 moves it to 60 and the one at 60 to 120, so
// the delay doubles 15, 30, 60. Updates before the deadline, and a NaN time, return nothing.
TEST(InputRecovery, FailedStartsWaitOutADoublingBackOff) {
    InputRecovery recovery;
    expectUpdates(recovery, {{true, 0, Action::start}, {true, 1, std::nullopt}});
    EXPECT_TRUE(recovery.starting());

    recovery.completed(false, 10);
    EXPECT_FALSE(recovery.starting());
    expectUpdates(recovery, {{true, 20, std::nullopt},
                             {true, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
                             {true, 25, Action::start}});
    recovery.completed(false, 30);
    expectUpdates(recovery, {{true, 59, std::nullopt}, {true, 60, Action::start}});
    recovery.completed(false, 60);
    EXPECT_EQ(recovery.retry().deadline, 120);

    // A change of wanted in between resets the back-off: the next wanted update starts at once.
    expectUpdates(recovery, {{false, 61, Action::disable}, {true, 62, Action::start}});
    EXPECT_EQ(recovery.retry().delay, 15);
}

// The first update wants nothing and nothing runs, so there is no action. After a successful
// completion the retry deadline is 0, and update reports only changes of wanted.
TEST(InputRecovery, WhileRunningWantedTogglesEnableAndDisable) {
    InputRecovery recovery;
    expectUpdates(recovery, {{false, 0, std::nullopt}, {true, 0, Action::start}});
    recovery.completed(true, 1);
    EXPECT_TRUE(recovery.available());
    EXPECT_EQ(recovery.retry().deadline, 0);
    expectUpdates(recovery, {{true, 2, std::nullopt},
                             {false, 3, Action::disable},
                             {false, 4, std::nullopt},
                             {true, 5, Action::enable},
                             {true, 6, std::nullopt}});

    // A start still in flight is enabled or disabled like a running one.
    InputRecovery starting;
    expectUpdates(
        starting,
        {{true, 0, Action::start}, {false, 1, Action::disable}, {true, 2, Action::enable}});

    // The taps died: the next update starts them again.
    recovery.completed(false, 7);
    // The failure at 7 restarts the back-off from its first delay: nothing at 8, then a start at
    // 22, which is 7 + 15.
    EXPECT_FALSE(recovery.available());
    expectUpdates(recovery, {{true, 8, std::nullopt}, {true, 22, Action::start}});
}

// Each prompt has its own flag, set only when the prompt is asked for while untrusted; a trusted
// call returns false and leaves the flag clear.
TEST(AccessPolicy, EachPromptAtMostOnceAndOnlyWhenUntrusted) {
    AccessPolicy policy;
    EXPECT_FALSE(policy.shouldPresentIntroduction(true));
    EXPECT_FALSE(policy.hasPresentedIntroduction);
    EXPECT_TRUE(policy.shouldPresentIntroduction(false));
    EXPECT_FALSE(policy.shouldPresentIntroduction(false));
    EXPECT_TRUE(policy.hasPresentedIntroduction);

    EXPECT_FALSE(policy.shouldRequestSystemPrompt(true));
    EXPECT_TRUE(policy.shouldRequestSystemPrompt(false));
    EXPECT_FALSE(policy.shouldRequestSystemPrompt(false));

    // Both flags are already set, as if carried over from earlier, so neither prompt fires even
    // when untrusted.
    AccessPolicy stored{true, true};
    EXPECT_FALSE(stored.shouldPresentIntroduction(false));
    EXPECT_FALSE(stored.shouldRequestSystemPrompt(false));
}

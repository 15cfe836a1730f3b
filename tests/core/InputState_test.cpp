/*
 * Tests the switcher's keyboard state machine. switcherKey maps key codes to SwitcherKey values.
 * SwitcherInputState::handle takes one key event and whether any windows are listed. It returns an
 * InputDecision saying whether to consume the event and which SwitcherEffect, if any, to apply,
 * and it moves the state between inactive and active. A session begins with Command-Tab and ends
 * through a commit, a cancel or commitFromPointer. The table test fixes the precedence among the
 * rules, and each row starts from its own fresh state.
 */
#include "core/InputNavigation.h"

#include <gtest/gtest.h>

#include <optional>

using SwitcherCore::InputDecision;
using SwitcherCore::SwitcherInput;
using SwitcherCore::SwitcherInputState;
using SwitcherCore::switcherKey;
using K = SwitcherCore::SwitcherKey;
using E = SwitcherCore::SwitcherEffect;

namespace {

// The constant lets table rows say that no effect is expected. As an optional it compares directly
// with decision.effect.
constexpr std::optional<E> none = std::nullopt;

// A state with a session running (Command-Tab seen).
SwitcherInputState activeState() {
    SwitcherInputState state;
    // One Command-Tab down from a new state begins the session. The decision is discarded because
    // only the active state is wanted.
    state.handle({.key = K::tab, .isDown = true, .commandHeld = true}, true);
    return state;
}

} // namespace

TEST(SwitcherKey, MapsVirtualKeyCodes) {
    struct Case {
        std::uint16_t code;
        K key;
    } cases[] = {
        {48, K::tab},         {53, K::escape},          {36, K::enter}, {76, K::enter},
        {123, K::left},       {124, K::right},          {125, K::down}, {126, K::up},
        {13, K::closeWindow}, {12, K::quitApplication}, {0, K::other},  {56, K::other},
        {55, K::other},       {65535, K::other},
    };
    for (const auto& c : cases) {
        // Both 36 and 76 map to enter. Every other code in the table without a switcher meaning,
        // up to the largest 16-bit value, maps to other.
        EXPECT_EQ(switcherKey(c.code), c.key) << c.code;
    }
}

// Each rule of the state machine and the precedence between them. `active` is the state before
// the event; `after` the state that follows.
TEST(SwitcherInputState, RulesInOrder) {
    // Each row gives a name, the state before the event, one event, whether windows are listed,
    // the expected consume flag and effect, and whether the session is active afterwards. Input
    // fields a row leaves out take their defaults.
    struct Case {
        const char* name;
        // Among the inactive rows, only a Command-Tab down that is neither a repeat nor carries a
        // conflicting modifier is consumed, and it begins a session.
        bool active;
        // The end-of-session check keys on commandHeld being false, not on the Command key itself.
        // So Escape, Tab or W arriving without it also commit, rather than cancelling, advancing
        // or closing.
        SwitcherInput input;
        // With no windows, Return cancels instead of committing. Command-Tab still begins a
        // session, but a later Tab down then has no effect and is swallowed.
        bool hasWindows;
        // Escape down cancels even as a repeat with a conflicting modifier, while its key-up is
        // swallowed and keeps the session. Return down commits, a repeated Return is swallowed
        // with no effect, and Return with a conflicting modifier passes and leaves the session
        // running. W and Q downs close or quit and keep the session. Their key-ups, repeats and
        // conflicting-modifier presses all pass.
        InputDecision expected;
        // Only commits and cancels end a session. An active Tab down gives next, while Tab repeats
        // and Tab with a conflicting modifier are swallowed with no effect. Command down and other
        // keys pass.
        bool after;
    } cases[] = {
        // Releasing Command while active commits (or cancels without windows), passed on,
        // before the key itself is looked at.
        {"command released",
         true,
         {.key = K::command, .isDown = false},
         true,
         {false, E::commit},
         false},
        {"command released, no windows",
         true,
         {.key = K::command},
         false,
         {false, E::cancel},
         false},
        {"escape without command",
         true,
         {.key = K::escape, .isDown = true},
         true,
         {false, E::commit},
         false},
        {"tab without command",
         true,
         {.key = K::tab, .isDown = true},
         true,
         {false, E::commit},
         false},
        {"W without command",
         true,
         {.key = K::closeWindow, .isDown = true},
         true,
         {false, E::commit},
         false},

        // Tab down.
        {"command-tab begins",
         false,
         {.key = K::tab, .isDown = true, .commandHeld = true},
         true,
         {true, E::begin},
         true},
        {"command-tab begins without windows",
         false,
         {.key = K::tab, .isDown = true, .commandHeld = true},
         false,
         {true, E::begin},
         true},
        {"tab advances",
         true,
         {.key = K::tab, .isDown = true, .commandHeld = true},
         true,
         {true, E::next},
         true},
        {"tab without windows",
         true,
         {.key = K::tab, .isDown = true, .commandHeld = true},
         false,
         {true, none},
         true},
        {"repeated tab while active",
         true,
         {.key = K::tab, .isDown = true, .commandHeld = true, .isRepeat = true},
         true,
         {true, none},
         true},
        {"repeated tab while inactive",
         false,
         {.key = K::tab, .isDown = true, .commandHeld = true, .isRepeat = true},
         true,
         {false, none},
         false},
        {"control-command-tab inactive",
         false,
         {.key = K::tab, .isDown = true, .commandHeld = true, .hasConflictingModifier = true},
         true,
         {false, none},
         false},
        {"control-command-tab active",
         true,
         {.key = K::tab, .isDown = true, .commandHeld = true, .hasConflictingModifier = true},
         true,
         {true, none},
         true},
        {"plain tab inactive", false, {.key = K::tab, .isDown = true}, true, {false, none}, false},

        // Inactive: nothing else is touched.
        {"escape inactive",
         false,
         {.key = K::escape, .isDown = true, .commandHeld = true},
         true,
         {false, none},
         false},
        {"return inactive",
         false,
         {.key = K::enter, .isDown = true, .commandHeld = true},
         true,
         {false, none},
         false},
        {"arrow inactive",
         false,
         {.key = K::left, .isDown = true, .commandHeld = true},
         true,
         {false, none},
         false},

        // Escape.
        {"escape cancels",
         true,
         {.key = K::escape, .isDown = true, .commandHeld = true},
         true,
         {true, E::cancel},
         false},
        {"repeated escape with control cancels",
         true,
         {.key = K::escape,
          .isDown = true,
          .commandHeld = true,
          .hasConflictingModifier = true,
          .isRepeat = true},
         true,
         {true, E::cancel},
         false},
        {"escape up", true, {.key = K::escape, .commandHeld = true}, true, {true, none}, true},

        // Return and keypad Enter.
        {"return commits",
         true,
         {.key = K::enter, .isDown = true, .commandHeld = true},
         true,
         {true, E::commit},
         false},
        {"return without windows cancels",
         true,
         {.key = K::enter, .isDown = true, .commandHeld = true},
         false,
         {true, E::cancel},
         false},
        {"control-return passes",
         true,
         {.key = K::enter, .isDown = true, .commandHeld = true, .hasConflictingModifier = true},
         true,
         {false, none},
         true},
        {"repeated return",
         true,
         {.key = K::enter, .isDown = true, .commandHeld = true, .isRepeat = true},
         true,
         {true, none},
         true},
        {"return up", true, {.key = K::enter, .commandHeld = true}, true, {true, none}, true},

        // An empty list swallows navigation and commands, passes modifiers and other keys.
        {"arrow, no windows",
         true,
         {.key = K::left, .isDown = true, .commandHeld = true},
         false,
         {true, none},
         true},
        {"W, no windows",
         true,
         {.key = K::closeWindow, .isDown = true, .commandHeld = true},
         false,
         {true, none},
         true},
        {"Q up, no windows",
         true,
         {.key = K::quitApplication, .commandHeld = true},
         false,
         {true, none},
         true},
        {"tab up, no windows",
         true,
         {.key = K::tab, .commandHeld = true},
         false,
         {true, none},
         true},
        {"shift, no windows",
         true,
         {.key = K::shift, .isDown = true, .commandHeld = true},
         false,
         {false, none},
         true},
        {"other, no windows",
         true,
         {.key = K::other, .isDown = true, .commandHeld = true},
         false,
         {false, none},
         true},

        // Close and quit.
        {"W closes",
         true,
         {.key = K::closeWindow, .isDown = true, .commandHeld = true},
         true,
         {true, E::closeWindow},
         true},
        {"Q quits",
         true,
         {.key = K::quitApplication, .isDown = true, .commandHeld = true},
         true,
         {true, E::quitApplication},
         true},
        {"W up passes",
         true,
         {.key = K::closeWindow, .commandHeld = true},
         true,
         {false, none},
         true},
        {"repeated W passes",
         true,
         {.key = K::closeWindow, .isDown = true, .commandHeld = true, .isRepeat = true},
         true,
         {false, none},
         true},
        {"option-W passes",
         true,
         {.key = K::closeWindow,
          .isDown = true,
          .commandHeld = true,
          .hasConflictingModifier = true},
         true,
         {false, none},
         true},

        // Arrows: repeats move, modifiers are not examined, key-ups are swallowed.
        {"left",
         true,
         {.key = K::left, .isDown = true, .commandHeld = true},
         true,
         {true, E::previous},
         true},
        {"right",
         true,
         {.key = K::right, .isDown = true, .commandHeld = true},
         true,
         {true, E::next},
         true},
        {"up",
         true,
         {.key = K::up, .isDown = true, .commandHeld = true},
         true,
         {true, E::up},
         true},
        {"repeated control-down",
         true,
         {.key = K::down,
          .isDown = true,
          .commandHeld = true,
          .hasConflictingModifier = true,
          .isRepeat = true},
         true,
         {true, E::down},
         true},
        {"arrow up", true, {.key = K::right, .commandHeld = true}, true, {true, none}, true},

        // Shift goes back but is never swallowed.
        {"shift down",
         true,
         {.key = K::shift, .isDown = true, .commandHeld = true},
         true,
         {false, E::previous},
         true},
        {"repeated shift",
         true,
         {.key = K::shift, .isDown = true, .commandHeld = true, .isRepeat = true},
         true,
         {false, none},
         true},
        {"shift up", true, {.key = K::shift, .commandHeld = true}, true, {false, none}, true},

        // The rest.
        {"tab up", true, {.key = K::tab, .commandHeld = true}, true, {true, none}, true},
        {"command down",
         true,
         {.key = K::command, .isDown = true, .commandHeld = true},
         true,
         {false, none},
         true},
        {"other key",
         true,
         {.key = K::other, .isDown = true, .commandHeld = true},
         true,
         {false, none},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state per row keeps rows independent, so their order does not change any result.
        SwitcherInputState state = c.active ? activeState() : SwitcherInputState();
        const InputDecision decision = state.handle(c.input, c.hasWindows);
        EXPECT_EQ(decision.consume, c.expected.consume);
        EXPECT_EQ(decision.effect, c.expected.effect);
        EXPECT_EQ(state.isActive(), c.after);
    }
}

// commitFromPointer returns true and ends the session only when one is active. On an inactive
// state it returns false and leaves it inactive.
TEST(SwitcherInputState, SessionEndsThroughCancelAndPointerCommit) {
    SwitcherInputState inactive;
    EXPECT_FALSE(inactive.commitFromPointer());
    EXPECT_FALSE(inactive.isActive());

    SwitcherInputState state = activeState();
    EXPECT_TRUE(state.commitFromPointer());
    EXPECT_FALSE(state.isActive());
    EXPECT_FALSE(state.commitFromPointer());

    state = activeState();
    // cancel ends the session without returning a decision.
    state.cancel();
    EXPECT_FALSE(state.isActive());
    // After the end the next Command-Tab begins again.
    EXPECT_EQ(state.handle({.key = K::tab, .isDown = true, .commandHeld = true}, true),
              (InputDecision{true, E::begin}));
}

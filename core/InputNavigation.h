#pragma once

// The keyboard and pointer decisions of a switcher session: the key state machine, the held
// keys and owed key-ups beside it, the selection cursor with its grid moves, and pointer
// hit-testing. All are plain values that the input driver owns on its input thread; none of
// them allocates, reads a clock or calls the system (every time is passed in as uptime seconds).

#include "core/Geometry.h"
#include "core/Layout.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace SwitcherCore {

// ---------------------------------------------------------------------------------------------
// Key input state machine

enum class SwitcherKey : std::uint8_t {
    tab,
    shift,
    escape,
    enter,
    command,
    left,
    right,
    up,
    down,
    closeWindow,
    quitApplication,
    other,
};

// The switcher's key for a virtual key code. Shift and Command never come from a key code: the
// input driver builds them from modifier changes.
constexpr SwitcherKey switcherKey(std::uint16_t keyCode) {
    switch (keyCode) {
    case 48:
        return SwitcherKey::tab;
    case 53:
        return SwitcherKey::escape;
    case 36: // Return
    case 76: // keypad Enter
        return SwitcherKey::enter;
    case 123:
        return SwitcherKey::left;
    case 124:
        return SwitcherKey::right;
    case 125:
        return SwitcherKey::down;
    case 126:
        return SwitcherKey::up;
    case 13: // W
        return SwitcherKey::closeWindow;
    case 12: // Q
        return SwitcherKey::quitApplication;
    default:
        return SwitcherKey::other;
    }
}

// One keyboard event as the switcher sees it.
struct SwitcherInput {
    SwitcherKey key = SwitcherKey::other;
    bool isDown = false;      // key down or modifier pressed
    bool commandHeld = false; // Command held at the time of the event
    // A modifier the switcher does not accept is held (Control or Option).
    bool hasConflictingModifier = false;
    bool isRepeat = false; // an automatic key repeat

    friend bool operator==(const SwitcherInput&, const SwitcherInput&) = default;
};

enum class SwitcherEffect : std::uint8_t {
    begin,
    next,
    previous,
    up,
    down,
    commit,
    cancel,
    closeWindow,
    quitApplication,
};

struct InputDecision {
    bool consume = false; // swallow the event, so the focused application never sees it
    std::optional<SwitcherEffect> effect;

    friend bool operator==(const InputDecision&, const InputDecision&) = default;
};

// Whether a switcher session runs, and what each key does to it.
class SwitcherInputState {
public:
    SwitcherInputState() = default;

    bool isActive() const { return isActive_; }

    // hasWindows: the session's window list is not empty.
    InputDecision handle(const SwitcherInput& input, bool hasWindows);

    // The driver ended the session for reasons of its own.
    void cancel() { isActive_ = false; }

    // A click on a card ends the session; answers whether one was running.
    bool commitFromPointer() {
        const bool wasActive = isActive_;
        isActive_ = false;
        return wasActive;
    }

private:
    bool isActive_ = false;
};

// ---------------------------------------------------------------------------------------------
// Held keys, shortcut slots and owed key-ups

// The switcher's own repeat of Tab (next) and Shift (previous) while held, paced like the
// system's key repeat. One key repeats at a time: the newest press takes over, and a release
// hands the repeat back to the other key if that one is still held.
class HeldNavigation {
public:
    enum class Key : std::uint8_t { tab, shift };

    static constexpr double fallbackDelay = 0.4;
    static constexpr double fallbackInterval = 0.06;
    static constexpr double shortestInterval = 0.016;

    // The system's key-repeat delay and interval; a value that is not finite and positive
    // counts as missing and takes the fallback.
    HeldNavigation(double delay, double interval);

    bool tab = false;                 // the Tab navigation key is held
    bool shift = false;               // the Shift navigation key is held
    bool observedPhysicalTab = false; // a physical Tab down was seen while `tab` is held
    std::optional<Key> current;       // the key that repeats now
    double next = std::numeric_limits<double>::infinity(); // uptime of the next repeat step

    double delay() const { return delay_; }
    double interval() const { return interval_; }
    bool isHolding() const { return current.has_value(); }
    bool isTabHeld() const { return tab; }

    void press(Key key, double now);
    void release(Key key, double now);
    // +1 (Tab) or -1 (Shift) when a repeat step is due. The step after it is timed from now,
    // not from the old deadline, so a late caller gets one step and no burst.
    std::optional<std::int64_t> step(double now);
    // The hardware state of the Tab key, polled while Tab is held: a physical down followed by
    // a physical up means the release event was lost; answers true when that ends the hold.
    bool observePhysicalTab(bool isDown, double now);
    void cancel();

private:
    void stopRepeating();

    double delay_;
    double interval_;
};

// What a session driven by registered hot keys knows.
class ShortcutSession {
public:
    // More hot-key slots than the driver ever assigns; a press beyond this many slots held at
    // once cannot be recorded and is refused like a repeat.
    static constexpr std::size_t pressedCapacity = 32;

    bool protectedSession = false; // protected input was active at the start or seen since
    bool shift = false;            // Shift is known to be down

    ShortcutSession() = default;

    // `pressed` is left alone: the press that starts a session is already recorded.
    void begin(bool shiftHeld, bool protectedInput) {
        shift = shiftHeld;
        protectedSession = protectedInput;
    }
    // Protection, once seen, lasts for the rest of the session.
    void observeProtection(bool protected_) { protectedSession = protectedSession || protected_; }
    // True only when Shift became held.
    bool shiftChanged(bool held) {
        const bool became = held && !shift;
        shift = held;
        return became;
    }
    // A press answers true only when the slot was not yet down (a repeated press is ignored);
    // a release only when it was.
    bool accept(std::uint32_t id, bool down);
    // A hot-key release that happened only because Shift changed while Command stays down.
    static bool modifierOnlyRelease(bool registeredWithShift, bool shiftHeld, bool commandHeld) {
        return commandHeld && registeredWithShift != shiftHeld;
    }
    void reset() {
        protectedSession = false;
        shift = false;
        pressedCount_ = 0;
    }

    bool isPressed(std::uint32_t id) const;
    std::size_t pressedCount() const { return pressedCount_; }

private:
    // The slots now down, in no particular order; inline so that the input path never
    // allocates.
    std::array<std::uint32_t, pressedCapacity> pressed_{};
    std::size_t pressedCount_ = 0;
};

// The keys whose key-down was swallowed and whose key-up is therefore owed (to be swallowed
// too): a bitmap of the virtual key codes 0...127. Codes from 128 cannot be recorded.
struct KeyUpDebt {
    std::uint64_t low = 0;  // codes 0...63
    std::uint64_t high = 0; // codes 64...127

    // False for a code that cannot be recorded and for a key already owed.
    bool swallowDown(std::uint16_t keyCode);
    bool owes(std::uint16_t keyCode) const;
    // Clears the key's debt; answers whether it was owed.
    bool consumeUp(std::uint16_t keyCode);
    void reset() { low = high = 0; }
    bool hasPendingReleases() const { return (low | high) != 0; }

    friend bool operator==(const KeyUpDebt&, const KeyUpDebt&) = default;
};

// ---------------------------------------------------------------------------------------------
// Session cursor, grid navigation and pointer selection

// Row moves in a grid whose rows are centred: Up and Down keep the selection under the same
// visual column even when the last row is shorter.
class GridNavigation {
public:
    GridNavigation(std::int64_t count, std::int64_t columns)
        : count_(std::max<std::int64_t>(count, 0)), columns_(std::max<std::int64_t>(columns, 1)) {}

    std::int64_t count() const { return count_; }
    std::int64_t columns() const { return columns_; }

    // One row down for a positive direction, one row up for a negative one, wrapping between
    // the last row and the first.
    std::int64_t vertical(std::int64_t from, std::int64_t direction) const;

private:
    std::int64_t count_;
    std::int64_t columns_;
};

// The selected card of a session.
struct SessionCursor {
    std::int64_t count = 0;
    std::int64_t index = 0;

    // Selects initialIndex, or without one the second card (the window used before the current
    // one), clamped into the list. A count below 0 counts as 0.
    void begin(std::int64_t count, std::optional<std::int64_t> initialIndex);
    // Moves by delta with wrap-around in both directions.
    void step(std::int64_t delta);
    void vertical(std::int64_t direction, std::int64_t columns) {
        index = GridNavigation(count, columns).vertical(index, direction);
    }
    bool select(std::int64_t newIndex) {
        if (newIndex < 0 || newIndex >= count) {
            return false;
        }
        index = newIndex;
        return true;
    }

    friend bool operator==(const SessionCursor&, const SessionCursor&) = default;
};

// What the panel shows, for hit-testing pointer events on the input thread. The viewport is in
// global display coordinates (origin top left, y downwards), the space of pointer locations.
struct PointerSurface {
    std::uint64_t session;
    Rect viewport;
    CardLayout layout;
    double offsetY; // how far the card grid is scrolled vertically

    PointerSurface(std::uint64_t session, Rect viewport, CardLayout layout, double offsetY)
        : session(session), viewport(viewport), layout(std::move(layout)), offsetY(offsetY) {}

    // The card under the point; none in the gaps, the padding, outside the viewport, and for a
    // scroll offset or viewport that gives no finite position.
    std::optional<std::int64_t> index(Point point) const;

    friend bool operator==(const PointerSurface&, const PointerSurface&) = default;
};

// The pointer during a session: a move over a card selects it, a left click on a card commits
// it, a click elsewhere cancels, and the drags and release of a swallowed left press are
// swallowed too.
struct PointerSelection {
    enum class Event : std::uint8_t { moved, leftDown, leftUp, leftDragged, otherDown };

    struct Action {
        enum class Kind : std::uint8_t { select, commit, pass, consume, cancel };
        Kind kind = Kind::pass;
        std::int64_t index = 0; // the card, for select and commit

        static Action select(std::int64_t card) { return {Kind::select, card}; }
        static Action commit(std::int64_t card) { return {Kind::commit, card}; }
        static Action pass() { return {Kind::pass, 0}; }
        static Action consume() { return {Kind::consume, 0}; }
        static Action cancel() { return {Kind::cancel, 0}; }

        friend bool operator==(const Action&, const Action&) = default;
    };

    bool owesLeftUp = false; // a left press was swallowed: its drags and release are owed

    // active: a session runs; session: its number. A surface of another session counts as none.
    Action handle(Event event, Point point, bool active, std::uint64_t session,
                  const std::optional<PointerSurface>& surface);
    bool needsMotionEvents(bool active, bool surfaceVisible) const {
        return owesLeftUp || (active && surfaceVisible);
    }
    void reset() { owesLeftUp = false; }
};

} // namespace SwitcherCore

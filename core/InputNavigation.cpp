/*
 * Turns the keyboard and pointer events of a switcher session into decisions, using small value
 * types that the input driver calls with uptimes it passes in. SwitcherInputState maps each key
 * event to a consume flag and an optional effect. HeldNavigation times its own Tab and Shift
 * repeats. ShortcutSession and KeyUpDebt track which hot-key slots are down and which swallowed
 * key-downs still owe a swallowed release. SessionCursor and GridNavigation move the selection
 * with wrap-around through wrappedSum, so a large delta cannot overflow. PointerSurface maps a
 * pointer location to a card index through the layout's sizes, and PointerSelection uses it to
 * select, commit or cancel, and remembers a swallowed left press.
 */
#include "core/InputNavigation.h"

#include <cmath>

namespace SwitcherCore {

namespace {

// a + b wrapped into 0...n - 1 (n > 0), for any a and b, without overflow.
std::int64_t wrappedSum(std::int64_t a, std::int64_t b, std::int64_t n) {
    const auto wrap = [n](std::int64_t v) {
        // In C++ the remainder keeps the sign of v, so a negative one is shifted up by n: -7 with
        // n = 5 gives -2, then 3.
        const std::int64_t r = v % n;
        return r < 0 ? r + n : r;
    };
    const std::int64_t x = wrap(a);
    const std::int64_t y = wrap(b);
    // x + y reaches n exactly when x >= n - y, so subtracting n - y instead keeps every value
    // below n; n = 5, a = 4, b = 3 gives 4 - 2 = 2, which is 7 mod 5.
    return x >= n - y ? x - (n - y) : x + y;
}

// trunc(value) as an index when it lies in 0...limit - 1; none otherwise, NaN included. The
// comparison happens in double, before any conversion.
std::optional<std::int64_t> wholeIndexBelow(double value, std::int64_t limit) {
    const double whole = std::trunc(value);
    // The negated comparisons also reject NaN, which fails both.
    if (!(whole >= 0) || !(whole < static_cast<double>(limit))) {
        return std::nullopt;
    }
    // Below static_cast<double>(limit), which is at most 2^63: the conversion is defined.
    const auto index = static_cast<std::int64_t>(whole);
    // When static_cast<double>(limit) rounds above limit, a whole value at or above limit can pass
    // the double test; this integer test refuses it.
    return index < limit ? std::optional(index) : std::nullopt;
}

} // namespace

// --- SwitcherInputState

InputDecision SwitcherInputState::handle(const SwitcherInput& input, bool hasWindows) {
    using enum SwitcherKey;
    // Every path that ends the session goes through here, so isActive_ is cleared together with
    // the decision.
    const auto endWith = [&](bool consume, SwitcherEffect effect) {
        isActive_ = false;
        return InputDecision{consume, effect};
    };
    // With an empty window list there is nothing to commit, so the normal ending becomes a cancel.
    const SwitcherEffect finish = hasWindows ? SwitcherEffect::commit : SwitcherEffect::cancel;

    // Releasing Command ends the session, whatever the key; the event that shows the release
    // is passed on.
    if (isActive_ && !input.commandHeld) {
        // This check comes first, so the release ends the session even when the event is an Escape
        // or an arrow key.
        return endWith(false, finish);
    }

    if (input.key == tab && input.isDown) {
        if (input.isRepeat) {
            // An automatic Tab repeat never steps; it is swallowed only while a session runs.
            return {isActive_, std::nullopt};
        }
        // Command+Tab without Control or Option: the first press starts the session, and later
        // presses advance only when there are windows.
        if (input.commandHeld && !input.hasConflictingModifier) {
            if (!isActive_) {
                isActive_ = true;
                return {true, SwitcherEffect::begin};
            }
            return {true, hasWindows ? std::optional(SwitcherEffect::next) : std::nullopt};
        }
    }

    // Outside a session every other event passes through, Tab without Command included.
    if (!isActive_) {
        return {false, std::nullopt};
    }

    if (input.key == escape) {
        // Escape cancels on key down; its key-up is swallowed without effect.
        return input.isDown ? endWith(true, SwitcherEffect::cancel)
                            : InputDecision{true, std::nullopt};
    }
    if (input.key == enter) {
        if (input.isDown && !input.isRepeat && !input.hasConflictingModifier) {
            return endWith(true, finish);
        }
        // Enter with Control or Option passes through; repeats and key-ups of a plain Enter are
        // swallowed.
        return {!input.hasConflictingModifier, std::nullopt};
    }

    // With no windows, navigation keys are swallowed but do nothing; Shift, Command and other keys
    // pass through.
    if (!hasWindows) {
        switch (input.key) {
        case shift:
        case command:
        case other:
            return {false, std::nullopt};
        default:
            return {true, std::nullopt};
        }
    }

    switch (input.key) {
    case closeWindow:
    case quitApplication:
        if (input.isDown && !input.isRepeat && !input.hasConflictingModifier) {
            return {true, input.key == closeWindow ? SwitcherEffect::closeWindow
                                                   : SwitcherEffect::quitApplication};
        }
        // W or Q with Control or Option, their repeats and their key-ups pass through.
        return {false, std::nullopt};
    case left:
    case right:
    case up:
    case down: {
        // Arrow key-ups are swallowed without effect; arrow repeats are not filtered, so a held
        // arrow keeps moving.
        if (!input.isDown) {
            return {true, std::nullopt};
        }
        const SwitcherEffect move = input.key == left    ? SwitcherEffect::previous
                                    : input.key == right ? SwitcherEffect::next
                                    : input.key == up    ? SwitcherEffect::up
                                                         : SwitcherEffect::down;
        return {true, move};
    }
    case shift:
        if (input.isDown && !input.isRepeat) {
            // Shift steps back but is never consumed.
            return {false, SwitcherEffect::previous};
        }
        return {false, std::nullopt};
    case tab:
        // Reached by Tab key-ups and by Tab with Control or Option while a session runs; both are
        // swallowed.
        return {true, std::nullopt};
    default: // command, other
        return {false, std::nullopt};
    }
}

// --- HeldNavigation

HeldNavigation::HeldNavigation(double delay, double interval)
    : delay_(std::isfinite(delay) && delay > 0 ? delay : fallbackDelay),
      interval_(std::isfinite(interval) && interval > 0 ? std::max(interval, shortestInterval)
                                                        : fallbackInterval) {}

// The newest press takes over the repeat and restarts the initial delay; a new Tab press forgets
// any physical down seen earlier.
void HeldNavigation::press(Key key, double now) {
    if (key == Key::tab) {
        tab = true;
        observedPhysicalTab = false;
    } else {
        shift = true;
    }
    current = key;
    next = now + delay_;
}

void HeldNavigation::release(Key key, double now) {
    if (key == Key::tab) {
        tab = false;
        observedPhysicalTab = false;
    } else {
        shift = false;
    }
    // Releasing the key that is not repeating leaves the repeat timing alone.
    if (current != key) {
        return;
    }
    // The repeat passes to the key still held, with a fresh delay: Tab released at 10.0 with Shift
    // held and delay 0.4 makes Shift step first at 10.4.
    if (tab) {
        current = Key::tab;
        next = now + delay_;
    } else if (shift) {
        current = Key::shift;
        next = now + delay_;
    } else {
        stopRepeating();
    }
}

std::optional<std::int64_t> HeldNavigation::step(double now) {
    // next is infinity while nothing repeats, and the negated comparison means a NaN now never
    // fires.
    if (!current || !(now >= next)) {
        return std::nullopt;
    }
    // With interval 0.06, next at 1.0 and a call at 1.5, one step is returned and next becomes
    // 1.56.
    next = now + interval_;
    return *current == Key::tab ? 1 : -1;
}

bool HeldNavigation::observePhysicalTab(bool isDown, double now) {
    // A physical up ends the hold only after a physical down was observed during this hold, so
    // polling before the key is seen down cannot end it.
    if (!tab) {
        return false;
    }
    if (isDown) {
        observedPhysicalTab = true;
        return false;
    }
    if (!observedPhysicalTab) {
        return false;
    }
    tab = false;
    observedPhysicalTab = false;
    // Only a repeating Tab hands over to Shift or stops; an existing Shift repeat continues.
    if (current == Key::tab) {
        if (shift) {
            current = Key::shift;
            next = now + delay_;
        } else {
            stopRepeating();
        }
    }
    return true;
}

void HeldNavigation::cancel() {
    tab = false;
    shift = false;
    observedPhysicalTab = false;
    stopRepeating();
}

void HeldNavigation::stopRepeating() {
    current.reset();
    // An infinite deadline keeps step from firing until a press or handover sets a new one.
    next = std::numeric_limits<double>::infinity();
}

// --- ShortcutSession

bool ShortcutSession::accept(std::uint32_t id, bool down) {
    const auto held = pressed_.begin();
    const auto heldEnd = held + pressedCount_;
    const auto found = std::find(held, heldEnd, id);
    if (down) {
        // A duplicate press, or a press while all 32 slots are full, is refused.
        if (found != heldEnd || pressedCount_ == pressedCapacity) {
            return false;
        }
        pressed_[pressedCount_++] = id;
        return true;
    }
    // A release of an unrecorded slot is refused; a recorded one is removed by moving the last
    // slot into its place, which is why order is not kept.
    if (found == heldEnd) {
        return false;
    }
    *found = pressed_[--pressedCount_];
    return true;
}

bool ShortcutSession::isPressed(std::uint32_t id) const {
    const auto held = pressed_.begin();
    return std::find(held, held + pressedCount_, id) != held + pressedCount_;
}

// --- KeyUpDebt

namespace {

constexpr std::uint16_t recordableKeyCodes = 128;

// The word and bit of a recordable key code.
std::uint64_t& debtWord(KeyUpDebt& debt, std::uint16_t keyCode) {
    // Callers have already checked that the code is below 128.
    return keyCode < 64 ? debt.low : debt.high;
}

std::uint64_t debtBit(std::uint16_t keyCode) {
    // keyCode % 64 picks the bit inside its word: code 70 is bit 6 of high.
    return std::uint64_t{1} << (keyCode % 64);
}

} // namespace

bool KeyUpDebt::swallowDown(std::uint16_t keyCode) {
    // A second swallowed down for a key already owed is refused, so one debt never stands for two
    // releases.
    if (keyCode >= recordableKeyCodes || owes(keyCode)) {
        return false;
    }
    debtWord(*this, keyCode) |= debtBit(keyCode);
    return true;
}

bool KeyUpDebt::owes(std::uint16_t keyCode) const {
    if (keyCode >= recordableKeyCodes) {
        return false;
    }
    return ((keyCode < 64 ? low : high) & debtBit(keyCode)) != 0;
}

bool KeyUpDebt::consumeUp(std::uint16_t keyCode) {
    if (!owes(keyCode)) {
        return false;
    }
    // Clears only this key; other owed releases stay recorded.
    debtWord(*this, keyCode) &= ~debtBit(keyCode);
    return true;
}

// --- GridNavigation

std::int64_t GridNavigation::vertical(std::int64_t from, std::int64_t direction) const {
    if (count_ <= 1 || direction == 0) {
        // With zero or one card, or no direction, the index is only clamped; a count of 0 gives 0.
        return count_ == 0 ? 0 : std::clamp<std::int64_t>(from, 0, count_ - 1);
    }
    const std::int64_t c = std::clamp<std::int64_t>(from, 0, count_ - 1);
    // Rows are rounded up: 7 cards in 3 columns make 3 rows.
    const std::int64_t rows = count_ / columns_ + (count_ % columns_ != 0 ? 1 : 0);
    const std::int64_t step = direction >= 1 ? 1 : -1;

    if (rows == 1) {
        // A single row has no row to move to, so the move wraps along it instead.
        return wrappedSum(c, step, count_);
    }

    const std::int64_t row = c / columns_;
    const std::int64_t col = c - row * columns_;
    const std::int64_t target = wrappedSum(row, step, rows);
    // Only the last row can be short.
    const std::int64_t currentCount = std::min(count_ - row * columns_, columns_);
    // Full rows hold columns_ cards; the last row holds the remainder.
    const std::int64_t targetCount = std::min(count_ - target * columns_, columns_);

    // Keep the visual position in centred rows: col + (targetCount - currentCount) / 2,
    // rounded half up, clamped into the target row.
    const std::int64_t w = 2 * col + targetCount - currentCount + 1;
    // A negative w is clamped to column 0, and the upper bound keeps the column inside a short
    // target row.
    const std::int64_t column = std::min(w >= 0 ? w / 2 : 0, targetCount - 1);
    return target * columns_ + column;
}

// --- SessionCursor

void SessionCursor::begin(std::int64_t newCount, std::optional<std::int64_t> initialIndex) {
    count = std::max<std::int64_t>(newCount, 0);
    if (count == 0) {
        index = 0;
        return;
    }
    // Without an initial index, the second card is chosen, or card 0 when there is one; 9 with
    // count 3 clamps to 2, and -1 to 0.
    const std::int64_t wanted = initialIndex.value_or(count > 1 ? 1 : 0);
    index = std::min(count - 1, std::max<std::int64_t>(wanted, 0));
}

void SessionCursor::step(std::int64_t delta) {
    if (count <= 0) {
        return;
    }
    // wrappedSum accepts any delta: index 0, delta -1, count 4 gives 3.
    index = wrappedSum(index, delta, count);
}

// --- PointerSurface

std::optional<std::int64_t> PointerSurface::index(Point point) const {
    if (layout.count() < 1 || !viewport.contains(point)) {
        return std::nullopt;
    }
    // A NaN or infinite scroll offset fails these comparisons or the index range below.
    const double y = point.y - viewport.minY() + offsetY - CardLayout::padding;
    if (!(y >= 0)) {
        return std::nullopt;
    }
    // Each row takes a card height plus the gap below it.
    const double pitch = layout.cardHeight() + CardLayout::gap;
    const std::optional<std::int64_t> row = wholeIndexBelow(y / pitch, layout.rows());
    // With card height 100 and gap 10, y = 215 gives row 1 and 215 - 110 = 105, past the card, so
    // no card is hit.
    if (!row || !(y - pitch * static_cast<double>(*row) < layout.cardHeight())) {
        return std::nullopt; // below the grid, or in the gap under a row
    }

    const std::int64_t start = *row * layout.columns();
    // x is relative to the first card of the row as the layout places it, so rows that start at
    // different x positions are measured correctly.
    const double x = point.x - viewport.minX() - layout.origin(start).x;
    if (!(x >= 0)) {
        return std::nullopt;
    }
    const double hpitch = layout.cardWidth() + CardLayout::gap;
    const std::optional<std::int64_t> column = wholeIndexBelow(x / hpitch, layout.columns());
    if (!column || *column >= layout.count() - start ||
        !(x - hpitch * static_cast<double>(*column) < layout.cardWidth())) {
        return std::nullopt; // right of a short row, or in the gap beside a card
    }
    return start + *column;
}

// --- PointerSelection

PointerSelection::Action PointerSelection::handle(Event event, Point point, bool active,
                                                  std::uint64_t session,
                                                  const std::optional<PointerSurface>& surface) {
    // The drags and release of a swallowed press are swallowed even after the session ended.
    if (event == Event::leftDragged || event == Event::leftUp) {
        // Only the release clears the debt; drags leave it in place.
        const bool owed = owesLeftUp;
        if (event == Event::leftUp) {
            owesLeftUp = false;
        }
        return owed ? Action::consume() : Action::pass();
    }
    if (!active) {
        return Action::pass();
    }
    // A surface from another session number counts as absent, so its geometry never selects a
    // card.
    const PointerSurface* shown = surface && surface->session == session ? &*surface : nullptr;

    switch (event) {
    case Event::otherDown:
        // Any non-left press during a session cancels it.
        return Action::cancel();
    case Event::leftDown:
        if (shown) {
            if (const auto card = shown->index(point)) {
                owesLeftUp = true;
                return Action::commit(*card);
            }
            if (shown->viewport.contains(point)) {
                owesLeftUp = true; // a gap or the padding: nothing happens, but the click is ours
                return Action::consume();
            }
        }
        // A left press without a matching surface, or outside the viewport, cancels and does not
        // take the release.
        return Action::cancel();
    case Event::moved:
        if (shown) {
            if (const auto card = shown->index(point)) {
                return Action::select(*card);
            }
        }
        // Moving over gaps or outside the cards keeps the current selection.
        return Action::pass();
    default:
        return Action::pass();
    }
}

} // namespace SwitcherCore

/*
 * Simulates the system's input pipeline over the Desktop model. A posted event updates the held
 * keys, modifier flags, mouse buttons and pointer, then passes through the event taps from newest
 * to oldest: a tap queues it and signals its run-loop source, and its drain runs the callback with
 * the lock released, either swallowing the event or sending it on to older taps. An event no tap
 * takes goes to hot keys, then keyboard events go to the active application's key receiver, and
 * each delivery is recorded. SimEventInput builds events from current state and the clock;
 * SimEventTap wraps a tap id and removes it when destroyed.
 */
#include "platform/sim/DesktopEventInput.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

namespace platform::sim {

namespace {

// The buttons held after a button event of `type`: left is bit 0, right bit 1, the others bit 2.
std::uint32_t pressedButtonsAfter(std::uint32_t type, std::uint32_t buttons) {
    // Example: buttons 0b010 (right held) and leftMouseDown gives 0b011; a later leftMouseUp gives
    // 0b010 again. Types other than button events leave the buttons unchanged.
    switch (type) {
    case EventType::leftMouseDown:
        return buttons | 1u;
    case EventType::leftMouseUp:
        return buttons & ~1u;
    case EventType::rightMouseDown:
        return buttons | 2u;
    case EventType::rightMouseUp:
        return buttons & ~2u;
    case EventType::otherMouseDown:
        return buttons | 4u;
    case EventType::otherMouseUp:
        return buttons & ~4u;
    default:
        return buttons;
    }
}

// A modifier key: its flag, and the key of the same modifier on the other side.
struct ModifierKey {
    std::uint16_t keyCode;
    std::uint16_t twin;
    std::uint64_t flag;
};

// Each modifier is listed once from each side's key code, so a lookup by either code finds the
// other as its twin.
constexpr ModifierKey modifierKeys[] = {
    {55, 54, EventFlags::command}, {54, 55, EventFlags::command}, {56, 60, EventFlags::shift},
    {60, 56, EventFlags::shift},   {59, 62, EventFlags::control}, {62, 59, EventFlags::control},
    {58, 61, EventFlags::option},  {61, 58, EventFlags::option},
};

// The modifier of a key code; a key that is none stands for no flag.
ModifierKey modifierKey(std::uint16_t keyCode) {
    for (const ModifierKey& key : modifierKeys) {
        if (key.keyCode == keyCode) {
            return key;
        }
    }
    // A key that is no modifier is its own twin with flag 0, so modifier() leaves the flags as
    // they are for it.
    return {keyCode, keyCode, 0};
}

bool isKeyboardEvent(std::uint32_t type) {
    return type == EventType::keyDown || type == EventType::keyUp ||
           type == EventType::flagsChanged;
}

std::string inputEventText(const InputEvent& event) {
    // snprintf truncates text longer than the buffer rather than overrunning it.
    char text[96];
    std::snprintf(text, sizeof text, "type %u key %u flags 0x%llx at %g,%g", event.type,
                  static_cast<unsigned>(event.keyCode),
                  static_cast<unsigned long long>(event.flags), event.location.x, event.location.y);
    return text;
}

} // namespace

// ---- Taps

Desktop::EventTapRecord* Desktop::eventTapRecord(std::uint64_t tap) {
    auto it = std::find_if(eventTapRecords_.begin(), eventTapRecords_.end(),
                           [&](const EventTapRecord& r) { return r.id == tap; });
    return it == eventTapRecords_.end() ? nullptr : &*it;
}

const Desktop::EventTapRecord* Desktop::eventTapRecord(std::uint64_t tap) const {
    // Reuses the non-const search; every caller already holds mutex_.
    return const_cast<Desktop*>(this)->eventTapRecord(tap);
}

std::optional<std::uint64_t> Desktop::createEventTap(std::uint64_t mask,
                                                     EventTapCallback callback) {
    std::lock_guard lock(mutex_);
    // No tap is made without trust in the scene, while taps are refused, or for an empty callback;
    // no id is used up then.
    if (!scene_.accessibilityTrusted || refuseEventTaps_ || !callback) {
        return std::nullopt;
    }
    EventTapRecord tap;
    // Ids only grow, so a larger id is a newer tap, which routeInputEventLocked relies on through
    // its `before` bound.
    tap.id = nextEventTap_++;
    tap.mask = mask;
    // Shared so drainEventTap can take a copy under the lock and call it after releasing the lock,
    // even if the tap is removed meanwhile.
    tap.callback = std::make_shared<const EventTapCallback>(std::move(callback));
    eventTapRecords_.push_back(std::move(tap));
    char detail[32];
    std::snprintf(detail, sizeof detail, "mask 0x%llx", static_cast<unsigned long long>(mask));
    record(EventKind::eventTapCreated, 0, 0, detail);
    return eventTapRecords_.back().id;
}

void Desktop::removeEventTap(std::uint64_t tap) {
    // Declared before the lock guard, so the removed record, with its source and callback, is
    // destroyed after the lock is released. An unknown id removes nothing.
    std::vector<EventTapRecord> removed; // destroyed after the lock is released
    std::lock_guard lock(mutex_);
    auto it = std::find_if(eventTapRecords_.begin(), eventTapRecords_.end(),
                           [&](const EventTapRecord& r) { return r.id == tap; });
    if (it != eventTapRecords_.end()) {
        removed.push_back(std::move(*it));
        eventTapRecords_.erase(it);
    }
}

void Desktop::addEventTapToRunLoop(std::uint64_t tap, RunLoop& loop) {
    // Made outside the lock; a source on another loop is replaced.
    Source source = loop.makeSource([weak = weak_from_this(), tap] {
        if (auto desktop = weak.lock()) {
            desktop->drainEventTap(tap);
        }
    });
    std::lock_guard lock(mutex_);
    if (EventTapRecord* record = eventTapRecord(tap)) {
        // The old source ends up in `source`, declared before the lock, and is destroyed after
        // unlocking; for an unknown tap the new source is dropped the same way.
        std::swap(record->source, source);
        // Deliveries queued while the tap had no loop are drained now instead of waiting for the
        // next event.
        if (!record->queue.empty()) {
            record->source.signal();
        }
    }
}

void Desktop::removeEventTapFromRunLoop(std::uint64_t tap) {
    Source old;
    std::lock_guard lock(mutex_);
    if (EventTapRecord* record = eventTapRecord(tap)) {
        // Without a source the tap is skipped by routing; the detached source is destroyed after
        // the lock is released.
        std::swap(record->source, old);
    }
}

void Desktop::setEventTapEnabled(std::uint64_t tap, bool enabled) {
    std::lock_guard lock(mutex_);
    // An invalidated tap stays disabled whatever is asked.
    if (EventTapRecord* record = eventTapRecord(tap); record && record->valid) {
        record->enabled = enabled;
    }
}

bool Desktop::eventTapEnabled(std::uint64_t tap) const {
    std::lock_guard lock(mutex_);
    const EventTapRecord* record = eventTapRecord(tap);
    return record && record->enabled;
}

bool Desktop::eventTapValid(std::uint64_t tap) const {
    std::lock_guard lock(mutex_);
    const EventTapRecord* record = eventTapRecord(tap);
    return record && record->valid;
}

std::vector<Desktop::EventTapInfo> Desktop::eventTaps() const {
    std::lock_guard lock(mutex_);
    std::vector<EventTapInfo> taps;
    for (const EventTapRecord& r : eventTapRecords_) {
        taps.push_back(EventTapInfo{r.id, r.mask, r.enabled, r.valid, bool(r.source)});
    }
    return taps;
}

void Desktop::refuseEventTaps(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseEventTaps_ = refuse;
}

void Desktop::disableEventTap(std::uint64_t tap, std::uint32_t notice) {
    std::lock_guard lock(mutex_);
    EventTapRecord* record = eventTapRecord(tap);
    if (record == nullptr) {
        return;
    }
    record->enabled = false;
    InputEvent event;
    event.type = notice;
    event.flags = modifierFlags_;
    event.location = pointerLocation_;
    // Queued as a notice: the drain calls the callback with it but never routes or applies it, and
    // it is delivered even though the tap is now disabled.
    record->queue.push_back(TapDelivery{event, true, false});
    record->source.signal();
}

void Desktop::invalidateEventTap(std::uint64_t tap) {
    std::lock_guard lock(mutex_);
    if (EventTapRecord* record = eventTapRecord(tap)) {
        record->valid = false;
        record->enabled = false;
        // Deliveries still queued are discarded, not passed to older taps.
        record->queue.clear();
    }
}

// ---- Routing

void Desktop::routeInputEventLocked(const TapDelivery& delivery, std::uint64_t before) {
    const InputEvent& event = delivery.event;
    const std::uint64_t bit = eventMaskBit(event.type);
    const bool hidden = secureInput_ && isKeyboardEvent(event.type);
    // Taps are tried newest first; under secure input keyboard events skip every tap. `before`
    // excludes the tap that just handled the event and all newer ones. Example: taps 1, 2, 3, and
    // tap 3 does not swallow: before is 3, so tap 2 is tried next.
    for (auto it = eventTapRecords_.rbegin(); !hidden && it != eventTapRecords_.rend(); ++it) {
        EventTapRecord& tap = *it;
        // A tap takes an event only if it is enabled, valid, attached to a run loop and its mask
        // has the event's bit.
        if (tap.id >= before || !tap.enabled || !tap.valid || !tap.source ||
            (tap.mask & bit) == 0) {
            continue;
        }
        tap.queue.push_back(delivery);
        tap.source.signal();
        // The first matching tap takes the event; the rest of the route waits for that tap's
        // drain.
        return;
    }
    // A flagsChanged event deferred by afterTaps timing changes the state here, after every tap
    // has seen it.
    if (delivery.changesStateAtEnd) {
        applyInputEventLocked(event);
    }
    // An event the hot keys take reaches neither the application nor the record.
    if (hotKeysTakeLocked(event)) {
        return;
    }
    // Recorded against the frontmost pid, or 0 without one; keyboard events handed to the active
    // application's receiver are recorded against its own pid instead.
    std::int32_t pid = scene_.frontmost.value_or(0);
    if (applicationActive_ && applicationKeyReceiver_ && isKeyboardEvent(event.type)) {
        pid = scene_.ownPid;
        applicationKeys_.push_back(event);
        applicationKeySource_.signal();
    }
    record(EventKind::inputEventDelivered, pid, 0, inputEventText(event));
}

void Desktop::drainEventTap(std::uint64_t tap) {
    for (;;) {
        TapDelivery delivery;
        std::shared_ptr<const EventTapCallback> callback;
        {
            std::lock_guard lock(mutex_);
            EventTapRecord* record = eventTapRecord(tap);
            if (record == nullptr || record->queue.empty()) {
                return;
            }
            delivery = record->queue.front();
            record->queue.pop_front();
            // The tap was disabled after the event was queued to it: the event skips the callback
            // and goes on to older taps.
            if (!delivery.notice && !record->enabled) {
                // Switched off after the event reached it: the event goes past.
                routeInputEventLocked(delivery, tap);
                continue;
            }
            callback = record->callback;
        }
        // Called with the lock released so the callback can call back into the Desktop.
        const bool swallowed = (*callback)(delivery.event.type, delivery.event);
        // A notice is never routed or applied, whatever the callback returns.
        if (delivery.notice) {
            continue;
        }
        std::lock_guard lock(mutex_);
        if (!swallowed) {
            routeInputEventLocked(delivery, tap);
            continue;
        }
        // A swallowed event still makes its deferred state change, so held keys and flags follow
        // what the person did; hot keys see it only when hotKeysSeeSwallowed_ is set.
        if (delivery.changesStateAtEnd) {
            applyInputEventLocked(delivery.event);
        }
        if (hotKeysSeeSwallowed_) {
            hotKeysTakeLocked(delivery.event);
        }
    }
}

// ---- The application's keys

std::uint64_t Desktop::setApplicationKeyReceiver(Executor& mainLoop, KeyReceiver receiver) {
    // Made outside the lock; the source it replaces goes after the lock.
    Source source = mainLoop.makeSource([weak = weak_from_this()] {
        if (auto desktop = weak.lock()) {
            desktop->drainApplicationKeys();
        }
    });
    std::lock_guard lock(mutex_);
    std::swap(applicationKeySource_, source);
    // Keys queued for the previous receiver are dropped; the previous source, swapped into
    // `source`, is destroyed after unlocking.
    applicationKeyReceiver_ = std::make_shared<const KeyReceiver>(std::move(receiver));
    applicationKeys_.clear();
    // The returned id names this registration; once another receiver is set, removing by an older
    // id does nothing.
    return ++applicationKeyReceiverId_;
}

void Desktop::removeApplicationKeyReceiver(std::uint64_t receiver) {
    Source source;
    std::shared_ptr<const KeyReceiver> removed;
    std::lock_guard lock(mutex_);
    // A stale id leaves the current receiver in place.
    if (receiver == applicationKeyReceiverId_) {
        std::swap(applicationKeySource_, source);
        std::swap(applicationKeyReceiver_, removed);
        applicationKeys_.clear();
    }
}

void Desktop::setApplicationActive(bool active) {
    std::lock_guard lock(mutex_);
    applicationActive_ = active;
}

void Desktop::drainApplicationKeys() {
    for (;;) {
        InputEvent event;
        std::shared_ptr<const KeyReceiver> receiver;
        {
            std::lock_guard lock(mutex_);
            // Draining stops when the queue empties or the receiver has been removed.
            if (applicationKeys_.empty() || !applicationKeyReceiver_) {
                return;
            }
            event = applicationKeys_.front();
            applicationKeys_.pop_front();
            // The receiver is copied so it survives a removal while it runs outside the lock.
            receiver = applicationKeyReceiver_;
        }
        (*receiver)(event);
    }
}

// ---- State

void Desktop::applyInputEventLocked(const InputEvent& event) {
    switch (event.type) {
    case EventType::keyDown:
    case EventType::keyUp:
        // Key codes beyond keysDown_ change no key state, but the flags are still taken from the
        // event.
        if (event.keyCode < keysDown_.size()) {
            keysDown_[event.keyCode] = event.type == EventType::keyDown;
        }
        modifierFlags_ = event.flags;
        break;
    case EventType::flagsChanged:
        // Each flag change reports one modifier key going down or up.
        if (event.keyCode < keysDown_.size()) {
            // The event does not say whether the key went down or up, so its state is toggled;
            // modifier() posts only real changes to keep this in step.
            keysDown_[event.keyCode] = !keysDown_[event.keyCode];
        }
        modifierFlags_ = event.flags;
        break;
    case EventType::leftMouseDown:
    case EventType::leftMouseUp:
    case EventType::rightMouseDown:
    case EventType::rightMouseUp:
    case EventType::otherMouseDown:
    case EventType::otherMouseUp:
        // Button events also move the pointer to where they happened.
        mouseButtons_ = pressedButtonsAfter(event.type, mouseButtons_);
        pointerLocation_ = event.location;
        break;
    case EventType::mouseMoved:
    case EventType::leftMouseDragged:
        pointerLocation_ = event.location;
        break;
    default:
        break;
    }
}

void Desktop::postInputEvent(const InputEvent& event, InputRoute route) {
    std::lock_guard lock(mutex_);
    lastInputEventTime_ = event.timestamp;
    // Only a flagsChanged event on the taps route with afterTaps timing defers its state change;
    // every other event changes state before any tap sees it. Events on any other route only
    // change state and are neither routed nor recorded.
    const bool atEnd = route == InputRoute::taps && event.type == EventType::flagsChanged &&
                       modifierStateTiming_ == ModifierStateTiming::afterTaps;
    if (!atEnd) {
        applyInputEventLocked(event);
    }
    if (route == InputRoute::taps) {
        routeInputEventLocked(TapDelivery{event, false, atEnd},
                              std::numeric_limits<std::uint64_t>::max());
    }
}

void Desktop::setModifierStateTiming(ModifierStateTiming timing) {
    std::lock_guard lock(mutex_);
    modifierStateTiming_ = timing;
}

std::uint64_t Desktop::flagsState() const {
    std::lock_guard lock(mutex_);
    return modifierFlags_;
}

bool Desktop::keyState(std::uint16_t keyCode) const {
    std::lock_guard lock(mutex_);
    return keyCode < keysDown_.size() && keysDown_[keyCode];
}

bool Desktop::secureInput() const {
    std::lock_guard lock(mutex_);
    return secureInput_;
}

double Desktop::keyRepeatDelay() const {
    std::lock_guard lock(mutex_);
    return keyRepeatDelay_;
}

double Desktop::keyRepeatInterval() const {
    std::lock_guard lock(mutex_);
    return keyRepeatInterval_;
}

SwitcherCore::Point Desktop::pointerLocation() const {
    std::lock_guard lock(mutex_);
    return pointerLocation_;
}

std::uint64_t Desktop::lastInputEventTime() const {
    std::lock_guard lock(mutex_);
    return lastInputEventTime_;
}

std::uint32_t Desktop::pressedMouseButtons() const {
    std::lock_guard lock(mutex_);
    return mouseButtons_;
}

void Desktop::setPressedMouseButtons(std::uint32_t buttons) {
    std::lock_guard lock(mutex_);
    mouseButtons_ = buttons;
}

void Desktop::setSecureInput(bool on) {
    std::lock_guard lock(mutex_);
    secureInput_ = on;
}

void Desktop::setKeyRepeat(double delay, double interval) {
    std::lock_guard lock(mutex_);
    keyRepeatDelay_ = delay;
    keyRepeatInterval_ = interval;
}

void Desktop::setModifierFlags(std::uint64_t flags) {
    std::lock_guard lock(mutex_);
    modifierFlags_ = flags;
}

void Desktop::setKeyDown(std::uint16_t keyCode, bool down) {
    std::lock_guard lock(mutex_);
    if (keyCode < keysDown_.size()) {
        keysDown_[keyCode] = down;
    }
}

void Desktop::setPointerLocation(SwitcherCore::Point location) {
    std::lock_guard lock(mutex_);
    pointerLocation_ = location;
}

// ---- The facility

namespace {

class SimEventTap final : public EventTap {
public:
    SimEventTap(std::shared_ptr<Desktop> desktop, std::uint64_t id)
        : desktop_(std::move(desktop)), id_(id) {}
    // Destroying the wrapper removes the tap from the model.
    ~SimEventTap() override { desktop_->removeEventTap(id_); }

    void addToRunLoop(RunLoop& loop) override { desktop_->addEventTapToRunLoop(id_, loop); }
    void removeFromRunLoop() override { desktop_->removeEventTapFromRunLoop(id_); }
    void setEnabled(bool enabled) override { desktop_->setEventTapEnabled(id_, enabled); }
    bool isEnabled() const override { return desktop_->eventTapEnabled(id_); }
    bool isValid() const override { return desktop_->eventTapValid(id_); }

private:
    std::shared_ptr<Desktop> desktop_;
    std::uint64_t id_;
};

} // namespace

// Location, placement and options are ignored; null when the model refuses the tap.
std::unique_ptr<EventTap> SimEventInput::createTap(EventTapLocation, EventTapPlacement,
                                                   EventTapOptions, std::uint64_t mask,
                                                   EventTapCallback callback) {
    const auto id = desktop_->createEventTap(mask, std::move(callback));
    if (!id) {
        return nullptr;
    }
    return std::make_unique<SimEventTap>(desktop_, *id);
}

std::uint64_t SimEventInput::flagsState() {
    return desktop_->flagsState();
}

bool SimEventInput::keyState(std::uint16_t keyCode) {
    return desktop_->keyState(keyCode);
}

bool SimEventInput::isSecureEventInputEnabled() {
    return desktop_->secureInput();
}

double SimEventInput::keyRepeatDelay() {
    return desktop_->keyRepeatDelay();
}

double SimEventInput::keyRepeatInterval() {
    return desktop_->keyRepeatInterval();
}

SwitcherCore::Point SimEventInput::pointerLocation() {
    return desktop_->pointerLocation();
}

double SimEventInput::secondsSinceLastEvent() {
    const std::uint64_t now = clock_.uptimeNanoseconds();
    const std::uint64_t last = desktop_->lastInputEventTime();
    // Zero when the last event's time is not earlier than now.
    return now > last ? static_cast<double>(now - last) / 1e9 : 0.0;
}

std::uint32_t SimEventInput::pressedMouseButtons() {
    return desktop_->pressedMouseButtons();
}

InputEvent SimEventInput::event(std::uint32_t type, std::uint16_t keyCode) const {
    InputEvent e;
    e.type = type;
    e.keyCode = keyCode;
    // Flags and pointer come from the model's current state, the timestamp from the clock.
    e.flags = desktop_->flagsState();
    e.location = desktop_->pointerLocation();
    e.timestamp = clock_.uptimeNanoseconds();
    return e;
}

void SimEventInput::keyDown(std::uint16_t keyCode, bool autorepeat, Route route) {
    InputEvent e = event(EventType::keyDown, keyCode);
    e.autorepeat = autorepeat;
    desktop_->postInputEvent(e, route);
}

void SimEventInput::keyUp(std::uint16_t keyCode, Route route) {
    desktop_->postInputEvent(event(EventType::keyUp, keyCode), route);
}

void SimEventInput::press(std::uint16_t keyCode) {
    // Both halves use keyDown's and keyUp's default route.
    keyDown(keyCode);
    keyUp(keyCode);
}

void SimEventInput::modifier(std::uint16_t keyCode, bool down, Route route) {
    InputEvent e = event(EventType::flagsChanged, keyCode);
    const ModifierKey key = modifierKey(keyCode);
    // The flag stays set on release while the same modifier on the other side is held. Example:
    // both shift keys (56 and 60) down, releasing 56 keeps the shift flag.
    if (down || desktop_->keyState(key.twin)) {
        e.flags |= key.flag;
    } else {
        e.flags &= ~key.flag;
    }
    // The event toggles the key's state: post it only when the key really changes.
    if (desktop_->keyState(keyCode) == down) {
        desktop_->setModifierFlags(e.flags);
        return;
    }
    desktop_->postInputEvent(e, route);
}

void SimEventInput::pointer(std::uint32_t type, SwitcherCore::Point location, Route route) {
    // Key code 0; the given location replaces the current pointer location.
    InputEvent e = event(type, 0);
    e.location = location;
    desktop_->postInputEvent(e, route);
}

} // namespace platform::sim

/*
 * Simulates the system hot-key facility on the Desktop model. Registrations are records under the
 * desktop mutex; key events routed through hotKeysTakeLocked are matched against them, and a match
 * queues a pressed or released hot-key event and signals a main-loop source. drainHotKeyEvents,
 * run by that source, pops events one at a time, offers each to the installed handlers newest
 * first with the lock released, and records the outcome. SimHotKeys wraps installs and
 * registrations in handles whose destruction removes them again, and reads symbolic hot-key state
 * from the shared file.
 */
#include "platform/sim/DesktopHotKeys.h"

#include "platform/posix/SymbolicHotKeyFile.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

namespace platform::sim {

namespace {

// Only this key is checked against the system hot keys in hotKeysTakeLocked.
constexpr std::uint16_t tabKeyCode = 48;

// The hot-key modifier mask of an event's flags.
std::uint32_t hotKeyModifiers(std::uint64_t flags) {
    // Flags other than these four are ignored, so they never keep a combination from matching.
    std::uint32_t modifiers = 0;
    if ((flags & EventFlags::command) != 0) {
        modifiers |= HotKeyModifiers::cmdKey;
    }
    if ((flags & EventFlags::shift) != 0) {
        modifiers |= HotKeyModifiers::shiftKey;
    }
    if ((flags & EventFlags::option) != 0) {
        modifiers |= HotKeyModifiers::optionKey;
    }
    if ((flags & EventFlags::control) != 0) {
        modifiers |= HotKeyModifiers::controlKey;
    }
    return modifiers;
}

// The four characters of a signature, '?' for a byte that is not printable.
std::string signatureText(std::uint32_t signature) {
    std::string text;
    // Most significant byte first, so the characters come out in the signature's written order.
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<char>((signature >> shift) & 0xFF);
        // Bytes of 0x7F and above fail this range test whether char is signed or not.
        text.push_back(byte >= 0x20 && byte < 0x7F ? byte : '?');
    }
    return text;
}

bool handles(const std::vector<EventTypeSpec>& types, const HotKeyEvent& event) {
    // A handler takes an event when any one of its specs matches both class and kind.
    return std::any_of(types.begin(), types.end(), [&](const EventTypeSpec& type) {
        return type.eventClass == event.eventClass && type.eventKind == event.kind;
    });
}

} // namespace

// ---- The facility

std::optional<std::uint64_t> Desktop::installHotKeyHandler(Executor& mainLoop,
                                                           std::span<const EventTypeSpec> types,
                                                           HotKeyEventHandler handler) {
    // Made outside the lock; kept only by the first handler.
    Source source = mainLoop.makeSource([weak = weak_from_this()] {
        // The source holds the desktop weakly, so a signal after the desktop is gone drains
        // nothing.
        if (auto desktop = weak.lock()) {
            desktop->drainHotKeyEvents();
        }
    });
    std::lock_guard lock(mutex_);
    // A refused install or an empty handler gets no id, and the prepared source is dropped.
    if (refuseHotKeyHandlers_ || !handler) {
        return std::nullopt;
    }
    // The first handler's source is kept from then on; later installs drop theirs. Events queued
    // before any handler existed are delivered by signalling at once.
    if (!hotKeySource_) {
        std::swap(hotKeySource_, source);
        if (!hotKeyQueue_.empty()) {
            hotKeySource_.signal();
        }
    }
    // Ids come from a counter and are not reused; the handler is shared so drainHotKeyEvents can
    // call it after releasing the lock.
    hotKeyHandlers_.push_back(HotKeyHandlerRecord{
        nextHotKeyHandler_++, std::vector<EventTypeSpec>(types.begin(), types.end()),
        std::make_shared<const HotKeyEventHandler>(std::move(handler))});
    return hotKeyHandlers_.back().id;
}

void Desktop::removeHotKeyHandler(std::uint64_t handler) {
    // Declared before the lock, so the moved record and its handler are destroyed after the lock
    // is released.
    std::vector<HotKeyHandlerRecord> removed; // released after the lock
    std::lock_guard lock(mutex_);
    auto it = std::find_if(hotKeyHandlers_.begin(), hotKeyHandlers_.end(),
                           [&](const HotKeyHandlerRecord& r) { return r.id == handler; });
    if (it != hotKeyHandlers_.end()) {
        removed.push_back(std::move(*it));
        // A drain that already gathered this handler can still call it for the event in hand.
        hotKeyHandlers_.erase(it);
    }
}

std::optional<std::uint64_t> Desktop::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                                     EventHotKeyID id) {
    std::lock_guard lock(mutex_);
    OSStatus status = HotKeyStatus::noErr;
    const auto combination = std::make_pair(keyCode, modifiers);
    // A combination is taken when a test marked it or an existing registration uses it; taken wins
    // over invalid.
    const bool taken =
        std::find(takenHotKeyCombinations_.begin(), takenHotKeyCombinations_.end(), combination) !=
            takenHotKeyCombinations_.end() ||
        std::any_of(hotKeyRecords_.begin(), hotKeyRecords_.end(), [&](const HotKeyInfo& r) {
            return r.keyCode == keyCode && r.modifiers == modifiers;
        });
    if (taken) {
        status = HotKeyStatus::eventHotKeyExistsErr;
    } else if (keyCode >= systemHotKeyKeys_.size() ||
               std::find(refusedHotKeyIDs_.begin(), refusedHotKeyIDs_.end(), id.id) !=
                   refusedHotKeyIDs_.end()) {
        // Key codes beyond the system-key table and refused ids are invalid.
        status = HotKeyStatus::eventHotKeyInvalidErr;
    }
    char detail[96];
    std::snprintf(detail, sizeof detail, "id %u key %u modifiers %u status %d", id.id, keyCode,
                  modifiers, status);
    // Every attempt is recorded with its status, successful or not.
    record(EventKind::hotKeyRegistered, 0, 0, detail);
    if (status != HotKeyStatus::noErr) {
        return std::nullopt;
    }
    // New registrations start unpressed; the registration number comes from nextHotKey_, apart
    // from the caller's id.
    hotKeyRecords_.push_back(HotKeyInfo{nextHotKey_++, keyCode, modifiers, id, false});
    return hotKeyRecords_.back().registration;
}

void Desktop::unregisterHotKey(std::uint64_t registration) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(hotKeyRecords_.begin(), hotKeyRecords_.end(),
                           [&](const HotKeyInfo& r) { return r.registration == registration; });
    // An unknown or already removed registration is ignored and not recorded.
    if (it == hotKeyRecords_.end()) {
        return;
    }
    record(EventKind::hotKeyUnregistered, 0, 0, "id " + std::to_string(it->id.id));
    hotKeyRecords_.erase(it);
}

// ---- Knobs and inspection

std::vector<Desktop::HotKeyInfo> Desktop::hotKeys() const {
    std::lock_guard lock(mutex_);
    return hotKeyRecords_;
}

std::size_t Desktop::hotKeyHandlerCount() const {
    std::lock_guard lock(mutex_);
    return hotKeyHandlers_.size();
}

void Desktop::refuseHotKeyHandlers(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseHotKeyHandlers_ = refuse;
}

void Desktop::refuseHotKeyID(std::uint32_t id, bool refuse) {
    std::lock_guard lock(mutex_);
    // Erasing first keeps each id in the list at most once, however often it is refused.
    std::erase(refusedHotKeyIDs_, id);
    if (refuse) {
        refusedHotKeyIDs_.push_back(id);
    }
}

void Desktop::takeHotKeyCombination(std::uint32_t keyCode, std::uint32_t modifiers, bool taken) {
    std::lock_guard lock(mutex_);
    const auto combination = std::make_pair(keyCode, modifiers);
    // As with ids, each combination is listed at most once.
    std::erase(takenHotKeyCombinations_, combination);
    if (taken) {
        takenHotKeyCombinations_.push_back(combination);
    }
}

void Desktop::setHotKeysRefireOnModifierChange(bool refire) {
    std::lock_guard lock(mutex_);
    hotKeysRefire_ = refire;
}

void Desktop::setHotKeysSeeSwallowedEvents(bool see) {
    std::lock_guard lock(mutex_);
    hotKeysSeeSwallowed_ = see;
}

void Desktop::postHotKeyEvent(const HotKeyEvent& event) {
    std::lock_guard lock(mutex_);
    // Posted events join the queue behind matched ones and reach handlers through the same drain.
    hotKeyQueue_.push_back(event);
    hotKeySource_.signal();
}

// ---- Routing

bool Desktop::systemHotKeyEnabledLocked(std::int32_t hotKey) {
    // Read as the layer reads it: a state that cannot be read leaves the hot key enabled.
    posix::SymbolicHotKeyPath path;
    // Without a path or a readable file the hot key counts as enabled, so Command-Tab is still
    // taken.
    if (!posix::symbolicHotKeyPath(path)) {
        return true;
    }
    const auto keys = posix::readSymbolicHotKeys(path.data());
    return !keys || keys->enabled(hotKey);
}

void Desktop::queueHotKeyEventLocked(const HotKeyInfo& hotKey, std::uint32_t kind, double time) {
    hotKeyQueue_.push_back(HotKeyEvent{HotKeyEventClass::keyboard, kind, time, hotKey.id});
    hotKeySource_.signal();
}

bool Desktop::hotKeysTakeLocked(const InputEvent& event) {
    const double time = secondsFromNanoseconds(event.timestamp);
    const std::uint16_t key = event.keyCode;
    switch (event.type) {
    case EventType::keyDown: {
        // Key codes outside the table are never taken.
        if (key >= systemHotKeyKeys_.size()) {
            return false;
        }
        const std::uint32_t modifiers = hotKeyModifiers(event.flags);
        if (key == tabKeyCode) {
            // Command alone is system hot key 1 and Command-Shift is 2; any other modifiers leave
            // Tab to the registrations.
            const std::int32_t system =
                modifiers == HotKeyModifiers::cmdKey                                 ? 1
                : modifiers == (HotKeyModifiers::cmdKey | HotKeyModifiers::shiftKey) ? 2
                                                                                     : 0;
            if (system != 0 && systemHotKeyEnabledLocked(system)) {
                // Marking the key lets its key-up be taken too, without releasing any
                // registration.
                systemHotKeyKeys_[key] = true;
                record(EventKind::systemHotKeyUsed, 0, 0, std::to_string(system));
                return true;
            }
        }
        for (HotKeyInfo& hotKey : hotKeyRecords_) {
            if (hotKey.keyCode != key || hotKey.modifiers != modifiers) {
                continue;
            }
            // An autorepeat of a held hot key is taken but queues nothing; after a refire released
            // it, the next autorepeat key-down queues pressed again.
            if (!(event.autorepeat && hotKey.pressed)) {
                hotKey.pressed = true;
                queueHotKeyEventLocked(hotKey, HotKeyEventKind::pressed, time);
            }
            // The first matching record handles the key; registerHotKey keeps combinations unique.
            return true;
        }
        return false;
    }
    case EventType::keyUp: {
        // exchange clears the mark as it reads it, so only the first key-up after a system hot key
        // is taken.
        if (key < systemHotKeyKeys_.size() && std::exchange(systemHotKeyKeys_[key], false)) {
            return true;
        }
        bool taken = false;
        // Matched by key alone, so letting go of a modifier first does not leave a hot key
        // pressed; every pressed record of this key is released.
        for (HotKeyInfo& hotKey : hotKeyRecords_) {
            if (hotKey.keyCode == key && hotKey.pressed) {
                hotKey.pressed = false;
                queueHotKeyEventLocked(hotKey, HotKeyEventKind::released, time);
                taken = true;
            }
        }
        return taken;
    }
    case EventType::flagsChanged:
        // A modifier change is never taken; with refire on, it releases held hot keys whose
        // modifiers no longer match exactly.
        if (hotKeysRefire_) {
            refireHeldHotKeysLocked(event);
        }
        return false;
    default:
        return false;
    }
}

void Desktop::refireHeldHotKeysLocked(const InputEvent& event) {
    const std::uint32_t modifiers = hotKeyModifiers(event.flags);
    for (HotKeyInfo& hotKey : hotKeyRecords_) {
        // A hot key registered with Command alone, held while Shift is added, sees Command and
        // Shift, which differ, so it is released here.
        if (hotKey.pressed && hotKey.modifiers != modifiers) {
            hotKey.pressed = false;
            queueHotKeyEventLocked(hotKey, HotKeyEventKind::released,
                                   secondsFromNanoseconds(event.timestamp));
        }
    }
}

void Desktop::drainHotKeyEvents() {
    for (;;) {
        HotKeyEvent event;
        std::vector<std::shared_ptr<const HotKeyEventHandler>> handlers; // newest first
        {
            std::lock_guard lock(mutex_);
            if (hotKeyQueue_.empty()) {
                return;
            }
            event = hotKeyQueue_.front();
            hotKeyQueue_.pop_front();
            // Handlers are gathered newest first under the lock and called without it, so a
            // handler may install, remove or register without deadlock.
            for (auto it = hotKeyHandlers_.rbegin(); it != hotKeyHandlers_.rend(); ++it) {
                if (handles(it->types, event)) {
                    handlers.push_back(it->handler);
                }
            }
        }
        // The first handler answering other than eventNotHandledErr ends the chain; with no
        // handler the status stays eventNotHandledErr.
        OSStatus status = HotKeyStatus::eventNotHandledErr;
        for (const auto& handler : handlers) {
            status = (*handler)(event);
            if (status != HotKeyStatus::eventNotHandledErr) {
                break;
            }
        }
        char detail[96];
        // Events posted without an id are recorded as such.
        if (event.hotKeyID) {
            std::snprintf(detail, sizeof detail, "kind %u signature %s id %u status %d", event.kind,
                          signatureText(event.hotKeyID->signature).c_str(), event.hotKeyID->id,
                          status);
        } else {
            std::snprintf(detail, sizeof detail, "kind %u no id status %d", event.kind, status);
        }
        // The lock is retaken only to record; the loop then takes the next event, including any
        // the handlers queued.
        std::lock_guard lock(mutex_);
        record(EventKind::hotKeyEventHandled, 0, 0, detail);
    }
}

// ---- The facility's objects

namespace {

// A handle that ends what it names on the desktop when it goes: an installed handler, a
// registered hot key.
template <typename Handle, void (Desktop::*end)(std::uint64_t)>
class DesktopHandle final : public Handle {
public:
    // The handle shares ownership of the desktop, so the end call on destruction always finds it
    // alive.
    DesktopHandle(std::shared_ptr<Desktop> desktop, std::uint64_t id)
        : desktop_(std::move(desktop)), id_(id) {}
    ~DesktopHandle() override { ((*desktop_).*end)(id_); }

private:
    std::shared_ptr<Desktop> desktop_;
    std::uint64_t id_;
};

using SimInstalledEventHandler =
    DesktopHandle<InstalledEventHandler, &Desktop::removeHotKeyHandler>;
using SimRegisteredHotKey = DesktopHandle<RegisteredHotKey, &Desktop::unregisterHotKey>;

} // namespace

std::unique_ptr<InstalledEventHandler>
SimHotKeys::installEventHandler(std::span<const EventTypeSpec> types, HotKeyEventHandler handler) {
    // Installed on the scheduler's main loop, where the drain and so the handlers then run.
    const auto id =
        desktop_->installHotKeyHandler(scheduler_.mainLoop(), types, std::move(handler));
    if (!id) {
        return nullptr;
    }
    return std::make_unique<SimInstalledEventHandler>(desktop_, *id);
}

std::unique_ptr<RegisteredHotKey>
SimHotKeys::registerEventHotKey(std::uint32_t keyCode, std::uint32_t modifiers, EventHotKeyID id) {
    const auto registration = desktop_->registerHotKey(keyCode, modifiers, id);
    if (!registration) {
        return nullptr;
    }
    return std::make_unique<SimRegisteredHotKey>(desktop_, *registration);
}

std::optional<bool> SimHotKeys::isSymbolicHotKeyEnabled(std::int32_t hotKey) {
    posix::SymbolicHotKeyPath path;
    // Unknown hot keys and a missing path give no answer, unlike the routing check, which counts
    // the key as enabled.
    if (!posix::SymbolicHotKeys::isKnown(hotKey) || !posix::symbolicHotKeyPath(path)) {
        return std::nullopt;
    }
    const auto keys = posix::readSymbolicHotKeys(path.data(), false);
    // An unreadable file also gives no answer.
    if (!keys) {
        return std::nullopt;
    }
    return keys->enabled(hotKey);
}

} // namespace platform::sim

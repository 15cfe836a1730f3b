#pragma once

// System-wide hot keys: a key with an exact set of modifiers that the system reports to this
// application whichever application is in front, also while secure input hides keys from the
// event taps. A registered hot key is pressed at its key-down and released at its key-up; each
// press and release reaches the application's installed event handler on the main loop, as an
// event of class keyboard carrying the hot key's id.

#include "platform/FourCharCode.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace platform {

using OSStatus = std::int32_t;

// The event manager's status codes used here.
struct HotKeyStatus {
    static constexpr OSStatus noErr = 0;
    // A handler's answer for an event it leaves to the next handler.
    static constexpr OSStatus eventNotHandledErr = -9874;
    // The key and modifiers are already another hot key's.
    static constexpr OSStatus eventHotKeyExistsErr = -9878;
    // The system refuses the hot key.
    static constexpr OSStatus eventHotKeyInvalidErr = -9879;
};

struct HotKeyEventClass {
    static constexpr std::uint32_t keyboard = fourCharCode("keyb");
};

struct HotKeyEventKind {
    static constexpr std::uint32_t pressed = 5;
    static constexpr std::uint32_t released = 6;
};

// The modifier mask of a hot key; a hot key matches only its exact set.
struct HotKeyModifiers {
    static constexpr std::uint32_t cmdKey = 256;
    static constexpr std::uint32_t shiftKey = 512;
    static constexpr std::uint32_t optionKey = 2048;
    static constexpr std::uint32_t controlKey = 4096;
};

// A hot key's identity: the registering application's signature and its own number.
struct EventHotKeyID {
    std::uint32_t signature = 0;
    std::uint32_t id = 0;
    friend bool operator==(const EventHotKeyID&, const EventHotKeyID&) = default;
};

struct EventTypeSpec {
    std::uint32_t eventClass = 0;
    std::uint32_t eventKind = 0;
};

// An event as a handler receives it.
struct HotKeyEvent {
    std::uint32_t eventClass = HotKeyEventClass::keyboard;
    std::uint32_t kind = HotKeyEventKind::pressed;
    // Uptime seconds when the event happened.
    double time = 0;
    // The hot key's identity, read from the event's direct object; none when the event carries
    // none (reading the parameter fails).
    std::optional<EventHotKeyID> hotKeyID;
};

// Answers HotKeyStatus::noErr for an event it handled, eventNotHandledErr to pass it on.
using HotKeyEventHandler = std::function<OSStatus(const HotKeyEvent& event)>;

// An installed event handler; destroying the handle removes it. Main thread.
class InstalledEventHandler {
public:
    virtual ~InstalledEventHandler() = default;
};

// A registered hot key; destroying the handle unregisters it. Main thread.
class RegisteredHotKey {
public:
    virtual ~RegisteredHotKey() = default;
};

// Main thread only.
class HotKeys {
public:
    virtual ~HotKeys() = default;

    // Installs `handler` on the application's event dispatcher for the events of `types`; it
    // runs on the main loop. Handlers are asked newest first until one handles the event. None
    // when the system refuses.
    virtual std::unique_ptr<InstalledEventHandler>
    installEventHandler(std::span<const EventTypeSpec> types, HotKeyEventHandler handler) = 0;

    // Registers the hot key of `keyCode` (a virtual key code) with exactly `modifiers`. None when
    // the system refuses it, or when the combination is taken.
    virtual std::unique_ptr<RegisteredHotKey>
    registerEventHotKey(std::uint32_t keyCode, std::uint32_t modifiers, EventHotKeyID id) = 0;

    // Whether the system's own symbolic hot key `hotKey` (1: Command-Tab, 2: Command-Shift-Tab)
    // is switched on now. None when its state cannot be read at once; never waits.
    virtual std::optional<bool> isSymbolicHotKeyEnabled(std::int32_t hotKey) = 0;
};

} // namespace platform

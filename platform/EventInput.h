#pragma once

// Keyboard and pointer events before any application sees them: session event taps that may
// swallow an event, and the system's own view of the keyboard (modifier flags, keys held, secure
// input, key-repeat settings) and of the pointer.

#include "core/Geometry.h"
#include "platform/Runtime.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// Event types as a tap sees them (the system's raw values).
struct EventType {
    static constexpr std::uint32_t leftMouseDown = 1;
    static constexpr std::uint32_t leftMouseUp = 2;
    static constexpr std::uint32_t rightMouseDown = 3;
    static constexpr std::uint32_t rightMouseUp = 4;
    static constexpr std::uint32_t mouseMoved = 5;
    static constexpr std::uint32_t leftMouseDragged = 6;
    static constexpr std::uint32_t keyDown = 10;
    static constexpr std::uint32_t keyUp = 11;
    static constexpr std::uint32_t flagsChanged = 12;
    static constexpr std::uint32_t otherMouseDown = 25;
    static constexpr std::uint32_t otherMouseUp = 26;
    // Notices, not events: the system switched the tap off because its callback took too long, or
    // because of user input (secure input starting, for one). They reach the tap's callback
    // whatever its mask says.
    static constexpr std::uint32_t tapDisabledByTimeout = 0xFFFFFFFE;
    static constexpr std::uint32_t tapDisabledByUserInput = 0xFFFFFFFF;
};

// The mask bit of an event type; 0 for a type a mask cannot hold (the notices among them).
constexpr std::uint64_t eventMaskBit(std::uint32_t type) {
    return type < 64 ? std::uint64_t{1} << type : 0;
}

// Modifier flags of an event and of the keyboard state.
struct EventFlags {
    static constexpr std::uint64_t shift = 0x20000;
    static constexpr std::uint64_t control = 0x40000;
    static constexpr std::uint64_t option = 0x80000;
    static constexpr std::uint64_t command = 0x100000;
};

// One event as a tap receives it.
struct InputEvent {
    std::uint32_t type = 0;
    // The virtual key code of a keyboard event.
    std::uint16_t keyCode = 0;
    // A key-down made by the key-repeat of a held key.
    bool autorepeat = false;
    std::uint64_t flags = 0;
    // The pointer, in global coordinates (origin at the top left, y downwards).
    SwitcherCore::Point location{0, 0};
    // Uptime nanoseconds when the event happened.
    std::uint64_t timestamp = 0;

    friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// Called on the tap's run loop with each event the tap receives; answers true to swallow the
// event, so that no later tap and no application sees it.
using EventTapCallback = std::function<bool(std::uint32_t type, const InputEvent& event)>;

enum class EventTapLocation : std::uint8_t {
    session, // events entering the login session
};

enum class EventTapPlacement : std::uint8_t {
    headInsert, // before the taps that exist already
};

enum class EventTapOptions : std::uint8_t {
    default_, // the tap may swallow events
};

// One event tap: its port and its run-loop source. The tap is enabled when created; it receives
// events once its source is on a run loop. Destroying the handle invalidates the port and removes
// the source. Owner's thread only.
class EventTap {
public:
    virtual ~EventTap() = default;

    // Puts the tap's source on `loop`, where the callback then runs. The tap must be removed from
    // it (or destroyed) before the loop goes away.
    virtual void addToRunLoop(RunLoop& loop) = 0;
    // Takes the source off its run loop again.
    virtual void removeFromRunLoop() = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
    // False once the system invalidated the tap's port; such a tap receives nothing any more.
    virtual bool isValid() const = 0;
};

class EventInput {
public:
    virtual ~EventInput() = default;

    // A new tap whose callback receives the event types of `mask` (one bit per type, see
    // eventMaskBit); none when the process is not trusted for Accessibility or the system
    // refuses. Any thread.
    virtual std::unique_ptr<EventTap> createTap(EventTapLocation location,
                                                EventTapPlacement placement,
                                                EventTapOptions options, std::uint64_t mask,
                                                EventTapCallback callback) = 0;

    // The modifier flags of the combined session state.
    virtual std::uint64_t flagsState() = 0;
    // Whether the key is down in the hardware (HID system) state.
    virtual bool keyState(std::uint16_t keyCode) = 0;
    // While secure input is on (a password field has focus), key events reach no tap.
    virtual bool isSecureEventInputEnabled() = 0;
    // The user's key-repeat settings in seconds, as the system reports them: any value, not
    // necessarily finite or positive.
    virtual double keyRepeatDelay() = 0;
    virtual double keyRepeatInterval() = 0;
    // Where the pointer is now, in global coordinates.
    virtual SwitcherCore::Point pointerLocation() = 0;
    // Seconds since the last input event of any type (combined session state).
    virtual double secondsSinceLastEvent() = 0;
    // The mouse buttons pressed now, one bit each (left 0, right 1, others above).
    virtual std::uint32_t pressedMouseButtons() = 0;
};

} // namespace platform

#pragma once

// The simulated event input: session event taps and the keyboard and pointer state, answered
// from the Desktop model (Desktop.h, "Event input"), and the scripted event source that tests
// and simulation scripts type and click with.

#include "platform/Clock.h"
#include "platform/EventInput.h"
#include "platform/sim/Desktop.h"

#include <array>
#include <memory>
#include <string_view>

namespace platform::sim {

class SimEventInput final : public EventInput {
public:
    // Events made here are stamped with `clock`'s uptime.
    SimEventInput(std::shared_ptr<Desktop> desktop, Clock& clock)
        : desktop_(std::move(desktop)), clock_(clock) {}

    std::unique_ptr<EventTap> createTap(EventTapLocation location, EventTapPlacement placement,
                                        EventTapOptions options, std::uint64_t mask,
                                        EventTapCallback callback) override;
    std::uint64_t flagsState() override;
    bool keyState(std::uint16_t keyCode) override;
    bool isSecureEventInputEnabled() override;
    double keyRepeatDelay() override;
    double keyRepeatInterval() override;
    SwitcherCore::Point pointerLocation() override;
    // From the stamp of the last event posted to the desktop (its clock's start before any).
    double secondsSinceLastEvent() override;
    std::uint32_t pressedMouseButtons() override;

    // ---- The scripted event source. Each event carries the current flags and pointer location
    // and is stamped now; `route` lost changes the state without any tap or application seeing
    // the event.
    using Route = Desktop::InputRoute;

    void keyDown(std::uint16_t keyCode, bool autorepeat = false, Route route = Route::taps);
    void keyUp(std::uint16_t keyCode, Route route = Route::taps);
    // A key-down followed by its key-up.
    void press(std::uint16_t keyCode);
    // A modifier key (Command 55 or 54, Shift 56 or 60, Control 59 or 62, Option 58 or 61)
    // pressed or released: a flag change whose flags hold the modifier while either key of it
    // is down.
    void modifier(std::uint16_t keyCode, bool down, Route route = Route::taps);
    // A pointer event of `type` at `location` (the pointer moves there).
    void pointer(std::uint32_t type, SwitcherCore::Point location, Route route = Route::taps);

    // Virtual key codes the tests and scripts use.
    static constexpr std::uint16_t tab = 48;
    static constexpr std::uint16_t escape = 53;
    static constexpr std::uint16_t returnKey = 36;
    static constexpr std::uint16_t keypadEnter = 76;
    static constexpr std::uint16_t leftArrow = 123;
    static constexpr std::uint16_t rightArrow = 124;
    static constexpr std::uint16_t downArrow = 125;
    static constexpr std::uint16_t upArrow = 126;
    static constexpr std::uint16_t command = 55;
    static constexpr std::uint16_t rightCommand = 54;
    static constexpr std::uint16_t shift = 56;
    static constexpr std::uint16_t rightShift = 60;
    static constexpr std::uint16_t option = 58;
    static constexpr std::uint16_t control = 59;

    // The keys a script or a test names: the named keys, then the letters and digits of the
    // ANSI layout.
    struct KeyName {
        std::string_view name;
        std::uint16_t keyCode;
    };
    // clang-format off
    static constexpr std::array<KeyName, 44> keyNames = {{
        {"tab", tab}, {"escape", escape}, {"return", returnKey}, {"enter", keypadEnter},
        {"left", leftArrow}, {"right", rightArrow}, {"up", upArrow}, {"down", downArrow},
        {"a", 0},  {"s", 1},  {"d", 2},  {"f", 3},  {"h", 4},  {"g", 5},  {"z", 6},  {"x", 7},
        {"c", 8},  {"v", 9},  {"b", 11}, {"q", 12}, {"w", 13}, {"e", 14}, {"r", 15}, {"y", 16},
        {"t", 17}, {"o", 31}, {"u", 32}, {"i", 34}, {"p", 35}, {"l", 37}, {"j", 38}, {"k", 40},
        {"n", 45}, {"m", 46}, {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"5", 23}, {"6", 22},
        {"7", 26}, {"8", 28}, {"9", 25}, {"0", 29},
    }};
    // clang-format on

private:
    InputEvent event(std::uint32_t type, std::uint16_t keyCode) const;

    std::shared_ptr<Desktop> desktop_;
    Clock& clock_;
};

} // namespace platform::sim

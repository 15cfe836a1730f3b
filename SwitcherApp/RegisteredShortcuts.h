#pragma once

// The hot keys of the switcher: Command-Tab and Command-Shift-Tab (ids 1 and 2), and the keys of
// a running session (ids 10 to 27), each with Command (even ids) and with Command-Shift (odd
// ids).

#include <array>
#include <cstdint>
#include <optional>

namespace SwitcherApp {

class RegisteredShortcuts {
public:
    static constexpr std::uint16_t tabKeyCode = 48;
    // The session keys in id order: Escape, Left, Right, Down, Up, W, Q, Return, keypad Enter.
    static constexpr std::array<std::uint16_t, 9> sessionKeyCodes = {53, 123, 124, 125, 126,
                                                                     13, 12,  36,  76};
    static constexpr std::uint32_t firstSessionID = 10;
    static constexpr std::uint32_t lastSessionID = 27;

    // The virtual key code of a hot-key id; none for an id the switcher does not register.
    static constexpr std::optional<std::uint16_t> keyCode(std::uint32_t id) {
        if (id == 1 || id == 2) {
            return tabKeyCode;
        }
        if (id < firstSessionID || id > lastSessionID) {
            return std::nullopt;
        }
        return sessionKeyCodes[(id - firstSessionID) >> 1];
    }
};

} // namespace SwitcherApp

#pragma once

// Four-character codes: hot-key signatures and event classes, and Apple events' classes, IDs,
// parameters and enumerations, each written as four characters and carried as one number.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// A four-character code as one number, first character in the highest byte ("KQZT"); a shorter
// code is padded with spaces.
constexpr std::uint32_t fourCharCode(std::string_view code) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(i < code.size() ? code[i] : ' ');
    }
    return value;
}

} // namespace platform

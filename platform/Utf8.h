#pragma once

// Reading UTF-8 text one code point at a time, as the interface measures and draws it.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace platform {

struct Utf8Step {
    char32_t codePoint = 0;
    std::size_t length = 0; // bytes
};

// The code point that starts `text` (not empty). A byte that starts no complete sequence is one
// step of its own: U+FFFD, or itself when it is ASCII.
inline Utf8Step decodeUtf8(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text.front());
    if (lead < 0x80) {
        return {lead, 1};
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead < 0xC0 || lead > 0xF4 || text.size() < length) {
        return {0xFFFD, 1};
    }
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) {
            return {0xFFFD, 1};
        }
        c = (c << 6) | (next & 0x3F);
    }
    return {c, length};
}

// Every byte but a continuation byte starts a code point.
inline std::size_t countCodePoints(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

} // namespace platform

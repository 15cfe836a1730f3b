#pragma once

// Reading UTF-8 text one code point at a time, as the interface measures and draws it, and
// repairing text from outside the program whose bytes may not be valid UTF-8.

#include <algorithm>
#include <cstddef>
#include <string>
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

// `bytes` as UTF-8, each byte that does not start a valid sequence replaced by U+FFFD.
inline std::string repairedUtf8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    std::size_t index = 0;
    while (index < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[index]);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        bool valid = length > 0 && index + length <= bytes.size();
        for (std::size_t next = 1; valid && next < length; ++next) {
            const auto byte = static_cast<unsigned char>(bytes[index + next]);
            const unsigned char min = next == 1 ? low : 0x80;
            const unsigned char max = next == 1 ? high : 0xBF;
            valid = byte >= min && byte <= max;
        }
        if (valid) {
            text.append(bytes.substr(index, length));
            index += length;
        } else {
            text.append(replacement);
            index += 1;
        }
    }
    return text;
}

} // namespace platform

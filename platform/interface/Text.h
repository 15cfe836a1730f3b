#pragma once

// Fonts and text of the view toolkit: the system font, alignment, line breaking, and text whose
// runs carry attributes of their own.

#include "platform/Screens.h"
#include "platform/interface/Color.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The system font of a size and weight.
struct Font {
    double size = 13;
    FontWeight weight = FontWeight::regular;
    friend bool operator==(const Font&, const Font&) = default;
};

enum class TextAlignment : std::uint8_t { left, center, right, natural };

// A run of text with its attributes: its font and colour, and the address it links to.
struct TextRun {
    std::string text;
    Font font{};
    Color color = Color::system(SystemColor::label);
    std::optional<std::string> link{};
    bool underlined = false;
    friend bool operator==(const TextRun&, const TextRun&) = default;
};

// Text whose parts carry attributes of their own, set as one paragraph of one alignment.
struct AttributedText {
    std::vector<TextRun> runs{};
    TextAlignment alignment = TextAlignment::natural;

    // The characters of every run, in order.
    std::string string() const;
    friend bool operator==(const AttributedText&, const AttributedText&) = default;
};
enum class LineBreakMode : std::uint8_t {
    wordWrapping,
    charWrapping,
    clipping,
    truncatingHead,
    truncatingTail,
    truncatingMiddle,
};

} // namespace platform

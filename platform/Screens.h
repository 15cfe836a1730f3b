#pragma once

// Screens and the metrics of the system font.

#include "core/Geometry.h"
#include "platform/PropertyValue.h"

#include <optional>
#include <string_view>
#include <vector>

namespace platform {

struct Screen {
    // Both in the screen coordinates of the interface framework: origin at the bottom left of
    // the first screen, y growing upwards.
    SwitcherCore::Rect frame;
    SwitcherCore::Rect visibleFrame;
    // The device description's "NSScreenNumber": loosely typed, absent when missing.
    std::optional<PropertyValue> screenNumber;
    double backingScaleFactor = 1;
};

enum class FontWeight { regular, medium, semibold, bold };

class Screens {
public:
    virtual ~Screens() = default;

    // Every screen; the one with the menu bar first. Empty when there is none.
    virtual std::vector<Screen> screens() = 0;
    // The size of the system font in points.
    virtual double systemFontSize() = 0;
    // The default line height of the system font of that size and weight.
    virtual double defaultLineHeight(double size, FontWeight weight) = 0;
    // The width of `text` (UTF-8) set in one line in the system font of that size and weight.
    virtual double textWidth(std::string_view text, double size, FontWeight weight) = 0;
};

} // namespace platform

#pragma once

// Colours of the view toolkit: the system's named colours and device RGB components.

#include <cstdint>
#include <optional>

namespace platform {

// The system's named colours. They resolve for the appearance they are drawn under; this
// system has one appearance.
enum class SystemColor : std::uint8_t {
    clear,
    label,
    alternateSelectedControlText,
    selectedContentBackground,
    keyboardFocusIndicator,
    windowBackground,
    controlAccent,
    separator,
    secondaryLabel,
    selectedMenuItemText,
    link,
    systemGreen,
    systemRed,
};

// A colour: a named system colour, or components in the device RGB space (0...1, not
// premultiplied).
class Color {
public:
    static Color system(SystemColor name);
    static Color deviceRGB(double red, double green, double blue, double alpha);

    // The name of a system colour; absent for device RGB components.
    std::optional<SystemColor> systemName() const { return name_; }
    // The same colour with another opacity.
    Color withAlpha(double alpha) const;
    // The colour as device RGB components; absent for a colour without such a form.
    std::optional<Color> usingDeviceRGB() const;
    // This colour mixed with `other`: `fraction` 0 is this colour, 1 is `other` (kept within
    // 0...1), in device RGB; absent when either colour has no device RGB form.
    std::optional<Color> blended(double fraction, const Color& other) const;

    // The components of a device RGB colour (0 for a system colour).
    double red() const { return red_; }
    double green() const { return green_; }
    double blue() const { return blue_; }
    double alpha() const { return alpha_; }

    friend bool operator==(const Color&, const Color&) = default;

private:
    Color(std::optional<SystemColor> name, double red, double green, double blue, double alpha)
        : name_(name), red_(red), green_(green), blue_(blue), alpha_(alpha) {}

    std::optional<SystemColor> name_;
    double red_;
    double green_;
    double blue_;
    double alpha_;
};

} // namespace platform

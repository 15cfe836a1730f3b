/*
 * Builds colours either from a system name or from device RGB components, and turns named colours
 * into fixed device RGB values so that blending always works in one space. usingDeviceRGB is the
 * one place where a name becomes components. blended calls it on both colours, then mixes them
 * component by component. A system colour stores zero components until it is resolved, and its
 * alpha holds only the opacity it was given.
 */
#include "platform/interface/Color.h"

#include <algorithm>
#include <cmath>

namespace platform {

// Components stay zero and alpha is 1, so resolving gives the system colour's own opacity until
// withAlpha changes it.
Color Color::system(SystemColor name) {
    return Color(name, 0, 0, 0, 1);
}

Color Color::deviceRGB(double red, double green, double blue, double alpha) {
    return Color(std::nullopt, red, green, blue, alpha);
}

// Copies everything, the system name included, so a named colour stays named and only its extra
// opacity changes.
Color Color::withAlpha(double alpha) const {
    Color color = *this;
    color.alpha_ = alpha;
    return color;
}

// A device RGB colour answers itself unchanged, and every path through the switch yields a colour,
// so this never answers empty.
std::optional<Color> Color::usingDeviceRGB() const {
    if (!name_) {
        return *this;
    }
    // The system colours in this system's one (light) appearance; a system colour keeps the
    // opacity it was given on top of its own.
    Color rgb = deviceRGB(0, 0, 0, 0);
    switch (*name_) {
    case SystemColor::clear:
        rgb = deviceRGB(0, 0, 0, 0);
        break;
    case SystemColor::label:
        rgb = deviceRGB(0, 0, 0, 0.85);
        break;
    case SystemColor::alternateSelectedControlText:
        rgb = deviceRGB(1, 1, 1, 1);
        break;
    case SystemColor::selectedContentBackground:
        rgb = deviceRGB(0.04, 0.39, 0.88, 1);
        break;
    case SystemColor::keyboardFocusIndicator:
        rgb = deviceRGB(0.04, 0.40, 0.88, 0.5);
        break;
    case SystemColor::windowBackground:
        rgb = deviceRGB(0.93, 0.93, 0.93, 1);
        break;
    case SystemColor::controlAccent:
        rgb = deviceRGB(0.0, 0.48, 1.0, 1);
        break;
    case SystemColor::separator:
        rgb = deviceRGB(0, 0, 0, 0.1);
        break;
    case SystemColor::secondaryLabel:
        rgb = deviceRGB(0, 0, 0, 0.5);
        break;
    case SystemColor::selectedMenuItemText:
        rgb = deviceRGB(1, 1, 1, 1);
        break;
    case SystemColor::link:
        rgb = deviceRGB(0.0, 0.41, 0.85, 1);
        break;
    case SystemColor::systemGreen:
        rgb = deviceRGB(0.16, 0.80, 0.25, 1);
        break;
    case SystemColor::systemRed:
        rgb = deviceRGB(1.0, 0.23, 0.19, 1);
        break;
    }
    // The two opacities multiply: label (0.85) given withAlpha(0.5) resolves with alpha 0.425.
    return rgb.withAlpha(rgb.alpha_ * alpha_);
}

std::optional<Color> Color::blended(double fraction, const Color& other) const {
    const auto from = usingDeviceRGB();
    const auto to = other.usingDeviceRGB();
    if (!from || !to) {
        return std::nullopt;
    }
    // A NaN or infinite fraction counts as 0, which gives this colour; other fractions are
    // clamped, so 2 acts as 1 and -0.5 as 0.
    const double f = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    // Linear interpolation per component: with f 0.25, red going from 0.2 to 1.0 gives 0.2 + 0.8 ×
    // 0.25 = 0.4.
    const auto mix = [f](double a, double b) { return a + (b - a) * f; };
    // Alpha mixes the same way as the colour components, which are not premultiplied.
    return deviceRGB(mix(from->red_, to->red_), mix(from->green_, to->green_),
                     mix(from->blue_, to->blue_), mix(from->alpha_, to->alpha_));
}

} // namespace platform

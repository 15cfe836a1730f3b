#include "platform/sim/DesktopScreens.h"

#include <cmath>

namespace platform::sim {

using SwitcherCore::Rect;

std::vector<Screen> Desktop::screens() const {
    std::lock_guard lock(mutex_);
    std::vector<Screen> result;
    if (scene_.displays.empty()) {
        return result;
    }
    // The interface framework's screen coordinates put the origin at the bottom left of the
    // first display and let y grow upwards.
    double top = scene_.displays.front().frame.maxY();
    auto flip = [top](const Rect& r) {
        Rect s = r.standardized();
        return Rect(s.origin.x, top - (s.origin.y + s.size.height), s.size.width, s.size.height);
    };
    for (const auto& d : scene_.displays) {
        result.push_back(
            Screen{flip(d.frame), flip(d.visibleFrame), d.screenNumber, d.backingScale});
    }
    return result;
}

FontMetrics Desktop::fonts() const {
    std::lock_guard lock(mutex_);
    return scene_.fonts;
}

// ---- The facility

std::vector<Screen> SimScreens::screens() {
    return desktop_->screens();
}

double SimScreens::systemFontSize() {
    return desktop_->fonts().systemFontSize;
}

double SimScreens::defaultLineHeight(double size, FontWeight weight) {
    if (!std::isfinite(size) || size <= 0) {
        return 0;
    }
    auto index = static_cast<std::size_t>(weight);
    auto fonts = desktop_->fonts();
    return index < fonts.lineHeightRatio.size() ? size * fonts.lineHeightRatio[index] : 0;
}

} // namespace platform::sim

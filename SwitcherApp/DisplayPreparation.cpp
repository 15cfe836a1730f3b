/*
 * Turns the system font metrics and the current screens into the displays that each published
 * snapshot carries. The typography is read once, when the preparer is built. `preparingDisplays`
 * then runs on the main thread and passes the snapshot's destination count to the static
 * `prepare`, which builds one PreparedDisplay per screen in screen order.
 */
#include "SwitcherApp/DisplayPreparation.h"

#include <cmath>

namespace SwitcherApp {

CardTypography CardTypography::read(platform::Screens& screens) {
    CardTypography typography;
    typography.fontSize = screens.systemFontSize() + 2;
    const double name = screens.defaultLineHeight(typography.fontSize, nameWeight);
    const double title = screens.defaultLineHeight(typography.fontSize, titleWeight);
    // fmax ignores a NaN height; CardMetrics replaces a value that is still unusable.
    typography.textHeight = std::ceil(std::fmax(name, title)) + 2;
    return typography;
}

DisplayPreparer::DisplayPreparer(const platform::Host& host)
    : scheduler_(host.scheduler), screens_(host.screens),
      typography_(CardTypography::read(host.screens)) {}

std::shared_ptr<const WindowSnapshot>
DisplayPreparer::preparingDisplays(const WindowSnapshot& snapshot) const {
    scheduler_.assertMainThread("WindowSnapshot.preparingDisplays");
    return snapshot.replacingDisplays(prepare(
        screens_.screens(), static_cast<std::int64_t>(snapshot.windows().size()), typography_));
}

std::vector<PreparedDisplay> DisplayPreparer::prepare(const std::vector<platform::Screen>& screens,
                                                      std::int64_t count,
                                                      const CardTypography& typography) {
    std::vector<PreparedDisplay> displays;
    // Returning early keeps `screens.front()` from being read on an empty list.
    if (screens.empty()) {
        return displays;
    }
    displays.reserve(screens.size());
    // Screen frames have their origin at the bottom left of the first screen; global event
    // locations at its top left. The first screen's top edge turns one into the other.
    const double flipY = screens.front().frame.maxY();
    for (const platform::Screen& screen : screens) {
        // With 28 points off each side, a visible frame 1440 wide leaves an area 1384 wide.
        const SwitcherCore::Rect area = screen.visibleFrame.inset(areaInset, areaInset);
        const SwitcherCore::CardMetrics metrics(screen.visibleFrame.width(), typography.fontSize,
                                                typography.textHeight);
        // A screen without a number, or with one that does not fit 32 bits, gets id 0.
        const std::uint32_t id =
            screen.screenNumber ? screen.screenNumber->uint32().value_or(0) : 0;
        const SwitcherCore::Rect frame(screen.frame.minX(), flipY - screen.frame.maxY(),
                                       screen.frame.width(), screen.frame.height());
        displays.push_back(PreparedDisplay{
            id, frame, area, SwitcherCore::CardLayout(count, area.width(), area.height(), metrics),
            metrics.captureResolution(screen.backingScaleFactor)});
    }
    return displays;
}

} // namespace SwitcherApp

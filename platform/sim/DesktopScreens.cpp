/*
 * Answers the Desktop model's screen and font questions, edits its displays, and exposes those
 * answers through SimScreens. The Desktop methods read scene_ under mutex_. setDisplayFrame and
 * removeDisplay instead pass change() a displaysChanged event and an edit of the Scene that
 * returns whether it applied. SimScreens holds the Desktop shared and forwards to it, turning the
 * scene's per-weight font ratios into line heights and text widths.
 */
#include "platform/sim/DesktopScreens.h"

#include "platform/Utf8.h"
#include "platform/sim/SceneQueries.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

namespace platform::sim {

using SwitcherCore::Rect;

// Every frame is flipped against the first display's maxY. Example: a first display at (0, 0,
// 1440, 900) gives top 900, and a second display at (0, 900, 1920, 1080) becomes (0, 900 − 1980,
// 1920, 1080), so it lies below the first at y −1080.
std::vector<Screen> Desktop::screens() const {
    std::lock_guard lock(mutex_);
    std::vector<Screen> result;
    // With no displays the list is empty; the front() call below needs at least one display.
    if (scene_.displays.empty()) {
        return result;
    }
    // The interface framework's screen coordinates put the origin at the bottom left of the
    // first display and let y grow upwards.
    double top = scene_.displays.front().frame.maxY();
    auto flip = [top](const Rect& r) {
        // standardized() comes first, so a rect with a negative width or height flips by its true
        // extent.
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

bool Desktop::setDisplayFrame(std::uint32_t id, Rect frame) {
    char detail[128];
    std::snprintf(detail, sizeof detail, "display %u (%g, %g, %g, %g)", id, frame.origin.x,
                  frame.origin.y, frame.size.width, frame.size.height);
    return change(Event{0, EventKind::displaysChanged, 0, 0, detail}, [&](Scene& s, Event&) {
        for (DisplaySpec& d : s.displays) {
            if (d.id == id) {
                // The menu bar stays where the display had it.
                const double top = d.visibleFrame.origin.y - d.frame.origin.y;
                d.visibleFrame = Rect(frame.origin.x, frame.origin.y + top, frame.size.width,
                                      std::max(0.0, frame.size.height - top));
                d.frame = frame;
                return true;
            }
        }
        // A new display, with the usual menu bar and a Space of its own.
        const std::uint64_t space = lastSpaceIn(s);
        DisplaySpec display;
        display.id = id;
        display.frame = frame;
        display.visibleFrame = belowMenuBar(frame);
        display.screenNumber = PropertyValue(id);
        display.spaces = {space + 1};
        display.currentSpace = space + 1;
        s.displays.push_back(std::move(display));
        return true;
    });
}

bool Desktop::removeDisplay(std::uint32_t id) {
    return change(
        Event{0, EventKind::displaysChanged, 0, 0, "display " + std::to_string(id) + " off"},
        [&](Scene& s, Event&) {
            // Neither the last display nor the first one, which screens() flips against, can be
            // removed. Returning false leaves the scene as it was.
            if (s.displays.size() < 2 || s.displays.front().id == id) {
                return false;
            }
            const auto gone = std::find_if(s.displays.begin(), s.displays.end(),
                                           [&](const auto& d) { return d.id == id; });
            if (gone == s.displays.end()) {
                return false;
            }
            // The spaces are copied before erase, which invalidates gone.
            const std::vector<std::uint64_t> spaces = gone->spaces;
            s.displays.erase(gone);
            const auto lost = [&](std::uint64_t space) {
                return std::find(spaces.begin(), spaces.end(), space) != spaces.end();
            };
            // Its windows come to the main display's Space, as when a display is
            // unplugged.
            const std::uint64_t main = s.displays.front().currentSpace;
            for (WindowSpec& w : s.windows) {
                // Only windows on a lost Space change. Example: a window on {3, 5} with 5 lost and
                // main 1 ends on {3, 1}; a window already on 1 just loses 5.
                if (std::any_of(w.spaces.begin(), w.spaces.end(), lost)) {
                    std::erase_if(w.spaces, lost);
                    if (std::find(w.spaces.begin(), w.spaces.end(), main) == w.spaces.end()) {
                        w.spaces.push_back(main);
                    }
                }
            }
            // Front-process choices kept for the lost Spaces are dropped as well.
            std::erase_if(s.spaceFrontProcesses,
                          [&](const auto& entry) { return lost(entry.first); });
            return true;
        });
}

// ---- The facility

std::vector<Screen> SimScreens::screens() {
    return desktop_->screens();
}

double SimScreens::systemFontSize() {
    return desktop_->fonts().systemFontSize;
}

namespace {

// One ratio of a font table per weight, times a usable size; 0 for an unusable size.
double perWeight(double size, FontWeight weight, const std::array<double, 4>& ratios) {
    const auto index = static_cast<std::size_t>(weight);
    // Example: size 13 with a ratio of 1.2 gives 15.6. A NaN, infinite, zero or negative size, or
    // a weight past the table's four entries, gives 0.
    return std::isfinite(size) && size > 0 && index < ratios.size() ? size * ratios[index] : 0;
}

} // namespace

double SimScreens::defaultLineHeight(double size, FontWeight weight) {
    return perWeight(size, weight, desktop_->fonts().lineHeightRatio);
}

// This counts code points, not bytes. "héllo" counts 5, so at size 10 with a ratio of 0.5 it is 25
// wide.
double SimScreens::textWidth(std::string_view text, double size, FontWeight weight) {
    return static_cast<double>(countCodePoints(text)) *
           perWeight(size, weight, desktop_->fonts().textWidthRatio);
}

} // namespace platform::sim

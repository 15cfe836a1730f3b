#pragma once

// Display preparation: the catalog publishes snapshots without displays, and the main thread
// gives each snapshot one prepared display per screen before handing it on — the screen's
// number and frame, the area the panel may use, the card grid for the snapshot's number of
// destinations, and the pixel size of one preview there.

#include "SwitcherApp/WindowModel.h"
#include "platform/Host.h"
#include "platform/Screens.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace SwitcherApp {

// The card text: the same font size and text height serve the card metrics here and the card
// views of the panel, which draw names in the medium and titles in the regular weight.
struct CardTypography {
    // The system font size plus 2.
    double fontSize = 0;
    // The taller default line height of the two card fonts, rounded up, plus 2.
    double textHeight = 0;

    static constexpr platform::FontWeight nameWeight = platform::FontWeight::medium;
    static constexpr platform::FontWeight titleWeight = platform::FontWeight::regular;

    // Reads the system font's metrics.
    static CardTypography read(platform::Screens& screens);

    friend bool operator==(const CardTypography&, const CardTypography&) = default;
};

// Prepares snapshots for the screens of its Host. The card typography is read once, when the
// preparer is created, and kept for its life.
class DisplayPreparer final {
public:
    explicit DisplayPreparer(const platform::Host& host);

    const CardTypography& typography() const { return typography_; }

    // A copy of `snapshot` with one display per screen, in screen order (none without screens);
    // `snapshot` itself is not changed. Main thread only: calling it elsewhere stops the
    // program.
    std::shared_ptr<const WindowSnapshot> preparingDisplays(const WindowSnapshot& snapshot) const;

    // The displays for `screens` (the one with the menu bar first) and `count` destinations.
    static std::vector<PreparedDisplay> prepare(const std::vector<platform::Screen>& screens,
                                                std::int64_t count,
                                                const CardTypography& typography);

    // Points the panel keeps clear of each side of a screen's visible frame.
    static constexpr double areaInset = 28;

private:
    platform::Scheduler& scheduler_;
    platform::Screens& screens_;
    CardTypography typography_;
};

} // namespace SwitcherApp

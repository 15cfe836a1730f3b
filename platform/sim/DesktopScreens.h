#pragma once

// The simulated screens and font metrics, answered from the Desktop model (Desktop.h,
// "Screens").

#include "platform/Screens.h"
#include "platform/sim/Desktop.h"

#include <memory>

namespace platform::sim {

class SimScreens final : public Screens {
public:
    explicit SimScreens(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

    std::vector<Screen> screens() override;
    double systemFontSize() override;
    double defaultLineHeight(double size, FontWeight weight) override;
    // The code points of `text` times the size times the scene's width ratio for the weight.
    double textWidth(std::string_view text, double size, FontWeight weight) override;

private:
    std::shared_ptr<Desktop> desktop_;
};

} // namespace platform::sim

#pragma once

// Stack views: rows and columns of arranged views. Main thread only.

#include "platform/interface/View.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

enum class StackOrientation : std::uint8_t { horizontal, vertical };
enum class StackAlignment : std::uint8_t { leading, centerY, centerX, width };

// A view that lines up its arranged views in a row or a column, `spacing` apart, leaving out
// the hidden ones. A column makes each view as wide as the stack (alignment `width`) or keeps
// the width it fits; a row gives each view the width it fits, except flexible views, which share
// what is left, and centres them vertically (`centerY`) or puts them at the top (`leading`).
class StackView final : public View {
public:
    explicit StackView(StackOrientation orientation, Rect frame = {})
        : View(frame), orientation_(orientation) {}

    bool isFlipped() const override { return true; }
    StackOrientation orientation() const { return orientation_; }
    StackAlignment alignment() const { return alignment_; }
    void setAlignment(StackAlignment alignment) { alignment_ = alignment; }
    double spacing() const { return spacing_; }
    void setSpacing(double spacing) { spacing_ = spacing; }

    void addArrangedSubview(std::shared_ptr<View> view, bool flexible = false);
    const std::vector<std::shared_ptr<View>>& arrangedSubviews() const { return arranged_; }

    SwitcherCore::Size fittingSize(double width) const override;
    // Places the arranged views in the stack's bounds, and lays out stacks among them in turn.
    void layout();

private:
    std::vector<const View*> shown() const;
    bool isFlexible(const View* view) const;
    // The size of each view of a row `width` points wide.
    std::vector<SwitcherCore::Size> rowSizes(const std::vector<const View*>& views,
                                             double width) const;

    StackOrientation orientation_;
    StackAlignment alignment_ = StackAlignment::leading;
    double spacing_ = 8;
    std::vector<std::shared_ptr<View>> arranged_;
    std::vector<const View*> flexible_;
};

} // namespace platform

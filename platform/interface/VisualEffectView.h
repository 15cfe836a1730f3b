/*
 * Declares a view that holds a blur material, a blending mode and an active state as plain values,
 * with defaults popover, behind the window and following the window's active state; its setters
 * only store the value and mark nothing for display.
 */
#pragma once

// Visual-effect views: translucent backgrounds. Main thread only.

#include "platform/interface/View.h"

#include <cstdint>

namespace platform {

// A translucent background that blurs what lies behind it.
enum class VisualEffectMaterial : std::int64_t { popover = 6 };
enum class VisualEffectBlendingMode : std::int64_t { behindWindow = 0, withinWindow = 1 };
enum class VisualEffectState : std::int64_t {
    followsWindowActiveState = 0,
    active = 1,
    inactive = 2,
};

// Inherits View's constructors, so it is built from a frame like any other view; the three
// properties only describe the effect, since views draw nothing themselves.
class VisualEffectView final : public View {
public:
    using View::View;

    VisualEffectMaterial material() const { return material_; }
    void setMaterial(VisualEffectMaterial material) { material_ = material; }
    VisualEffectBlendingMode blendingMode() const { return blendingMode_; }
    void setBlendingMode(VisualEffectBlendingMode mode) { blendingMode_ = mode; }
    VisualEffectState state() const { return state_; }
    void setState(VisualEffectState state) { state_ = state; }

private:
    VisualEffectMaterial material_ = VisualEffectMaterial::popover;
    VisualEffectBlendingMode blendingMode_ = VisualEffectBlendingMode::behindWindow;
    VisualEffectState state_ = VisualEffectState::followsWindowActiveState;
};

} // namespace platform

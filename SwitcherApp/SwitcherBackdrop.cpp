/*
 * Draws the switcher panel's rounded background, created only through `make`, so the workspace
 * observer can hold a weak pointer to the finished object. The constructor sets up a clipped layer
 * and a hidden visual-effect view, which is attached only for the blur style. `refreshEffect`
 * decides whether the blur shows from the style, the presented flag and the reduce-transparency
 * predicate, while `updateLayer` picks the layer colour behind it. A workspace notification about
 * display options re-runs `refreshEffect`, and the destructor removes that observer.
 */
#include "SwitcherApp/SwitcherBackdrop.h"

#include "platform/interface/Color.h"

namespace SwitcherApp {

using platform::Autoresizing;
using platform::Color;
using platform::SystemColor;

std::shared_ptr<SwitcherBackdrop> SwitcherBackdrop::make(platform::Workspace& workspace,
                                                         platform::Rect frame) {
    // The predicate captures the workspace by reference and asks it on every call, so it needs the
    // workspace to outlive the backdrop.
    return make(
        workspace, Style::blur,
        [&workspace] { return workspace.accessibilityDisplayShouldReduceTransparency(); }, frame);
}

std::shared_ptr<SwitcherBackdrop> SwitcherBackdrop::make(platform::Workspace& workspace,
                                                         Style style,
                                                         ReduceTransparency reduceTransparency,
                                                         platform::Rect frame) {
    auto backdrop = std::make_shared<SwitcherBackdrop>(Private{}, workspace, style,
                                                       std::move(reduceTransparency), frame);
    // A weak capture keeps the workspace's observer from owning the backdrop; the destructor uses
    // the stored token to remove it.
    backdrop->transparencyObserver_ = workspace.addObserver(
        platform::WorkspaceNotification::accessibilityDisplayOptionsDidChange,
        [weak = std::weak_ptr<SwitcherBackdrop>(backdrop)](const platform::WorkspaceEvent&) {
            if (auto self = weak.lock()) {
                self->refreshEffect();
            }
        });
    // Applies the current setting immediately rather than waiting for the first notification.
    backdrop->refreshEffect();
    return backdrop;
}

SwitcherBackdrop::SwitcherBackdrop(Private, platform::Workspace& workspace, Style style,
                                   ReduceTransparency reduceTransparency, platform::Rect frame)
    : View(frame), workspace_(workspace), style_(style),
      reduceTransparency_(std::move(reduceTransparency)),
      effect_(std::make_shared<platform::VisualEffectView>(bounds())) {
    setWantsLayer(true);
    // Rounding and masking clip the content to the corners. The effect view repeats them because
    // it has its own layer.
    layer()->cornerRadius = cornerRadius;
    layer()->masksToBounds = true;

    effect_->setMaterial(platform::VisualEffectMaterial::popover);
    effect_->setBlendingMode(platform::VisualEffectBlendingMode::behindWindow);
    effect_->setState(platform::VisualEffectState::active);
    // The effect view starts hidden and shows only after `setPresented(true)`.
    effect_->setHidden(true);
    effect_->setAutoresizingMask(Autoresizing::width | Autoresizing::height);
    effect_->setWantsLayer(true);
    effect_->layer()->cornerRadius = cornerRadius;
    effect_->layer()->masksToBounds = true;
    effect_->setAccessibilityElement(false);
    // The plain style never attaches the effect view, although `refreshEffect` still keeps it
    // hidden.
    if (style_ == Style::blur) {
        addSubview(effect_);
    }
}

SwitcherBackdrop::~SwitcherBackdrop() {
    workspace_.removeObserver(transparencyObserver_);
}

void SwitcherBackdrop::setPresented(bool presented) {
    // Acts only on a real change, avoiding redundant redisplay.
    if (presented_ != presented) {
        presented_ = presented;
        refreshEffect();
    }
}

void SwitcherBackdrop::refreshEffect() {
    // This system's layers have no implicit animations, so the change shows at once.
    effect_->setHidden(!(style_ == Style::blur && presented_ && !reduceTransparency_()));
    setNeedsDisplay(true);
}

void SwitcherBackdrop::updateLayer() {
    // With blur and no reduction the layer is clear so the blur shows through. Otherwise it uses
    // the window background at 0.9 alpha, or fully opaque when reduction is on. For example, the
    // plain style without reduction gets 0.9 alpha.
    const bool reduce = reduceTransparency_();
    layer()->backgroundColor =
        style_ == Style::blur && !reduce
            ? Color::system(SystemColor::clear)
            : Color::system(SystemColor::windowBackground).withAlpha(reduce ? 1.0 : 0.9);
}

} // namespace SwitcherApp

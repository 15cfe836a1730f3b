#pragma once

// The switcher panel's background: a rounded view that shows a blurred, translucent backdrop
// while the panel is presented, or an almost opaque window background when the user asked the
// system to reduce transparency (or for the plain style).

#include "platform/Workspace.h"
#include "platform/interface/View.h"
#include "platform/interface/VisualEffectView.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace SwitcherApp {

class SwitcherBackdrop final : public platform::View {
    struct Private {};

public:
    enum class Style : std::uint8_t { plain = 0, blur = 1 };
    using ReduceTransparency = std::function<bool()>;

    static constexpr double cornerRadius = 16;

    // Style blur, reading the workspace's reduce-transparency setting.
    static std::shared_ptr<SwitcherBackdrop> make(platform::Workspace& workspace,
                                                  platform::Rect frame);
    // `reduceTransparency` answers whether the user asked to reduce transparency; `workspace`
    // tells when that setting may have changed. The workspace outlives the backdrop.
    static std::shared_ptr<SwitcherBackdrop> make(platform::Workspace& workspace, Style style,
                                                  ReduceTransparency reduceTransparency,
                                                  platform::Rect frame);

    SwitcherBackdrop(Private, platform::Workspace& workspace, Style style,
                     ReduceTransparency reduceTransparency, platform::Rect frame);
    ~SwitcherBackdrop() override;

    Style style() const { return style_; }
    bool presented() const { return presented_; }
    const platform::VisualEffectView& effect() const { return *effect_; }

    // Whether the panel is on screen: the blur shows only then.
    void setPresented(bool presented);

    bool wantsUpdateLayer() const override { return true; }
    // Sets the layer's background for the style and the reduce-transparency setting.
    void updateLayer() override;

private:
    // Shows the blur exactly when the style is blur, the panel is presented and transparency
    // is not reduced; marks the backdrop for display.
    void refreshEffect();

    platform::Workspace& workspace_;
    const Style style_;
    const ReduceTransparency reduceTransparency_;
    std::shared_ptr<platform::VisualEffectView> effect_;
    platform::WorkspaceObserverToken transparencyObserver_;
    bool presented_ = false;
};

} // namespace SwitcherApp

#pragma once

// What the switcher presenter needs of the preview service: which windows are visible (so that
// their previews are captured), the image of a window, and word of a changed image. The
// thumbnail service implements it; tests use a fake.

#include "core/Layout.h"
#include "platform/Workspace.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace SwitcherApp {

class PreviewProvider {
public:
    virtual ~PreviewProvider() = default;

    // The windows whose previews are shown now, the most wanted first, and the pixel size one
    // preview takes on the display; no windows and no resolution when none are shown. Main
    // thread.
    virtual void setVisible(std::span<const std::uint32_t> windowIDs,
                            std::optional<SwitcherCore::PreviewResolution> resolution) = 0;
    // The preview of a window; null when there is none. Main thread.
    virtual std::shared_ptr<const platform::Image> image(std::uint32_t windowID) = 0;

    // Set by the presenter; called on the main thread when the image of a window changed, with
    // its id, or with none when any window's image may have changed.
    std::function<void(std::optional<std::uint32_t> windowID)> onChange;
};

} // namespace SwitcherApp

#pragma once

// The input driver's session state as one value: every change of the driver's session is
// published as an InputFrame on the "Switcher input" thread, which the panel and the application
// delegate apply without asking the driver anything. A frame carries the stamp of its last
// change and the driver's continuity token, so a consumer can drop frames that were overtaken.

#include "SwitcherApp/WindowModel.h"
#include "core/Geometry.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace SwitcherApp {

struct InputFrame {
    // The continuity token of the session's begin.
    std::uint64_t continuity = 0;
    // The driver's display stamp at the latest change.
    std::uint64_t stamp = 0;
    // The session id.
    std::uint64_t session = 0;
    // The snapshot the session runs on; its windows are the cards. Never null.
    std::shared_ptr<const WindowSnapshot> snapshot = WindowSnapshot::empty();
    // The selected card.
    std::int64_t index = 0;
    // Whether a session runs.
    bool active = false;
    // Uptime seconds when the session began.
    double beganAt = 0;
    // The pointer location when the session began (top-left global coordinates).
    SwitcherCore::Point pointer;
    // The display the session shows on.
    std::optional<PreparedDisplay> display;
    // Present only on the last frame of a session that ended with a commit that is still
    // current: the panel may stay while the activation runs.
    std::optional<PresentationCommit> commit;
};

} // namespace SwitcherApp

#pragma once

// The simulated hot keys: Carbon hot keys and their event handlers, answered from the Desktop
// model (Desktop.h, "Hot keys"); handlers run on the scheduler's main loop.

#include "platform/HotKeys.h"
#include "platform/Runtime.h"
#include "platform/sim/Desktop.h"

#include <memory>

namespace platform::sim {

class SimHotKeys final : public HotKeys {
public:
    SimHotKeys(std::shared_ptr<Desktop> desktop, Scheduler& scheduler)
        : desktop_(std::move(desktop)), scheduler_(scheduler) {}

    std::unique_ptr<InstalledEventHandler> installEventHandler(std::span<const EventTypeSpec> types,
                                                               HotKeyEventHandler handler) override;
    std::unique_ptr<RegisteredHotKey>
    registerEventHotKey(std::uint32_t keyCode, std::uint32_t modifiers, EventHotKeyID id) override;
    // Read from the hot-key state file, as the desktop reads it.
    std::optional<bool> isSymbolicHotKeyEnabled(std::int32_t hotKey) override;

private:
    std::shared_ptr<Desktop> desktop_;
    Scheduler& scheduler_;
};

} // namespace platform::sim

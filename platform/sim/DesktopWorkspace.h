#pragma once

// The simulated workspace: running applications and their notifications, answered from the
// Desktop model (Desktop.h, "Workspace").

#include "platform/Runtime.h"
#include "platform/Workspace.h"
#include "platform/sim/Desktop.h"

#include <memory>

namespace platform::sim {

// Notifications are delivered on the main loop of `scheduler`.
class SimWorkspace final : public Workspace {
public:
    SimWorkspace(std::shared_ptr<Desktop> desktop, Scheduler& scheduler)
        : desktop_(std::move(desktop)), scheduler_(scheduler) {}

    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> runningApplication(std::int32_t pid) override;
    std::optional<RunningApplication> frontmostApplication() override;
    std::int32_t currentProcessIdentifier() override;
    bool accessibilityDisplayShouldReduceTransparency() override;
    WorkspaceObserverToken addObserver(WorkspaceNotification notification,
                                       WorkspaceHandler handler) override;
    void removeObserver(WorkspaceObserverToken token) override;

private:
    std::shared_ptr<Desktop> desktop_;
    Scheduler& scheduler_;
};

} // namespace platform::sim

#pragma once

// The simulated workspace: running applications and their notifications, opened URLs and the
// login item, answered from the Desktop model (Desktop.h, "Workspace").

#include "platform/Runtime.h"
#include "platform/Workspace.h"
#include "platform/sim/DeferredWork.h"
#include "platform/sim/Desktop.h"

#include <memory>

namespace platform::sim {

// Notifications are delivered on the main loop of `scheduler`; what an application carries out
// late happens on a queue of the workspace's own.
class SimWorkspace final : public Workspace {
public:
    SimWorkspace(std::shared_ptr<Desktop> desktop, Scheduler& scheduler)
        : desktop_(std::move(desktop)), scheduler_(scheduler),
          later_(scheduler, std::string(queueLabel)) {}

    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> runningApplication(std::int32_t pid) override;
    std::optional<RunningApplication> frontmostApplication() override;
    std::int32_t currentProcessIdentifier() override;
    bool accessibilityDisplayShouldReduceTransparency() override;
    bool activate(std::int32_t pid) override;
    bool terminate(std::int32_t pid) override;
    // The completion runs on the workspace's own queue.
    void openApplication(std::string_view path, OpenConfiguration configuration,
                         OpenCompletion completion) override;
    WorkspaceObserverToken addObserver(WorkspaceNotification notification,
                                       WorkspaceHandler handler) override;
    void removeObserver(WorkspaceObserverToken token) override;
    bool openURL(std::string_view url) override;
    LoginItemStatus mainApplicationLoginItemStatus() override;
    std::uint64_t currentSystemPresentationOptions() override;
    void openLoginItemsSettings() override;

    static constexpr std::string_view queueLabel = "Simulated workspace";

private:
    std::shared_ptr<Desktop> desktop_;
    Scheduler& scheduler_;
    DeferredWork later_;
};

} // namespace platform::sim

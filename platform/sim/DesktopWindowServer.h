#pragma once

// The simulated window server: the window list and the private functions, answered from the
// Desktop model (Desktop.h, "Window server").

#include "platform/Runtime.h"
#include "platform/WindowServer.h"
#include "platform/sim/DeferredWork.h"
#include "platform/sim/Desktop.h"

#include <memory>
#include <string_view>

namespace platform::sim {

// A Space switch that a front-process request starts lands after the scene's delay, on a
// queue of the window server's own made from `scheduler`.
class SimWindowServer final : public WindowServer {
public:
    SimWindowServer(std::shared_ptr<Desktop> desktop, Scheduler& scheduler)
        : desktop_(std::move(desktop)), later_(scheduler, std::string(queueLabel)) {}

    std::optional<PropertyValue> copyWindowList(std::uint32_t options,
                                                std::uint32_t relativeToWindow) override;
    MainConnectionIDFunction lookUpMainConnectionID() override;
    CopySpacesForWindowsFunction lookUpCopySpacesForWindows() override;
    CopyManagedDisplaySpacesFunction lookUpCopyManagedDisplaySpaces() override;
    WindowQueryWindowsFunction lookUpWindowQueryWindows() override;
    WindowQueryResultCopyWindowsFunction lookUpWindowQueryResultCopyWindows() override;
    WindowIteratorAdvanceFunction lookUpWindowIteratorAdvance() override;
    WindowIteratorGetWindowIDFunction lookUpWindowIteratorGetWindowID() override;
    WindowIteratorGetParentIDFunction lookUpWindowIteratorGetParentID() override;
    WindowIteratorGetPIDFunction lookUpWindowIteratorGetPID() override;
    GetProcessForPIDFunction lookUpGetProcessForPID() override;
    SetFrontProcessWithOptionsFunction lookUpSetFrontProcessWithOptions() override;
    SpaceSetFrontPSNFunction lookUpSpaceSetFrontPSN() override;
    PostEventRecordToFunction lookUpPostEventRecordTo() override;
    bool preflightPostEventAccess() override;

    static constexpr std::string_view queueLabel = "Simulated window server";

private:
    void land(const Desktop::SpaceSwitch& spaceSwitch);

    std::shared_ptr<Desktop> desktop_;
    DeferredWork later_;
};

} // namespace platform::sim

/*
 * Adapts the simulated Desktop to the platform's Accessibility, WindowServer, Workspace and
 * Screens interfaces. Each class keeps a shared pointer to the same model, so any one of them
 * keeps it alive. The Accessibility facility holds the clock by reference, and the window server
 * and workspace hold the scheduler by reference, so these must outlive the facilities and the
 * functions their lookUp methods return.
 */
#pragma once

// The facilities of the simulated desktop: each answers the application's calls from the one
// Desktop model, and charges the time a call takes (an Accessibility message to a slow or hung
// application) to the clock, after the model's lock is released.

#include "platform/Accessibility.h"
#include "platform/Clock.h"
#include "platform/Runtime.h"
#include "platform/Screens.h"
#include "platform/WindowServer.h"
#include "platform/Workspace.h"
#include "platform/sim/Desktop.h"

#include <memory>
#include <mutex>
#include <string_view>

namespace platform::sim {

class SimAccessibility final : public Accessibility {
public:
    // `clock` is kept by reference and is also captured by reference in the function
    // lookUpGetWindow returns.
    SimAccessibility(std::shared_ptr<Desktop> desktop, Clock& clock)
        : desktop_(std::move(desktop)), clock_(clock) {}

    AXError copyAttributeValue(const AXElement& element, std::string_view attribute,
                               AXValue& value) override;
    AXError setMessagingTimeout(const AXElement& element, float seconds) override;
    AXElement createApplication(std::int32_t pid) override;
    AXElement systemWide() override;
    AXError elementPid(const AXElement& element, std::int32_t& pid) override;
    AXError isAttributeSettable(const AXElement& element, std::string_view attribute,
                                bool& settable) override;
    AXError createObserver(std::int32_t pid, AXObserverCallback callback,
                           AXObserver& observer) override;
    AXError addNotification(const AXObserver& observer, const AXElement& element,
                            std::string_view notification, void* refcon) override;
    AXError removeNotification(const AXObserver& observer, const AXElement& element,
                               std::string_view notification) override;
    void addObserverToRunLoop(const AXObserver& observer, RunLoop& loop) override;
    void removeObserverFromRunLoop(const AXObserver& observer, RunLoop& loop) override;
    GetWindowFunction lookUpGetWindow() override;
    CreateWithRemoteTokenFunction lookUpCreateWithRemoteToken() override;

private:
    std::shared_ptr<Desktop> desktop_;
    Clock& clock_;
};

// A Space switch that a front-process request starts lands after the scene's delay, on a
// queue of the window server's own made from `scheduler`.
class SimWindowServer final : public WindowServer {
public:
    // The scheduler is used only when a delayed Space switch first needs a queue.
    SimWindowServer(std::shared_ptr<Desktop> desktop, Scheduler& scheduler)
        : desktop_(std::move(desktop)), scheduler_(scheduler) {}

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

    // The label of the serial queue that delayed Space switches run on.
    static constexpr std::string_view queueLabel = "Simulated window server";

private:
    // Sets the display's Space now when the delay is not positive; otherwise posts the change to
    // the queue after the delay.
    void land(const Desktop::SpaceSwitch& spaceSwitch);

    std::shared_ptr<Desktop> desktop_;
    Scheduler& scheduler_;
    // Guards the creation of queue_, which can be raced by delayed switches coming from different
    // threads.
    std::mutex queueMutex_;
    // Made on the first Space switch that waits.
    std::unique_ptr<SerialQueue> queue_;
};

// Notifications are delivered on the main loop of `scheduler`.
class SimWorkspace final : public Workspace {
public:
    // The scheduler supplies the main loop that each observer registration hands to the model.
    SimWorkspace(std::shared_ptr<Desktop> desktop, Scheduler& scheduler)
        : desktop_(std::move(desktop)), scheduler_(scheduler) {}

    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> runningApplication(std::int32_t pid) override;
    std::optional<RunningApplication> frontmostApplication() override;
    std::int32_t currentProcessIdentifier() override;
    WorkspaceObserverToken addObserver(WorkspaceNotification notification,
                                       WorkspaceHandler handler) override;
    void removeObserver(WorkspaceObserverToken token) override;

private:
    std::shared_ptr<Desktop> desktop_;
    Scheduler& scheduler_;
};

class SimScreens final : public Screens {
public:
    // Needs no clock, since none of its answers is charged time.
    explicit SimScreens(std::shared_ptr<Desktop> desktop) : desktop_(std::move(desktop)) {}

    std::vector<Screen> screens() override;
    double systemFontSize() override;
    double defaultLineHeight(double size, FontWeight weight) override;

private:
    std::shared_ptr<Desktop> desktop_;
};

} // namespace platform::sim

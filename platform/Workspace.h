#pragma once

// The workspace: the running applications as the system reports them.

#include "core/Geometry.h"
#include "platform/Image.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class ActivationPolicy {
    regular,    // a normal application with a Dock icon
    accessory,  // no Dock icon, may show windows
    prohibited, // background only
};

struct RunningApplication {
    std::int32_t pid = 0;
    // Seconds since 1970 (UTC); absent when the system does not know it.
    std::optional<double> launchDate;
    std::optional<std::string> name;
    std::optional<std::string> bundleIdentifier;
    // Where the application lives (its bundle location); absent when it has none.
    std::optional<std::string> bundlePath;
    // One object per process for its whole life.
    std::shared_ptr<const Image> icon;
    ActivationPolicy activationPolicy = ActivationPolicy::regular;
    bool hidden = false;
    bool terminated = false;
    // The frontmost application.
    bool active = false;
};

// The workspace notifications the application observes.
enum class WorkspaceNotification {
    didLaunchApplication,
    didTerminateApplication,
    didActivateApplication,
    didHideApplication,
    didUnhideApplication,
    activeSpaceDidChange,
    // A setting of the accessibility display options changed (reduce transparency among them).
    accessibilityDisplayOptionsDidChange,
    // The machine is about to sleep, and it woke; the displays slept, and they woke.
    willSleep,
    didWake,
    screensDidSleep,
    screensDidWake,
    // Displays were added, removed, moved or resized. The application posts this one to the
    // default notification center; it arrives here with the others.
    applicationDidChangeScreenParameters,
};

// The system's name of a notification.
constexpr std::string_view workspaceNotificationName(WorkspaceNotification notification) {
    switch (notification) {
    case WorkspaceNotification::didLaunchApplication:
        return "NSWorkspaceDidLaunchApplicationNotification";
    case WorkspaceNotification::didTerminateApplication:
        return "NSWorkspaceDidTerminateApplicationNotification";
    case WorkspaceNotification::didActivateApplication:
        return "NSWorkspaceDidActivateApplicationNotification";
    case WorkspaceNotification::didHideApplication:
        return "NSWorkspaceDidHideApplicationNotification";
    case WorkspaceNotification::didUnhideApplication:
        return "NSWorkspaceDidUnhideApplicationNotification";
    case WorkspaceNotification::activeSpaceDidChange:
        return "NSWorkspaceActiveSpaceDidChangeNotification";
    case WorkspaceNotification::accessibilityDisplayOptionsDidChange:
        return "NSWorkspaceAccessibilityDisplayOptionsDidChangeNotification";
    case WorkspaceNotification::willSleep:
        return "NSWorkspaceWillSleepNotification";
    case WorkspaceNotification::didWake:
        return "NSWorkspaceDidWakeNotification";
    case WorkspaceNotification::screensDidSleep:
        return "NSWorkspaceScreensDidSleepNotification";
    case WorkspaceNotification::screensDidWake:
        return "NSWorkspaceScreensDidWakeNotification";
    case WorkspaceNotification::applicationDidChangeScreenParameters:
        return "NSApplicationDidChangeScreenParametersNotification";
    }
    return "";
}

// The key of the application in a notification's user information.
inline constexpr std::string_view workspaceApplicationKey = "NSWorkspaceApplicationKey";

// One notification. `application` is the entry under "NSWorkspaceApplicationKey": the
// application launched, terminated, activated, hidden or unhidden; absent for the others.
struct WorkspaceEvent {
    WorkspaceNotification notification = WorkspaceNotification::didLaunchApplication;
    std::optional<RunningApplication> application;
};

using WorkspaceHandler = std::function<void(const WorkspaceEvent& event)>;

// How the workspace opens an application.
struct OpenConfiguration {
    // The application comes to the front.
    bool activates = true;
    // A new instance is launched even when one runs.
    bool createsNewInstance = false;
};

// The answer to opening an application: the running application that answered, or the error
// that stopped it. Called once, on a thread of the workspace's own.
using OpenCompletion = std::function<void(std::optional<RunningApplication> application,
                                          std::optional<std::string> error)>;

// The status of the application's own login item (the service that opens it at login).
enum class LoginItemStatus : std::int64_t {
    notRegistered = 0,
    enabled = 1,
    requiresApproval = 2,
    notFound = 3,
};

// Names one subscription; an empty token (id 0) names none.
struct WorkspaceObserverToken {
    std::uint64_t id = 0;
    explicit operator bool() const { return id != 0; }
    friend bool operator==(const WorkspaceObserverToken&, const WorkspaceObserverToken&) = default;
};

// The bits of the system's presentation options that the application reads.
struct PresentationOptions {
    // Something is shown in full screen.
    static constexpr std::uint64_t fullScreen = std::uint64_t{1} << 10;
};

class Workspace {
public:
    virtual ~Workspace() = default;

    // Every application that runs now, in launch order.
    virtual std::vector<RunningApplication> runningApplications() = 0;
    // The latest process with `pid`, which may have terminated since; nothing when the system
    // never knew one.
    virtual std::optional<RunningApplication> runningApplication(std::int32_t pid) = 0;
    // The application that receives key events; absent when there is none.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // This process's own pid, as the workspace lists it.
    virtual std::int32_t currentProcessIdentifier() = 0;
    // The accessibility display setting that asks applications to reduce transparency, read
    // live.
    virtual bool accessibilityDisplayShouldReduceTransparency() = 0;
    // Asks the running application with `pid` to come to the front, without options (its key
    // window comes forward, not all its windows). True when the request was made; the
    // application may come forward later, or not at all. False when no such application runs.
    virtual bool activate(std::int32_t pid) = 0;
    // Asks the running application with `pid` to quit. True when the request was made: the
    // application may quit at once, later, or ask the user first and stay. False when it
    // refused, or when no such application runs.
    virtual bool terminate(std::int32_t pid) = 0;
    // Opens the application at `path` (already running: that one is asked again). The
    // completion runs once, on a thread of the workspace's own. Any thread.
    virtual void openApplication(std::string_view path, OpenConfiguration configuration,
                                 OpenCompletion completion) = 0;

    // Calls `handler` on the main loop for every `notification` from now on, in the order of
    // the changes that posted them, until the token is removed. Any thread.
    virtual WorkspaceObserverToken addObserver(WorkspaceNotification notification,
                                               WorkspaceHandler handler) = 0;
    // Ends a subscription. Removed on the main thread, its handler is not called again;
    // removed elsewhere, a call that already started finishes. An unknown token does nothing.
    virtual void removeObserver(WorkspaceObserverToken token) = 0;

    // Opens `url` with the application that handles it (System Settings for its own
    // addresses). False when the system refuses. Main thread.
    virtual bool openURL(std::string_view url) = 0;
    // The status of this application's login item, and the settings that list login items.
    virtual LoginItemStatus mainApplicationLoginItemStatus() = 0;
    // The presentation options of the application in front (PresentationOptions).
    virtual std::uint64_t currentSystemPresentationOptions() = 0;
    virtual void openLoginItemsSettings() = 0;
};

} // namespace platform

#pragma once

// The application's side of the software-update framework: the state of updates as the status
// menu shows it, and the updater that acts as the framework's delegate and user driver. Main
// thread only.

#include "platform/Bundle.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

namespace SwitcherApp {

// Where updates stand.
enum class UpdateStatus : std::uint8_t {
    unconfigured = 0,
    notChecked = 1,
    checking = 2,
    preparing = 3,
    available = 4,
    ready = 5,
    installing = 6,
    upToDate = 7,
    unavailable = 8,
    failed = 9,
    checkFailed = 10,
};

// The status as the menu names it.
constexpr std::string_view title(UpdateStatus status) {
    switch (status) {
    case UpdateStatus::unconfigured:
    case UpdateStatus::notChecked:
        return "Not checked";
    case UpdateStatus::checking:
        return "Checking for updates";
    case UpdateStatus::preparing:
        return "Preparing update";
    case UpdateStatus::available:
        return "Update available";
    case UpdateStatus::ready:
        return "Update ready";
    case UpdateStatus::installing:
        return "Updating";
    case UpdateStatus::upToDate:
        return "Up to date";
    case UpdateStatus::unavailable:
        return "No compatible update";
    case UpdateStatus::failed:
        return "Update failed";
    case UpdateStatus::checkFailed:
        return "Update check failed";
    }
    return "Not checked";
}

// What the menu shows of updates: the status, and whether an install can be started (exactly
// when the updater holds an install action).
struct UpdateMenuState {
    UpdateStatus status = UpdateStatus::unconfigured;
    bool canInstall = false;
    friend bool operator==(const UpdateMenuState&, const UpdateMenuState&) = default;
};

// The application's updater. It turns what the update framework reports into one menu state,
// accepts only the 1.x release family, and installs a downloaded update automatically only while
// the user is idle and the switcher is not in use.
class BackgroundUpdater {
public:
    // `now` is the clock of the automatic-install times (uptime seconds).
    BackgroundUpdater(platform::Bundle bundle, std::function<double()> now);
    BackgroundUpdater(const BackgroundUpdater&) = delete;
    BackgroundUpdater& operator=(const BackgroundUpdater&) = delete;

    // Creates and starts the framework's updater once, when the bundle's update settings are
    // complete; without them the status stays unconfigured.
    void start();

    platform::Bundle bundle;
    // What "install" does in the current status.
    std::function<void()> installAction;
    bool installRequested = false;
    bool installationOnQuit = false;
    bool releaseFamilyRejected = false;
    std::function<double()> now;
    // The framework's immediate-installation action, and the earliest automatic install.
    std::function<void()> automaticInstallAction;
    double automaticInstallAfter = std::numeric_limits<double>::infinity();
    bool automaticInstallationDeferred = false;
    bool automaticInstallationRequested = false;
    bool isRelaunching = false;
    UpdateMenuState menuState{};
    std::function<void(UpdateMenuState)> onChange;
    std::function<void()> onCancelledRelaunch;
};

} // namespace SwitcherApp

#pragma once

// The application's side of the software-update framework: the state of updates as the status
// menu shows it.

#include <cstdint>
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

} // namespace SwitcherApp

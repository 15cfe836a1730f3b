#pragma once

// The application's side of the software-update framework: the state of updates as the status
// menu shows it, and the updater that acts as the framework's delegate and user driver. Main
// thread only.

#include "platform/Bundle.h"
#include "platform/Host.h"
#include "platform/Updater.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

// What decides whether an update may install on its own now, one flag each: the user's console
// session is active; a modifier key is held; a mouse button is down; something is shown in full
// screen; one of the application's own windows (or its menu) is up; secure input is on; the
// switcher is busy (previews pending, or the key tap not available).
struct AutomaticInstallConditions {
    bool sessionActive = false;
    bool modifierHeld = false;
    bool mouseButtonDown = false;
    bool fullScreen = false;
    bool ownWindowVisible = false;
    bool secureInput = false;
    bool busy = false;
    friend bool operator==(const AutomaticInstallConditions&,
                           const AutomaticInstallConditions&) = default;
};

// The application's updater. It turns what the update framework reports into one menu state,
// accepts only the 1.x release family, and installs a downloaded update automatically only while
// the user is idle and the switcher is not in use. It is the framework's delegate and its user
// driver: the framework never shows anything of its own.
class BackgroundUpdater final : public platform::UpdaterDelegate,
                                public platform::UpdaterUserDriver {
public:
    // The error of an update outside the release family.
    static constexpr std::string_view errorDomain = "app.tovaline.updates";
    static constexpr std::int64_t releaseFamilyErrorCode = 1;
    static constexpr std::string_view releaseFamilyErrorDescription =
        "This update is outside the Tovaline 1.x release family.";
    // An automatic install needs this long without input and since the last settle moment; it
    // becomes due this long after the framework offered it; a postponed one waits this long.
    static constexpr double automaticInstallIdleSeconds = 300;
    static constexpr double automaticInstallSettleSeconds = 60;
    static constexpr double automaticInstallDelaySeconds = 60;
    static constexpr double automaticInstallRetrySeconds = 300;

    // An updater of `bundle` through the host's update framework. `now` is the clock of the
    // automatic-install times (uptime seconds).
    BackgroundUpdater(const platform::Host& host, platform::Bundle bundle,
                      std::function<double()> now);
    BackgroundUpdater(const BackgroundUpdater&) = delete;
    BackgroundUpdater& operator=(const BackgroundUpdater&) = delete;

    // Creates and starts the framework's updater once, when the bundle's update settings are
    // complete; without them the status stays unconfigured.
    void start();
    // Runs the stored install action, if any.
    void install();
    // The only writer of `menuState`: `action` becomes the install action. A status that holds
    // no downloaded update also drops the automatic install.
    void setStatus(UpdateStatus status, std::function<void()> action);

    // An automatic install is stored, offered in the menu, not running, and its time has come.
    bool automaticInstallDue() const;
    // Puts a running automatic install back to ready, retried no sooner than 300 s from now.
    void deferAutomaticInstall();
    // Puts any install back to ready the same way, whoever started it, when an automatic install
    // action is stored; without one it changes nothing.
    void postponeInstall();
    // Whether an automatic install may start with `conditions`, `idle` seconds since the last
    // input and `sinceSettle` seconds since the last settle moment.
    static bool automaticInstallAllowed(AutomaticInstallConditions conditions, double idle,
                                        double sinceSettle);

    // Whether the information file holds complete update settings: an https feed address
    // without user, password or fragment, a 32-byte public key in base64, automatic checks and
    // updates on, system profiling off, verification before extraction on.
    static bool isConfigured(const platform::PropertyDictionary& info);
    // Whether an item's short versions (its own and its enclosure's) are all present as equal
    // texts of the 1.x release family ("1.N" or "1.N.M", without leading zeros).
    static bool isInReleaseFamily(const platform::PropertyValue& properties);
    // The newest full (not delta) item of the release family; the first of equal versions.
    static std::optional<platform::UpdateItem>
    bestItem(std::span<const platform::UpdateItem> items);
    // The release-family error for an item outside the family.
    static std::optional<platform::UpdateError>
    checkReleaseFamily(const platform::UpdateItem& item);
    // The user agent of the feed requests: "Tovaline/" and the bundle's short version.
    static std::string userAgent(const platform::Bundle& bundle);

    // The framework will install on quit; `action` installs now.
    void scheduleInstallOnQuit(std::function<void()> action);
    // The framework installs: the application terminated for it, or refused (`retry` asks again).
    void installing(bool applicationTerminated, std::function<void()> retry);
    void dismissInstallation();
    void updateFailed(const platform::UpdateError& error);
    void noUpdateFound(const platform::UpdateError& error);
    // Records the failure in the development trace.
    static void recordFailure(const platform::UpdateError& error);

    // ---- The framework's delegate

    bool mayCheckForUpdates() override;
    std::optional<platform::UpdateItem>
    bestValidUpdate(std::span<const platform::UpdateItem> items) override;
    std::optional<platform::UpdateError>
    shouldProceedWithUpdate(const platform::UpdateItem& item) override;
    void didFindValidUpdate(const platform::UpdateItem& item) override;
    void willDownloadUpdate(const platform::UpdateItem& item) override;
    bool willInstallUpdateOnQuit(const platform::UpdateItem& item,
                                 std::function<void()> installNow) override;
    void willRelaunchApplication() override;
    void didAbortWithError(const platform::UpdateError& error) override;
    void didNotFindUpdate(const platform::UpdateError& error) override;

    // ---- The framework's user driver

    void
    showUpdatePermissionRequest(std::function<void(platform::UpdatePermission)> reply) override;
    void showUserInitiatedUpdateCheck(std::function<void()> cancellation) override;
    void showUpdateFound(const platform::UpdateItem& item, platform::UpdateStage stage,
                         std::function<void(platform::UpdateChoice)> reply) override;
    void showUpdateNotFound(const platform::UpdateError& error,
                            std::function<void()> acknowledgement) override;
    void showUpdaterError(const platform::UpdateError& error,
                          std::function<void()> acknowledgement) override;
    void showDownloadInitiated(std::function<void()> cancellation) override;
    void showExtractionStarted() override;
    void showReadyToInstallAndRelaunch(std::function<void(platform::UpdateChoice)> reply) override;
    void showInstallingUpdate(bool applicationTerminated,
                              std::function<void()> retryTerminatingApplication) override;
    void showUpdateInstalledAndRelaunched(bool relaunched,
                                          std::function<void()> acknowledgement) override;
    void dismissUpdateInstallation() override;

    // The framework's updater, once started.
    std::unique_ptr<platform::SoftwareUpdater> updater;
    platform::Bundle bundle;
    // What "install" does in the current status.
    std::function<void()> installAction;
    bool installRequested = false;
    bool installationOnQuit = false;
    // The last feed evaluation found no item of the release family.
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

private:
    const platform::Host host_;
};

} // namespace SwitcherApp

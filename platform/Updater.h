#pragma once

// The software-update framework that the application bundles: it checks the update feed in the
// background, picks an item with the application's help, downloads and verifies it, and installs
// it when the application quits or at once, relaunching the application. It never shows a window
// of its own: the application is both its delegate (the decisions) and its user driver (what a
// person would be shown). Main thread only: the framework calls its delegate and user driver
// there, and its replies and actions are called there.

#include "platform/Bundle.h"
#include "platform/PropertyValue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// The update settings in the bundle's information file.
namespace updateSetting {
// The feed's address: an https URL.
inline constexpr std::string_view feedURL = "UpdateFeedURL";
// The public key that the updates' signatures are checked with: 32 bytes in base64.
inline constexpr std::string_view publicKey = "UpdatePublicKey";
// Booleans: checks run on their own; updates download and install on their own; the system's
// profile is collected; the profile is sent with the checks; the archive's signature is checked
// before it is extracted.
inline constexpr std::string_view automaticChecks = "UpdateAutomaticChecks";
inline constexpr std::string_view automaticUpdates = "UpdateAutomaticDownloads";
inline constexpr std::string_view systemProfiling = "UpdateSystemProfiling";
inline constexpr std::string_view sendsProfileInfo = "UpdateSendsProfileInfo";
inline constexpr std::string_view verifiesBeforeExtraction = "UpdateVerifiesBeforeExtraction";
} // namespace updateSetting

// The attributes of a feed item that name its version for people ("1.4.2"): the item's own, and
// the one inside its "enclosure" dictionary (the archive).
inline constexpr std::string_view shortVersionAttribute = "shortVersion";
inline constexpr std::string_view enclosureAttribute = "enclosure";

// Orders two versions component by component: the parts between dots compare as numbers when
// both are all digits (so 1.10 is after 1.2 and 1.02 equals 1.2), as text otherwise; a missing
// part counts as "0". Negative, zero or positive as `a` comes before, equals or follows `b`.
int compareVersions(std::string_view a, std::string_view b);

// One item of the update feed.
struct UpdateItem {
    // The build it installs, compared with the bundle's "CFBundleVersion".
    std::string version;
    // A delta update: only a difference to one earlier build.
    bool isDeltaUpdate = false;
    // The item as the feed describes it: a dictionary with the short version attributes among
    // other things, whatever their types.
    PropertyValue properties;

    // The version people see: the item's own short version, else its enclosure's; none when
    // neither is a string.
    std::optional<std::string> shortVersion() const;
};

// Why the framework stopped, or why it found nothing.
struct UpdateError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
    // With `noUpdateErrorCode`: why no update was found, and the newest item of the feed, when
    // there was one.
    std::int64_t noUpdateReason = 0;
    std::optional<UpdateItem> latestItem{};
};

inline constexpr std::string_view updateErrorDomain = "UpdateFramework";
// The error codes the framework reports in its domain.
inline constexpr std::int64_t noUpdateErrorCode = 1001;
inline constexpr std::int64_t feedErrorCode = 1002;
inline constexpr std::int64_t downloadErrorCode = 2001;
inline constexpr std::int64_t startErrorCode = 4005;

// Why no update was found.
namespace noUpdateReason {
inline constexpr std::int64_t unknown = 0;
// The running build is the newest of the feed.
inline constexpr std::int64_t onLatestVersion = 1;
// The running build is newer than the newest of the feed.
inline constexpr std::int64_t onNewerThanLatestVersion = 2;
} // namespace noUpdateReason

// How far an update that is shown has come.
enum class UpdateStage : std::int64_t { notDownloaded = 0, downloaded = 1, installing = 2 };

// What the person chose for a shown update.
enum class UpdateChoice : std::int64_t { skip = 0, install = 1, dismiss = 2 };

// The answer to the framework's question whether it may check on its own.
struct UpdatePermission {
    bool automaticChecks = false;
    bool sendSystemProfile = false;
};

// The decisions the framework leaves to the application.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;

    // Whether a check may run now.
    virtual bool mayCheckForUpdates() = 0;
    // The item to offer among the feed's items; none offers nothing.
    virtual std::optional<UpdateItem> bestValidUpdate(std::span<const UpdateItem> items) = 0;
    // A veto on the chosen item: an error refuses it, and the check ends with that error.
    virtual std::optional<UpdateError> shouldProceedWithUpdate(const UpdateItem& item) = 0;
    virtual void didFindValidUpdate(const UpdateItem& item) = 0;
    virtual void willDownloadUpdate(const UpdateItem& item) = 0;
    // The update is downloaded and will be installed when the application quits; running
    // `installNow` installs it at once and relaunches the application. True: the application
    // takes care of it; false: the framework shows the update through its user driver.
    virtual bool willInstallUpdateOnQuit(const UpdateItem& item,
                                         std::function<void()> installNow) = 0;
    // The framework is about to ask the application to terminate, to install and relaunch.
    virtual void willRelaunchApplication() = 0;
    virtual void didAbortWithError(const UpdateError& error) = 0;
    // `error` has the code `noUpdateErrorCode`, the reason and the feed's newest item.
    virtual void didNotFindUpdate(const UpdateError& error) = 0;
};

// What the framework would show a person; every reply and acknowledgement is to be called once.
class UpdaterUserDriver {
public:
    virtual ~UpdaterUserDriver() = default;

    virtual void showUpdatePermissionRequest(std::function<void(UpdatePermission)> reply) = 0;
    virtual void showUserInitiatedUpdateCheck(std::function<void()> cancellation) = 0;
    virtual void showUpdateFound(const UpdateItem& item, UpdateStage stage,
                                 std::function<void(UpdateChoice)> reply) = 0;
    virtual void showUpdateNotFound(const UpdateError& error,
                                    std::function<void()> acknowledgement) = 0;
    virtual void showUpdaterError(const UpdateError& error,
                                  std::function<void()> acknowledgement) = 0;
    virtual void showDownloadInitiated(std::function<void()> cancellation) = 0;
    virtual void showExtractionStarted() = 0;
    virtual void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) = 0;
    // Installing: whether the application terminated for it, and an action that asks it to
    // terminate again.
    virtual void showInstallingUpdate(bool applicationTerminated,
                                      std::function<void()> retryTerminatingApplication) = 0;
    virtual void showUpdateInstalledAndRelaunched(bool relaunched,
                                                  std::function<void()> acknowledgement) = 0;
    // The update session ended: nothing of it is to be shown any longer.
    virtual void dismissUpdateInstallation() = 0;
};

// The framework's updater of one application. Destroying it stops it: it calls its delegate and
// user driver no more, and the actions and replies it handed out do nothing.
class SoftwareUpdater {
public:
    virtual ~SoftwareUpdater() = default;

    // The user agent of its feed requests.
    virtual const std::string& userAgent() const = 0;
    virtual void setUserAgent(std::string userAgent) = 0;
    // Whether the system's profile is sent with the checks (from the bundle's settings at first).
    virtual bool sendsSystemProfile() const = 0;
    virtual void setSendsSystemProfile(bool sends) = 0;
    // Starts the updater: its checks run from now on. An error when it cannot start.
    virtual std::optional<UpdateError> start() = 0;
};

class Updater {
public:
    virtual ~Updater() = default;

    // An updater of the application `bundle` that calls `delegate` and `userDriver`, which
    // outlive it.
    virtual std::unique_ptr<SoftwareUpdater>
    makeUpdater(const Bundle& bundle, UpdaterUserDriver& userDriver, UpdaterDelegate& delegate) = 0;
    // Set once the application terminated to install an update at once: it is to be started
    // again once its shutdown is over.
    virtual bool relaunchRequested() const = 0;
};

} // namespace platform

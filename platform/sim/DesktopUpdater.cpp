/*
 * Simulates a software update framework with no network. A check reads a JSON feed from the
 * simulation folder and walks the delegate's decisions. It then waits for the application to
 * terminate and rewrites the bundle's info file with the chosen versions. SimUpdater makes one
 * SimSoftwareUpdater per bundle, and they all share one relaunch flag. Each updater keeps its
 * state in a shared State that posted steps, user-driver actions and the Desktop listener hold
 * only weakly. relaunchProcess and takeRelaunchRecord hand a record from the old process to the
 * new one across the relaunch.
 */
#include "platform/sim/DesktopUpdater.h"

#include "platform/Log.h"
#include "platform/Weak.h"
#include "platform/interface/Application.h"
#include "platform/posix/Files.h"
#include "platform/posix/JsonFile.h"
#include "platform/posix/PrivateFolder.h"
#include "platform/posix/Process.h"
#include "platform/sim/SceneFile.h"

#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::sim {

namespace {

// Reads of the feed file are capped at 1 MiB, and reads of the relaunch record at 4096 bytes.
constexpr std::size_t updateFeedLimit = std::size_t{1} << 20;
constexpr std::size_t relaunchFileLimit = 4096;

void logError(const std::string& text) {
    log(LogCategory::diagnostics, LogLevel::error, text);
}

// A missing key counts as false, not as an error. Only a present non-Boolean value fails; for
// example, where "items[2]." and key "delta" give "items[2].delta is not a Boolean".
std::optional<bool> optionalBool(const nlohmann::ordered_json& object, const char* key,
                                 const std::string& where, std::string* error) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return false;
    }
    if (!found->is_boolean()) {
        *error = where + key + " is not a Boolean";
        return std::nullopt;
    }
    return found->get<bool>();
}

struct UpdateFeed {
    std::vector<UpdateItem> items;
    bool checkFails = false;
    bool downloadFails = false;
    bool asksPermission = false;
};

// The feed in `json`; none, with the reason in `error`, when it is not a valid feed.
std::optional<UpdateFeed> readUpdateFeed(const nlohmann::ordered_json& json, std::string* error) {
    if (!json.is_object()) {
        *error = "the feed is not an object";
        return std::nullopt;
    }
    // Unknown top-level keys reject the whole feed. Items, in contrast, may carry any other
    // attributes, since propertyFromJSON takes the whole entry.
    for (const auto& [key, value] : json.items()) {
        if (key != "items" && key != "checkFails" && key != "downloadFails" &&
            key != "asksPermission") {
            *error = "unknown key \"" + key + "\"";
            return std::nullopt;
        }
    }
    const auto items = json.find("items");
    if (items == json.end() || !items->is_array()) {
        *error = "items is not an array";
        return std::nullopt;
    }
    UpdateFeed feed;
    for (std::size_t index = 0; index < items->size(); ++index) {
        const auto& entry = (*items)[index];
        const std::string where = "items[" + std::to_string(index) + "].";
        if (!entry.is_object()) {
            *error = where.substr(0, where.size() - 1) + " is not an object";
            return std::nullopt;
        }
        const auto version = entry.find("version");
        if (version == entry.end() || !version->is_string() ||
            version->get_ref<const std::string&>().empty()) {
            *error = where + "version is not a non-empty text";
            return std::nullopt;
        }
        const auto delta = optionalBool(entry, "delta", where, error);
        if (!delta) {
            return std::nullopt;
        }
        // delta is false when the item leaves it out.
        feed.items.push_back(
            UpdateItem{version->get<std::string>(), *delta, propertyFromJSON(entry)});
    }
    const auto checkFails = optionalBool(json, "checkFails", "", error);
    const auto downloadFails = optionalBool(json, "downloadFails", "", error);
    const auto asksPermission = optionalBool(json, "asksPermission", "", error);
    if (!checkFails || !downloadFails || !asksPermission) {
        return std::nullopt;
    }
    feed.checkFails = *checkFails;
    feed.downloadFails = *downloadFails;
    feed.asksPermission = *asksPermission;
    return feed;
}

UpdateError frameworkError(std::int64_t code, std::string description) {
    return UpdateError{std::string(updateErrorDomain), code, std::move(description)};
}

// A missing key or a non-Boolean value reads as false.
bool infoBool(const Bundle& bundle, std::string_view key) {
    const PropertyValue* value = bundle.infoValue(key);
    const bool* flag = value != nullptr ? value->boolean() : nullptr;
    return flag != nullptr && *flag;
}

// Rewrites the bundle's information file with the versions of `item`.
void install(const Bundle& bundle, const UpdateItem& item) {
    // On every failure path this logs one error naming the info file and the reason. Nothing else
    // is reported to the caller.
    std::string problem;
    const posix::UniqueFd folder = posix::openFolder(bundle.folder);
    auto info = folder
                    ? posix::readJSONFileAt(folder.get(), std::string(Bundle::infoFileName).c_str(),
                                            Bundle::infoFileLimit, &problem)
                    : std::nullopt;
    // Info that is readable JSON but not an object is treated as unreadable.
    if (folder && info && !info->is_object()) {
        problem = "not an object";
        info.reset();
    }
    if (info) {
        (*info)["CFBundleVersion"] = item.version;
        // The short version is written only when the item has one. Otherwise the file keeps its
        // old short version.
        if (const auto shortVersion = item.shortVersion()) {
            (*info)["CFBundleShortVersionString"] = *shortVersion;
        }
        if (posix::replaceFile(folder.get(), std::string(Bundle::infoFileName).c_str(),
                               info->dump(2) + "\n")) {
            log(LogCategory::diagnostics, LogLevel::default_,
                "The update to build " + item.version + " is installed");
            return;
        }
        problem = std::string("cannot be replaced (") + std::strerror(errno) + ")";
    } else if (!folder) {
        problem = "has no folder";
    }
    logError("The update to build " + item.version + " cannot be installed: the bundle's " +
             std::string(Bundle::infoFileName) + " " + problem);
}

// Owns the State through the only strong reference, so destroying the updater stops all of its
// pending work.
class SimSoftwareUpdater final : public SoftwareUpdater {
public:
    SimSoftwareUpdater(std::shared_ptr<Desktop> desktop, Scheduler& scheduler,
                       Application& application, std::shared_ptr<bool> relaunchRequested,
                       const Bundle& bundle, UpdaterUserDriver& userDriver,
                       UpdaterDelegate& delegate)
        : state_(std::make_shared<State>(std::move(desktop), scheduler, application,
                                         std::move(relaunchRequested), bundle, userDriver,
                                         delegate)) {}
    ~SimSoftwareUpdater() override {
        // The listener id is removed from the Desktop, so the Desktop no longer holds the action
        // once the updater is gone.
        if (state_->listener != 0) {
            state_->desktop->removeListener(state_->listener);
        }
    }

    const std::string& userAgent() const override { return state_->userAgent; }
    void setUserAgent(std::string userAgent) override { state_->userAgent = std::move(userAgent); }
    bool sendsSystemProfile() const override { return state_->sendsProfile; }
    void setSendsSystemProfile(bool sends) override { state_->sendsProfile = sends; }

    std::optional<UpdateError> start() override {
        // start must run on the main thread. A second start, or a bundle with no CFBundleVersion,
        // is refused with an error, and in both cases nothing is scheduled.
        state_->scheduler.assertMainThread("SoftwareUpdater.start");
        if (state_->started) {
            return frameworkError(startErrorCode, "The updater has already been started");
        }
        if (!state_->bundle.infoString("CFBundleVersion")) {
            return frameworkError(startErrorCode,
                                  "The bundle has no version to compare updates with");
        }
        state_->started = true;
        // A check is only posted when automatic checks are on, as read from the bundle's info at
        // construction.
        if (state_->automaticChecks) {
            state_->post([](State& state) { state.check(); });
        }
        return std::nullopt;
    }

private:
    // Everything the updater's posted work, actions and listener reach: they hold it weakly, so
    // nothing of it runs once the updater is gone.
    struct State : std::enable_shared_from_this<State> {
        State(std::shared_ptr<Desktop> desktop, Scheduler& scheduler, Application& application,
              std::shared_ptr<bool> relaunchRequested, const Bundle& bundle,
              UpdaterUserDriver& userDriver, UpdaterDelegate& delegate)
            : desktop(std::move(desktop)), scheduler(scheduler), application(application),
              relaunchRequested(std::move(relaunchRequested)), bundle(bundle),
              userDriver(userDriver), delegate(delegate),
              automaticChecks(infoBool(bundle, updateSetting::automaticChecks)),
              sendsProfile(infoBool(bundle, updateSetting::sendsProfileInfo)) {}

        std::shared_ptr<Desktop> desktop;
        Scheduler& scheduler;
        Application& application;
        // This flag is shared with SimUpdater, so relaunchRequested() sees what terminated() sets.
        std::shared_ptr<bool> relaunchRequested;
        // The bundle is held as a copy, so the caller's Bundle need not outlive the updater.
        const Bundle bundle;
        UpdaterUserDriver& userDriver;
        UpdaterDelegate& delegate;
        bool automaticChecks;
        bool sendsProfile;
        std::string userAgent;
        bool started = false;
        bool permissionAsked = false;
        // The downloaded update, whether it is installed when the application terminates, and
        // whether a termination asked for it is outstanding.
        std::optional<UpdateItem> downloaded;
        bool installOnQuit = false;
        bool relaunching = false;
        // 0 means no listener is registered yet.
        std::uint64_t listener = 0;

        // An action that runs `step` with its arguments while the updater lives.
        template <typename Step> auto action(Step step) {
            return platform::weakly(weak_from_this(), std::move(step));
        }
        // Runs `step` on the main loop while the updater lives.
        template <typename Step> void post(Step step) {
            scheduler.mainLoop().post(action(std::move(step)));
        }

        // The steps run in this order: read the feed, ask permission at most once, let the
        // delegate allow the check, report a bad or failing feed, let the delegate pick and
        // possibly veto an item, simulate the download, then offer installation. Every failure
        // after mayCheckForUpdates goes through abort.
        void check() {
            std::string problem;
            std::optional<UpdateFeed> feed;
            if (const posix::UniqueFd folder = posix::openSimulationFolder(); !folder) {
                problem = "there is no usable simulation folder";
            } else if (auto json =
                           posix::readJSONFileAt(folder.get(), std::string(updateFeedName).c_str(),
                                                 updateFeedLimit, &problem)) {
                feed = readUpdateFeed(*json, &problem);
            }
            // The permission request replaces this check. Its answer sets both settings and posts
            // a new check only when automatic checks are granted, and permissionAsked keeps that
            // new check from asking again.
            if (feed && feed->asksPermission && !permissionAsked) {
                permissionAsked = true;
                userDriver.showUpdatePermissionRequest(
                    action([](State& state, const UpdatePermission& permission) {
                        state.automaticChecks = permission.automaticChecks;
                        state.sendsProfile = permission.sendSystemProfile;
                        if (permission.automaticChecks) {
                            state.post([](State& state) { state.check(); });
                        }
                    }));
                return;
            }
            // A refusal from the delegate ends the check silently, with no abort and no log.
            if (!delegate.mayCheckForUpdates()) {
                return;
            }
            const std::string feedAddress =
                bundle.infoString(updateSetting::feedURL).value_or("(no address)");
            if (!feed) {
                logError("The update feed for " + feedAddress +
                         " cannot be read: " + std::string(updateFeedName) + " " + problem);
                abort(frameworkError(feedErrorCode, "The update feed cannot be read"));
                return;
            }
            if (feed->checkFails) {
                abort(frameworkError(feedErrorCode, "The update feed could not be loaded"));
                return;
            }
            const std::optional<UpdateItem> best = delegate.bestValidUpdate(feed->items);
            const std::string running = bundle.infoString("CFBundleVersion").value_or("");
            // The code maps an order below 0 to onNewerThanLatestVersion, 0 to onLatestVersion and
            // no item to unknown. Only an order above 0 proceeds; for example, a running build
            // "100" with a best item "101".
            const int order = best ? compareVersions(best->version, running) : 0;
            if (!best || order <= 0) {
                UpdateError error = frameworkError(noUpdateErrorCode, "No update is available");
                error.noUpdateReason = !best       ? noUpdateReason::unknown
                                       : order < 0 ? noUpdateReason::onNewerThanLatestVersion
                                                   : noUpdateReason::onLatestVersion;
                error.latestItem = best;
                delegate.didNotFindUpdate(error);
                abort(error);
                return;
            }
            // A vetoing delegate supplies the error itself, and the check aborts with that error.
            if (auto veto = delegate.shouldProceedWithUpdate(*best)) {
                abort(*veto);
                return;
            }
            delegate.didFindValidUpdate(*best);
            delegate.willDownloadUpdate(*best);
            // downloadFails still lets willDownloadUpdate run first, then aborts as a download
            // error.
            if (feed->downloadFails) {
                abort(frameworkError(downloadErrorCode, "The update could not be downloaded"));
                return;
            }
            downloaded = best;
            // The listener is registered before willInstallUpdateOnQuit is asked, so a termination
            // the delegate triggers is already heard.
            listen();
            installOnQuit = delegate.willInstallUpdateOnQuit(
                *best, action([](State& state) { state.installNow(); }));
            // When the delegate declines install-on-quit, the user driver offers the downloaded
            // item, and its choice goes to chose.
            if (!installOnQuit) {
                userDriver.showUpdateFound(
                    *best, UpdateStage::downloaded,
                    action([](State& state, UpdateChoice choice) { state.chose(choice); }));
            }
        }

        // The delegate hears of the error before the user driver is dismissed.
        void abort(const UpdateError& error) {
            delegate.didAbortWithError(error);
            userDriver.dismissUpdateInstallation();
        }

        void chose(UpdateChoice choice) {
            if (choice == UpdateChoice::install) {
                installNow();
            } else {
                userDriver.dismissUpdateInstallation();
            }
        }

        // Installs the downloaded update now: the application is asked to terminate, on the
        // main loop, as a step of its own.
        void installNow() {
            // This is checked now and again when the posted step runs, because the state may
            // change in between. relaunching keeps a second request from terminating twice.
            if (!downloaded || relaunching) {
                return;
            }
            post([](State& state) {
                if (!state.downloaded || state.relaunching) {
                    return;
                }
                state.delegate.willRelaunchApplication();
                state.relaunching = true;
                // installOnQuit is set so that terminated() installs even if the delegate had
                // declined install-on-quit.
                state.installOnQuit = true;
                state.application.terminate(nullptr);
                // Answered later, the outcome comes through the listener.
                if (!state.application.isTerminated() &&
                    !state.application.isTerminationOutstanding()) {
                    state.terminationRefused();
                }
            });
        }

        void terminationRefused() {
            // Clearing relaunching lets installNow run again from the user driver's action.
            // installOnQuit stays set, so a later termination for any reason still installs, but
            // without a relaunch.
            relaunching = false;
            userDriver.showInstallingUpdate(false,
                                            action([](State& state) { state.installNow(); }));
        }

        // Hears the application terminate, or refuse a termination it answered later.
        void listen() {
            // At most one listener exists per updater, however many times a download happens.
            if (listener != 0) {
                return;
            }
            listener = desktop->addListener(action([](State& state, const Event& event) {
                if (event.kind != EventKind::applicationChanged) {
                    return;
                }
                if (event.detail == "terminated") {
                    state.terminated();
                } else if (event.detail == "termination cancelled" && state.relaunching) {
                    // The cancellation is handled as its own main-loop step. It re-checks
                    // relaunching, since the state may have changed by then.
                    state.post([](State& state) {
                        if (state.relaunching) {
                            state.terminationRefused();
                        }
                    });
                }
            }));
        }

        void terminated() {
            if (downloaded && installOnQuit) {
                install(bundle, *downloaded);
                // Resetting downloaded makes repeated "terminated" events install only once.
                downloaded.reset();
                // A relaunch is requested only when the termination came from installNow. Other
                // terminations install without one.
                if (relaunching) {
                    *relaunchRequested = true;
                }
            }
        }
    };

    std::shared_ptr<State> state_;
};

} // namespace

SimUpdater::SimUpdater(std::shared_ptr<Desktop> desktop, Scheduler& scheduler,
                       InterfaceObjects& interfaceObjects)
    : desktop_(std::move(desktop)), scheduler_(scheduler), interfaceObjects_(interfaceObjects) {}

std::unique_ptr<SoftwareUpdater> SimUpdater::makeUpdater(const Bundle& bundle,
                                                         UpdaterUserDriver& userDriver,
                                                         UpdaterDelegate& delegate) {
    // Every updater made here shares relaunchRequested_ and asks the same application object to
    // terminate.
    return std::make_unique<SimSoftwareUpdater>(desktop_, scheduler_,
                                                interfaceObjects_.application(), relaunchRequested_,
                                                bundle, userDriver, delegate);
}

// MARK: The relaunch

void relaunchProcess(const std::filesystem::path& executable,
                     const std::vector<std::string>& arguments, std::uint64_t scriptLine) {
    const posix::UniqueFd folder = posix::openSimulationFolder();
    const std::string name(relaunchFileName);
    // The record holds this process's pid, so the replacement, which keeps the pid, can tell that
    // the record was left for it.
    const nlohmann::ordered_json record = {{"pid", ::getpid()}, {"scriptLine", scriptLine}};
    std::string problem;
    if (!folder) {
        problem = "there is no usable simulation folder";
    } else if (!posix::replaceFile(folder.get(), name.c_str(), record.dump() + "\n")) {
        problem = name + " cannot be written (" + std::strerror(errno) + ")";
    } else {
        // Reaching this branch means replaceProcess returned, and its returned error number
        // becomes the reason. The record is then removed so no later start finds it.
        problem = std::strerror(posix::replaceProcess(executable, arguments));
        ::unlinkat(folder.get(), name.c_str(), 0);
    }
    logError("The relaunch of " + executable.string() + " failed: " + problem);
}

std::optional<RelaunchRecord> takeRelaunchRecord() {
    const posix::UniqueFd folder = posix::openSimulationFolder();
    const std::string name(relaunchFileName);
    struct stat status {};
    // A missing file, or no simulation folder, is the ordinary case and is not logged.
    // AT_SYMLINK_NOFOLLOW makes a symbolic link count as present rather than following it.
    if (!folder || ::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    std::string problem;
    const auto json =
        posix::readJSONFileAt(folder.get(), name.c_str(), relaunchFileLimit, &problem);
    ::unlinkat(folder.get(), name.c_str(), 0);
    std::optional<RelaunchRecord> record;
    // Only an object with exactly the two keys is accepted, with pid as an integer and scriptLine
    // as an unsigned integer. For example, {"pid": 4321, "scriptLine": 7} read by pid 4321 gives
    // {4321, 7}.
    if (json && json->is_object() && json->size() == 2 && json->contains("pid") &&
        json->contains("scriptLine") && json->at("pid").is_number_integer() &&
        json->at("scriptLine").is_number_unsigned()) {
        record = RelaunchRecord{0, json->at("scriptLine").get<std::uint64_t>()};
        if (json->at("pid").get<std::int64_t>() != ::getpid()) {
            problem = "it was left for another process";
            record.reset();
        } else {
            // pid is filled from getpid() rather than from the JSON's 64-bit value, and only after
            // they compare equal.
            record->pid = ::getpid();
        }
    } else if (json) {
        // When the read itself failed, problem already holds the reason that readJSONFileAt gave.
        problem = "it is not a record of a pid and a script line";
    }
    if (!record) {
        logError("The relaunch record is ignored: " + problem);
    }
    return record;
}

} // namespace platform::sim

/*
 * Wraps the platform updater so that it runs only under a strict configuration, and reports its
 * progress as a single menu state. start validates the bundle's update settings with isConfigured,
 * then creates the updater with this object as both its delegate and its user driver, and turns
 * off system profiling. The framework's callbacks map onto a small set of statuses through
 * setStatus. setStatus stores the current install action, clears automatic-install state when no
 * update waits, and calls onChange only when the status or the presence of an action changes. Only
 * non-delta releases whose short version matches the 1.x family are accepted. An update scheduled
 * for quit can also be installed through automaticInstallDue, automaticInstallAllowed and
 * postponeInstall, and a refused install is retried after a delay.
 */
#include "SwitcherApp/BackgroundUpdater.h"

#include "core/DevelopmentTrace.h"

#include <algorithm>
#include <cmath>
#include <regex>
#include <utility>

namespace SwitcherApp {

using platform::UpdateChoice;
using platform::UpdateError;
using platform::UpdateItem;

namespace {

// ---- Addresses

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelimiter(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Whether `text` is made of unreserved characters, percent escapes, sub-delimiters and the
// characters of `extra`.
bool isEncoded(std::string_view text, std::string_view extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // A percent sign needs two hex digits after it; "%4" at the end or "%zz" fails. On
            // success the loop skips both digits.
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
                return false;
            }
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelimiter(c) &&
                   extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// The parts of an absolute URL that the update settings care about.
struct AddressParts {
    std::string scheme;
    std::string_view host;
    bool hasUserInfo = false;
    bool hasFragment = false;
};

// `text` split as a URL (scheme ":" ["//" authority] path ["?" query] ["#" fragment]); none
// when it is not one.
std::optional<AddressParts> addressParts(std::string_view text) {
    const std::size_t colon = text.find(':');
    // The scheme must be non-empty and start with a letter, so ":x" and "1a:x" are rejected.
    if (colon == 0 || colon == std::string_view::npos || !isAlpha(text[0])) {
        return std::nullopt;
    }
    AddressParts parts;
    for (const char c : text.substr(0, colon)) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
        // The scheme is lowercased, so "HTTPS:" compares equal to "https" in isConfigured.
        parts.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    std::string_view rest = text.substr(colon + 1);
    // The fragment is split off at the first '#' before the authority is parsed, so a '/' or '?'
    // inside it cannot end the authority.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        if (!isEncoded(rest.substr(hash + 1), ":@/?")) {
            return std::nullopt;
        }
        parts.hasFragment = true;
        rest = rest.substr(0, hash);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        // The authority runs to the first '/' or '?', or to the end of the text.
        const std::size_t end = std::min(rest.find_first_of("/?"), rest.size());
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);
        // The last '@' separates user info from host and port: "user:pw@host:443" leaves
        // "host:443". With two '@' signs the user info contains an '@', which isEncoded rejects.
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            if (!isEncoded(authority.substr(0, at), ":")) {
                return std::nullopt;
            }
            parts.hasUserInfo = true;
            authority.remove_prefix(at + 1);
        }
        // A bracketed address literal, or a name; then an optional port.
        std::size_t hostEnd = 0;
        // For "[::1]:8080" the host is "[::1]" with its brackets, because hostEnd is moved past
        // ']', and the port part is ":8080".
        if (authority.starts_with('[')) {
            hostEnd = authority.find(']');
            if (hostEnd == std::string_view::npos ||
                !std::all_of(authority.begin() + 1, authority.begin() + hostEnd,
                             [](char c) { return isHexDigit(c) || c == ':' || c == '.'; })) {
                return std::nullopt;
            }
            ++hostEnd;
        } else {
            // A host name ends at the first ':', where the port begins.
            hostEnd = std::min(authority.find(':'), authority.size());
            if (!isEncoded(authority.substr(0, hostEnd), "")) {
                return std::nullopt;
            }
        }
        parts.host = authority.substr(0, hostEnd);
        const std::string_view port = authority.substr(hostEnd);
        // Anything after the host must be ':' followed only by digits.
        if (!port.empty() &&
            (port[0] != ':' || !std::all_of(port.begin() + 1, port.end(), isDigit))) {
            return std::nullopt;
        }
    }
    // The path and the query.
    if (!isEncoded(rest, ":@/?")) {
        return std::nullopt;
    }
    return parts;
}

// ---- Keys

// The number of bytes that `text` decodes to from padded base64; none when it is not base64.
std::optional<std::size_t> base64Length(std::string_view text) {
    // A 44-character key ending in one '=' decodes to 44 / 4 * 3 - 1 = 32 bytes.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    // Only characters before the trailing '=' padding are checked against the base64 alphabet.
    const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const char c = text[i];
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '/') {
            return std::nullopt;
        }
    }
    return text.size() / 4 * 3 - padding;
}

std::optional<bool> infoBool(const platform::PropertyDictionary& info, std::string_view key) {
    // A missing key and a value of another type both give none.
    const platform::PropertyValue* value = platform::findEntry(info, key);
    const bool* flag = value ? value->boolean() : nullptr;
    return flag ? std::optional<bool>(*flag) : std::nullopt;
}

std::optional<std::string_view> infoString(const platform::PropertyDictionary& info,
                                           std::string_view key) {
    const platform::PropertyValue* value = platform::findEntry(info, key);
    // The returned view points into `info`'s string, so it stays valid only as long as `info`
    // does.
    const std::string* text = value ? value->string() : nullptr;
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Statuses in which no downloaded update waits: the automatic install is dropped.
bool holdsNoUpdate(UpdateStatus status) {
    switch (status) {
    case UpdateStatus::unconfigured:
    case UpdateStatus::notChecked:
    case UpdateStatus::checking:
    case UpdateStatus::preparing:
    case UpdateStatus::upToDate:
    case UpdateStatus::unavailable:
    case UpdateStatus::failed:
    case UpdateStatus::checkFailed:
        return true;
    case UpdateStatus::available:
    case UpdateStatus::ready:
    case UpdateStatus::installing:
        return false;
    }
    // A value outside the enumeration is treated as holding no update.
    return true;
}

// An action that answers `reply` with "install".
std::function<void()> installReply(std::function<void(UpdateChoice)> reply) {
    // The reply is moved into the action, and each call of the action answers "install".
    return [reply = std::move(reply)] { reply(UpdateChoice::install); };
}

} // namespace

BackgroundUpdater::BackgroundUpdater(const platform::Host& host, platform::Bundle bundle,
                                     std::function<double()> now)
    : bundle(std::move(bundle)), now(std::move(now)), host_(host) {}

void BackgroundUpdater::start() {
    host_.scheduler.assertMainThread("BackgroundUpdater.start");
    // A second call does nothing. A bundle that fails isConfigured never creates an updater and
    // leaves the status untouched.
    if (updater || !isConfigured(bundle.info)) {
        return;
    }
    updater = host_.updater.makeUpdater(bundle, *this, *this);
    updater->setUserAgent(userAgent(bundle));
    // System profiling is switched off whenever the updater reports it as on.
    if (updater->sendsSystemProfile()) {
        updater->setSendsSystemProfile(false);
    }
    // notChecked is set before starting, so a failing start can overwrite it with checkFailed and
    // record the error.
    setStatus(UpdateStatus::notChecked, nullptr);
    if (const auto error = updater->start()) {
        setStatus(UpdateStatus::checkFailed, nullptr);
        recordFailure(*error);
    }
}

void BackgroundUpdater::install() {
    host_.scheduler.assertMainThread("BackgroundUpdater.install");
    if (!installAction) {
        return;
    }
    const bool ready = menuState.status == UpdateStatus::ready;
    // Installing a ready update that could also install on its own relaunches the application, and
    // isRelaunching marks this for dismissInstallation and updateFailed.
    if (ready && automaticInstallAction) {
        isRelaunching = true;
    }
    // The action is taken out before setStatus, because setStatus replaces installAction with
    // nullptr and the action would otherwise be lost. Taking it out also stops a repeated install
    // call from running it twice.
    std::function<void()> action = std::exchange(installAction, nullptr);
    // Kept so that showReadyToInstallAndRelaunch calls install again once the update is ready; for
    // example, asking to install while the status is available leads to preparing, then to
    // installing.
    installRequested = true;
    setStatus(ready ? UpdateStatus::installing : UpdateStatus::preparing, nullptr);
    action();
}

void BackgroundUpdater::setStatus(UpdateStatus status, std::function<void()> action) {
    host_.scheduler.assertMainThread("BackgroundUpdater.setStatus");
    // Without a waiting update there is nothing to install automatically, so the whole automatic
    // schedule is reset.
    if (holdsNoUpdate(status)) {
        automaticInstallAction = nullptr;
        automaticInstallAfter = std::numeric_limits<double>::infinity();
        automaticInstallationDeferred = false;
        automaticInstallationRequested = false;
    }
    // The action is replaced even when the menu state below turns out unchanged.
    installAction = std::move(action);
    const UpdateMenuState state{status, static_cast<bool>(installAction)};
    // Observers see only changes of the pair. Two preparing calls in a row, from
    // willDownloadUpdate and showDownloadInitiated, notify once.
    if (state == menuState) {
        return;
    }
    menuState = state;
    SwitcherCore::DevelopmentTrace::shared().recordBackground(
        SwitcherCore::TraceKind::updateState, [&](SwitcherCore::TraceEvent& event) {
            event.code = static_cast<std::int32_t>(state.status);
            event.count = state.canInstall ? 1 : 0;
        });
    if (onChange) {
        onChange(state);
    }
}

bool BackgroundUpdater::automaticInstallDue() const {
    host_.scheduler.assertMainThread("BackgroundUpdater.automaticInstallDue");
    // Due only when an automatic action exists, the menu shows a ready, installable update, no
    // automatic install is already requested or relaunching, and the scheduled time has come.
    return automaticInstallAction && menuState == UpdateMenuState{UpdateStatus::ready, true} &&
           !automaticInstallationRequested && !isRelaunching && now() >= automaticInstallAfter;
}

void BackgroundUpdater::deferAutomaticInstall() {
    host_.scheduler.assertMainThread("BackgroundUpdater.deferAutomaticInstall");
    // Only an automatic install that was requested is postponed.
    if (automaticInstallationRequested) {
        postponeInstall();
    }
}

void BackgroundUpdater::postponeInstall() {
    host_.scheduler.assertMainThread("BackgroundUpdater.postponeInstall");
    if (!automaticInstallAction) {
        return;
    }
    automaticInstallationRequested = false;
    automaticInstallationDeferred = true;
    // The install becomes due again automaticInstallRetrySeconds from now.
    automaticInstallAfter = now() + automaticInstallRetrySeconds;
    installRequested = false;
    isRelaunching = false;
    // The menu returns to ready, with the automatic action as its install action, so the update
    // can still be installed by hand.
    setStatus(UpdateStatus::ready, automaticInstallAction);
}

bool BackgroundUpdater::automaticInstallAllowed(AutomaticInstallConditions conditions, double idle,
                                                double sinceSettle) {
    // A NaN or infinite idle time or settle time refuses the install, as do times below their
    // thresholds.
    if (!std::isfinite(idle) || !std::isfinite(sinceSettle) || idle < automaticInstallIdleSeconds ||
        sinceSettle < automaticInstallSettleSeconds) {
        return false;
    }
    return conditions.sessionActive && !conditions.modifierHeld && !conditions.mouseButtonDown &&
           !conditions.fullScreen && !conditions.ownWindowVisible && !conditions.secureInput &&
           !conditions.busy;
}

bool BackgroundUpdater::isConfigured(const platform::PropertyDictionary& info) {
    namespace key = platform::updateSetting;
    const auto feed = infoString(info, key::feedURL);
    const auto address = feed ? addressParts(*feed) : std::nullopt;
    if (!address || address->scheme != "https" || address->host.empty() || address->hasUserInfo ||
        address->hasFragment) {
        return false;
    }
    const auto publicKey = infoString(info, key::publicKey);
    // The public key must be base64 that decodes to exactly 32 bytes.
    if (!publicKey || base64Length(*publicKey) != 32) {
        return false;
    }
    // A missing key gives none, which equals neither true nor false, so each of the five settings
    // must be present with exactly this value.
    return infoBool(info, key::automaticChecks) == true &&
           infoBool(info, key::automaticUpdates) == true &&
           infoBool(info, key::systemProfiling) == false &&
           infoBool(info, key::sendsProfileInfo) == false &&
           infoBool(info, key::verifiesBeforeExtraction) == true;
}

bool BackgroundUpdater::isInReleaseFamily(const platform::PropertyValue& properties) {
    const platform::PropertyValue* own = properties.find(platform::shortVersionAttribute);
    const platform::PropertyValue* enclosure = properties.find(platform::enclosureAttribute);
    const platform::PropertyValue* inner =
        enclosure ? enclosure->find(platform::shortVersionAttribute) : nullptr;
    // An item with no short version, neither its own nor its enclosure's, is outside the family.
    if (own == nullptr && inner == nullptr) {
        return false;
    }
    // The whole text must match: a trailing line break is not part of a version.
    static const std::regex family("1\\.(0|[1-9][0-9]*)(\\.(0|[1-9][0-9]*))?");
    // The first present version is the reference, and every present version must equal it: an own
    // "1.4" with an enclosure "1.4.0" is rejected. The pattern accepts "1.0" and "1.12.3" but not
    // "1.02", "2.0" or "1.4\n".
    const std::string* first = (own ? own : inner)->string();
    for (const platform::PropertyValue* candidate : {own, inner}) {
        if (candidate == nullptr) {
            continue;
        }
        const std::string* text = candidate->string();
        if (text == nullptr || first == nullptr || *text != *first ||
            !std::regex_match(*text, family)) {
            return false;
        }
    }
    return true;
}

std::optional<UpdateItem> BackgroundUpdater::bestItem(std::span<const UpdateItem> items) {
    const UpdateItem* best = nullptr;
    for (const UpdateItem& item : items) {
        // Delta updates are skipped. The strict comparison keeps the earliest of several items
        // with equal versions.
        if (!item.isDeltaUpdate && isInReleaseFamily(item.properties) &&
            (best == nullptr || platform::compareVersions(item.version, best->version) > 0)) {
            best = &item;
        }
    }
    // The chosen item is returned as a copy, independent of `items`.
    return best ? std::optional<UpdateItem>(*best) : std::nullopt;
}

std::optional<UpdateError> BackgroundUpdater::checkReleaseFamily(const UpdateItem& item) {
    if (isInReleaseFamily(item.properties)) {
        return std::nullopt;
    }
    // The rejection carries this class's own error domain, code and description.
    return UpdateError{std::string(errorDomain), releaseFamilyErrorCode,
                       std::string(releaseFamilyErrorDescription)};
}

std::string BackgroundUpdater::userAgent(const platform::Bundle& bundle) {
    return "Tovaline/" + bundle.shortVersion();
}

void BackgroundUpdater::scheduleInstallOnQuit(std::function<void()> action) {
    host_.scheduler.assertMainThread("BackgroundUpdater.scheduleInstallOnQuit");
    // Marks the pending install on quit, so that dismissInstallation keeps the ready status.
    installationOnQuit = true;
    // The action is copied into setStatus before being moved into automaticInstallAction; this
    // order matters, since the move empties `action`.
    setStatus(UpdateStatus::ready, action);
    automaticInstallAction = std::move(action);
    // The automatic install becomes due automaticInstallDelaySeconds from now.
    automaticInstallAfter = now() + automaticInstallDelaySeconds;
}

void BackgroundUpdater::installing(bool applicationTerminated, std::function<void()> retry) {
    host_.scheduler.assertMainThread("BackgroundUpdater.installing");
    if (applicationTerminated) {
        setStatus(UpdateStatus::installing, nullptr);
        return;
    }
    // The application refused to terminate: nothing is relaunching or requested any longer, so
    // a later ordinary quit is not taken for the relaunch.
    isRelaunching = false;
    installRequested = false;
    if (!automaticInstallationDeferred && automaticInstallAction) {
        // An update that could install on its own is postponed like a refused automatic one.
        automaticInstallationRequested = false;
        automaticInstallationDeferred = true;
        automaticInstallAfter = now() + automaticInstallRetrySeconds;
    }
    // A deferred update goes back to ready, with the retry as both the automatic and the manual
    // action; otherwise the status stays installing, with the retry available.
    if (automaticInstallationDeferred) {
        automaticInstallAction = retry;
        setStatus(UpdateStatus::ready, std::move(retry));
    } else {
        setStatus(UpdateStatus::installing, std::move(retry));
    }
}

void BackgroundUpdater::dismissInstallation() {
    host_.scheduler.assertMainThread("BackgroundUpdater.dismissInstallation");
    installRequested = false;
    // Finished outcomes are kept, so a dismissal does not hide a result.
    switch (menuState.status) {
    case UpdateStatus::upToDate:
    case UpdateStatus::unavailable:
    case UpdateStatus::failed:
    case UpdateStatus::checkFailed:
        return;
    default:
        break;
    }
    // An install waiting for quit, or a relaunch under way, keeps its status.
    if (!installationOnQuit && !isRelaunching) {
        setStatus(UpdateStatus::notChecked, nullptr);
    }
}

void BackgroundUpdater::updateFailed(const UpdateError& error) {
    host_.scheduler.assertMainThread("BackgroundUpdater.updateFailed");
    UpdateStatus status = UpdateStatus::checkFailed;
    // A failure once an update was found or under way shows as failed; a failure during a check
    // shows as checkFailed.
    switch (menuState.status) {
    case UpdateStatus::preparing:
    case UpdateStatus::available:
    case UpdateStatus::ready:
    case UpdateStatus::installing:
    case UpdateStatus::failed:
        status = UpdateStatus::failed;
        break;
    default:
        break;
    }
    recordFailure(error);
    installRequested = false;
    installationOnQuit = false;
    // The relaunch flag is cleared before setStatus notifies observers, and onCancelledRelaunch
    // runs only after the new status is set.
    const bool wasRelaunching = std::exchange(isRelaunching, false);
    setStatus(status, nullptr);
    if (wasRelaunching && onCancelledRelaunch) {
        onCancelledRelaunch();
    }
}

void BackgroundUpdater::noUpdateFound(const UpdateError& error) {
    host_.scheduler.assertMainThread("BackgroundUpdater.noUpdateFound");
    const bool current = error.noUpdateReason == platform::noUpdateReason::onLatestVersion ||
                         error.noUpdateReason == platform::noUpdateReason::onNewerThanLatestVersion;
    // Up to date only if the application is on the latest version or newer, the latest item is in
    // the family, and the last check did not reject the family; otherwise the status is
    // unavailable.
    const bool upToDate = current && error.latestItem &&
                          isInReleaseFamily(error.latestItem->properties) && !releaseFamilyRejected;
    setStatus(upToDate ? UpdateStatus::upToDate : UpdateStatus::unavailable, nullptr);
}

void BackgroundUpdater::recordFailure(const UpdateError& error) {
    SwitcherCore::DevelopmentTrace::shared().recordBackground(
        SwitcherCore::TraceKind::updateFailure, [&](SwitcherCore::TraceEvent& event) {
            // The error code is clamped by TraceEvent before it is recorded.
            event.code = SwitcherCore::TraceEvent::clampedCode(error.code);
        });
}

// MARK: The framework's delegate

bool BackgroundUpdater::mayCheckForUpdates() {
    // Each new check starts without a family rejection.
    releaseFamilyRejected = false;
    setStatus(UpdateStatus::checking, nullptr);
    return true;
}

std::optional<UpdateItem> BackgroundUpdater::bestValidUpdate(std::span<const UpdateItem> items) {
    auto best = bestItem(items);
    if (!best) {
        // When no item qualifies, the flag makes noUpdateFound report unavailable instead of up to
        // date.
        releaseFamilyRejected = true;
    }
    return best;
}

std::optional<UpdateError> BackgroundUpdater::shouldProceedWithUpdate(const UpdateItem& item) {
    // The family is checked again when the framework is about to proceed with a chosen item.
    return checkReleaseFamily(item);
}

void BackgroundUpdater::didFindValidUpdate(const UpdateItem&) {
    releaseFamilyRejected = false;
    setStatus(UpdateStatus::preparing, nullptr);
}

void BackgroundUpdater::willDownloadUpdate(const UpdateItem&) {
    setStatus(UpdateStatus::preparing, nullptr);
}

bool BackgroundUpdater::willInstallUpdateOnQuit(const UpdateItem&,
                                                std::function<void()> installNow) {
    scheduleInstallOnQuit(std::move(installNow));
    return true;
}

void BackgroundUpdater::willRelaunchApplication() {
    // Set before the status change, so a later failure knows that a relaunch was cancelled.
    isRelaunching = true;
    setStatus(UpdateStatus::installing, nullptr);
}

void BackgroundUpdater::didAbortWithError(const UpdateError& error) {
    // No update found is reported on its own; the abort that follows it changes nothing.
    if (error.code != platform::noUpdateErrorCode) {
        updateFailed(error);
    }
}

void BackgroundUpdater::didNotFindUpdate(const UpdateError& error) {
    noUpdateFound(error);
}

// MARK: The framework's user driver

void BackgroundUpdater::showUpdatePermissionRequest(
    std::function<void(platform::UpdatePermission)> reply) {
    // The permission request is answered with both values false, and the menu shows checkFailed.
    setStatus(UpdateStatus::checkFailed, nullptr);
    reply(platform::UpdatePermission{false, false});
}

void BackgroundUpdater::showUserInitiatedUpdateCheck(std::function<void()>) {
    setStatus(UpdateStatus::checking, nullptr);
}

void BackgroundUpdater::showUpdateFound(const UpdateItem&, platform::UpdateStage stage,
                                        std::function<void(UpdateChoice)> reply) {
    // An update already at the installing stage is ready; otherwise it is available. In both cases
    // the action answers "install".
    setStatus(stage == platform::UpdateStage::installing ? UpdateStatus::ready
                                                         : UpdateStatus::available,
              installReply(std::move(reply)));
}

void BackgroundUpdater::showUpdateNotFound(const UpdateError& error,
                                           std::function<void()> acknowledgement) {
    noUpdateFound(error);
    // The acknowledgement is sent only after the status has been updated.
    acknowledgement();
}

void BackgroundUpdater::showUpdaterError(const UpdateError& error,
                                         std::function<void()> acknowledgement) {
    updateFailed(error);
    acknowledgement();
}

void BackgroundUpdater::showDownloadInitiated(std::function<void()>) {
    setStatus(UpdateStatus::preparing, nullptr);
}

void BackgroundUpdater::showExtractionStarted() {
    setStatus(UpdateStatus::preparing, nullptr);
}

void BackgroundUpdater::showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) {
    setStatus(UpdateStatus::ready, installReply(std::move(reply)));
    // Completes an install that was asked for while the update was still being prepared.
    if (installRequested) {
        install();
    }
}

void BackgroundUpdater::showInstallingUpdate(bool applicationTerminated,
                                             std::function<void()> retryTerminatingApplication) {
    installing(applicationTerminated, std::move(retryTerminatingApplication));
}

void BackgroundUpdater::showUpdateInstalledAndRelaunched(bool,
                                                         std::function<void()> acknowledgement) {
    // After a relaunch, every install flag is cleared, and the menu returns to notChecked for the
    // next check.
    installRequested = false;
    installationOnQuit = false;
    isRelaunching = false;
    setStatus(UpdateStatus::notChecked, nullptr);
    acknowledgement();
}

void BackgroundUpdater::dismissUpdateInstallation() {
    dismissInstallation();
}

} // namespace SwitcherApp

/*
 * Answers workspace questions from the Desktop model. Each Desktop method reads or changes the
 * scene while holding mutex_. Each SimWorkspace method forwards to one of those methods, and where
 * the answer carries a request it passes that request to carryOut with its own DeferredWork queue,
 * after the Desktop call has returned and released its lock. describe builds a RunningApplication
 * from a process entry and the runtime_ slot at the same index, and every shown caller holds
 * mutex_ while calling it.
 */
#include "platform/sim/DesktopWorkspace.h"

namespace platform::sim {

// The index must be valid in both scene_.processes and runtime_. active is true only for a process
// that has not terminated and whose pid equals scene_.frontmost.
RunningApplication Desktop::describe(std::size_t index) const {
    const auto& p = scene_.processes[index];
    RunningApplication app;
    app.pid = p.pid;
    app.launchDate = p.launchDate;
    app.name = p.name;
    app.bundleIdentifier = p.bundleIdentifier;
    app.bundlePath = p.bundlePath;
    app.icon = runtime_[index].icon;
    app.activationPolicy = p.activationPolicy;
    app.hidden = p.hidden;
    app.terminated = p.terminated;
    app.active = !p.terminated && scene_.frontmost == p.pid;
    // Copying the image here gives each call its own Image object, so two reads never return the
    // same pointer.
    if (p.newIconEachRead && app.icon) {
        app.icon = std::make_shared<const Image>(*app.icon);
    }
    return app;
}

std::vector<RunningApplication> Desktop::runningApplications() const {
    std::lock_guard lock(mutex_);
    std::vector<RunningApplication> result;
    // Terminated entries are skipped, and the result keeps the order of scene_.processes.
    for (std::size_t i = 0; i < scene_.processes.size(); ++i) {
        if (!scene_.processes[i].terminated) {
            result.push_back(describe(i));
        }
    }
    return result;
}

std::optional<RunningApplication> Desktop::runningApplication(std::int32_t pid) const {
    std::lock_guard lock(mutex_);
    // The search runs from the end, so if a pid appears more than once the last entry wins;
    // terminated entries can match here, unlike in runningApplications.
    for (std::size_t i = scene_.processes.size(); i-- > 0;) {
        if (scene_.processes[i].pid == pid) {
            return describe(i);
        }
    }
    return std::nullopt;
}

std::optional<RunningApplication> Desktop::frontmostApplication() const {
    std::lock_guard lock(mutex_);
    // A frontmost pid that runningIndex cannot resolve gives no application, even though
    // scene_.frontmost is set.
    auto index = scene_.frontmost ? runningIndex(*scene_.frontmost) : std::nullopt;
    return index ? std::optional(describe(*index)) : std::nullopt;
}

std::int32_t Desktop::ownPid() const {
    std::lock_guard lock(mutex_);
    return scene_.ownPid;
}

bool Desktop::reduceTransparency() const {
    std::lock_guard lock(mutex_);
    return scene_.reduceTransparency;
}

Desktop::RequestAnswer Desktop::activateApplication(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    auto index = runningIndex(pid);
    // The request is recorded before the check, so an unknown pid still leaves an event with the
    // detail "no such application".
    record(EventKind::activationRequested, pid, 0, index ? "" : "no such application");
    RequestAnswer answer;
    if (!index) {
        answer.error = AXError::cannotComplete;
        return answer;
    }
    answerRequest(*index, Request{Request::Kind::activate, 0, 0}, answer);
    return answer;
}

Desktop::RequestAnswer Desktop::terminateApplication(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    auto index = runningIndex(pid);
    const ProcessSpec* process = index ? &scene_.processes[*index] : nullptr;
    // The string is picked by the numeric value of quitAnswer, so this order has to follow the
    // order of that enumeration.
    static constexpr std::string_view answers[] = {"quits", "refuses", "asks to save"};
    record(EventKind::terminationRequested, pid, 0,
           process != nullptr ? std::string(answers[static_cast<std::size_t>(process->quitAnswer)])
                              : std::string("no such application"));
    RequestAnswer answer;
    // An unknown process or one that refuses gets cannotComplete and no request to carry out.
    if (process == nullptr || process->quitAnswer == QuitAnswer::refuses) {
        answer.error = AXError::cannotComplete;
        return answer;
    }
    const std::uint32_t serial = runtime_[*index].serial;
    // A quitting process gets a quit request delayed by quitDelay. Otherwise a sheet request goes
    // to the focused window, and if there is none the answer carries no request.
    if (process->quitAnswer == QuitAnswer::quits) {
        answer.request = Request{Request::Kind::quit, serial, 0};
        answer.delay = process->quitDelay;
    } else if (const WindowSpec* front = focusedWindow(pid, true)) {
        answer.request = Request{Request::Kind::showSheet, serial, front->number};
    }
    return answer;
}

Desktop::OpenResult Desktop::openApplication(std::string_view path,
                                             OpenConfiguration configuration) {
    OpenResult result;
    std::optional<ProcessSpec> copy;
    {
        std::lock_guard lock(mutex_);
        std::optional<std::size_t> found;
        // The loop keeps the last live process with this path, so of several instances the latest
        // entry in the list is used.
        for (std::size_t i = 0; i < scene_.processes.size(); ++i) {
            const ProcessSpec& p = scene_.processes[i];
            if (!p.terminated && p.bundlePath == path) {
                found = i;
            }
        }
        // When no process matches, pid 0 is recorded.
        record(EventKind::openRequested, found ? scene_.processes[*found].pid : 0, 0,
               std::string(path));
        if (!found) {
            result.error = "No application at " + std::string(path);
            return result;
        }
        const ProcessSpec& process = scene_.processes[*found];
        if (process.openAnswer == OpenAnswer::error) {
            result.error = "The application " + process.name.value_or("") + " could not open";
            return result;
        }
        // Only an application that answers itself, asked without createsNewInstance, returns the
        // existing process. Every other case falls through to launching a copy.
        if (process.openAnswer == OpenAnswer::itself && !configuration.createsNewInstance) {
            result.application = describe(*found);
            if (configuration.activates) {
                answerRequest(*found, Request{Request::Kind::activate, 0, 0}, result.activation);
            }
            return result;
        }
        // Another instance: the same application under a new pid, launched now.
        copy = process;
        // The per-instance state is reset so the copy starts with no attributes, no focused
        // element and not hidden.
        copy->attributes.clear();
        copy->focusedElement.reset();
        copy->hidden = false;
        copy->pid = nextLaunchPid(scene_);
        // The copy's launch date becomes one past the latest date in the scene. For example, with
        // dates 10 and 40 and the copy at 10, it ends at 41; a copy without a date keeps none.
        for (const auto& p : scene_.processes) {
            if (p.launchDate && copy->launchDate) {
                copy->launchDate = std::max(*copy->launchDate, *p.launchDate + 1);
            }
        }
    }
    // The pid is saved first because the copy is moved into launch.
    const std::int32_t pid = copy->pid;
    // launch runs after the scoped lock above has been released.
    if (!launch(std::move(*copy))) {
        result.error = "The new instance could not launch";
        return result;
    }
    std::lock_guard lock(mutex_);
    // It may have quit already, from another thread.
    const auto index = runningIndex(pid);
    if (!index) {
        result.error = "The new instance quit";
        return result;
    }
    result.application = describe(*index);
    if (configuration.activates) {
        answerRequest(*index, Request{Request::Kind::activate, 0, 0}, result.activation);
    }
    return result;
}

// An empty handler registers nothing and gets a default token. Ids come from a counter, and the
// handler is shared so it can outlive its entry.
WorkspaceObserverToken Desktop::addWorkspaceObserver(Executor& mainLoop,
                                                     WorkspaceNotification notification,
                                                     WorkspaceHandler handler) {
    if (!handler) {
        return {};
    }
    std::lock_guard lock(mutex_);
    std::uint64_t id = nextWorkspaceObserver_++;
    workspaceObservers_.emplace(
        id, WorkspaceSubscription{notification,
                                  std::make_shared<const WorkspaceHandler>(std::move(handler)),
                                  joinChannel(mainLoop)});
    return WorkspaceObserverToken{id};
}

void Desktop::removeWorkspaceObserver(WorkspaceObserverToken token) {
    // These are declared before the lock_guard, so the handler and any dropped channels are
    // destroyed after mutex_ is unlocked. An unknown token changes nothing.
    std::vector<std::shared_ptr<Channel>> dropped;
    std::shared_ptr<const WorkspaceHandler> handler;
    std::lock_guard lock(mutex_);
    auto it = workspaceObservers_.find(token.id);
    if (it == workspaceObservers_.end()) {
        return;
    }
    handler = std::move(it->second.handler);
    leaveChannel(it->second.channel, token.id, true, dropped);
    workspaceObservers_.erase(it);
}

std::optional<Desktop::FrontWindow> Desktop::frontWindow() const {
    std::lock_guard lock(mutex_);
    const auto index = scene_.frontmost ? runningIndex(*scene_.frontmost) : std::nullopt;
    if (!index) {
        return std::nullopt;
    }
    const ProcessSpec& process = scene_.processes[*index];
    FrontWindow front;
    front.pid = process.pid;
    // The name falls back to the bundle identifier, then to an empty string. The window fields
    // stay unset when no focused window is found.
    front.application = process.name.value_or(process.bundleIdentifier.value_or(""));
    if (const WindowSpec* window = focusedWindow(process.pid, false)) {
        front.window = window->number;
        front.title = window->title;
    }
    return front;
}

bool Desktop::openURL(std::string_view url) {
    std::lock_guard lock(mutex_);
    // The request is recorded whether or not it is refused; openURLRefused also decides
    // openLoginItemsSettings.
    record(EventKind::urlOpened, 0, 0,
           scene_.openURLRefused ? "refused " + std::string(url) : std::string(url));
    return !scene_.openURLRefused;
}

bool Desktop::openLoginItemsSettings() {
    std::lock_guard lock(mutex_);
    record(EventKind::loginItemsSettingsOpened, 0, 0, scene_.openURLRefused ? "refused" : "");
    return !scene_.openURLRefused;
}

LoginItemStatus Desktop::loginItemStatus() const {
    std::lock_guard lock(mutex_);
    return scene_.loginItemStatus;
}

std::uint64_t Desktop::presentationOptions() const {
    std::lock_guard lock(mutex_);
    return presentationOptions_;
}

void Desktop::setPresentationOptions(std::uint64_t options) {
    std::lock_guard lock(mutex_);
    presentationOptions_ = options;
}

bool Desktop::setAsleep(SleepSource source, bool asleep) {
    const bool system = source == SleepSource::system;
    const std::string detail =
        std::string(system ? "system" : "screens") + (asleep ? " asleep" : " awake");
    // The lambda reports no change when the state already matches, for example when asleep is set
    // on a system that is already asleep; setAsleep returns what change returns.
    return change(Event{0, EventKind::powerChanged, 0, 0, detail}, [&](Scene& s, Event&) {
        bool& state = system ? s.systemAsleep : s.screensAsleep;
        if (state == asleep) {
            return false;
        }
        state = asleep;
        return true;
    });
}

// ---- The facility

std::vector<RunningApplication> SimWorkspace::runningApplications() {
    return desktop_->runningApplications();
}

std::optional<RunningApplication> SimWorkspace::runningApplication(std::int32_t pid) {
    return desktop_->runningApplication(pid);
}

std::optional<RunningApplication> SimWorkspace::frontmostApplication() {
    return desktop_->frontmostApplication();
}

std::int32_t SimWorkspace::currentProcessIdentifier() {
    return desktop_->ownPid();
}

bool SimWorkspace::accessibilityDisplayShouldReduceTransparency() {
    return desktop_->reduceTransparency();
}

bool SimWorkspace::activate(std::int32_t pid) {
    // The result is true only when the Desktop answered success, and any request in the answer is
    // carried out through later_.
    const Desktop::RequestAnswer answer = desktop_->activateApplication(pid);
    carryOut(later_, desktop_, answer);
    return answer.error == AXError::success;
}

bool SimWorkspace::terminate(std::int32_t pid) {
    const Desktop::RequestAnswer answer = desktop_->terminateApplication(pid);
    carryOut(later_, desktop_, answer);
    return answer.error == AXError::success;
}

void SimWorkspace::openApplication(std::string_view path, OpenConfiguration configuration,
                                   OpenCompletion completion) {
    // The activation is carried out even when there is no completion. The application and error
    // are moved into the posted closure, so the completion runs later on later_.
    Desktop::OpenResult result = desktop_->openApplication(path, configuration);
    carryOut(later_, desktop_, result.activation);
    if (completion) {
        later_.post([completion = std::move(completion),
                     application = std::move(result.application),
                     error = std::move(result.error)] { completion(application, error); });
    }
}

WorkspaceObserverToken SimWorkspace::addObserver(WorkspaceNotification notification,
                                                 WorkspaceHandler handler) {
    // Every observer added here is bound to the scheduler's main loop.
    return desktop_->addWorkspaceObserver(scheduler_.mainLoop(), notification, std::move(handler));
}

void SimWorkspace::removeObserver(WorkspaceObserverToken token) {
    desktop_->removeWorkspaceObserver(token);
}

bool SimWorkspace::openURL(std::string_view url) {
    // Of the shown methods, only openURL asserts that it runs on the main thread.
    scheduler_.assertMainThread("Workspace.openURL");
    return desktop_->openURL(url);
}

LoginItemStatus SimWorkspace::mainApplicationLoginItemStatus() {
    return desktop_->loginItemStatus();
}

std::uint64_t SimWorkspace::currentSystemPresentationOptions() {
    return desktop_->presentationOptions();
}

void SimWorkspace::openLoginItemsSettings() {
    // Whether the settings opened or were refused is discarded here.
    desktop_->openLoginItemsSettings();
}

} // namespace platform::sim

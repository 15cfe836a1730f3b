/*
 * Builds the application's services, starts them and relays their callbacks. The constructor makes
 * the window service, the shortcuts and the display preparer. applicationDidFinishLaunching then
 * makes the quit confirmation and the remaining services, wires them to each other, builds the
 * updater and the status menu, subscribes to workspace notifications, runs a first status pass and
 * starts the repeating permission timer. Callbacks are installed through weakly, so they hold the
 * delegate weakly. Work meant for the input driver goes through onInputThread, which also holds
 * the driver weakly. The destructor shuts the services down roughly in reverse.
 */
#include "SwitcherApp/ApplicationDelegate.h"

#include "SwitcherApp/ApplicationLaunch.h"
#include "SwitcherApp/PreviewCapturePolicy.h"
#include "SwitcherApp/PreviewConnection.h"
#include "platform/interface/Alert.h"
#include "platform/interface/Window.h"

#include <algorithm>

namespace SwitcherApp {

using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;

std::shared_ptr<ApplicationDelegate> ApplicationDelegate::make(const platform::Host& host,
                                                               bool isUpdateRelaunch,
                                                               ConnectionMaker makeConnection) {
    // The private Passkey lets only make build a delegate, so it is always owned by a shared_ptr,
    // which weak_from_this needs before any weakly handler is made.
    return std::make_shared<ApplicationDelegate>(Passkey{}, host, isUpdateRelaunch,
                                                 std::move(makeConnection));
}

// updateSettledAt_ starts at the uptime of construction, so the settle interval that
// canInstallAutomatically measures counts from here until something else moves it.
ApplicationDelegate::ApplicationDelegate(Passkey, const platform::Host& host, bool isUpdateRelaunch,
                                         ConnectionMaker makeConnection)
    : host_(host), makeConnection_(std::move(makeConnection)), isUpdateRelaunch_(isUpdateRelaunch),
      applicationName_(host.bundle.displayName()),
      service_(WindowService::make(host, makeUpdateOrderStore(host))),
      shortcuts_(RegisteredShortcuts::make(host)), updateSettledAt_(host.clock.uptimeSeconds()),
      latest_(WindowSnapshot::empty()),
      accessPolicy_{host.defaults.boolForKey(DefaultsKey::accessIntroductionPresented),
                    host.defaults.boolForKey(DefaultsKey::accessSystemPromptRequested)},
      preparer_(host) {
    // The check runs after the initializer list, so the services above already exist when it
    // fires.
    assertMain("ApplicationDelegate.init");
}

ApplicationDelegate::~ApplicationDelegate() {
    // The input thread goes first: it is the one thread besides this one that reaches the
    // delegate's services. Then the timer and the observers, and the services in the reverse
    // order of creation, each returning once its threads (and for the preview connection and
    // the shortcuts, their child processes) have ended.
    if (keyboard_) {
        keyboard_->shutdown();
    }
    terminationWatch_.cancel();
    permissionTimer_.cancel();
    for (const platform::WorkspaceObserverToken token : tokens_) {
        host_.workspace.removeObserver(token);
    }
    setupIntroduction_.reset();
    statusItem_.reset();
    statusMenu_.reset();
    updates_.reset();
    if (presenter_) {
        presenter_->dismiss();
    }
    presenter_.reset();
    thumbnails_.reset();
    // Only a PreviewConnection has a shutdown; a connection of another type from makeConnection_
    // is simply released.
    if (auto connection = std::dynamic_pointer_cast<PreviewConnection>(connection_)) {
        connection->shutdown();
    }
    connection_.reset();
    keyboard_.reset();
    if (activator_) {
        activator_->shutdown();
    }
    quitConfirmation_.reset();
    // These two were made in the constructor, so they are shut down last.
    shortcuts_->shutdown();
    service_->shutdown();
}

UpdateWindowOrderStore ApplicationDelegate::makeUpdateOrderStore(const platform::Host& host) {
    platform::Clock& clock = host.clock;
    // The uptime function reads the clock through a captured reference, so the store must not
    // outlive that clock.
    return UpdateWindowOrderStore(
        UpdateWindowOrderStore::namespaceFor(host.bundle.bundleIdentifier()),
        &UpdateWindowOrderStore::bootSession, [&clock] { return clock.uptimeSeconds(); });
}

bool ApplicationDelegate::findsUpdateReceipt(const platform::Host& host) {
    // Any failure to load answers false.
    return makeUpdateOrderStore(host).load(false).has_value();
}

void ApplicationDelegate::discardUpdateReceipt(const std::optional<std::string>& bundleIdentifier) {
    // Removing reads neither the boot session nor the uptime.
    UpdateWindowOrderStore(UpdateWindowOrderStore::namespaceFor(bundleIdentifier), nullptr, nullptr)
        .removeReceipt();
}

void ApplicationDelegate::assertMain(std::string_view what) const {
    host_.scheduler.assertMainThread(what);
}

void ApplicationDelegate::onInputThread(std::function<void(KeyboardDriver&)> work) {
    // Requires keyboard_ to exist, so this is only called after createServices. The driver is
    // captured weakly, so queued work does nothing once it is gone.
    const std::weak_ptr<KeyboardDriver> weak = keyboard_;
    keyboard_->performOnInputThread([weak, work = std::move(work)] {
        if (auto keyboard = weak.lock()) {
            work(*keyboard);
        }
    });
}

// ---- Start-up

void ApplicationDelegate::applicationDidFinishLaunching() {
    assertMain("ApplicationDelegate.applicationDidFinishLaunching");
    platform::Application& application = this->application();
    // An update relaunch never counts as interactive; otherwise the launch's Apple event decides.
    const bool interactive =
        !isUpdateRelaunch_ && isInteractiveLaunch(application.currentAppleEvent(), false);
    // The termination signal is set up before any service is made.
    installTerminationSignal();
    application.setActivationPolicy(platform::ActivationPolicy::accessory);
    quitConfirmation_ = std::make_unique<AppQuitConfirmation>(
        host_.interfaceObjects, [](platform::Alert& alert) { return alert.runModal(); },
        [this] { this->application().activate(true); }, applicationName_);
    // latest_ is still the empty snapshot from the constructor. It gets its displays prepared
    // before createServices hands it to the input driver.
    latest_ = preparer_.preparingDisplays(*latest_);
    createServices();
    wireServices();
    // The updater exists before the status menu, whose readUpdate reads it. Its handlers are set
    // after the menu, because updateStateChanged calls into statusMenu_.
    updates_ = std::make_unique<BackgroundUpdater>(
        host_, host_.bundle, [&clock = host_.clock] { return clock.uptimeSeconds(); });
    buildStatusMenu();
    updates_->onChange =
        weakly([](ApplicationDelegate& self, UpdateMenuState) { self.updateStateChanged(); });
    updates_->onCancelledRelaunch =
        weakly([](ApplicationDelegate& self) { self.cancelUpdateTermination(); });
    subscribeToSystemEvents();

    refreshStatus();
    // refreshStatus must run first: the line below dereferences lastTrust_, which that pass fills
    // in.
    const bool granted = refreshPreviewAccess();

    // The setup window at launch: for a person's launch, while Accessibility has not had its
    // introduction, or previews are missing and theirs was never shown. The status pass has just
    // read both permissions.
    const bool shouldPresent = accessPolicy_.shouldPresentIntroduction(*lastTrust_);
    // For example, on a person's launch with Accessibility already introduced, previews not
    // granted and previewIntroductionPresented false, the setup window starts.
    if (interactive &&
        (shouldPresent ||
         (!granted && !host_.defaults.boolForKey(DefaultsKey::previewIntroductionPresented)))) {
        startSetupIntroduction();
    }
    updates_->start();
    // Both timer times are statusInterval, so status passes run 2 s apart.
    permissionTimer_ = host_.scheduler.mainLoop().makeTimer(
        statusInterval, statusInterval,
        weakly([](ApplicationDelegate& self) { self.permissionTimerFired(); }));
    if (interactive) {
        bringOwnWindowForward();
    }
}

void ApplicationDelegate::createServices() {
    // The activator comes first: the input driver takes it as its activation boundary, together
    // with the intent clock and the service's externalInteractionAt.
    activator_ = WindowActivator::make(host_, service_, clock_);
    keyboard_ =
        KeyboardDriver::make(host_, *activator_, clock_, service_->externalInteractionAt, latest_);
    // Settled commands reach the input driver through commandSettled, which moves them onto the
    // input thread.
    activator_->onCommandSettled = weakly(
        [](ApplicationDelegate& self, std::uint32_t id, SwitcherCore::WindowOperation operation,
           bool succeeded) { self.commandSettled(id, operation, succeeded); });
    // Without a maker, the bundle's own executable is started as the preview worker.
    connection_ = makeConnection_
                      ? makeConnection_()
                      : PreviewConnection::make(host_.scheduler, host_.bundle.executable.string(),
                                                {"--preview-worker"});
    // Thumbnails need the connection, and the presenter needs the input driver and the thumbnails,
    // so this order is fixed.
    thumbnails_ = ThumbnailService::make(host_, connection_);
    presenter_ = SwitcherPresenter::make(host_, keyboard_, thumbnails_);
}

void ApplicationDelegate::wireServices() {
    activator_->onPresentationFinished = weakly(
        [](ApplicationDelegate& self, std::uint64_t intent) { self.presentationFinished(intent); });
    shortcuts_->onShortcut = weakly([](ApplicationDelegate& self, std::uint32_t id, bool isDown,
                                       double time) { self.deliverShortcut(id, isDown, time); });
    // The input thread, for every frame: the presenter takes it there, and the main thread gets
    // a copy for the session keys through a mailbox of its own, without allocating. A frame that
    // a newer one replaces there before the main thread gets to it would change nothing: a later
    // change has made it outdated, or the newer frame says the same. The delegate itself is only
    // reached on the main thread.
    auto sessionFrames = std::make_shared<platform::Mailbox<InputFrame>>(
        host_.scheduler.mainLoop(), weakly([](ApplicationDelegate& self, const InputFrame& frame) {
            self.applySessionShortcuts(frame);
        }));
    // The presenter is held weakly and the mailbox is shared, so the handler owns the mailbox but
    // not the presenter.
    keyboard_->onFrame = [presenter = std::weak_ptr<SwitcherPresenter>(presenter_),
                          sessionFrames](const InputFrame& frame) {
        if (auto alive = presenter.lock()) {
            alive->post(frame);
        }
        // The main thread still gets the frame when the presenter is gone.
        sessionFrames->post(frame);
    };
    keyboard_->onAvailability = weakly([](ApplicationDelegate& self, bool available) {
        self.inputAvailabilityChanged(available);
    });
    service_->onSnapshot =
        weakly([](ApplicationDelegate& self, std::shared_ptr<const WindowSnapshot> snapshot) {
            self.catalogPublished(std::move(snapshot));
        });
    activator_->onResult =
        weakly([](ApplicationDelegate& self, std::string_view text) { self.showStatus(text); });
}

void ApplicationDelegate::buildStatusMenu() {
    // readUpdate and readStatus are spelled out instead of using weakly because they return a
    // value: once the delegate is gone, they answer a default state.
    statusMenu_ = StatusMenu::make(
        host_, host_.bundle.shortVersion(), applicationName_,
        {.readUpdate =
             [weak = weak_from_this()] {
                 auto self = weak.lock();
                 return self ? self->readUpdateState() : UpdateMenuState{};
             },
         .runUpdate = weakly([](ApplicationDelegate& self) { self.runUpdate(); }),
         .readStatus =
             [weak = weak_from_this()] {
                 auto self = weak.lock();
                 return self ? self->readAdministrativeStatus() : AdministrativeStatus{};
             },
         .openSettings = weakly([](ApplicationDelegate& self, SettingsDestination destination) {
             self.openSettings(destination);
         }),
         .about = weakly([](ApplicationDelegate& self) { self.showAbout(); }),
         .quit = weakly([](ApplicationDelegate& self) { self.confirmQuit(); })});
    // The status item is made from the finished menu.
    statusItem_ =
        StatusMenu::makeStatusItem(host_.interfaceObjects, applicationName_, *statusMenu_);
}

void ApplicationDelegate::subscribeToSystemEvents() {
    using Notification = platform::WorkspaceNotification;
    // Each token is kept in tokens_ so the destructor can remove the observer. The notification's
    // event contents are ignored.
    const auto observe = [this](Notification notification, auto body) {
        tokens_.push_back(host_.workspace.addObserver(
            notification, weakly([body](ApplicationDelegate& self,
                                        const platform::WorkspaceEvent&) { body(self); })));
    };
    // Maps a notification to lifecycleChanged with a fixed sleeping state and source.
    const auto sleepChange = [&observe](Notification notification, bool sleeping,
                                        SleepSource source) {
        observe(notification, [sleeping, source](ApplicationDelegate& self) {
            self.lifecycleChanged(sleeping, source);
        });
    };
    // For example, screensDidSleep leads to lifecycleChanged(true, SleepSource::screens).
    sleepChange(Notification::willSleep, true, SleepSource::system);
    sleepChange(Notification::screensDidSleep, true, SleepSource::screens);
    observe(Notification::activeSpaceDidChange,
            [](ApplicationDelegate& self) { self.activeSpaceChanged(); });
    observe(Notification::applicationDidChangeScreenParameters,
            [](ApplicationDelegate& self) { self.screenParametersChanged(); });
    sleepChange(Notification::didWake, false, SleepSource::system);
    sleepChange(Notification::screensDidWake, false, SleepSource::screens);
}

// ---- Service callbacks

void ApplicationDelegate::commandSettled(std::uint32_t id, SwitcherCore::WindowOperation operation,
                                         bool succeeded) {
    // The arguments are copied into the work, which runs later on the input thread.
    onInputThread([id, operation, succeeded](KeyboardDriver& keyboard) {
        keyboard.commandSettled(id, operation, succeeded);
    });
}

void ApplicationDelegate::applySessionShortcuts(const InputFrame& frame) {
    // Only the frame the presenter counts as current may change whether the shortcuts are active;
    // an outdated copy is dropped.
    if (!presenter_->isCurrent(frame)) {
        return;
    }
    // setActive is called only when the activity changes.
    if (frame.active != shortcuts_->active()) {
        shortcuts_->setActive(frame.active);
    }
}

void ApplicationDelegate::presentationFinished(std::uint64_t intent) {
    const std::optional<InputFrame>& frame = presenter_->lastFrame();
    // The panel is dismissed only when the last frame ended the session with a commit of this
    // intent and is still current. For example, when intent 7 finishes while the last commit
    // carries intent 8, the panel stays.
    if (frame && !frame->active && frame->commit && frame->commit->intent == intent &&
        presenter_->isCurrent(*frame)) {
        presenter_->dismiss();
    }
}

void ApplicationDelegate::deliverShortcut(std::uint32_t id, bool isDown, double eventTime) {
    // The continuity and the pointer location are read now, on the main thread, and passed by
    // value, so the input thread gets the values from when the shortcut arrived.
    const std::uint64_t continuity = keyboard_->continuity().load(std::memory_order_acquire);
    const SwitcherCore::Point location = host_.eventInput.pointerLocation();
    onInputThread([continuity, isDown, id, eventTime, location](KeyboardDriver& keyboard) {
        keyboard.deliverShortcut(continuity, isDown, id, eventTime, location);
    });
}

void ApplicationDelegate::catalogPublished(std::shared_ptr<const WindowSnapshot> published) {
    // The catalog, the thumbnails and the input driver all get the snapshot with its displays
    // prepared, never the raw one.
    auto snapshot = preparer_.preparingDisplays(*published);
    thumbnails_->updateCatalog(snapshot);
    latest_ = snapshot;
    WindowCardPool& pool = presenter_->cardPool();
    pool.preparedCount = static_cast<std::int64_t>(snapshot->windows().size());
    // Cards are prepared for the larger of the catalog's window count and the session's count,
    // which is 0 when there is none. For example, 12 windows with a session count of 15 gives
    // prepare(15).
    pool.prepare(std::max(pool.preparedCount, pool.sessionCount.value_or(0)));
    // The input thread shares the same immutable snapshot through the shared_ptr.
    onInputThread([snapshot](KeyboardDriver& keyboard) { keyboard.refreshSnapshot(snapshot); });
}

void ApplicationDelegate::showStatus(std::string_view text) {
    statusMenu_->showStatus(text);
}

void ApplicationDelegate::updateStateChanged() {
    statusMenu_->updateVersionItem();
}

AdministrativeStatus ApplicationDelegate::readAdministrativeStatus() {
    assertMain("ApplicationDelegate.readAdministrativeStatus");
    const AdministrativeStatus status{host_.accessibility.isProcessTrusted(),
                                      host_.screenCapture.preflightAccess(),
                                      host_.workspace.mainApplicationLoginItemStatus()};
    // The trace packs the answer into numbers: code is 1 or 0 for Accessibility, detail is 1 or 0
    // for Screen Recording, and count is the login-item status as an integer.
    trace(TraceKind::menuStatus, [&](TraceEvent& event) {
        event.code = status.accessibilityAllowed ? 1 : 0;
        event.detail = status.screenRecordingAllowed ? 1 : 0;
        event.count = static_cast<std::int32_t>(status.loginStatus);
    });
    return status;
}

// ---- Updates

UpdateMenuState ApplicationDelegate::readUpdateState() const {
    // Before the updater exists, the menu reads a default state.
    return updates_ ? updates_->menuState : UpdateMenuState{};
}

void ApplicationDelegate::runUpdate() {
    assertMain("ApplicationDelegate.runUpdate");
    if (!updates_) {
        return;
    }
    // The user's own install is never taken for an automatic one.
    updates_->automaticInstallationRequested = false;
    updates_->automaticInstallationDeferred = false;
    updates_->install();
}

void ApplicationDelegate::checkAutomaticInstall() {
    assertMain("ApplicationDelegate.checkAutomaticInstall");
    // The cheap checks run first; canInstallAutomatically, which queries the system, runs only for
    // an install that is due.
    if (!updates_ || updateTerminationPending_ || !updates_->automaticInstallDue() ||
        !canInstallAutomatically()) {
        return;
    }
    // The framework installs at once and asks to terminate for the relaunch.
    updates_->automaticInstallationRequested = true;
    updates_->automaticInstallationDeferred = false;
    updates_->install();
}

bool ApplicationDelegate::canInstallAutomatically() {
    assertMain("ApplicationDelegate.canInstallAutomatically");
    // Any one of the four modifiers held blocks the install.
    constexpr std::uint64_t modifiers =
        platform::EventFlags::shift | platform::EventFlags::control | platform::EventFlags::option |
        platform::EventFlags::command;
    platform::Application& application = this->application();
    const std::vector<platform::Window*> windows = application.windows();
    // An own window counts as visible when the status menu is open, when any visible window can
    // become key, or when any modal window runs.
    const bool ownWindowVisible =
        (statusMenu_ && statusMenu_->isOpen()) ||
        std::any_of(windows.begin(), windows.end(),
                    [](const platform::Window* window) {
                        return window->isVisible() && window->canBecomeKeyWindow();
                    }) ||
        application.modalWindow() != nullptr;
    platform::EventInput& input = host_.eventInput;
    // Busy means preview requests are still pending or input recovery is not available.
    const AutomaticInstallConditions conditions{
        .sessionActive =
            !lifecycle_.isSuspended() && PreviewCapturePolicy::consoleSessionActive(
                                             host_.screenCapture.currentSessionDictionary()),
        .modifierHeld = (input.flagsState() & modifiers) != 0,
        .mouseButtonDown = input.pressedMouseButtons() != 0,
        .fullScreen = (host_.workspace.currentSystemPresentationOptions() &
                       platform::PresentationOptions::fullScreen) != 0,
        .ownWindowVisible = ownWindowVisible,
        .secureInput = input.isSecureEventInputEnabled(),
        .busy = connection_->pendingCount() > 0 || !inputRecovery_.available()};
    // The limits are applied inside the updater; this passes the seconds since the last input
    // event and the seconds since updateSettledAt_.
    return BackgroundUpdater::automaticInstallAllowed(conditions, input.secondsSinceLastEvent(),
                                                      now() - updateSettledAt_);
}

} // namespace SwitcherApp

#pragma once

// The application delegate: the composition root of the application. It creates every service
// exactly once, wires their callbacks to each other, builds the status item with its menu,
// subscribes to sleep, wake, Space and display changes, and runs the periodic status pass that
// decides whether switching runs. It holds no switching logic of its own: it owns the services
// and forwards between them. It also answers the application's launch, reopen and terminate
// requests, and leads the first-run setup.
//
// Threads. Everything runs on the main thread, except the frame handler, which runs on the input
// thread for every frame the input driver publishes and hands it to the presenter and, as a
// copy, to the main thread, where the newest frame not yet applied counts. Services never hold
// the delegate: every callback it installs holds it weakly and does nothing once it is gone.
//
// Source files, by concern: ApplicationDelegate.cpp (creation, start-up and the service
// callbacks), ApplicationDelegateStatus.cpp (the status pass, permissions and setup),
// ApplicationDelegateEvents.cpp (sleep, wake, Space and display changes, launch and reopen),
// ApplicationDelegateTermination.cpp (quit, SIGTERM and the ordered shutdown).

#include "SwitcherApp/AppQuitConfirmation.h"
#include "SwitcherApp/BackgroundUpdater.h"
#include "SwitcherApp/DisplayPreparation.h"
#include "SwitcherApp/InputFrame.h"
#include "SwitcherApp/KeyboardDriver.h"
#include "SwitcherApp/PreviewConnecting.h"
#include "SwitcherApp/RegisteredShortcuts.h"
#include "SwitcherApp/SetupIntroduction.h"
#include "SwitcherApp/StatusMenu.h"
#include "SwitcherApp/SwitcherPanel.h"
#include "SwitcherApp/ThumbnailService.h"
#include "SwitcherApp/UpdateWindowOrderStore.h"
#include "SwitcherApp/WindowActivator.h"
#include "SwitcherApp/WindowModel.h"
#include "SwitcherApp/WindowService.h"
#include "core/DevelopmentTrace.h"
#include "core/Lifecycle.h"
#include "platform/Host.h"
#include "platform/Runtime.h"
#include "platform/Weak.h"
#include "platform/interface/Application.h"
#include "platform/interface/StatusItem.h"
#include "platform/posix/SignalPipe.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace SwitcherApp {

// The user defaults that remember one-time prompts and the setup's progress.
struct DefaultsKey {
    static constexpr std::string_view accessIntroductionPresented = "accessIntroductionPresented";
    static constexpr std::string_view accessSystemPromptRequested = "accessSystemPromptRequested";
    static constexpr std::string_view previewIntroductionPresented = "previewIntroductionPresented";
    static constexpr std::string_view previewSystemPromptRequested = "previewSystemPromptRequested";
    static constexpr std::string_view setupIntroductionStarted = "setupIntroductionStarted";
    static constexpr std::string_view setupIntroductionCompleted = "setupIntroductionCompleted";
};

class ApplicationDelegate final : public platform::ApplicationDelegate,
                                  public std::enable_shared_from_this<ApplicationDelegate> {
    struct Passkey {};

public:
    using SleepSource = SwitcherCore::RuntimeLifecycle::SleepSource;
    // Makes the connection to the preview worker. By default a PreviewConnection that starts the
    // bundle's executable with the single argument "--preview-worker".
    using ConnectionMaker = std::function<std::shared_ptr<PreviewConnecting>()>;

    // Status-line texts.
    static constexpr std::string_view accessibilityRequiredText =
        "Accessibility permission required";
    static constexpr std::string_view pausedText = "Paused";
    static constexpr std::string_view keyboardUnavailableText = "Keyboard access is unavailable";
    static constexpr std::string_view settingsFailedText = "Could not open System Settings";
    static constexpr std::string_view updatePostponedText =
        "Update postponed \u2014 could not preserve window order. Try again.";

    // Seconds between status passes.
    static constexpr double statusInterval = 2.0;
    // An automatic install gives up when input has not answered idle this long after it asked;
    // any update relaunch, when the window order has not been saved this long after it began.
    static constexpr double idleAnswerLimit = 0.5;
    static constexpr double orderSaveLimit = 2.0;
    // The shutdown waits this long between looks at the preview requests still pending, and
    // answers the terminate request at the latest this long after it began.
    static constexpr double drainInterval = 0.05;
    static constexpr double drainLimit = 3.0;

    // The catalog, the intent clock and the shortcuts; nothing runs yet. `isUpdateRelaunch`:
    // the process entry found a valid window-order receipt. Main thread.
    static std::shared_ptr<ApplicationDelegate>
    make(const platform::Host& host, bool isUpdateRelaunch, ConnectionMaker makeConnection = {});
    ApplicationDelegate(Passkey, const platform::Host& host, bool isUpdateRelaunch,
                        ConnectionMaker makeConnection);
    // Shuts every service down in the reverse order of creation; each one returns once its
    // threads and processes have ended. Main thread.
    ~ApplicationDelegate() override;
    ApplicationDelegate(const ApplicationDelegate&) = delete;
    ApplicationDelegate& operator=(const ApplicationDelegate&) = delete;

    // The store of the window order across an update relaunch: the namespace of the bundle's
    // identifier (or "local.Brackenor.buildcheck"), in the user's Caches folder.
    static UpdateWindowOrderStore makeUpdateOrderStore(const platform::Host& host);
    // Whether a valid receipt waits, peeked at without removing it: this launch is then the
    // relaunch after an update.
    static bool findsUpdateReceipt(const platform::Host& host);
    // Removes the receipt of the bundle with this identifier: for a program that ends without
    // the relaunch it was written for. Only once nothing of the application runs any more.
    static void discardUpdateReceipt(const std::optional<std::string>& bundleIdentifier);

    // ---- platform::ApplicationDelegate
    void applicationDidFinishLaunching() override;
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override;
    platform::TerminateReply applicationShouldTerminate(const void* sender) override;

    // ---- Actions of the setup window and the status menu.
    void requestAccess();
    void requestPreviewAccess();
    void showAbout();
    void confirmQuit();
    void openSettings(SettingsDestination destination);
    void startSetupIntroduction();

    // ---- The status pass and its inputs (ApplicationDelegateStatus.cpp).
    void refreshStatus();
    void inputAvailabilityChanged(bool available);
    void permissionTimerFired();
    // Answers the Screen Recording permission.
    bool refreshPreviewAccess();

    // ---- System events (ApplicationDelegateEvents.cpp).
    void lifecycleChanged(bool sleeping, SleepSource source);
    void activeSpaceChanged();
    void screenParametersChanged();

    // ---- Termination (ApplicationDelegateTermination.cpp).
    // SIGTERM (or the end of a script): remembered, then the application is asked to terminate.
    // A signal is never lost to an update relaunch under way: a relaunch still pending is
    // cancelled at once and the ordinary shutdown follows; a shutdown that answers a signal ends
    // the process without a relaunch.
    void receiveTerminationSignal();
    bool terminationSignalled() const { return terminationSignalled_; }
    void finishTermination(const void* sender);
    void drainPreviewRequests(const void* sender, double deadline);
    // The update relaunch, from the terminate request to the answer. Completions and time
    // limits carry the generation they were started with and do nothing once it is not the
    // pending termination's.
    void inputIdleForUpdate(bool idle, std::uint64_t generation);
    void inputIdleTimedOut(std::uint64_t generation);
    void saveWindowOrderForUpdate();
    void windowOrderSaved(bool saved, std::uint64_t generation);
    void windowOrderSaveTimedOut(std::uint64_t generation);
    void postponeUpdate(bool automatic);
    void abandonAutomaticTermination();
    void cancelUpdateTermination();
    // After the application terminated: runs the main loop until keystay and the preview
    // worker have ended, for at most `limit` seconds.
    void awaitHelpers(double limit);

    // ---- Updates.
    // The updater's menu state.
    UpdateMenuState readUpdateState() const;
    // The menu's install command: the updater's install action, as the user's own install.
    void runUpdate();
    // The automatic install, every status pass: a due install starts while
    // `canInstallAutomatically` holds, never while an update termination is pending.
    void checkAutomaticInstall();
    // Whether an automatic install may run now: the user idle for 300 s, 60 s since the last
    // settle moment, the console session active, no session, modifier, button, full-screen
    // presentation, own window, secure input or preview work.
    bool canInstallAutomatically();

    // ---- Inspection (main thread).
    bool isUpdateRelaunch() const { return isUpdateRelaunch_; }
    const SwitcherCore::RuntimeLifecycle& lifecycle() const { return lifecycle_; }
    const SwitcherCore::InputRecovery& inputRecovery() const { return inputRecovery_; }
    const std::shared_ptr<const WindowSnapshot>& latest() const { return latest_; }
    double updateSettledAt() const { return updateSettledAt_; }
    bool updateTerminationPending() const { return updateTerminationPending_; }
    bool updateOrderPending() const { return updateOrderPending_; }
    std::uint64_t updateTerminationGeneration() const { return updateTerminationGeneration_; }
    const std::shared_ptr<WindowService>& service() const { return service_; }
    const std::shared_ptr<RegisteredShortcuts>& shortcuts() const { return shortcuts_; }
    const std::shared_ptr<WindowActivator>& activator() const { return activator_; }
    const std::shared_ptr<KeyboardDriver>& keyboard() const { return keyboard_; }
    const std::shared_ptr<PreviewConnecting>& connection() const { return connection_; }
    const std::shared_ptr<ThumbnailService>& thumbnails() const { return thumbnails_; }
    const std::shared_ptr<SwitcherPresenter>& presenter() const { return presenter_; }
    const std::shared_ptr<StatusMenu>& statusMenu() const { return statusMenu_; }
    const std::shared_ptr<platform::StatusItem>& statusItem() const { return statusItem_; }
    const std::shared_ptr<SetupIntroduction>& setupIntroduction() const {
        return setupIntroduction_;
    }
    AppQuitConfirmation* quitConfirmation() const { return quitConfirmation_.get(); }
    BackgroundUpdater* updates() const { return updates_.get(); }
    bool hasPermissionTimer() const { return static_cast<bool>(permissionTimer_); }

private:
    // A handler that holds the delegate weakly: it calls `body` with the delegate and its own
    // arguments while the delegate lives, and does nothing afterwards.
    template <typename Body> auto weakly(Body body) {
        return platform::weakly(weak_from_this(), std::move(body));
    }
    // Runs `work` with the input driver on the input thread.
    void onInputThread(std::function<void(KeyboardDriver&)> work);
    void assertMain(std::string_view what) const;
    double now() const { return host_.clock.uptimeSeconds(); }
    // Records a trace step stamped now.
    template <typename Fill> static void trace(SwitcherCore::TraceKind kind, Fill&& fill) {
        SwitcherCore::DevelopmentTrace::shared().recordBackground(kind, std::forward<Fill>(fill));
    }
    platform::Application& application() const { return host_.interfaceObjects.application(); }

    // Start-up (ApplicationDelegate.cpp).
    void installTerminationSignal();
    void createServices();
    void wireServices();
    void buildStatusMenu();
    void subscribeToSystemEvents();

    // Service callbacks.
    void commandSettled(std::uint32_t id, SwitcherCore::WindowOperation operation, bool succeeded);
    void presentationFinished(std::uint64_t intent);
    void deliverShortcut(std::uint32_t id, bool isDown, double eventTime);
    void applySessionShortcuts(const InputFrame& frame);
    void catalogPublished(std::shared_ptr<const WindowSnapshot> snapshot);
    void showStatus(std::string_view text);
    void updateStateChanged();
    AdministrativeStatus readAdministrativeStatus();

    // Termination helpers. Leaves the pending update termination: nothing pending, a new
    // generation, no save running, the receipt removed.
    void endUpdateTermination();
    // Answers the terminate request of a refused update relaunch: false, or, when a termination
    // signal is remembered, the ordinary shutdown (whose answer is true).
    void refuseUpdateTermination();
    // Gives input back after a cancelled user relaunch, unless the application is terminating or
    // another relaunch is pending.
    void restoreInputAfterUpdate();

    // Status pass helpers (ApplicationDelegateStatus.cpp).
    SetupIntroduction::Permissions currentPermissions() const;
    void introductionPresented(SetupProgress::Step step);
    void setupCompleted();
    // Gives the previews their sleeping state: asleep while the system sleeps, the application
    // terminates or the console session is away.
    void refreshPreviewSleep();
    // The previews stop and release their memory.
    void clearPreviewsForSleep();

    // Launch and reopen (ApplicationDelegateEvents.cpp).
    void bringOwnWindowForward();
    void showSetupOrAbout();
    void prepareDisplaysAgain();

    const platform::Host host_;
    ConnectionMaker makeConnection_;

    const bool isUpdateRelaunch_;
    const std::string applicationName_;
    std::shared_ptr<WindowService> service_;
    IntentClock clock_;
    std::shared_ptr<WindowActivator> activator_;
    std::shared_ptr<KeyboardDriver> keyboard_;
    std::shared_ptr<RegisteredShortcuts> shortcuts_;
    std::shared_ptr<PreviewConnecting> connection_;
    std::shared_ptr<SwitcherPresenter> presenter_;
    std::shared_ptr<ThumbnailService> thumbnails_;
    std::shared_ptr<SetupIntroduction> setupIntroduction_;
    std::shared_ptr<StatusMenu> statusMenu_;
    std::unique_ptr<AppQuitConfirmation> quitConfirmation_;
    std::unique_ptr<BackgroundUpdater> updates_;
    double updateSettledAt_;
    bool updateTerminationPending_ = false;
    bool automaticUpdateTermination_ = false;
    bool updateOrderPending_ = false;
    std::uint64_t updateTerminationGeneration_ = 0;
    // The sender of the terminate request that the update relaunch answers.
    const void* updateTerminationSender_ = nullptr;
    bool terminationSignalled_ = false;
    std::optional<bool> lastPreviewPermission_;
    std::shared_ptr<const WindowSnapshot> latest_;
    std::shared_ptr<platform::StatusItem> statusItem_;
    platform::Timer permissionTimer_;
    SwitcherCore::RuntimeLifecycle lifecycle_;
    SwitcherCore::InputRecovery inputRecovery_;
    std::optional<bool> lastTrust_;
    std::optional<std::string> lifecycleStatus_;
    SwitcherCore::AccessPolicy accessPolicy_;
    std::vector<platform::WorkspaceObserverToken> tokens_;
    std::unique_ptr<platform::posix::SignalPipe> terminationSignal_;
    platform::FdWatch terminationWatch_;
    // Prepares the displays of every snapshot; made with the delegate.
    DisplayPreparer preparer_;
};

} // namespace SwitcherApp

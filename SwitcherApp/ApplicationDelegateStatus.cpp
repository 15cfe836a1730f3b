// The status pass, the one place that decides whether switching runs, with the permissions, their
// requests and the setup window.

#include "SwitcherApp/ApplicationDelegate.h"
#include "SwitcherApp/PreviewCapturePolicy.h"
#include "platform/Log.h"

namespace SwitcherApp {

using SwitcherCore::InputRecovery;
using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;

namespace {

// Sends text to the lifecycle log category at the given level.
void lifecycleLog(platform::LogLevel level, std::string_view text) {
    platform::log(platform::LogCategory::lifecycle, level, text);
}

} // namespace

// Runs after sleep, wake, input availability changes, permission polling and access requests. Each
// run recomputes everything from the current trust and suspension state rather than from what
// changed.
void ApplicationDelegate::refreshStatus() {
    assertMain("ApplicationDelegate.refreshStatus");
    const bool trusted = host_.accessibility.isProcessTrusted();
    statusMenu_->showPermission(SettingsDestination::accessibility, trusted);
    // lastTrust_ limits the trace and log to transitions. The menu's permission item above is
    // updated on every pass.
    if (lastTrust_ != trusted) {
        trace(TraceKind::permission, [&](TraceEvent& event) { event.code = trusted ? 1 : 0; });
        lifecycleLog(platform::LogLevel::default_,
                     trusted ? "Accessibility granted" : "Accessibility unavailable");
        lastTrust_ = trusted;
    }
    const bool wanted = trusted && !lifecycle_.isSuspended();
    // keystay is launched, kept alive or stopped from here: first by the pass after the key tap
    // reported itself available.
    shortcuts_->update(wanted && inputRecovery_.available());
    // The service is suspended whenever switching is not wanted. start is called again on every
    // pass while it is wanted.
    service_->setSuspended(!wanted);
    if (wanted) {
        service_->start();
    }
    // update yields an action only when recovery has something to do. The trace codes are 1 for
    // start, 2 for enable and 0 for disable.
    if (const auto action = inputRecovery_.update(wanted, now())) {
        trace(TraceKind::inputRecovery, [&](TraceEvent& event) {
            event.code = *action == InputRecovery::Action::start    ? 1
                         : *action == InputRecovery::Action::enable ? 2
                                                                    : 0;
        });
        // Disabling also dismisses the presenter so no panel stays up without input. Start both
        // enables the keyboard and starts it.
        if (*action == InputRecovery::Action::disable) {
            keyboard_->setEnabled(false);
            presenter_->dismiss();
        } else {
            keyboard_->setEnabled(true);
            if (*action == InputRecovery::Action::start) {
                keyboard_->start();
            }
        }
    }
    // The first pass that sees trust marks the accessibility introduction as presented, both in
    // the defaults and in memory, so it is written once.
    if (trusted && !accessPolicy_.hasPresentedIntroduction) {
        host_.defaults.setBool(true, DefaultsKey::accessIntroductionPresented);
        accessPolicy_.hasPresentedIntroduction = true;
    }
    std::optional<std::string> text;
    // Order decides which message wins: missing trust over paused over unavailable keyboard.
    // nullopt means nothing is wrong.
    if (!trusted) {
        text = accessibilityRequiredText;
    } else if (lifecycle_.isSuspended()) {
        text = pausedText;
    } else if (!inputRecovery_.available()) {
        text = keyboardUnavailableText;
    }
    // An unchanged message skips the menu update. nullopt is shown as an empty string.
    if (text == lifecycleStatus_) {
        return;
    }
    lifecycleStatus_ = text;
    statusMenu_->showStatus(text.value_or(""));
}

void ApplicationDelegate::inputAvailabilityChanged(bool available) {
    assertMain("ApplicationDelegate.inputAvailabilityChanged");
    updateSettledAt_ = now();
    // Ends the recovery attempt with its result before the status pass. That pass then decides,
    // per the comment above shortcuts_->update, whether keystay runs.
    inputRecovery_.completed(available, now());
    trace(TraceKind::tapAvailability, [&](TraceEvent& event) { event.code = available ? 1 : 0; });
    if (available) {
        lifecycleLog(platform::LogLevel::default_, "Input tap available");
        // Gives the input thread a by-value copy of the current snapshot once the tap works again.
        onInputThread(
            [snapshot = latest_](KeyboardDriver& keyboard) { keyboard.refreshSnapshot(snapshot); });
    } else {
        lifecycleLog(platform::LogLevel::error, "Input tap unavailable");
    }
    refreshStatus();
}

// Polls trust and screen recording, keeps the setup window current, and checks for an automatic
// install.
void ApplicationDelegate::permissionTimerFired() {
    assertMain("ApplicationDelegate.permissionTimerFired");
    refreshStatus();
    refreshPreviewAccess();
    if (setupIntroduction_) {
        setupIntroduction_->refresh();
    }
    checkAutomaticInstall();
}

void ApplicationDelegate::clearPreviewsForSleep() {
    thumbnails_->clear(ThumbnailService::ClearReason::asleep);
    thumbnails_->updateTimer();
}

// While suspended, previews are forced asleep and cleared once. Otherwise sleep follows the
// console session. For example, with the session inactive, away is true, and thumbnails that were
// awake are put to sleep and cleared.
void ApplicationDelegate::refreshPreviewSleep() {
    if (lifecycle_.isSuspended()) {
        if (!thumbnails_->sleeping()) {
            thumbnails_->setSleeping(true);
            clearPreviewsForSleep();
        }
        return;
    }
    const bool away =
        !PreviewCapturePolicy::consoleSessionActive(host_.screenCapture.currentSessionDictionary());
    // No change means no clearing or replanning.
    if (thumbnails_->sleeping() == away) {
        return;
    }
    thumbnails_->setSleeping(away);
    if (away) {
        clearPreviewsForSleep();
    } else {
        // On waking, planning restarts with replan(0) before the timer is updated.
        thumbnails_->replan(0);
        thumbnails_->updateTimer();
    }
}

// Returns the preflight result on every call. Side effects happen only when the result differs
// from lastPreviewPermission_.
bool ApplicationDelegate::refreshPreviewAccess() {
    assertMain("ApplicationDelegate.refreshPreviewAccess");
    refreshPreviewSleep();
    const bool granted = host_.screenCapture.preflightAccess();
    if (lastPreviewPermission_ != granted) {
        lastPreviewPermission_ = granted;
        thumbnails_->setPermitted(granted);
        statusMenu_->showPermission(SettingsDestination::screenRecording, granted);
        if (granted) {
            host_.defaults.setBool(true, DefaultsKey::previewIntroductionPresented);
        }
    }
    return granted;
}

void ApplicationDelegate::requestAccess() {
    assertMain("ApplicationDelegate.requestAccess");
    if (host_.accessibility.isProcessTrusted()) {
        refreshStatus();
        if (setupIntroduction_) {
            setupIntroduction_->refresh();
        }
        return;
    }
    // The system prompt is requested only when the policy allows it. The settings page opens every
    // time trust is missing.
    if (accessPolicy_.shouldRequestSystemPrompt(false)) {
        host_.defaults.setBool(true, DefaultsKey::accessSystemPromptRequested);
        host_.accessibility.isProcessTrustedWithOptions(true);
    }
    host_.workspace.openURL(*settingsAddress(SettingsDestination::accessibility));
}

void ApplicationDelegate::requestPreviewAccess() {
    assertMain("ApplicationDelegate.requestPreviewAccess");
    if (!host_.screenCapture.preflightAccess()) {
        // The defaults key allows the system prompt once across runs. The settings page opens on
        // every call without access.
        if (!host_.defaults.boolForKey(DefaultsKey::previewSystemPromptRequested)) {
            host_.defaults.setBool(true, DefaultsKey::previewSystemPromptRequested);
            host_.screenCapture.requestAccess();
        }
        host_.workspace.openURL(*settingsAddress(SettingsDestination::screenRecording));
    }
    refreshPreviewAccess();
}

void ApplicationDelegate::openSettings(SettingsDestination destination) {
    assertMain("ApplicationDelegate.openSettings");
    // 1 opened, -1 refused, 0 the Login Items settings (which answer nothing).
    std::int32_t result = 0;
    switch (destination) {
    case SettingsDestination::accessibility:
    case SettingsDestination::screenRecording: {
        const bool allowed = destination == SettingsDestination::accessibility
                                 ? host_.accessibility.isProcessTrusted()
                                 : host_.screenCapture.preflightAccess();
        if (!allowed) {
            // The setup window explains the permission before the settings are opened.
            startSetupIntroduction();
            return;
        }
        // Only this outcome can be negative. Login Items always keeps 0.
        result = host_.workspace.openURL(*settingsAddress(destination)) ? 1 : -1;
        break;
    }
    case SettingsDestination::loginItems:
        host_.workspace.openLoginItemsSettings();
        break;
    }
    trace(TraceKind::settingsOpened, [&](TraceEvent& event) {
        // Adds one to the destination, so its first case is traced as 1.
        event.code = static_cast<std::int32_t>(destination) + 1;
        event.detail = result;
    });
    // A refused URL, and nothing else, shows the failure text.
    if (result < 0) {
        showStatus(settingsFailedText);
    }
}

void ApplicationDelegate::startSetupIntroduction() {
    assertMain("ApplicationDelegate.startSetupIntroduction");
    // Set on every call. showSetupOrAbout keeps choosing setup until setupCompleted marks it
    // completed.
    host_.defaults.setBool(true, DefaultsKey::setupIntroductionStarted);
    if (!setupIntroduction_) {
        // Created once and reused. Each callback holds only a weak reference, so the introduction
        // never keeps the delegate alive.
        setupIntroduction_ = SetupIntroduction::make(
            host_, {.permissions =
                        [weak = weak_from_this()] {
                            auto self = weak.lock();
                            // Once the delegate is gone, the introduction sees default-constructed
                            // permissions.
                            return self ? self->currentPermissions()
                                        : SetupIntroduction::Permissions{};
                        },
                    .requestAccessibility =
                        weakly([](ApplicationDelegate& self) { self.requestAccess(); }),
                    .requestPreviews =
                        weakly([](ApplicationDelegate& self) { self.requestPreviewAccess(); }),
                    .completed = weakly([](ApplicationDelegate& self) { self.setupCompleted(); }),
                    .presented = weakly([](ApplicationDelegate& self, SetupProgress::Step step) {
                        self.introductionPresented(step);
                    })});
    }
    // Presents on every call, whether the introduction was just created or already existed.
    setupIntroduction_->present();
}

SetupIntroduction::Permissions ApplicationDelegate::currentPermissions() const {
    return {host_.accessibility.isProcessTrusted(), host_.screenCapture.preflightAccess()};
}

void ApplicationDelegate::introductionPresented(SetupProgress::Step step) {
    switch (step) {
    case SetupProgress::Step::accessibility:
        host_.defaults.setBool(true, DefaultsKey::accessIntroductionPresented);
        break;
    case SetupProgress::Step::previews:
        host_.defaults.setBool(true, DefaultsKey::previewIntroductionPresented);
        break;
    // The try-switching step records nothing.
    case SetupProgress::Step::trySwitching:
        break;
    }
}

void ApplicationDelegate::setupCompleted() {
    // Only completion is recorded. Started stays true, which still makes unfinished false from now
    // on.
    host_.defaults.setBool(true, DefaultsKey::setupIntroductionCompleted);
}

} // namespace SwitcherApp

// What the system tells the application: sleep and wake, a change of Space, a change of the
// displays, and a person opening the application again; and the windows the application brings
// forward then.

#include "SwitcherApp/ApplicationDelegate.h"
#include "SwitcherApp/ApplicationLaunch.h"
#include "platform/interface/Window.h"

namespace SwitcherApp {

using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;

// Replaces latest_ with a snapshot prepared from the current one, then hands it to the input
// thread's staging and to the thumbnail catalog. The lambda captures latest_ by value, so the
// input thread works from the snapshot as it stood here, even if a later call reassigns the member
// first.
void ApplicationDelegate::prepareDisplaysAgain() {
    latest_ = preparer_.preparingDisplays(*latest_);
    onInputThread(
        [snapshot = latest_](KeyboardDriver& keyboard) { keyboard.stageSnapshot(snapshot); });
    thumbnails_->updateCatalog(latest_);
}

// Sleep and wake both go through here. Either direction is traced, but the rest of the pass runs
// only when setSleeping reports that the state actually changed.
void ApplicationDelegate::lifecycleChanged(bool sleeping, SleepSource source) {
    assertMain("ApplicationDelegate.lifecycleChanged");
    updateSettledAt_ = now();
    const bool changed = lifecycle_.setSleeping(sleeping, source);
    trace(sleeping ? TraceKind::sleep : TraceKind::wake, [&](TraceEvent& event) {
        event.code = static_cast<std::int32_t>(source);
        event.count = lifecycle_.sleeping();
    });
    // The trace above is recorded first, so a repeated report with no effect still shows up in the
    // trace.
    if (!changed) {
        return;
    }
    // The branch follows isSuspended rather than the incoming flag. On leaving suspension the
    // display snapshot is rebuilt and preview access is rechecked; refreshPreviewAccess also
    // refreshes preview sleep itself.
    if (lifecycle_.isSuspended()) {
        refreshPreviewSleep();
    } else {
        prepareDisplaysAgain();
        refreshPreviewAccess();
    }
    // Runs after either branch, because the status pass decides whether switching runs from
    // isSuspended.
    refreshStatus();
}

void ApplicationDelegate::activeSpaceChanged() {
    assertMain("ApplicationDelegate.activeSpaceChanged");
    trace(TraceKind::spaceChanged, [&](TraceEvent& event) {
        // Records the clock generation, read with acquire ordering, at the moment the Space
        // changed.
        event.intent = clock_.generation.load(std::memory_order_acquire);
    });
    presenter_->rebuildPanel();
    updateSettledAt_ = now();
}

void ApplicationDelegate::screenParametersChanged() {
    assertMain("ApplicationDelegate.screenParametersChanged");
    trace(TraceKind::displayChanged, [](TraceEvent&) {});
    updateSettledAt_ = now();
    prepareDisplaysAgain();
    // Displays changed, so the application list is rescanned with both rescan and force set, after
    // the display snapshot is rebuilt.
    service_->refreshApplications(WindowService::Rescan::yes, WindowService::Force::yes);
}

// ---- Launch and reopen

bool ApplicationDelegate::applicationShouldHandleReopen(bool) {
    assertMain("ApplicationDelegate.applicationShouldHandleReopen");
    // Every path returns false. While terminating, or while an update termination is pending,
    // nothing is brought forward.
    if (lifecycle_.terminating() || updateTerminationPending_) {
        return false;
    }
    // Only a reopen judged interactive from the current Apple event brings a window forward.
    if (isInteractiveLaunch(application().currentAppleEvent(), true)) {
        bringOwnWindowForward();
    }
    return false;
}

void ApplicationDelegate::bringOwnWindowForward() {
    platform::Application& application = this->application();
    platform::Window* window = firstRestorableWindow(ownWindowCandidates(application));
    // With no restorable window of its own, the application shows the setup window or the About
    // panel instead.
    if (window == nullptr) {
        showSetupOrAbout();
        return;
    }
    if (window->isMiniaturized()) {
        window->deminiaturize();
    }
    window->makeKeyAndOrderFront();
    application.activate(true);
}

void ApplicationDelegate::showSetupOrAbout() {
    // Setup counts as unfinished when it was started but never completed. For example, started
    // true and completed false, with trust granted, still leads to the setup introduction rather
    // than About.
    const bool unfinished = host_.defaults.boolForKey(DefaultsKey::setupIntroductionStarted) &&
                            !host_.defaults.boolForKey(DefaultsKey::setupIntroductionCompleted);
    if (host_.accessibility.isProcessTrusted() && !unfinished) {
        showAbout();
    } else {
        startSetupIntroduction();
    }
}

void ApplicationDelegate::showAbout() {
    assertMain("ApplicationDelegate.showAbout");
    platform::Application& application = this->application();
    application.orderFrontStandardAboutPanel(aboutPanelOptions(host_.bundle, applicationName_));
    application.activate(true);
}

} // namespace SwitcherApp

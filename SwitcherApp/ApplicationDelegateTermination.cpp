// How the application stops. Every way out — Quit from the menu after its confirmation, SIGTERM,
// the end of a script — arrives as the application's terminate request. The answer is "later":
// the services shut down in a fixed order, and "terminate" follows once the preview worker's
// outstanding requests are gone, or 3 seconds after the shutdown began.

#include "SwitcherApp/ApplicationDelegate.h"
#include "platform/Log.h"

#include <csignal>

namespace SwitcherApp {

using SwitcherCore::TraceEvent;
using SwitcherCore::TraceKind;

void ApplicationDelegate::installTerminationSignal() {
    // A handler writes a byte to a pipe the main loop watches, so SIGTERM ends in an ordinary
    // terminate request (modal runs included), never in the signal's own action.
    terminationSignal_ = platform::posix::SignalPipe::install(SIGTERM);
    if (!terminationSignal_) {
        platform::log(platform::LogCategory::lifecycle, platform::LogLevel::error,
                      "SIGTERM cannot be handled; it ends the application without its shutdown");
        return;
    }
    terminationWatch_ = host_.scheduler.mainLoop().watchReadable(
        terminationSignal_->fd(), weakly([](ApplicationDelegate& self) {
            if (self.terminationSignal_->drain()) {
                self.host_.scheduler.mainLoop().post(self.weakly(
                    [](ApplicationDelegate& alive) { alive.application().terminate(nullptr); }));
            }
        }));
}

void ApplicationDelegate::confirmQuit() {
    assertMain("ApplicationDelegate.confirmQuit");
    if (lifecycle_.terminating() || updateTerminationPending_) {
        return;
    }
    quitConfirmation_->show();
}

platform::TerminateReply ApplicationDelegate::applicationShouldTerminate(const void* sender) {
    assertMain("ApplicationDelegate.applicationShouldTerminate");
    if (lifecycle_.terminating() || updateTerminationPending_) {
        // The answer of the termination under way follows.
        return platform::TerminateReply::later;
    }
    // A relaunch by the update framework (the updater's `isRelaunching`) takes its own path
    // here: it waits for idle input and the window-order save before it answers, or refuses.
    // Every other request is an ordinary quit.
    if (quitConfirmation_) {
        quitConfirmation_->interrupt();
    }
    finishTermination(sender);
    return platform::TerminateReply::later;
}

void ApplicationDelegate::finishTermination(const void* sender) {
    assertMain("ApplicationDelegate.finishTermination");
    lifecycle_.terminate();
    permissionTimer_.cancel();
    // keystay's input closes, which gives Command-Tab back to the system.
    shortcuts_->stop();
    keyboard_->setEnabled(false);
    presenter_->dismiss();
    service_->setSuspended(true);
    // While shutting down, clearing kills the preview worker; the service's timer stops.
    thumbnails_->setShuttingDown(true);
    thumbnails_->clear(ThumbnailService::ClearReason::termination);
    thumbnails_->updateTimer();
    // The answer comes from the main loop, once the request is outstanding.
    const double deadline = now() + drainLimit;
    host_.scheduler.mainLoop().post(weakly([sender, deadline](ApplicationDelegate& self) {
        self.drainPreviewRequests(sender, deadline);
    }));
}

void ApplicationDelegate::drainPreviewRequests(const void* sender, double deadline) {
    assertMain("ApplicationDelegate.drainPreviewRequests");
    const std::size_t count = connection_->pendingCount();
    if (count > 0 && now() < deadline) {
        host_.scheduler.mainLoop().postAfter(drainInterval,
                                             weakly([sender, deadline](ApplicationDelegate& self) {
                                                 self.drainPreviewRequests(sender, deadline);
                                             }));
        return;
    }
    if (count > 0) {
        trace(TraceKind::previewTimeout,
              [&](TraceEvent& event) { event.count = static_cast<std::int32_t>(count); });
    }
    application().replyToApplicationShouldTerminate(true);
}

void ApplicationDelegate::cancelUpdateTermination() {
    assertMain("ApplicationDelegate.cancelUpdateTermination");
    if (!updateTerminationPending_) {
        return;
    }
    updateTerminationPending_ = false;
    ++updateTerminationGeneration_;
    updateOrderPending_ = false;
    service_->discardUpdateOrder();
    if (automaticUpdateTermination_) {
        automaticUpdateTermination_ = false;
        application().replyToApplicationShouldTerminate(false);
        return;
    }
    onInputThread([](KeyboardDriver& keyboard) { keyboard.cancelUpdateTermination(); });
    application().replyToApplicationShouldTerminate(false);
    // Undoes the input driver's own disabling before the relaunch.
    keyboard_->setEnabled(host_.accessibility.isProcessTrusted() && !lifecycle_.isSuspended());
}

void ApplicationDelegate::awaitHelpers(double limit) {
    assertMain("ApplicationDelegate.awaitHelpers");
    platform::MainLoop& main = host_.scheduler.mainLoop();
    bool late = false;
    const platform::Timer deadline = main.makeTimer(limit, 0, [&late] { late = true; });
    main.runUntil(
        [&] { return late || (shortcuts_->childCount() == 0 && connection_->workerCount() == 0); });
}

} // namespace SwitcherApp

// How the application stops. Every way out — Quit from the menu after its confirmation, SIGTERM,
// the end of a script, the update framework's relaunch — arrives as the application's terminate
// request. The answer is "later": the services shut down in a fixed order, and "terminate"
// follows once the preview worker's outstanding requests are gone, or 3 seconds after the
// shutdown began. A relaunch for an update first waits for idle input and for the window order to
// be saved, so the relaunched application keeps the order; when either fails, the termination is
// refused and the install postponed. A termination signal waits for neither: it cancels the
// relaunch and quits.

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
                // Remembered at once: a shutdown that ends before the request below runs still
                // answers a signal, and no relaunch follows it.
                self.terminationSignalled_ = true;
                self.host_.scheduler.mainLoop().post(self.weakly(
                    [](ApplicationDelegate& alive) { alive.receiveTerminationSignal(); }));
            }
        }));
}

void ApplicationDelegate::receiveTerminationSignal() {
    assertMain("ApplicationDelegate.receiveTerminationSignal");
    terminationSignalled_ = true;
    if (updateTerminationPending_) {
        // A signal waits neither for idle input nor for the window order: the update
        // termination is cancelled (its receipt goes with it), and its refusal, for a signal, is
        // the ordinary shutdown.
        cancelUpdateTermination();
    }
    application().terminate(nullptr);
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
    if (updates_ && updates_->isRelaunching) {
        const bool automatic = updates_->automaticInstallationRequested;
        if (automatic && !canInstallAutomatically()) {
            updates_->deferAutomaticInstall();
            if (!terminationSignalled_) {
                return platform::TerminateReply::cancel;
            }
            // The signal's request met the relaunch: it quits as it would have without it.
        } else {
            if (quitConfirmation_) {
                quitConfirmation_->interrupt();
            }
            updateTerminationPending_ = true;
            automaticUpdateTermination_ = automatic;
            updateTerminationSender_ = sender;
            const std::uint64_t generation = ++updateTerminationGeneration_;
            trace(TraceKind::updateRelaunchDeferred,
                  [&](TraceEvent& event) { event.code = automatic ? 1 : 0; });
            const auto answered = weakly([generation](ApplicationDelegate& self, bool idle) {
                self.inputIdleForUpdate(idle, generation);
            });
            if (automatic) {
                keyboard_->queryIdle(answered);
                host_.scheduler.mainLoop().postAfter(
                    idleAnswerLimit, weakly([generation](ApplicationDelegate& self) {
                        self.inputIdleTimedOut(generation);
                    }));
            } else {
                // The input thread waits for idle itself and disables input once it is.
                keyboard_->requestUpdateTermination(answered);
            }
            return platform::TerminateReply::later;
        }
    }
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

// ---- The update relaunch

void ApplicationDelegate::inputIdleForUpdate(bool idle, std::uint64_t generation) {
    assertMain("ApplicationDelegate.inputIdleForUpdate");
    if (!updateTerminationPending_ || generation != updateTerminationGeneration_) {
        return;
    }
    if (automaticUpdateTermination_) {
        if (!idle || !canInstallAutomatically()) {
            abandonAutomaticTermination();
            return;
        }
    } else if (!idle) {
        cancelUpdateTermination();
        return;
    }
    saveWindowOrderForUpdate();
}

void ApplicationDelegate::inputIdleTimedOut(std::uint64_t generation) {
    assertMain("ApplicationDelegate.inputIdleTimedOut");
    if (updateTerminationPending_ && generation == updateTerminationGeneration_ &&
        !updateOrderPending_) {
        abandonAutomaticTermination();
    }
}

void ApplicationDelegate::saveWindowOrderForUpdate() {
    assertMain("ApplicationDelegate.saveWindowOrderForUpdate");
    updateOrderPending_ = true;
    const std::uint64_t generation = updateTerminationGeneration_;
    service_->saveUpdateOrder(weakly([generation](ApplicationDelegate& self, bool saved) {
        self.windowOrderSaved(saved, generation);
    }));
    host_.scheduler.mainLoop().postAfter(orderSaveLimit,
                                         weakly([generation](ApplicationDelegate& self) {
                                             self.windowOrderSaveTimedOut(generation);
                                         }));
}

void ApplicationDelegate::windowOrderSaved(bool saved, std::uint64_t generation) {
    assertMain("ApplicationDelegate.windowOrderSaved");
    if (!updateTerminationPending_ || generation != updateTerminationGeneration_) {
        return;
    }
    if (saved && (!automaticUpdateTermination_ || canInstallAutomatically())) {
        updateOrderPending_ = false;
        updateTerminationPending_ = false;
        finishTermination(updateTerminationSender_);
        return;
    }
    postponeUpdate(automaticUpdateTermination_);
}

void ApplicationDelegate::windowOrderSaveTimedOut(std::uint64_t generation) {
    assertMain("ApplicationDelegate.windowOrderSaveTimedOut");
    if (updateTerminationPending_ && updateOrderPending_ &&
        generation == updateTerminationGeneration_) {
        postponeUpdate(automaticUpdateTermination_);
    }
}

void ApplicationDelegate::postponeUpdate(bool automatic) {
    assertMain("ApplicationDelegate.postponeUpdate");
    if (automatic) {
        abandonAutomaticTermination();
        return;
    }
    // The update stays ready to install, as a postponed automatic one would.
    updates_->postponeInstall();
    statusMenu_->showStatus(updatePostponedText);
    cancelUpdateTermination();
}

void ApplicationDelegate::abandonAutomaticTermination() {
    assertMain("ApplicationDelegate.abandonAutomaticTermination");
    if (!updateTerminationPending_ || !automaticUpdateTermination_) {
        return;
    }
    automaticUpdateTermination_ = false;
    endUpdateTermination();
    updates_->deferAutomaticInstall();
    refuseUpdateTermination();
}

void ApplicationDelegate::cancelUpdateTermination() {
    assertMain("ApplicationDelegate.cancelUpdateTermination");
    if (!updateTerminationPending_) {
        return;
    }
    endUpdateTermination();
    if (automaticUpdateTermination_) {
        automaticUpdateTermination_ = false;
        refuseUpdateTermination();
        return;
    }
    // The input driver may still disable input for the wait it was asked for earlier: its queue
    // runs that first, then the cancel, and only then is input given back on this thread.
    onInputThread(
        [&main = host_.scheduler.mainLoop(), restore = weakly([](ApplicationDelegate& self) {
                                                 self.restoreInputAfterUpdate();
                                             })](KeyboardDriver& keyboard) {
            keyboard.cancelUpdateTermination();
            main.post(restore);
        });
    refuseUpdateTermination();
}

void ApplicationDelegate::restoreInputAfterUpdate() {
    assertMain("ApplicationDelegate.restoreInputAfterUpdate");
    if (!lifecycle_.terminating() && !updateTerminationPending_) {
        // Undoes the input driver's own disabling before the relaunch.
        keyboard_->setEnabled(host_.accessibility.isProcessTrusted() && !lifecycle_.isSuspended());
    }
}

void ApplicationDelegate::endUpdateTermination() {
    updateTerminationPending_ = false;
    ++updateTerminationGeneration_;
    updateOrderPending_ = false;
    service_->discardUpdateOrder();
}

void ApplicationDelegate::refuseUpdateTermination() {
    if (!terminationSignalled_) {
        application().replyToApplicationShouldTerminate(false);
        return;
    }
    // A termination signal came while the relaunch was pending: its request waits for this same
    // answer, so the ordinary shutdown gives it.
    finishTermination(updateTerminationSender_);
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

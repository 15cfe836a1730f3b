/*
 * Runs the quit confirmation. show builds the alert, installs a local key-down monitor routed to
 * filterKeyDown, records the alert in alert_, activates the application and then blocks in
 * present_ until the modal run ends. interrupt can run during that run: it sets interrupted_,
 * aborts the modal session when this alert is the modal window and hides it, so show returns
 * without terminating. alert_ is set only while show is inside the modal run, and filterKeyDown
 * and interrupt act only while it is set.
 */
#include "SwitcherApp/AppQuitConfirmation.h"

#include "platform/EventInput.h"
#include "platform/interface/Application.h"

namespace SwitcherApp {

namespace {

// Control, Option and Command: any of them makes Escape another key.
constexpr std::uint64_t blockingModifiers =
    platform::EventFlags::control | platform::EventFlags::option | platform::EventFlags::command;
constexpr std::uint16_t escapeKeyCode = 53;

} // namespace

AppQuitConfirmation::AppQuitConfirmation(platform::InterfaceObjects& system, Present present,
                                         Activate activate, std::string applicationName)
    : system_(system), present_(std::move(present)), activate_(std::move(activate)),
      applicationName_(std::move(applicationName)) {}

void AppQuitConfirmation::show() {
    // Also guards against a nested show while present_ is still running the first alert.
    if (alert_) {
        return;
    }
    const auto alert = std::make_shared<platform::Alert>(system_);
    alert->setAlertStyle(platform::AlertStyle::informational);
    alert->setMessageText("Quit " + applicationName_ + "?");
    alert->setInformativeText("Window switching will return to macOS until you open " +
                              applicationName_ + " again.");
    alert->addButton("Cancel"); // Return chooses it: the window's default button
    // The Quit button's key equivalent is cleared, so no key chooses it.
    alert->addButton("Quit " + applicationName_)->setKeyEquivalent("");

    platform::Application& application = system_.application();
    platform::EventMonitor monitor = application.addLocalMonitorForEvents(
        platform::keyDownEventMask,
        [this](const platform::WindowEvent& event) { return filterKeyDown(event); });
    // These are set after the monitor is installed and before activation, so an interrupt during
    // present_ finds the alert.
    alert_ = alert;
    interrupted_ = false;
    if (activate_) {
        activate_();
    }
    // Without a presenter the answer is abort, which never terminates.
    const std::int64_t response =
        present_ ? present_(*alert) : static_cast<std::int64_t>(platform::ModalResponse::abort);
    alert->window().orderOut();
    alert_.reset();
    // The second button added is Quit; an interrupt overrides even that answer.
    if (!interrupted_ && response == platform::ModalResponse::secondButton) {
        application.terminate(nullptr);
    }
    // By now alert_ is null, so the monitor would already pass every event through.
    monitor.remove();
}

void AppQuitConfirmation::interrupt() {
    if (!alert_) {
        return;
    }
    interrupted_ = true;
    platform::Application& application = system_.application();
    // The modal session is aborted only when this alert runs it; otherwise the window is just
    // hidden.
    if (application.modalWindow() == &alert_->window()) {
        application.abortModal();
    }
    alert_->window().orderOut();
}

std::optional<platform::WindowEvent>
AppQuitConfirmation::filterKeyDown(const platform::WindowEvent& event) {
    if (alert_ && event.window == &alert_->window() &&
        system_.application().modalWindow() == event.window && event.keyCode == escapeKeyCode &&
        (event.modifierFlags & blockingModifiers) == 0) {
        // The front button is Cancel, the first one added. Returning nullopt swallows the Escape.
        alert_->buttons().front()->performClick();
        return std::nullopt;
    }
    return event;
}

} // namespace SwitcherApp

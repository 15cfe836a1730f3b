// The activation job: brings one chosen window to the front on whatever Space it is and makes
// it the key window of its application, then schedules the reads that confirm it. Three routes
// combine: the window server's private front-window request (for a window that is not on
// screen; it also prepares the Space change), the workspace's activation as a fallback, and
// Accessibility (raise, main, focused), followed by the key-window transfer.
//
// The intent is tested between every two system calls. Giving up always means: the presentation
// is finished and the intent settled, with no result text and no further call.

#include "SwitcherApp/WindowActivator.h"

#include "SwitcherApp/WindowServerBridge.h"
#include "platform/Log.h"

#include <cstdio>

namespace SwitcherApp {

using platform::AXError;

void WindowActivator::activate(WindowRecord record, std::uint64_t intent) {
    workers_->assertCurrent("WindowActivator.activate");
    if (!dispatchActivation(std::move(record), intent)) {
        settleActivation(intent);
    }
}

bool WindowActivator::dispatchActivation(WindowRecord record, std::uint64_t intent) {
    const CurrencyCheck current = currencyOf(intent);
    platform::Accessibility& ax = host_.accessibility;
    const std::int32_t pid = record.process.pid;

    // The record's process instance must still run.
    const auto running = host_.workspace.runningApplication(pid);
    if (!current() || !isRunningInstance(running, record.process)) {
        return false;
    }
    if (record.kind == WindowRecord::Kind::application) {
        onMain([record, intent](WindowActivator& self) { self.reopenApplication(record, intent); });
        return true;
    }

    const platform::AXElement application = ax.createApplication(pid);
    ax.setMessagingTimeout(application, activationMessagingTimeout);
    ax.setMessagingTimeout(record.element, activationMessagingTimeout);

    const RoleRead roleRead = role(ax, record.element);
    if (!current()) {
        return false;
    }
    if (roleRead.error == AXError::invalidElement) {
        // The application replaced the window's object: find the window again.
        const auto found = discovery_.resolveElement(record, current);
        if (!found || !current()) {
            service_->requestRescan(record);
            return false;
        }
        service_->replaceElement(record, *found);
        record.element = *found;
    } else if (roleRead.error != AXError::success || roleRead.role != "AXWindow") {
        return false;
    }

    if (boolAttribute(ax, record.element, "AXMinimized")) {
        if (!current()) {
            return false;
        }
        ax.setAttributeValue(record.element, "AXMinimized", false);
    }
    if (!current()) {
        return false;
    }

    const auto native = dispatchNatively(record, intent, current);
    if (!current()) {
        return false;
    }
    if ((!native || native->error != 0) && !running->active) {
        host_.workspace.activate(pid);
    }

    if (!current()) {
        return false;
    }
    const AXError raise = ax.performAction(record.element, "AXRaise");
    if (!current()) {
        return false;
    }
    const AXError main = ax.setAttributeValue(record.element, "AXMain", true);
    if (!current()) {
        return false;
    }
    const AXError focus = ax.setAttributeValue(record.element, "AXFocused", true);
    if (focus != AXError::success && current()) {
        ax.setAttributeValue(application, "AXFocusedWindow", record.element);
    }
    if (!current()) {
        return false;
    }

    const auto activeNow = host_.workspace.runningApplication(pid);
    if ((native && native->error == 0) || (activeNow && activeNow->active)) {
        keyTransfer_.transfer(record, current);
    }
    if (!current()) {
        return false;
    }

    char line[128];
    std::snprintf(line, sizeof line,
                  "Activation dispatched: native=%d originDeferred=%s main=%d raise=%d focus=%d",
                  native ? native->error : -1, native && native->origin ? "true" : "false",
                  static_cast<int>(main), static_cast<int>(raise), static_cast<int>(focus));
    platform::log(platform::LogCategory::activation, platform::LogLevel::default_, line);

    // A window already on screen may be confirmed soon; one the native route brought from
    // elsewhere leaves time for the Space change.
    const double notBefore = host_.clock.uptimeSeconds() + (native ? nativeSettle : onScreenSettle);
    FocusCheck check{std::move(record),
                     intent,
                     0,
                     SwitcherCore::OriginRestoreGate{},
                     native ? native->origin : std::nullopt,
                     SwitcherCore::FocusSettlement(notBefore, focusReads)};
    control_->postAfter(readDelays[0], weakly([check = std::move(check)](WindowActivator& self) {
                            self.scheduleFocusCheck(check);
                        }));
    return true;
}

std::optional<NativeWindowActivation::DispatchResult>
WindowActivator::dispatchNatively(const WindowRecord& record, std::uint64_t intent,
                                  const CurrencyCheck& current) {
    // Only for a window the window server lists for its process and not on screen: one on
    // another Space, for instance.
    if (!record.serverID || !native_.resolveProcess || !native_.frontWindow || !current()) {
        return std::nullopt;
    }
    const auto listed = listedWindow(host_.windowServer, record);
    if (!listed || listed->window.onScreen) {
        return std::nullopt;
    }
    auto origin = native_.captureOrigin(record);
    platform::ProcessSerialNumber process;
    if (native_.resolveProcess(record.process.pid, process) != 0 || !current()) {
        return std::nullopt;
    }
    const platform::CGError error =
        native_.frontWindow(process, *record.serverID, NativeWindowActivation::frontWindowOption);
    if (error != 0) {
        return NativeWindowActivation::DispatchResult{error, std::nullopt};
    }
    if (current()) {
        native_.prepareDestination(record, process, intent, current);
    }
    return NativeWindowActivation::DispatchResult{0, std::move(origin)};
}

} // namespace SwitcherApp

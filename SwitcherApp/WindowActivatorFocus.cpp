// Confirming an activation: the foreground application and its focused window are read again
// at about 0.01, 0.05, 0.13, 0.29, 0.61 and 0.93 seconds after the dispatch, and
// FocusSettlement decides from each read whether the window really has focus and is visible.
// One correction runs when the window became visible without getting focus; the Space the user
// came from gets its front process back when OriginRestoreGate says so; the catalog hears of
// each matching read; the user sees "Ready" or "Could not confirm the selected window".

#include "SwitcherApp/WindowActivator.h"

#include "SwitcherApp/ForegroundWindowReader.h"
#include "SwitcherApp/WindowActivatorTrace.h"
#include "SwitcherApp/WindowServerBridge.h"
#include "platform/Log.h"

#include <algorithm>

namespace SwitcherApp {

using SwitcherCore::FocusSettlement;
using SwitcherCore::OriginRestoreGate;

void WindowActivator::scheduleFocusCheck(FocusCheck check) {
    control_->assertCurrent("WindowActivator.scheduleFocusCheck");
    if (!isCurrent(check.intent)) {
        return;
    }
    onWorkers([check = std::move(check)](WindowActivator& self) mutable {
        self.confirmFocus(std::move(check));
    });
}

void WindowActivator::scheduleNextRead(FocusCheck check) {
    ++check.readIndex;
    // The settlement ends the chain by the last read; the index stays within the table anyway.
    const auto slot = static_cast<std::size_t>(
        std::clamp<std::int64_t>(check.readIndex, 0, readDelays.size() - 1));
    control_->postAfter(readDelays[slot],
                        weakly([check = std::move(check)](WindowActivator& self) mutable {
                            self.scheduleFocusCheck(std::move(check));
                        }));
}

void WindowActivator::confirmFocus(FocusCheck check) {
    workers_->assertCurrent("WindowActivator.confirmFocus");
    const WindowRecord& record = check.record;
    const std::uint64_t intent = check.intent;
    if (!isCurrent(intent)) {
        return;
    }

    const std::uint64_t observedAt = host_.clock.uptimeNanoseconds();
    const auto sample = ForegroundWindowReader::read(host_);
    const auto running = host_.workspace.runningApplication(record.process.pid);
    const bool samePid = sample.process && sample.process->pid == record.process.pid;
    const std::optional<platform::AXElement> focused = samePid ? sample.window : std::nullopt;
    // Unknown without a server id; only "visible" counts as visible.
    const std::optional<bool> visibility = ServerWindow::visibility(host_.windowServer, record);

    activationTrace::record(activationTrace::Path::background, SwitcherCore::TraceKind::focusRead,
                            [&](SwitcherCore::TraceEvent& e) {
                                e.intent = intent;
                                e.window = record.id;
                                e.serverWindow = record.serverID.value_or(0);
                                e.pid = record.process.pid;
                                e.actualPID = sample.process ? sample.process->pid : 0;
                                e.index = static_cast<std::int32_t>(check.readIndex);
                                e.code = static_cast<std::int32_t>(sample.error);
                            });
    if (!isCurrent(intent)) {
        return;
    }

    // No running application counts as an absent launch date.
    const std::optional<double> launchDate =
        running ? running->launchDate : std::optional<double>();
    const bool sameInstance = launchDate == record.process.launchDate;
    const bool matches = samePid && sameInstance && focused &&
                         record.matches(*focused, windowNumbers_) &&
                         (!record.serverID || visibility == true);
    if (matches) {
        finishPresentation(intent);
        service_->confirmActivated(record, intent, clock_, observedAt);
    }

    if (check.origin) {
        const auto action = check.gate.evaluate(
            check.origin->space, check.origin->targetSpaces, native_.visibleSpaces(),
            isCurrent(intent), check.readIndex + 1 < check.settlement.maximumReads);
        if (action == OriginRestoreGate::Action::restore) {
            // This read only brings the origin Space's front process back; the next decides.
            native_.restoreOrigin(*check.origin, clock_, intent);
            scheduleNextRead(std::move(check));
            return;
        }
    }

    const bool targetAlive = isRunningInstance(running, record.process);
    const bool focusKnown = sample.error == platform::AXError::success && sample.window;
    switch (check.settlement.observe(matches, visibility == true, targetAlive, isCurrent(intent),
                                     check.readIndex, host_.clock.uptimeSeconds(), focusKnown)) {
    case FocusSettlement::Action::confirmed:
        if (!isCurrent(intent)) {
            return;
        }
        settledForUpdate_.raise(intent);
        platform::log(platform::LogCategory::activation, platform::LogLevel::default_,
                      "Selected window system focus and visibility confirmed after settling");
        deliverResult(readyText, intent);
        return;
    case FocusSettlement::Action::unconfirmed:
        settleActivation(intent);
        platform::log(platform::LogCategory::activation, platform::LogLevel::error,
                      "Selected window focus or visibility not confirmed");
        deliverResult(unconfirmedText, intent);
        return;
    case FocusSettlement::Action::superseded:
        return;
    case FocusSettlement::Action::correctVisibleTarget:
        correctFocus(record, intent);
        scheduleNextRead(std::move(check));
        return;
    case FocusSettlement::Action::observe:
        scheduleNextRead(std::move(check));
        return;
    }
}

void WindowActivator::correctFocus(const WindowRecord& record, std::uint64_t intent) {
    workers_->assertCurrent("WindowActivator.correctFocus");
    const CurrencyCheck current = currencyOf(intent);
    platform::Accessibility& ax = host_.accessibility;
    if (!current() || ServerWindow::visibility(host_.windowServer, record) != true || !current()) {
        return;
    }
    const RoleRead roleRead = role(ax, record.element);
    if (roleRead.error != platform::AXError::success || roleRead.role != "AXWindow" || !current()) {
        return;
    }

    // Without a successful front-window request no Accessibility call is made: on its own it
    // would only repeat what the activation already asked for.
    if (!record.serverID || !native_.resolveProcess || !native_.frontWindow || !current()) {
        return;
    }
    const auto listed = listedWindow(host_.windowServer, record);
    platform::ProcessSerialNumber process;
    if (!listed || !listed->window.onScreen ||
        native_.resolveProcess(record.process.pid, process) != 0 || !current() ||
        native_.frontWindow(process, *record.serverID, NativeWindowActivation::frontWindowOption) !=
            0 ||
        !current()) {
        return;
    }

    ax.performAction(record.element, "AXRaise");
    if (!current()) {
        return;
    }
    ax.setAttributeValue(record.element, "AXMain", true);
    if (!current()) {
        return;
    }
    ax.setAttributeValue(record.element, "AXFocused", true);
    if (!current()) {
        return;
    }
    keyTransfer_.transfer(record, current);
    platform::log(platform::LogCategory::activation, platform::LogLevel::default_,
                  "Applied one focus correction to the now-visible selected window");
}

} // namespace SwitcherApp

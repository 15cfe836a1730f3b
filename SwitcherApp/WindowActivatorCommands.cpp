// Close-window and quit-application commands: the job checks its target, quits through the
// workspace or presses the window's close button (handing focus to the window behind it first,
// when that applies), and observations at about 0.1, 0.4 and 1.2 seconds then tell whether the
// window or the application is really gone. A command does not test its intent before acting:
// it runs to its end and settles once; only the hand-off and the result texts depend on
// currency.

#include "SwitcherApp/WindowActivator.h"

#include "core/WindowRequest.h"

#include <algorithm>

namespace SwitcherApp {

using platform::AXError;

WindowActivator::CurrencyCheck WindowActivator::commandCurrency(std::uint64_t intent,
                                                                std::uint64_t interaction) const {
    return [&clock = clock_, &service = *service_, intent, interaction] {
        return clock.isCurrent(intent) &&
               service.externalInteractionAt.load(std::memory_order_acquire) == interaction;
    };
}

void WindowActivator::performCommand(CommandJob job, JobEnd end) {
    workers_->assertCurrent("WindowActivator.performCommand");
    const WindowRecord& record = job.record;
    const WindowOperation operation = job.request.operation();
    const std::uint64_t intent = job.request.generation();
    // The process ended or is another instance, or a close names an application entry: the
    // command fails silently.
    if (!runsInstance(host_.workspace, record.process) ||
        (operation == WindowOperation::closeWindow &&
         record.kind == WindowRecord::Kind::application)) {
        dropCommand(std::move(job));
        end();
        return;
    }

    if (operation == WindowOperation::quitApplication) {
        if (host_.workspace.terminate(record.process.pid)) {
            scheduleObservation(std::move(job), 0, std::nullopt);
        } else {
            reportCommandFailure(operation, intent);
            dropCommand(std::move(job));
        }
        end();
        return;
    }

    platform::Accessibility& ax = host_.accessibility;
    ax.setMessagingTimeout(record.element, activationMessagingTimeout);
    const RoleRead roleRead = role(ax, record.element);
    // Not a window any more, or another window under the record's number: the catalog is out
    // of date.
    if (roleRead.error != AXError::success || roleRead.role != "AXWindow" ||
        (record.serverID && windowNumbers_.windowNumber(record.element) != record.serverID)) {
        service_->requestRescan(record);
        failClose(std::move(job));
        end();
        return;
    }
    const ElementRead button = elementAttribute(ax, record.element, "AXCloseButton");
    if (!button.element) {
        failClose(std::move(job));
        end();
        return;
    }
    if (boolAttribute(ax, *button.element, "AXEnabled")) {
        if (auto plan =
                closeHandoff_.plan(record, job.records, commandCurrency(intent, job.interaction))) {
            // The destination's application holds back its focus observations too; the job
            // keeps its process slot until the press is done.
            const WindowRecord destination = plan->destination;
            service_->beginClose(
                destination, intent,
                [weak = weak_from_this(), job = std::move(job), button = *button.element,
                 plan = std::move(*plan), end = std::move(end)]() mutable {
                    if (auto self = weak.lock(); self && !self->shuttingDown()) {
                        self->onWorkers([job = std::move(job), button, plan = std::move(plan),
                                         end = std::move(end)](WindowActivator& self) mutable {
                            self.pressCloseButton(std::move(job), button, std::move(plan));
                            end();
                        });
                    }
                });
            return;
        }
    }
    // Without a plan, also when the button is disabled: the button is pressed all the same.
    pressCloseButton(std::move(job), *button.element, std::nullopt);
    end();
}

void WindowActivator::failClose(CommandJob job) {
    reportCommandFailure(WindowOperation::closeWindow, job.request.generation());
    dropCommand(std::move(job));
}

void WindowActivator::pressCloseButton(CommandJob job, const platform::AXElement& button,
                                       std::optional<Plan> plan) {
    workers_->assertCurrent("WindowActivator.pressCloseButton");
    const WindowRecord record = job.record;
    const std::uint64_t intent = job.request.generation();
    const CurrencyCheck current = commandCurrency(intent, job.interaction);
    platform::Accessibility& ax = host_.accessibility;
    // The destination gets focus before the window closes.
    const bool handedOff = plan && closeHandoff_.execute(*plan, current);
    // Ends the close sequence the plan began in the destination's application.
    auto finishDestination = [&] {
        if (plan) {
            service_->finishClose(plan->destination, intent, handedOff);
        }
    };

    // The target may have changed while the plan was carried out.
    const bool sameTarget =
        closeHandoff_.processAlive(record) && role(ax, record.element).role == "AXWindow" &&
        (!record.serverID || windowNumbers_.windowNumber(record.element) == record.serverID);
    if (!sameTarget) {
        if (plan) {
            closeHandoff_.restoreSource(*plan, false, current);
        }
        dropCommand(std::move(job));
        finishDestination();
        return;
    }

    const AXError pressed = ax.performAction(button, "AXPress");
    // "Cannot complete" comes back when the application is busy with the press, for instance
    // showing a save sheet: the press went through.
    if (pressed == AXError::success || pressed == AXError::cannotComplete) {
        service_->scheduleCloseRefresh(record);
        scheduleObservation(std::move(job), 0, handedOff ? std::move(plan) : std::nullopt);
        finishDestination();
        return;
    }
    if (plan) {
        closeHandoff_.restoreSource(*plan, false, current);
    }
    dropCommand(std::move(job));
    reportCommandFailure(WindowOperation::closeWindow, intent);
    finishDestination();
}

void WindowActivator::scheduleObservation(CommandJob job, std::size_t index,
                                          std::optional<Plan> plan) {
    control_->postAfter(observationDelays[index],
                        weakly([job = std::move(job), index,
                                plan = std::move(plan)](WindowActivator& self) mutable {
                            self.onWorkers([job = std::move(job), index,
                                            plan = std::move(plan)](WindowActivator& self) mutable {
                                self.observeCommandOutcome(std::move(job), index, std::move(plan));
                            });
                        }));
}

void WindowActivator::observeCommandOutcome(CommandJob job, std::size_t index,
                                            std::optional<Plan> plan) {
    workers_->assertCurrent("WindowActivator.observeCommandOutcome");
    const WindowRecord& record = job.record;
    const bool processGone = !runsInstance(host_.workspace, record.process);
    const bool close = job.request.operation() == WindowOperation::closeWindow;
    const bool done = processGone || (close && windowGone(record));
    if (done) {
        if (close) {
            service_->retireWindow(record);
        }
        reportOutcome(std::move(job), true);
        return;
    }
    if (plan) {
        // It acts only when the window shows a sheet (a save prompt): focus goes back to it.
        closeHandoff_.restoreSource(*plan, true,
                                    commandCurrency(job.request.generation(), job.interaction));
    }
    if (index + 1 == observationDelays.size()) {
        reportOutcome(std::move(job), false);
        return;
    }
    scheduleObservation(std::move(job), index + 1, std::move(plan));
}

bool WindowActivator::windowGone(const WindowRecord& record) {
    platform::Accessibility& ax = host_.accessibility;
    const bool invalid = role(ax, record.element).error == AXError::invalidElement;

    // The window server no longer lists it (a list that is read and empty).
    bool unlisted = invalid;
    if (record.serverID) {
        const auto list = host_.windowServer.copyWindowList(
            platform::WindowListOption::includingWindow, *record.serverID);
        const auto* entries = list ? list->array() : nullptr;
        unlisted = entries != nullptr && entries->empty();
    }

    // Among its application's windows: by element, or by window number.
    std::optional<bool> inWindows;
    const platform::AXElement application = ax.createApplication(record.process.pid);
    ax.setMessagingTimeout(application, catalogMessagingTimeout);
    platform::AXValue windows;
    if (ax.copyAttributeValue(application, "AXWindows", windows) == AXError::success) {
        if (const auto* list = std::get_if<std::vector<platform::AXElement>>(&windows)) {
            inWindows = std::any_of(list->begin(), list->end(), [&](const auto& element) {
                return element == record.element ||
                       (record.serverID && windowNumbers_.windowNumber(element) == record.serverID);
            });
        }
    }

    // On some Space; unknown without a server id or an answer.
    std::optional<bool> onSpaces;
    if (record.serverID) {
        if (const auto spaces = discovery_.spaceIDs(*record.serverID)) {
            onSpaces = !spaces->empty();
        }
    }

    // Any error is unknown here: "no value" must not read as "not minimized".
    const std::optional<bool> minimized = numberAttribute(ax, record.element, "AXMinimized");

    return (invalid && unlisted) ||
           SwitcherCore::ClosedWindowEvidence::confirms(inWindows, onSpaces, minimized, invalid);
}

void WindowActivator::reportOutcome(CommandJob job, bool done) {
    const WindowOperation operation = job.request.operation();
    const std::uint64_t intent = job.request.generation();
    onControl([job = std::move(job), done](WindowActivator& self) mutable {
        self.finishCommand(job.key(), job.record, job.request, true, done, std::move(job.settle));
    });
    onMain([operation, intent, done](WindowActivator& self) {
        self.service_->refreshApplications(WindowService::Rescan::yes, WindowService::Force::no);
        const std::string_view notDone =
            operation == WindowOperation::closeWindow ? stillOpenText : stillRunningText;
        self.reportNow(done ? readyText : notDone, intent);
    });
}

void WindowActivator::reportCommandFailure(WindowOperation operation, std::uint64_t intent) {
    deliverResult(operation == WindowOperation::closeWindow ? closeFailedText : quitFailedText,
                  intent);
}

} // namespace SwitcherApp

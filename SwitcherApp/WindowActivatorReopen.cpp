// Reopening an application the catalog lists without windows: the workspace opens the running
// application again, asked to bring it forward, and the main thread then checks at about 0.02,
// 0.10, 0.30 and 0.70 seconds whether it became the frontmost application. Everything runs on
// the main thread but the workspace's completion, which only compares the process it names
// with the record and posts. Each step first tests the intent; a newer one ends the reopening
// without a report.

#include "SwitcherApp/WindowActivator.h"

namespace SwitcherApp {

namespace {

// The same process instance: the same pid and launch date (two absent dates are equal).
bool sameInstance(const std::optional<platform::RunningApplication>& application,
                  const ProcessKey& process) {
    return application && application->pid == process.pid &&
           application->launchDate == process.launchDate;
}

} // namespace

void WindowActivator::reportNow(std::string_view text, std::uint64_t intent) {
    host_.scheduler.assertMainThread("WindowActivator.reportNow");
    if (isCurrent(intent) && onResult) {
        onResult(text);
    }
}

void WindowActivator::reopenApplication(const WindowRecord& record, std::uint64_t intent) {
    host_.scheduler.assertMainThread("WindowActivator.reopenApplication");
    const auto running = host_.workspace.runningApplication(record.process.pid);
    if (!isCurrent(intent) || !isRunningInstance(running, record.process) || !running->bundlePath) {
        settleActivation(intent);
        return;
    }
    host_.workspace.openApplication(
        *running->bundlePath, platform::OpenConfiguration{true, false},
        [weak = weak_from_this(), record,
         intent](std::optional<platform::RunningApplication> application,
                 std::optional<std::string> error) {
            const bool matched = sameInstance(application, record.process);
            if (auto self = weak.lock(); self && !self->shuttingDown()) {
                self->onMain(
                    [record, intent, failed = error.has_value(), matched](WindowActivator& self) {
                        self.finishReopen(record, intent, failed, matched);
                    });
            }
        });
}

void WindowActivator::finishReopen(const WindowRecord& record, std::uint64_t intent, bool failed,
                                   bool matched) {
    host_.scheduler.assertMainThread("WindowActivator.finishReopen");
    if (!isCurrent(intent)) {
        return;
    }
    service_->requestRescan(record);
    service_->refreshApplications(WindowService::Rescan::no, WindowService::Force::no);
    if (!failed && matched) {
        scheduleReopenCheck(record, intent, 0);
        return;
    }
    // An error, or another instance answered (a new launch, for instance).
    settleActivation(intent);
    reportNow(reopenFailedText, intent);
}

void WindowActivator::scheduleReopenCheck(const WindowRecord& record, std::uint64_t intent,
                                          std::size_t index) {
    host_.scheduler.mainLoop().postAfter(reopenCheckDelays[index],
                                         weakly([record, intent, index](WindowActivator& self) {
                                             self.checkReopenedFocus(record, intent, index);
                                         }));
}

void WindowActivator::checkReopenedFocus(const WindowRecord& record, std::uint64_t intent,
                                         std::size_t index) {
    host_.scheduler.assertMainThread("WindowActivator.checkReopenedFocus");
    if (!isCurrent(intent)) {
        return;
    }
    if (sameInstance(host_.workspace.frontmostApplication(), record.process)) {
        settleActivation(intent);
        reportNow(readyText, intent);
        return;
    }
    if (index + 1 < reopenCheckDelays.size()) {
        scheduleReopenCheck(record, intent, index + 1);
        return;
    }
    settleActivation(intent);
    reportNow(reopenUnfocusedText, intent);
}

} // namespace SwitcherApp

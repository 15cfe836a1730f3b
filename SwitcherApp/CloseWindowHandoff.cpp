#include "SwitcherApp/CloseWindowHandoff.h"

#include "SwitcherApp/ForegroundWindowReader.h"

namespace SwitcherApp {

CloseWindowHandoff::CloseWindowHandoff(const platform::Host& host)
    : host_(host), windowNumbers_(host.accessibility), native_(host), keyTransfer_(host) {}

bool CloseWindowHandoff::processAlive(const WindowRecord& record) const {
    const auto running = host_.workspace.runningApplication(record.process.pid);
    return running && !running->terminated && running->launchDate == record.process.launchDate;
}

bool CloseWindowHandoff::isFocused(const WindowRecord& record) const {
    const auto sample = ForegroundWindowReader::read(host_);
    return sample.error == platform::AXError::success && sample.process == record.process &&
           sample.window && record.matches(*sample.window, windowNumbers_);
}

// Seam: the hand-off steps fill these bodies; without them no hand-off is planned and focus
// stays where it is.

std::optional<CloseWindowHandoff::Plan> CloseWindowHandoff::plan(const WindowRecord&,
                                                                 const std::vector<WindowRecord>&,
                                                                 const CurrencyCheck&) const {
    return std::nullopt;
}

bool CloseWindowHandoff::execute(const Plan&, const CurrencyCheck&) const {
    return false;
}

bool CloseWindowHandoff::focusDestination(const WindowRecord&, const CurrencyCheck&) const {
    return false;
}

void CloseWindowHandoff::restoreSource(const Plan&, bool, const CurrencyCheck&) const {}

} // namespace SwitcherApp

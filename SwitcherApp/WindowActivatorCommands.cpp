// Close-window and quit-application commands, and reopening applications that have no window.

#include "SwitcherApp/WindowActivator.h"

namespace SwitcherApp {

// Seam: the close and quit steps fill this body; without them every command is dropped, so it
// still settles, as not succeeded.
void WindowActivator::performCommand(CommandJob job, JobEnd end) {
    workers_->assertCurrent("WindowActivator.performCommand");
    dropCommand(std::move(job));
    end();
}

// Seam: the reopening steps fill this body; without them the activation of an application
// entry is given up silently.
void WindowActivator::reopenApplication(const WindowRecord&, std::uint64_t intent) {
    host_.scheduler.assertMainThread("WindowActivator.reopenApplication");
    giveUp(intent);
}

} // namespace SwitcherApp

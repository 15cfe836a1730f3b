/*
 * Constructs the input thread's session state and makes callers prove they run on its bound run
 * loop, stopping the process when they do not.
 */
#include "SwitcherApp/InputSession.h"

#include "platform/Log.h"

#include <string>
#include <utility>

namespace SwitcherApp {

// A null snapshot becomes the empty one, so ready is never null, and the three command lists
// reserve commandLimit entries up front.
InputSession::InputSession(std::shared_ptr<const WindowSnapshot> ready,
                           SwitcherCore::HeldNavigation held, std::size_t commandLimit)
    : ready(ready ? std::move(ready) : WindowSnapshot::empty()), held(std::move(held)) {
    closeFollowups.reserve(commandLimit);
    closeSelectionTargets.reserve(commandLimit);
    pendingCommands.reserve(commandLimit);
}

void InputSession::assertCurrent(std::string_view what) const {
    const platform::RunLoop* bound = loop();
    if (bound == nullptr) {
        platform::fatal(std::string(what) + " must run on \"" + std::string(threadLabel) +
                        "\", which does not run");
    }
    bound->assertCurrent(what);
}

} // namespace SwitcherApp

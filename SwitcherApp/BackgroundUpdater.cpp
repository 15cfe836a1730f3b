#include "SwitcherApp/BackgroundUpdater.h"

#include <utility>

namespace SwitcherApp {

BackgroundUpdater::BackgroundUpdater(platform::Bundle bundle, std::function<double()> now)
    : bundle(std::move(bundle)), now(std::move(now)) {}

void BackgroundUpdater::start() {
    // Reads the bundle's update settings and, when they are complete, creates the framework's
    // updater with this object as its delegate and user driver, sets its user agent and starts it.
}

} // namespace SwitcherApp

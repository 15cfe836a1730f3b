/*
 * Builds the catalog, activator and input driver on the main thread and routes snapshots and
 * settled commands to the input thread. It waits for the taps and the first discovery, prints the
 * listing, runs the script until it ends, and returns the script's status.
 */
#include "SwitcherApp/InterimSwitcher.h"

#include "SwitcherApp/CatalogProbe.h"
#include "SwitcherApp/DisplayPreparation.h"
#include "SwitcherApp/KeyboardDriver.h"
#include "SwitcherApp/WindowActivator.h"
#include "SwitcherApp/WindowService.h"

#include <memory>
#include <optional>
#include <utility>

namespace SwitcherApp::InterimSwitcher {

int run(const platform::Host& host, const Script& script) {
    host.scheduler.assertMainThread("InterimSwitcher.run");
    IntentClock clock;
    const DisplayPreparer preparer(host);
    auto service = WindowService::make(host, CatalogProbe::orderStore(host));
    auto activator = WindowActivator::make(host, service, clock);
    auto driver = KeyboardDriver::make(host, *activator, clock, service->externalInteractionAt,
                                       preparer.preparingDisplays(*WindowSnapshot::empty()));
    // Every callback captures only this weak pointer, so a driver that is already gone turns the
    // callback into nothing; the job locks the pointer again because it runs later, on the input
    // thread.
    const std::weak_ptr<KeyboardDriver> weakDriver = driver;

    CatalogProbe::FirstDiscovery discovery(host, *service);
    service->onSnapshot = [&preparer, &discovery,
                           weakDriver](std::shared_ptr<const WindowSnapshot> snapshot) {
        discovery.published(snapshot);
        if (auto driver = weakDriver.lock()) {
            driver->performOnInputThread(
                [weakDriver, prepared = preparer.preparingDisplays(*snapshot)] {
                    if (auto driver = weakDriver.lock()) {
                        driver->refreshSnapshot(prepared);
                    }
                });
        }
    };
    activator->onCommandSettled =
        [weakDriver](std::uint32_t id, SwitcherCore::WindowOperation operation, bool succeeded) {
            if (auto driver = weakDriver.lock()) {
                driver->performOnInputThread([weakDriver, id, operation, succeeded] {
                    if (auto driver = weakDriver.lock()) {
                        driver->commandSettled(id, operation, succeeded);
                    }
                });
            }
        };
    // Main thread, like the waits below.
    bool availabilityKnown = false;
    driver->onAvailability = [&availabilityKnown](bool) { availabilityKnown = true; };

    // The catalog starts once the input thread runs (or has given up for want of its key tap):
    // snapshots posted to the thread before it runs would be lost.
    driver->start();
    driver->setEnabled(true);
    // onAvailability fires with true once the taps are installed, or with false from the teardown
    // when the key tap could not be made; either way the wait ends and the service may start.
    host.scheduler.mainLoop().runUntil([&] { return availabilityKnown; });
    service->start();
    discovery.await();
    for (const std::string& entry : discovery.report()) {
        script.print(entry);
    }

    std::optional<int> status;
    // The script's end callback fills status, and the main loop runs until it has; that value is
    // what run returns.
    script.play([&status](int ended) { status = ended; });
    host.scheduler.mainLoop().runUntil([&] { return status.has_value(); });

    // The reverse order of creation; nothing acts on the desktop once input is off.
    driver->setEnabled(false);
    driver->shutdown();
    activator->shutdown();
    service->shutdown();
    return *status;
}

} // namespace SwitcherApp::InterimSwitcher

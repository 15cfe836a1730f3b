// A small host of the switcher's hot keys, for tests that end it the hard way: on real threads
// and with the keystay beside it, it runs a status pass every 2 s, prints "available" once
// keystay holds Command-Tab, and runs until it is killed.

#include "SwitcherApp/RegisteredShortcuts.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <cstdio>

int main() {
    platform::posix::ThreadScheduler scheduler;
    platform::sim::SceneBuilder builder;
    builder.display();
    platform::sim::SimHost sim(scheduler, builder.desktop(),
                               platform::sim::loadBundle(platform::sim::executableFolder()));
    auto shortcuts = SwitcherApp::RegisteredShortcuts::make(sim.host());
    auto passes = scheduler.mainLoop().makeTimer(0, 2, [&] { shortcuts->update(true); });
    bool announced = false;
    auto watch = scheduler.mainLoop().makeTimer(0.01, 0.01, [&] {
        if (!announced && shortcuts->available()) {
            announced = true;
            std::puts("available");
            std::fflush(stdout);
        }
    });
    scheduler.mainLoop().run();
    return 0;
}

// The Space switch of a front-process request on real threads: it lands on the window server's
// own queue after its delay, while other threads read the model, and a host that goes away
// first drops it.

#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace platform;
using namespace platform::sim;
using namespace std::chrono_literals;

// Builds one display with an extra Space and a single application, "There", whose only window
// lives on that extra Space, so a front request for that window has to switch Spaces after the 50
// ms delay.
struct Desk {
    Desk() {
        display = builder.display();
        away = builder.space(display);
        pid = builder.application("There");
        window = builder.window(pid, "There 1", [&](WindowSpec& w) { w.spaces = {away}; });
        builder.scene().spaceSwitchDelay = 0.05;
        desktop = builder.desktop();
    }
    // Reads display 0's current Space from a fresh scene snapshot, so the polling loop below sees
    // the switch once the window server's queue applies it.
    std::uint64_t current() const { return desktop->scene().displays[0].currentSpace; }

    SceneBuilder builder;
    std::uint32_t display = 0;
    std::uint64_t away = 0;
    std::int32_t pid = 0;
    std::uint32_t window = 0;
    std::shared_ptr<Desktop> desktop;
};

TEST(SimFrontProcessThreads, TheSwitchLandsOnItsOwnQueueWhileOthersRead) {
    Desk desk;
    ASSERT_TRUE(desk.desktop);
    posix::ThreadScheduler scheduler;
    SimHost sim(scheduler, desk.desktop);
    auto& server = sim.host().windowServer;
    ProcessSerialNumber process;
    ASSERT_EQ(server.lookUpGetProcessForPID()(desk.pid, process), 0);

    // The reader calls the managed-display-Spaces read in a tight loop on its own thread until
    // told to stop, so reads of the model overlap the delayed switch; each read must still
    // succeed.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        auto spaces = server.lookUpCopyManagedDisplaySpaces();
        while (!stop.load()) {
            EXPECT_TRUE(spaces(Desktop::connectionID));
        }
    });
    EXPECT_EQ(server.lookUpSetFrontProcessWithOptions()(process, desk.window, 512), 0);
    EXPECT_EQ(desk.desktop->scene().frontmost, desk.pid);
    // The wait is bounded, so a switch that never lands fails the test after 20 seconds instead of
    // hanging it; polling every millisecond lets a normal run finish soon after the 50 ms delay.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (desk.current() != desk.away && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    // The flag must be set before the join, or the reader's loop never ends and the join blocks
    // forever.
    stop.store(true);
    reader.join();
    EXPECT_EQ(desk.current(), desk.away);
}

TEST(SimFrontProcessThreads, AHostThatGoesAwayDropsItsPendingSwitch) {
    Desk desk;
    ASSERT_TRUE(desk.desktop);
    const auto shown = desk.current();
    {
        posix::ThreadScheduler scheduler;
        SimHost sim(scheduler, desk.desktop);
        auto& server = sim.host().windowServer;
        ProcessSerialNumber process;
        ASSERT_EQ(server.lookUpGetProcessForPID()(desk.pid, process), 0);
        auto front = server.lookUpSetFrontProcessWithOptions();
        EXPECT_EQ(front(process, desk.window, 512), 0);
    }
    // Sleeping 100 ms, twice the switch delay, gives a switch that had survived the host time to
    // land, so an unchanged Space shows it was dropped.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(desk.current(), shown);
}

} // namespace

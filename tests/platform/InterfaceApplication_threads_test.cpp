// The application object on real threads: a modal alert nested in the main loop, with a timer
// firing and another thread asking to terminate, ends with the application's own run. Built
// under TSan too.

#include "platform/InterfaceObjects.h"
#include "platform/interface/Alert.h"
#include "platform/interface/Application.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneBuilder.h"
#include "platform/sim/SimHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(ApplicationOnThreads, ATerminateRequestFromAnotherThreadEndsTheModalAlertAndTheRun) {
    platform::posix::ThreadScheduler scheduler;
    platform::sim::SceneBuilder builder;
    builder.display();
    platform::sim::SimHost sim(scheduler, builder.desktop());
    platform::InterfaceObjects& system = sim.host().interfaceObjects;
    platform::Application& app = system.application();
    auto& main = scheduler.mainLoop();

    // The delegate answers later and replies once the shutdown's work (here: one more job)
    // is done, as the application's delegate does.
    struct Delegate final : platform::ApplicationDelegate {
        Delegate(platform::Application& app, platform::InterfaceObjects& system,
                 platform::MainLoop& main)
            : app(app), system(system), main(main) {}
        void applicationDidFinishLaunching() override {
            main.post([this] {
                platform::Alert alert(system);
                alert.setMessageText("Quit?");
                alert.addButton("Cancel");
                launched = true;
                response = alert.runModal();
            });
        }
        bool applicationShouldHandleReopen(bool) override { return false; }
        platform::TerminateReply applicationShouldTerminate(const void*) override {
            main.postAfter(0.01, [this] { app.replyToApplicationShouldTerminate(true); });
            return platform::TerminateReply::later;
        }
        platform::Application& app;
        platform::InterfaceObjects& system;
        platform::MainLoop& main;
        std::atomic<bool> launched{false};
        std::optional<std::int64_t> response;
    };
    auto delegate = std::make_shared<Delegate>(app, system, main);
    app.setDelegate(delegate);
    std::atomic<int> ticks{0};
    auto timer = main.makeTimer(0.005, 0.005, [&] { ++ticks; });

    // Another thread (a signal's watcher, say) asks once the alert is up and timers ticked.
    std::thread asker([&] {
        while (!delegate->launched || ticks < 3) {
            std::this_thread::sleep_for(1ms);
        }
        main.post([&] { app.terminate(nullptr); });
    });
    app.run();
    asker.join();
    EXPECT_TRUE(app.isTerminated());
    EXPECT_EQ(delegate->response, platform::ModalResponse::abort);
    EXPECT_GE(ticks.load(), 3);
    EXPECT_EQ(app.modalWindow(), nullptr);
}

} // namespace

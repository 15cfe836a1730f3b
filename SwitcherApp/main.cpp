// The program's entry point and its composition root: it builds the system the application runs
// on (here the simulated desktop, on real threads) and runs the application over it.

#include "SwitcherApp/PreviewWorker.h"
#include "SwitcherApp/SimulatedDesktop.h"
#include "platform/Log.h"
#include "platform/posix/DefaultsStore.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/DesktopFile.h"
#include "platform/sim/SimHost.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

int failed(const std::string& error, int status = 1) {
    platform::log(platform::LogCategory::lifecycle, platform::LogLevel::error, error);
    std::fprintf(stderr, "tovaline: %s\n", error.c_str());
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // The command line is the system's own: exactly "--preview-worker" makes this process the
    // preview worker, which never comes back here; anything else starts the application.
    if (SwitcherApp::PreviewWorker::runIfRequested(
            argc, argv, SwitcherApp::SimulatedDesktop::workerFacilities)) {
        return 0;
    }
    const auto script = SwitcherApp::SimulatedDesktop::scriptSetting();
    const bool typed = script == SwitcherApp::SimulatedDesktop::fromInput;
    // Checked before anything opens a descriptor, which would take the place of a closed one.
    if (typed && ::fcntl(STDIN_FILENO, F_GETFD) == -1) {
        return failed("script -: standard input is closed", 64);
    }
    platform::log(platform::LogCategory::lifecycle, platform::LogLevel::default_,
                  "Tovaline started");
    const auto scene = SwitcherApp::SimulatedDesktop::scenePath();
    if (!scene) {
        return failed("no scene to simulate: set TOVALINE_SIM_SCENE");
    }
    std::string error;
    auto desktop = SwitcherApp::SimulatedDesktop::load(*scene, error);
    if (!desktop) {
        return failed(error);
    }
    // A preview worker started by the application sees this desktop through the desktop file.
    const platform::sim::DesktopFileWriter desktopFile(desktop);
    // A script file is checked whole before anything runs.
    std::optional<SwitcherApp::SimulatedDesktop::Script> played;
    if (script) {
        played.emplace();
        played->typed = typed;
    }
    if (script && !typed) {
        platform::sim::ScriptError problem;
        auto actions = platform::sim::readScript(*script, *desktop, problem);
        if (!actions) {
            return failed("script " + *script +
                              (problem.line != 0 ? " line " + std::to_string(problem.line) : "") +
                              ": " + problem.message,
                          64);
        }
        played->actions = std::move(*actions);
    }
    platform::posix::ThreadScheduler scheduler;
    platform::Bundle bundle = platform::sim::runningBundle();
    auto defaults = platform::posix::DefaultsStore::forBundle(bundle.bundleIdentifier());
    platform::sim::SimHost sim(scheduler, desktop, std::move(bundle), nullptr, std::move(defaults));
    return SwitcherApp::SimulatedDesktop::runApplication(sim, std::move(played));
}

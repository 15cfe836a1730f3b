// The program's entry point and its composition root: it builds the system the application runs
// on (here the simulated desktop, on real threads) and runs the application over it.

#include "SwitcherApp/ApplicationDelegate.h"
#include "SwitcherApp/PreviewWorker.h"
#include "SwitcherApp/SimulatedDesktop.h"
#include "platform/Log.h"
#include "platform/posix/DefaultsStore.h"
#include "platform/posix/SignalPipe.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/DesktopFile.h"
#include "platform/sim/DesktopUpdater.h"
#include "platform/sim/SimHost.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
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
    // After an update relaunch the desktop is the one the replaced program left, and its
    // script goes on after the line it had done.
    const auto relaunch = platform::sim::takeRelaunchRecord();
    std::string error;
    std::shared_ptr<platform::sim::Desktop> desktop;
    if (relaunch) {
        desktop = SwitcherApp::SimulatedDesktop::loadLeftDesktop(error);
    } else if (const auto scene = SwitcherApp::SimulatedDesktop::scenePath()) {
        desktop = SwitcherApp::SimulatedDesktop::load(*scene, error);
    } else {
        error = "no scene to simulate: set TOVALINE_SIM_SCENE";
    }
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
        if (relaunch) {
            std::erase_if(*actions, [line = relaunch->scriptLine](const auto& action) {
                return action.line <= line;
            });
        }
        played->actions = std::move(*actions);
    }
    platform::Bundle bundle = platform::sim::runningBundle();
    const std::filesystem::path executable = bundle.executable;
    const std::optional<std::string> identifier = bundle.bundleIdentifier();
    SwitcherApp::SimulatedDesktop::Outcome outcome;
    {
        platform::posix::ThreadScheduler scheduler;
        auto defaults = platform::posix::DefaultsStore::forBundle(bundle.bundleIdentifier());
        platform::sim::SimHost sim(scheduler, desktop, std::move(bundle), nullptr,
                                   std::move(defaults));
        outcome = SwitcherApp::SimulatedDesktop::runApplication(sim, std::move(played),
                                                                relaunch.has_value());
    }
    // From here a SIGTERM waits, blocked across the exec, until the relaunched program has its
    // handler; one that came after the application ended, unheard, ends this program instead.
    if (outcome.relaunch && platform::posix::SignalPipe::holdBack(SIGTERM)) {
        outcome.relaunch = false;
    }
    // A window-order receipt is only for the relaunch: left behind, it would make the next
    // ordinary start take itself for one.
    if (!outcome.relaunch) {
        SwitcherApp::ApplicationDelegate::discardUpdateReceipt(identifier);
        return outcome.status;
    }
    // The same program again, with the same arguments and environment, in this process; it
    // comes back only when that fails (logged).
    platform::sim::relaunchProcess(executable, std::vector<std::string>(argv, argv + argc),
                                   outcome.scriptLine);
    SwitcherApp::ApplicationDelegate::discardUpdateReceipt(identifier);
    return 1;
}

// The program's entry point and its composition root: it builds the system the application runs
// on (here the simulated desktop, on real threads) and runs the application over it.

#include "SwitcherApp/CatalogProbe.h"
#include "SwitcherApp/SimulatedDesktop.h"
#include "platform/Log.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SimHost.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kPreviewWorkerArgument = "--preview-worker";

int failed(const std::string& error) {
    platform::log(platform::LogCategory::lifecycle, platform::LogLevel::error, error);
    std::fprintf(stderr, "tovaline: %s\n", error.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // The command line is the system's own: nothing, or exactly "--preview-worker".
    const bool previewWorker = argc == 2 && std::string_view(argv[1]) == kPreviewWorkerArgument;
    if (argc > 2 || (argc == 2 && !previewWorker)) {
        std::fprintf(stderr, "usage: tovaline [--preview-worker]\n");
        return 64;
    }
    if (previewWorker) {
        platform::log(platform::LogCategory::lifecycle, platform::LogLevel::error,
                      "Preview worker is not available in this build");
        return 1;
    }
    platform::log(platform::LogCategory::lifecycle, platform::LogLevel::default_,
                  "Tovaline started; running the window catalog alone");
    const auto scene = SwitcherApp::SimulatedDesktop::scenePath();
    if (!scene) {
        return failed("no scene to simulate: set TOVALINE_SIM_SCENE");
    }
    std::string error;
    auto desktop = SwitcherApp::SimulatedDesktop::load(*scene, error);
    if (!desktop) {
        return failed(error);
    }
    platform::posix::ThreadScheduler scheduler;
    platform::sim::SimHost sim(scheduler, desktop,
                               platform::sim::loadBundle(platform::sim::executableFolder()));
    return SwitcherApp::CatalogProbe::run(sim.host(), stdout);
}

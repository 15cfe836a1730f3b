#include "SwitcherApp/SimulatedDesktop.h"

#include "SwitcherApp/InterimSwitcher.h"
#include "platform/sim/DesktopFile.h"
#include "platform/sim/SceneFile.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

namespace SwitcherApp::SimulatedDesktop {

std::optional<std::filesystem::path> scenePath() {
    if (const char* chosen = std::getenv("TOVALINE_SIM_SCENE"); chosen && *chosen) {
        return std::filesystem::path(chosen);
    }
    // The executable lands in build/<preset>/bin of the source tree.
    std::filesystem::path folder = platform::sim::executableFolder();
    for (int level = 0; level < 5 && !folder.empty(); ++level) {
        const auto candidate = folder / "examples" / "demo-scene.json";
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) {
            return candidate;
        }
        if (folder == folder.parent_path()) {
            break;
        }
        folder = folder.parent_path();
    }
    return std::nullopt;
}

std::shared_ptr<platform::sim::Desktop> load(const std::filesystem::path& scene,
                                             std::string& error) {
    std::string problem;
    auto loaded = platform::sim::readSceneFile(scene, &problem);
    std::shared_ptr<platform::sim::Desktop> desktop;
    if (loaded) {
        desktop = platform::sim::Desktop::make(std::move(*loaded), &problem);
    }
    if (!desktop) {
        error = "invalid scene " + scene.string() + ": " + problem;
    }
    return desktop;
}

PreviewWorker::Facilities workerFacilities(platform::Scheduler& scheduler) {
    auto reader = std::make_shared<platform::sim::DesktopFileReader>();
    return {std::make_shared<platform::sim::DesktopFileScreenCapture>(reader, scheduler),
            std::make_shared<platform::sim::DesktopFileWindowServer>(reader)};
}

std::optional<std::string> scriptSetting() {
    if (const char* chosen = std::getenv("TOVALINE_SIM_SCRIPT"); chosen && *chosen) {
        return std::string(chosen);
    }
    return std::nullopt;
}

int playScript(platform::sim::SimHost& sim,
               std::optional<std::vector<platform::sim::ScriptAction>> actions) {
    platform::sim::SimulationPrinter printer(sim.sharedDesktop(), sim.host().clock, stdout,
                                             sim.host().clock.uptimeSeconds());
    std::function<void(int)> end;
    const auto player = std::make_shared<platform::sim::ScriptPlayer>(
        sim, printer, [&end](int status) { end(status); });
    return InterimSwitcher::run(
        sim.host(), {.print = [&printer](std::string_view text) { printer.print(text); },
                     .play =
                         [&](std::function<void(int)> ended) {
                             end = std::move(ended);
                             if (actions) {
                                 player->play(std::move(*actions));
                             } else {
                                 player->playLines(STDIN_FILENO, stderr);
                             }
                         }});
}

} // namespace SwitcherApp::SimulatedDesktop

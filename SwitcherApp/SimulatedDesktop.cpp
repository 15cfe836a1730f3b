#include "SwitcherApp/SimulatedDesktop.h"

#include "platform/sim/DesktopFile.h"
#include "platform/sim/SceneFile.h"
#include "platform/sim/SimHost.h"

#include <cstdlib>
#include <system_error>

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

} // namespace SwitcherApp::SimulatedDesktop

#include "SwitcherApp/CatalogProbe.h"
#include "platform/Log.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kPreviewWorkerArgument = "--preview-worker";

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
    const auto scene = SwitcherApp::CatalogProbe::scenePath();
    if (!scene) {
        platform::log(platform::LogCategory::lifecycle, platform::LogLevel::error,
                      "No scene to simulate: set TOVALINE_SIM_SCENE");
        std::fprintf(stderr, "tovaline: no scene to simulate: set TOVALINE_SIM_SCENE\n");
        return 1;
    }
    std::string error;
    const int status = SwitcherApp::CatalogProbe::run(*scene, error);
    if (status != 0) {
        platform::log(platform::LogCategory::lifecycle, platform::LogLevel::error, error);
        std::fprintf(stderr, "tovaline: %s\n", error.c_str());
    }
    return status;
}

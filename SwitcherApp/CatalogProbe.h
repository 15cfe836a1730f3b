#pragma once

// Until the application shell is assembled, the program runs the window catalog alone on a
// simulated desktop: it starts the catalog, waits for its first publication and for the catalog
// to settle, and tears it down cleanly. The catalog itself logs its destination count.

#include <filesystem>
#include <optional>
#include <string>

namespace SwitcherApp::CatalogProbe {

// The scene to simulate: $TOVALINE_SIM_SCENE when set and not empty, else the demo scene
// "examples/demo-scene.json" of the source tree, looked for upwards from the executable's
// folder; absent when neither is found.
std::optional<std::filesystem::path> scenePath();

// Runs the catalog on the scene's desktop on real threads. Returns the process exit status: 0
// after a publication and a clean teardown, 1 with `error` set when the scene is missing or
// invalid or the catalog published nothing in time.
int run(const std::filesystem::path& scene, std::string& error);

// Seconds the catalog may take to publish, and the quiet time after a publication that counts
// as settled.
inline constexpr double publicationTimeout = 20;
inline constexpr double settleTime = 0.5;

} // namespace SwitcherApp::CatalogProbe

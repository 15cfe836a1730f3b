#include "SwitcherApp/CatalogProbe.h"

#include "SwitcherApp/WindowService.h"
#include "platform/Log.h"
#include "platform/posix/ThreadScheduler.h"
#include "platform/sim/SceneFile.h"
#include "platform/sim/SimHost.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace SwitcherApp::CatalogProbe {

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

int run(const std::filesystem::path& scene, std::string& error) {
    std::string problem;
    auto loaded = platform::sim::readSceneFile(scene, &problem);
    if (!loaded) {
        error = "invalid scene " + scene.string() + ": " + problem;
        return 1;
    }
    auto desktop = platform::sim::Desktop::make(std::move(*loaded), &problem);
    if (!desktop) {
        error = "invalid scene " + scene.string() + ": " + problem;
        return 1;
    }
    std::vector<std::int32_t> pids;
    for (const auto& process : desktop->scene().processes) {
        pids.push_back(process.pid);
    }

    platform::posix::ThreadScheduler scheduler;
    const platform::Bundle bundle = platform::sim::loadBundle(platform::sim::executableFolder());
    platform::sim::SimHost sim(scheduler, desktop, bundle);
    platform::Clock& clock = sim.host().clock;
    auto service = WindowService::make(
        sim.host(),
        UpdateWindowOrderStore(UpdateWindowOrderStore::namespaceFor(bundle.bundleIdentifier()),
                               &UpdateWindowOrderStore::bootSession,
                               [&clock] { return clock.uptimeSeconds(); }));

    // Main thread only: the catalog delivers there.
    bool published = false;
    double quietSince = 0;
    service->onSnapshot = [&](std::shared_ptr<const WindowSnapshot>) {
        published = true;
        quietSince = clock.uptimeSeconds();
    };
    service->start();

    const double startedAt = clock.uptimeSeconds();
    const auto settled = [&] {
        const double now = clock.uptimeSeconds();
        return (published && now - quietSince >= settleTime) ||
               now - startedAt >= publicationTimeout;
    };
    // The loop tests its condition after each job; the timer makes sure one comes.
    auto tick = scheduler.mainLoop().makeTimer(0.05, 0.05, [] {});
    scheduler.mainLoop().runUntil(settled);
    tick.cancel();

    // Teardown: nothing of the catalog runs or holds an observer once it is shut down.
    service->shutdown();
    std::weak_ptr<WindowService> weak = service;
    service.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto gone = [&] {
        if (!weak.expired()) {
            return false;
        }
        for (const std::int32_t pid : pids) {
            if (desktop->observerCount(pid) != 0) {
                return false;
            }
        }
        return true;
    };
    while (!gone() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!published) {
        error = "the catalog published nothing";
        return 1;
    }
    if (!gone()) {
        error = "the catalog did not stop";
        return 1;
    }
    return 0;
}

} // namespace SwitcherApp::CatalogProbe

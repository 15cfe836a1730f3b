#include "SwitcherApp/SimulatedDesktop.h"

#include "SwitcherApp/ApplicationDelegate.h"
#include "platform/interface/Application.h"
#include "platform/posix/FileChangeWatch.h"
#include "platform/posix/SymbolicHotKeyFile.h"
#include "platform/sim/DesktopFile.h"
#include "platform/sim/PanelRenderer.h"
#include "platform/sim/SceneFile.h"

#include <csignal>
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

std::shared_ptr<platform::sim::Desktop> loadLeftDesktop(std::string& error) {
    platform::sim::DesktopFileReader reader;
    auto desktop = reader.desktop();
    if (!desktop) {
        error = "no valid " + std::string(platform::sim::desktopFileName) +
                " left by the program before the relaunch";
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

namespace {

// What a person sees beyond what the printer follows by itself: whether Command-Tab is held by
// the switcher (the hot-key state file says hot key 1 is off), and the panel on screen as a grid.
// Each is looked at when it may have changed, and a change is printed: the hot-key state when
// the file is written, the panel at the end of each turn of the main loop while one is on screen
// (where what changed on the main thread reaches the screen). An idle program looks at nothing.
class DesktopWatch {
public:
    DesktopWatch(platform::sim::SimHost& sim, platform::sim::SimulationPrinter& printer)
        : sim_(sim), printer_(printer) {
        platform::MainLoop& main = sim.host().scheduler.mainLoop();
        // Watched before the first look, so that no write is missed in between.
        hasHotKeyPath_ = platform::posix::symbolicHotKeyPath(hotKeyPath_);
        if (hasHotKeyPath_) {
            hotKeys_ = platform::posix::FileChangeWatch(main, hotKeyPath_.data(),
                                                        [this] { lookAtHotKeys(); });
        }
        lookAtHotKeys();
        turns_ = main.observeBeforeWaiting([this] { lookAtPanel(); });
    }

    // Command-Tab is held by the switcher now.
    bool commandTabHeld() const { return held_; }
    // Whether a panel is on screen, its grid printed before the answer: an action after
    // `await panel` may hide the panel before the next look.
    bool panelPrinted() {
        lookAtPanel();
        return !panel_.empty();
    }
    // The last look, once the program and its helpers have ended: keystay may have given
    // Command-Tab back just before.
    void finish() {
        hotKeys_.cancel();
        turns_.cancel();
        lookAtHotKeys();
    }

private:
    void lookAtHotKeys() {
        const bool held = readHeld();
        if (held != held_) {
            held_ = held;
            printer_.print(held ? "Command-Tab: held by the switcher"
                                : "Command-Tab: given back to the system");
        }
    }

    void lookAtPanel() {
        const auto& panels = sim_.interfaceObjects().visiblePanels();
        if (panels.empty() && panel_.empty()) {
            return;
        }
        std::string shown;
        if (!panels.empty()) {
            shown = platform::sim::renderPanelText(*panels.back(), sim_.host().screens.screens());
            if (!shown.empty() && shown.back() == '\n') {
                shown.pop_back();
            }
        }
        if (shown != panel_) {
            panel_ = std::move(shown);
            if (!panel_.empty()) {
                printer_.print(panel_);
            }
        }
    }

    bool readHeld() const {
        if (!hasHotKeyPath_) {
            return false;
        }
        const auto keys = platform::posix::readSymbolicHotKeys(hotKeyPath_.data());
        return keys && !keys->enabled(1);
    }

    platform::sim::SimHost& sim_;
    platform::sim::SimulationPrinter& printer_;
    platform::posix::SymbolicHotKeyPath hotKeyPath_{};
    bool hasHotKeyPath_ = false;
    bool held_ = false;
    std::string panel_;
    platform::posix::FileChangeWatch hotKeys_;
    platform::LoopObserver turns_;
};

} // namespace

Outcome runApplication(platform::sim::SimHost& sim, std::optional<Script> script, bool relaunched) {
    const platform::Host& host = sim.host();
    platform::Application& application = host.interfaceObjects.application();
    platform::sim::SimulationPrinter printer(sim.sharedDesktop(), host.clock, stdout,
                                             host.clock.uptimeSeconds());
    if (relaunched) {
        // The times start again from here.
        printer.print("relaunched after the update: version " + host.bundle.shortVersion() + " (" +
                      host.bundle.infoString("CFBundleVersion").value_or("Unknown") + ")");
    }
    DesktopWatch watch(sim, printer);
    auto delegate = ApplicationDelegate::make(host, ApplicationDelegate::findsUpdateReceipt(host));
    application.setDelegate(delegate);

    Outcome outcome;
    std::shared_ptr<platform::sim::ScriptPlayer> player;
    if (script) {
        player = std::make_shared<platform::sim::ScriptPlayer>(
            sim, printer, [&outcome, &delegate](int ended) {
                outcome.status = ended;
                delegate->receiveTerminationSignal();
            });
        player->setHooks(
            {.signalTerm = [] { ::kill(::getpid(), SIGTERM); },
             .ready = [&watch] { return watch.commandTabHeld(); },
             .panel = [&watch] { return watch.panelPrinted(); },
             .update = [&delegate] { return delegate->readUpdateState().canInstall; }});
        // Once launching has finished.
        host.scheduler.mainLoop().post([weak = std::weak_ptr(player), &script] {
            // Nothing once the application ended first: the player is gone, and the script with
            // it.
            const auto playing = weak.lock();
            if (!playing) {
                return;
            }
            if (script->typed) {
                playing->playLines(STDIN_FILENO, stderr);
            } else {
                playing->play(std::move(script->actions));
            }
        });
    }
    application.run();
    // The script stops where the application ended: a relaunched program goes on from there.
    if (player) {
        outcome.scriptLine = player->lastLine();
        player.reset();
    }
    delegate->awaitHelpers(helperLimit);
    outcome.relaunch = host.updater.relaunchRequested() && !delegate->terminationSignalled();
    application.setDelegate(nullptr);
    delegate.reset();
    watch.finish();
    return outcome;
}

} // namespace SwitcherApp::SimulatedDesktop

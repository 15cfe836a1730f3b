#pragma once

// The system the program runs on in this build: the simulated desktop of a scene file, and the
// script of what a person does at it. Only the program's entry point builds them; the
// application reaches the desktop through its Host alone and never sees the script. The preview
// worker, a process of its own, sees the application's desktop through the desktop file
// (platform/sim/DesktopFile.h).

#include "SwitcherApp/PreviewWorker.h"
#include "platform/Runtime.h"
#include "platform/sim/Desktop.h"
#include "platform/sim/SimHost.h"
#include "platform/sim/SimulationScript.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SwitcherApp::SimulatedDesktop {

// The scene to simulate: $TOVALINE_SIM_SCENE when set and not empty, else the demo scene
// "examples/demo-scene.json" of the source tree, looked for upwards from the executable's
// folder; absent when neither is found.
std::optional<std::filesystem::path> scenePath();

// The desktop of the scene file; none with `error` set ("invalid scene PATH: PROBLEM") when it
// cannot be read or is not a valid scene.
std::shared_ptr<platform::sim::Desktop> load(const std::filesystem::path& scene,
                                             std::string& error);

// The preview worker's screen capture and window list, answered from the latest desktop file.
PreviewWorker::Facilities workerFacilities(platform::Scheduler& scheduler);

// The simulation script: $TOVALINE_SIM_SCRIPT when set and not empty, a file or `fromInput`.
std::optional<std::string> scriptSetting();
// The setting that reads the script from standard input, line by line as it comes.
inline constexpr std::string_view fromInput = "-";

// What a person does at the desktop: the actions of a script file, checked whole, or the lines of
// standard input as they come (a wrong one reported on standard error and skipped).
struct Script {
    std::vector<platform::sim::ScriptAction> actions;
    bool typed = false;
};

// The desktop that a program left in the desktop file, for the program that replaces it at an
// update relaunch; none with `error` set when there is no valid one.
std::shared_ptr<platform::sim::Desktop> loadLeftDesktop(std::string& error);

// How a run ended.
struct Outcome {
    // The exit status: 1 when an await of the script ran out of time, else 0.
    int status = 0;
    // The update framework installed an update and asks for the relaunch, and the shutdown did
    // not answer a termination signal (which ends the program).
    bool relaunch = false;
    // The line of the last script action done, where a relaunched program goes on.
    std::uint64_t scriptLine = 0;
};

// Runs the application on `sim`, on this thread (the main thread), until it terminates: by Quit
// from its menu, by SIGTERM, for an update relaunch, or at the end of `script`, which quits it as
// SIGTERM does. What a person sees goes to standard output: besides the script's actions and
// what the application shows, Command-Tab held by the switcher or given back to the system, and
// the panel as a grid of its cards whenever it shows something new; and first, when this program
// is `relaunched` after an update, that it was and the version it now runs. Once the application
// has terminated it waits at most 2 s for keystay and the preview worker to end, then shuts
// everything down and prints what changed meanwhile.
Outcome runApplication(platform::sim::SimHost& sim, std::optional<Script> script, bool relaunched);
inline constexpr double helperLimit = 2;

} // namespace SwitcherApp::SimulatedDesktop

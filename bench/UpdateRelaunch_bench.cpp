// An update as the user lives it, with the real program: from choosing "Update" in the status
// menu to the first snapshot of the relaunched program (its first "Catalog:" log line), through
// the saving of the window order, the orderly shutdown, the install, the re-execution of the same
// process and the start-up on the desktop the old one left. On the demo scene, and on a scene of
// 500 windows (50 applications of 10 windows each).
//
// Each run copies the programs into a bundle of its own that offers version 1.1, plays a script
// that chooses "Update" once the update is ready, and time-stamps each line the program prints
// as it arrives. The counters split the time at the relaunched program's "Tovaline started": to
// the relaunch, from it to the relaunched program's first snapshot (which holds only the
// destinations discovered so far, often none) and from it to the first snapshot that holds as
// many destinations again as before the update (the complete catalog); and they give the time
// from the choice to that complete catalog.
#include "bench/BenchSandbox.h"
#include "bench/BenchScenes.h"
#include "platform/posix/Process.h"
#include "platform/sim/SceneFile.h"
#include "support/UpdatableBundle.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <poll.h>

namespace {

using namespace platform::posix;
using Clock = std::chrono::steady_clock;

const char* const scriptText = "+1 grant accessibility\n"
                               "await ready 10\n"
                               "await update 10\n"
                               "+0.5 menu open\n"
                               "menu choose Update\n"
                               // Played by the relaunched program (the old one would end at
                               // the end of the script before it relaunched).
                               "+2 await ready 10\n";

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// When each of the moments measured was seen; none when it never came.
struct Moments {
    std::optional<Clock::time_point> chosen;    // the script line that chooses "Update"
    std::optional<Clock::time_point> restarted; // the second "Tovaline started"
    std::optional<Clock::time_point> snapshot;  // the first catalog count after it
    std::optional<Clock::time_point> complete;  // the first one with every window again
    int starts = 0;
    long before = -1; // the last count before the choice

    void see(const std::string& line, Clock::time_point when) {
        static const std::string counted = "Catalog: ";
        const auto count = line.find(counted);
        if (!chosen && line.find("menu choose Update") != std::string::npos) {
            chosen = when;
        } else if (line.ends_with("Tovaline started") && ++starts == 2) {
            restarted = when;
        } else if (count != std::string::npos) {
            const long destinations =
                std::strtol(line.c_str() + count + counted.size(), nullptr, 10);
            if (!chosen) {
                before = destinations;
            } else if (restarted) {
                snapshot = snapshot.value_or(when);
                if (!complete && destinations == before) {
                    complete = when;
                }
            }
        }
    }
};

// Runs the program of `bundle` until it ends, time-stamping each line of its standard output and
// error as it arrives. None when it cannot be started or does not end well.
std::optional<Moments> runProgram(const std::filesystem::path& bundle) {
    auto output = makePipe();
    auto errors = makePipe();
    if (!output || !errors) {
        return std::nullopt;
    }
    const std::string executable = (bundle / "tovaline").string();
    SpawnRequest request(executable, {executable});
    request.standardOutput = output->write.get();
    request.standardError = errors->write.get();
    const Spawned child = spawnProcess(request);
    output->write.reset();
    errors->write.reset();
    if (!child) {
        return std::nullopt;
    }
    Moments moments;
    std::string pending[2];
    pollfd watched[2] = {{output->read.get(), POLLIN, 0}, {errors->read.get(), POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(watched, 2, -1) < 0) {
            continue; // EINTR
        }
        const auto now = Clock::now();
        for (int i = 0; i < 2; ++i) {
            if (watched[i].fd < 0 || watched[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const auto read = readSome(watched[i].fd, buffer, sizeof buffer);
            if (!read || *read == 0) {
                watched[i].fd = -1;
                --open;
                continue;
            }
            pending[i].append(buffer, *read);
            for (auto end = pending[i].find('\n'); end != std::string::npos;
                 end = pending[i].find('\n')) {
                moments.see(pending[i].substr(0, end), now);
                pending[i].erase(0, end + 1);
            }
        }
    }
    if (!reapChild(child.pid, true).status.succeeded()) {
        return std::nullopt;
    }
    return moments;
}

double milliseconds(Clock::duration span) {
    return std::chrono::duration<double, std::milli>(span).count();
}

void updateToFirstSnapshot(benchmark::State& state, const std::filesystem::path& scene) {
    double execution = 0, startUp = 0, relaunchComplete = 0, complete = 0;
    for (auto _ : state) {
        const benchsupport::Sandbox sandbox;
        const auto bundle = testsupport::makeUpdatableBundle(sandbox.folder() / "bundle",
                                                             sandbox.folder(), TOVALINE_BIN_DIR);
        writeText(sandbox.folder() / "script.txt", scriptText);
        ::setenv("TOVALINE_LOG", "stderr", 1);
        ::setenv("TOVALINE_SIM_SCENE", scene.c_str(), 1);
        ::setenv("TOVALINE_SIM_SCRIPT", (sandbox.folder() / "script.txt").c_str(), 1);
        const auto moments = runProgram(bundle);
        if (!moments || !moments->chosen || !moments->restarted || !moments->complete) {
            state.SkipWithError("the program did not update and relaunch");
            return;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(*moments->snapshot - *moments->chosen).count());
        execution += milliseconds(*moments->restarted - *moments->chosen);
        startUp += milliseconds(*moments->snapshot - *moments->restarted);
        relaunchComplete += milliseconds(*moments->complete - *moments->restarted);
        complete += milliseconds(*moments->complete - *moments->chosen);
    }
    state.counters["toRelaunch_ms"] =
        benchmark::Counter(execution, benchmark::Counter::kAvgIterations);
    state.counters["relaunchToFirstSnapshot_ms"] =
        benchmark::Counter(startUp, benchmark::Counter::kAvgIterations);
    state.counters["relaunchToCompleteCatalog_ms"] =
        benchmark::Counter(relaunchComplete, benchmark::Counter::kAvgIterations);
    state.counters["toCompleteCatalog_ms"] =
        benchmark::Counter(complete, benchmark::Counter::kAvgIterations);
}

void BM_UpdateToFirstSnapshotDemoScene(benchmark::State& state) {
    updateToFirstSnapshot(state, TOVALINE_SOURCE_DIR "/examples/demo-scene.json");
}
BENCHMARK(BM_UpdateToFirstSnapshotDemoScene)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_UpdateToFirstSnapshot500Windows(benchmark::State& state) {
    const benchsupport::Sandbox keep; // holds the scene file
    const auto scene = keep.folder() / "scene.json";
    writeText(scene, platform::sim::writeScene(benchsupport::windowsScene(50, 10)).dump());
    updateToFirstSnapshot(state, scene);
}
BENCHMARK(BM_UpdateToFirstSnapshot500Windows)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

} // namespace

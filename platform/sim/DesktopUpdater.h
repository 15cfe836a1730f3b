#pragma once

// The simulated update framework. It has no network: whatever https address the bundle names,
// a check reads "update-feed.json" in the simulation folder (simulationFolder,
// SymbolicHotKeyFile.h):
//
// {
//   "items": [{"version": build, "shortVersion": text, "enclosure": {"shortVersion": text},
//              "delta": Boolean, any other attribute}],
//   "checkFails": Boolean, "downloadFails": Boolean, "asksPermission": Boolean
// }
//
// Only "items" and each item's "version" are required. A missing, unreadable or invalid feed is a
// failed check, logged. The knobs make the check or the download fail, or make the framework ask
// for permission to check on its own before its check.
//
// Once started, an updater checks once, on the main loop: the delegate picks the best item and
// may veto it; an item newer than the bundle's "CFBundleVersion" is "downloaded" at once and
// offered for installation on quit with an action that installs it now. That action asks the
// application to terminate; when it does, the framework installs (rewrites the bundle's
// "Info.json" with the item's versions) and requests the relaunch (Updater::relaunchRequested);
// when it refuses, the user driver hears of it with an action that asks again. An application
// that terminates for another reason with an update waiting to install on quit gets the update
// installed without a relaunch.
//
// The relaunch itself comes after the program's orderly shutdown: relaunchProcess writes
// "relaunch.json" and runs the same executable again in the same process; the new program takes
// the record (takeRelaunchRecord) and goes on where the old one stopped.

#include "platform/InterfaceObjects.h"
#include "platform/Runtime.h"
#include "platform/Updater.h"
#include "platform/sim/Desktop.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sim {

inline constexpr std::string_view updateFeedName = "update-feed.json";
inline constexpr std::string_view relaunchFileName = "relaunch.json";

class SimUpdater final : public Updater {
public:
    // The application object of `interfaceObjects` is the one asked to terminate.
    SimUpdater(std::shared_ptr<Desktop> desktop, Scheduler& scheduler,
               InterfaceObjects& interfaceObjects);

    std::unique_ptr<SoftwareUpdater> makeUpdater(const Bundle& bundle,
                                                 UpdaterUserDriver& userDriver,
                                                 UpdaterDelegate& delegate) override;
    bool relaunchRequested() const override { return *relaunchRequested_; }

private:
    std::shared_ptr<Desktop> desktop_;
    Scheduler& scheduler_;
    InterfaceObjects& interfaceObjects_;
    std::shared_ptr<bool> relaunchRequested_ = std::make_shared<bool>(false);
};

// What a relaunched program is told by the one it replaced: the process it is meant for, and
// the line of the simulation script after which it goes on (0: before the first).
struct RelaunchRecord {
    std::int32_t pid = 0;
    std::uint64_t scriptLine = 0;
    friend bool operator==(const RelaunchRecord&, const RelaunchRecord&) = default;
};

// Writes "relaunch.json" for this process and `scriptLine`, then runs `executable` with
// `arguments` (the first included) and the environment in this same process: the pid stays.
// Returns only when that fails, after removing the record and logging the failure as an error.
void relaunchProcess(const std::filesystem::path& executable,
                     const std::vector<std::string>& arguments, std::uint64_t scriptLine);

// The record that a relaunch left for this process, read and removed. None when there is none;
// a record that is not valid, or that names another process, is removed, logged and ignored.
std::optional<RelaunchRecord> takeRelaunchRecord();

} // namespace platform::sim

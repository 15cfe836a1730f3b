/*
 * Runs the catalog once and reports what its first discovery found. `run` starts a WindowService;
 * `FirstDiscovery` counts the applications the catalog observes and collects, on the main thread,
 * the latest published snapshot and the latest slice report's count of applications still in
 * discovery. `await` spins the main loop until a snapshot exists and that count is zero, or until
 * the timeout fires. The service is then shut down, and `report` turns the last snapshot into
 * numbered destination lines, noting the Space of each window that is on no shown Space.
 */
#include "SwitcherApp/CatalogProbe.h"

#include "SwitcherApp/WindowServerBridge.h"
#include "SwitcherApp/WindowService.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

namespace SwitcherApp::CatalogProbe {

namespace {

// Where windows are: the Spaces each display shows, and the order of every display's Spaces.
class SpacePlaces {
public:
    // When either window-server look-up is unavailable or the displays are not an array,
    // `visible_` stays empty, and `elsewhere` then answers none for every window.
    explicit SpacePlaces(const platform::Host& host)
        : windowSpaces_(host.windowServer.lookUpCopySpacesForWindows()) {
        const auto connectionID = host.windowServer.lookUpMainConnectionID();
        const auto displaySpaces = host.windowServer.lookUpCopyManagedDisplaySpaces();
        if (!connectionID || !displaySpaces) {
            return;
        }
        connection_ = connectionID();
        const std::optional<platform::PropertyValue> displays = displaySpaces(connection_);
        if (!displays || displays->array() == nullptr) {
            return;
        }
        visible_ = visibleSpaceIDs(*displays);
        for (const platform::PropertyValue& display : *displays->array()) {
            const platform::PropertyValue* spaces = display.find("Spaces");
            std::vector<std::uint64_t> ids;
            // A display without a Spaces array iterates an empty list but still gets its own
            // (empty) entry in `displays_`.
            for (const platform::PropertyValue& space :
                 spaces != nullptr && spaces->array() != nullptr ? *spaces->array()
                                                                 : platform::PropertyArray{}) {
                const platform::PropertyValue* id = space.find("ManagedSpaceID");
                if (id == nullptr) {
                    id = space.find("id64");
                }
                // A Space with neither key is kept as 0, so every later Space on that display
                // keeps its place number.
                ids.push_back(id != nullptr ? id->uint64().value_or(0) : 0);
            }
            displays_.push_back(std::move(ids));
        }
    }

    // "Space N" for a window on no shown Space: its first Space's place on its display.
    std::optional<std::string> elsewhere(std::uint32_t window) const {
        if (visible_.empty()) {
            return std::nullopt;
        }
        // None when the window's Spaces are unknown or any of them is shown now: only a window
        // wholly off screen gets a note.
        const SwitcherCore::SpaceSet spaces = windowSpaceIDs(window, windowSpaces_, connection_);
        if (spaces.empty() || std::any_of(spaces.begin(), spaces.end(), [&](std::uint64_t id) {
                return visible_.contains(id);
            })) {
            return std::nullopt;
        }
        // The first display in `displays_` order holding any of the window's Spaces decides, and
        // the place is 1-based: a window whose first match is a display's third Space reads "Space
        // 3".
        for (const std::vector<std::uint64_t>& display : displays_) {
            for (std::size_t place = 0; place < display.size(); ++place) {
                if (spaces.contains(display[place])) {
                    return "Space " + std::to_string(place + 1);
                }
            }
        }
        return std::nullopt;
    }

private:
    platform::WindowServer::CopySpacesForWindowsFunction windowSpaces_;
    std::int32_t connection_ = 0;
    SwitcherCore::SpaceSet visible_;
    std::vector<std::vector<std::uint64_t>> displays_;
};

} // namespace

// Numbers the destinations from 1 in snapshot order, for example "2. Editor — Notes (minimized,
// Space 3)". An application entry reads "(no windows)" and carries no title or notes.
std::vector<std::string> destinationLines(const WindowSnapshot& snapshot,
                                          const platform::Host& host) {
    // Built once per call, so every line reads the same Space layout.
    const SpacePlaces places(host);
    std::vector<std::string> lines;
    lines.reserve(snapshot.windows().size());
    for (const WindowRecord& record : snapshot.windows()) {
        std::string line = std::to_string(lines.size() + 1) + ". " + record.applicationName;
        if (record.kind == WindowRecord::Kind::application) {
            lines.push_back(line + " (no windows)");
            continue;
        }
        if (!record.title.empty()) {
            line += " \u2014 " + record.title;
        }
        std::vector<std::string> notes;
        if (record.minimized) {
            notes.emplace_back("minimized");
        }
        if (record.serverID) {
            if (auto space = places.elsewhere(*record.serverID)) {
                notes.push_back(std::move(*space));
            }
        }
        for (std::size_t index = 0; index < notes.size(); ++index) {
            line += (index == 0 ? " (" : ", ") + notes[index];
        }
        if (!notes.empty()) {
            line += ")";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// What the main thread learns while the catalog runs.
struct FirstDiscovery::Progress {
    std::shared_ptr<const WindowSnapshot> latest;
    // From the latest merged slice; none before the first.
    std::optional<std::int64_t> inDiscovery;
};

FirstDiscovery::FirstDiscovery(const platform::Host& host, WindowService& service)
    : host_(host), progress_(std::make_shared<Progress>()) {
    // Discovery has nothing to do when the catalog observes no application: no slice will tell.
    const std::int32_t own = host.workspace.currentProcessIdentifier();
    // `observed_` stands in for the in-discovery count until the first slice report, so with no
    // observed application `await` ends on the first snapshot.
    const auto applications = host.workspace.runningApplications();
    observed_ =
        std::count_if(applications.begin(), applications.end(), [own](const auto& application) {
            return observesApplication(application, own);
        });
    // Slices are reported on the main thread; a report still on its way when the run ends finds
    // the progress alive, and changes nothing.
    service.onDiscoverySlice = [progress = progress_, &main = host.scheduler.mainLoop()](
                                   const DiscoverySliceReport& report) {
        main.post([progress, inDiscovery = report.applicationsInDiscovery] {
            progress->inDiscovery = inDiscovery;
        });
    };
}

void FirstDiscovery::published(std::shared_ptr<const WindowSnapshot> snapshot) {
    progress_->latest = std::move(snapshot);
}

void FirstDiscovery::await() {
    host_.scheduler.assertMainThread("FirstDiscovery.await");
    platform::MainLoop& main = host_.scheduler.mainLoop();
    // `expired` is set by the timer callback and read by the `runUntil` predicate.
    std::atomic<bool> expired{false};
    auto timeout = main.makeTimer(discoveryTimeout, 0, [&expired] { expired = true; });
    main.runUntil([&] {
        // Finishes only with both a snapshot and a zero count; a snapshot alone is not enough
        // while slices are still due.
        return expired || (progress_->latest && progress_->inDiscovery.value_or(observed_) == 0);
    });
    // The timer captures `expired` by reference, so it must not fire once this frame is gone.
    timeout.cancel();
}

std::vector<std::string> FirstDiscovery::report() const {
    std::vector<std::string> entries;
    // Before any slice report this is the number of observed applications.
    const std::int64_t inDiscovery = progress_->inDiscovery.value_or(observed_);
    if (const auto& latest = progress_->latest) {
        std::string entry =
            "catalog: " + std::to_string(latest->windows().size()) + " destinations";
        for (const std::string& line : destinationLines(*latest, host_)) {
            entry += "\n  " + line;
        }
        entries.push_back(std::move(entry));
    }
    // Both entries can appear when a snapshot arrived but applications remained in discovery at
    // the timeout.
    if (!progress_->latest || inDiscovery != 0) {
        entries.push_back("catalog: stopped early, " + std::to_string(inDiscovery) +
                          " applications still in discovery");
    }
    return entries;
}

// Receipts are kept under the bundle identifier's namespace and timed by the uptime clock.
UpdateWindowOrderStore orderStore(const platform::Host& host) {
    platform::Clock& clock = host.clock;
    return UpdateWindowOrderStore(
        UpdateWindowOrderStore::namespaceFor(host.bundle.bundleIdentifier()),
        &UpdateWindowOrderStore::bootSession, [&clock] { return clock.uptimeSeconds(); });
}

int run(const platform::Host& host, std::FILE* out) {
    host.scheduler.assertMainThread("CatalogProbe.run");
    const double startedAt = host.clock.uptimeSeconds();
    auto service = WindowService::make(host, orderStore(host));
    FirstDiscovery discovery(host, *service);
    // Both the snapshot hook and the slice hook set in `FirstDiscovery` are in place before
    // `start`.
    service->onSnapshot = [&discovery](std::shared_ptr<const WindowSnapshot> snapshot) {
        discovery.published(std::move(snapshot));
    };
    service->start();
    discovery.await();
    // Nothing of the catalog runs after this, and none of its reports can still arrive.
    service->shutdown();

    // One elapsed time since `run` began stamps every entry alike.
    const double now = host.clock.uptimeSeconds() - startedAt;
    for (const std::string& entry : discovery.report()) {
        std::fprintf(out, "[%.2f] %s\n", now, entry.c_str());
    }
    std::fflush(out);
    return 0;
}

} // namespace SwitcherApp::CatalogProbe

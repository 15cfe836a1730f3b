#include "SwitcherApp/CatalogProbe.h"

#include "SwitcherApp/WindowServerBridge.h"
#include "SwitcherApp/WindowService.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <memory>
#include <optional>

namespace SwitcherApp::CatalogProbe {

namespace {

// Where windows are: the Spaces each display shows, and the order of every display's Spaces.
class SpacePlaces {
public:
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
            for (const platform::PropertyValue& space :
                 spaces != nullptr && spaces->array() != nullptr ? *spaces->array()
                                                                 : platform::PropertyArray{}) {
                const platform::PropertyValue* id = space.find("ManagedSpaceID");
                if (id == nullptr) {
                    id = space.find("id64");
                }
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
        const SwitcherCore::SpaceSet spaces = windowSpaceIDs(window, windowSpaces_, connection_);
        if (spaces.empty() || std::any_of(spaces.begin(), spaces.end(), [&](std::uint64_t id) {
                return visible_.contains(id);
            })) {
            return std::nullopt;
        }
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

// What the main thread learns while the catalog runs.
struct Progress {
    std::shared_ptr<const WindowSnapshot> latest;
    // From the latest merged slice; none before the first.
    std::optional<std::int64_t> inDiscovery;
};

void printCatalog(std::FILE* out, double seconds, const WindowSnapshot& snapshot,
                  const platform::Host& host) {
    std::fprintf(out, "[%.2f] catalog: %zu destinations\n", seconds, snapshot.windows().size());
    for (const std::string& line : destinationLines(snapshot, host)) {
        std::fprintf(out, "  %s\n", line.c_str());
    }
}

} // namespace

std::vector<std::string> destinationLines(const WindowSnapshot& snapshot,
                                          const platform::Host& host) {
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

int run(const platform::Host& host, std::FILE* out) {
    host.scheduler.assertMainThread("CatalogProbe.run");
    platform::Clock& clock = host.clock;
    const double startedAt = clock.uptimeSeconds();
    auto service = WindowService::make(
        host,
        UpdateWindowOrderStore(UpdateWindowOrderStore::namespaceFor(host.bundle.bundleIdentifier()),
                               &UpdateWindowOrderStore::bootSession,
                               [&clock] { return clock.uptimeSeconds(); }));

    // Discovery has nothing to do when the catalog observes no application: no slice will tell.
    const std::int32_t own = host.workspace.currentProcessIdentifier();
    const auto applications = host.workspace.runningApplications();
    const auto observed =
        std::count_if(applications.begin(), applications.end(), [own](const auto& application) {
            return observesApplication(application, own);
        });

    // Main thread only: the catalog delivers snapshots there, and slices are reported there (a
    // report still on its way when the run ends finds the progress alive, and changes nothing).
    const auto progress = std::make_shared<Progress>();
    platform::MainLoop& main = host.scheduler.mainLoop();
    service->onSnapshot = [progress](std::shared_ptr<const WindowSnapshot> snapshot) {
        progress->latest = std::move(snapshot);
    };
    service->onDiscoverySlice = [progress, &main](const DiscoverySliceReport& report) {
        main.post([progress, inDiscovery = report.applicationsInDiscovery] {
            progress->inDiscovery = inDiscovery;
        });
    };
    const auto inDiscovery = [&] { return progress->inDiscovery.value_or(observed); };

    std::atomic<bool> expired{false};
    auto timeout = main.makeTimer(discoveryTimeout, 0, [&expired] { expired = true; });
    service->start();
    main.runUntil([&] { return expired || (progress->latest && inDiscovery() == 0); });
    timeout.cancel();
    // Nothing of the catalog runs after this, and none of its reports can still arrive.
    service->shutdown();

    const double now = clock.uptimeSeconds() - startedAt;
    if (progress->latest) {
        printCatalog(out, now, *progress->latest, host);
    }
    if (!progress->latest || inDiscovery() != 0) {
        std::fprintf(out,
                     "[%.2f] catalog: stopped early, %" PRId64 " applications still in discovery\n",
                     now, static_cast<std::int64_t>(inDiscovery()));
    }
    std::fflush(out);
    return 0;
}

} // namespace SwitcherApp::CatalogProbe

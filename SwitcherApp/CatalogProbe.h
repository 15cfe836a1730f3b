#pragma once

// Until the application shell is assembled, the program runs the window catalog alone: it starts
// the catalog, waits until discovery has finished for every application, prints the catalog as
// a person reads it, and shuts the catalog down.
//
// The listing, each header line after the seconds since the run began:
//   [0.42] catalog: 10 destinations
//     1. Harbor — New Message
//     ...
//     8. Quill — todo.md (minimized)
//     9. Tempo (no windows)
//     10. Atlas — Reading List (Space 2)
// Destinations follow the published order, most recently used first. A window on no Space any
// display shows names the first of its Spaces by its place on its display ("Space 2").

#include "SwitcherApp/UpdateWindowOrderStore.h"
#include "SwitcherApp/WindowModel.h"
#include "SwitcherApp/WindowService.h"
#include "platform/Host.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace SwitcherApp::CatalogProbe {

// Runs the catalog on `host`, whose scheduler's main loop it runs on this thread (the main
// thread), and prints to `out`. Ends once discovery has finished for every application, or after
// `discoveryTimeout` seconds with the line "[S.SS] catalog: stopped early, K applications still
// in discovery" after the catalog found so far. Returns the exit status: 0.
int run(const platform::Host& host, std::FILE* out);

// The store of the window order across an update relaunch, for the bundle of `host`.
UpdateWindowOrderStore orderStore(const platform::Host& host);

// The catalog's first discovery, followed on the main thread.
class FirstDiscovery {
public:
    // Counts the applications the catalog will observe and hears the service's discovery
    // slices. Main thread, before the service starts.
    FirstDiscovery(const platform::Host& host, WindowService& service);

    // Main thread: every snapshot the service delivers.
    void published(std::shared_ptr<const WindowSnapshot> snapshot);
    // Runs the main loop until discovery has finished for every application, or
    // `discoveryTimeout` seconds have passed. Main thread.
    void await();
    // What the catalog found so far, one entry a printed line after its time: the header
    // "catalog: N destinations" followed by the destination lines, and "catalog: stopped early,
    // K applications still in discovery" while discovery has not finished.
    std::vector<std::string> report() const;

private:
    struct Progress;

    const platform::Host host_;
    std::int64_t observed_ = 0;
    std::shared_ptr<Progress> progress_;
};

// The destination lines of `snapshot`, in its order, without the header.
std::vector<std::string> destinationLines(const WindowSnapshot& snapshot,
                                          const platform::Host& host);

inline constexpr double discoveryTimeout = 20;

} // namespace SwitcherApp::CatalogProbe

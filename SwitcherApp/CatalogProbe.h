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

#include "SwitcherApp/WindowModel.h"
#include "platform/Host.h"

#include <cstdio>
#include <string>
#include <vector>

namespace SwitcherApp::CatalogProbe {

// Runs the catalog on `host`, whose scheduler's main loop it runs on this thread (the main
// thread), and prints to `out`. Ends once discovery has finished for every application, or after
// `discoveryTimeout` seconds with the line "[S.SS] catalog: stopped early, K applications still
// in discovery" after the catalog found so far. Returns the exit status: 0.
int run(const platform::Host& host, std::FILE* out);

// The destination lines of `snapshot`, in its order, without the header.
std::vector<std::string> destinationLines(const WindowSnapshot& snapshot,
                                          const platform::Host& host);

inline constexpr double discoveryTimeout = 20;

} // namespace SwitcherApp::CatalogProbe

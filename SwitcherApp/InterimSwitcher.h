#pragma once

// Until the application shell is assembled, the program runs the switcher's catalog, window
// activation and input driver together and lets a script act on them: what a person does at the
// keyboard and pointer reaches the input driver's taps, its commits reach the activator, and
// the catalog's snapshots reach the input driver.
//
// The wiring follows the shell's: created in the order catalog, activator, input driver; every
// snapshot the catalog publishes gets its displays prepared and goes to the input thread
// (`KeyboardDriver::refreshSnapshot`), every settled command too (`commandSettled`); shut down
// in the reverse order. Input is enabled from the start.

#include "platform/Host.h"

#include <functional>
#include <string_view>

namespace SwitcherApp::InterimSwitcher {

struct Script {
    // Prints one entry after the seconds since the run began (the catalog's listing as a
    // multi-line entry); any thread.
    std::function<void(std::string_view text)> print;
    // Starts the script, on the main thread, once the switcher is ready. The script calls `end`
    // once, on the main thread, with the exit status the program ends with.
    std::function<void(std::function<void(int status)> end)> play;
};

// Runs the switcher on `host`, whose scheduler's main loop it runs on this thread (the main
// thread). Once the input driver has said whether it could install its taps and the catalog's
// first discovery has finished (or `CatalogProbe::discoveryTimeout` seconds have passed), prints
// the catalog and starts the script; when the script ends, shuts everything down in order and
// returns the status the script ended with.
int run(const platform::Host& host, const Script& script);

} // namespace SwitcherApp::InterimSwitcher

#pragma once

// Quitting hands Command-Tab back to the system, so a quit from the menu is confirmed first: a
// modal alert with Cancel as the default, which terminates the application only when the user
// chooses Quit. An update relaunch can interrupt an open alert, which then closes without
// quitting. Main thread only.

#include "platform/InterfaceObjects.h"
#include "platform/interface/Alert.h"
#include "platform/interface/Window.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace SwitcherApp {

class AppQuitConfirmation final {
public:
    // Runs the alert and answers its modal response; the application runs it modally.
    using Present = std::function<std::int64_t(platform::Alert& alert)>;
    // Brings the application forward; the application activates itself ignoring others.
    using Activate = std::function<void()>;

    // `system` outlives the confirmation.
    AppQuitConfirmation(platform::InterfaceObjects& system, Present present, Activate activate,
                        std::string applicationName);

    // Presents the alert and acts on the answer; nothing while an alert is up already.
    void show();
    // Closes an open alert without quitting; nothing when none is up.
    void interrupt();
    // The open alert's local key-down monitor: Escape without Control, Option or Command in the
    // alert, while it runs modally, chooses Cancel and is swallowed; anything else passes.
    std::optional<platform::WindowEvent> filterKeyDown(const platform::WindowEvent& event);

    // The alert while it is up; null otherwise.
    const platform::Alert* alert() const { return alert_.get(); }
    bool interrupted() const { return interrupted_; }

private:
    platform::InterfaceObjects& system_;
    std::shared_ptr<platform::Alert> alert_;
    bool interrupted_ = false;
    Present present_;
    Activate activate_;
    std::string applicationName_;
};

} // namespace SwitcherApp

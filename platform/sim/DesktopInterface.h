#pragma once

// The interface objects on the simulated desktop (Desktop.h, "Interface objects"): the window
// server side of the application's panels. It keeps the panels that are on screen, for whoever
// shows them (the panel renderer), and records in the desktop's event log each panel that comes
// on or goes off screen and each accessibility notification the application posts.

#include "platform/Interface.h"
#include "platform/Runtime.h"
#include "platform/sim/Desktop.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sim {

class SimInterfaceObjects final : public InterfaceObjects {
public:
    SimInterfaceObjects(std::shared_ptr<Desktop> desktop, Scheduler& scheduler)
        : desktop_(std::move(desktop)), scheduler_(scheduler) {}

    // Main thread only: a call elsewhere stops the program.
    void panelOrdered(Panel& panel, bool onScreen) override;
    void postAccessibilityNotification(const View& element, std::string_view notification) override;

    // The panels on screen, the latest to come on screen last. Main thread only.
    const std::vector<Panel*>& visiblePanels() const { return visible_; }

    // How the log names a panel: its accessibility label and its frame.
    static std::string describe(const Panel& panel);

private:
    std::shared_ptr<Desktop> desktop_;
    Scheduler& scheduler_;
    std::vector<Panel*> visible_;
};

} // namespace platform::sim

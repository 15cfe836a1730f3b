#pragma once

// The application's own side of the simulated desktop (Desktop.h, "The application"): the
// system's deliveries to the application object (its launch event, a reopen) and what a person
// does at its windows and alerts (typing keys, clicking buttons and close buttons).

#include "platform/Runtime.h"
#include "platform/interface/Window.h"
#include "platform/sim/DesktopInterface.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::sim {

// Main thread only.
class SimApplication {
public:
    SimApplication(SimInterfaceObjects& objects, Scheduler& scheduler)
        : objects_(objects), scheduler_(scheduler) {}

    // The person opens the running application again: the system delivers a reopen event.
    void reopen();
    // The person types a key with `flags` held: the application dispatches it to its modal
    // window, or else to its key window.
    void typeKey(std::uint16_t keyCode, std::uint64_t flags = 0);
    // The person clicks the shown button titled `title` in the application's alert (its
    // modal dialog), or in its frontmost window other than an alert that has such a button.
    // False when there is none.
    bool clickAlertButton(std::string_view title);
    bool clickWindowButton(std::string_view title);
    // The person clicks the window's close button.
    void clickCloseButton(Window& window);

    // The characters a key types ("\r" for Return, "a" for A); empty for a key without any.
    static std::string characters(std::uint16_t keyCode);

private:
    SimInterfaceObjects& objects_;
    Scheduler& scheduler_;
};

} // namespace platform::sim

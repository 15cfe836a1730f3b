#pragma once

// The interface objects on the simulated desktop (Desktop.h, "Interface objects"): the system
// side of the application's windows, panels and menus, and the application object and status
// bar it keeps. It keeps the panels that are on screen, for whoever shows them (the panel
// renderer), and records in the desktop's event log each panel or window that comes on or goes
// off screen, each window whose texts or buttons change on screen, each accessibility
// notification the application posts, each menu that opens or closes, each change of a named
// menu item and what the application object does; it tells the desktop while the application is
// active, and dispatches the key events that then reach it. The details of windows, menus and
// menu items are the lines the simulation prints for them (SimulationScript.h).

#include "platform/InterfaceObjects.h"
#include "platform/Runtime.h"
#include "platform/Screens.h"
#include "platform/interface/AppleEvent.h"
#include "platform/interface/Application.h"
#include "platform/interface/Menu.h"
#include "platform/interface/StatusItem.h"
#include "platform/interface/View.h"
#include "platform/interface/Window.h"
#include "platform/sim/Desktop.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sim {

class SimInterfaceObjects final : public InterfaceObjects {
public:
    // Takes the key events the desktop hands to the application while it is active.
    SimInterfaceObjects(std::shared_ptr<Desktop> desktop, Scheduler& scheduler, Screens& screens);
    ~SimInterfaceObjects() override;

    Application& application() override { return application_; }
    StatusBar& statusBar() override { return statusBar_; }
    Screens& screens() override { return screens_; }
    // The system's generic application icon, and the images added below; one object per name.
    std::shared_ptr<const Image> imageNamed(std::string_view name) override;
    std::optional<AppleEvent> launchEvent() override;

    // Main thread only: a call elsewhere stops the program.
    void windowOrdered(Window& window, bool onScreen) override;
    // A window on screen (not a panel) that shows other texts or buttons than it did is
    // recorded as a content change, with what it shows now.
    void windowDisplayed(Window& window) override;
    void postAccessibilityNotification(const View& element, std::string_view notification) override;
    void menuTracked(Menu& menu, bool open) override;
    void menuItemChanged(MenuItem& item) override;
    void applicationChanged(std::string_view what) override;

    // A key event of `type` (key down, key up, flags changed) that reaches the application: it
    // dispatches it to its modal window, or else to its key window. Main thread only.
    void dispatchKey(std::uint32_t type, std::uint16_t keyCode, std::uint64_t flags);

    // The panels on screen, the latest to come on screen last. Main thread only.
    const std::vector<Panel*>& visiblePanels() const { return visible_; }
    // An image among the application's resources (none ships; tests add them).
    void addImage(std::string name);

    // How the log names a panel: its accessibility label and its frame.
    static std::string describe(const Window& panel);
    // What a person sees of a window that comes on screen: `window: "TITLE" HEADLINE [BUTTON]
    // ...` (the headline is its first label with text; the buttons are those shown), or, for
    // an alert, `alert: MESSAGE [BUTTON] ...`.
    static std::string describeShown(const Window& window);
    // ... and of one that goes off screen: `window: "TITLE" gone`, `alert: gone`.
    static std::string describeGone(const Window& window);

private:
    std::shared_ptr<Desktop> desktop_;
    Scheduler& scheduler_;
    Screens& screens_;
    std::vector<Panel*> visible_;
    // What each window on screen other than a panel showed when last recorded.
    std::map<const Window*, std::string> shownWindows_;
    std::map<std::string, std::shared_ptr<const Image>, std::less<>> images_;
    // What each named menu item showed when last reported.
    std::map<std::string, std::string, std::less<>> shownItems_;
    StatusBar statusBar_;
    std::uint64_t keyReceiver_ = 0;
    // Last: the About panel it keeps reports to the members above when it goes.
    Application application_;
};

} // namespace platform::sim

#pragma once

// The interface-objects facility. The view toolkit that reports to it is in platform/interface/.

#include "platform/Image.h"
#include "platform/interface/AppleEvent.h"

#include <memory>
#include <optional>
#include <string_view>

namespace platform {

class Application;
class Menu;
class MenuItem;
class Screens;
class StatusBar;
class View;
class Window;

// The accessibility notification that the selected children of an element changed.
inline constexpr std::string_view selectedChildrenChangedNotification = "AXSelectedChildrenChanged";

// The image name of the application's icon.
inline constexpr std::string_view applicationIconName = "NSApplicationIcon";

// The system side of the interface objects: the window server that shows windows and menus,
// the accessibility clients that hear about them, the application object and the status bar.
// Main thread only.
class InterfaceObjects {
public:
    virtual ~InterfaceObjects() = default;

    virtual Application& application() = 0;
    virtual StatusBar& statusBar() = 0;
    // Measures text for the views (labels, buttons) the objects make themselves.
    virtual Screens& screens() = 0;
    // The image of that name among the application's resources and the system's named images;
    // none when there is none.
    virtual std::shared_ptr<const Image> imageNamed(std::string_view name) = 0;
    // The Apple event that launched the application; none when it was started without one.
    virtual std::optional<AppleEvent> launchEvent() = 0;

    // A window came on screen (`onScreen`) or went off it.
    virtual void windowOrdered(Window& window, bool onScreen) = 0;
    // A window on screen displayed the views that needed it: what it shows may have changed.
    virtual void windowDisplayed(Window& window) = 0;
    // Tells accessibility clients about a change of `element`.
    virtual void postAccessibilityNotification(const View& element,
                                               std::string_view notification) = 0;
    // A menu opened (`open`) or closed.
    virtual void menuTracked(Menu& menu, bool open) = 0;
    // What a named item shows (its title, its visibility) changed.
    virtual void menuItemChanged(MenuItem& item) = 0;
    // The application did something the system sees: a line such as "activated",
    // "activation policy accessory", "terminated".
    virtual void applicationChanged(std::string_view what) = 0;
};

} // namespace platform
